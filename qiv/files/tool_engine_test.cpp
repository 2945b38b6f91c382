// The files tool through the action engine on a real store in a temporary
// folder, with the store's own blob folder, index and publication read:
// registration, approval of writes, artifacts, versions.
#include <gtest/gtest.h>

#include "qiv/core/digest.hpp"
#include "qiv/core/record.hpp"
#include "qiv/files/office/docx.hpp"
#include "qiv/files/office/docx_test_support.hpp"
#include "qiv/files/office/office_test_support.hpp"
#include "qiv/files/tool.hpp"
#include "qiv/runtime/engine/engine.hpp"
#include "qiv/runtime/engine/engine_test_support.hpp"
#include "qiv/runtime/engine/store_services.hpp"
#include "qiv/store/blobs.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/testing/expected.hpp"
#include "qiv/testing/subprocess.hpp"

namespace qiv::files {
namespace {

using runtime::ApprovalDecision;
using runtime::Approvals;
using runtime::testing::ScriptedAsker;

// Digests the file with a separate program, so the store's digests are checked against an
// independent result. The first 64 characters are the 256-bit digest in hex, without the line end
// after it.
std::string b3sum(const std::filesystem::path& file) {
  auto r = qiv::testing::run_program("/usr/bin/b3sum", {"--no-names", file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out.substr(0, 64);
}

// Sets up a project folder and a store side by side in one temporary folder. Members are built in
// the order they are declared and destroyed in reverse, so the store needs the folder above it,
// the engine needs the store, and the folder goes last.
struct EngineFixture {
  qiv::testing::TempDir folder;
  std::shared_ptr<store::Store> store = store::store_open(folder / "store").value();
  std::filesystem::path root;
  std::string project;
  std::shared_ptr<runtime::Engine> engine = std::make_shared<runtime::Engine>(
      store, runtime::EngineServices{runtime::store_blob_store(store), runtime::store_text_index(store),
                                     runtime::store_publication_reader(store)});

  EngineFixture() {
    std::filesystem::create_directory(folder / "project");
    // Resolved to its real path, since a temporary folder may be reached through a symbolic link.
    // The folder has to exist before canonical can resolve it.
    root = std::filesystem::canonical(folder / "project");
    auto p = Project::make("files", "");
    p.workspace = root.string();
    // The id is kept because each later call names its project by it.
    project = p.id;
    EXPECT_TRUE(store::store_project_put(*store, p).has_value());
    EXPECT_THAT(engine->try_register_adapter(std::make_shared<FilesTool>()), qiv::testing::HasValue());
    engine->add_view_resolver(std::make_shared<FileKindResolver>());
  }
  Invocation run(std::string_view action, Json input) {
    auto r = engine->execute(project, action, std::move(input));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    // A failed call is recorded as a test failure and gives an empty invocation, so the test goes
    // on without dereferencing an error.
    return r ? *r : Invocation{};
  }
  // A call that, when it waits for approval, is allowed once.
  Invocation allowed(std::string_view action, Json input) {
    auto done = run(action, std::move(input));
    // Reads come back finished and pass through unchanged; only a call left pending is resumed.
    if (done.status == InvocationStatus::pending_approval) done = decide(done, ApprovalDecision::allow_once);
    return done;
  }
  Invocation decide(const Invocation& pending, ApprovalDecision decision) {
    // The asker holds exactly one decision, for the one approval that resuming this call asks for.
    Approvals approvals(std::make_shared<ScriptedAsker>(std::vector{decision}));
    auto r = engine->resume_pending(project, pending.id, approvals);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : Invocation{};
  }
};

// Holds the wording and layout of every registered action to a stored text, so a change to a
// schema or description must be made in the golden file as well.
TEST(FilesToolEngineTest, DescriptorsMatchTheGoldenText) {
  EngineFixture e;
  Json all = Json::array();
  for (const auto& adapter : e.engine->all_adapters()) {
    for (const auto& d : adapter->descriptors()) all.push_back(rec::write_value(d));
  }
  // Without the variable, the path is taken relative to the current folder, so the test must then
  // run from the source root.
  const char* source = std::getenv("QIV_SOURCE_DIR");
  const auto golden =
      qiv::testing::read_file(std::filesystem::path(source ? source : ".") / "qiv/files/testdata/descriptors.json");
  EXPECT_EQ(print_json_pretty(all), golden);
}

// Follows one write through its whole life: waiting, denied, allowed, stored as an artifact, and
// then replaced by a second write.
TEST(FilesToolEngineTest, AWriteWaitsForApprovalAndStoresTheFileAsItsArtifact) {
  EngineFixture e;
  const Json input = Json::object({{"path", "notes.md"}, {"text", "# Notes\nfirst line\n"}});

  auto pending = e.run("files.write", input);
  EXPECT_EQ(pending.status, InvocationStatus::pending_approval);
  // The file must not appear while the decision is still open.
  EXPECT_FALSE(std::filesystem::exists(e.root / "notes.md"));

  auto denied = e.decide(pending, ApprovalDecision::deny);
  EXPECT_EQ(denied.status, InvocationStatus::denied);
  EXPECT_FALSE(std::filesystem::exists(e.root / "notes.md"));

  // The denied call is settled, so the same input is run again as a new invocation.
  auto done = e.decide(e.run("files.write", input), ApprovalDecision::allow_once);
  ASSERT_EQ(done.status, InvocationStatus::ok) << done.error.value_or("");
  EXPECT_EQ(qiv::testing::read_file(e.root / "notes.md"), "# Notes\nfirst line\n");
  EXPECT_EQ(done.command, (std::vector<std::string>{"write", "notes.md"}));
  // The artifact is found by the digest of the file on disk, which ties the store's entry to the
  // bytes actually written.
  const std::string digest = b3sum(e.root / "notes.md");
  ASSERT_EQ(done.produced.size(), 1u);
  EXPECT_EQ(done.produced[0], digest);
  auto artifact = store::store_artifact_get(*e.store, e.project, digest).value();
  ASSERT_TRUE(artifact.has_value());
  EXPECT_EQ(artifact->name, "notes.md");
  EXPECT_EQ(artifact_kind_text(artifact->kind), "markdown");
  // The store's blob of the artifact holds the file's bytes.
  const auto blob = store::store_blob_path(*e.store, digest).value();
  // Digesting the blob file itself shows that it holds the plain bytes, before the store's own
  // read function is asked.
  EXPECT_EQ(b3sum(blob), digest);
  EXPECT_EQ(store::store_read_blob(*e.store, digest).value(), "# Notes\nfirst line\n");
  auto stored = store::store_invocation_get(*e.store, e.project, done.id).value();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->status, InvocationStatus::ok);
  EXPECT_EQ(stored->command, (std::vector<std::string>{"write", "notes.md"}));
  EXPECT_EQ(done.output["summary"], "created notes.md (2 lines)");
  // The version is the first 16 of the digest's 64 hex characters.
  EXPECT_EQ(done.output["version"], digest.substr(0, 16));

  // Replacing it keeps the earlier bytes as a second artifact and as the
  // call's prior file state.
  auto again = e.decide(e.run("files.write", Json::object({{"path", "notes.md"}, {"text", "other\n"}})),
                        ApprovalDecision::allow_once);
  ASSERT_EQ(again.status, InvocationStatus::ok);
  ASSERT_EQ(again.produced.size(), 2u);
  // The current file comes first in the list and the earlier one second; the earlier bytes keep
  // the digest they had when they were first written.
  EXPECT_EQ(again.produced[1], digest);
  EXPECT_EQ(again.output["summary"], "replaced notes.md (1 line)");
  // The engine also keeps the earlier bytes under the id of the call that replaced them.
  auto befores = e.engine->befores(again.id);
  ASSERT_EQ(befores.size(), 1u);
  EXPECT_EQ(*befores[0].content, "# Notes\nfirst line\n");
}

// Reads a file, changes it outside the tool, and shows that an edit based on the old version is
// refused while one based on a fresh read goes through.
TEST(FilesToolEngineTest, ReadGivesNumberedTextAndTheVersionAStaleEditIsRefused) {
  EngineFixture e;
  auto file = e.folder.write("project/notes.md", "alpha\nbeta\n");
  auto read = e.run("files.read", Json::object({{"path", "notes.md"}}));
  ASSERT_EQ(read.status, InvocationStatus::ok);
  const std::string version = b3sum(file).substr(0, 16);
  EXPECT_EQ(read.output["text"], "notes.md (lines 1-2 of 2)\nalpha\nbeta\n");
  EXPECT_EQ(read.output["version"], version);
  EXPECT_EQ(read.output["kind"], "markdown");

  // This write bypasses the engine, so the version read above no longer matches the file.
  e.folder.write("project/notes.md", "alpha\nbeta\ngamma\n");
  auto stale = e.decide(e.run("files.edit", Json::object({{"path", "notes.md"},
                                                          {"edits", Json::object({{"find", "beta"}, {"replace", "B"}})},
                                                          {"version", version}})),
                        ApprovalDecision::allow_once);
  // Approval does not override the version check: the call was allowed and still fails, and the
  // file keeps its three lines.
  EXPECT_EQ(stale.status, InvocationStatus::failed);
  EXPECT_EQ(stale.error, "tool error: notes.md changed since it was read; read it again");
  EXPECT_EQ(qiv::testing::read_file(e.root / "notes.md"), "alpha\nbeta\ngamma\n");

  // A second read supplies the version of the changed file, which the next edit needs.
  const std::string fresh = e.run("files.read", Json::object({{"path", "notes.md"}})).output["version"];
  auto edited = e.decide(e.run("files.edit", Json::object({{"path", "notes.md"},
                                                           {"edits", Json::object({{"find", "beta"}, {"replace", "B"}})},
                                                           {"version", fresh}})),
                         ApprovalDecision::allow_once);
  ASSERT_EQ(edited.status, InvocationStatus::ok) << edited.error.value_or("");
  EXPECT_EQ(edited.output["summary"], "saved notes.md: \"beta\" to \"B\"");
  EXPECT_EQ(qiv::testing::read_file(e.root / "notes.md"), "alpha\nB\ngamma\n");
  ASSERT_EQ(edited.produced.size(), 2u);
  // The expected digest is computed after the edit, so it is that of the new bytes.
  EXPECT_EQ(edited.produced[0], b3sum(file));
  EXPECT_EQ(*e.engine->befores(edited.id).at(0).content, "alpha\nbeta\ngamma\n");
}

TEST(FilesToolEngineTest, AFormulaWrittenIntoACsvFileComputesAndItsValueIsReported) {
  EngineFixture e;
  std::string csv = "item,amount\n";
  for (int i = 2; i <= 9; ++i) csv += "r" + std::to_string(i) + "," + std::to_string(i * 10) + "\n";
  e.folder.write("project/data.csv", csv);
  // Runs one edit on the file through approval and returns its summary. An edit that fails is
  // recorded, and the summary is then most likely empty.
  auto edit = [&](Json edits) {
    auto done = e.decide(e.run("files.edit", Json::object({{"path", "data.csv"}, {"edits", std::move(edits)}})),
                         ApprovalDecision::allow_once);
    EXPECT_EQ(done.status, InvocationStatus::ok) << done.error.value_or("");
    return done.output.value("summary", "");
  };
  EXPECT_EQ(edit(Json::object({{"cell", "B10"}, {"value", "=SUM(B2:B9)"}})),
            "saved data.csv: B10 = =SUM(B2:B9). Now Sheet1!B10 = 440");
  // The file stores the formula, not its value, and leaves the other lines untouched. The leading
  // comma is the empty cell A10.
  EXPECT_EQ(qiv::testing::read_file(e.root / "data.csv"), csv + ",=SUM(B2:B9)\n");
  auto read = e.run("files.read", Json::object({{"path", "data.csv"}}));
  ASSERT_EQ(read.status, InvocationStatus::ok);
  // The value is not in the file, so finding it in the text shows that reading computes the
  // formula.
  EXPECT_NE(read.output["text"].get<std::string>().find("440"), std::string::npos) << read.output["text"];

  // Thirty formula cells written at once report their first twenty values.
  Json rows = Json::array();
  // Row i holds B2 times i, and B2 is 20, so each expected value is 20 times its offset from C2.
  for (int i = 0; i < 30; ++i) rows.push_back(Json::array({"=B2*" + std::to_string(i)}));
  const std::string summary = edit(Json::object({{"cell", "C2"}, {"rows", rows}}));
  // Skips the six characters of ". Now ", leaving only the list of values.
  const std::string values = summary.substr(summary.find(". Now ") + 6);
  std::vector<std::string> lines;
  // Splits the list at each ", ". When no separator is left, the rest is taken whole and the
  // position becomes npos, which ends the loop.
  for (std::size_t at = 0; at != std::string::npos;) {
    const std::size_t next = values.find(", ", at);
    lines.push_back(values.substr(at, next == std::string::npos ? next : next - at));
    at = next == std::string::npos ? next : next + 2;
  }
  ASSERT_EQ(lines.size(), 20u) << summary;
  EXPECT_EQ(lines.front(), "Sheet1!C2 = 0");
  // The twentieth line has offset 19: row 2 + 19 = 21 and 20 * 19 = 380.
  EXPECT_EQ(lines.back(), "Sheet1!C21 = 380");
  // A plain value adds no ". Now" part, although formulas still stand elsewhere in the sheet.
  EXPECT_EQ(edit(Json::object({{"cell", "A12"}, {"value", "plain"}})), "saved data.csv: A12 = plain");
}

// Uses two sheets with the same rows, so a match or an edit on the wrong sheet would show up in
// the name that is reported.
TEST(FilesToolEngineTest, AWorkbookIsReadSearchedAndEditedInPlace) {
  EngineFixture e;
  auto allowed = [&](std::string_view action, Json input) { return e.allowed(action, std::move(input)); };
  Json rows = Json::array({Json::array({"Item", "Amount"})});
  // The header takes row 1, so r1 to r5 stand in rows 2 to 6 with the amounts 10 to 50.
  for (int i = 1; i <= 5; ++i) rows.push_back(Json::array({"r" + std::to_string(i), i * 10}));
  const Json sheets = Json::array({Json::object({{"name", "Data"}, {"rows", rows}}),
                                   Json::object({{"name", "Summary"}, {"rows", rows}})});
  ASSERT_EQ(allowed("files.write", Json::object({{"path", "book.xlsx"}, {"sheets", sheets}})).status, InvocationStatus::ok);
  auto read = e.run("files.read", Json::object({{"path", "book.xlsx"}}));
  ASSERT_EQ(read.status, InvocationStatus::ok) << read.error.value_or("");
  EXPECT_NE(read.output["text"].get<std::string>().find("r3"), std::string::npos) << read.output["text"];
  auto search = e.run("files.search", Json::object({{"query", "r4"}}));
  // r4 is in row 5, which makes its place Data!A5; a hit gives the file, the sheet, the cell and
  // the text.
  EXPECT_NE(print_json(search.output).find("book.xlsx:Data!A5: r4"), std::string::npos) << print_json(search.output);

  auto edited = allowed("files.edit", Json::object({{"path", "book.xlsx"},
                                                    {"edits", Json::object({{"sheet", "Summary"}, {"cell", "B7"}, {"value", "=SUM(B2:B6)"}})}}));
  ASSERT_EQ(edited.status, InvocationStatus::ok) << edited.error.value_or("");
  // The cells B2 to B6 add up to 10 + 20 + 30 + 40 + 50 = 150.
  EXPECT_EQ(edited.output.value("summary", ""), "saved book.xlsx: Summary!B7 = =SUM(B2:B6). Now Summary!B7 = 150");
  // Makes Summary depend on Data, which is what the refusal below needs.
  ASSERT_EQ(allowed("files.edit", Json::object({{"path", "book.xlsx"},
                                                {"edits", Json::object({{"sheet", "Summary"}, {"cell", "A1"}, {"value", "=Data!A1"}})}}))
                .status,
            InvocationStatus::ok);
  // The whole file is kept for comparison, since a refused edit must leave every byte as it was.
  const std::string kept = qiv::testing::read_file(e.root / "book.xlsx");
  auto refused = allowed("files.edit", Json::object({{"path", "book.xlsx"}, {"edits", Json::object({{"delete_sheet", "Data"}})}}));
  // Only the status is ruled out here; the error text below shows which formula blocks the
  // deletion.
  EXPECT_NE(refused.status, InvocationStatus::ok);
  EXPECT_NE(refused.error.value_or("").find("Summary!A1 reads sheet Data; change that formula before deleting the sheet"),
            std::string::npos)
      << refused.error.value_or("");
  EXPECT_EQ(qiv::testing::read_file(e.root / "book.xlsx"), kept);
}

// Edits a document whose table of contents repeats the heading's text, to show that edits change
// the paragraphs they mean and leave the rest of the file's XML alone.
TEST(FilesToolEngineTest, AWordDocumentIsReadEditedInPlaceAndWrittenFromMarkdown) {
  EngineFixture e;
  auto allowed = [&](std::string_view action, Json input) { return e.allowed(action, std::move(input)); };
  using testing::para;
  using testing::run;
  // The content control holds the same word as the heading, followed by a page number. It is kept
  // as a string so that the saved XML can be searched for it unchanged.
  const std::string toc = "<w:sdt><w:sdtContent>" + para(run("Budget\t2")) + "</w:sdtContent></w:sdt>";
  const Package package = testing::docx_package(
      {toc + testing::styled("Heading1", run("Budget")) + para(run("First words.")) + para(run("Second words.")) +
           "<w:sectPr/>",
       testing::paragraph_style("Heading1", "heading 1")});
  e.folder.write("project/plan.docx", package_write(package).value());

  auto read = e.run("files.read", Json::object({{"path", "plan.docx"}}));
  ASSERT_EQ(read.status, InvocationStatus::ok) << read.error.value_or("");
  const std::string text = read.output["text"];
  // Numbering starts at [2] here because the table of contents in front takes block 1.
  EXPECT_NE(text.find("[2] # Budget\n[3] First words.\n[4] Second words."), std::string::npos) << text;

  auto edited = allowed("files.edit", Json::object({{"path", "plan.docx"},
                                                    {"edits", Json::object({{"block", 3}, {"text", "New **words**."}})},
                                                    {"version", read.output["version"]}}));
  ASSERT_EQ(edited.status, InvocationStatus::ok) << edited.error.value_or("");
  EXPECT_EQ(edited.output["summary"].get<std::string>().rfind("saved plan.docx: ", 0), 0u) << edited.output;
  // The answer's version is that of the file after the edit, so a caller can go on editing without
  // reading again.
  EXPECT_EQ(edited.output["version"], b3sum(e.root / "plan.docx").substr(0, 16));
  auto replaced = allowed("files.edit", Json::object({{"path", "plan.docx"},
                                                      {"edits", Json::object({{"find", "Budget"}, {"replace", "Plan"}})}}));
  ASSERT_EQ(replaced.status, InvocationStatus::ok) << replaced.error.value_or("");
  const Package now = testing::opened(qiv::testing::read_file(e.root / "plan.docx"));
  const std::string& main = testing::part(now, "word/document.xml");
  // The table still says Budget although the word was replaced in the document: the replacement
  // reached the heading and left the content control as it was.
  EXPECT_NE(main.find(toc), std::string::npos) << main;
  const std::string after = e.run("files.read", Json::object({{"path", "plan.docx"}})).output["text"];
  // The bold mark of the new text survives the way into the file and back to Markdown.
  EXPECT_NE(after.find("[2] # Plan\n[3] New **words**.\n[4] Second words."), std::string::npos) << after;

  auto written = allowed("files.write", Json::object({{"path", "report.docx"}, {"text", "# Report\n\n- one\n- two"}}));
  ASSERT_EQ(written.status, InvocationStatus::ok) << written.error.value_or("");
  // The heading and the two list items make one block each, and the blank line between them makes
  // none.
  EXPECT_EQ(written.output["summary"], "created report.docx (3 blocks)");
  const auto report = docx_format_read(qiv::testing::read_file(e.root / "report.docx"));
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(std::get<Document>(*report).blocks.size(), 3u);
}

// Needs no engine: both classes work from the action name, the answer or the path alone.
TEST(FilesToolEngineTest, ThePresenterAndTheClassifier) {
  const auto presenter = files_result_presenter();
  auto r = presenter->present("files.read", Json::object({{"path", "a.md"}, {"text", "a.md (lines 1-1 of 1)\nx\n"},
                                                          {"version", "0123456789abcdef"}}));
  ASSERT_TRUE(r.has_value());
  // The version is added after the text with a blank line between them, and the path becomes the
  // identifier of what the call concerned.
  EXPECT_EQ(r->text, "a.md (lines 1-1 of 1)\nx\n\nversion 0123456789abcdef");
  EXPECT_EQ(r->identifiers, std::vector<std::string>{"a.md"});
  EXPECT_FALSE(presenter->present("process.list", Json::object()).has_value()) << "other tools' results are left alone";
  FileKindResolver resolver;
  EXPECT_EQ(resolver.view_kind("q3.xlsx", ""), "sheet");
  EXPECT_EQ(resolver.view_kind("photo.png", ""), "image");
  // Plain text has no view of its own, so the resolver returns nothing instead of a kind word.
  EXPECT_EQ(resolver.view_kind("notes.txt", ""), std::nullopt);
}

}  // namespace
}  // namespace qiv::files
