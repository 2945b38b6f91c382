#include "qiv/store/txn_ops.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qiv/store/conversations.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/test_support.hpp"
#include "qiv/store/turn_test_support.hpp"
#include "qiv/store/txn_session.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::store {
namespace {

using qiv::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::RawDb;

using Body = std::function<std::expected<void, StoreError>(StoreTxn&)>;

struct Outcome {
  StoreErrorKind kind;
  std::string message;
};

// The outcome of an operation without its value.
template <typename T>
std::expected<void, StoreError> outcome_of(std::expected<T, StoreError> result) {
  if (!result) return std::unexpected(std::move(result).error());
  return {};
}

Json txn_ops_session(const std::string& id, const std::string& project) {
  return Json{{"id", id}, {"project", project}, {"title", ""}, {"turn_count", 0}};
}

class TxnOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store_open(tmp_ / "root");
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = *opened;
    // p1 has an execution project p1-run; p1-run has its own child p1-run-sub;
    // p2 is unrelated.
    RawDb db = raw();
    db.exec(R"(INSERT INTO projects VALUES('p1','2025-01-01T00:00:00Z','{"id":"p1","name":"one"}'))");
    db.exec(R"(INSERT INTO projects VALUES('p2','2025-01-01T00:00:00Z','{"id":"p2","name":"two"}'))");
    db.exec(
        R"(INSERT INTO projects VALUES('p1-run','2025-01-01T00:00:00Z','{"id":"p1-run","name":"r","parent":"p1"}'))");
    db.exec(
        R"(INSERT INTO projects VALUES('p1-run-sub','2025-01-01T00:00:00Z','{"id":"p1-run-sub","name":"s","parent":"p1-run"}'))");
    db.exec(
        R"(INSERT INTO projects VALUES('p-null','2025-01-01T00:00:00Z','{"id":"p-null","name":"n","parent":null}'))");
    db.exec(R"(INSERT INTO projects VALUES('p-num','2025-01-01T00:00:00Z','{"id":"p-num","name":"m","parent":7}'))");
  }

  RawDb raw() { return RawDb(tmp_ / "root/meta.db"); }

  std::expected<void, StoreError> in_txn(std::string_view project, const Body& body) {
    return store_guarded_txn(*store_, project, body);
  }

  // Runs the body in a transaction of `project` and checks how it ended.
  void expect_outcome(std::string_view project, const Body& body, const std::optional<Outcome>& want,
                      const std::string& name) {
    auto got = in_txn(project, body);
    if (!want) {
      EXPECT_TRUE(got) << name << ": " << got.error().message;
      return;
    }
    ASSERT_FALSE(got) << name << ": expected " << want->message;
    EXPECT_EQ(got.error().kind, want->kind) << name << ": " << got.error().message;
    EXPECT_EQ(got.error().message, want->message) << name;
  }

  TempDir tmp_;
  std::shared_ptr<Store> store_;
};

const Outcome kRecordRefused{StoreErrorKind::PermissionDenied, "io: record belongs to another project"};
const Outcome kConversationRefused{StoreErrorKind::PermissionDenied, "io: conversation belongs to another project"};
const Outcome kConversationDeleted{StoreErrorKind::NotFound, "io: conversation was deleted"};
const Outcome kExecutionRefused{StoreErrorKind::PermissionDenied, "io: execution belongs to another project"};

