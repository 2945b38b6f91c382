/*
 * Exercises the schedule tool against a real orchestrator and store, with a clock that the tests
 * move by hand. Each test builds a call context, sends JSON through schedule_tool_call, and checks
 * both the exact answer text and what was left behind: the stored schedule record, the agent made
 * for it, or the agents reported as ended. Runs are created but never carried out, since the
 * dispatch hook does nothing. Many expected texts hold times worked out from one fixed moment in
 * UTC, so the start time, the computer's zone and the expected strings have to change together.
 */
#include "qiv/orchestrate/schedules/schedule_tool.hpp"

#include <gtest/gtest.h>

#include "qiv/core/time_zone.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/schedules/operations.hpp"
#include "qiv/orchestrate/schedules/schedule_store.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/schedules.hpp"
#include "qiv/orchestrate/admission/admit.hpp"
#include "qiv/orchestrate/execution/spawn_agent.hpp"

namespace qiv::orchestrate {
namespace {

using testing::add_agent;
using testing::add_task;
using testing::agent_of;
using testing::task_of;

// In milliseconds. Expected answers are counted from here: "next Wed 09:00" is the first weekday
// 09:00 after Tuesday 22:13, and an hourly schedule made now shows "next Tue 23:13".
constexpr std::uint64_t kToolNow = 1'700'000'000'000;  // Tue 2023-11-14 22:13:20Z

// Holds one orchestrator with a live agent, `writer`, and a terminated one, `old`. Agents are
// really made, through spawn_agent, but ending one is only noted in ended_.
class ScheduleTool : public testing::ExecFixture {
 protected:
  void SetUp() override {
    ExecFixture::SetUp();
    // The tests look schedules up under project "p1", so this record has to carry that name.
    ASSERT_TRUE(store::store_project_put(*store_, testing::project_named("p1")));
    // Reports success without starting anything, so a task made by run_now stays unfinished. The
    // refusal of a second run in ChangesAnswerWithTheState depends on this.
    hooks_->dispatch_ready = [](Orchestrator&, const std::string&) -> std::expected<void, OrchError> { return {}; };
    auto c = config();
    c.models = models_;
    c.hooks = hooks_;
    orch_ = *Orchestrator::open(std::move(c));
    auto writer = agent_of("writer");
    // The spaces around the role are deliberate input: answers must show it trimmed, as "writer
    // (drafts)".
    writer.spec.role = "  drafts  ";
    add_agent(*orch_, writer);
    // A terminated agent must be refused as a target exactly like an unknown one, and must be
    // missing from the "Agents:" list.
    add_agent(*orch_, agent_of("old", AgentState::terminated));
    services_.runs = schedule_dispatch_services();
    // Records the name and leaves the agent in the orchestrator, so a test can tell that an end
    // was asked for but not that the agent is gone.
    services_.end_agent = [this](Orchestrator&, const std::string& agent) -> std::expected<void, OrchError> {
      ended_.push_back(agent);
      return {};
    };
    services_.make_agent = [](Orchestrator& orch, AgentSpec spec) { return spawn_agent(orch, std::move(spec)); };
  }

  // Takes the chat agent first and the chat second, the reverse of their order in
  // ScheduleToolContext. With no arguments it stands for a caller outside a chat, which the chat
  // limits do not bind. The zone is left empty, so the computer's zone applies.
  ScheduleToolContext context(std::optional<std::string> chat_agent = std::nullopt,
                              std::optional<std::string> chat = std::nullopt) {
    return ScheduleToolContext{orch_, std::move(chat), std::nullopt, std::move(chat_agent), false};
  }

  // Flattens success and failure into one string, the answer's JSON or "error " and the message,
  // so that a whole outcome can be compared at once.
  std::string call(const ScheduleToolContext& cx, std::string_view action, const Json& input) {
    auto answer = schedule_tool_call(cx, services_, action, input);
    return answer ? answer->dump() : "error " + answer.error().text();
  }
  // For calls that must succeed. A failure is recorded with the error text, which is evaluated
  // only in that case, and the test goes on with a null Json.
  Json ok(const ScheduleToolContext& cx, std::string_view action, const Json& input) {
    auto answer = schedule_tool_call(cx, services_, action, input);
    EXPECT_TRUE(answer) << answer.error().text();
    return answer ? *answer : Json();
  }

