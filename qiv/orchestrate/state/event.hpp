// OrchEvent: one entry of an orchestrator's event log, and EventKind, what the
// entry reports (28 kinds).
//
// JSON form: one object, the envelope first, then the kind flattened beside it
// under its tag "type", then the kind's keys in declaration order:
//
//   {"seq":7,"at_ms":1700000000000,"project":"p1","type":"task_queued","task":"t1","reason":"..."}
//
// Every key of every kind is always written (an absent optional as null),
// except "thread" of `message`, left out when none. Reading takes the keys in
// any order, skips unknown ones, accepts the kind's position (0 to 27) in place
// of its tag, and has no array form; `unscheduled` reads a missing "agent" or
// "says" as the empty text.
//
// Kinds that carry whole records hold them typed and read them by their own
// forms, so a fault inside one (an unknown harness event tag, a work item
// without its title) fails the whole entry with that record's own text: the
// turn event of `agent` (a harness event), the session event of `session`,
// the work item of `work` and the board of `board`.
//
//   OrchEvent e{.seq = 0, .at_ms = now, .project = "p1", .kind = ev::TaskQueued{"t1", "busy"}};
//   auto value = write_orch_event(e);          // expected<Json, rec::WriteError>
//   auto back = read_orch_event(value);        // expected<OrchEvent, rec::ReadError>
//
// orch_events_after reads a stream of the store's `events` table back: each
// entry's "seq" is the row's number, whatever its stored text says.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"
#include "qiv/core/records/post.hpp"
#include "qiv/model/lanes/session_events.hpp"
#include "qiv/orchestrate/records/approval.hpp"
#include "qiv/orchestrate/records/artifact_ref.hpp"
#include "qiv/orchestrate/records/board.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/origin.hpp"
#include "qiv/orchestrate/records/rules.hpp"
#include "qiv/orchestrate/records/task_state.hpp"
#include "qiv/orchestrate/records/usage.hpp"
#include "qiv/orchestrate/records/work_item.hpp"
#include "qiv/runtime/events/harness_event.hpp"
#include "qiv/store/store.hpp"

namespace qiv::orchestrate {

// The kinds, in declaration order (the order of the variant index).
namespace ev {

struct Automation {  // an automation definition (run none) or one of its runs changed
  std::string automation;
  std::optional<std::string> run;
};
struct AgentSpawned {
  std::string agent;
  std::optional<std::string> parent;
  std::string model;
};
struct AgentState {
  std::string agent;
  orchestrate::AgentState state = orchestrate::AgentState::idle;
};
struct TaskCreated {
  std::string task;
  std::string owner;
  Origin origin;
  std::optional<std::string> parent;
  std::string objective;  // trimmed, cut to 300 characters and "…"
  std::vector<std::string> after;
};
struct TaskQueued {
  std::string task;
  std::string reason;
};
struct TaskStarted {
  std::string task;
  std::string agent;
  std::uint32_t attempt = 0;
  std::string model;
  std::uint32_t brief_tokens = 0;
};
struct Delegated {
  std::string from_agent;
  std::string from_task;
  std::string to_agent;
  std::string task;
};
struct TaskWaiting {
  std::string task;
  std::vector<std::string> on;
};
struct TaskResumed {
  std::string task;
};
struct Asked {
  std::string task;
  std::string agent;
  std::string question;
  std::string preview;
};
struct Answered {
  std::string task;
  std::string question;
  ApprovalDecision decision = ApprovalDecision::allow_once;
};
struct Message {
  std::string from;
  std::string to;
  std::optional<std::string> task;
  std::string text;        // scrubbed of secrets, trimmed, cut to 1000 characters and "…"
  bool delivered = false;  // true: went straight into a running turn
  std::optional<std::string> thread;
};
struct RulesApplied {
  std::string task;
  std::vector<RuleRef> applied;
  std::uint64_t held_back = 0;
};
struct Agent {  // one event of an agent's turn
  std::string task;
  std::string agent;
  runtime::HarnessEvent event;
};
struct Session {
  std::string agent;
  model::SessionEvent event;
};
struct ArtifactProduced {
  std::string task;
  std::string agent;
  ArtifactRef artifact;
};
struct TaskRetry {
  std::string task;
  std::uint32_t attempt = 0;
  std::string error;
  std::uint64_t delay_ms = 0;
};
struct BudgetExceeded {
  std::string task;
  std::string limit;
};
struct TaskFinished {
  std::string task;
  TaskState state = TaskState::done;
  std::optional<std::string> result;
  std::optional<std::string> error;
  Usage usage;
  std::uint64_t run_ms = 0;
};
struct Scheduled {
  std::string schedule;
  std::string agent;
  std::string objective;
  std::string says;
};
struct Work {
  WorkItem item;  // the whole item; the stored entry keeps only the newest step of its log
  std::string by;
};
struct WorkRemoved {
  std::string item;
  std::string title;
};
struct Board {
  orchestrate::Board board;
  std::string by;
};
struct BoardRemoved {
  std::string board;
  std::string goal;
};
struct Posted {
  std::string session;
  std::string task;
  Post post;
};
struct ScheduleChanged {
  std::string schedule;
  std::string agent;
  std::string says;
  bool paused = false;
};
struct Group {
  std::string group;
};
struct Unscheduled {
  std::string schedule;
  std::string agent;
  std::string says;
};

}  // namespace ev

struct EventKind
    : std::variant<ev::Automation, ev::AgentSpawned, ev::AgentState, ev::TaskCreated, ev::TaskQueued, ev::TaskStarted,
                   ev::Delegated, ev::TaskWaiting, ev::TaskResumed, ev::Asked, ev::Answered, ev::Message,
                   ev::RulesApplied, ev::Agent, ev::Session, ev::ArtifactProduced, ev::TaskRetry, ev::BudgetExceeded,
                   ev::TaskFinished, ev::Scheduled, ev::Work, ev::WorkRemoved, ev::Board, ev::BoardRemoved, ev::Posted,
                   ev::ScheduleChanged, ev::Group, ev::Unscheduled> {
  using variant::variant;
};

struct OrchEvent {
  std::uint64_t seq = 0;    // the event's row in the store's `events` table; 0 when not stored
  std::uint64_t at_ms = 0;  // when it was emitted, milliseconds since the Unix epoch
  std::string project;
  EventKind kind;
};

// Writing fails only for a post whose time the text form cannot hold, or a
// work item whose rank is not finite.
[[nodiscard]] std::expected<Json, rec::WriteError> write_orch_event(const OrchEvent& event);
[[nodiscard]] std::expected<OrchEvent, rec::ReadError> read_orch_event(const Json& value);

// The entries of `stream` with a row number above `after`, oldest first, at
// most `limit`. The first row that does not read fails the whole call with a
// Json error; nothing is returned then.
[[nodiscard]] std::expected<std::vector<OrchEvent>, OrchError> orch_events_after(store::Store& store,
                                                                                 std::string_view stream,
                                                                                 std::uint64_t after,
                                                                                 std::uint64_t limit);

}  // namespace qiv::orchestrate