TEST_F(TxnOpsTest, RecordsOfAnotherProjectAreRefusedAndLeftAsTheyWere) {
  ASSERT_TRUE(store_record_put(*store_, "orch_task", "t-other", "p2", Json{{"n", 1}}));
  ASSERT_TRUE(store_record_put(*store_, "orch_task", "t-own", "p1", Json{{"n", 2}}));

  struct Case {
    const char* name;
    Body body;
    std::optional<Outcome> want;
  };
  const std::vector<Case> cases = {
      {"get other", [](StoreTxn& tx) { return outcome_of(store_tx_record_get_scoped(tx, "orch_task", "t-other")); },
       kRecordRefused},
      {"upsert other",
       [](StoreTxn& tx) {
         return store_tx_record_upsert(tx, "orch_task", "t-other", Json{{"n", 9}});
       },
       kRecordRefused},
      {"delete other",
       [](StoreTxn& tx) { return outcome_of(store_tx_record_delete_scoped(tx, "orch_task", "t-other")); },
       kRecordRefused},
      {"insert taken",
       [](StoreTxn& tx) {
         return store_tx_record_insert(tx, "orch_task", "t-other", Json{{"n", 9}});
       },
       Outcome{StoreErrorKind::Sqlite, "sqlite: UNIQUE constraint failed: records.kind, records.id"}},
      {"insert own taken",
       [](StoreTxn& tx) {
         return store_tx_record_insert(tx, "orch_task", "t-own", Json{{"n", 9}});
       },
       Outcome{StoreErrorKind::Sqlite, "sqlite: UNIQUE constraint failed: records.kind, records.id"}},
      {"same id of another kind",
       [](StoreTxn& tx) {
         return store_tx_record_upsert(tx, "orch_agent", "t-other", Json{{"n", 3}});
       },
       std::nullopt},
  };
  for (const auto& c : cases) expect_outcome("p1", c.body, c.want, c.name);

  EXPECT_THAT(raw().rows("SELECT kind, id, scope, json FROM records ORDER BY kind, id"),
              ElementsAre(R"(orch_agent|t-other|p1|{"n":3})", R"(orch_task|t-other|p2|{"n":1})",
                          R"(orch_task|t-own|p1|{"n":2})"));
}

TEST_F(TxnOpsTest, UpsertGetDeleteAndListWithinTheProject) {
  auto got = in_txn("p1", [](StoreTxn& tx) -> std::expected<void, StoreError> {
    QIV_TRY(store_tx_record_upsert(tx, "k", "b", Json{{"n", 1}}));
    QIV_TRY(store_tx_record_upsert(tx, "k", "a", Json{{"n", 2}}));
    QIV_TRY(store_tx_record_upsert(tx, "k", "b", Json{{"n", 3}}));
    auto b = QIV_TRY(store_tx_record_get_scoped(tx, "k", "b"));
    EXPECT_EQ(b, std::optional<Json>(Json{{"n", 3}}));
    EXPECT_FALSE(QIV_TRY(store_tx_record_get_scoped(tx, "k", "zz")).has_value());
    EXPECT_FALSE(QIV_TRY(store_tx_record_delete_scoped(tx, "k", "zz")));
    EXPECT_TRUE(QIV_TRY(store_tx_record_delete_scoped(tx, "k", "a")));
    return {};
  });
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_THAT(raw().rows("SELECT id, scope, json FROM records WHERE kind='k'"), ElementsAre(R"(b|p1|{"n":3})"));
}

TEST_F(TxnOpsTest, ListOrdersByTheTimeThenIdAndKeepsToTheProject) {
  RawDb db = raw();
  db.exec(R"(INSERT INTO records VALUES('k','whole','p1','2025-03-04T05:06:56Z','{"id":"whole"}'))");
  db.exec(R"(INSERT INTO records VALUES('k','half','p1','2025-03-04T05:06:56.5Z','{"id":"half"}'))");
  db.exec(R"(INSERT INTO records VALUES('k','b-early','p1','2025-03-04T05:06:55Z','{"id":"b-early"}'))");
  db.exec(R"(INSERT INTO records VALUES('k','a-early','p1','2025-03-04T05:06:55Z','{"id":"a-early"}'))");
  db.exec(R"(INSERT INTO records VALUES('k','other','p2','2025-03-04T05:06:50Z','{"id":"other"}'))");
  std::vector<std::string> ids;
  auto got = in_txn("p1", [&](StoreTxn& tx) -> std::expected<void, StoreError> {
    for (const auto& v : QIV_TRY(store_tx_record_list_scope(tx, "k"))) ids.push_back(v.at("id").get<std::string>());
    return {};
  });
  ASSERT_TRUE(got) << got.error().message;
  // The whole second before its half, though its text sorts after it.
  EXPECT_THAT(ids, ElementsAre("a-early", "b-early", "whole", "half"));
}

