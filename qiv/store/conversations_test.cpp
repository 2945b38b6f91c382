#include "qiv/store/conversations.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/test_support.hpp"
#include "qiv/store/turn_test_support.hpp"
#include "qiv/store/txn_ops.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::store {
namespace {

using qiv::testing::TempDir;
using testing::RawDb;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

Json session(const std::string& id, std::uint32_t turn_count = 0) {
  return Json{{"id", id}, {"project", "p1"}, {"title", ""}, {"turn_count", turn_count}};
}

Json turn(std::uint32_t index, Json input = "question", Json answer = "reply") {
  return Json{{"index", index}, {"input", std::move(input)}, {"answer", std::move(answer)}};
}

class ConversationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store_open(tmp_ / "root");
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = *opened;
  }

  RawDb raw() { return RawDb(tmp_ / "root/meta.db"); }

  // The "id" member of each listed value.
  static std::vector<std::string> ids(const std::expected<std::vector<Json>, StoreError>& list) {
    EXPECT_TRUE(list) << list.error().message;
    std::vector<std::string> out;
    if (list) {
      for (const auto& v : *list) out.push_back(v.at("id").get<std::string>());
    }
    return out;
  }

  // The "index" member of each listed turn.
  static std::vector<int> indexes(const std::expected<std::vector<Json>, StoreError>& list) {
    EXPECT_TRUE(list) << list.error().message;
    std::vector<int> out;
    if (list) {
      for (const auto& v : *list) out.push_back(v.at("index").get<int>());
    }
    return out;
  }

  TempDir tmp_;
  std::shared_ptr<Store> store_;
};

TEST_F(ConversationsTest, GetPutAndInsert) {
  ASSERT_TRUE(store_session_insert(*store_, "s1", "p1", session("s1")));
  auto got = store_session_get(*store_, "s1");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(print_json(**got), R"({"id":"s1","project":"p1","title":"","turn_count":0})");

  auto again = store_session_insert(*store_, "s1", "p2", session("s1", 9));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, StoreErrorKind::Sqlite);
  EXPECT_THAT(raw().rows("SELECT project_id, json_extract(json,'$.turn_count') FROM sessions"), ElementsAre("p1|0"));

  ASSERT_TRUE(store_session_put(*store_, "s1", "p2", session("s1", 4)));
  EXPECT_THAT(raw().rows("SELECT project_id, json_extract(json,'$.turn_count') FROM sessions"), ElementsAre("p2|4"));

  auto missing = store_session_get(*store_, "s2");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  auto exists = store_->with_connection([](Connection& conn) {
    return std::vector<bool>{*store_session_exists(conn, "s1", "p2"), *store_session_exists(conn, "s1", "p1"),
                             *store_session_exists(conn, "s2", "p2")};
  });
  EXPECT_THAT(exists, ElementsAre(true, false, false));
}

// A conversation is read as its row stands at each read, another
// connection's rewrite and a text written back included, and a row that is
// no JSON fails at every read.
TEST_F(ConversationsTest, AReadFollowsEveryRewriteOfTheRow) {
  const std::string first = print_json(session("s1", 1));
  const std::string second = print_json(session("s1", 2));
  ASSERT_TRUE(store_session_put(*store_, "s1", "p1", session("s1", 1)));
  auto text = [&]() -> std::string {
    auto got = store_session_get(*store_, "s1");
    if (!got) return "error";
    return *got ? print_json(**got) : "none";
  };
  EXPECT_EQ(text(), first);
  for (const auto& want : {second, first, second}) {
    raw().exec("UPDATE sessions SET json='" + want + "' WHERE id='s1'");
    EXPECT_EQ(text(), want);
  }
  raw().exec(R"(UPDATE sessions SET json='{"id":' WHERE id='s1')");
  EXPECT_EQ(text(), "error");
  EXPECT_EQ(text(), "error");
}