// ---- Forms ----

#define QIV_ORCH_EVENT_FORM(Type, Name, ...)                \
  template <>                                               \
  struct qiv::rec::Form<qiv::orchestrate::ev::Type> {       \
    using T = qiv::orchestrate::ev::Type;                   \
    static constexpr std::string_view name = Name;          \
    static constexpr auto fields = Table{__VA_ARGS__}; \
  }

QIV_ORCH_EVENT_FORM(Automation, "Automation", required("automation", &T::automation), optional("run", &T::run, always));
QIV_ORCH_EVENT_FORM(AgentSpawned, "AgentSpawned", required("agent", &T::agent), optional("parent", &T::parent, always),
                    required("model", &T::model));
QIV_ORCH_EVENT_FORM(AgentState, "AgentState", required("agent", &T::agent), required("state", &T::state));
QIV_ORCH_EVENT_FORM(TaskCreated, "TaskCreated", required("task", &T::task), required("owner", &T::owner),
                    required("origin", &T::origin), optional("parent", &T::parent, always),
                    required("objective", &T::objective), required("after", &T::after));
QIV_ORCH_EVENT_FORM(TaskQueued, "TaskQueued", required("task", &T::task), required("reason", &T::reason));
QIV_ORCH_EVENT_FORM(TaskStarted, "TaskStarted", required("task", &T::task), required("agent", &T::agent),
                    required("attempt", &T::attempt), required("model", &T::model),
                    required("brief_tokens", &T::brief_tokens));
QIV_ORCH_EVENT_FORM(Delegated, "Delegated", required("from_agent", &T::from_agent),
                    required("from_task", &T::from_task), required("to_agent", &T::to_agent),
                    required("task", &T::task));
QIV_ORCH_EVENT_FORM(TaskWaiting, "TaskWaiting", required("task", &T::task), required("on", &T::on));
QIV_ORCH_EVENT_FORM(TaskResumed, "TaskResumed", required("task", &T::task));
QIV_ORCH_EVENT_FORM(Asked, "Asked", required("task", &T::task), required("agent", &T::agent),
                    required("question", &T::question), required("preview", &T::preview));
QIV_ORCH_EVENT_FORM(Answered, "Answered", required("task", &T::task), required("question", &T::question),
                    required("decision", &T::decision));
QIV_ORCH_EVENT_FORM(Message, "Message", required("from", &T::from), required("to", &T::to),
                    optional("task", &T::task, always), required("text", &T::text),
                    required("delivered", &T::delivered), defaulted("thread", &T::thread, omit_none));
QIV_ORCH_EVENT_FORM(RulesApplied, "RulesApplied", required("task", &T::task), required("applied", &T::applied),
                    required<usize>("held_back", &T::held_back));
QIV_ORCH_EVENT_FORM(Agent, "Agent", required("task", &T::task), required("agent", &T::agent),
                    required("event", &T::event));