TEST_F(TxnOpsTest, FieldMatchesOnlyTheVerySameString) {
  ASSERT_TRUE(store_record_put(*store_, "k", "num", "p1", Json{{"id", "num"}, {"slot", 5}}));
  ASSERT_TRUE(store_record_put(*store_, "k", "text", "p1", Json{{"id", "text"}, {"slot", "5"}}));
  ASSERT_TRUE(store_record_put(*store_, "k", "bool", "p1", Json{{"id", "bool"}, {"slot", true}}));
  ASSERT_TRUE(store_record_put(*store_, "k", "b-text", "p1", Json{{"id", "b-text"}, {"slot", "5"}}));
  ASSERT_TRUE(store_record_put(*store_, "k", "elsewhere", "p2", Json{{"id", "elsewhere"}, {"slot", "5"}}));
  std::vector<std::string> fives, trues;
  auto got = in_txn("p1", [&](StoreTxn& tx) -> std::expected<void, StoreError> {
    for (const auto& v : QIV_TRY(store_tx_records_by_field(tx, "k", "slot", "5")))
      fives.push_back(v.at("id").get<std::string>());
    for (const auto& v : QIV_TRY(store_tx_records_by_field(tx, "k", "slot", "1")))
      trues.push_back(v.at("id").get<std::string>());
    return {};
  });
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_THAT(fives, ElementsAre("b-text", "text"));
  EXPECT_THAT(trues, IsEmpty());
}

TEST_F(TxnOpsTest, ConversationChecksComeBeforeAnyWrite) {
  ASSERT_TRUE(store_session_put(*store_, "s-own", "p1", txn_ops_session("s-own", "p1")));
  ASSERT_TRUE(store_session_put(*store_, "s-other", "p2", txn_ops_session("s-other", "p2")));

  struct Case {
    const char* name;
    Body body;
    std::optional<Outcome> want;
  };
  const Json changed = txn_ops_session("changed", "p1");
  const std::vector<Case> cases = {
      {"get other", [](StoreTxn& tx) { return outcome_of(store_tx_session_get_scoped(tx, "s-other")); },
       kConversationRefused},
      {"update other", [&](StoreTxn& tx) { return store_tx_session_update(tx, "s-other", changed); },
       kConversationRefused},
      {"update missing", [&](StoreTxn& tx) { return store_tx_session_update(tx, "s-gone", changed); },
       kConversationDeleted},
      {"turn put other",
       [](StoreTxn& tx) {
         return store_tx_session_turn_put(tx, "s-other", 0, Json{{"input", "x"}});
       },
       kConversationRefused},
      {"turn put missing",
       [](StoreTxn& tx) {
         return store_tx_session_turn_put(tx, "s-gone", 0, Json{{"input", "x"}});
       },
       kConversationDeleted},
      {"turn get other", [](StoreTxn& tx) { return outcome_of(store_tx_session_turn_get(tx, "s-other", 0)); },
       kConversationRefused},
      {"turn get missing", [](StoreTxn& tx) { return outcome_of(store_tx_session_turn_get(tx, "s-gone", 0)); },
       kConversationDeleted},
      {"insert taken", [&](StoreTxn& tx) { return store_tx_session_insert(tx, "s-other", changed); },
       Outcome{StoreErrorKind::Sqlite, "sqlite: UNIQUE constraint failed: sessions.id"}},
  };
  for (const auto& c : cases) expect_outcome("p1", c.body, c.want, c.name);

  EXPECT_THAT(raw().rows("SELECT id, project_id, json_extract(json,'$.id') FROM sessions ORDER BY id"),
              ElementsAre("s-other|p2|s-other", "s-own|p1|s-own"));
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM session_turns"), "0");
}

