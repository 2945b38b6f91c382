// Activity texts: the short lines the page shows while an agent works (the
// heading and buttons of an approval are approval_text.hpp's). Pure
// functions: no store, no lock.
//
//   interact::Labels labels = ...;   // the chat's label providers
//   if (auto a = activity_for_event(labels, artifact_names, event)) page_event["activity"] = rec::write_value(*a);
#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"
#include "qiv/core/records/invocation.hpp"
#include "qiv/interact/interaction/attention.hpp"
#include "qiv/interact/interaction/labels.hpp"
#include "qiv/orchestrate/records/trace.hpp"
#include "qiv/runtime/engine/approvals.hpp"
#include "qiv/runtime/events/harness_event.hpp"
#include "qiv/ui/views/approval_text.hpp"

namespace qiv::ui {

using orchestrate::Tone;

enum class ActivityKind {
  plan,
  tool,
  result,
  reuse,
  retrieval,
  capability,
  present,
  state,
  note,
  approval,
  steered,
  warning,
  stopped,
  narration
};

// One line of the activity list. JSON keys in this order: kind, label,
// detail, items, tone, call, action, files, before; the optional ones left
// out when absent, the lists when empty.
struct Activity {
  std::string label;
  std::vector<std::string> items;
  std::vector<std::string> files;
  std::vector<runtime::FileBefore> before;
  std::optional<std::string> detail;
  std::optional<std::string> call;
  std::optional<std::string> action;
  Tone tone = Tone::normal;
  ActivityKind kind = ActivityKind::note;
};

// Tool calls are labelled by the providers, then the interaction core's
// own activity lines; results by the core's result summaries.
using ActivityLabels = interact::Labels;

// Artifact id -> artifact name.
using ArtifactNames = std::map<std::string, std::string, std::less<>>;

// The activity line of a harness event; none for the events the page shows
// without one (classified, step, context, text, model calls, answers...).
std::optional<Activity> activity_for_event(const ActivityLabels& labels, const ArtifactNames& names,
                                           const runtime::HarnessEvent& event);

// The activity of an event of a stored turn: streamed text that did not
// become the (trimmed) answer reads as narration.
std::optional<Activity> activity_for_stored_event(const ActivityLabels& labels, const ArtifactNames& names,
                                                  const runtime::HarnessEvent& event, std::string_view answer);

// The input with its `artifact` reference (an id, or the beginning of one
// longer than 3 bytes) replaced by the artifact's name.
Json tool_input_with_artifact_names(const Json& input, const ArtifactNames& names);

// The line under a tool line on how its call ended, from the call the store
// recorded: "not run" when there is none or it still waits for approval,
// its result summary when it succeeded, its error's first line when it
// failed with one, otherwise "cut short".
Activity result_activity(const ActivityLabels& labels, std::string call, std::string action,
                         const Invocation* stored);

// Repairs a turn's activity with its stored calls (in their order), so that
// a turn cut off by a stop shows everything it did: a tool line without a
// result takes the first stored call of its action not yet shown, and the
// stored calls left over follow as lines of their own, their call ids
// "stored-0", "stored-1" ... `shown`: the ids of the calls the trace names.
void merge_stored_calls(std::vector<Activity>& activity, const std::set<std::string, std::less<>>& shown,
                        std::span<const Invocation> stored, const ActivityLabels& labels, const ArtifactNames& names);

}  // namespace qiv::ui

template <>
struct qiv::rec::EnumForm<qiv::ui::ActivityKind> {
  static constexpr std::string_view names[] = {"plan",       "tool",    "result",  "reuse",    "retrieval",
                                               "capability", "present", "state",   "note",     "approval",
                                               "steered",    "warning", "stopped", "narration"};
};

template <>
struct qiv::rec::Form<qiv::ui::Activity> {
  using T = qiv::ui::Activity;
  static constexpr std::string_view name = "Activity";
  static constexpr auto fields = Table{required("kind", &T::kind),
                                       required("label", &T::label),
                                       defaulted("detail", &T::detail, omit_none),
                                       defaulted("items", &T::items, omit_empty),
                                       required("tone", &T::tone),
                                       defaulted("call", &T::call, omit_none),
                                       defaulted("action", &T::action, omit_none),
                                       defaulted("files", &T::files, omit_empty),
                                       defaulted("before", &T::before, omit_empty)};
};
