/*
 * Runs a project's file operations against a real temporary folder and checks both sides of each:
 * the JSON answer or refusal words, and the bytes, links and kept versions left behind. Most tests
 * put files down, send an operation through the fixture's `run`, and compare the result as text
 * through `outcome`; a few call the arm directly to choose another folder or caller. The host, its
 * store and its replaceable services (`open_file`, `file_preview`) are shared by the steps of a
 * test, so order matters: a subscription has to precede the write whose event is counted. A second
 * fixture builds on the first to store artifacts and put them back, and one test without a fixture
 * checks the change mark against an outside hashing tool.
 */
#include "qiv/ui/error_test_support.hpp"
#include "qiv/ui/resources/executor.hpp"
#include "qiv/ui/resources/file_arms.hpp"

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "qiv/files/library.hpp"
#include "qiv/files/project_paths.hpp"
#include "qiv/files/view.hpp"
#include "qiv/store/blobs.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/ui/resources/call_arms.hpp"
#include "qiv/ui/resources/system_open.hpp"
#include "qiv/ui/resources/test_support.hpp"

namespace qiv::ui {
namespace {

namespace fs = std::filesystem;
using K = ResourceOperationKind;
using testing::json;

// The working folder is `notes`, one level beneath the temporary directory. That name appears in
// refusals such as "x.md is not in notes", and the level above gives tests a place that is outside
// the project yet still cleaned up with it.
class FileArmsTest : public testing::ResourceFixture {
 protected:
  void SetUp() override {
    // The base set-up has to come first: `dir`, used below for the working folder, belongs to it.
    ResourceFixture::SetUp();
    open_host(false);
    folder = dir.path() / "notes";
    fs::create_directories(folder);
  }

  // Makes missing parent folders and replaces an existing file whole. The stream is a temporary,
  // closed at the end of its statement, so the bytes are in the file before the next operation
  // looks. Content with a zero byte has to come as a std::string with its length, because a plain
  // literal would end at that byte.
  void put(const fs::path& relative, std::string_view text) {
    fs::create_directories((folder / relative).parent_path());
    std::ofstream(folder / relative) << text;
  }

  // A file that is not there reads as an empty text, so a test that means absence has to ask
  // `fs::exists` instead.
  std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Keeps the order of the listing, so comparing the result checks the sorting as well as the
  // names.
  std::vector<std::string> names(const Json& listing) {
    std::vector<std::string> out;
    for (const auto& entry : listing["entries"]) out.push_back(entry["name"].get<std::string>());
    return out;
  }

  // Collects what the hub holds after number 0, oldest filter first by kind; a hub that answers
  // with an error counts as no events. Tests therefore assert the size before they index the
  // result.
  std::vector<Json> files_events() {
    std::vector<Json> out;
    for (const auto& event : host->event_hub().events_after(0).value_or(std::vector<HostEvent>{})) {
      if ((*event)["kind"] != "files_changed") continue;
      // The event is copied because a field is erased next, and the hub's own event has to stay as
      // it was. Without the number, a whole event can be compared with a literal.
      Json copy = *event;
      copy.erase("seq");  // the hub's number
      out.push_back(std::move(copy));
    }
    return out;
  }

