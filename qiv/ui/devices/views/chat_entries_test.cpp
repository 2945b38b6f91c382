/*
 * Checks the entry builders, model lookups, time text and error texts against literal
 * expectations. Most entries are compared as printed JSON, so a changed key order or default fails
 * as surely as a wrong value. Inputs are mainly short JSON literals with keys left out, emptied or
 * given the wrong type, and agents and threads are filled in field by field. The tests share no
 * fixture and can run in any order.
 */
#include "qiv/ui/devices/views/chat_entries.hpp"

#include <gtest/gtest.h>

#include "qiv/ui/error_test_support.hpp"

namespace qiv::ui {
namespace {

Json parsed(std::string_view text) { return parse_json(text).value(); }

TEST(ChatEntries, SessionEntriesFillWhatTheSummaryLacks) {
  // The first row has its id and project name at the top level and an empty title. The second
  // takes both from nested objects and has participants that are no list. The third gives the
  // project as plain text, which is ignored, and has no id at all.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"id":"s1","title":"","project_name":"Notes","updated_at":"2026-01-02T03:04:05+01:00","participants":["a"]})",
       R"({"id":"s1","title":"New chat","project":"Notes","computer":"This computer","updatedAt":"2026-01-02T03:04:05+01:00","preview":"","participants":["a"],"unread":false})"},
      {R"({"session":{"id":"s2"},"project":{"name":"P"},"participants":"x"})",
       R"({"id":"s2","title":"New chat","project":"P","computer":"This computer","updatedAt":"1970-01-01T00:00:00Z","preview":"","participants":null,"unread":false})"},
      {R"({"title":"T","project":"P"})",
       R"({"id":"","title":"T","project":"QIV","computer":"This computer","updatedAt":"1970-01-01T00:00:00Z","preview":"","participants":null,"unread":false})"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(print_json(session_chat_entry(parsed(in))), out) << in;
}

TEST(ChatEntries, WorkingEntry) {
  // Empty title and empty input are treated differently: the title gets its default, the step
  // stays empty. Without a session the id is just the prefix.
  EXPECT_EQ(print_json(working_entry(parsed(R"({"title":"","input":""})"))),
            R"({"id":"working-","title":"Working","step":"","teammate":"QIV","computer":"This computer","elapsedSeconds":0,"phase":"working","chatId":""})");
  // An input of another type counts as missing, so the step gets the default here.
  EXPECT_EQ(working_entry(parsed(R"({"session":"s","title":"T","input":5})"))["step"], "Working");
}

TEST(ChatEntries, AttentionItemsAsResultsAndRequests) {
  // The numeric id comes out as text, and the empty title is kept because only a missing one is
  // replaced.
  EXPECT_EQ(print_json(attention_result_entry(parsed(R"({"id":42,"title":"","at_ms":1500,"line":"done"})"))),
            R"({"id":"42","title":"","project":"QIV","createdAt":"1970-01-01T00:00:01.5Z","kind":"text","byteCount":null,"previewText":"done","downloadPath":null})");
  // A missing time, a negative one and a fractional one all land on the epoch.
  for (const std::string_view at : {R"({})", R"({"at_ms":-1})", R"({"at_ms":1.5})"}) {
    const Json entry = attention_result_entry(parsed(at));
    EXPECT_EQ(entry["createdAt"], "1970-01-01T00:00:00Z") << at;
    EXPECT_EQ(entry["id"], "null");
    EXPECT_EQ(entry["title"], "Result");
  }
  // The null line gives way to the request text. The four choices cover a missing decision, a
  // missing label, an element that is no object, and a capitalised "Deny", which is kept as
  // written and is not destructive.
  EXPECT_EQ(
      print_json(attention_request_entry(parsed(
          R"({"id":"q","line":null,"request":"rm -rf","project":"p1","choices":[{"label":"No"},{"decision":"allow_once"},7,{"decision":"Deny","label":""}]})"))),
      R"({"id":"q","kind":"approval","title":"QIV needs your answer","detail":"rm -rf","teammate":"QIV","project":"p1","computer":"This computer","choices":[)"
      R"({"decision":"deny","label":"No","systemImage":null,"destructive":true},)"
      R"({"decision":"allow_once","label":"Choose","systemImage":null,"destructive":false},)"
      R"({"decision":"deny","label":"Choose","systemImage":null,"destructive":true},)"
      R"({"decision":"Deny","label":"","systemImage":null,"destructive":false}]})");
  // Here `place` supplies the project, an empty title survives, and choices that are no array come
  // out as an empty list.
  const Json bare = attention_request_entry(parsed(R"({"title":"","choices":"x","agent":"scout","place":"Notes","runtime":"desk"})"));
  EXPECT_EQ(print_json(bare),
            R"({"id":"null","kind":"approval","title":"","detail":"Review this request.","teammate":"scout","project":"Notes","computer":"desk","choices":[]})");
}

TEST(ChatEntries, AgentEntriesAndThreads) {
  AgentEntry entry;
  entry.project.id = "p1";
  entry.project.name = "Notes";
  entry.agent.name = "scout";
  entry.agent.spec.role = "finds things";
  entry.agent.created_ms = 2'000;
  entry.agent.updated_ms = 1'000;  // before it was created: the creation time shows
  EXPECT_EQ(print_json(agent_chat_entry(entry)),
            R"({"id":"agent:p1:scout","title":"scout","project":"Notes","computer":"This computer","updatedAt":"1970-01-01T00:00:02Z","preview":"finds things","participants":["scout"],"unread":false,"agent":{"name":"scout","role":"finds things"}})");
  // With a title and description set, the name and role no longer stand in for them.
  entry.agent.spec.title = "Scout";
  entry.agent.spec.description = "Looks around";
  const Json titled = agent_chat_entry(entry);
  EXPECT_EQ(titled["title"], "Scout");
  EXPECT_EQ(titled["preview"], "Looks around");

  orchestrate::AgentThread thread;
  thread.id = "s9";
  thread.title = "Find the file";
  thread.updated_at = Timestamp::from_civil(2026, 3, 4, 5, 6, 7);
  // The civil fields are local time at this offset: 05:06:07 is written unchanged with +02:00
  // behind it, not converted to UTC.
  thread.updated_at.offset_hours = 2;
  auto made = agent_thread_chat_entry(entry, thread);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(print_json(*made),
            R"({"id":"s9","title":"Find the file","project":"Notes","computer":"This computer","updatedAt":"2026-03-04T05:06:07+02:00","preview":"Find the file","participants":["scout"],"unread":false,"agent":{"name":"scout","role":"finds things"}})");
  // A five-digit year has no RFC 3339 form, so the whole entry is refused instead of getting the
  // epoch default that time_text_from_ms would use.
  thread.updated_at.year = 10'000;
  EXPECT_FALSE(agent_thread_chat_entry(entry, thread));
}

TEST(ChatEntries, TimeTextFromMs) {
  // 120 ms loses its trailing zero, while 7 ms keeps its leading ones. The 2286 row lies beyond
  // what 64-bit nanoseconds can hold and so exercises the shift by 400 years. The last three rows
  // sit on either side of the year 10000 and at the largest input, which must be caught before the
  // signed cast.
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1'500, "1970-01-01T00:00:01.5Z"},
      {120, "1970-01-01T00:00:00.12Z"},
      {7, "1970-01-01T00:00:00.007Z"},
      {1'767'225'600'000, "2026-01-01T00:00:00Z"},
      {9'999'999'999'999, "2286-11-20T17:46:39.999Z"},
      {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
      {253'402'300'800'000, "1970-01-01T00:00:00Z"},
      {UINT64_MAX, "1970-01-01T00:00:00Z"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(time_text_from_ms(ms), text) << ms;
}

TEST(ChatEntries, ModelChoices) {
  // "sonnet" stands in both groups with different options, and one id contains "@" itself; the
  // cases below depend on both.
  const std::vector<ModelGroup> groups = {
      {"Anthropic", {{"claude@work", "Claude at work", {}}, {"sonnet", "Sonnet", {{"fast", "Fast"}}}}},
      {"Other", {{"sonnet", "Sonnet again", {{"slow", "Slow"}}}}},
  };
  using Parsed = std::optional<std::pair<std::string, std::optional<std::string>>>;
  // The whole id matches, so "work" is not taken for an option.
  EXPECT_EQ(model_choice_parse(groups, "claude@work"), (Parsed{{"claude@work", std::nullopt}}));
  EXPECT_EQ(model_choice_parse(groups, "sonnet@fast"), (Parsed{{"sonnet", "fast"}}));
  // The first "sonnet" has no "slow", so parsing goes on and finds it in the second group.
  EXPECT_EQ(model_choice_parse(groups, "sonnet@slow"), (Parsed{{"sonnet", "slow"}}));
  // Nothing follows the "@", and no option here has an empty name.
  EXPECT_EQ(model_choice_parse(groups, "sonnet@"), std::nullopt);
  EXPECT_EQ(model_choice_parse(groups, "opus"), std::nullopt);
  EXPECT_EQ(model_choice_display(groups, "sonnet", std::nullopt), "Anthropic \u00b7 Sonnet");
  EXPECT_EQ(model_choice_display(groups, "sonnet", "fast"), "Anthropic \u00b7 Sonnet \u00b7 Fast");
  // Found in the first group without that option: none, whatever later groups hold.
  EXPECT_EQ(model_choice_display(groups, "sonnet", "slow"), std::nullopt);
  // The model exists but has no options, so asking for one gives nothing rather than the bare
  // label.
  EXPECT_EQ(model_choice_display(groups, "claude@work", "x"), std::nullopt);
  EXPECT_EQ(model_choice_display(groups, "opus", std::nullopt), std::nullopt);
}

TEST(ChatEntries, TerminalTexts) {
  EXPECT_EQ(terminal_result_text(parsed(R"({"id":"t1"})"), "id").value(), "t1");
  // Empty text, a number, a missing key and a value that is no object must all give the same
  // error.
  for (const std::string_view in : {R"({"id":""})", R"({"id":3})", R"({})", R"([])"}) {
    EXPECT_EQ(terminal_result_text(parsed(in), "id").error(), "Terminal did not return id") << in;
  }
  EXPECT_EQ(integer_text_error(IntegerTextFailure::empty), "cannot parse integer from empty string");
  EXPECT_EQ(integer_text_error(IntegerTextFailure::too_large), "number too large to fit in target type");
}

}  // namespace
}  // namespace qiv::ui