TEST_F(TxnOpsTest, OwnConversationAndTurnsAreWrittenScrubbedAndMeasured) {
  auto got = in_txn("p1", [](StoreTxn& tx) -> std::expected<void, StoreError> {
    QIV_TRY(store_tx_session_insert(tx, "s1", txn_ops_session("s1", "p1")));
    QIV_TRY(store_tx_session_update(tx, "s1", Json{{"id", "s1"}, {"turn_count", 1}}));
    const Json turn = {{"index", 0}, {"input", "\xC3\xA9"}, {"answer", nullptr}};
    QIV_TRY(store_tx_session_turn_put(tx, "s1", 0, turn));
    const Json secret = {{"index", 1}, {"input", "use sk-ant-abcdefgh123"}, {"answer", "ok"}};
    QIV_TRY(store_tx_session_turn_put(tx, "s1", 1, secret));
    EXPECT_EQ(secret.at("input"), "use sk-ant-abcdefgh123");
    // The transaction reads its own writes.
    auto read = QIV_TRY(store_tx_session_turn_get(tx, "s1", 1));
    EXPECT_EQ(read, std::optional<Json>(Json{{"index", 1}, {"input", "use [redacted]"}, {"answer", "ok"}}));
    EXPECT_FALSE(QIV_TRY(store_tx_session_turn_get(tx, "s1", 2)).has_value());
    return {};
  });
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_THAT(raw().rows("SELECT id, project_id, json FROM sessions"),
              ElementsAre(R"(s1|p1|{"id":"s1","turn_count":1})"));
  EXPECT_THAT(raw().rows("SELECT idx, text_len FROM session_turns ORDER BY idx"), ElementsAre("0|2", "1|16"));
}

// A stored turn keeps no secret in any of its texts, whichever one alone
// holds it, and a turn with nothing to scrub is stored as given.
TEST_F(TxnOpsTest, AStoredTurnIsScrubbedWhicheverTextHoldsTheSecret) {
  const Json clean = {{"index", 0}, {"input", "hello"}, {"answer", "hi"}, {"error", nullptr}};
  std::vector<std::pair<Json, std::string>> cases = {{clean, clean.dump()}};
  for (const char* key : {"input", "answer", "error"}) {
    Json turn = clean;
    turn[key] = "use sk-ant-abcdefgh123";
    Json want = turn;
    want[key] = "use [redacted]";
    cases.emplace_back(turn, want.dump());
  }
  ASSERT_TRUE(in_txn("p1", [](StoreTxn& tx) { return store_tx_session_insert(tx, "s1", txn_ops_session("s1", "p1")); }));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Json turn = cases[i].first;
    turn["index"] = i;
    Json want = Json::parse(cases[i].second);
    want["index"] = i;
    ASSERT_TRUE(in_txn("p1", [&](StoreTxn& tx) {
      return store_tx_session_turn_put(tx, "s1", static_cast<std::uint32_t>(i), turn);
    }));
    EXPECT_EQ(raw().scalar("SELECT json FROM session_turns WHERE session_id='s1' AND idx=" + std::to_string(i)),
              want.dump())
        << i;
  }
}