  fs::path folder;
};

// An upload has two steps: the parts are stored under the upload's name, then the add moves them
// into the folder. `notes.txt` is taken, so the new file becomes `notes 2.txt`, and `as` maps the
// name sent to the name given.
TEST_F(FileArmsTest, UploadedPartsMoveIntoTheWorkingFolderUnderFreeNames) {
  put("notes.txt", "old");
  // The data travels encoded: the answer counts 3 bytes written, and the file added below reads
  // `new`.
  const Json parts = Json::array({Json{{"path", "notes.txt"}, {"data", "bmV3"}}});
  auto wrote = run(ref(ResourceKind::file), K::upload_parts, Json{{"upload", "u1"}, {"parts", parts}});
  ASSERT_TRUE(wrote) << wrote.error();
  EXPECT_EQ(print_json(*wrote), R"({"written":3})");
  auto added = run(ref(ResourceKind::file), K::upload_add, Json{{"upload", "u1"}});
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(print_json(*added), R"({"added":["notes 2.txt"],"as":{"notes.txt":"notes 2.txt"}})");
  EXPECT_EQ(slurp(folder / "notes.txt"), "old");
  EXPECT_EQ(slurp(folder / "notes 2.txt"), "new");
  // An add whose answer did not reach the page is answered again.
  auto again = run(ref(ResourceKind::file), K::upload_add, Json{{"upload", "u1"}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *added);
  // A repeated add that moved the parts once more would have taken the next free name, `notes
  // 3.txt`.
  EXPECT_FALSE(fs::exists(folder / "notes 3.txt"));
  // Cancelling an upload that has already been added is no error; it answers an empty object.
  EXPECT_EQ(print_json(*run(ref(ResourceKind::file), K::upload_cancel, Json{{"upload", "u1"}})), "{}");
}

// A completion marker is answered again as it stands; one whose names are
// not a list of texts is refused in the reader's words, not thrown.
TEST_F(FileArmsTest, AMarkerWhoseNamesAreNoTextsIsRefused) {
  // The marker is planted by hand, so the folder's name has to come from the same `upload_key`,
  // with the same reference and input, as the add below uses. With any other key the add would not
  // meet this marker.
  const fs::path upload = store->root() / "uploads" / upload_key(ref(ResourceKind::file), Json{{"upload", "u2"}});
  fs::create_directories(upload);
  // The marker lies beside the upload's folder, not in it.
  const fs::path marker = fs::path(upload).concat(".done");
  // The 5 stands where a file name is expected; the rest of the marker is well-formed JSON, so the
  // refusal is about the type of the name.
  std::ofstream(marker) << R"({"added":[5],"as":{}})";
  auto added = run(ref(ResourceKind::file), K::upload_add, Json{{"upload", "u2"}});
  ASSERT_FALSE(added);
  EXPECT_FALSE(added.error().message.empty());
  // No part named `a.txt` was ever uploaded here, so the answer below can come from nowhere but
  // the marker. It also shows that the earlier refusal does not stick to the upload.
  std::ofstream(marker, std::ios::trunc) << R"({"added":["a.txt"],"as":{"a.txt":"a.txt"}})";
  auto again = run(ref(ResourceKind::file), K::upload_add, Json{{"upload", "u2"}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(print_json(*again), R"({"added":["a.txt"],"as":{"a.txt":"a.txt"}})");
}

// Worked order: the folder `A` leads, then the files compare as `a.txt`, `ab.md`, `b`, `b.txt`.
// The dot sorts before the letter b, which puts `a.txt` ahead of `ab.md`, and `b` precedes `b.txt`
// as its beginning.
TEST_F(FileArmsTest, ListsFoldersFirstByLowerCasedNameAndLeavesHiddenEntriesOut) {
  put("b", "1");
  put("a.txt", "22");
  put("A/inner.md", "x");
  // Names that begin with a dot are left out, files and folders alike, and they do not count
  // towards `more`, which stays 0 below.
  put(".hidden", "");
  put(".git/config", "");
  put("ab.md", "");
  put("B.txt", "");  // before "a.txt" byte by byte; after "b" lower-cased
  auto listing = run(ref(ResourceKind::file), K::files);
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(names(*listing), (std::vector<std::string>{"A", "a.txt", "ab.md", "b", "B.txt"}));
  EXPECT_EQ((*listing)["more"], 0);
  EXPECT_EQ((*listing)["root"], folder.string());
  EXPECT_EQ((*listing)["entries"][0]["path"], "A");
  EXPECT_EQ((*listing)["entries"][0]["dir"], true);
  EXPECT_EQ((*listing)["entries"][1], json(R"({"name":"a.txt","path":"a.txt","dir":false,"size":2,"kind":"text"})"));
  // `ab.md` is empty, so its kind cannot have come from its content.
  EXPECT_EQ((*listing)["entries"][2]["kind"], "markdown");
  // A folder's entry lacks the key altogether; it is not there with a null.
  EXPECT_FALSE((*listing)["entries"][0].contains("kind"));

  auto inner = run(ref(ResourceKind::file), K::files, Json{{"path", "A"}});
  ASSERT_TRUE(inner) << inner.error();
  // An entry's path is relative to the working folder, not to the folder listed, so the page can
  // send it back as a reference's id unchanged.
  EXPECT_EQ((*inner)["entries"][0]["path"], "A/inner.md");
  // Listing makes the reference the project's file watcher.
  EXPECT_EQ(resource_services(*host).registry.subscribers({ResourceKind::file, project.id, "*"}),
            std::vector{ref(ResourceKind::file)});
}

// A working folder named in Latin-1 ("café" with the one byte 0xE9, as under
// a home folder named so) is the project's all the same: its files list,
// and only the root shown has a replacement character.
TEST_F(FileArmsTest, AFolderWhoseNameIsNotUtf8ListsItsFiles) {
  const fs::path latin = dir.path() / "caf\xe9";
  fs::create_directories(latin);
  std::ofstream(latin / "plan.md") << "x";
  const ResourceRef files = ref(ResourceKind::file);
  const Json input = nullptr;
  // Calls the arm directly because the context then names the working folder, here one other than
  // the fixture's `notes`.
  auto listing = run_file_arm(ArmContext(*host), ResourceContext{files, K::files, input, ResourceCaller::person, project, project.id, latin});
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(names(*listing), std::vector<std::string>{"plan.md"});
  // The stray byte is replaced in the text shown, while the folder read is still the one with the
  // original byte, or `plan.md` would not have been found.
  EXPECT_EQ((*listing)["root"], (dir.path() / "caf\uFFFD").string());
}

// A file of any name opens from the listing as the page has it after the
// JSON of the answer: a name that is not UTF-8 (which the page sees with a
// replacement character), one of 255 bytes, one with a line feed inside.
TEST_F(FileArmsTest, AFileOfAnyNameOpensFromItsListing) {
  const std::string latin = "caf\xe9.txt";
  // 251 letters and the 4 of `.txt` make 255 bytes, the longest single name common Linux file
  // systems take.
  const std::string longest = std::string(251, 'n') + ".txt";
  const std::string two_lines = "two\nlines.txt";
  for (const auto& name : {latin, longest, two_lines}) put("sub/" + name, "x of " + name);
  auto listing = run(ref(ResourceKind::file), K::files, Json{{"path", "sub"}});
  ASSERT_TRUE(listing) << listing.error();
  // Printing and parsing again gives the names as the page holds them, with replacement characters
  // in place of stray bytes. Using the listing directly would skip that loss and leave the way
  // back from shown name to file untested.
  const Json seen = *parse_json(print_json(*listing));
  ASSERT_EQ(seen["entries"].size(), 3u);
  for (const auto& entry : seen["entries"]) {
    const std::string path = entry["path"].get<std::string>();
    SCOPED_TRACE(path);
    // The path sent is the shown one, so for the Latin-1 name the arm has to find the file on disk
    // whose name looks like it.
    auto source = run(ref(ResourceKind::file, path), K::file_read, Json{{"source", true}});
    ASSERT_TRUE(source) << source.error();
    // Looks for the fixed beginning of the content alone, since the rest repeats the file's name,
    // whose stray byte or line feed does not come through the JSON as it was written.
    EXPECT_NE(print_json(*source).find("x of "), std::string::npos);
    for (const K kind : {K::file_probe, K::file_version}) {
      auto answered = run(ref(ResourceKind::file, path), kind);
      EXPECT_TRUE(answered) << operation_display_name(kind) << ": " << answered.error();
    }
  }
}

// Two names that differ only in bytes that are not UTF-8 look the same to the
// page: neither is guessed, and the refusal names the project, not the id its
// folder is named by.
TEST_F(FileArmsTest, ANameThatNamesTwoFilesOpensNeither) {
  put("caf\xe9.txt", "e acute");
  put("caf\xe8.txt", "e grave");
  // The same pair again in a folder named by the project's id, to see which name the refusal then
  // gives.
  const fs::path by_id = dir.path() / project.id;
  fs::create_directories(by_id);
  std::ofstream(by_id / "caf\xe9.txt") << "x";
  std::ofstream(by_id / "caf\xe8.txt") << "y";
  const ResourceRef file = ref(ResourceKind::file, "caf\uFFFD.txt");
  const Json input = Json{{"source", true}};
  auto read = run_file_arm(ArmContext(*host),
                           ResourceContext{file, K::file_read, input, ResourceCaller::person, project, project.id, by_id});
  // With a folder named by the id the refusal gives the project's name; with the usual folder, in
  // the next check, it gives the folder's own name, `notes`.
  EXPECT_EQ(outcome(read), "caf\uFFFD.txt is not in " + project.name);
  EXPECT_EQ(outcome(run(file, K::file_read, input)), "caf\uFFFD.txt is not in notes");
}

TEST_F(FileArmsTest, KeepsFiveHundredEntriesAndCountsTheRest) {
  // Counting from 1000 keeps each name at four digits, so text order equals number order. The 501
  // files run from f1000 to f1500: the first 500 end at f1499, at index 499, and f1500 is the one
  // counted in `more`.
  for (int i = 0; i < 501; ++i) put("many/f" + std::to_string(1000 + i), "");
  put("many/.a", "");
  put("many/.b", "");
  // Here the folder is named by the reference's id, where other tests pass it as the input's
  // `path`.
  auto listing = run(ref(ResourceKind::file, "many"), K::files);
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ((*listing)["entries"].size(), 500u);
  EXPECT_EQ((*listing)["more"], 1);
  EXPECT_EQ((*listing)["entries"][499]["name"], "f1499");
}

TEST_F(FileArmsTest, WritesTextFilesAndRefusesWhatItMustNot) {
  put("folder/keep.md", "x");
  put("notes.md", "old");
  put("table.xlsx", "");
  struct Case {
    std::string path;
    Json input;
    // Left empty where any refusal will do and its wording is not checked.
    std::string outcome;
  };
  // Each row meets a different refusal: the target is a folder, its parent is missing, its format
  // is not text, its base is stale, or its path leads out. Unlike a restore, a write does not make
  // missing folders.
  const std::vector<Case> cases = {
      {"folder", Json{{"text", "t"}}, "`folder` is a folder"},
      {"missing/x.md", Json{{"text", "t"}}, "there is no folder for `missing/x.md`"},
      {"table.xlsx", Json{{"text", "t"}}, "`table.xlsx` is not a text file"},
      {"notes.md", Json{{"text", "t"}, {"base", "0000000000000000"}},
       "notes.md changed since it was read; read it again"},
      {"../outside.md", Json{{"text", "t"}}, ""},
  };
  for (const auto& c : cases) {
    auto answer = run(ref(ResourceKind::file, c.path), K::file_write, c.input);
    ASSERT_FALSE(answer) << c.path;
    if (!c.outcome.empty()) {
      EXPECT_EQ(answer.error(), c.outcome);
    }
  }
  // A refused write must leave no trace: the stale one kept the old text, and the one leading out
  // made nothing beside the working folder.
  EXPECT_EQ(slurp(folder / "notes.md"), "old");
  EXPECT_FALSE(fs::exists(dir.path() / "outside.md"));

  // The counterpart of the refused spreadsheet: a map is text, so it can be written, and the file
  // need not exist beforehand. No `base` is given either, as there is no earlier version to hold
  // it to.
  auto map = run(ref(ResourceKind::file, "shape.geojson"), K::file_write,
                 Json{{"text", R"({"type":"Point","coordinates":[0,0]})"}});
  ASSERT_TRUE(map) << map.error();
  auto version = run(ref(ResourceKind::file, "notes.md"), K::file_version);
  ASSERT_TRUE(version) << version.error();
  // The base is the version just asked for, so it matches the stored bytes and the write goes
  // through. With a base from before somebody else's change it would be refused like the row
  // above.
  auto written = run(ref(ResourceKind::file, "notes.md"), K::file_write,
                     Json{{"text", "new"}, {"base", (*version)["version"]}});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(slurp(folder / "notes.md"), "new");
  EXPECT_EQ(*written, (Json{{"path", "notes.md"}, {"version", files::file_version("new")}}));
  EXPECT_EQ(run(ref(ResourceKind::file, "gone.md"), K::file_version).error(), "gone.md is not in notes");
}

// The page sends the text as it read it (line ends "\n", no mark); what is
// stored keeps the file's own encoding and line ends, and a text its kind
// does not read is refused with the file as it was.
TEST_F(FileArmsTest, WritesKeepTheFilesEncodingAndRefuseWhatDoesNotRead) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string map = R"({"type":"Point","coordinates":[1,2]})";
  struct Case {
    std::string path;
    std::string before;
    std::string text;
    std::string after;  // empty: refused, the file keeps `before`
  };
  // In `wide.txt` a two-byte mark is followed by two bytes per character: the mark, a, CR and LF
  // make 8 bytes, and adding b makes 10. The lengths are spelled out because of the zero bytes.
  // The literal is split after the mark because `a` is a hex digit and would otherwise be read
  // into the escape. In `latin.txt` the two UTF-8 bytes of each accented letter come back as one.
  const std::vector<Case> cases = {
      {"crlf.txt", "one\r\ntwo\r\n", "one\ntwo\nthree\n", "one\r\ntwo\r\nthree\r\n"},
      {"bom.md", bom + "# Title\n", "# Title\nmore\n", bom + "# Title\nmore\n"},
      {"wide.txt", std::string("\xFF\xFE" "a\0\r\0\n\0", 8), "a\nb",
       std::string("\xFF\xFE" "a\0\r\0\n\0b\0", 10)},
      {"latin.txt", "caf\xE9\n", "caf\xC3\xA9 cr\xC3\xA8me\n", "caf\xE9 cr\xE8me\n"},
      {"shape.geojson", map, "{\"type\":\"Nowhere\"}", ""},
      {"broken.geojson", map, "{\"type\":", ""},
  };
  for (const auto& c : cases) {
    {
      // Binary mode and the block both matter: the bytes have to be stored exactly as listed, and
      // the stream closed, before the write compares them with its base.
      std::ofstream out(folder / c.path, std::ios::binary);
      out << c.before;
    }
    // The base is taken over the stored bytes, mark and line ends included, not over the text the
    // page was shown.
    auto answer = run(ref(ResourceKind::file, c.path), K::file_write,
                      Json{{"text", c.text}, {"base", files::file_version(c.before)}});
    const std::string stored = slurp(folder / c.path);
    // Both halves matter for a refusal: there is an error, and the file still holds the bytes it
    // had.
    if (c.after.empty()) {
      EXPECT_FALSE(answer) << c.path;
      EXPECT_EQ(stored, c.before) << c.path;
      continue;
    }
    ASSERT_TRUE(answer) << c.path << ": " << answer.error();
    EXPECT_EQ(stored, c.after) << c.path;
    // The version is of the bytes now stored, so the next write's base holds.
    EXPECT_EQ(*answer, (Json{{"path", c.path}, {"version", files::file_version(c.after)}})) << c.path;
  }
}

// A stale base is refused naming the path as the request gave it.
TEST_F(FileArmsTest, AStaleWriteNamesThePathAsGiven) {
  put("sub/notes.md", "old");
  // The path resolves to `sub/notes.md`, which is how the stale base is noticed at all, yet the
  // refusal repeats the spelling with its extra dot and slash.
  auto answer = run(ref(ResourceKind::file, "./sub//notes.md"), K::file_write,
                    Json{{"text", "new"}, {"base", "0000000000000000"}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "./sub//notes.md changed since it was read; read it again");
  EXPECT_EQ(slurp(folder / "sub/notes.md"), "old");
}

// A write whose path came from the input names that path to subscribers,
// not the reference's empty id.
TEST_F(FileArmsTest, SubscribersLearnTheWrittenPath) {
  // Subscribing has to come first, since the event goes to the references subscribed when the
  // write happens.
  ASSERT_TRUE(run(ref(ResourceKind::file), K::subscribe));
  ASSERT_TRUE(run(ref(ResourceKind::file), K::file_write, Json{{"path", "plan.md"}, {"text", "x"}}));
  auto events = files_events();
  ASSERT_EQ(events.size(), 1u);
  // Compares the whole event: `paths` holds the file written, while `ref` is the subscriber's own
  // reference, whose id is empty.
  EXPECT_EQ(events[0], (Json{{"kind", "files_changed"},
                             {"project", project.id},
                             {"paths", {"plan.md"}},
                             {"session", session.id},
                             {"ref", rec::write_value(ref(ResourceKind::file))}}));
}

// Links are listed as files, and nothing is read or written through one
// that leads out of the working folder.
TEST_F(FileArmsTest, LinksLeadingOutAreRefused) {
  // The secret lies beside the working folder. One link points straight at it, and the other at
  // the directory that holds it, so it can be reached both as the last part of a path and through
  // a part in the middle.
  const fs::path secret = dir.path() / "secret.md";
  std::ofstream(secret) << "keep";
  fs::create_symlink(secret, folder / "link.md");
  fs::create_directory_symlink(dir.path(), folder / "up");

  auto listing = run(ref(ResourceKind::file), K::files);
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(names(*listing), (std::vector<std::string>{"link.md", "up"}));
  // `up` points at a directory but is still listed as a file, so the page does not offer to walk
  // into it.
  EXPECT_EQ((*listing)["entries"][1]["dir"], false);

  EXPECT_FALSE(run(ref(ResourceKind::file, "link.md"), K::file_write, Json{{"text", "overwritten"}}));
  EXPECT_FALSE(run(ref(ResourceKind::file, "up/secret.md"), K::file_write, Json{{"text", "overwritten"}}));
  EXPECT_FALSE(run(ref(ResourceKind::file, "link.md"), K::file_version));
  EXPECT_FALSE(run(ref(ResourceKind::file, "up"), K::files));
  EXPECT_EQ(slurp(secret), "keep");
  // A write that replaces a file by renaming a new one over it would leave the secret alone and
  // yet destroy the link, so the link itself is checked too.
  EXPECT_TRUE(fs::is_symlink(folder / "link.md"));
}

TEST_F(FileArmsTest, OpensOnlyKnownFormatsAndOnlyForAPersonHere) {
  put("notes.txt", "x");
  put("data.xyz", "x");
  // The upper-case extension has to be recognised like its lower-case form, as the last row of the
  // table shows.
  put("scene.GLB", "x");
  put("sheet.xlsx", "x");
  // A folder whose name looks like a known format: the name passes, but there is no file to open.
  put("folder.pdf/inner", "x");
  std::vector<fs::path> opened;
  // Stands in for the desktop's opener. It records each path it is handed and refuses the
  // spreadsheet in words of its own, to show that these reach the caller unchanged.
  resource_services(*host).open_file = [&](const fs::path& path) -> std::expected<void, UiError> {
    opened.push_back(path);
    if (path.filename() == "sheet.xlsx") return std::unexpected(ui_refusal("the opener's own words"));
    return {};
  };
  const ResourceOperation open{K::file_open, nullptr};
  // The file is one that does open for a person further down, so this refusal can come from
  // nothing but who is asking.
  EXPECT_EQ(run_resource_operation(*host, ref(ResourceKind::file, "scene.GLB"), open, ResourceCaller::forwarded, {}).error(),
            "files on that computer cannot open in a local app");
  // A saved token or a linked runtime is not at this computer's screen.
  EXPECT_EQ(
      outcome(run_resource_operation(*host, ref(ResourceKind::file, "scene.GLB"), open, ResourceCaller::other, {})),
      "files open in their app only from this computer's window or a signed-in page");
  struct Case {
    std::string path;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"missing.pdf", "missing.pdf is not in notes"},
      {"notes.txt", "only files QIV has a format for open in their app"},
      {"data.xyz", "only files QIV has a format for open in their app"},
      {"folder.pdf", "there is no file folder.pdf"},
      {"sheet.xlsx", "the opener's own words"},
      {"scene.GLB", "ok null"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(run(ref(ResourceKind::file, c.path), K::file_open)), c.outcome) << c.path;
  // The paths arrive resolved, hence the canonical folder. Two entries mean that the refused rows
  // and the two callers turned away above never reached the opener.
  EXPECT_EQ(opened, (std::vector<fs::path>{fs::canonical(folder) / "sheet.xlsx", fs::canonical(folder) / "scene.GLB"}));
}

// The product's opener is the desktop's `xdg-open`: a stand-in first on PATH
// records what it was asked and fails for a path holding "broken".
TEST_F(FileArmsTest, TheSystemOpenerRunsXdgOpenAndReportsItsFailure) {
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  const fs::path log = dir.path() / "opened.log";
  {
    // The block closes the script before it is run; Linux will not execute a file that is still
    // open for writing.
    std::ofstream script(bin / "xdg-open");
    // Logs the number of arguments and then the first one, so the check at the end also proves
    // that the path was passed as a single argument. Logging comes before the failing exit, so the
    // broken file is recorded too.
    script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" >> '" << log.string() << "'\n"
           << "case \"$1\" in *broken*) exit 4;; esac\nexit 0\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const char* old_path = std::getenv("PATH");
  // Copied into a string at once, because changing the environment may invalidate the pointer that
  // getenv returned.
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (bin.string() + ":" + saved).c_str(), 1);
  resource_services(*host).open_file = open_with_system;
  put("report.pdf", "%PDF-1.4");
  put("broken.pdf", "%PDF-1.4");
  put("plain.txt", "x");
  // Refused before the opener is started, which is why `plain.txt` is missing from the log.
  EXPECT_EQ(outcome(run(ref(ResourceKind::file, "plain.txt"), K::file_open)),
            "only files QIV has a format for open in their app");
  EXPECT_EQ(outcome(run(ref(ResourceKind::file, "report.pdf"), K::file_open)), "ok null");
  EXPECT_EQ(outcome(run(ref(ResourceKind::file, "broken.pdf"), K::file_open)),
            "the system could not open it (xdg-open exited with status 4)");
  ::setenv("PATH", saved.c_str(), 1);
  const std::string root = fs::canonical(folder).string();
  EXPECT_EQ(slurp(log), "1\n" + root + "/report.pdf\n1\n" + root + "/broken.pdf\n");
}

TEST_F(FileArmsTest, VersionsAndMediaReadOnlyRegularFilesWithinTheCap) {
  put("empty.txt", "");
  put("dir/inner.txt", "x");
  // Opening a pipe for reading with no writer would normally block, so the file's type has to be
  // settled first; the test would hang rather than fail.
  ASSERT_EQ(::mkfifo((folder / "pipe.txt").c_str(), 0600), 0);
  {
    std::ofstream big(folder / "big.bin");
  }
  // 25 MiB is 25 × 1024 × 1024 = 26,214,400 bytes. This file is one byte over and is refused, with
  // its size still shown as 25 MiB; `cap.bin` is exactly at the limit and is accepted.
  fs::resize_file(folder / "big.bin", 26'214'401);
  put("cap.bin", "");
  fs::resize_file(folder / "cap.bin", 26'214'400);
  // The length 24 is given because the header contains zero bytes, at which a plain literal would
  // end. Padding then brings the image to 40 bytes, the size expected in the answer.
  std::string image("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR\0\0\0\x02\0\0\0\x03", 24);
  image.resize(40, '\0');
  put("shot.png", image);
  const struct {
    std::string path;
    K kind;
    std::string outcome;
  } cases[] = {
      // The BLAKE3 digest of no bytes begins af1349b9f5f9a1a6.
      {"empty.txt", K::file_version, R"(ok {"version":"af1349b9f5f9a1a6"})"},
      {"pipe.txt", K::file_version, "there is no file pipe.txt"},
      {"pipe.txt", K::file_media, "there is no file pipe.txt"},
      {"dir", K::file_version, "`dir` is a folder"},
      {"big.bin", K::file_version, "big.bin is 25 MiB; QIV opens files up to 25 MiB"},
      {"a/b/photo.png", K::file_media, "a/b/photo.png is not in notes"},
      {"a/b/", K::file_media, "a/b is not in notes"},
      {"empty.txt", K::file_media, "empty.txt is a text file; it is shown from what it reads as"},
      {"shot.png", K::file_snapshot_open, "File viewing is unavailable on this computer"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(run(ref(ResourceKind::file, c.path), c.kind)), c.outcome) << c.path;
  auto capped = run(ref(ResourceKind::file, "cap.bin"), K::file_version);
  ASSERT_TRUE(capped) << capped.error();
  auto media = run(ref(ResourceKind::file, "shot.png"), K::file_media);
  ASSERT_TRUE(media) << media.error();
  EXPECT_EQ((*media)["media_type"], "image/png");
  EXPECT_EQ((*media)["size"], 40);
  EXPECT_EQ((*media)["version"], files::file_version(image));
  // Base64 turns 3 bytes into 4 characters, so these 8 characters cover the first 6 bytes of the
  // image.
  EXPECT_EQ((*media)["data"].get<std::string>().substr(0, 8), "iVBORw0K");
}

// What cannot be found is not in the project, whatever the system's reason:
// here the project folder itself was removed under the page.
TEST_F(FileArmsTest, AFileThatCannotBeReadIsNotInTheProject) {
  put("sub/kept.pdf", "x");
  // This opener would succeed, so an arm that failed to notice the missing file would answer ok
  // and be caught.
  resource_services(*host).open_file = [](const fs::path&) -> std::expected<void, UiError> { return {}; };
  // Taking away the whole folder makes the lookup fail at the root rather than at the file; the
  // refusal has to read the same as for a single missing file.
  fs::remove_all(folder);
  for (const K kind : {K::file_read, K::file_media, K::file_version, K::file_open}) {
    EXPECT_EQ(outcome(run(ref(ResourceKind::file, "sub/kept.pdf"), kind)), "sub/kept.pdf is not in notes")
        << operation_display_name(kind);
  }
}

TEST_F(FileArmsTest, ReadingAndEditingGoThroughTheFilesComponent) {
  put("notes.md", "alpha beta");
  put("house.IFC", "ISO-10303-21;\nEND-ISO-10303-21;\n");
  EXPECT_EQ(outcome(run(ref(ResourceKind::file, "x.md"), K::file_read, Json{{"source", true}})), "x.md is not in notes");
  auto source = run(ref(ResourceKind::file, "notes.md"), K::file_read, Json{{"source", true}});
  ASSERT_TRUE(source) << source.error();
  // An editable text lacks the key, where the building model below, though its source can be read,
  // carries it as true.
  EXPECT_FALSE(source->contains("read_only"));
  auto model = run(ref(ResourceKind::file, "house.IFC"), K::file_read, Json{{"source", true}});
  ASSERT_TRUE(model) << model.error();
  EXPECT_EQ((*model)["read_only"], true);
  // Reading a file also subscribes the reader to that path, as listing does for the project as a
  // whole.
  EXPECT_EQ(resource_services(*host).registry.subscribers({ResourceKind::file, project.id, "notes.md"}),
            std::vector{ref(ResourceKind::file, "notes.md")});
  // The replacement preview echoes the path it was given, which makes it plain which way a read
  // went. The input's `source` is the text "yes", not the boolean true, so the read goes to the
  // preview.
  resource_services(*host).file_preview = [](const fs::path&, std::string_view path) -> CallResult {
    return Json{{"preview", std::string(path)}};
  };
  EXPECT_EQ(outcome(run(ref(ResourceKind::file, "notes.md"), K::file_read, Json{{"source", "yes"}})),
            R"(ok {"preview":"notes.md"})");

  ASSERT_TRUE(run(ref(ResourceKind::file), K::subscribe));
  EXPECT_EQ(outcome(run(ref(ResourceKind::file, "notes.md"), K::file_edit, Json{{"edits", "x"}})),
            "`edits` is a list of edits");
  // The nested braces build one object with `find` and `replace`, so this also shows that a single
  // edit is taken without a list around it. The base is what gets it refused.
  EXPECT_EQ(run(ref(ResourceKind::file, "notes.md"), K::file_edit,
                Json{{"edits", {{"find", "beta"}, {"replace", "gamma"}}}, {"base", "0000000000000000"}})
                .error(),
            "notes.md changed since it was read; read it again");
  auto edited = run(ref(ResourceKind::file), K::file_edit,
                    Json{{"path", "notes.md"}, {"edits", {{"find", "beta"}, {"replace", "gamma"}}}});
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_EQ(slurp(folder / "notes.md"), "alpha gamma");
  const auto events = files_events();
  // One event for three edits: the two that were refused changed nothing and told nobody.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["paths"], Json::array({"notes.md"}));
}

// `b.md` does not exist, so an arm that preferred the input's path would refuse here instead of
// answering the 3 bytes of `a.md`.
TEST_F(FileArmsTest, AProbeTakesItsPathFromTheReferenceAlone) {
  put("a.md", "abc");
  auto probed = run(ref(ResourceKind::file, "a.md"), K::file_probe, Json{{"path", "b.md"}});
  ASSERT_TRUE(probed) << probed.error();
  EXPECT_EQ((*probed)["size"], 3);
  EXPECT_EQ((*probed)["change"].get<std::string>().size(), 64u);
  // An input path is ignored: the empty id names the folder itself.
  EXPECT_EQ(outcome(run(ref(ResourceKind::file), K::file_probe, Json{{"path", "a.md"}})), "`` is a folder");
  EXPECT_EQ(outcome(run(ref(ResourceKind::file, "gone.md"), K::file_probe)), "gone.md is not in notes");
}

TEST_F(FileArmsTest, AProbesChangeIsTheStampOfTheFileItself) {
  put("a.md", "abc");
  // Probes afresh at each call, so the comparisons below are between separate looks at the file.
  const auto change = [&] { return (*run(ref(ResourceKind::file, "a.md"), K::file_probe))["change"]; };
  const Json first = change();
  EXPECT_EQ(change(), first);
  // A new modification time alone, same size and bytes, is a change.
  ASSERT_EQ(std::system(("touch -m -d '2001-02-03 04:05:06' '" + (folder / "a.md").string() + "'").c_str()), 0);
  // The modification time is part of what is hashed, so the mark moves though a version taken from
  // the bytes would not.
  EXPECT_NE(change(), first);

  // This link stays inside the working folder, so it is refused for being a link, not for leading
  // out.
  std::filesystem::create_symlink(folder / "a.md", folder / "link.md");
  EXPECT_EQ(outcome(run(ref(ResourceKind::file, "link.md"), K::file_probe)),
            "`link.md` is a link; only the file itself is probed");
}

TEST_F(FileArmsTest, NoFileViewIsEverOpenHere) {
  struct Case {
    ResourceOperationKind kind;
    Json input;
    std::string outcome;
  };
  // The chunk rows show the order of checks: a missing or negative offset is refused before the
  // view is looked up, otherwise they would say that the view expired. Cancelling or closing an
  // unknown view succeeds, so the page may do either without knowing whether the view still
  // exists.
  const Case cases[] = {
      {K::file_snapshot_open, Json{{"path", "a.md"}}, "File viewing is unavailable on this computer"},
      {K::file_snapshot_status, Json{{"request", "v1"}}, "This file view expired; open it again"},
      {K::file_snapshot_chunk, Json{{"snapshot", "v1"}, {"offset", 0}}, "This file view expired; open it again"},
      {K::file_snapshot_chunk, Json{{"snapshot", "v1"}, {"offset", -1}}, "a chunk needs an offset"},
      {K::file_snapshot_chunk, Json{{"snapshot", "v1"}}, "a chunk needs an offset"},
      {K::file_snapshot_cancel, Json{{"request", "v1"}}, "ok {}"},
      {K::file_snapshot_close, Json{{"snapshot", "v1"}}, "ok {}"},
  };
  for (const auto& c : cases) {
    // Several rows share a kind, so the trace prints the input as well to tell them apart.
    SCOPED_TRACE(operation_display_name(c.kind) + " " + print_json(c.input));
    EXPECT_EQ(outcome(run(ref(ResourceKind::file), c.kind, c.input)), c.outcome);
  }
}

TEST(FileChangeStampTest, TheTokenIsTheBlake3OfTheStampText) {
  // The values are given in the order of the fields: size, identity, modified, changed. Reordering
  // the struct would silently change what each one means here.
  const FileChangeStamp stamp{1024, {3, 41}, {17, 5}, {17, 9}};
  const std::string text = file_stamp_text(stamp);
  EXPECT_EQ(text, "FileStamp { size: 1024, identity: (3, 41), modified: (17, 5), changed: (17, 9) }");
  qiv::testing::TempDir dir;
  // The file must hold the stamp text and nothing more; even a line feed at the end would give
  // another hash.
  const auto file = dir.write("stamp.txt", text);
  // Has the `b3sum` tool compute the expected digest, so the hashing is checked against a separate
  // program. It has to be installed, or the next line fails. Leaving out the names keeps just the
  // digest in the output.
  const std::string command = "b3sum --no-names '" + file.string() + "' > '" + (dir / "sum").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(dir / "sum");
  std::string sum;
  in >> sum;
  EXPECT_EQ(file_change_token(stamp), sum);
}

// Adds the two halves of a restore: storing an artifact whose `meta` says which path it belongs
// to, and asking for it back by its id.
class FileRestoreTest : public FileArmsTest {
 protected:
  // An artifact of the project holding `bytes`, recorded for `meta`.
  std::string stored(std::string_view bytes, Json meta, std::string name = "a.md") {
    // The blob goes in first, since the artifact is made from the address this returns. The id
    // follows from the bytes, so storing the same content twice gives the same id.
    auto address = store::store_write_blob(*store, bytes);
    EXPECT_TRUE(address);
    Artifact artifact = Artifact::make(*address, std::move(name), artifact_kind::Text{}, bytes.size(),
                                       provenance::Ingested{"a.md"});
    artifact.meta = std::move(meta);
    EXPECT_TRUE(store::store_artifact_put(*store, project.id, artifact));
    return artifact.id;
  }

  // The reference names no file; where the content goes is decided by the `path` in the artifact's
  // `meta`.
  CallResult restore(const std::string& artifact) {
    return run(ref(ResourceKind::file), K::file_restore, Json{{"artifact", artifact}});
  }
};

TEST_F(FileRestoreTest, RestoringKeepsTheReplacedContentAndCanBeUndone) {
  ASSERT_TRUE(run(ref(ResourceKind::file), K::subscribe));
  put("docs/a.md", "new");
  const std::string old = stored("old", Json{{"path", "docs/a.md"}});
  auto restored = restore(old);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(slurp(folder / "docs/a.md"), "old");
  EXPECT_EQ((*restored)["path"], "docs/a.md");
  // `undo` is the id of an artifact holding what the restore replaced, here `new`. It is marked as
  // content from before a change and named by the last part of its path.
  const std::string undo = (*restored)["undo"].get<std::string>();
  auto kept = store::store_artifact_get(*store, project.id, undo);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->meta, (Json{{"path", "docs/a.md"}, {"before", true}}));
  EXPECT_EQ((*kept)->name, "a.md");
  EXPECT_EQ(store::store_read_blob(*store, undo).value(), "new");
  const auto events = files_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["paths"], Json::array({"docs/a.md"}));

  // Undoing is no operation of its own: the kept version is restored like any other, which brings
  // `new` back.
  ASSERT_TRUE(restore(undo));
  EXPECT_EQ(slurp(folder / "docs/a.md"), "new");
  // Nothing but the file itself is left beside it.
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(folder / "docs")) beside.push_back(entry.path().filename());
  EXPECT_EQ(beside, std::vector<std::string>{"a.md"});
}

TEST_F(FileRestoreTest, AFileThatIsGoneComesBackWithItsFolders) {
  // Neither `x` nor `x/y` exists, so the restore has to make both. Nothing was replaced, hence the
  // null `undo`.
  const std::string id = stored("back", Json{{"path", "x/y/z.md"}});
  EXPECT_EQ(outcome(restore(id)), R"(ok {"path":"x/y/z.md","undo":null})");
  EXPECT_EQ(slurp(folder / "x/y/z.md"), "back");
}

TEST_F(FileRestoreTest, RefusesWhatIsNotAFileOfTheProjectAndKeepsNothing) {
  const fs::path secret = dir.path() / "secret.md";
  std::ofstream(secret) << "keep";
  fs::create_directory_symlink(dir.path(), folder / "up");
  // The first two rows have no usable path and are refused by the artifact's name; the others have
  // a path that leads out by its parent, from the root, or through a link. The absolute one is
  // checked for refusal without its words.
  const struct {
    Json meta;
    std::string outcome;
  } cases[] = {
      {nullptr, "io: made.md is not a file of the project"},
      {Json{{"path", 3}}, "io: made.md is not a file of the project"},
      {Json{{"path", "../secret.md"}}, "io: `../secret.md` is outside the project folder; use a path relative to it"},
      {Json{{"path", "/etc/passwd"}}, ""},
      {Json{{"path", "up/secret.md"}}, "io: `up/secret.md` is outside the project folder"},
  };
  for (const auto& c : cases) {
    // The bytes are the same in each round, so each put replaces the `meta` under one id, and the
    // restore meets the row at hand.
    auto answer = restore(stored("evil", c.meta, "made.md"));
    ASSERT_FALSE(answer) << c.meta;
    if (!c.outcome.empty()) {
      EXPECT_EQ(answer.error(), c.outcome) << c.meta;
    }
  }
  EXPECT_EQ(outcome(restore("nothing")), "artifact not found: nothing");
  EXPECT_EQ(outcome(run(ref(ResourceKind::file), K::file_restore)), "artifact not found: ");
  EXPECT_EQ(slurp(secret), "keep");
  // The refused artifacts share one id (their bytes); no version was kept.
  EXPECT_EQ(store::store_artifact_list(*store, project.id).value().size(), 1u);
}

// The person's own Save (a write) and Replace (an edit) keep what they
// replace and what they leave as versions, as an agent's write does, so the
// versions list the change just saved; a version an agent's call kept of the
// same bytes is left as its call recorded it.
TEST_F(FileRestoreTest, ThePersonsWritesKeepWhatTheyReplaceAndWhatTheyLeave) {
  // The bytes of the project's artifacts of `path`, oldest first, each with
  // whether it is marked as the content from before a change.
  const auto versions = [&](const std::string& path) {
    // Sorted by creation time, because the tests below compare the versions in the order they were
    // kept and the store's own order is not relied on. The sort is stable, so equal times keep the
    // order listed.
    std::vector<std::pair<std::string, bool>> out;
    auto listed = store::store_artifact_list(*store, project.id).value();
    std::ranges::stable_sort(listed, [](const Artifact& a, const Artifact& b) {
      return a.created_at.unix_nanos() < b.created_at.unix_nanos();
    });
    for (const Artifact& artifact : listed) {
      if (artifact.meta.value("path", "") != path) continue;
      out.emplace_back(store::store_read_blob(*store, artifact.id).value(), artifact.meta.value("before", false));
    }
    return out;
  };
  using Kept = std::vector<std::pair<std::string, bool>>;

  ASSERT_TRUE(run(ref(ResourceKind::file, "new.md"), K::file_write, Json{{"text", "first\n"}}));
  EXPECT_EQ(versions("new.md"), (Kept{{"first\n", true}})) << "a new file replaces nothing, but is saved";
  // The replaced `first` is already kept under its own bytes, so this write adds one version, not
  // two.
  ASSERT_TRUE(run(ref(ResourceKind::file, "new.md"), K::file_write, Json{{"text", "second\n"}}));
  EXPECT_EQ(versions("new.md"), (Kept{{"first\n", true}, {"second\n", true}}));
  ASSERT_TRUE(run(ref(ResourceKind::file, "new.md"), K::file_edit,
                  Json{{"edits", Json{{"find", "second"}, {"replace", "third"}}}}));
  EXPECT_EQ(versions("new.md"), (Kept{{"first\n", true}, {"second\n", true}, {"third\n", true}}));
  EXPECT_EQ(slurp(folder / "new.md"), "third\n");

  // The text an agent's write left, kept by its call without the mark.
  put("agent.md", "the agent's\n");
  // Holds the same bytes as the file on disk, so the write below finds the content it replaces
  // already kept. The entry must stay unmarked, with the `meta` it was stored with.
  const std::string left = stored("the agent's\n", Json{{"path", "agent.md"}}, "agent.md");
  ASSERT_TRUE(run(ref(ResourceKind::file, "agent.md"), K::file_write, Json{{"text", "mine\n"}}));
  EXPECT_EQ(versions("agent.md"), (Kept{{"the agent's\n", false}, {"mine\n", true}}));
  EXPECT_EQ(store::store_artifact_get(*store, project.id, left).value()->meta, (Json{{"path", "agent.md"}}));

  // A write refused before it reaches the file keeps nothing.
  put("sheet.xlsx", "x");
  EXPECT_FALSE(run(ref(ResourceKind::file, "sheet.xlsx"), K::file_write, Json{{"text", "y"}}));
  EXPECT_FALSE(run(ref(ResourceKind::file, "new.md"), K::file_edit, Json{{"edits", 3}}));
  EXPECT_EQ(versions("sheet.xlsx"), Kept{});
  EXPECT_EQ(versions("new.md").size(), 3u);
  // A folder under the name is the write's to refuse, in its own words.
  fs::create_directories(folder / "dir.md");
  const auto on_folder =
      run(ref(ResourceKind::file, "dir.md"), K::file_edit, Json{{"edits", Json{{"find", "a"}, {"replace", "b"}}}});
  ASSERT_FALSE(on_folder);
  EXPECT_FALSE(on_folder.error().full_text().starts_with("io: ")) << on_folder.error();
}

TEST_F(FileArmsTest, APreviewShowsWhatItCanAndSaysWhyNotForTheRest) {
  put("plan.glb", "glTF");
  put("site.IFC", "ISO-10303-21;");
  put("notes.md", "# Plan\n\nSoon.\n");
  put("route.geojson", R"({"type":"FeatureCollection","features":[]})");
  put("survey.GEOJSON", "");
  // 30,000,000 bytes is above the 26,214,400 that files may have to be opened. A preview still
  // answers, with a null text and the reason, where asking for a version would be refused.
  fs::resize_file(folder / "survey.GEOJSON", 30'000'000);
  // The zero byte in the third place is what makes this not text; the length 10 carries it past
  // the end a plain literal would have there.
  put("blob.bin", std::string("ab\0cdefghi", 10));
  put("dir/inner.md", "x");
  // Outcomes are compared as printed text, so the order of the keys in each answer counts as well
  // as their values.
  const struct {
    std::string path;
    std::string outcome;
  } cases[] = {
      {"plan.glb", R"(ok {"path":"plan.glb","kind":"model","format":"glb","media_type":"model/gltf-binary","size":4,)"
                   R"("view_only":true,"source_available":false,"snapshot_supported":false})"},
      {"site.IFC", R"(ok {"path":"site.IFC","kind":"model","format":"ifc","media_type":"application/x-step","size":13,)"
                   R"("view_only":true,"source_available":true,"snapshot_supported":false})"},
      {"survey.GEOJSON", R"(ok {"path":"survey.GEOJSON","size":30000000,"text":null,"why":"too large to show",)"
                         R"("kind":"map","snapshot_supported":false})"},
      {"blob.bin", R"(ok {"path":"blob.bin","size":10,"text":null,"why":"not text","kind":null,"snapshot_supported":false})"},
      {"dir", "`dir` is a folder"},
      {"gone.md", "gone.md is not in notes"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(run(ref(ResourceKind::file, c.path), K::file_read)), c.outcome) << c.path;

  // A file it can show answers its view; a map's says it has no snapshot.
  auto notes = run(ref(ResourceKind::file, "notes.md"), K::file_read);
  ASSERT_TRUE(notes) << notes.error();
  auto opened = files::open_file(folder, "notes.md");
  ASSERT_TRUE(opened);
  // The view has to equal what the files component builds by itself, so the arm adds nothing to a
  // plain document. A map's view gains the `snapshot_supported` key, as the last check shows.
  EXPECT_EQ(*notes, files::file_view_build(*opened));
  EXPECT_FALSE(notes->contains("snapshot_supported"));
  auto route = run(ref(ResourceKind::file, "route.geojson"), K::file_read);
  ASSERT_TRUE(route) << route.error();
  EXPECT_EQ((*route)["snapshot_supported"], false);
}

}  // namespace
}  // namespace qiv::ui