  // Pins the computer's zone to UTC so that results do not depend on the machine. Declared before
  // orch_, it is also destroyed after it.
  tz::ScopedComputerZone computer_{*tz::find_zone("UTC")};
  std::shared_ptr<OpeningHooks> hooks_ = std::make_shared<OpeningHooks>();
  std::shared_ptr<Orchestrator> orch_;
  ScheduleToolServices services_;
  std::vector<std::string> ended_;
};

// The empty object lacks both a timing and an objective and gets the timing message, so timing is
// looked for first. Days and a zone alone are no timing, and an every_minutes that is negative or
// a string counts as not given.
TEST_F(ScheduleTool, NewScheduleRefusalsInOrder) {
  const std::string bad = "error invalid input for `agents.schedule`: ";
  struct Case {
    Json input;
    std::string answer;
  };
  const Case cases[] = {
      {Json::object(), "say when: at (HH:MM, with days or a date), every_minutes, or cron"},
      {Json::parse(R"({"days":["mon"],"tz":"UTC","objective":"x"})"), "say when: at (HH:MM, with days or a date), every_minutes, or cron"},
      {Json::parse(R"({"every_minutes":-5,"objective":"x"})"), "say when: at (HH:MM, with days or a date), every_minutes, or cron"},
      {Json::parse(R"({"every_minutes":"60","objective":"x"})"), "say when: at (HH:MM, with days or a date), every_minutes, or cron"},
      {Json::parse(R"({"at":"09:00","objective":"   "})"), "an objective is required"},
      {Json::parse(R"({"at":"09:00","objective":"x","to":"ghost"})"), "no agent named `ghost`. Agents: writer (drafts)."},
      {Json::parse(R"({"at":"09:00","objective":"x","to":"old"})"), "no agent named `old`. Agents: writer (drafts)."},
      {Json::parse(R"({"every_minutes":2,"objective":"x","to":"writer"})"), "every_minutes must be at least 5"},
      {Json::parse(R"({"at":"09:00","date":"2020-01-01","objective":"x","to":"writer"})"),
       "once on 1 Jan 2020 at 09:00 has passed; give a time still to come"},
  };
  // Each case is refused before anything is saved; the empty list at the end of the test confirms
  // it for the whole table.
  for (const auto& c : cases) EXPECT_EQ(call(context(), "agents.schedule", c.input), bad + c.answer) << c.input.dump();
  EXPECT_EQ(call(context(), "agents.other", Json::object()), "error unknown action: agents.other");
  EXPECT_TRUE(orch_->schedules().list().empty());
}

TEST_F(ScheduleTool, ANewScheduleGetsAnAgentOfItsOwn) {
  const auto input = Json::parse(R"({"objective":"Send the weekly report","at":"09:00","days":["weekdays"],
                                     "every_minutes":5000000000})");
  // A huge interval beside `at` reads as 4,294,967,295 and so is one form too many.
  EXPECT_EQ(call(context(), "agents.schedule", input),
            "error invalid input for `agents.schedule`: give one of at, every_minutes or cron, not several");
  const auto good = Json::parse(R"({"objective":"Send the weekly report","at":"09:00","days":["weekdays"]})");
  auto answer = ok(context(), "agents.schedule", good);
  std::vector<std::string> keys;
  for (const auto& [key, value] : answer.items()) keys.push_back(key);
  // The keys are compared in sequence and are not alphabetical, so this also fixes the order in
  // which the answer lists its fields.
  EXPECT_EQ(keys, (std::vector<std::string>{"schedule", "agent", "objective", "when", "tz", "next", "paused"}));
  EXPECT_EQ(answer["agent"], "send-the-weekly");
  EXPECT_EQ(answer["when"], "every weekday at 09:00");
  EXPECT_EQ(answer["tz"], "UTC");
  EXPECT_EQ(answer["next"], "Wed 09:00");
  auto stored = *find_schedule_record(*store_, "p1", answer["schedule"].get<std::string>());
  // No `to` was given, so the schedule is marked as having its own agent. That mark matters later,
  // when stopping the schedule may end the agent too.
  EXPECT_TRUE(stored->own_agent);
  EXPECT_EQ(orch_->agents().get("send-the-weekly").value().spec.role, "does a scheduled task: Send the weekly report");
  // The same input again makes a second schedule, not a change to the first, and its agent takes
  // the next free name.
  EXPECT_EQ(ok(context(), "agents.schedule", good)["agent"], "send-the-weekly-2");
  // Every word here is under three bytes, so nothing is left to build a name from.
  EXPECT_EQ(schedule_agent_name(*orch_, "do it at 9"), "scheduled");
  // "die" just reaches three bytes and counts. The joined words are cut to 24 characters, not
  // bytes: 9 + 1 + 3 + 1 + 10, which is 27 bytes because each "ü" takes two. A cut by bytes would
  // end the name earlier and could split a letter.
  EXPECT_EQ(schedule_agent_name(*orch_, "Überprüfe die Übersetzungsdateien gründlich"), "überprüfe-die-übersetzun");
}

TEST_F(ScheduleTool, ChatsScheduleForThemselvesAtMostOnceAnHourAndTenTimes) {
  add_agent(*orch_, agent_of("alpha"));
  const std::string bad = "error invalid input for `agents.schedule`: ";
  auto in_chat = context("alpha", "c-1");
  EXPECT_EQ(call(in_chat, "agents.schedule", Json::parse(R"({"objective":"x","at":"09:00","to":"writer"})")),
            bad + "you may schedule work for yourself (`alpha`), or leave `to` out for an agent of its own");
  EXPECT_EQ(call(context("alpha"), "agents.schedule", Json::parse(R"({"objective":"x","at":"09:00","to":"alpha"})")),
            bad + "this turn has no chat");
  EXPECT_EQ(call(in_chat, "agents.schedule", Json::parse(R"({"objective":"x","every_minutes":30,"to":"alpha"})")),
            bad + "runs set from a chat are at most once an hour");
  // The first two runs are 23 hours apart; later ones only 50 minutes.
  clock_.now->store(kToolNow + 3'400'000);  // 23:10
  // From 23:10 the runs fall at 23:50 today, then 23:00 and 23:50 tomorrow. Only the second gap,
  // 50 minutes, breaks the hourly rule, so a check of the first two runs alone would let this
  // through.
  EXPECT_EQ(call(in_chat, "agents.schedule", Json::parse(R"({"objective":"x","cron":"0,50 23 * * *","to":"alpha"})")),
            bad + "runs set from a chat are at most once an hour");
  // The same 30 minutes pass without a chat agent. Only the first 12 characters, the opening of a
  // successful answer, are compared because the id that follows varies.
  EXPECT_EQ(call(context(), "agents.schedule", Json::parse(R"({"objective":"x","every_minutes":30,"to":"writer"})"))
                .substr(0, 12),
            "{\"schedule\":");
  // Exactly 60 minutes is allowed; the limit refuses only shorter gaps.
  auto mine = ok(in_chat, "agents.schedule", Json::parse(R"({"objective":"x","every_minutes":60,"to":"alpha"})"));
  auto stored = *find_schedule_record(*store_, "p1", mine["schedule"].get<std::string>());
  // A schedule made from a chat sends its answers back there, which is why a turn without a chat
  // was refused above.
  EXPECT_TRUE(stored->task.reply);
  EXPECT_EQ(stored->task.report_to, "c-1");

  // A change that makes it more frequent is held to the same rule.
  EXPECT_EQ(call(in_chat, "agents.schedule", Json{{"schedule", mine["schedule"]}, {"every_minutes", 5}}),
            bad + "runs set from a chat are at most once an hour");

  // With the one kept in `mine` this makes ten, so the next call is the eleventh. The schedule
  // made for `writer` outside the chat does not count towards alpha's ten.
  for (int i = 0; i < 9; ++i) ok(in_chat, "agents.schedule", Json::parse(R"({"objective":"x","every_minutes":60})"));
  auto full = call(in_chat, "agents.schedule", Json::parse(R"({"objective":"x","every_minutes":60})"));
  EXPECT_TRUE(full.starts_with(bad + "alpha keeps at most 10 schedules; stop one first. Scheduled: ")) << full;
  EXPECT_EQ(visible_schedules(context("beta")).size(), 0u);
  // Another agent's schedule is answered as if it did not exist, and the listing that follows
  // names only what the caller can see.
  EXPECT_EQ(call(context("beta", "c-2"), "agents.unschedule", Json{{"schedule", mine["schedule"]}}),
            "error invalid input for `agents.unschedule`: no schedule " + mine["schedule"].get<std::string>() +
                ". Nothing is scheduled.");
}

// The agent a chat makes for a schedule takes the chat agent's settings,
// its delegates and its right to change things without asking among them,
// but not its groups (a group lists its members) or its face.
TEST_F(ScheduleTool, AnAgentMadeFromAChatTakesTheChatAgentsSettings) {
  // Each setting gets a value that differs from an empty one, so the checks below can tell a
  // copied setting from one left out.
  auto alpha = agent_of("alpha");
  alpha.spec.title = "Alpha";
  alpha.spec.look = "fox";
  alpha.spec.allow_mutate = true;
  alpha.spec.delegates_to = {"writer"};
  alpha.spec.groups = {"team"};
  alpha.spec.model = "m-1";
  alpha.spec.tools = {"files.*", "agents.create"};
  alpha.spec.budget.max_steps = 7;
  alpha.spec.instructions = "be brief";
  add_agent(*orch_, alpha);
  auto answer = ok(context("alpha", "c-1"), "agents.schedule",
                   Json::parse(R"({"objective":"Tidy the inbox","every_minutes":60})"));
  const AgentSpec made = orch_->agents().get(answer["agent"].get<std::string>()).value().spec;
  EXPECT_EQ(made.parent, "alpha");
  EXPECT_EQ(made.model, "m-1");
  EXPECT_EQ(made.role, "does a scheduled task: Tidy the inbox");
  EXPECT_EQ(made.tools, alpha.spec.tools);
  EXPECT_EQ(made.budget.max_steps, 7u);
  EXPECT_TRUE(made.allow_mutate);
  EXPECT_EQ(made.delegates_to, std::vector<std::string>{"writer"});
  EXPECT_TRUE(made.groups.empty());
  EXPECT_EQ(made.title, "");
  EXPECT_EQ(made.look, "");
  // The instructions stay behind too: "be brief" was written for alpha, and the new agent starts
  // with none.
  EXPECT_EQ(made.instructions, "");
}

TEST_F(ScheduleTool, ChangesAnswerWithTheState) {
  auto made = ok(context(), "agents.schedule", Json::parse(R"({"objective":"report","every_minutes":60,"to":"writer",
                                                                "context":"old"})"));
  const std::string id = made["schedule"];
  // Blank text means different things by field: a blank objective keeps the old one, while an
  // empty context clears it.
  auto changed = ok(context(), "agents.schedule", Json{{"schedule", id}, {"objective", "  "}, {"context", ""}});
  EXPECT_EQ(changed["state"], "scheduled");
  EXPECT_EQ(changed["objective"], "report");
  auto stored = *find_schedule_record(*store_, "p1", id);
  EXPECT_EQ(stored->version, 1u);
  EXPECT_EQ(stored->task.context, "");

  auto run = ok(context(), "agents.schedule", Json{{"schedule", id}, {"run_now", true}});
  EXPECT_TRUE(run.contains("run"));
  EXPECT_EQ(call(context(), "agents.schedule", Json{{"schedule", id}, {"run_now", true}}),
            "error invalid input for `agents.schedule`: a run is still under way; wait for it to end");
  EXPECT_EQ((*find_schedule_record(*store_, "p1", id))->version, 4u);  // the edit before the refusal stayed

  // The refusal offers the known ids and then the full listing, where the run begun above shows as
  // "running".
  const std::string unknown = call(context(), "agents.schedule", Json{{"schedule", "s-00000000"}});
  EXPECT_EQ(unknown, "error invalid input for `agents.schedule`: no schedule `s-00000000`; the schedules are " + id +
                         ". Scheduled: " + id + " (writer, every hour, next Tue 23:13, running): report.");
}

TEST_F(ScheduleTool, PausingAndStopping) {
  // "up" is too short to count, so the agent is named just "tidy", the name expected in ended_
  // below.
  auto made = ok(context(), "agents.schedule", Json::parse(R"({"objective":"tidy up","every_minutes":60})"));
  const std::string id = made["schedule"];
  auto paused = ok(context(), "agents.unschedule", Json{{"schedule", id}, {"pause", true}});
  EXPECT_EQ(paused["paused"], true);
  EXPECT_TRUE(orch_->schedules().get(id).value().paused);
  auto resumed = ok(context(), "agents.schedule", Json{{"schedule", id}, {"resume", true}});
  EXPECT_EQ(resumed["paused"], false);

  // The text "true" is not the JSON value: it stops, and the idle own agent ends.
  auto stopped = ok(context(), "agents.unschedule", Json{{"schedule", id}, {"pause", "true"}});
  EXPECT_EQ(stopped["stopped"], true);
  EXPECT_EQ(ended_, std::vector<std::string>{"tidy"});
  EXPECT_FALSE(orch_->schedules().get(id).has_value());

  // A stop while the own agent still works keeps it.
  auto busy = ok(context(), "agents.schedule", Json::parse(R"({"objective":"tidy up","every_minutes":60})"));
  // The name is taken from the answer because the first "tidy" was only noted as ended and may
  // still hold that name.
  const std::string agent = busy["agent"];
  orch_->agents().update_state(agent, AgentState::running);
  ok(context(), "agents.unschedule", Json{{"schedule", busy["schedule"]}});
  // Still one: the second stop added nothing, since its agent was running.
  EXPECT_EQ(ended_.size(), 1u);
}

// Each line follows the clock's day and the zone of that moment, whatever an
// earlier line was written for; one zone without a name stands for another.
TEST_F(ScheduleTool, TodayLineFollowsTheDayAndTheZone) {
  // In milliseconds. Added to 22:13 it crosses midnight in UTC, giving Wednesday 00:13, but in New
  // York it is only 19:13 on Tuesday.
  constexpr std::uint64_t kTwoHours = 2 * 3'600'000;
  struct Case {
    std::uint64_t now;
    std::optional<std::string> zone;
    std::optional<std::int32_t> computer_offset;
    std::string line;
  };
  // At 22:13 UTC it is already Wednesday 12:13 in Kiritimati, 14 hours ahead, and 00:13 with an
  // offset of 7200 seconds. Zone names match in any case and are shown in their proper spelling;
  // an unknown one such as "Mars/Base" falls back to the computer's zone. The order of rows
  // matters, as neighbours change only the time or the zone and would expose a line kept from the
  // row before.
  const Case cases[] = {
      {kToolNow, std::nullopt, std::nullopt, "Today: Tue 2023-11-14 (UTC)."},
      {kToolNow, std::nullopt, std::nullopt, "Today: Tue 2023-11-14 (UTC)."},
      {kToolNow + kTwoHours, std::nullopt, std::nullopt, "Today: Wed 2023-11-15 (UTC)."},
      {kToolNow, "pacific/kiritimati", std::nullopt, "Today: Wed 2023-11-15 (Pacific/Kiritimati)."},
      {kToolNow, "America/New_York", std::nullopt, "Today: Tue 2023-11-14 (America/New_York)."},
      {kToolNow + kTwoHours, "America/New_York", std::nullopt, "Today: Tue 2023-11-14 (America/New_York)."},
      {kToolNow, std::nullopt, 7200, "Today: Wed 2023-11-15 (local time)."},
      {kToolNow, std::nullopt, -7200, "Today: Tue 2023-11-14 (local time)."},
      {kToolNow, "Mars/Base", -7200, "Today: Tue 2023-11-14 (local time)."},
      {kToolNow, "Mars/Base", 7200, "Today: Wed 2023-11-15 (local time)."},
  };
  for (const auto& c : cases) {
    clock_.now->store(c.now);
    // Lives for one row only. Rows without an offset leave it empty and use the fixture's UTC.
    std::optional<tz::ScopedComputerZone> computer;
    if (c.computer_offset) computer.emplace(tz::Zone::fixed(*c.computer_offset));
    auto cx = context();
    cx.time_zone = c.zone;
    EXPECT_EQ(schedule_today_line(cx), c.line) << c.now << " " << c.zone.value_or("computer");
  }
}

TEST_F(ScheduleTool, Descriptors) {
  auto cx = context("alpha");
  cx.time_zone = "europe/madrid";
  auto both = schedule_tool_descriptors(cx, true, true);
  // Stops the test here on a wrong count, since the lines below index into the vector.
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].summary,
            "do work on its own at set times (every weekday at 09:00, the 1st of each month, every 30 minutes) or "
            "once later (tomorrow at 9, in 2 hours). Each run is a new task; each run's answer arrives in this chat "
            "as your next message. With `schedule`, change, resume or run now one of those listed under "
            "agents.unschedule. Today: Tue 2023-11-14 (Europe/Madrid).");
  EXPECT_EQ(both[0].risk, RiskTier::mutate);
  // Without auto_approve the action counts as a change and asks each time; with it, as checked
  // further down, the risk drops to observe and nothing is asked.
  EXPECT_TRUE(both[0].ask_each_time);
  std::vector<std::string> properties;
  for (const auto& [key, value] : both[0].input_schema["properties"].items()) properties.push_back(key);
  EXPECT_EQ(properties, (std::vector<std::string>{"schedule", "to", "objective", "context", "at", "days", "date",
                                                  "every_minutes", "cron", "tz", "once", "if_missed", "overlap",
                                                  "resume", "run_now"}));
  // Nothing can be required, because a new schedule needs an objective and a timing while a change
  // may give little more than the schedule's id.
  EXPECT_FALSE(both[0].input_schema.contains("required"));
  EXPECT_EQ(both[0].input_schema["properties"]["days"].dump(),
            R"x({"type":"array","items":{"type":"string"},"description":"with at: mon..sun, weekdays, weekends"})x");
  EXPECT_EQ(both[0].input_schema["properties"]["context"].dump(), R"({"type":"string"})");
  EXPECT_EQ(both[1].summary,
            "stop a scheduled task, or pause it to resume later. Runs already done keep their results. Nothing is "
            "scheduled.");
  // The `x` delimiter is needed: the text contains a closing bracket followed by a quote, which
  // would end a plain raw string early.
  EXPECT_EQ(both[1].input_schema.dump(),
            R"x({"type":"object","required":["schedule"],"properties":{"schedule":{"type":"string","description":"its id, s-…"},"pause":{"type":"boolean","description":"keep it, run nothing until resumed (default false: stop it)"}}})x");

  // No chat agent this time, so the summary says results are posted in the chat instead of
  // arriving as the agent's next message.
  cx = context(std::nullopt, "c-1");
  cx.auto_approve = true;
  cx.time_zone = "Mars/Base";
  tz::ScopedComputerZone fixed(tz::Zone::fixed(3600));
  auto alone = schedule_tool_descriptors(cx, true, false);
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].risk, RiskTier::observe);
  EXPECT_FALSE(alone[0].ask_each_time);
  EXPECT_NE(alone[0].summary.find("Each run is a new task; its result is posted in this chat."), std::string::npos);
  EXPECT_TRUE(alone[0].summary.ends_with("Today: Tue 2023-11-14 (local time).")) << alone[0].summary;
  EXPECT_EQ(schedule_tool_descriptors(cx, false, true)[0].name, "agents.unschedule");
}

}  // namespace
}  // namespace qiv::orchestrate