TEST_F(ConversationsTest, ListShowsTheLastWrittenFirstAlsoWithinOneTimeText) {
  ASSERT_TRUE(store_session_put(*store_, "a", "p1", session("a")));
  ASSERT_TRUE(store_session_put(*store_, "b", "p1", session("b")));
  ASSERT_TRUE(store_session_put(*store_, "c", "p2", session("c")));
  raw().exec("UPDATE sessions SET updated_at='2025-01-01T00:00:00Z'");
  EXPECT_THAT(ids(store_session_list(*store_, "p1")), ElementsAre("b", "a"));
  EXPECT_THAT(ids(store_session_list(*store_)), ElementsAre("c", "b", "a"));

  auto latest = store_session_latest(*store_, "p1");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((**latest)["id"], "b") << "the latest is the list's first";

  // A put rewrites the row: it now comes first.
  ASSERT_TRUE(store_session_put(*store_, "a", "p1", session("a")));
  EXPECT_THAT(ids(store_session_list(*store_, "p1")), ElementsAre("a", "b"));
  EXPECT_EQ((**store_session_latest(*store_, "p1"))["id"], "a");
  EXPECT_FALSE(*store_session_latest(*store_, "p3"));
  EXPECT_THAT(ids(store_session_list(*store_, "p3")), IsEmpty());
}

