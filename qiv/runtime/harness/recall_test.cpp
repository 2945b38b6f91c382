/*
 * Runs the recall tools against a real store fixture and compares ids, snippets and error texts
 * word for word. RecallTest keeps its session records in a map: chat adds one in memory only, save
 * writes them all, and turn writes its record and the turn at once. A test therefore sets up its
 * chats, calls save, and then calls the adapter through run, always as conversation "current" of
 * project "p". The render test needs no store and feeds recall_render literal JSON.
 */
#include "qiv/runtime/harness/recall.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qiv/core/records/session.hpp"
#include "qiv/runtime/harness/harness_test_support.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/turn_test_support.hpp"

namespace qiv::runtime::harness {
namespace {

using ::testing::ElementsAre;

class RecallTest : public ::testing::Test {
 protected:
  // The returned reference points into a std::map, so it stays valid while more chats are added,
  // and a test can set a field on it directly. Nothing reaches the store until save or turn runs.
  // Reusing an id replaces the earlier record.
  SessionRecord& chat(std::string id, std::string title, std::string project = "p", std::int64_t updated = 0) {
    SessionRecord r = SessionRecord::make(id, project, CarryPolicy{}, std::nullopt);
    r.title = std::move(title);
    // The base falls on 2023-11-14 UTC, the date the tests expect; updated shifts it by whole
    // seconds, so small values keep that date.
    r.updated_at = Timestamp::from_unix_nanos(1'700'000'000'000'000'000 + updated * 1'000'000'000);
    records[id] = r;
    return records[id];
  }
  // A failed ASSERT leaves only this helper; the calling test goes on after it.
  void save() {
    for (auto& [id, r] : records) {
      ASSERT_TRUE(store::store_session_put(*fx.store, id, r.project, *r.write_json()).has_value());
    }
  }
  void turn(const std::string& id, std::uint32_t index, std::string input, std::string answer) {
    Json t = Json::object({{"index", index}, {"input", input}, {"answer", answer}, {"cited", Json::array()},
                           {"cancelled", false}, {"steered", Json::array()}, {"at", "2025-01-01T00:00:00Z"}});
    auto& r = records[id];
    // Keeps the count one past the highest index, whatever order the turns are added in: index 1
    // alone gives 2.
    r.turn_count = std::max(r.turn_count, index + 1);
    ASSERT_TRUE(store::store_session_put(*fx.store, id, r.project, *r.write_json()).has_value());
    ASSERT_TRUE(store::testing::put_turn(*fx.store, id, index, t).has_value());
  }
  ToolResult run(std::string_view action, const char* input) { return adapter().call(action, *parse_json(input), {}); }
  ConversationsAdapter adapter() { return ConversationsAdapter("p", "current", fx.store); }
  // Needs a successful result, so tests assert has_value first.
  std::vector<std::string> hit_ids(const ToolResult& r) {
    std::vector<std::string> out;
    for (const auto& h : r->value["hits"]) out.push_back(h["conversation"].get<std::string>());
    return out;
  }

  testing::StoreFixture fx;
  std::map<std::string, SessionRecord> records;
};

TEST_F(RecallTest, SearchScoresTitlesTwiceAndPrefersNewerTurns) {
  // This chat is the newest of the three yet has to come second, which shows that score outranks
  // recency. The doubled "invoice" in its title counts once.
  chat("aaa-title-only", "invoice invoice templates", "p", 3);
  chat("bbb-both", "invoice template", "p", 2);
  turn("bbb-both", 0, "where is the invoice", "in docs");
  turn("bbb-both", 1, "and the invoice again", "same place");
  chat("ccc-none", "holiday photos", "p", 1);
  save();
  auto r = run("conversations.search", R"({"query":"invoice template"})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // bbb: title 2 words × 2 + turn 1 = 5; aaa: title 2 × 2 = 4.
  EXPECT_THAT(hit_ids(r), ElementsAre("bbb-both", "aaa-title-only"));
  const Json& first = r->value["hits"][0];
  // Both turns share just "invoice" with the query, so the tie goes to the later one.
  EXPECT_EQ(first["turn"], 1);
  EXPECT_EQ(first["snippet"], "Person: and the invoice again Reply: same place");
  EXPECT_EQ(first["date"], "2023-11-14");
  // No turn matched here, so the snippet is the title and the turn field is left out.
  EXPECT_FALSE(r->value["hits"][1].contains("turn"));
  EXPECT_EQ(r->value["hits"][1]["snippet"], "invoice invoice templates");
}

TEST_F(RecallTest, OnlyOtherPlainConversationsOfTheProject) {
  chat("current", "deploy notes");
  chat("other-project", "deploy notes", "q");
  // Sets the binding through the returned reference before save stores it; each of these three
  // chats breaks a different condition of eligible.
  chat("work", "deploy notes").work_item = "w1";
  chat("scoped", "deploy notes").execution_scope = "e1";
  chat("managed", "deploy notes").execution_managed = true;
  chat("plain", "deploy notes");
  save();
  auto r = run("conversations.search", R"({"query":"deploy"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(hit_ids(r), ElementsAre("plain"));
  EXPECT_EQ(run("conversations.read", R"({"conversation":"current"})").error().text(),
            "tool error: that is this conversation: its recent turns are already here");
  // These ids do exist in the store, yet each gets the answer an unknown id would get.
  for (const char* id : {"other-project", "work", "scoped", "managed"}) {
    EXPECT_EQ(run("conversations.read", (std::string(R"({"conversation":")") + id + "\"}").c_str()).error().text(),
              std::string("tool error: no other conversation `") + id + "` here; use an id from conversations.search");
  }
}

TEST_F(RecallTest, TheToolsApplyToAPlainChatOnceAnotherChatOfTheProjectHasTurns) {
  chat("current", "notes");
  chat("empty", "notes");
  chat("elsewhere", "notes", "q");
  turn("elsewhere", 0, "hi", "hello");
  turn("current", 0, "hi", "hello");
  save();
  ASSERT_TRUE(store::store_session_put(*fx.store, "broken", "p", Json::object({{"id", "broken"}})).has_value());
  // Uses EXPECT because ASSERT returns without a value and so cannot stand in a lambda that
  // returns bool.
  auto applies = [&](const SessionRecord& r) {
    auto answer = conversation_recall_applies(*fx.store, r);
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(false);
  };
  // Only its own turns, an empty chat, another project's and an unreadable
  // record: no.
  EXPECT_FALSE(applies(records["current"]));
  // The only change since the check above: a second readable chat of project "p" now has a turn,
  // and the answer flips to true.
  turn("empty", 0, "where are the notes", "in docs");
  save();
  EXPECT_TRUE(applies(records["current"]));
  struct Case {
    const char* name;
    void (*bind)(SessionRecord&);
  };
  for (const Case& c : {Case{"work item", [](SessionRecord& r) { r.work_item = "w1"; }},
                        Case{"execution scope", [](SessionRecord& r) { r.execution_scope = "e1"; }},
                        Case{"managed", [](SessionRecord& r) { r.execution_managed = true; }}}) {
    // Works on a copy, so one case's binding does not carry over into the next.
    SessionRecord bound = records["current"];
    c.bind(bound);
    EXPECT_FALSE(applies(bound)) << c.name;
  }
}

TEST_F(RecallTest, InputChecks) {
  struct Case {
    const char* action;
    const char* input;
    const char* error;
  };
  // No chat is stored here. The bad turn values still give an input error rather than "no other
  // conversation", because read checks turn before it looks up the id. Likewise "limit" is refused
  // before the query is looked at.
  const Case cases[] = {
      {"conversations.search", R"({"query":"is a it"})", "invalid input for `conversations.search`: the query has no words to match"},
      {"conversations.search", R"({"query":5})", "invalid input for `conversations.search`: query must be text"},
      {"conversations.search", R"({"query":"x","limit":3})", "invalid input for `conversations.search`: unknown field"},
      {"conversations.read", R"({"conversation":""})", "invalid input for `conversations.read`: conversation must be an id from conversations.search"},
      {"conversations.read", R"({"conversation":"x","turn":-1})", "invalid input for `conversations.read`: turn must be a number from 0"},
      {"conversations.read", R"({"conversation":"x","turn":"1"})", "invalid input for `conversations.read`: turn must be a number from 0"},
      {"conversations.other", R"({})", "unknown action: conversations.other"},
  };
  for (const auto& c : cases) {
    auto r = run(c.action, c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST_F(RecallTest, ReadFindsAUniquePrefixOnly) {
  chat("abc-1", "first");
  chat("abc-2", "second");
  // The percent sign is part of the id. The lookups below with "a%c" and "a_c" check that the
  // prefix is matched literally: as wildcards, "a%c" would fit all three chats and "a_c" would fit
  // both abc ones.
  chat("a%c-3", "third");
  turn("abc-1", 0, "hello", "hi");
  save();
  auto r = run("conversations.read", R"({"conversation":"abc-1","turn":0})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(print_json(r->value),
            R"({"conversation":"abc-1","title":"first","date":"2023-11-14","turns":1,"text":"Person: hello\nReply: hi","turn":0})");
  EXPECT_TRUE(run("conversations.read", R"({"conversation":"abc-1","turn":null})").has_value());
  // Two chats start with "abc", so the prefix is ambiguous and finds nothing.
  EXPECT_EQ(run("conversations.read", R"({"conversation":"abc"})").error().text(),
            "tool error: no other conversation `abc` here; use an id from conversations.search");
  EXPECT_EQ(run("conversations.read", R"({"conversation":"a%c"})")->value["conversation"], "a%c-3");
  EXPECT_FALSE(run("conversations.read", R"({"conversation":"a_c"})").has_value());
  EXPECT_EQ(run("conversations.read", R"({"conversation":"abc-1","turn":4})").error().text(),
            "tool error: conversation `abc-1` has no turn 4; it has 1 turns, numbered from 0");
}

TEST_F(RecallTest, SummariesOfGistsAndTurns) {
  // The double space checks that gist lines have their whitespace collapsed.
  chat("gists-only", "g").gists = {"older  work", "newer work"};
  chat("turns-only", "t");
  turn("turns-only", 0, "q0", "a0");
  turn("turns-only", 1, "q1", "a1");
  save();
  EXPECT_EQ(run("conversations.read", R"({"conversation":"gists-only"})")->value["text"],
            "Earlier, in short:\n- older work\n- newer work\n\n");
  // The turns are gathered newest first but must be printed oldest first.
  EXPECT_EQ(run("conversations.read", R"({"conversation":"turns-only"})")->value["text"],
            "[turn 0] Person: q0\nReply: a0\n\n[turn 1] Person: q1\nReply: a1\n\n");
}

TEST(RecallRender, TextsForTheModel) {
  auto read = recall_render("conversations.read", *parse_json(R"({"conversation":"c1","title":"T","date":"2025-01-02","turns":3,"text":"body"})"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->text, "Chat c1 \"T\" (2025-01-02):\nbody");
  EXPECT_THAT(read->conversations, ElementsAre("c1"));
  // The second hit has no turn, so its line must show the date alone.
  auto search = recall_render("conversations.search", *parse_json(
      R"({"hits":[{"conversation":"c1","title":"T","date":"d","snippet":"s","turn":2},{"conversation":"c2","title":"U","date":"e","snippet":"x"}]})"));
  EXPECT_EQ(search->text,
            "Earlier chats that match (conversations.read opens one):\n- c1 \"T\" (d, turn 2): s\n- c2 \"U\" (e): x\n");
  EXPECT_THAT(search->conversations, ElementsAre("c1", "c2"));
  EXPECT_EQ(recall_render("conversations.search", *parse_json(R"({"hits":[]})"))->text, "No earlier chat matches.");
  EXPECT_FALSE(recall_render("files.read", Json::object()).has_value());
}

}  // namespace
}  // namespace qiv::runtime::harness