QIV_ORCH_EVENT_FORM(Session, "Session", required("agent", &T::agent), required("event", &T::event));
QIV_ORCH_EVENT_FORM(ArtifactProduced, "ArtifactProduced", required("task", &T::task), required("agent", &T::agent),
                    required("artifact", &T::artifact));
QIV_ORCH_EVENT_FORM(TaskRetry, "TaskRetry", required("task", &T::task), required("attempt", &T::attempt),
                    required("error", &T::error), required("delay_ms", &T::delay_ms));
QIV_ORCH_EVENT_FORM(BudgetExceeded, "BudgetExceeded", required("task", &T::task), required("limit", &T::limit));
QIV_ORCH_EVENT_FORM(TaskFinished, "TaskFinished", required("task", &T::task), required("state", &T::state),
                    optional("result", &T::result, always), optional("error", &T::error, always),
                    required("usage", &T::usage), required("run_ms", &T::run_ms));
QIV_ORCH_EVENT_FORM(Scheduled, "Scheduled", required("schedule", &T::schedule), required("agent", &T::agent),
                    required("objective", &T::objective), required("says", &T::says));
QIV_ORCH_EVENT_FORM(Work, "Work", required("item", &T::item), required("by", &T::by));
QIV_ORCH_EVENT_FORM(WorkRemoved, "WorkRemoved", required("item", &T::item), required("title", &T::title));
QIV_ORCH_EVENT_FORM(Board, "Board", required("board", &T::board), required("by", &T::by));
QIV_ORCH_EVENT_FORM(BoardRemoved, "BoardRemoved", required("board", &T::board), required("goal", &T::goal));
QIV_ORCH_EVENT_FORM(Posted, "Posted", required("session", &T::session), required("task", &T::task),
                    required("post", &T::post));
QIV_ORCH_EVENT_FORM(ScheduleChanged, "ScheduleChanged", required("schedule", &T::schedule),
                    required("agent", &T::agent), required("says", &T::says), required("paused", &T::paused));
QIV_ORCH_EVENT_FORM(Group, "Group", required("group", &T::group));
QIV_ORCH_EVENT_FORM(Unscheduled, "Unscheduled", required("schedule", &T::schedule),
                    defaulted("agent", &T::agent, always), defaulted("says", &T::says, always));

#undef QIV_ORCH_EVENT_FORM

template <>
struct qiv::rec::UnionForm<qiv::orchestrate::EventKind> {
  static constexpr std::string_view name = "EventKind";
  static constexpr Tagging tagging = internal_tag("type");
  static constexpr auto variants = Table{variant<qiv::orchestrate::ev::Automation>("automation"),
                                         variant<qiv::orchestrate::ev::AgentSpawned>("agent_spawned"),
                                         variant<qiv::orchestrate::ev::AgentState>("agent_state"),
                                         variant<qiv::orchestrate::ev::TaskCreated>("task_created"),
                                         variant<qiv::orchestrate::ev::TaskQueued>("task_queued"),
                                         variant<qiv::orchestrate::ev::TaskStarted>("task_started"),
                                         variant<qiv::orchestrate::ev::Delegated>("delegated"),
                                         variant<qiv::orchestrate::ev::TaskWaiting>("task_waiting"),
                                         variant<qiv::orchestrate::ev::TaskResumed>("task_resumed"),
                                         variant<qiv::orchestrate::ev::Asked>("asked"),
                                         variant<qiv::orchestrate::ev::Answered>("answered"),
                                         variant<qiv::orchestrate::ev::Message>("message"),
                                         variant<qiv::orchestrate::ev::RulesApplied>("rules_applied"),
                                         variant<qiv::orchestrate::ev::Agent>("agent"),
                                         variant<qiv::orchestrate::ev::Session>("session"),
                                         variant<qiv::orchestrate::ev::ArtifactProduced>("artifact_produced"),
                                         variant<qiv::orchestrate::ev::TaskRetry>("task_retry"),
                                         variant<qiv::orchestrate::ev::BudgetExceeded>("budget_exceeded"),
                                         variant<qiv::orchestrate::ev::TaskFinished>("task_finished"),
                                         variant<qiv::orchestrate::ev::Scheduled>("scheduled"),
                                         variant<qiv::orchestrate::ev::Work>("work"),
                                         variant<qiv::orchestrate::ev::WorkRemoved>("work_removed"),
                                         variant<qiv::orchestrate::ev::Board>("board"),
                                         variant<qiv::orchestrate::ev::BoardRemoved>("board_removed"),
                                         variant<qiv::orchestrate::ev::Posted>("posted"),
                                         variant<qiv::orchestrate::ev::ScheduleChanged>("schedule_changed"),
                                         variant<qiv::orchestrate::ev::Group>("group"),
                                         variant<qiv::orchestrate::ev::Unscheduled>("unscheduled")};
};

template <>
struct qiv::rec::Form<qiv::orchestrate::OrchEvent> {
  using T = qiv::orchestrate::OrchEvent;
  static constexpr std::string_view name = "OrchEvent";
  static constexpr auto fields = Table{required("seq", &T::seq), required("at_ms", &T::at_ms),
                                       required("project", &T::project), flatten(&T::kind)};
};
