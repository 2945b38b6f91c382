// The JSON form of orchestrator events.
#include "qiv/orchestrate/state/event.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/records/record_test_support.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"

namespace qiv::orchestrate {
namespace {

using testing::json;

// Pins the JSON text of an event in both directions. event_of puts a kind into one fixed envelope
// and written prints the result, so the writing test can state each kind's text exactly and then
// send it through read_orch_event and back. The reading test goes the other way: it feeds
// hand-written texts to the reader, including shapes the writer does not produce, and expects
// either a kind's tag or an exact error message. Nothing here opens a store or an orchestrator.
OrchEvent event_of(EventKind kind) { return OrchEvent{7, 1700000000000, "p1", std::move(kind)}; }

// A failed write is recorded as a test failure and answered with an empty text, so the caller's
// comparison fails too instead of the test reading a value that is not there.
std::string written(const OrchEvent& event) {
  auto value = write_orch_event(event);
  EXPECT_TRUE(value) << value.error().message;
  return value ? print_json(*value) : "";
}

TEST(OrchEventForm, WritesTheEnvelopeThenTheKindAndReadsBackTheSame) {
  Usage usage;
  // One counter is enough: the expected usage text shows that the counters left alone are written
  // as 0, not left out.
  usage.prompt_tokens = 5;
  struct Case {
    EventKind kind;
    std::string text;  // after the envelope
  };
  // Optional fields do not all behave alike when empty. A message without a task is written with
  // "task":null, but a message without a thread has no thread key at all; a missing parent of a
  // task and a missing chat of a board are written as null too.
  const Case cases[] = {
      {ev::TaskQueued{"t1", "the agent is busy"}, R"("type":"task_queued","task":"t1","reason":"the agent is busy")"},
      {ev::TaskCreated{"t1", "scout", AgentOrigin{"lead", "t0"}, std::nullopt, "find it", {}},
       R"("type":"task_created","task":"t1","owner":"scout","origin":{"by":"agent","agent":"lead","task":"t0"},)"
       R"("parent":null,"objective":"find it","after":[])"},
      {ev::Message{"lead", "scout", std::nullopt, "hi", true, std::nullopt},
       R"("type":"message","from":"lead","to":"scout","task":null,"text":"hi","delivered":true)"},
      {ev::Message{"user", "scout", "t1", "hi", false, "th-2"},
       R"("type":"message","from":"user","to":"scout","task":"t1","text":"hi","delivered":false,"thread":"th-2")"},
      {ev::AgentState{"scout", AgentState::suspended}, R"("type":"agent_state","agent":"scout","state":"suspended")"},
      {ev::TaskFinished{"t1", TaskState::failed, std::nullopt, "boom", usage, 42},
       R"("type":"task_finished","task":"t1","state":"failed","result":null,"error":"boom",)"
       R"("usage":{"prompt_tokens":5,"completion_tokens":0,"cached_tokens":0,"model_calls":0,"tool_calls":0,)"
       R"("steps":0,"measured":true},"run_ms":42)"},
      {ev::RulesApplied{"t1", {RuleRef{"house", 2, "r1"}}, 3},
       R"("type":"rules_applied","task":"t1","applied":[{"set":"house","version":2,"id":"r1"}],"held_back":3)"},
      {ev::Agent{"t1", "scout", runtime::event::Step{3}},
       R"("type":"agent","task":"t1","agent":"scout","event":{"type":"step","index":3})"},
      {ev::Board{orchestrate::Board{"b1", "p1", "Ship", "", std::nullopt, 5}, "user"},
       R"("type":"board","board":{"id":"b1","project":"p1","goal":"Ship","by":"","chat":null,"created_ms":5},"by":"user")"},
      {ev::Session{"scout", model::SessionEvent{"session/c1", std::nullopt, 120, 5,
                                                model::SessionOpened{model::OpenReason::first, 120}}},
       R"("type":"session","agent":"scout","event":{"lane":"session/c1","vendor":null,"context_tokens":120,)"
       R"("at_ms":5,"kind":"opened","reason":"first","sent_tokens":120})"},
      {ev::Unscheduled{"s1", "", ""}, R"("type":"unscheduled","schedule":"s1","agent":"","says":"")"},
      {ev::Automation{"a1", std::nullopt}, R"("type":"automation","automation":"a1","run":null)"},
  };
  for (const auto& c : cases) {
    const auto event = event_of(c.kind);
    const std::string text = written(event);
    // The envelope text repeats the values that event_of sets, so the two must be changed
    // together.
    EXPECT_EQ(text, R"({"seq":7,"at_ms":1700000000000,"project":"p1",)" + c.text + "}");
    auto back = read_orch_event(json(text));
    ASSERT_TRUE(back) << back.error().message;
    // Equality is judged by writing the event that was read back: the second text must match the
    // first to the letter.
    EXPECT_EQ(written(*back), text);
    EXPECT_EQ(testing::written_type(back->kind), testing::written_type(c.kind));
  }
}

TEST(OrchEventForm, ReadingRules) {
  struct Case {
    const char* text;
    const char* outcome;  // the tag read, or the error
  };
  // A type given as a number counts the kinds from 0 in the order of the list in the
  // unknown-variant message: 3 is task_created, 26 is group and 27 is the last, so 28 is refused.
  // Missing keys differ by field: a task_created without parent reads, one without after fails,
  // and a task_finished without result and error gets as far as reporting usage. The attempt of
  // 4294967296 is one more than a u32 holds.
  const Case cases[] = {
      // Keys in any order; unknown keys skipped; the kind's position for its tag.
      {R"({"task":"t","type":"task_queued","reason":"r","project":"p","at_ms":1,"seq":2,"note":[1]})", "task_queued"},
      {R"({"seq":1,"at_ms":2,"project":"p","type":3,"task":"t","owner":"o","origin":{"by":"external"},"objective":"x","after":[]})",
       "task_created"},
      {R"({"seq":1,"at_ms":2,"project":"p","type":26,"group":"g"})", "group"},
      // unscheduled reads missing agent and says as empty texts.
      {R"({"seq":1,"at_ms":2,"project":"p","type":"unscheduled","schedule":"s"})", "unscheduled"},
      // The envelope is checked first, in its own order.
      {R"({"seq":1,"at_ms":2,"type":"task_queued","task":"t","reason":"r"})", "missing field `project`"},
      {R"({"at_ms":2,"project":"p"})", "missing field `seq`"},
      {R"({"seq":1,"at_ms":2,"project":"p"})", "missing field `type`"},
      {R"({"seq":1,"at_ms":2,"project":"p","type":28})",
       "invalid value: integer `28`, expected variant index 0 <= i < 28"},
      {R"({"seq":1,"at_ms":2,"project":"p","type":"Task_queued","task":"t","reason":"r"})",
       "unknown variant `Task_queued`, expected one of `automation`, `agent_spawned`, `agent_state`, `task_created`, "
       "`task_queued`, `task_started`, `delegated`, `task_waiting`, `task_resumed`, `asked`, `answered`, `message`, "
       "`rules_applied`, `agent`, `session`, `artifact_produced`, `task_retry`, `budget_exceeded`, `task_finished`, "
       "`scheduled`, `work`, `work_removed`, `board`, `board_removed`, `posted`, `schedule_changed`, `group`, "
       "`unscheduled`"},
      {R"({"seq":1,"at_ms":2,"project":"p","type":"task_created","task":"t","owner":"o","origin":{"by":"external"},"objective":"x"})",
       "missing field `after`"},
      {R"({"seq":1,"at_ms":2,"project":"p","type":"message","from":"a","to":"b","text":"x"})",
       "missing field `delivered`"},
      {R"({"seq":1,"at_ms":2,"project":"p","type":"task_started","task":"t","agent":"a","attempt":4294967296,"model":"m","brief_tokens":1})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"seq":1,"at_ms":2,"project":"p","type":"task_finished","task":"t","state":"done","run_ms":1})",
       "missing field `usage`"},
      {R"([1,2,"p","group","g"])", "invalid type: sequence, expected struct OrchEvent"},
      {R"({"seq":1,"at_ms":2,"project":"p","type":"agent_state","agent":"a","state":"Running"})",
       "unknown variant `Running`, expected one of `idle`, `running`, `waiting`, `suspended`, `terminated`"},
      {R"({"seq":1,"at_ms":2,"project":"p","type":"scheduled","schedule":"s","agent":"a","objective":"o"})",
       "missing field `says`"},
      {R"({"seq":1,"at_ms":2,"project":"p","type":"board_removed","board":"b","goal":"g","members":[1]})",
       "board_removed"},
      {R"({"seq":1,"at_ms":2,"project":"p","type":"posted","session":"s","task":null,"post":{}})",
       "invalid type: null, expected a string"},
      // Inside an event, an over-long usage array says how many it took.
      {R"({"seq":1,"at_ms":2,"project":"p","type":"task_finished","task":"t","state":"done","result":null,"error":null,"usage":[1,2,3,4,5,6,true,0,0,1],"run_ms":1})",
       "invalid length 10, expected 9 elements in sequence"},
      // A turn event's tag may be its position inside an event.
      {R"({"seq":1,"at_ms":2,"project":"p","type":"agent","task":"t","agent":"a","event":{"type":2,"index":3}})",
       "agent"},
  };
  for (const auto& c : cases) {
    auto read = read_orch_event(json(c.text));
    // One comparison serves both outcomes: the tag when the text was read, the message when it was
    // not. A case that fails where it should read thus shows its error in the output.
    EXPECT_EQ(read ? testing::written_type(read->kind) : read.error().message, c.outcome) << c.text;
  }
}

TEST(OrchEventForm, AMessageWithoutThreadOrTaskReadsWithNeither) {
  // Neither key is in the text. That is accepted for these two fields, whereas the table above
  // expects an error when delivered is missing.
  auto read = read_orch_event(
      json(R"({"seq":1,"at_ms":2,"project":"p","type":"message","from":"a","to":"b","text":"x","delivered":false})"));
  ASSERT_TRUE(read) << read.error().message;
  const auto& message = std::get<ev::Message>(read->kind);
  EXPECT_FALSE(message.task);
  EXPECT_FALSE(message.thread);
}

}  // namespace
}  // namespace qiv::orchestrate
