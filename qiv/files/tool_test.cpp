// The call sides of the five actions on real project trees.
#include "qiv/files/tool.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "qiv/files/library.hpp"
#include "qiv/files/project_paths.hpp"
#include "qiv/files/walks.hpp"
#include "qiv/files/test_support.hpp"

namespace qiv::files {
namespace {

namespace fs = std::filesystem;

// Keeps the order of the answer, so a comparison against its result checks how the listing is
// sorted as well as what it holds.
std::vector<std::string> paths_of(const Json& answer) {
  std::vector<std::string> out;
  for (const auto& e : answer["entries"]) out.push_back(e["path"].get<std::string>());
  return out;
}

// Builds just enough of a PNG for its size to be read: the 8-byte signature, the IHDR length and
// tag, then width and height. The rest is zero padding, so `size` sets the exact byte count and
// must be at least 24, or the resize would cut into the header.
std::string png(std::size_t size, std::uint32_t w = 640, std::uint32_t h = 480) {
  // The explicit length of 16 is needed because the literal holds zero bytes; without it the
  // string would end at the first of them.
  std::string b("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16);
  for (std::uint32_t v : {w, h}) {
    // PNG stores these numbers with the high byte first, so 640 (0x280) is appended as 00 00 02
    // 80.
    for (int shift = 24; shift >= 0; shift -= 8) b += static_cast<char>((v >> shift) & 0xFF);
  }
  b.resize(size, '\0');
  return b;
}

TEST(FilesToolTest, CallsWithoutAFolderAndUnknownActions) {
  // A real action and an unknown one give the same error here, which fixes the order of the
  // checks: the missing folder is reported before the action name is looked at.
  for (std::string action : {"files.read", "files.nope"}) {
    auto r = files_tool_call(action, Json::object(), std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "tool error: this project has no folder");
  }
  testing::Project p;
  auto r = p.call("files.delete", Json::object());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "unknown action: files.delete");
}

// A turn looks actions up by name: each lookup must give the listed
// descriptor whole, and nothing for a name that is not listed.
TEST(FilesToolTest, ALookupByNameGivesTheListedDescriptor) {
  const FilesTool tool;
  for (const auto& listed : tool.descriptors()) {
    const auto found = tool.descriptor(listed.name);
    ASSERT_TRUE(found) << listed.name;
    // Comparing digests covers the descriptor as a whole, so a lookup that returned the right name
    // with some other field changed would still fail.
    EXPECT_EQ(runtime::descriptor_digest(*found), runtime::descriptor_digest(listed)) << listed.name;
  }
  for (const char* name : {"files.delete", "files", "process.start", ""}) EXPECT_FALSE(tool.descriptor(name)) << name;
}

// The fixture needs a file system that tells upper from lower case: `build` is left out of the
// listing while `Build` is kept, and the two must be separate folders.
TEST(FilesToolTest, ListTable) {
  testing::Project p;
  p.write("B.txt", "12345");
  p.write("a/inner.txt", "x");
  // Lies two folders down. The listing from the root shows `a/deep/` but not what is inside it, so
  // this path must be missing from the answer.
  p.write("a/deep/two-down.txt", "x");
  p.write("build/skipped.txt", "x");
  p.write("Build/kept.txt", "x");
  p.write(".git/config", "x");
  p.write(".github/x.yml", "x");
  p.write("~$budget.xlsx", "x");
  p.write("node_modules/x.js", "x");
  qiv::testing::TempDir outside;
  fs::create_directory_symlink(outside.path(), p.root / "linked");

  const Json all = p.ok("files.list", Json::object());
  EXPECT_EQ(all["path"], "");
  // The order is by byte value, so capitals come before small letters, and `B.txt` comes before
  // `Build/` because the dot sorts below `u`. Folders end in a slash; the link does not.
  EXPECT_EQ(paths_of(all), (std::vector<std::string>{"B.txt", "Build/", "Build/kept.txt", "a/", "a/deep/",
                                                     "a/inner.txt", "linked"}));
  EXPECT_EQ(all["entries"][0], Json::object({{"path", "B.txt"}, {"bytes", 5}}));
  EXPECT_EQ(all["entries"][1], Json::object({{"path", "Build/"}, {"dir", true}}));
  EXPECT_TRUE(all["entries"][6].contains("bytes"));  // a link to a folder is a file
  EXPECT_EQ(all["more"], false);

  // A blank path and one that is not a string both count as no path and list the root, while `.`
  // lists the root too but is echoed back as it was given.
  EXPECT_EQ(p.ok("files.list", Json::object({{"path", "   "}}))["entries"], all["entries"]);
  EXPECT_EQ(p.ok("files.list", Json::object({{"path", 5}}))["entries"], all["entries"]);
  EXPECT_EQ(p.ok("files.list", Json::object({{"path", "."}}))["path"], ".");
  // A path that names a file is not an error: the answer is a list with that one file in it.
  const Json one = p.ok("files.list", Json::object({{"path", "B.txt"}}));
  EXPECT_EQ(one["entries"], Json::array({Json::object({{"path", "B.txt"}, {"bytes", 5}})}));
  EXPECT_EQ(p.fails("files.list", Json::object({{"path", "nope"}})),
            "tool error: nothing named `nope` in the project; list the root (no path) to see what it has");
  EXPECT_EQ(p.fails("files.list", Json::object({{"path", "../x"}})),
            "tool error: `../x` is outside the project folder; use a path relative to it");
}

// The cap is exact: `more` turns true only once an entry has been left out, so a project with
// exactly 400 entries still reports a complete listing.
TEST(FilesToolTest, ListCapsAt400Entries) {
  for (int total : {400, 401}) {
    testing::Project p;
    // The folder `d/` is an entry itself, so total - 1 files make `total` entries: 399 files and
    // the folder give 400.
    for (int i = 0; i < total - 1; ++i) p.write("d/f" + std::to_string(1000 + i), "");
    const Json answer = p.ok("files.list", Json::object());
    EXPECT_EQ(answer["entries"].size(), 400u) << total;
    EXPECT_EQ(answer["more"], total == 401) << total;
  }
}

TEST(FilesToolTest, WalksEndWhenStopped) {
  testing::Project p;
  p.write("a/one.txt", "needle");
  p.write("b.txt", "needle");
  std::stop_source stop;
  // Stopping before the walks start keeps the test free of timing: whatever they add afterwards is
  // a failure.
  stop.request_stop();
  auto root = resolve_project_path(p.root, "").value();
  Json entries = Json::array();
  files_list_walk(root, 0, entries, stop.get_token());
  EXPECT_TRUE(entries.empty());
  std::vector<std::string> hits;
  files_search_walk(root, "needle", hits, stop.get_token());
  EXPECT_TRUE(hits.empty());
  // A default token can never be stopped. The same walk now finds both files, which shows that the
  // empty result above came from the stop and not from the fixture.
  files_search_walk(root, "needle", hits, {});
  EXPECT_EQ(hits, (std::vector<std::string>{"a/one.txt:1: needle", "b.txt:1: needle"}));
  // The walks simply return early with what they have, so the tool call has to turn a stop into an
  // error; otherwise a cut listing would pass for a complete one.
  EXPECT_EQ(files_tool_call("files.list", Json::object(), p.root, stop.get_token()).error().text(),
            "tool error: cancelled");
}

TEST(FilesToolTest, SearchTable) {
  testing::Project p;
  p.write("notes.md", "first line\n   an Alpha line   \nlast\r\n");
  p.write("long.txt", "alpha " + std::string(500, 'x') + "\n");
  p.write("data.csv", "name,count\nalpha,2\n");
  p.write("build/alpha.txt", "alpha\n");
  // The bytes contain the query but do not open as a workbook. The file gives no hit and does not
  // make the whole search fail.
  p.write("broken.xlsx", "not a workbook with alpha");
  // Five million letters `a` never spell the query, so this file can be found by its name alone.
  p.write("alpha-big.log", std::string(5'000'000, 'a'));
  qiv::testing::TempDir outside;
  const auto secret = outside.write("secret.txt", "alpha outside\n");
  // Three links with different outcomes: the one leading out of the project gives no hit, the one
  // to a file inside is searched under its own name, and the one to a folder is not entered.
  fs::create_symlink(secret, p.root / "out.txt");
  fs::create_symlink(p.root / "notes.md", p.root / "same.md");
  fs::create_directory_symlink(p.root / "build", p.root / "folder-link");

  // The query is trimmed and matched without regard to case; the answer echoes it trimmed but in
  // the caller's capitals.
  const Json answer = p.ok("files.search", Json::object({{"query", " ALPHA "}}));
  EXPECT_EQ(answer["query"], "ALPHA");
  EXPECT_EQ(answer["more"], false);
  // Hits come in path order. A table hit names sheet and cell, a text hit its line, with the
  // blanks around the line removed. Long lines are cut at 200 characters: `alpha ` is 6, which
  // leaves 194 of the 500 x's.
  EXPECT_EQ(answer["hits"], Json::array({"alpha-big.log: file name", "data.csv:Sheet1!A2: alpha",
                                         "long.txt:1: alpha " + std::string(194, 'x'), "notes.md:2: an Alpha line",
                                         "same.md:2: an Alpha line"}));

  // A blank query and one that is not a string are refused alike, since a search for nothing would
  // match everything.
  EXPECT_EQ(p.fails("files.search", Json::object({{"query", "  "}})), "tool error: files.search needs a query");
  EXPECT_EQ(p.fails("files.search", Json::object({{"query", Json::object()}})), "tool error: files.search needs a query");
  EXPECT_EQ(p.fails("files.search", Json::object({{"query", "x"}, {"path", "../"}})),
            "tool error: `../` is outside the project folder; use a path relative to it");
  // A search can be limited to a single file. The line ends in CR LF in the file, and neither
  // character reaches the hit.
  EXPECT_EQ(p.ok("files.search", Json::object({{"query", "last"}, {"path", "notes.md"}}))["hits"],
            Json::array({"notes.md:3: last"}));
}

TEST(FilesToolTest, ASearchBelowACutSheetSaysWhatWasNotSearched) {
  testing::Project p;
  std::string rows;
  // The search covers the first 100,000 rows of a sheet, so 100,003 rows leave 3 unsearched.
  for (int i = 0; i < 100'003; ++i) rows += std::to_string(i) + "\n";
  p.write("big.csv", rows);
  // Nothing matches `zzz`, yet the answer is not empty: the note takes the place of a hit, so a
  // caller does not read the result as proof that the text is absent.
  EXPECT_EQ(p.ok("files.search", Json::object({{"query", "zzz"}}))["hits"],
            Json::array({"big.csv:Sheet1: its last 3 rows not searched (a large sheet; a program reads all of it)"}));
}

TEST(FilesToolTest, SearchCapsAt60Hits) {
  // Every line matches, so 60 lines fill the answer exactly with `more` false, and the 61st is
  // dropped and sets `more`.
  for (int total : {60, 61}) {
    testing::Project p;
    std::string text;
    for (int i = 0; i < total; ++i) text += "hit\n";
    p.write("a.txt", text);
    const Json answer = p.ok("files.search", Json::object({{"query", "hit"}}));
    EXPECT_EQ(answer["hits"].size(), 60u);
    EXPECT_EQ(answer["more"], total == 61);
  }
}

TEST(FilesToolTest, AMapReadsAndChangesOnlyWhileItHoldsAGeoJsonObject) {
  testing::Project p;
  const std::string map = R"({"type": "FeatureCollection", "features": []})";
  p.write("map.geojson", map);
  p.write("array.geojson", "[1, 2]");
  p.write("other.geojson", R"({"type": "Circle"})");
  p.write("untyped.geojson", R"({"features": []})");
  // GeoJSON type names are case-sensitive, so `point` is refused just like the unknown `Circle`.
  p.write("lower.geojson", R"({"type": "point"})");
  p.write("broken.geojson", "{\"type\": ");
  // The single byte E9 is not valid UTF-8. Plain text files may be in Windows-1252, but a map must
  // be UTF-8, so this one is refused although its type is fine.
  p.write("latin.geojson", "{\"type\": \"Point\", \"name\": \"caf\xe9\"}");
  const auto text = p.ok("files.read", Json::object({{"path", "map.geojson"}}))["text"].get<std::string>();
  // The text handed back ends in a newline although the file has none, and the line count stays at
  // 1.
  EXPECT_EQ(text, "map.geojson (lines 1-1 of 1)\n" + map + "\n");
  const std::vector<std::pair<std::string, std::string>> unreadable = {
      {"array.geojson", "Map source needs a GeoJSON object"},
      {"other.geojson", "Map source needs a GeoJSON object"},
      {"untyped.geojson", "Map source needs a GeoJSON object"},
      {"lower.geojson", "Map source needs a GeoJSON object"},
      {"broken.geojson", "Map source must be UTF-8 JSON"},
      {"latin.geojson", "Map source must be UTF-8 JSON"},
  };
  for (const auto& [path, message] : unreadable) {
    EXPECT_EQ(p.fails("files.read", Json::object({{"path", path}})),
              "tool error: " + path + " does not read as geojson: " + message);
  }
  // An edit that would turn the collection into an array writes nothing.
  EXPECT_EQ(p.fails("files.edit", Json::object({{"path", "map.geojson"},
                                                {"edits", Json::object({{"find", map}, {"replace", "[]"}})}})),
            "tool error: Map source needs a GeoJSON object");
  // The result of an edit is checked before it is saved, so after the refusal the file still holds
  // its old bytes.
  EXPECT_EQ(p.read("map.geojson"), map);
  // The edit works on the source text, not on a parsed tree, so everything outside the replaced
  // word keeps its spacing and order.
  p.ok("files.edit", Json::object({{"path", "map.geojson"},
                                   {"edits", Json::object({{"find", "FeatureCollection"}, {"replace", "Feature"}})}}));
  EXPECT_EQ(p.read("map.geojson"), R"({"type": "Feature", "features": []})");
  EXPECT_EQ(p.fails("files.write", Json::object({{"path", "map.geojson"}, {"text", "not json"}})),
            "tool error: map.geojson does not read as geojson: Map source must be UTF-8 JSON");
  EXPECT_EQ(p.fails("files.write", Json::object({{"path", "map.geojson"}, {"rows", Json::array()}})),
            "tool error: files.write needs `text` for this file");
  // Neither refused write touched the map: it still holds what the last successful edit left.
  EXPECT_EQ(p.read("map.geojson"), R"({"type": "Feature", "features": []})");
  p.ok("files.write", Json::object({{"path", "new.geojson"}, {"text", R"({"type":"Point","coordinates":[1,2]})"}}));
  EXPECT_EQ(p.read("new.geojson"), R"({"type":"Point","coordinates":[1,2]})");
}

TEST(FilesToolTest, ReadTable) {
  testing::Project p;
  p.write("lines.txt", "one\ntwo\nthree\n");
  // 3,670,016 bytes are 3.5 times 1024 times 1024, the largest picture that is attached. The next
  // file is one byte over.
  p.write("exact.png", png(3'670'016));
  p.write("over.png", png(3'670'017));
  p.write("icon.SVG", "<svg xmlns='http://www.w3.org/2000/svg'/>");
  p.write("scene.glb", std::string("glTF\x02\0\0\0", 8));
  p.write("plan.ifc", "ISO-10303-21;\n");
  struct Case {
    Json input;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Json::object({{"path", "lines.txt"}, {"from", 2}}), "lines.txt (lines 2-3 of 3)\ntwo\nthree\n"},
      {Json::object({{"path", "lines.txt"}, {"from", -1}, {"from_line", 3}}), "lines.txt (lines 1-3 of 3)\none\ntwo\nthree\n"},
      {Json::object({{"path", "lines.txt"}, {"from", 2.5}}), "lines.txt (lines 1-3 of 3)\none\ntwo\nthree\n"},
      {Json::object({{"path", "lines.txt"}, {"from", "2"}}), "lines.txt (lines 1-3 of 3)\none\ntwo\nthree\n"},
      {Json::object({{"path", "lines.txt"}, {"from_line", 3}}), "lines.txt (lines 3-3 of 3)\nthree\n"},
      {Json::object({{"path", "exact.png"}}),
       "exact.png: image (image/png, 640x480). The person sees it in the window.\nThe picture is attached.\n"},
      {Json::object({{"path", "over.png"}}), "The picture is not attached: it is 3.5 MB and the limit is 3.5 MB.\n"},
      {Json::object({{"path", "icon.SVG"}}), "icon.SVG: image (image/svg+xml). The person sees it in the window.\n"},
      {Json::object({{"path", "plan.ifc"}}), "plan.ifc (lines 1-1 of 1)\nISO-10303-21;\n"},
  };
  for (const auto& c : cases) {
    auto r = p.call("files.read", c.input);
    ASSERT_TRUE(r.has_value()) << print_json(c.input) << r.error().text();
    EXPECT_EQ(r->value["text"], c.text) << print_json(c.input);
  }
  auto exact = p.call("files.read", Json::object({{"path", "exact.png"}}));
  ASSERT_EQ(exact->pictures.size(), 1u);
  EXPECT_EQ(exact->pictures[0].media_type, "image/png");
  EXPECT_EQ(exact->pictures[0].bytes->size(), 3'670'016u);
  auto over = p.call("files.read", Json::object({{"path", "over.png"}}));
  EXPECT_TRUE(over->pictures.empty());
  // Comparing the whole value also pins the fields next to the text. One byte over the limit still
  // rounds to 3.5 MB, which is why the message shows the same number twice.
  EXPECT_EQ(over->value, Json::object({{"path", "over.png"}, {"kind", "image"}, {"version", ""},
                                       {"text", "The picture is not attached: it is 3.5 MB and the limit is 3.5 MB.\n"},
                                       {"more", false}}));
  // An SVG is reported as an image, whatever the case of its extension, but carries no dimensions
  // and no attached picture.
  EXPECT_TRUE(p.call("files.read", Json::object({{"path", "icon.SVG"}}))->pictures.empty());

  EXPECT_EQ(p.fails("files.read", Json::object({{"path", "missing.png"}})), "tool error: there is no file missing.png");
  EXPECT_EQ(p.fails("files.read", Json::object({{"path", "scene.glb"}})),
            "tool error: scene.glb is not text or a format QIV reads");
  // With no path the read resolves to the project root, which is a folder, so the message names an
  // empty path.
  EXPECT_EQ(p.fails("files.read", Json::object()), "tool error: `` is a folder");
  EXPECT_EQ(p.fails("files.read", Json::object({{"path", "q.xlsx"}})), "tool error: there is no file q.xlsx");
  // The same path gives a different error once the file exists: absence is reported before the
  // format is tried.
  p.write("q.xlsx", "PK");
  EXPECT_EQ(p.fails("files.read", Json::object({{"path", "q.xlsx"}})),
            "tool error: q.xlsx does not read as xlsx: not an Office file (Not a zip archive)");
}

TEST(FilesToolTest, WriteTable) {
  testing::Project p;
  struct Case {
    Json input;
    std::string expect;  // the summary, or the error text
  };
  // The cases run in order in one project, so `./blank.txt` replaces the file the case before
  // created and is reported under its plain name. Ranges follow the widest row: `["a", 1]` and
  // `[true]` give A1:B2. PDFs, images and models are refused by format before the content is
  // looked at, so `doc.pdf` gets that message even without `text`.
  const std::vector<Case> cases = {
      {Json::object({{"text", "x"}}), "tool error: files.write needs a path"},
      {Json::object({{"path", "blank.txt"}, {"text", "  \n"}}), "created blank.txt (1 line)"},
      {Json::object({{"path", "./blank.txt"}, {"text", "again\n"}}), "replaced blank.txt (1 line)"},
      {Json::object({{"path", "a.txt"}}), "tool error: files.write needs `text` for this file"},
      {Json::object({{"path", "t.csv"}, {"rows", Json::array({Json::array({"a", 1}), Json::array({true})})}}),
       "created t.csv (Sheet1 A1:B2)"},
      {Json::object({{"path", "u.csv"}, {"sheets", 3}, {"text", "x;y\n1;2\n"}}), "created u.csv (Sheet1 A1:B2)"},
      {Json::object({{"path", "v.csv"}}), "tool error: a spreadsheet takes `rows` (one sheet) or `sheets` [{name, rows}]"},
      {Json::object({{"path", "w.csv"}, {"sheets", Json::array({Json::object({{"rows", Json::array({Json::array({1})})}}),
                                                                Json::object({{"name", "Data"}})})}}),
       "tool error: a CSV file has one sheet; use .xlsx for several"},
      {Json::object({{"path", "deep/er/x.csv"}, {"sheets", Json::array({Json::object()})}}), "created deep/er/x.csv (Sheet1 A1)"},
      {Json::object({{"path", "r.docx"}}), "tool error: a document takes `text` as Markdown"},
      {Json::object({{"path", "s.docx"}, {"text", "# Title\n\n- one"}}), "created s.docx (2 blocks)"},
      {Json::object({{"path", "b.xlsx"}, {"rows", Json::array()}}), "created b.xlsx (Sheet1 A1)"},
      {Json::object({{"path", "m.geojson"}, {"text", "{}"}}), "tool error: Map source needs a GeoJSON object"},
      {Json::object({{"path", "Photo.PNG"}, {"text", "x"}}),
       "tool error: QIV reads Photo.PNG but does not write PDFs or images with files.write; a program run with code.run "
       "can make one"},
      {Json::object({{"path", "doc.pdf"}}),
       "tool error: QIV reads doc.pdf but does not write PDFs or images with files.write; a program run with code.run "
       "can make one"},
      {Json::object({{"path", "part.stl"}, {"text", "solid"}}),
       "tool error: QIV reads part.stl but does not write PDFs or images with files.write; a program run with code.run "
       "can make one"},
  };
  for (const auto& c : cases) {
    auto r = p.call("files.write", c.input);
    EXPECT_EQ(r ? r->value["summary"].get<std::string>() : r.error().text(), c.expect) << print_json(c.input);
  }
  EXPECT_EQ(p.read("blank.txt"), "again\n");
  // The short second row is padded to the width of the first, hence the trailing comma, and the
  // boolean is written as TRUE.
  EXPECT_EQ(p.read("t.csv"), "a,1\nTRUE,\n");
  // A `sheets` value that is not a list is passed over in favour of `text`, which is read with
  // semicolons as separators and saved in a new file with commas.
  EXPECT_EQ(p.read("u.csv"), "x,y\n1,2\n");
  // A refused write leaves no empty file behind.
  EXPECT_FALSE(p.exists("w.csv"));
  EXPECT_FALSE(p.exists("r.docx"));
}

TEST(FilesToolTest, WritingKeepsATextFilesEncodingAndReportsTheChange) {
  testing::Project p;
  // UTF-16 with the low byte first: the mark FF FE, then `a`, CR and LF at two bytes each, 8 in
  // all. The literal is split after FE because the `a` would otherwise be read as another hex
  // digit of the escape.
  const std::string utf16 = std::string("\xFF\xFE" "a\0\r\0\n\0", 8);
  p.write("wide.txt", utf16);
  auto r = p.call("files.write", Json::object({{"path", "wide.txt"}, {"text", "b\n"}}));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // The caller sends UTF-8 with a bare newline; the file keeps its mark, its two-byte characters
  // and its CR LF line ending.
  EXPECT_EQ(p.read("wide.txt"), std::string("\xFF\xFE" "b\0\r\0\n\0", 8));
  EXPECT_EQ(r->command, (std::vector<std::string>{"write", "wide.txt"}));
  // A replacement produces two artifacts in a fixed order: the new content first, then the old
  // bytes marked as `before`.
  ASSERT_EQ(r->produced.size(), 2u);
  EXPECT_EQ(r->produced[0].content, p.read("wide.txt"));
  EXPECT_FALSE(r->produced[0].before);
  EXPECT_EQ(r->produced[1].content, utf16);
  EXPECT_TRUE(r->produced[1].before);
  EXPECT_TRUE(std::holds_alternative<artifact_kind::Text>(r->produced[0].kind));

  // The same bytes again: only the current state.
  auto same = p.call("files.write", Json::object({{"path", "reports/q1/summary.md"}, {"text", "x"}}));
  auto again = p.call("files.write", Json::object({{"path", "reports/q1/summary.md"}, {"text", "x"}}));
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->produced.size(), 1u);
  EXPECT_EQ(again->produced[0].name, "summary.md");
  EXPECT_EQ(std::get<artifact_kind::Other>(again->produced[0].kind).text, "markdown");
  EXPECT_TRUE(again->befores.empty());
  // Creating a file also gives one artifact, since there is no earlier state to keep.
  EXPECT_EQ(same->produced.size(), 1u);
}

TEST(FilesToolTest, AFileAboveTheReadCapIsReplacedWithoutABeforeArtifact) {
  testing::Project p;
  const auto big = p.write("big.log", "");
  // One byte above 25 times 1024 times 1024. Growing the file by resizing spares the test from
  // building that much content in memory.
  fs::resize_file(big, 26'214'401);
  auto r = p.call("files.write", Json::object({{"path", "big.log"}, {"text", "small\n"}}));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // An ordinary replacement gives two artifacts; here the old content is too large to read, so
  // only the new one is reported and the write still goes through.
  EXPECT_EQ(r->produced.size(), 1u);
  EXPECT_EQ(p.read("big.log"), "small\n");
}

// A FIFO or a socket in the project is a program's channel: a write refuses
// to replace it and leaves it there, and never blocks on it.
TEST(FilesToolTest, AWriteDoesNotReplaceAFifoOrASocket) {
  testing::Project p;
  ASSERT_EQ(::mkfifo((p.root / "pipe").c_str(), 0600), 0);
  fs::create_directories(p.root / "run");
  // Makes a socket node directly, with no process bound to it; the write has to recognise it by
  // its file type.
  ASSERT_EQ(::mknod((p.root / "run" / "agent.sock").c_str(), S_IFSOCK | 0600, 0), 0);
  for (const std::string path : {"pipe", "run/agent.sock"}) {
    SCOPED_TRACE(path);
    // The type is taken from the directory entry without opening it. Opening the pipe to read
    // would wait for a writer that never comes.
    const fs::file_type before = fs::symlink_status(p.root / path).type();
    auto r = p.call("files.write", Json::object({{"path", path}, {"text", "replaced\n"}}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "tool error: " + path + " is not a regular file");
    EXPECT_EQ(fs::symlink_status(p.root / path).type(), before);
  }
}

TEST(FilesToolTest, EditTable) {
  testing::Project p;
  p.write("notes.md", "alpha beta\n");
  p.write("t.csv", "a;b\r\n1;2\r\n");
  struct Case {
    Json input;
    std::string expect;
  };
  // The cases share their files and run in order. A single edit object is accepted in place of a
  // list. For files that do not exist, the format is judged first, so `new.pdf` and `scene.glb`
  // get the format message; `new.md` and `new.docx` are sent to files.write, while `fresh.csv` is
  // created by its `add_sheet` edit, with the sheet reported as Sheet1 rather than Data.
  const std::vector<Case> cases = {
      {Json::object({{"path", "notes.md"}, {"edits", Json::object({{"find", "beta"}, {"replace", "gamma"}})}}),
       "saved notes.md: \"beta\" to \"gamma\""},
      {Json::object({{"path", "notes.md"}, {"edits", "x"}}), "tool error: `edits` is a list of edits"},
      {Json::object({{"path", "notes.md"}}), "tool error: `edits` is a list of edits"},
      {Json::object({{"path", "notes.md"}, {"edits", Json::array()}}), "tool error: there are no edits"},
      {Json::object({{"path", "notes.md"}, {"edits", Json::object({{"block", 1}, {"text", "x"}})}}),
       "tool error: `block 1: x` does not apply here: a text file takes {find, replace}, or files.write with the "
       "whole text"},
      {Json::object({{"path", "t.csv"}, {"edits", Json::array({Json::object({{"cell", "B2"}, {"value", "x"}}),
                                                               Json::object({{"cell", "A3"}, {"rows", Json::array({Json::array({1, 2})})}})})}}),
       "saved t.csv: B2 = x; 2 cells from A3"},
      {Json::object({{"path", "t.csv"}, {"edits", Json::object({{"rename_sheet", "Sheet1"}, {"to", "S"}})}}),
       "tool error: a CSV file has one sheet; write the workbook as .xlsx to have several"},
      {Json::object({{"path", "new.md"}, {"edits", Json::object({{"find", "a"}, {"replace", "b"}})}}),
       "tool error: there is no file new.md yet; files.write creates it with its whole text"},
      {Json::object({{"path", "new.docx"}, {"edits", Json::object({{"delete", 1}})}}),
       "tool error: there is no file new.docx yet; files.write creates it from Markdown"},
      {Json::object({{"path", "new.pdf"}, {"edits", Json::object({{"delete", 1}})}}),
       "tool error: QIV reads new.pdf but does not write PDFs or images with files.write; a program run with code.run "
       "can make one"},
      {Json::object({{"path", "fresh.csv"}, {"edits", Json::array({Json::object({{"add_sheet", "Data"},
                                                                                 {"rows", Json::array({Json::array({1})})}})})}}),
       "created fresh.csv (Sheet1 A1:A1)"},
      {Json::object({{"path", "scene.glb"}, {"edits", Json::object({{"find", "a"}, {"replace", "b"}})}}),
       "tool error: QIV reads scene.glb but does not write PDFs or images with files.write; a program run with code.run "
       "can make one"},
  };
  for (const auto& c : cases) {
    auto r = p.call("files.edit", c.input);
    EXPECT_EQ(r ? r->value["summary"].get<std::string>() : r.error().text(), c.expect) << print_json(c.input);
  }
  EXPECT_EQ(p.read("notes.md"), "alpha gamma\n");
  // An edit keeps the file's semicolons and CR LF endings. B2 turns from 2 into x, the rows placed
  // at A3 add a third line, and the refused `rename_sheet` after that changes nothing.
  EXPECT_EQ(p.read("t.csv"), "a;b\r\n1;x\r\n1;2\r\n");
  EXPECT_EQ(p.read("fresh.csv"), "1\n");
}

TEST(FilesToolTest, AnEditWhoseResultDoesNotReadBackChangesNothing) {
  // A zero byte written into a text file leaves bytes that do not read as
  // text: the edit is refused before anything is written.
  testing::Project p;
  p.write("notes.txt", "a b\n");
  EXPECT_EQ(p.fails("files.edit", Json::object({{"path", "notes.txt"},
                                                {"edits", Json::object({{"find", "b"}, {"replace", std::string(1, '\0')}})}})),
            "tool error: notes.txt is not text or a format QIV reads");
  EXPECT_EQ(p.read("notes.txt"), "a b\n");
  // Windows-1252 and UTF-16 text files read and edit in their encoding.
  p.write("legacy.txt", "caf\xE9 au lait\n");
  EXPECT_EQ(p.ok("files.edit", Json::object({{"path", "legacy.txt"},
                                             {"edits", Json::object({{"find", "lait"}, {"replace", "miel"}})}}))["summary"],
            "saved legacy.txt: \"lait\" to \"miel\"");
  // The accented letter is still the single byte E9: the edit was saved in the file's own
  // encoding, not converted to UTF-8.
  EXPECT_EQ(p.read("legacy.txt"), "caf\xE9 au miel\n");
}

TEST(FilesToolTest, EditRetriesWhileTheFileChangesUnderIt) {
  testing::Project p;
  p.write("n.txt", "one two\n");
  const Json input = Json::object({{"path", "n.txt"}, {"edits", Json::object({{"find", "one"}, {"replace", "1"}})}});
  // The hook runs inside an attempt, after the file was read and before it is saved, and so plays
  // the part of another program writing at the worst moment.
  set_edit_race_hook([&](int attempt) {
    if (attempt == 1) p.write("n.txt", "one two three\n");
  });
  EXPECT_EQ(p.ok("files.edit", input)["summary"], "saved n.txt: \"one\" to \"1\"");
  // The second attempt read the file again and applied the edit to the new content, so both the
  // other writer's `three` and the edit survive.
  EXPECT_EQ(p.read("n.txt"), "1 two three\n");

  p.write("n.txt", "one two\n");
  int writes = 0;
  // Changes the file on each attempt, with a different number each time so that no two versions
  // are equal.
  set_edit_race_hook([&](int) { p.write("n.txt", "one " + std::to_string(++writes) + "\n"); });
  EXPECT_EQ(p.fails("files.edit", input), "tool error: n.txt changed since it was read; read it again");
  // The edit gives up after three attempts instead of chasing a file that keeps changing.
  EXPECT_EQ(writes, 3);

  // The hook from above is still installed and counts through a reference, so the counter has to
  // start again from zero.
  writes = 0;
  p.write("n.txt", "one two\n");
  const std::string version = file_version(p.read("n.txt"));
  Json with_version = input;
  // Naming a version ties the edit to the content the caller has seen. A retry would apply it to
  // something else, so the first change ends it after one attempt.
  with_version["version"] = version;
  EXPECT_EQ(p.fails("files.edit", with_version), "tool error: n.txt changed since it was read; read it again");
  EXPECT_EQ(writes, 1);
  // The hook outlives this test unless it is cleared, and it refers to the local project and
  // counter.
  set_edit_race_hook({});
  // The other writer's content stands; the failed edit did not overwrite it.
  EXPECT_EQ(p.read("n.txt"), "one 1\n");
}

}  // namespace
}  // namespace qiv::files
