/*
 * Turns harness events and stored invocations into the Activity lines of the page. An event is
 * visited by a function object whose overloads each word one event type, while a catch-all gives
 * no line for the rest. Events of a stored turn take the same path, except that streamed text may
 * become narration first. merge_stored_calls then works on a list already built: it pairs tool
 * lines that lack a result with stored calls and appends the calls left over. Artifact references
 * are swapped for names before a tool label is worded, and nothing is remembered between calls.
 */
#include "qiv/ui/views/activity.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "qiv/core/records/focus.hpp"
#include "qiv/core/text.hpp"
#include "qiv/interact/interaction/activity.hpp"
#include "qiv/runtime/harness/plan_note.hpp"
#include "qiv/runtime/session/interrupted.hpp"

namespace qiv::ui {

namespace {

namespace ev = runtime::event;
using runtime::ApprovalDecision;

// Upper bound on the steps copied into a plan line; further steps are dropped without a mark.
constexpr std::size_t kPlanItems = 6;

bool blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

// Gives no value for an empty or whitespace-only text, so that the detail key is left out of the
// record; other text is kept untrimmed.
std::optional<std::string> unless_blank(std::string_view text) {
  if (blank(text)) return std::nullopt;
  return std::string(text);
}

// Without a newline, find gives npos and substr takes the whole text. The '\r' goes only when a
// newline was cut off after it: "boom\r\nmore" gives "boom", but a lone "boom\r" keeps its '\r'.
std::string first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.size() != text.size() && line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

Activity make(ActivityKind kind, std::string label, Tone tone = Tone::normal) {
  Activity a;
  a.kind = kind;
  a.label = std::move(label);
  a.tone = tone;
  return a;
}

// "set: id, id; set: id", adjacent references of one set grouped.
std::string rule_groups(const std::vector<runtime::RuleRef>& applied) {
  std::string out;
  // Points at the set name inside `applied` that opened the current group. Only neighbours are
  // compared, so sets a, b, a give "a: x; b: y; a: z" and the order of the rules survives.
  const std::string* group_set = nullptr;
  for (const auto& rule : applied) {
    if (group_set && *group_set == rule.set) {
      out += ", ";
    } else {
      if (group_set) out += "; ";
      out += rule.set + ": ";
      group_set = &rule.set;
    }
    out += rule.id;
  }
  return out;
}

std::string present_text(const runtime::PresentDirective& d) {
  // Filled by position, so the order here has to follow the member order of the core directive.
  PresentDirective core{d.view, d.artifact, d.path, d.locator, d.pane, d.note};
  std::string text = present_directive_text(core);
  // The space is part of the prefix: a text starting with "showcase" keeps its first letters.
  if (text.starts_with("show ")) text.erase(0, 5);
  return text;
}

// The results are fmt format strings. Two hold one {} for the approval class; the others hold
// none, and fmt ignores the surplus argument. A literal brace added here would have to be doubled.
std::string_view decision_label(ApprovalDecision decision) {
  switch (decision) {
    case ApprovalDecision::allow_once:
      return "allowed once";
    case ApprovalDecision::allow_session:
      return "allowed for this session ({})";
    case ApprovalDecision::allow_always:
      return "allowed in this project ({})";
    case ApprovalDecision::deny:
      return "denied";
  }
  return "denied";
}

// Holds references, so it must not outlive the call that builds it. For an event type named below,
// the plain overload beats the template on an equal match; an event type without an overload still
// compiles and silently yields no line.
struct EventActivity {
  const ActivityLabels& labels;
  const ArtifactNames& names;

