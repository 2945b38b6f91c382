// diagram.create and diagram.read through the action engine on a real store:
// what is stored, how revisions count, and every refusal.
#include "qiv/tools/diagram/tools.hpp"

#include <gtest/gtest.h>

#include "qiv/core/digest.hpp"
#include "qiv/runtime/engine/engine.hpp"
#include "qiv/store/blobs.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/store.hpp"
#include "qiv/testing/expected.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/tools/artifact_input.hpp"

namespace qiv::tools {
namespace {

// Three lines with no white space at either end, so trimming leaves it as it is and a create
// reports "lines":3.
constexpr const char* kLogin = "sequenceDiagram\n  A->>B: sign in\n  B-->>A: welcome";

// Gives each test its own temporary directory, store, engine and project, so artifact counts start
// from zero. The members depend on one another in declaration order: the store opens inside dir_
// and the engine is built on the store.
class DiagramToolsTest : public ::testing::Test {
 protected:
  DiagramToolsTest() {
    // The project must be in the store before a test runs, as the helpers execute actions and keep
    // artifacts under its id.
    EXPECT_TRUE(store::store_project_put(*store_, project_));
    EXPECT_THAT(engine_->try_register_adapter(std::make_shared<DiagramTools>()), qiv::testing::HasValue());
  }

  // Runs an action through the engine. A refusal by the tool still comes back as an Invocation,
  // with status failed; only an error of the engine itself fails the check here, and then an empty
  // Invocation lets the test go on.
  Invocation call(std::string_view action, Json input) {
    auto r = engine_->execute(project_.id, action, std::move(input));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? std::move(*r) : Invocation{};
  }

  // A successful create; its artifact's id.
  std::string create(Json input) {
    // The checks here are EXPECT and not ASSERT because a fatal assertion cannot be used in a
    // function that returns a value; hence also the fallback to an empty id.
    const auto done = call("diagram.create", std::move(input));
    EXPECT_EQ(done.status, InvocationStatus::ok) << done.error.value_or("");
    EXPECT_EQ(done.produced.size(), 1u);
    return done.produced.empty() ? std::string() : done.produced.front();
  }

  // Expects the action to fail and returns its message, checking on the way that the failed call
  // produced no artifact.
  std::string error_of(std::string_view action, Json input) {
    const auto done = call(action, std::move(input));
    EXPECT_EQ(done.status, InvocationStatus::failed);
    EXPECT_TRUE(done.produced.empty());
    return done.error.value_or("");
  }

  std::vector<Artifact> artifacts() { return store::store_artifact_list(*store_, project_.id).value(); }

  // Stores content directly through the engine, without diagram.create, so tests can set up
  // artifacts that create would refuse or never write: notes, binary bytes, plain Mermaid text or
  // a chosen version number.
  std::string put_artifact(std::string name, std::string_view content) {
    std::vector<runtime::ProducedItem> items = {{.name = std::move(name),
                                                 .content = std::string(content),
                                                 .path = std::nullopt,
                                                 .provenance = Provenance(provenance::Ingested{"outside"}),
                                                 .kind = artifact_kind::Text{},
                                                 .before = false}};
    auto made = engine_->keep_produced(project_.id, Invocation{}, std::move(items));
    EXPECT_TRUE(made) << (made ? "" : made.error().message());
    // The id is handed on only when exactly one artifact was made; anything else gives an empty
    // string.
    return made && made->size() == 1 ? made->front() : std::string();
  }

  qiv::testing::TempDir dir_;
  std::shared_ptr<store::Store> store_ = store::store_open(dir_ / "store").value();
  std::shared_ptr<runtime::Engine> engine_ =
      std::make_shared<runtime::Engine>(store_, runtime::EngineServices::of_store(store_));
  Project project_ = Project::make("diagrams", "");
};

// All three fields carry extra white space, and the kind is also written with capitals and a
// second word. The result shows the short kind name, the trimmed title and a line count without
// the blank lines around the source.
TEST_F(DiagramToolsTest, CreateStoresTheCheckedDiagramAsAnArtifactNamedAfterItsTitle) {
  const auto done = call("diagram.create", Json{{"kind", " Sequence Diagram "},
                                               {"title", "  Login flow "},
                                               {"source", std::string("\n") + kLogin + "  \n\n"}});
  ASSERT_EQ(done.status, InvocationStatus::ok) << done.error.value_or("");
  // Comparing printed JSON pins the order of the keys as well as their values.
  EXPECT_EQ(print_json(done.output),
            R"({"stored":"login-flow.mmd","kind":"sequence","title":"Login flow","version":1,"revises":null,"lines":3})");
  ASSERT_EQ(done.produced.size(), 1u);
  const std::string id = done.produced.front();
  const std::string stored = store::store_read_blob(*store_, id).value();
  // The stored text is one header line holding the metadata as JSON, then the trimmed source, then
  // a single newline, whatever blank lines the input ended with.
  EXPECT_EQ(stored, std::string("%% qiv-diagram {\"kind\":\"sequence\",\"title\":\"Login flow\",\"version\":1,"
                                "\"revises\":null}\n") +
                        kLogin + "\n");
  // The id is the hash of the whole stored text, header included, so a change of title or version
  // alone also gives another id.
  EXPECT_EQ(id, blake3_hex(stored));
  const auto listed = artifacts();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, id);
  EXPECT_EQ(listed[0].name, "login-flow.mmd");
  const auto* other = std::get_if<artifact_kind::Other>(&listed[0].kind);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->text, "diagram");
}

