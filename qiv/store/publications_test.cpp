/*
 * Checks the publication read against real rows, most of them written by the sqlite3 program
 * because the store itself has no writer for publications. A fixture holds the parts of one
 * consistent publication; a test changes some of them, calls write once to turn them into rows,
 * then reads through the store. Since the same fields feed both the live rows and the publication
 * text, a plain change keeps the two in agreement, and separate fields exist for making them
 * differ. A last table tests the parser alone, without a store.
 */
#include "qiv/store/publications.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qiv/store/invocations.hpp"
#include "qiv/store/limits.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Makes an SQL text literal by doubling each single quote: it's becomes 'it''s'. The Json texts
// are placed straight into the script, so a lone quote would end the literal early.
std::string q(std::string_view text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Both overloads give the text that goes into the live row as well as into the publication, so the
// byte comparison in the read holds unless a test breaks it on purpose.
std::string text_of(const Invocation& call) {
  std::string out;
  EXPECT_TRUE(call.write_json(out).has_value());
  return out;
}
std::string text_of(const Artifact& artifact) {
  std::string out;
  EXPECT_TRUE(artifact.write_json(out).has_value());
  return out;
}

// Projects T (top), M (under T) and C (under M). The call "call-1" of C
// produced the artifacts a1 and a2; the record (k, r1) is stored under T.
// Each test changes the parts and then writes them with the sqlite3 program.
struct PublicationFixture {
  qiv::testing::TempDir dir;
  std::shared_ptr<Store> store;
  Invocation call;
  std::vector<Artifact> outputs;
  // Ordinals of the output rows, and also their number: {0} stores one row while the publication
  // still lists both outputs.
  std::vector<std::int64_t> ordinals{0, 1};
  std::string scope = "T";
  std::optional<std::string> invocation_override;  // the publication's text of the call, when it differs
  std::vector<std::array<std::string, 3>> records{{"k", "r1", R"({"x":1})"}};
  // What the `records` table holds, while `records` above is what the publication claims; a test
  // changes one of them to make the two disagree.
  std::string stored_record = R"({"x":1})";
  bool call_stored_by_the_store = false;  // its row written by store_invocation_put, not by the sqlite3 program

  PublicationFixture() {
    auto opened = store_open(dir / "store");
    EXPECT_TRUE(opened.has_value());
    store = *opened;
    call = Invocation::make("files.write", RiskTier::read, Json::object());
    // A fixed id, because the output rows, the publication row and the artifacts' provenance all
    // name "call-1" literally.
    call.id = "call-1";
    call.status = InvocationStatus::ok;
    call.produced = {"a1", "a2"};
    for (const char* id : {"a1", "a2"}) {
      outputs.push_back(Artifact::make(id, std::string(id) + ".txt", artifact_kind::Text{}, 1,
                                       provenance::Produced{"call-1"}));
    }
  }

  // Built from the fields as they stand when it is called, so changes must be made before write.
  // Outputs are taken from `outputs` whatever `ordinals` says, which is how the publication can
  // list more than the rows hold.
  std::string publication_text() const {
    Json outs = Json::array();
    for (const auto& a : outputs) outs.push_back(text_of(a));
    Json recs = Json::array();
    for (const auto& r : records) recs.push_back(Json::array({r[0], r[1], r[2]}));
    return print_json(Json::array({scope, invocation_override.value_or(text_of(call)), outs, recs}));
  }

  // Writes every row with the sqlite3 program.
  void write(std::optional<std::string> publication = std::nullopt) {
    // A given text replaces only the publication's json; the projects, call, outputs and record
    // are still written from the fields. This lets a test store a publication that does not even
    // parse.
    const std::string pub = publication.value_or(publication_text());
    std::string sql = "BEGIN;\n";
    sql += "INSERT INTO projects(id, created_at, json) VALUES "
           "('T','t','{\"id\":\"T\",\"name\":\"T\",\"created_at\":\"2025-01-01T00:00:00Z\"}'),"
           "('M','t','{\"id\":\"M\",\"name\":\"M\",\"parent\":\"T\",\"created_at\":\"2025-01-01T00:00:00Z\"}'),"
           "('C','t','{\"id\":\"C\",\"name\":\"C\",\"parent\":\"M\",\"created_at\":\"2025-01-01T00:00:00Z\"}');\n";
    // The store's own writer may move long strings out of the row, which a plain INSERT would not
    // do. It runs before the script, which then leaves out its own INSERT for the call.
    if (call_stored_by_the_store) {
      ASSERT_TRUE(store_invocation_put(*store, "C", call));
    } else {
      sql += "INSERT INTO invocations(project_id, id, action, status, created_at, json, output_len) VALUES ('C', " +
             q(call.id) + ", 'files.write', " + q(invocation_status_name(call.status)) + ", 't', " +
             q(text_of(call)) + ", 4);\n";
    }
    // Stops at the shorter of the two lists, so shortening `ordinals` or clearing `outputs` is
    // enough to store fewer rows.
    for (std::size_t i = 0; i < outputs.size() && i < ordinals.size(); ++i) {
      sql += "INSERT INTO invocation_outputs(project_id, invocation_id, ordinal, json) VALUES ('C', 'call-1', " +
             std::to_string(ordinals[i]) + ", " + q(text_of(outputs[i])) + ");\n";
    }
    sql += "INSERT INTO records(kind, id, scope, updated_at, json) VALUES ('k', 'r1', 'T', 't', " + q(stored_record) +
           ");\n";
    sql += "INSERT INTO invocation_publications(project_id, invocation_id, json) VALUES ('C', 'call-1', " + q(pub) +
           ");\nCOMMIT;\n";
    qiv::testing::RunOptions options;
    options.stdin_text = sql;
    const auto ran = qiv::testing::run_program("/usr/bin/sqlite3", {(store->root() / "meta.db").string()}, options);
    // An ASSERT leaves only this function, not the test that called it; the program's error text
    // is printed to show which statement failed.
    ASSERT_EQ(ran.exit_code, 0) << ran.err;
  }

  std::expected<std::optional<PublishedInvocation>, StoreError> read(std::string_view project = "C") {
    return store_published_invocation_read(*store, project, "call-1");
  }
};

TEST(PublishedInvocations, AWholePublicationReadsBackWithItsRecords) {
  PublicationFixture fx;
  fx.write();
  auto got = fx.read();
  ASSERT_TRUE(got.has_value()) << got.error().message;
  ASSERT_TRUE(got->has_value());
  const PublishedInvocation& p = **got;
  EXPECT_EQ(p.invocation.id, "call-1");
  ASSERT_EQ(p.artifacts.size(), 2U);
  EXPECT_EQ(p.artifacts[1].id, "a2");
  // The call belongs to C, yet T is returned: T is the top of the chain C, M, T, and so a related
  // scope.
  EXPECT_EQ(p.scope, "T");
  ASSERT_EQ(p.records.size(), 1U);
  EXPECT_EQ(p.records[0].value, Json::object({{"x", 1}}));
  // The read leaves no transaction open: the store still writes.
  auto none = store_published_invocation_read(*fx.store, "C", "other-call");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

// X is no project at all and M lies between C and the top, so neither is related to C. The listed
// record does not exist, so a lookup would end in a conflict; success with an empty list shows
// that none was made.
TEST(PublishedInvocations, ScopesOutsideTheTreeTopGiveNoRecords) {
  for (const std::string& scope : {std::string("X"), std::string("M")}) {
    SCOPED_TRACE(scope);
    PublicationFixture fx;
    fx.scope = scope;
    fx.records = {{"k", "not-stored", "{}"}};  // never looked up
    fx.write();
    auto got = fx.read();
    ASSERT_TRUE(got.has_value()) << got.error().message;
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->artifacts.size(), 2U);
    EXPECT_FALSE((*got)->scope.has_value());
    EXPECT_TRUE((*got)->records.empty());
  }
  PublicationFixture own;
  own.scope = "C";
  own.records = {{"k", "r1", R"({"x":1})"}};
  own.write();
  // The project itself is related, but the record is stored under T.
  auto got = own.read();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, StoreErrorKind::ImmutableConflict);
}