  std::optional<Activity> operator()(const ev::Plan& e) const {
    Activity a = make(ActivityKind::plan, "Planning");
    // The min keeps the end iterator inside `steps`: nine steps give six items, an empty plan
    // gives none.
    a.items.assign(e.steps.begin(), e.steps.begin() + std::min(e.steps.size(), kPlanItems));
    return a;
  }
  std::optional<Activity> operator()(const ev::ToolCall& e) const {
    Activity a = make(ActivityKind::tool,
                      interact::activity_line(labels, e.action, tool_input_with_artifact_names(e.input, names)));
    a.call = e.id;
    a.action = e.action;
    return a;
  }
  std::optional<Activity> operator()(const ev::ToolResult& e) const {
    Activity a;
    if (e.ok) {
      a = make(ActivityKind::result, interact::result_summary(labels, e.action, true, e.summary), Tone::muted);
    } else {
      // A present error wins even if it is empty; the summary stands in only when there is no
      // error at all.
      a = make(ActivityKind::result, first_line(e.error.value_or(e.summary)), Tone::error);
    }
    a.call = e.id;
    a.action = e.action;
    a.files = e.files;
    a.before = e.before;
    return a;
  }
  std::optional<Activity> operator()(const ev::Duplicate& e) const {
    Activity a = make(ActivityKind::reuse, "Reusing an earlier result · " + e.action);
    a.detail = unless_blank(e.reused);
    a.action = e.action;
    return a;
  }
  std::optional<Activity> operator()(const ev::Retrieval& e) const {
    // Case-sensitive prefix tests: "search_knowledge_base" counts as knowledge, while
    // "Search_evidence" falls through to the last label.
    std::string label = e.what.starts_with("search_knowledge")  ? "Consulting background knowledge"
                        : e.what.starts_with("search_evidence") ? "Searching gathered evidence"
                                                                : "Recalling evidence";
    Activity a = make(ActivityKind::retrieval, std::move(label));
    a.detail = unless_blank(e.what);
    return a;
  }
  std::optional<Activity> operator()(const ev::NeedsApproval& e) const {
    return make(ActivityKind::warning, e.action + " needs approval; not run", Tone::warning);
  }
  std::optional<Activity> operator()(const ev::ApprovalResolved& e) const {
    const bool deny = e.decision == ApprovalDecision::deny;
    // fmt::runtime is needed because the format string is chosen at run time and cannot be checked
    // by the compiler. Class "files.write" allowed for the session gives "allowed for this session
    // (files.write)".
    return make(ActivityKind::approval, fmt::format(fmt::runtime(decision_label(e.decision)), e.class_),
                deny ? Tone::warning : Tone::muted);
  }
  std::optional<Activity> operator()(const ev::Capability& e) const {
    // Whole names are compared here, unlike the prefixes of a retrieval, so "find_capability_x"
    // gets the last label.
    std::string label = e.action == "propose_capability" ? "Proposing a capability"
                        : e.action == "find_capability"  ? "Looking for a capability"
                                                         : "Acquiring a capability";
    Activity a = make(ActivityKind::capability, std::move(label));
    a.detail = unless_blank(first_line(e.detail));
    return a;
  }
  std::optional<Activity> operator()(const ev::StateUpdate& e) const {
    std::string kind = e.kind;
    std::replace(kind.begin(), kind.end(), '_', ' ');
    Activity a = make(ActivityKind::state, "noted " + kind, Tone::muted);
    a.detail = unless_blank(e.text);
    return a;
  }
  std::optional<Activity> operator()(const ev::Note& e) const {
    if (e.kind == runtime::harness::kPlanHeldBack) {
      // Worded as the call's own line would be, had it run.
      auto call = parse_json(e.body);
      // The order of the tests matters: the body must have parsed, then be an object, then hold
      // "action", before its type is asked. If one fails, the line says "a change".
      const bool readable = call && call->is_object() && call->contains("action") && (*call)["action"].is_string();
      // A missing input becomes a null Json, which the name lookup hands back unchanged.
      const Json input = readable && call->contains("input") ? (*call)["input"] : Json();
      const std::string line =
          readable ? interact::activity_line(labels, (*call)["action"].get<std::string>(),
                                             tool_input_with_artifact_names(input, names))
                   : std::string("a change");
      return make(ActivityKind::warning, "Not done in Plan mode: " + line, Tone::warning);
    }
    Activity a = make(ActivityKind::note, "note (" + e.kind + ")", Tone::muted);
    a.detail = unless_blank(e.body);
    return a;
  }
  std::optional<Activity> operator()(const ev::Present& e) const {
    return make(ActivityKind::present, "Showing " + present_text(e.directive));
  }
  std::optional<Activity> operator()(const ev::SelfCheck& e) const {
    if (e.passed) return std::nullopt;
    return make(ActivityKind::warning, e.detail, Tone::warning);
  }
  std::optional<Activity> operator()(const ev::Steered& e) const {
    Activity a = make(ActivityKind::steered, "Your message reached the agent");
    a.detail = unless_blank(e.text);
    return a;
  }
  std::optional<Activity> operator()(const ev::Retry& e) const {
    // Tested first because a repair shows neither the attempt number nor the delay.
    if (e.repair) return make(ActivityKind::warning, "Redoing its last step", Tone::muted);
    return make(
        ActivityKind::warning,
        fmt::format("Model call failed; retrying ({}) in {:.1f}s", e.attempt, static_cast<double>(e.delay_ms) / 1000.0),
        Tone::warning);
  }
  std::optional<Activity> operator()(const ev::Stall& e) const {
    const char* tail = e.stopped ? "answering with what is known" : "asked the agent to change course";
    return make(ActivityKind::warning, fmt::format("No progress in {} steps; {}", e.idle_steps, tail), Tone::warning);
  }
  std::optional<Activity> operator()(const ev::Rules& e) const {
    // The applied rules decide: held-back rules alone give no line.
    if (e.applied.empty()) return std::nullopt;
    const std::size_t n = e.applied.size();
    // The count covers the applied rules; held-back ones are added apart, as in "Following 3 rules
    // (2 more not shown)".
    std::string label = fmt::format("Following {} {}", n, n == 1 ? "rule" : "rules");
    if (e.held_back != 0) label += fmt::format(" ({} more not shown)", e.held_back);
    Activity a = make(ActivityKind::note, std::move(label), Tone::muted);
    a.detail = unless_blank(rule_groups(e.applied));
    return a;
  }
  std::optional<Activity> operator()(const ev::Cancelled&) const {
    return make(ActivityKind::stopped, "Stopped.", Tone::warning);
  }
  std::optional<Activity> operator()(const ev::Interrupted&) const {
    return make(ActivityKind::stopped, "Interrupted before it finished.", Tone::warning);
  }
  // std::visit needs a call for each alternative of the variant; this one takes those without an
  // overload above.
  template <typename Other>
  std::optional<Activity> operator()(const Other&) const {
    return std::nullopt;
  }
};

}  // namespace

std::optional<Activity> activity_for_event(const ActivityLabels& labels, const ArtifactNames& names,
                                           const runtime::HarnessEvent& event) {
  return std::visit(EventActivity{labels, names}, static_cast<const runtime::HarnessEvent::variant&>(event));
}

std::optional<Activity> activity_for_stored_event(const ActivityLabels& labels, const ArtifactNames& names,
                                                  const runtime::HarnessEvent& event, std::string_view answer) {
  if (const auto* delta = std::get_if<ev::TextDelta>(&event)) {
    const std::string_view text = trim_unicode_whitespace(delta->text);
    // Both sides are compared trimmed, so " Done " equals the answer "Done". Blank text and the
    // answer itself fall through to the visitor, which has no line for text.
    if (!text.empty() && text != trim_unicode_whitespace(answer)) {
      return make(ActivityKind::narration, std::string(text));
    }
  }
  return activity_for_event(labels, names, event);
}

Json tool_input_with_artifact_names(const Json& input, const ArtifactNames& names) {
  if (!input.is_object() || names.empty()) return input;
  const auto it = input.find("artifact");
  if (it == input.end() || !it->is_string()) return input;
  const std::string& ref = it->get_ref<const std::string&>();
  const std::string* name = nullptr;
  // An exact id is tried first and may have any length; the length test below guards prefixes
  // alone.
  if (const auto exact = names.find(ref); exact != names.end()) {
    name = &exact->second;
  } else if (ref.size() > 3) {
    // The keys are sorted: the first key not below the reference is the
    // one that may begin with it.
    if (const auto next = names.lower_bound(ref); next != names.end() && next->first.starts_with(ref)) {
      // If several ids begin with the reference, the lowest of them gives the name.
      name = &next->second;
    }
  }
  if (!name) return input;
  Json out = input;
  out["artifact"] = *name;
  return out;
}

Activity result_activity(const ActivityLabels& labels, std::string call, std::string action,
                         const Invocation* stored) {
  // "cut short" is the default that stays for a status without a branch below, such as running or
  // denied, and for a failure with no error or with the interruption text.
  Activity a = make(ActivityKind::result, "cut short", Tone::warning);
  // The null test must stay first, since the later branches read through `stored`.
  if (!stored || stored->status == InvocationStatus::pending_approval) {
    a.label = "not run";
  } else if (stored->status == InvocationStatus::ok) {
    a = make(ActivityKind::result, interact::result_summary(labels, action, true, print_json(stored->output)),
             Tone::muted);
  } else if (stored->status == InvocationStatus::failed && stored->error &&
             *stored->error != runtime::session::kInterruptedCallError) {
    a = make(ActivityKind::result, first_line(*stored->error), Tone::error);
  }
  // Moved last, because the summary above still reads `action`.
  a.call = std::move(call);
  a.action = std::move(action);
  return a;
}

void merge_stored_calls(std::vector<Activity>& activity, const std::set<std::string, std::less<>>& shown,
                        std::span<const Invocation> stored, const ActivityLabels& labels, const ArtifactNames& names) {
  // Pointers into `stored`, in its order; a call leaves the list once a tool line has taken it.
  std::vector<const Invocation*> pending;
  for (const auto& call : stored) {
    if (!shown.contains(call.id)) pending.push_back(&call);
  }
  // Gathered before the rebuild, because a result may stand further down than its tool line and
  // the items are moved from as the loop goes.
  std::set<std::string, std::less<>> answered;
  for (const auto& item : activity) {
    if (item.kind == ActivityKind::result && item.call) answered.insert(*item.call);
  }
  std::vector<Activity> rebuilt;
  rebuilt.reserve(activity.size() + 2 * pending.size());
  for (auto& item : activity) {
    const bool unanswered = item.kind == ActivityKind::tool && item.call && !answered.contains(*item.call);
    std::optional<Activity> result;
    if (unanswered) {
      const std::string action = item.action.value_or("");
      // Matching goes by action, not by id: two open lines of x.y take the first and then the
      // second stored x.y call.
      const auto match = std::ranges::find_if(pending, [&](const Invocation* call) { return call->action == action; });
      const Invocation* taken = nullptr;
      if (match != pending.end()) {
        taken = *match;
        // `taken` is copied out first, as the erase invalidates `match`; erasing keeps one call
        // from answering two lines.
        pending.erase(match);
      }
      result = result_activity(labels, *item.call, action, taken);
    }
    // The item is moved only after its result is made, which reads the item's call id.
    rebuilt.push_back(std::move(item));
    if (result) rebuilt.push_back(std::move(*result));
  }
  // n counts the calls left over, not positions in `stored`, so the ids start at "stored-0"
  // without gaps.
  for (std::size_t n = 0; n < pending.size(); ++n) {
    const Invocation& call = *pending[n];
    const std::string id = fmt::format("stored-{}", n);
    Activity line = make(ActivityKind::tool,
                         interact::activity_line(labels, call.action, tool_input_with_artifact_names(call.input, names)));
    line.call = id;
    line.action = call.action;
    rebuilt.push_back(std::move(line));
    rebuilt.push_back(result_activity(labels, id, call.action, &call));
  }
  activity = std::move(rebuilt);
}

}  // namespace qiv::ui