// The source is a flowchart, yet the result reports "architecture": the kind comes from the input,
// not from the type line. In the name, the space and "(" together make one dash and the closing
// ")" makes none.
TEST_F(DiagramToolsTest, AFlowchartKindKeepsItsOwnName) {
  const auto done =
      call("diagram.create", Json{{"kind", "architecture"}, {"title", "Sales pipeline (Q3)"}, {"source", "flowchart LR\n  a --> b"}});
  ASSERT_EQ(done.status, InvocationStatus::ok) << done.error.value_or("");
  // The raw string needs the delimiter j because the title ends in `)` followed by a quote, which
  // would close a plain R"( string early.
  EXPECT_EQ(print_json(done.output),
            R"j({"stored":"sales-pipeline-q3.mmd","kind":"architecture","title":"Sales pipeline (Q3)","version":1,"revises":null,"lines":2})j");
}

TEST_F(DiagramToolsTest, ARevisionCountsOneVersionOnAndNamesTheDiagramItReplaces) {
  const std::string first = create({{"kind", "flowchart"}, {"title", "Plan"}, {"source", "flowchart TD\n  a --> b"}});
  // The reference has a leading blank and a doubled prefix. Create trims it and strips both
  // prefixes, so the recorded `revises` is the bare id.
  const auto second = call("diagram.create", Json{{"kind", "flowchart"},
                                                 {"title", "Plan"},
                                                 {"source", "flowchart TD\n  a --> c"},
                                                 {"revises", " art:art:" + first}});
  ASSERT_EQ(second.status, InvocationStatus::ok) << second.error.value_or("");
  EXPECT_EQ(second.output["version"], 2);
  EXPECT_EQ(second.output["revises"], first);
  // The kind and title of the replaced diagram are not compared.
  const std::string third = create({{"kind", "class"},
                                    {"title", "Another"},
                                    {"source", "classDiagram\n  A <|-- B"},
                                    {"revises", "art:" + second.produced.at(0)}});
  // The version goes from 2 to 3 although the chain changed from a flowchart titled Plan to a
  // class diagram titled Another. Reading it back shows that both fields were stored, not just
  // reported.
  const auto read = call("diagram.read", Json{{"artifact", third}});
  EXPECT_EQ(read.output["version"], 3);
  EXPECT_EQ(read.output["revises"], second.produced.at(0));
  // The replaced artifacts stay as they were.
  EXPECT_EQ(artifacts().size(), 3u);
  // A revision is a new artifact with its own id, so the first one still reads as version 1.
  EXPECT_EQ(call("diagram.read", Json{{"artifact", first}}).output["version"], 1);

  // Each of these is empty once blanks and prefixes are gone, so no earlier diagram is loaded and
  // the result is version 1 with a null `revises`.
  for (const char* nothing : {"art:", "  ", "art:art:", ""}) {
    const auto fresh = call("diagram.create", Json{{"kind", "er"},
                                                  {"title", "Fresh"},
                                                  {"source", "erDiagram\n  A ||--o{ B : has"},
                                                  {"revises", nothing}});
    EXPECT_EQ(fresh.output["version"], 1) << nothing;
    EXPECT_EQ(fresh.output["revises"], nullptr) << nothing;
  }
}

