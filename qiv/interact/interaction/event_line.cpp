/*
 * Visits an orchestrator event with a set of overloads and gives back a short text with a tone.
 * Each overload of LineOf handles one event type, and a template catches the rest and returns
 * nothing. Objectives, messages and errors pass through clip_line, so a long or many-lined one
 * still fits a single row. Nothing is kept between calls.
 */
#include "qiv/interact/interaction/event_line.hpp"

#include "qiv/core/text.hpp"
#include "qiv/interact/interaction/labels.hpp"
#include "qiv/interact/interaction/trace_lines.hpp"

namespace qiv::interact {

namespace {

namespace ev = orchestrate::ev;
using orchestrate::Tone;
using Line = std::optional<EventLine>;

// Only the exact string "user" turns into "you"; an agent's name comes back unchanged.
std::string who(const std::string& by) { return by == "user" ? "you" : by; }

// Gives the tone for the state that a TaskFinished event carries. The default takes the states not
// named here, so a task that stops in waiting shows as a warning.
Tone finished_tone(orchestrate::TaskState state) {
  switch (state) {
    case orchestrate::TaskState::running:
      return Tone::accent;
    case orchestrate::TaskState::done:
      return Tone::success;
    case orchestrate::TaskState::failed:
      return Tone::error;
    case orchestrate::TaskState::cancelled:
      return Tone::muted;
    default:
      return Tone::warning;
  }
}

// Overload resolution prefers an exact non-template match, so the template at the end is reached
// only by event types without their own overload. A new event type therefore compiles without a
// change here and shows no line until it gets an overload. Where only a text is given, the tone
// stays at EventLine's default, normal.
struct LineOf {
  Line operator()(const ev::TaskCreated& e) const { return EventLine{"created: " + clip_line(e.objective, 80)}; }
  Line operator()(const ev::TaskQueued& e) const { return EventLine{"waiting: " + e.reason, Tone::warning}; }
  Line operator()(const ev::TaskStarted& e) const {
    return EventLine{"started (attempt " + std::to_string(e.attempt) + ") on " + e.model + " with a " +
                     std::to_string(e.brief_tokens) + "-token brief"};
  }
  Line operator()(const ev::Delegated& e) const { return EventLine{"delegated " + e.task + " to " + e.to_agent, Tone::accent}; }
  Line operator()(const ev::TaskWaiting& e) const {
    return EventLine{"waiting for " + join_texts(e.on, ", "), Tone::warning};
  }
  Line operator()(const ev::TaskResumed&) const { return EventLine{"continues"}; }
  Line operator()(const ev::Asked& e) const {
    return EventLine{"waiting for your answer: " + clip_line(e.preview, 80), Tone::warning};
  }
  Line operator()(const ev::Answered& e) const {
    // Only deny reads as declined; every other decision, allow_always for one, reads as allowed.
    return EventLine{e.decision == runtime::ApprovalDecision::deny ? "you declined it" : "you allowed it"};
  }
  Line operator()(const ev::Message& e) const {
    return EventLine{"message " + e.from + " \u2192 " + e.to + ": " + clip_line(e.text, 80)};
  }
  Line operator()(const ev::RulesApplied& e) const {
    std::vector<std::string> rules;
    for (const auto& rule : e.applied) rules.push_back(rule.text());
    return EventLine{"rules: " + join_texts(rules, ", ") + " (" + std::to_string(e.held_back) + " held back)",
                     Tone::muted};
  }
  Line operator()(const ev::Agent& e) const {
    // This check comes before the formatting, so a rules event leaves without a line while the
    // other harness events go on to the summary formatter.
    if (std::holds_alternative<runtime::event::Rules>(e.event)) return std::nullopt;
    const TraceLine line = format_call_summary_line(e.event);
    std::string text = line.text;
    // The separator is added only with a detail that is present and not empty, so no line ends in
    // a bare dot. The cut to 100 applies to the detail alone.
    if (line.detail && !line.detail->empty()) text += " \u00b7 " + clip_line(*line.detail, 100);
    return EventLine{std::move(text), line.tone};
  }
  Line operator()(const ev::ArtifactProduced& e) const {
    return EventLine{"produced " + e.artifact.name + " (" + e.artifact.kind + ")", Tone::success};
  }
  Line operator()(const ev::TaskRetry& e) const {
    return EventLine{"retry " + std::to_string(e.attempt) + ": " + clip_line(e.error, 100), Tone::warning};
  }
  Line operator()(const ev::BudgetExceeded& e) const { return EventLine{"budget exceeded: " + e.limit, Tone::error}; }
  Line operator()(const ev::TaskFinished& e) const {
    std::string text(orchestrate::task_state_name(e.state));
    // The error is appended whatever the state is; "the model\nfailed" on a failed task gives
    // "failed: the model failed".
    if (e.error) text += ": " + clip_line(*e.error, 100);
    return EventLine{std::move(text), finished_tone(e.state)};
  }
  Line operator()(const ev::Scheduled& e) const {
    return EventLine{e.agent + " runs " + e.says + ": " + clip_line(e.objective, 80), Tone::accent};
  }
  Line operator()(const ev::Work& e) const {
    // The newest log entry supplies the words after the name, as in "writer moved it to Done:
    // Write the plan". The empty check must stay, because back() on an empty log is undefined.
    const std::string step = e.item.log.empty() ? "changed" : e.item.log.back().text;
    return EventLine{who(e.by) + " " + step + ": " + clip_line(e.item.title, 60)};
  }
  Line operator()(const ev::WorkRemoved& e) const {
    return EventLine{"removed from the board: " + clip_line(e.title, 60), Tone::muted};
  }
  Line operator()(const ev::Board& e) const {
    return EventLine{who(e.by) + " keeps the board \"" + clip_line(e.board.goal, 60) + "\""};
  }
  Line operator()(const ev::BoardRemoved& e) const {
    return EventLine{"removed the board \"" + clip_line(e.goal, 60) + "\"", Tone::muted};
  }
  Line operator()(const ev::Posted& e) const {
    return EventLine{e.post.kind == PostKind::message ? "answered in the chat"
                                                      : "posted the result in the chat that asked for it",
                     e.post.ok ? Tone::muted : Tone::warning};
  }
  Line operator()(const ev::ScheduleChanged& e) const {
    // The conditional chooses the text only; pausing and planning are both muted.
    return EventLine{e.paused ? e.agent + "'s schedule (" + e.says + ") paused" : e.agent + " runs " + e.says,
                     Tone::muted};
  }
  Line operator()(const ev::Unscheduled& e) const {
    return EventLine{e.agent + " no longer runs " + e.says, Tone::muted};
  }
  // automation, agent_spawned, agent_state, session, group.
  template <typename Other>
  Line operator()(const Other&) const {
    return std::nullopt;
  }
};

}  // namespace

std::optional<EventLine> orch_event_line(const orchestrate::EventKind& kind) {
  // The cast hands std::visit the underlying variant by reference.
  return std::visit(LineOf{}, static_cast<const orchestrate::EventKind::variant&>(kind));
}


}  // namespace qiv::interact