// Each case breaks one rule in an otherwise consistent fixture and names the kind and message
// expected. Where a change touches the call or an output, row and publication change together, so
// the refusal comes from the rule named and not from the byte comparison.
TEST(PublishedInvocations, EdgeCases) {
  struct Case {
    std::string name;
    std::function<void(PublicationFixture&)> change;
    StoreErrorKind kind;
    std::string message;
  };
  const std::string conflict = "immutable record conflicts with existing data";
  const std::string too_large = "record exceeds its read limit";
  const std::vector<Case> cases = {
      {"invocation text differs in spacing",
       [](PublicationFixture& f) {
         std::string spaced = text_of(f.call);
         // Puts a space after the first character: the Json value stays the same but the bytes
         // differ from the row's, which is enough for a conflict.
         spaced.insert(1, " ");
         f.invocation_override = spaced;
       },
       StoreErrorKind::ImmutableConflict, conflict},
      {"ordinals 0 and 2", [](PublicationFixture& f) { f.ordinals = {0, 2}; }, StoreErrorKind::ImmutableConflict,
       conflict},
      {"fewer outputs than produced", [](PublicationFixture& f) { f.ordinals = {0}; },
       StoreErrorKind::ImmutableConflict, conflict},
      {"an output produced by another call",
       [](PublicationFixture& f) { f.outputs[1].provenance = provenance::Produced{"call-2"}; },
       StoreErrorKind::ImmutableConflict, conflict},
      {"an output of another id",
       [](PublicationFixture& f) { f.outputs[0].id = "zz"; }, StoreErrorKind::ImmutableConflict, conflict},
      {"no records", [](PublicationFixture& f) { f.records.clear(); }, StoreErrorKind::ImmutableConflict, conflict},
      {"a record listed twice", [](PublicationFixture& f) { f.records.push_back(f.records[0]); },
       StoreErrorKind::ImmutableConflict, conflict},
      {"a record changed in the store", [](PublicationFixture& f) { f.stored_record = R"({"x":2})"; },
       StoreErrorKind::ImmutableConflict, conflict},
      {"a record kind of 257 bytes", [](PublicationFixture& f) { f.records[0][0] = std::string(257, 'k'); },
       StoreErrorKind::ImmutableConflict, conflict},
      {"an empty scope", [](PublicationFixture& f) { f.scope = ""; }, StoreErrorKind::ImmutableConflict, conflict},
      {"a call still running", [](PublicationFixture& f) { f.call.status = InvocationStatus::running; },
       StoreErrorKind::Sqlite, "sqlite: query returned no rows"},
      {"a call that produced nothing",
       [](PublicationFixture& f) {
         // The outputs go as well, so all the lists agree on being empty and what remains to
         // refuse is the empty `produced`.
         f.call.produced.clear();
         f.outputs.clear();
       },
       StoreErrorKind::ImmutableConflict, conflict},
      {"publication and invocation over 1 MiB together",
       [](PublicationFixture& f) {
         // Nine record texts of 100,000 bytes and this call's text bring the publication to a
         // little over 1,000,000 bytes, under its own cap of 1,048,576. The call's text is then
         // counted a second time as the live row, which takes the total past 1,100,000.
         f.call.input = Json::object({{"pad", std::string(100000, 'p')}});
         f.scope = "X";  // records are then checked for shape only
         f.records.clear();
         // The ids run from r0 to r8, so no two records share a kind and id.
         for (int i = 0; i < 9; ++i) f.records.push_back({"k", "r" + std::to_string(i), std::string(100000, 'r')});
       },
       StoreErrorKind::RecordTooLarge, too_large},
      {"an invocation over 128 KiB",
       [](PublicationFixture& f) { f.call.input = Json::object({{"pad", std::string(131072, 'p')}}); },
       StoreErrorKind::RecordTooLarge, too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case gives it its own directory and store, so rows written by one
    // case cannot meet the fixed ids of the next.
    PublicationFixture fx;
    c.change(fx);
    fx.write();
    auto got = fx.read();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().message, c.message);
  }
}