// The writes after a read in the same transaction: the read refuses as
// store_tx_session_get_scoped does, and what they write is what the forms by
// id write, the flag columns following the value even where an older build
// left them stale.
TEST_F(TxnOpsTest, AHeldConversationIsWrittenLikeOneNamedById) {
  ASSERT_TRUE(store_session_put(*store_, "s-other", "p2", txn_ops_session("s-other", "p2")));
  expect_outcome(
      "p1", [](StoreTxn& tx) { return outcome_of(store_tx_session_hold(tx, "s-other")); }, kConversationRefused,
      "hold other");
  ASSERT_TRUE(in_txn("p1", [](StoreTxn& tx) -> std::expected<void, StoreError> {
    EXPECT_FALSE(QIV_TRY(store_tx_session_hold(tx, "s-gone")).has_value());
    return {};
  }));

  ASSERT_TRUE(store_session_put(*store_, "s1", "p1", txn_ops_session("s1", "p1")));
  raw().exec("UPDATE sessions SET plain=0 WHERE id='s1'");
  for (const auto& [count, work, flags] : {std::tuple{1, false, "1|1"}, std::tuple{2, false, "1|1"},
                                          std::tuple{2, true, "1|0"}, std::tuple{0, true, "0|0"}}) {
    Json value = {{"id", "s1"}, {"turn_count", count}};
    if (work) value["work_item"] = "w1";
    const Json turn = {{"index", count}, {"input", "use sk-ant-abcdefgh123"}, {"answer", "ok"}};
    auto got = in_txn("p1", [&](StoreTxn& tx) -> std::expected<void, StoreError> {
      auto held = QIV_TRY(store_tx_session_hold(tx, "s1"));
      EXPECT_TRUE(held.has_value());
      if (!held) return {};
      QIV_TRY(store_tx_session_turn_put(tx, *held, static_cast<std::uint32_t>(count), turn));
      return store_tx_session_update(tx, *held, value);
    });
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(raw().scalar("SELECT json FROM sessions WHERE id='s1'"), value.dump());
    EXPECT_THAT(raw().rows("SELECT has_turns, plain FROM sessions WHERE id='s1'"), ElementsAre(flags))
        << count << work;
    EXPECT_THAT(raw().rows("SELECT json, text_len FROM session_turns WHERE session_id='s1' AND idx=" +
                           std::to_string(count)),
                ElementsAre(R"({"index":)" + std::to_string(count) + R"(,"input":"use [redacted]","answer":"ok"}|16)"));
  }
}

// A hold reads the conversation's row as the database holds it at that
// moment: a row another connection rewrote between two holds reads as
// rewritten, and the earlier text, written back, reads as it did; a value
// that is no record is held with the reason it does not read as one.
TEST_F(TxnOpsTest, AHeldConversationReadsItsRowAsItStandsAtEachHold) {
  SessionRecord first = SessionRecord::make("s1", "p1", CarryPolicy{}, std::nullopt);
  first.title = "first";
  SessionRecord second = first;
  second.title = "second";
  second.turn_count = 1;
  const std::string first_text = first.write_json()->dump();
  const std::string second_text = second.write_json()->dump();
  auto hold = [&](std::string_view id) -> std::expected<std::optional<HeldSession>, StoreError> {
    std::optional<HeldSession> out;
    auto got = in_txn("p1", [&](StoreTxn& tx) -> std::expected<void, StoreError> {
      out = QIV_TRY(store_tx_session_hold(tx, id));
      return {};
    });
    if (!got) return std::unexpected(got.error());
    return out;
  };
  auto title_and_count = [&](std::string_view id) -> std::string {
    auto held = hold(id);
    if (!held || !*held) return "not held";
    if (!(*held)->record()) return "no record: " + (*held)->record().error().message;
    return (*held)->record()->title + "/" + std::to_string((*held)->record()->turn_count) + " " +
           (*held)->value().at("title").get<std::string>();
  };
  ASSERT_TRUE(store_session_put(*store_, "s1", "p1", *first.write_json()));
  EXPECT_EQ(title_and_count("s1"), "first/0 first");
  for (const auto& [text, want] : {std::pair{second_text, "second/1 second"}, std::pair{first_text, "first/0 first"},
                                   std::pair{second_text, "second/1 second"}}) {
    RawDb db = raw();
    db.exec("UPDATE sessions SET json='" + text + "' WHERE id='s1'");
    EXPECT_EQ(title_and_count("s1"), want) << text;
  }
  RawDb db = raw();
  db.exec(R"(UPDATE sessions SET json='{"id":"s1","turn_count":"many"}' WHERE id='s1')");
  EXPECT_THAT(title_and_count("s1"), ::testing::StartsWith("no record: "));
}