// Newest first by the instant each row was written, not by its time text,
// which puts a whole second after the fractions of that second and ".5"
// after ".55". The rows are written newest first, so that the order of
// writing alone would list them the wrong way round.
TEST_F(ConversationsTest, ListAndLatestAreInTheOrderOfTimeWithinOneSecond) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> rows;  // id and updated_at, newest first
  } cases[] = {
      {"a whole second and two fractions of it",
       {{"c", "2025-01-01T00:00:07.55Z"}, {"b", "2025-01-01T00:00:07.5Z"}, {"a", "2025-01-01T00:00:07Z"}}},
      {"the next whole second after the last fraction",
       {{"b", "2025-01-01T00:00:08Z"}, {"a", "2025-01-01T00:00:07.999999999Z"}}},
      {"a time that names no instant is the oldest", {{"b", "2025-01-01T00:00:07Z"}, {"a", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    raw().exec("DELETE FROM sessions");
    std::vector<std::string> want;
    for (const auto& [id, at] : c.rows) {
      ASSERT_TRUE(store_session_put(*store_, id, "p1", session(id)));
      raw().exec("UPDATE sessions SET updated_at='" + at + "' WHERE id='" + id + "'");
      want.push_back(id);
    }
    EXPECT_THAT(ids(store_session_list(*store_, "p1")), ElementsAreArray(want));
    EXPECT_THAT(ids(store_session_list(*store_)), ElementsAreArray(want));
    auto latest = store_session_latest(*store_, "p1");
    ASSERT_TRUE(latest && *latest);
    EXPECT_EQ((**latest)["id"], want.front());
  }
}

TEST_F(ConversationsTest, ListFailsWholeOnARowThatDoesNotParse) {
  ASSERT_TRUE(store_session_put(*store_, "a", "p1", session("a")));
  raw().exec("INSERT INTO sessions(id,project_id,updated_at,json) VALUES('b','p1','2000-01-01T00:00:00Z','{\"id\":')");
  auto list = store_session_list(*store_, "p1");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().kind, StoreErrorKind::Json);
}

// Recall's question: does another conversation of the project have a turn?
TEST_F(ConversationsTest, OtherConversationWithATurnIsOneIndexedLookup) {
  auto with = [](Json value, const char* key, Json field) {
    value[key] = std::move(field);
    return value;
  };
  ASSERT_TRUE(store_session_put(*store_, "cur", "p1", session("cur", 5)));
  ASSERT_TRUE(store_session_put(*store_, "empty", "p1", session("empty", 0)));
  ASSERT_TRUE(store_session_put(*store_, "far", "p2", session("far", 3)));
  raw().exec(
      "INSERT INTO sessions(id,project_id,updated_at,json) VALUES('broken','p1','2000-01-01T00:00:00Z','{\"turn_count\":')");
  const struct {
    const char* name;
    std::optional<Json> added;
    bool any;
    bool plain;
  } cases[] = {
      {"only the current one, an empty one, another project's and a broken row", std::nullopt, false, false},
      {"a plain conversation with a turn", session("other", 1), true, true},
      {"a work item's conversation", with(session("other", 2), "work_item", "w1"), true, false},
      {"an execution scope's conversation", with(session("other", 2), "execution_scope", "x"), true, false},
      {"an execution-managed conversation", with(session("other", 2), "execution_managed", true), true, false},
      {"a conversation whose turns are not counted yet", session("other", 0), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    raw().exec("DELETE FROM sessions WHERE id='other'");
    if (c.added) {
      ASSERT_TRUE(store_session_put(*store_, "other", "p1", *c.added));
    }
    auto any = store_session_other_has_turns(*store_, "p1", "cur");
    auto plain = store_session_other_has_turns(*store_, "p1", "cur", OtherConversations::plain);
    ASSERT_TRUE(any && plain);
    EXPECT_EQ(*any, c.any);
    EXPECT_EQ(*plain, c.plain);
  }
  // Asked from the other side the current conversation counts as another.
  EXPECT_EQ(store_session_other_has_turns(*store_, "p1", "empty"), true);

  // A conversation updated inside a transaction is answered as it now is.
  raw().exec("DELETE FROM sessions WHERE id='other'");
  ASSERT_TRUE(store_session_put(*store_, "other", "p1", session("other", 0)));
  for (const auto& [count, work, any, plain] :
       {std::tuple{1u, false, true, true}, std::tuple{1u, true, true, false}, std::tuple{0u, false, false, false}}) {
    Json updated = session("other", count);
    if (work) updated["work_item"] = "w1";
    ASSERT_TRUE(
        store_guarded_txn(*store_, "p1", [&](StoreTxn& tx) { return store_tx_session_update(tx, "other", updated); }));
    EXPECT_EQ(store_session_other_has_turns(*store_, "p1", "cur"), any);
    EXPECT_EQ(store_session_other_has_turns(*store_, "p1", "cur", OtherConversations::plain), plain);
  }

  for (auto which : {OtherConversations::any, OtherConversations::plain}) {
    const auto plan = raw().rows("EXPLAIN QUERY PLAN " + session_other_has_turns_sql(which));
    const std::string index = which == OtherConversations::any ? "sessions_with_turns" : "sessions_plain_with_turns";
    EXPECT_THAT(plan, ::testing::Contains(::testing::HasSubstr("USING INDEX " + index))) << ::testing::PrintToString(plan);
    EXPECT_THAT(plan, ::testing::Not(::testing::Contains(::testing::HasSubstr("SCAN sessions"))));
  }
}

TEST_F(ConversationsTest, FindByPrefixNeedsExactlyOneMatchAndTakesNoWildcards) {
  for (const char* id : {"abc-1", "abc-2", "x_b", "xab", "p%q", "pzq", "a\\b"}) {
    ASSERT_TRUE(store_session_put(*store_, id, "p1", session(id)));
  }
  struct Case {
    std::string prefix;
    std::optional<std::string> found;
  };
  const std::vector<Case> cases = {
      {"abc", std::nullopt},  // two conversations begin so
      {"abc-1", "abc-1"},
      {"abc-", std::nullopt},
      {"ABC-2", "abc-2"},  // ASCII letters in either case
      {"zz", std::nullopt},
      {"x_", "x_b"},  // `_` is itself, not any one character
      {"xa", "xab"},
      {"p%", "p%q"},  // `%` is itself, not any run
      {"pz", "pzq"},
      {"a\\", "a\\b"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = store_session_find_prefix(*store_, c.prefix);
    ASSERT_TRUE(got) << c.prefix << ": " << got.error().message;
    std::optional<std::string> id;
    if (*got) id = (**got).at("id").get<std::string>();
    EXPECT_EQ(id, c.found) << "prefix " << c.prefix;
  }
}

TEST_F(ConversationsTest, FindByPrefixInAProjectLooksAtThatProjectOnly) {
  for (const auto& [id, project] : std::vector<std::pair<const char*, const char*>>{
           {"abc-1", "p1"}, {"abc-2", "p2"}, {"abd-1", "p1"}, {"abd-2", "p1"}, {"x_b", "p1"}}) {
    ASSERT_TRUE(store_session_put(*store_, id, project, session(id)));
  }
  struct Case {
    std::string prefix;
    std::optional<std::string> found;
  };
  const std::vector<Case> cases = {
      {"abc", "abc-1"},      // the other project's abc-2 is not a rival
      {"abd", std::nullopt},  // two of this project's begin so
      {"ABC", std::nullopt},  // compared as text
      {"x_", "x_b"},
      {"x%", std::nullopt},
      {"", std::nullopt},  // every id begins so: several
  };
  for (const auto& c : cases) {
    auto got = store_session_find_prefix_in(*store_, "p1", c.prefix);
    ASSERT_TRUE(got) << c.prefix << ": " << got.error().message;
    std::optional<std::string> id;
    if (*got) id = (**got).at("id").get<std::string>();
    EXPECT_EQ(id, c.found) << "prefix " << c.prefix;
  }
  auto other = store_session_find_prefix_in(*store_, "p2", "abd");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
}

TEST_F(ConversationsTest, RecentAndEarlierTurnsComeOldestFirst) {
  ASSERT_TRUE(store_session_insert(*store_, "s1", "p1", session("s1", 10)));
  ASSERT_TRUE(store_session_insert(*store_, "s2", "p1", session("s2", 1)));
  for (std::uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(testing::put_turn(*store_, "s1", i, turn(i)));
  ASSERT_TRUE(testing::put_turn(*store_, "s2", 0, turn(0)));

  struct Case {
    const char* name;
    std::expected<std::vector<Json>, StoreError> got;
    std::vector<int> want;
  };
  const std::vector<Case> cases = {
      {"recent 3", store_session_turns_recent(*store_, "s1", 3), {7, 8, 9}},
      {"recent all", store_session_turns_recent(*store_, "s1"), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"recent 0", store_session_turns_recent(*store_, "s1", 0), {}},
      {"recent huge", store_session_turns_recent(*store_, "s2", UINT64_MAX), {0}},
      {"before 5 limit 2", store_session_turns_before(*store_, "s1", 5, 2), {3, 4}},
      {"before none limit 2", store_session_turns_before(*store_, "s1", std::nullopt, 2), {8, 9}},
      {"before 0", store_session_turns_before(*store_, "s1", 0, 5), {}},
      {"unknown", store_session_turns_recent(*store_, "s9", 5), {}},
  };
  for (const auto& c : cases) EXPECT_THAT(indexes(c.got), ElementsAreArray(c.want)) << c.name;
}

TEST_F(ConversationsTest, TurnsAreStoredScrubbedAndMeasured) {
  struct Case {
    const char* name;
    Json input;
    Json answer;
    std::int64_t text_len;
    std::string stored_answer;
  };
  const std::vector<Case> cases = {
      {"plain", "four", "0123456789", 14, "0123456789"},
      {"input not text", Json{{"q", 1}}, "0123456789", 10, "0123456789"},
      {"two-byte character", "\xC3\xA9", nullptr, 2, ""},
      {"secret", "hi", "API_TOKEN=abcdef123456", 2 + 20, "API_TOKEN=[redacted]"},
  };
  ASSERT_TRUE(store_session_insert(*store_, "s1", "p1", session("s1", 4)));
  std::uint32_t index = 0;
  for (const auto& c : cases) {
    const Json value = turn(index, c.input, c.answer);
    const Json before = value;
    ASSERT_TRUE(testing::put_turn(*store_, "s1", index, value)) << c.name;
    EXPECT_EQ(value, before) << c.name << ": the caller's value must stay as it was";
    const std::string where = " FROM session_turns WHERE session_id='s1' AND idx=" + std::to_string(index);
    EXPECT_EQ(raw().scalar("SELECT text_len" + where), std::to_string(c.text_len)) << c.name;
    if (c.answer.is_string()) {
      EXPECT_EQ(raw().scalar("SELECT json_extract(json,'$.answer')" + where), c.stored_answer) << c.name;
    }
    ++index;
  }
  auto sum = store_turn_text_before(*store_, "s1", 3);
  ASSERT_TRUE(sum);
  EXPECT_EQ(*sum, 14u + 10u + 2u);
  EXPECT_EQ(*store_turn_text_before(*store_, "s1", 0), 0u);
  EXPECT_EQ(*store_turn_text_before(*store_, "nobody", 9), 0u);

  // Putting a turn again replaces it whole.
  ASSERT_TRUE(testing::put_turn(*store_, "s1", 0, turn(0, "x", "y")));
  EXPECT_EQ(*store_turn_text_before(*store_, "s1", 1), 2u);
}

TEST_F(ConversationsTest, TracesAreScrubbedAtAnyDepthAndPrunedFromTheOldestEnd) {
  const Json trace = {{"steps", {{{"tool", "fetch"}, {"url", "https://me:hunter2@example.com/x"}}}},
                      {"PASSWORD", "kept as a key"}};
  ASSERT_TRUE(store_turn_trace_put(*store_, "s1", 0, trace));
  auto got = store_turn_trace_get(*store_, "s1", 0);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(print_json(**got),
            R"({"steps":[{"tool":"fetch","url":"https://me:[redacted]@example.com/x"}],"PASSWORD":"kept as a key"})");
  EXPECT_FALSE(store_turn_trace_get(*store_, "s1", 1)->has_value());

  for (std::uint32_t i = 1; i < 5; ++i) ASSERT_TRUE(store_turn_trace_put(*store_, "s1", i, Json{{"i", i}}));
  ASSERT_TRUE(store_turn_trace_put(*store_, "s2", 0, Json{{"i", 0}}));
  EXPECT_EQ(*store_turn_traces_prune(*store_, "s1", 0), 0u);
  EXPECT_EQ(*store_turn_traces_prune(*store_, "s1", 3), 3u);
  EXPECT_EQ(*store_turn_traces_prune(*store_, "s1", 3), 0u);
  EXPECT_THAT(raw().rows("SELECT session_id, idx FROM turn_traces ORDER BY session_id, idx"),
              ElementsAre("s1|3", "s1|4", "s2|0"));
}

TEST_F(ConversationsTest, InterruptedTurnsAreThoseStoredAtOrPastTheCount) {
  struct Conversation {
    std::string id;
    Json record;
    std::vector<std::uint32_t> turns;
  };
  const std::vector<Conversation> conversations = {
      {"c-done", session("c-done", 3), {0, 1, 2}},
      {"b-one-past", session("b-one-past", 3), {0, 1, 2, 3}},
      {"a-two-past", session("a-two-past", 3), {3, 4}},
      {"d-no-count", Json{{"id", "d-no-count"}}, {0, 1}},
      {"e-no-turns", session("e-no-turns", 0), {}},
  };
  for (const auto& c : conversations) {
    ASSERT_TRUE(store_session_put(*store_, c.id, "p1", c.record));
    for (auto i : c.turns) ASSERT_TRUE(testing::put_turn(*store_, c.id, i, turn(i)));
  }
  auto found = store_sessions_with_interrupted_turns(*store_);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_THAT(*found, ElementsAre("a-two-past", "b-one-past"));
}

// A start asks which conversations have an interrupted turn: it reads the
// conversations written since the last time it asked, not every one, and
// still finds every turn stored past its conversation's count, whoever
// wrote the row (this program or another one working on the file).
TEST_F(ConversationsTest, TheInterruptedTurnSearchReadsOnlyWhatWasWrittenSinceTheLast) {
  constexpr int kConversations = 3000;
  {
    RawDb db = raw();
    // Each row as long as a chat's record (its title, its settings).
    db.exec("BEGIN; WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(kConversations - 1) +
            ")\n"
            "INSERT INTO sessions(id, project_id, updated_at, json) SELECT printf('chat-%04d', i), 'p1', "
            "'2030-01-01T00:00:00Z', json_object('id', printf('chat-%04d', i), 'project', 'p1', 'title', "
            "hex(zeroblob(700)), 'turn_count', 2) FROM n;\n"
            "INSERT INTO session_turns(session_id, idx, json, text_len) SELECT s.id, k.idx, "
            "json_object('index', k.idx, 'input', 'q', 'answer', 'a'), 2 FROM sessions s, "
            "(SELECT 0 AS idx UNION ALL SELECT 1) k; COMMIT;");
  }
  auto first = store_sessions_with_interrupted_turns(*store_);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_THAT(*first, IsEmpty());

  struct Write {
    const char* what;
    std::function<void()> write;
    const char* found;  // the conversation the next search finds, or none
  };
  const std::vector<Write> writes = {
      {"a turn stored past the count", [&] { ASSERT_TRUE(testing::put_turn(*store_, "chat-0100", 2, turn(2))); },
       "chat-0100"},
      {"a count another program lowered",
       [&] { raw().exec("UPDATE sessions SET json=json_set(json,'$.turn_count',1) WHERE id='chat-0200'"); },
       "chat-0200"},
      {"a conversation put again with a lower count",
       [&] { ASSERT_TRUE(store_session_put(*store_, "chat-0300", "p1", session("chat-0300", 1))); }, "chat-0300"},
      {"a turn another program stored past the count",
       [&] {
         raw().exec("INSERT INTO session_turns(session_id, idx, json) VALUES('chat-0400', 5, '{\"index\":5}')");
       },
       "chat-0400"},
      {"a conversation another program made with a turn past its count",
       [&] {
         raw().exec("INSERT INTO session_turns(session_id, idx, json) VALUES('chat-new', 0, '{\"index\":0}');"
                    "INSERT INTO sessions(id, project_id, updated_at, json) VALUES('chat-new', 'p1', "
                    "'2030-01-01T00:00:00Z', '{\"id\":\"chat-new\",\"turn_count\":0}')");
       },
       "chat-new"},
      {"a counted turn written again", [&] { ASSERT_TRUE(testing::put_turn(*store_, "chat-0500", 1, turn(1))); },
       nullptr},
      {"a conversation put again with its count",
       [&] { ASSERT_TRUE(store_session_put(*store_, "chat-0600", "p1", session("chat-0600", 2))); }, nullptr},
  };
  std::vector<std::string> want;
  for (const Write& w : writes) {
    SCOPED_TRACE(w.what);
    w.write();
    if (w.found) want.emplace_back(w.found);
  }
  std::sort(want.begin(), want.end());

  // As at a start: the store opened again, nothing of it in the cache.
  store_.reset();
  auto opened = store_open(tmp_ / "root");
  ASSERT_TRUE(opened) << opened.error().message;
  store_ = *opened;
  std::expected<std::vector<std::string>, StoreError> found;
  const int pages = testing::pages_read(*store_, [&] { found = store_sessions_with_interrupted_turns(*store_); });
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_THAT(*found, ElementsAreArray(want));
  // A few pages for each conversation written since (30 for these), where
  // the search that read every row read 1,554.
  EXPECT_LE(pages, 60) << "the search read " << pages << " pages beside " << kConversations << " conversations";

  // Found until they are settled, then forgotten.
  auto again = store_sessions_with_interrupted_turns(*store_);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_THAT(*again, ElementsAreArray(want));
  raw().exec("UPDATE sessions SET json=json_set(json,'$.turn_count',9) WHERE id IN "
             "('chat-0100','chat-0200','chat-0300','chat-0400','chat-new')");
  auto settled = store_sessions_with_interrupted_turns(*store_);
  ASSERT_TRUE(settled) << settled.error().message;
  EXPECT_THAT(*settled, IsEmpty());
  EXPECT_THAT(raw().rows("SELECT count(*) FROM sessions_to_settle"), ElementsAre("0"));
}

// A store made before the search kept what was written since it last asked
// gains that record filled with every conversation, so its first search
// still finds what an earlier program left.
TEST_F(ConversationsTest, AStoreFromBeforeTheSettlingRecordFindsItsInterruptedTurns) {
  ASSERT_TRUE(store_session_put(*store_, "old-open", "p1", session("old-open", 1)));
  ASSERT_TRUE(testing::put_turn(*store_, "old-open", 1, turn(1)));
  ASSERT_TRUE(store_session_put(*store_, "old-done", "p1", session("old-done", 1)));
  ASSERT_TRUE(testing::put_turn(*store_, "old-done", 0, turn(0)));
  store_.reset();
  raw().exec("DROP TABLE sessions_to_settle; DROP TRIGGER session_to_settle_stored;"
             "DROP TRIGGER session_to_settle_changed; DROP TRIGGER session_to_settle_turn_stored;"
             "DROP TRIGGER session_to_settle_turn_moved;");
  auto opened = store_open(tmp_ / "root");
  ASSERT_TRUE(opened) << opened.error().message;
  store_ = *opened;
  auto found = store_sessions_with_interrupted_turns(*store_);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_THAT(*found, ElementsAre("old-open"));
  // Its triggers are there again: a later turn past a count is found.
  ASSERT_TRUE(testing::put_turn(*store_, "old-done", 1, turn(1)));
  found = store_sessions_with_interrupted_turns(*store_);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_THAT(*found, ElementsAre("old-done", "old-open"));
}

// Another program that drops a trigger (or the table under it) and then
// stores a turn past a count leaves no row for that conversation: the next
// opening makes the trigger again and looks at every conversation once.
TEST_F(ConversationsTest, AWriteWhileATriggerWasMissingIsFoundAfterTheNextOpening) {
  ASSERT_TRUE(store_session_put(*store_, "done", "p1", session("done", 1)));
  ASSERT_TRUE(testing::put_turn(*store_, "done", 0, turn(0)));
  struct Case {
    const char* trigger;  // dropped by the other program
    const char* write;    // what it does next, which only that trigger sees
    const char* settle;   // what counts the turn again, after the check
  };
  const std::vector<Case> cases = {
      {"session_to_settle_turn_stored", "INSERT INTO session_turns(session_id, idx, json) VALUES('done', 1, '{}')",
       "UPDATE sessions SET json=json_set(json,'$.turn_count',2) WHERE id='done'"},
      {"session_to_settle_changed", "UPDATE sessions SET json=json_set(json,'$.turn_count',0) WHERE id='done'",
       "UPDATE sessions SET json=json_set(json,'$.turn_count',2) WHERE id='done'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trigger);
    auto settled = store_sessions_with_interrupted_turns(*store_);
    ASSERT_TRUE(settled) << settled.error().message;
    ASSERT_THAT(*settled, IsEmpty());
    store_.reset();
    raw().exec(std::string("DROP TRIGGER ") + c.trigger + "; " + c.write);
    auto opened = store_open(tmp_ / "root");
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = *opened;
    auto found = store_sessions_with_interrupted_turns(*store_);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_THAT(*found, ElementsAre("done"));
    EXPECT_THAT(raw().rows(std::string("SELECT count(*) FROM sqlite_master WHERE name='") + c.trigger + "'"),
                ElementsAre("1"));
    raw().exec(c.settle);
  }
}

}  // namespace
}  // namespace qiv::store