// The first two reads happen before any row is written. With the lengths unchecked they would find
// nothing and succeed with an empty optional, so the conflict shows that the ids are judged first:
// 129 bytes against a limit of 128, and 97 against 96.
TEST(PublishedInvocations, RefusalsBeforeAndAroundTheRows) {
  PublicationFixture fx;
  auto long_project = store_published_invocation_read(*fx.store, std::string(129, 'p'), "call-1");
  ASSERT_FALSE(long_project.has_value());
  EXPECT_EQ(long_project.error().kind, StoreErrorKind::ImmutableConflict);
  auto long_call = store_published_invocation_read(*fx.store, "C", std::string(97, 'c'));
  ASSERT_FALSE(long_call.has_value());
  EXPECT_EQ(long_call.error().kind, StoreErrorKind::ImmutableConflict);

  // The text is 1,048,577 spaces and two brackets, 1,048,579 bytes in all and 3 over the cap. It
  // is a valid but empty array, so a parse would have ended in a Json error; RecordTooLarge shows
  // that size is judged before form.
  fx.write("[" + std::string(1048577, ' ') + "]");
  auto huge = fx.read();
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().kind, StoreErrorKind::RecordTooLarge);

  // A second fixture, because write inserts the same project and call ids again and the first
  // store already holds them.
  PublicationFixture broken;
  broken.write("not json");
  auto unread = broken.read();
  ASSERT_FALSE(unread.has_value());
  EXPECT_EQ(unread.error().kind, StoreErrorKind::Json);
}