TEST_F(DiagramToolsTest, ReadGivesTheStoredSourceAndMetadata) {
  const std::string id = create({{"kind", "state"}, {"title", "Door"}, {"source", "stateDiagram-v2\n  [*] --> Open"}});
  const auto read = call("diagram.read", Json{{"artifact", id}});
  ASSERT_EQ(read.status, InvocationStatus::ok) << read.error.value_or("");
  // The source comes back without the header line and without the newline that ends the stored
  // text, so it equals what was given to create.
  EXPECT_EQ(print_json(read.output), R"({"artifact":")" + id +
                                         R"(","kind":"state","title":"Door","version":1,"revises":null,)"
                                         R"("source":"stateDiagram-v2\n  [*] --> Open"})");
  EXPECT_TRUE(read.produced.empty());
  // The engine resolves a reference by name.
  EXPECT_EQ(call("diagram.read", Json{{"artifact", "art:door.mmd"}}).output["artifact"], id);
  // Plain Mermaid text is a diagram too, untitled.
  const std::string plain = put_artifact("plain.mmd", "%% made by hand\ngraph LR\n  a --> b\n");
  // With no metadata header the kind is taken from the text, where `graph` reads as a flowchart,
  // the title is empty and the version is 1. The handwritten `%%` line is an ordinary comment and
  // stays in the source.
  EXPECT_EQ(print_json(call("diagram.read", Json{{"artifact", plain}}).output),
            R"({"artifact":")" + plain +
                R"(","kind":"flowchart","title":"","version":1,"revises":null,"source":"%% made by hand\ngraph LR\n  a --> b"})");
}

TEST_F(DiagramToolsTest, RefusalsSayWhatIsWrongAndStoreNothing) {
  const std::string notes = put_artifact("notes.md", "# Notes\n\nnot a diagram\n");
  // The explicit length keeps the zero byte, where a plain C string would end. The byte 0xff
  // cannot occur in UTF-8, so the load stops at the encoding check.
  const std::string binary = put_artifact("blob.bin", std::string("\xff\xfe\x00\x01", 4));
  // A handwritten header puts the version straight at 4294967295, the largest 32-bit value, so
  // that one more revision has no number left.
  const std::string last = put_artifact(
      "last.mmd", "%% qiv-diagram {\"kind\":\"flowchart\",\"title\":\"Last\",\"version\":4294967295,\"revises\":null}\n"
                  "flowchart LR\n  a --> b\n");
  struct Case {
    const char* action;
    Json input;
    std::string error;
  };
  const Case cases[] = {
      {"diagram.create", Json{{"kind", "  entity relationship "}, {"title", "T"}, {"source", "erDiagram\n  A"}},
       "invalid input for `diagram.create`: unknown kind `entity relationship`"},
      {"diagram.create", Json{{"kind", 3}, {"title", "T"}, {"source", "x"}},
       "invalid input for `diagram.create`: unknown kind ``"},
      {"diagram.create", Json{{"kind", "flowchart"}, {"title", " \t "}, {"source", "nonsense"}},
       "invalid input for `diagram.create`: a diagram needs a title"},
      {"diagram.create", Json{{"kind", "flowchart"}, {"title", "T"}},
       "invalid input for `diagram.create`: the diagram has problems; fix them and call again: the diagram is empty"},
      {"diagram.create",
       Json{{"kind", "sequence"},
            {"title", "T"},
            {"source", "sequenceDiagram\n  A->>B: ok\n  A->>B no colon\n\n  else\n  loop"}},
       "invalid input for `diagram.create`: the diagram has problems; fix them and call again: line 3: a message "
       "needs `: text` after the receiver; line 5: `else` outside a block; line 6: `loop` is never closed"},
      {"diagram.create", Json{{"kind", "flowchart"}, {"title", "T"}, {"source", "flowchart LR\n  a"}, {"revises", notes}},
       "invalid input for `diagram.read`: the artifact is not a diagram"},
      {"diagram.create", Json{{"kind", "flowchart"}, {"title", "T"}, {"source", "flowchart LR\n  a"}, {"revises", std::string(64, '0')}},
       "artifact not found: " + std::string(64, '0') + ": io: cannot open blob " + std::string(64, '0') +
           ": No such file or directory"},
      {"diagram.create",
       Json{{"kind", "flowchart"}, {"title", "T"}, {"source", "flowchart LR\n  a"}, {"revises", "art:" + last}},
       "invalid input for `diagram.create`: the diagram art:" + last +
           " is at version 4294967295, the last a diagram can have, so it cannot be revised"},
      {"diagram.read", Json{{"artifact", notes}}, "invalid input for `diagram.read`: the artifact is not a diagram"},
      {"diagram.read", Json{{"artifact", binary}}, "invalid input for `diagram.read`: the artifact is not text"},
      {"diagram.read", Json{{"artifact", 5}}, "invalid input for `diagram.read`: missing string field `artifact`"},
      {"diagram.read", Json::object(), "invalid input for `diagram.read`: missing string field `artifact`"},
      {"diagram.read", Json{{"artifact", "../../etc/passwd"}},
       "artifact not found: ../../etc/passwd: io: blob address must be 64 lower-case hexadecimal digits"},
  };
  // The input is passed as a copy, so it can still be printed if the comparison fails.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.action, c.input), c.error) << c.action << " " << print_json(c.input);
  EXPECT_EQ(artifacts().size(), 3u) << "only the three put by the test";
  // The engine refuses an action no descriptor names; the family itself
  // answers the same way.
  const auto other = DiagramTools().call("diagram.delete", Json{{"artifact", notes}}, runtime::CallContext{});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "unknown action: diagram.delete");
}