TEST_F(TxnOpsTest, ExecutionProjectCheck) {
  struct Case {
    const char* project;
    std::optional<Outcome> want;
  };
  const std::vector<Case> cases = {
      {"p1", std::nullopt},
      {"p1-run", std::nullopt},
      {"p1-run-sub", kExecutionRefused},  // a grandchild is not related
      {"p2", kExecutionRefused},
      {"p-unknown", kExecutionRefused},
      {"p-null", kExecutionRefused},
      {"p-num", Outcome{StoreErrorKind::Sqlite, "sqlite: a project's parent holds a number where text was expected"}},
  };
  for (const auto& c : cases) {
    const std::string project = c.project;
    expect_outcome(
        "p1", [&](StoreTxn& tx) { return store_tx_execution_project_check(tx, project); }, c.want, project);
  }
  // The transaction's own project passes without a row of its own.
  expect_outcome(
      "not-stored", [](StoreTxn& tx) { return store_tx_execution_project_check(tx, "not-stored"); }, std::nullopt,
      "own project without a row");
}

TEST_F(TxnOpsTest, ExecutionConversations) {
  ASSERT_TRUE(store_session_put(*store_, "s-run", "p1-run", txn_ops_session("s-run", "p1-run")));
  ASSERT_TRUE(store_session_put(*store_, "s-other", "p2", txn_ops_session("s-other", "p2")));
  ASSERT_TRUE(testing::put_turn(*store_, "s-run", 0, Json{{"index", 0}, {"input", "go"}}));

  const Outcome needs_project{StoreErrorKind::InvalidInput, "io: an execution conversation needs a project"};
  struct Case {
    const char* name;
    Body body;
    std::optional<Outcome> want;
  };
  const std::vector<Case> cases = {
      {"insert without project",
       [](StoreTxn& tx) {
         return store_tx_execution_session_insert(tx, "n1", Json{{"id", "n1"}});
       },
       needs_project},
      {"insert with number project",
       [](StoreTxn& tx) {
         return store_tx_execution_session_insert(tx, "n2", Json{{"project", 5}});
       },
       needs_project},
      {"insert not an object",
       [](StoreTxn& tx) { return store_tx_execution_session_insert(tx, "n3", Json::array({"p1"})); }, needs_project},
      {"insert unrelated",
       [](StoreTxn& tx) { return store_tx_execution_session_insert(tx, "n4", txn_ops_session("n4", "p2")); },
       kExecutionRefused},
      {"insert into execution project",
       [](StoreTxn& tx) { return store_tx_execution_session_insert(tx, "n5", txn_ops_session("n5", "p1-run")); }, std::nullopt},
      {"insert into own project",
       [](StoreTxn& tx) { return store_tx_execution_session_insert(tx, "n6", txn_ops_session("n6", "p1")); }, std::nullopt},
      {"get unrelated", [](StoreTxn& tx) { return outcome_of(store_tx_execution_session_get(tx, "s-other")); },
       kExecutionRefused},
      {"turn of missing conversation",
       [](StoreTxn& tx) { return outcome_of(store_tx_execution_turn_get(tx, "s-gone", 0)); },
       Outcome{StoreErrorKind::NotFound, "io: the execution conversation was deleted"}},
      {"turn of unrelated conversation",
       [](StoreTxn& tx) { return outcome_of(store_tx_execution_turn_get(tx, "s-other", 0)); }, kExecutionRefused},
      {"read the execution project's turn",
       [](StoreTxn& tx) -> std::expected<void, StoreError> {
         auto txn_ops_session = QIV_TRY(store_tx_execution_session_get(tx, "s-run"));
         EXPECT_TRUE(txn_ops_session && txn_ops_session->at("project") == "p1-run");
         auto turn = QIV_TRY(store_tx_execution_turn_get(tx, "s-run", 0));
         EXPECT_EQ(turn, std::optional<Json>(Json{{"index", 0}, {"input", "go"}}));
         EXPECT_FALSE(QIV_TRY(store_tx_execution_session_get(tx, "s-gone")).has_value());
         return {};
       },
       std::nullopt},
  };
  for (const auto& c : cases) expect_outcome("p1", c.body, c.want, c.name);

  EXPECT_THAT(raw().rows("SELECT id, project_id FROM sessions ORDER BY id"),
              ElementsAre("n5|p1-run", "n6|p1", "s-other|p2", "s-run|p1-run"));
}

