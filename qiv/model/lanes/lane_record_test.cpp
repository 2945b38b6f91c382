/*
 * Checks the JSON form of a lane record and the behaviour of both lane stores. The record tests
 * send a fully set record through the converters and probe which JSON texts are readable. The
 * database tests share a fixture that opens a store in a temporary directory. Some of them also
 * read or write rows directly, going around StoreLaneStore, to see what was kept and how an
 * incomplete row loads.
 */
#include "qiv/model/lanes/lane_record.hpp"

#include <gtest/gtest.h>

#include "qiv/store/records.hpp"
#include "qiv/store/store.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::model {
namespace {

// Each field differs from its fresh value, so one lost in writing or reading would come back as
// its default and break the equality checks. The values need not fit together: a vendor id and a
// reopen reason are both set.
LaneRecord full_record() {
  LaneRecord r;
  r.model = "claude~work:opus";
  r.account = "claude~work";
  r.account_revision = 3;
  r.vendor = "sess-1";
  r.base_system = "be brief";
  r.base_tools = {ToolDef{"files.read", "Read a file", Json::parse(R"({"type":"object","x":1.5})")}};
  r.system_digest = 18'000'000'000'000'000'000ULL;  // above the signed range
  r.tools_known = {"files.read", "web.fetch"};
  r.tools_active = {"web.fetch"};
  // The second value is 2^64 - 1, the largest a fingerprint can take; passing through a double
  // would round it.
  r.seen = {1, 18'446'744'073'709'551'615ULL};
  r.context_tokens = 4'294'967'295U;
  r.turns = 7;
  r.in_flight = true;
  r.reopen = OpenReason::context_full;
  r.last_used_ms = 1'700'000'000'123;
  r.calls = 9;
  r.opens = 2;
  r.rotations = 1;
  r.sent_tokens = 5000;
  r.saved_tokens = 12000;
  return r;
}

TEST(LaneRecord, FreshRecordWritesEveryKeyInOrder) {
  // The comparison is on text rather than parsed JSON, so key order and the explicit nulls count
  // too.
  EXPECT_EQ(rec::write_text(LaneRecord{}),
            R"({"model":"","account":"","account_revision":0,"vendor":null,"base_system":"","base_tools":[],)"
            R"("system_digest":0,"tools_known":[],"tools_active":[],"seen":[],"context_tokens":0,"turns":0,)"
            R"("in_flight":false,"reopen":null,"last_used_ms":0,"calls":0,"opens":0,"rotations":0,)"
            R"("sent_tokens":0,"saved_tokens":0})");
}

TEST(LaneRecord, RoundTripsThroughJson) {
  const LaneRecord record = full_record();
  auto json = lane_record_to_json(record);
  ASSERT_TRUE(json) << json.error().message;
  EXPECT_EQ((*json)["reopen"], "context_full");
  auto back = lane_record_from_json(*json);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, record);
}

TEST(LaneRecord, OpenReasonNames) {
  const std::vector<std::string_view> names = {"first",     "context_full", "turn_limit",  "idle",
                                               "after_failure", "cancelled", "recovered", "nothing_new",
                                               "released",  "disabled"};
  // EnumForm lists its names by position, so an OpenReason inserted or moved without the same
  // change there would be written under a wrong name. Value 3, for example, must give "idle".
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(rec::write_value(static_cast<OpenReason>(i)).get<std::string>(), names[i]);
  }
}

TEST(LaneRecord, ReadingRules) {
  struct Case {
    const char* name;
    const char* json;
    bool readable;
  };
  // `model` is the one required key, so it appears in each case except the one that tests its
  // absence and the one that is no object. 4294967296 is 2^32, one past the largest
  // context_tokens.
  const Case cases[] = {
      {"model alone", R"({"model":"m"})", true},
      {"unknown keys are skipped", R"({"model":"m","colour":"blue"})", true},
      {"null vendor and reopen", R"({"model":"m","vendor":null,"reopen":null})", true},
      {"missing model", R"({"vendor":"v"})", false},
      {"wrong type", R"({"model":"m","seen":"x"})", false},
      {"negative counter", R"({"model":"m","turns":-1})", false},
      {"u32 overflow", R"({"model":"m","context_tokens":4294967296})", false},
      {"unknown reason", R"({"model":"m","reopen":"bored"})", false},
      {"not an object", R"("m")", false},
  };
  for (const auto& c : cases) {
    // Each text is valid JSON, so a refusal here comes from the record reader and not from the
    // parser.
    auto read = lane_record_from_json(Json::parse(c.json));
    EXPECT_EQ(read.has_value(), c.readable) << c.name;
  }
  // A key given twice in the text is refused.
  EXPECT_FALSE(rec::read_text<LaneRecord>(R"({"model":"m","turns":1,"turns":1})"));
}