// The order matters to the checks below: create is at index 0 and read at index 1.
TEST(DiagramToolDescriptors, OfferCreateThenReadWithTheirSchemas) {
  const auto ds = DiagramTools().descriptors();
  ASSERT_EQ(ds.size(), 2u);
  EXPECT_EQ(ds[0].name, "diagram.create");
  EXPECT_EQ(ds[0].risk, RiskTier::read);
  // Pins the schema text exactly, including the order of the kinds in the enum. A kind that is
  // added, renamed or moved changes this string, and so does any rewording of a description.
  EXPECT_EQ(print_json(ds[0].input_schema),
            R"({"type":"object","required":["kind","title","source"],"properties":{)"
            R"("kind":{"type":"string","enum":["flowchart","sequence","class","state","er","component","dependency","architecture","orchestration"]},)"
            R"("title":{"type":"string"},)"
            R"j("source":{"type":"string","description":"Mermaid text, starting with its type line (flowchart LR, sequenceDiagram, classDiagram, stateDiagram-v2, erDiagram)"},)j"
            R"("revises":{"type":"string","description":"art:<id> of the diagram this one replaces"}}})");
  EXPECT_EQ(ds[1].name, "diagram.read");
  EXPECT_EQ(ds[1].risk, RiskTier::read);
  EXPECT_EQ(ds[1].summary, "read a stored diagram's source and metadata");
  EXPECT_EQ(print_json(ds[1].input_schema),
            R"({"type":"object","required":["artifact"],"properties":{"artifact":{"type":"string","description":"art:<id> of the diagram"}}})");
}

TEST(DiagramArtifactName, KeepsLettersAndDigitsJoinedByDashes) {
  struct Case {
    std::string title;
    std::string name;
  };
  // The last four cases trace the limit of 60. Seventy capitals are cut to 60 letters. With 59
  // letters the dash is the 60th character and "c" is dropped; with 58 the dash is the 59th, "c"
  // the 60th, and "d" is dropped. Forty dots count as a single dash, so that name has only 32
  // characters before its ending. In the cases above them, the dashes around "Hello, World!"
  // vanish, and titles with nothing to keep become "diagram".
  const Case cases[] = {
      {"Sales pipeline (Q3)", "sales-pipeline-q3.mmd"},
      {"  --Hello,   World!--  ", "hello-world.mmd"},
      {"!!! ... ???", "diagram.mmd"},
      {"", "diagram.mmd"},
      {"Ärger über Öl", "Ärger-über-Öl.mmd"},
      {"数据 流程", "数据-流程.mmd"},
      {std::string(70, 'A'), std::string(60, 'a') + ".mmd"},
      {std::string(59, 'b') + " c", std::string(59, 'b') + "-.mmd"},
      {std::string(58, 'b') + " cd", std::string(58, 'b') + "-c.mmd"},
      {std::string(30, 'x') + std::string(40, '.') + "y", std::string(30, 'x') + "-y.mmd"},
  };
  for (const auto& c : cases) EXPECT_EQ(diagram_artifact_name(c.title), c.name) << c.title;
}

TEST(ArtifactInput, ReadsTheArtifactFieldOrSaysItIsMissing) {
  EXPECT_EQ(input_artifact_field("x.read", Json{{"artifact", "abc"}}).value(), "abc");
  // A wrong type, a null, an absent field and an input that is no object at all share one message.
  for (const Json& input : {Json{{"artifact", 1}}, Json{{"artifact", nullptr}}, Json::object(), Json::array()}) {
    const auto got = input_artifact_field("x.read", input);
    ASSERT_FALSE(got) << print_json(input);
    // The action name passed in serves as the label in the message, so each tool can report the
    // failure under its own name.
    EXPECT_EQ(got.error().text(), "invalid input for `x.read`: missing string field `artifact`");
  }
  EXPECT_EQ(print_json(artifact_field_schema("the file")),
            R"({"type":"object","required":["artifact"],"properties":{"artifact":{"type":"string","description":"the file"}}})");
}

}  // namespace
}  // namespace qiv::tools