Artifact txn_ops_artifact(const std::string& id, const std::string& name) {
  Artifact a;
  a.id = id;
  a.name = name;
  a.kind = artifact_kind::Other{"sketch"};
  a.created_at = Timestamp::from_civil(2025, 3, 4, 5, 6, 7);
  a.provenance = provenance::Produced{"inv-1"};
  return a;
}

Invocation txn_ops_call(const std::string& id, unsigned second, std::optional<std::string> work) {
  Invocation c;
  c.id = id;
  c.action = "files.read";
  c.input = Json::object();
  c.created_at = Timestamp::from_civil(2025, 3, 4, 5, 6, second);
  c.work = std::move(work);
  return c;
}

TEST_F(TxnOpsTest, ArtifactsAndCallsOfRelatedProjectsOnly) {
  ASSERT_TRUE(store_artifact_put(*store_, "p1-run", txn_ops_artifact("a-run", "run.txt")));
  ASSERT_TRUE(store_artifact_put(*store_, "p2", txn_ops_artifact("a-other", "other.txt")));
  ASSERT_TRUE(store_invocation_put(*store_, "p1-run", txn_ops_call("c-late", 9, "w1")));
  ASSERT_TRUE(store_invocation_put(*store_, "p1-run", txn_ops_call("c-b", 3, "w1")));
  ASSERT_TRUE(store_invocation_put(*store_, "p1-run", txn_ops_call("c-a", 3, "w1")));
  ASSERT_TRUE(store_invocation_put(*store_, "p1-run", txn_ops_call("c-else", 1, "w2")));
  ASSERT_TRUE(store_invocation_put(*store_, "p2", txn_ops_call("c-other", 1, "w1")));

  struct Case {
    const char* name;
    Body body;
    std::optional<Outcome> want;
  };
  const std::vector<Case> cases = {
      {"artifact of another project",
       [](StoreTxn& tx) { return outcome_of(store_tx_artifact_get_checked(tx, "p2", "a-other")); }, kExecutionRefused},
      {"call of another project", [](StoreTxn& tx) { return outcome_of(store_tx_invocation_get(tx, "p2", "c-other")); },
       kExecutionRefused},
      {"calls of a grandchild",
       [](StoreTxn& tx) { return outcome_of(store_tx_invocations_by_field(tx, "p1-run-sub", "w1")); },
       kExecutionRefused},
      {"execution project's artifact and calls",
       [](StoreTxn& tx) -> std::expected<void, StoreError> {
         auto found = QIV_TRY(store_tx_artifact_get_checked(tx, "p1-run", "a-run"));
         EXPECT_TRUE(found && found->name == "run.txt");
         EXPECT_FALSE(QIV_TRY(store_tx_artifact_get(tx, "a-run")).has_value()) << "not the transaction's own";
         auto one = QIV_TRY(store_tx_invocation_get(tx, "p1-run", "c-late"));
         EXPECT_TRUE(one && one->id == "c-late");
         std::vector<std::string> ids;
         for (const auto& c : QIV_TRY(store_tx_invocations_by_field(tx, "p1-run", "w1"))) ids.push_back(c.id);
         EXPECT_THAT(ids, ElementsAre("c-a", "c-b", "c-late"));
         return {};
       },
       std::nullopt},
      {"own artifact put and read back",
       [](StoreTxn& tx) -> std::expected<void, StoreError> {
         QIV_TRY(store_tx_artifact_put(tx, txn_ops_artifact("a-own", "own.txt")));
         auto found = QIV_TRY(store_tx_artifact_get(tx, "a-own"));
         EXPECT_TRUE(found && found->name == "own.txt");
         return {};
       },
       std::nullopt},
  };
  for (const auto& c : cases) expect_outcome("p1", c.body, c.want, c.name);
  EXPECT_EQ(raw().scalar("SELECT project_id || ' ' || kind FROM artifacts WHERE id='a-own'"), "p1 blob");
}