TEST(LaneRecord, AbsentKeysTakeFreshValues) {
  auto read = lane_record_from_json(Json::parse(R"({"model":"codex:gpt-5","vendor":"v","turns":3})"));
  ASSERT_TRUE(read);
  // Starting from a default record makes the comparison cover the fields that the text leaves out.
  LaneRecord expected;
  expected.model = "codex:gpt-5";
  expected.vendor = "v";
  expected.turns = 3;
  EXPECT_EQ(*read, expected);
}

TEST(LaneRecord, MemoryStoreKeepsCopies) {
  MemoryLaneStore store;
  EXPECT_FALSE(store.load("session/a"));
  LaneRecord record = full_record();
  store.save("session/a", record);
  record.turns = 99;  // the stored copy is not the caller's
  EXPECT_EQ(store.load("session/a")->turns, 7U);
  // Saving under an existing key must replace the record; a plain map insert would leave the 7 in
  // place.
  store.save("session/a", record);
  EXPECT_EQ(store.load("session/a")->turns, 99U);
  store.remove("session/a");
  EXPECT_FALSE(store.load("session/a"));
  store.remove("session/a");  // nothing there: no effect
}

// Each call of open() uses the same path, so a test can let go of the store and open it again on
// the same data. The directory belongs to the fixture and outlasts the stores a test body holds.
class LaneStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<store::Store> open() {
    auto opened = store::store_open(dir_.path() / "store");
    // An ASSERT macro returns without a value and would not compile in this function, so a failed
    // open is recorded here and the caller gets a null pointer.
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
    return opened ? *opened : nullptr;
  }

  testing::TempDir dir_;
};

TEST_F(LaneStoreTest, RecordsSurviveReopeningTheDatabase) {
  const LaneRecord record = full_record();
  {
    // Both holders of the store in this block are gone at its end, before the second open, so the
    // record has to come back from the database.
    auto db = open();
    StoreLaneStore lanes(db);
    lanes.save("session/c1", record);
  }
  auto db = open();
  StoreLaneStore lanes(db);
  auto back = lanes.load("session/c1");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, record);
  EXPECT_FALSE(lanes.load("session/other"));
}

TEST_F(LaneStoreTest, RowsAreScopedByTheKeysFirstPart) {
  auto db = open();
  StoreLaneStore lanes(db);
  struct Case {
    const char* key;
    const char* scope;
  };
  const Case cases[] = {{"session/c1", "session"}, {"agent/team/a1", "agent"}, {"plain", "plain"}};
  for (const auto& c : cases) {
    LaneRecord record;
    // The model carries the key, which ties the listed row to the save that wrote it.
    record.model = c.key;
    lanes.save(c.key, record);
    auto rows = store::store_record_list(*db, "vendor_session", c.scope);
    ASSERT_TRUE(rows);
    // The three scopes differ, so exactly one row also shows that rows of earlier cases are not
    // listed under this scope.
    ASSERT_EQ(rows->size(), 1U) << c.key;
    EXPECT_EQ((*rows)[0]["model"], c.key);
  }
}

TEST_F(LaneStoreTest, UnreadableRowsLoadAsNone) {
  auto db = open();
  StoreLaneStore lanes(db);
  // These rows are put directly because save writes all keys and could not produce them. The first
  // lacks the required `model`; the second lacks only keys that have defaults.
  ASSERT_TRUE(store::store_record_put(*db, "vendor_session", "session/no-model", "session",
                                      Json::parse(R"({"vendor":"v","turns":2})")));
  ASSERT_TRUE(store::store_record_put(*db, "vendor_session", "session/no-seen", "session",
                                      Json::parse(R"({"model":"claude:opus","vendor":"v","turns":2})")));
  EXPECT_FALSE(lanes.load("session/no-model"));
  auto partial = lanes.load("session/no-seen");
  ASSERT_TRUE(partial);
  EXPECT_TRUE(partial->seen.empty());
  EXPECT_EQ(partial->turns, 2U);
}

TEST_F(LaneStoreTest, RemoveDeletesTheRow) {
  auto db = open();
  StoreLaneStore lanes(db);
  lanes.save("agent/a1", full_record());
  lanes.remove("agent/a1");
  EXPECT_FALSE(lanes.load("agent/a1"));
  // load also gives none for an unreadable row, so the row itself is looked up: the read must
  // succeed and find nothing.
  auto row = store::store_record_get(*db, "vendor_session", "agent/a1");
  ASSERT_TRUE(row);
  EXPECT_FALSE(*row);
  lanes.remove("agent/a1");  // already gone: silent
}

}  // namespace
}  // namespace qiv::model