// Covers the form only. Space around the array is accepted, but text after it is not, nor an
// object with the keys "0" to "3", a wrong number of elements at either level, or a number where a
// text belongs: nothing is converted.
TEST(PublicationText, ReadTable) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"(["p","{}",[],[]])", true},
      {R"( ["p","{}",["a"],[["k","i","{}"]]] )", true},
      {R"({"0":"p","1":"{}","2":[],"3":[]})", false},
      {R"(["p","{}",[]])", false},
      {R"(["p","{}",[],[],[]])", false},
      {R"(["p","{}",[],[]] x)", false},
      {R"(["p","{}",[],[["k","i"]]])", false},
      {R"(["p","{}",[],[["k","i",1]]])", false},
      {R"([1,"{}",[],[]])", false},
      {R"(["p","{}",[1],[]])", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto got = invocation_publication_read(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (!got) {
      EXPECT_EQ(got.error().kind, StoreErrorKind::Json) << c.text;
    }
  }
  // Empty outputs and records pass here although the full read would refuse them, since rules of
  // content are not the parser's concern.
  auto empty = invocation_publication_read(R"(["p","{}",[],[]])");
  EXPECT_EQ(empty->scope, "p");
  EXPECT_TRUE(empty->outputs.empty());
  EXPECT_TRUE(empty->records.empty());
}

// A call whose input its row keeps in the blob store (a file's text given
// to a write) is published as its whole text, and read back whole; one
// whose whole text passes the cap is too large, however short its row.
TEST(PublishedInvocations, ACallWhoseInputIsKeptOutsideItsRowIsReadAsItsWholeText) {
  struct Case {
    const char* name;
    std::size_t bytes;
    bool read;
  };
  // The sizes are taken from the store's own limits, so the cases stay on their sides of them if
  // those change. In the second, the input text alone is 100 bytes over the cap for one part,
  // before the rest of the call is added.
  for (const Case& c : {Case{"within the cap", kOutsideStringBytes + 100, true},
                        Case{"past the cap", kPartCap + 100, false}}) {
    SCOPED_TRACE(c.name);
    PublicationFixture fx;
    fx.call.input = Json{{"path", "notes.txt"}, {"text", std::string(c.bytes, 'n')}};
    // Needed for this test: the script's plain INSERT would put the whole text in the row, and the
    // step that restores strings kept elsewhere would have nothing to do.
    fx.call_stored_by_the_store = true;
    fx.write();
    auto got = fx.read();
    if (!c.read) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, StoreErrorKind::RecordTooLarge);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message;
    ASSERT_TRUE(got->has_value());
    // The publication was written from the call's whole text, so getting this far already means
    // the row's text was restored byte for byte; this checks that the parsed call also carries the
    // full input.
    EXPECT_TRUE((*got)->invocation.input == fx.call.input) << "the published call lost its input";
  }
}

}  // namespace
}  // namespace qiv::store