TEST_F(TxnOpsTest, ExecutionProjectInsertNeedsThisParent) {
  auto child = [](const std::string& id, std::optional<std::string> parent) {
    Project p;
    p.id = id;
    p.name = "run";
    p.parent = std::move(parent);
    p.created_at = Timestamp::from_civil(2025, 3, 4, 5, 6, 7);
    return p;
  };
  const Outcome needs_parent{StoreErrorKind::PermissionDenied, "io: an execution project needs this parent"};
  struct Case {
    const char* name;
    Project project;
    std::optional<Outcome> want;
  };
  const std::vector<Case> cases = {
      {"no parent", child("e1", std::nullopt), needs_parent},
      {"another parent", child("e2", "p2"), needs_parent},
      {"taken id", child("p1-run", "p1"),
       Outcome{StoreErrorKind::Sqlite, "sqlite: UNIQUE constraint failed: projects.id"}},
      {"this parent", child("e3", "p1"), std::nullopt},
  };
  for (const auto& c : cases) {
    expect_outcome(
        "p1", [&](StoreTxn& tx) { return store_tx_execution_project_insert(tx, c.project); }, c.want, c.name);
  }
  EXPECT_THAT(raw().rows("SELECT id, created_at, json_extract(json,'$.parent') FROM projects WHERE id LIKE 'e%'"),
              ElementsAre("e3|2025-03-04T05:06:07Z|p1"));
  // The new project is related at once.
  expect_outcome(
      "p1", [](StoreTxn& tx) { return store_tx_execution_project_check(tx, "e3"); }, std::nullopt,
      "new execution project");
}

TEST_F(TxnOpsTest, AFailingBodyLeavesNothingBehind) {
  ASSERT_TRUE(store_session_put(*store_, "s1", "p1", txn_ops_session("s1", "p1")));
  ASSERT_TRUE(store_record_put(*store_, "k", "kept", "p1", Json{{"n", 1}}));
  std::int64_t first_seq = 0;
  auto got = in_txn("p1", [&](StoreTxn& tx) -> std::expected<void, StoreError> {
    first_seq = QIV_TRY(store_tx_event_append(tx, "orch", Json{{"e", 1}}));
    const auto second = QIV_TRY(store_tx_event_append(tx, "other", Json{{"e", 2}}));
    EXPECT_GT(second, first_seq);
    QIV_TRY(store_tx_record_upsert(tx, "k", "kept", Json{{"n", 2}}));
    QIV_TRY(store_tx_record_insert(tx, "k", "new", Json{{"n", 3}}));
    QIV_TRY(store_tx_session_update(tx, "s1", Json{{"changed", true}}));
    QIV_TRY(store_tx_session_turn_put(tx, "s1", 0, Json{{"input", "x"}}));
    QIV_TRY(store_tx_artifact_put(tx, txn_ops_artifact("a-gone", "gone.txt")));
    // A conversation that is gone stops the body; everything above goes.
    return store_tx_session_update(tx, "s-missing", Json::object());
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "io: conversation was deleted");
  EXPECT_GT(first_seq, 0);

  RawDb db = raw();
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM events"), "0");
  EXPECT_THAT(db.rows("SELECT id, json FROM records"), ElementsAre(R"(kept|{"n":1})"));
  EXPECT_EQ(db.scalar("SELECT json_extract(json,'$.changed') FROM sessions"), "NULL");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM session_turns"), "0");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM artifacts"), "0");

  // A body that succeeds makes its events visible with increasing numbers.
  ASSERT_TRUE(in_txn("p1", [](StoreTxn& tx) { return outcome_of(store_tx_event_append(tx, "orch", Json{{"e", 3}})); }));
  EXPECT_THAT(raw().rows("SELECT stream, json FROM events"), ElementsAre(R"(orch|{"e":3})"));
}

}  // namespace
}  // namespace qiv::store
