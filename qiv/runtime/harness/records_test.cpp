/*
 * Checks the small records a turn passes around: chat messages, notes, note kinds, model roles and
 * the reading of one text field out of JSON. Each test builds its record through the public helper
 * and compares the fields. The tests share no state, so they can run in any order.
 */
#include "qiv/runtime/harness/records.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "qiv/core/json.hpp"

namespace qiv::runtime::harness {
namespace {

TEST(HarnessRecords, UserMessageKeepsEmptyTextAndHasNoToolFields) {
  const ChatMessage m = user_message("");
  EXPECT_EQ(m.role, ChatRole::user);
  EXPECT_EQ(m.content, "");
  EXPECT_TRUE(m.tool_calls.empty());
  EXPECT_TRUE(m.pictures.empty());
  EXPECT_FALSE(m.tool_call_id.has_value());
  EXPECT_FALSE(m.name.has_value());
}

TEST(HarnessRecords, ToolResultAnswersTheCallEvenWithAnEmptyId) {
  const Call call{"", "files.read", Json::object()};
  const ChatMessage m = tool_result_message(call, "the text");
  EXPECT_EQ(m.role, ChatRole::tool);
  EXPECT_EQ(m.content, "the text");
  ASSERT_TRUE(m.tool_call_id.has_value());
  // An empty call id still yields a set tool_call_id holding "". If it were dropped, the message
  // would no longer say that it answers a call.
  EXPECT_EQ(*m.tool_call_id, "");
  EXPECT_EQ(m.name, std::optional<std::string>("files.read"));
  EXPECT_TRUE(m.tool_calls.empty());
}

TEST(HarnessRecords, NotesMadeTogetherHaveDistinctUuidIds) {
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    const Note n = Note::make(NoteKind::finding, "body", Author::agent);
    ASSERT_EQ(n.id.size(), 36U);
    // In the 8-4-4-4-12 layout of a UUID, index 14 (8 + 1 + 4 + 1) is the version digit, and 4
    // marks a random UUID.
    EXPECT_EQ(n.id[14], '4');
    EXPECT_TRUE(n.cites_invocations.empty());
    EXPECT_TRUE(n.cites_artifacts.empty());
    ids.insert(n.id);
  }
  // The set drops duplicates, so 50 entries after 50 inserts mean that no id came twice.
  EXPECT_EQ(ids.size(), 50U);
}

TEST(HarnessRecords, NoteJsonKeepsFieldOrderAndReadsBack) {
  Note n = Note::make(NoteKind::next_step, "try again", Author::agent);
  n.cites_invocations = {"inv1"};
  // A fixed time makes the expected text constant except for the id, which is spliced in from the
  // note.
  n.created_at = Timestamp::from_civil(2025, 3, 1, 12);
  const std::string text = *rec::try_write_text(n);
  EXPECT_EQ(text, "{\"id\":\"" + n.id +
                      "\",\"kind\":\"next_step\",\"body\":\"try again\",\"author\":\"agent\","
                      "\"cites_invocations\":[\"inv1\"],\"cites_artifacts\":[],\"created_at\":\"2025-03-01T12:00:00Z\"}");
  auto back = rec::read_text<Note>(text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_TRUE(rec::equal(*back, n));
}

// Pins the numeric values of three kinds, so inserting or reordering enumerators before them fails
// here.
TEST(HarnessRecords, NoteKindValuesByPosition) {
  EXPECT_EQ(note_kind_name(static_cast<NoteKind>(8)), "note");
  EXPECT_EQ(note_kind_name(static_cast<NoteKind>(4)), "finding");
  EXPECT_EQ(note_kind_name(static_cast<NoteKind>(0)), "hypothesis");
}

TEST(HarnessRecords, JsonStringFieldReadsOnlyTexts) {
  struct Case {
    const char* json;
    const char* want;
  };
  const Case cases[] = {
      {R"({"kind":5})", ""},           {R"({"kind":"finding"})", "finding"}, {R"(["kind"])", ""},
      {R"({"kind":null})", ""},        {R"({"other":"x"})", ""},             {R"({"kind":["a"]})", ""},
      {R"({"kind":""})", ""},          {R"("kind")", ""},
  };
  for (const auto& c : cases) {
    // The parse result is dereferenced unchecked, so each row must be valid JSON. A missing field,
    // a non-text value and a document that is no object all read as "".
    EXPECT_EQ(json_string_field(*parse_json(c.json), "kind"), c.want) << c.json;
  }
}

TEST(HarnessRecords, RolesPickTheirClient) {
  struct Case {
    ModelRole role;
    const char* name;
    bool strong;
  };
  const Case cases[] = {{ModelRole::classify, "classify", false}, {ModelRole::plan, "plan", false},
                        {ModelRole::summarize, "summarize", false}, {ModelRole::select, "select", false},
                        {ModelRole::extract, "extract", false},   {ModelRole::reason, "reason", true},
                        {ModelRole::synthesize, "synthesize", true}, {ModelRole::critic, "critic", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(model_role_name(c.role), c.name);
    EXPECT_EQ(model_role_uses_strong_client(c.role), c.strong) << c.name;
  }
}

}  // namespace
}  // namespace qiv::runtime::harness
