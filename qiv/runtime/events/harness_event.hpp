// Harness events: what one agent turn reports, in order, to the turn's event
// sink (kept in the stored turn, carried in orchestrator events, forwarded
// to the page).
//
// JSON: one object whose first key "type" holds the variant's tag, followed
// by the variant's fields in the order declared below:
//   {"type":"step","index":3}   {"type":"cancelled"}
// Absent optional values are written as null, except four keys that are
// left out: tool_result.files and tool_result.before when empty,
// steered.context when empty, retry.repair when false. A present directive
// never holds null: its absent fields are left out.
//
// Reading takes the tag anywhere among the keys, skips unknown keys, and
// also takes the array form ["step", 3] (fields by position; trailing
// fields with a default may be left off). Refusals read like
//   missing field `type`          unknown variant `Step`, expected one of `classified`, ...
//   invalid type: integer `2`, expected variant identifier
//   invalid length 0, expected struct variant HarnessEvent::Step with 1 element
//   invalid length 2, expected 1 element in sequence
//   invalid value: integer `-1`, expected u64
//
//   Json j = harness_event_write(HarnessEvent{event::Step{3}});
//   auto back = harness_event_read(j);   // std::expected<HarnessEvent, rec::ReadError>
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"
#include "qiv/core/records/focus.hpp"
#include "qiv/model/client.hpp"
#include "qiv/runtime/engine/approvals.hpp"
#include "qiv/runtime/events/turn_records.hpp"

namespace qiv::runtime {

// The earlier content of one file a call changed: where it is kept.
// JSON {"path", "artifact"}, both required; array form [path, artifact].
struct FileBefore {
  std::string path;
  std::string artifact;  // id of the artifact holding the earlier content
};

// Something an agent asks to show the person beside the conversation
// (qiv/core/records/focus.hpp).
using PresentDirective = qiv::PresentDirective;

namespace event {

// Turn flow.
struct Classified { bool trivial = false; };
struct Plan { std::vector<std::string> steps; };
struct Step { std::uint64_t index = 0; };  // 1 for the first step
struct Context { ContextReport report; };
struct Cancelled {};
struct Interrupted {};

// Models and tools.
struct ModelCall {
  std::string role;   // the model role's name; any text reads
  std::string model;  // "provider:model"
  model::Usage usage;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::uint64_t> first_token_ms;
  std::uint32_t retries = 0;
};
struct ToolCall {
  std::string id;
  std::string action;
  Json input;  // may hold null
};
struct ToolResult {
  std::string id;
  std::string action;
  bool ok = false;
  std::string summary;
  std::string invocation;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::string> error;
  std::uint32_t context_tokens = 0;
  std::uint32_t raw_tokens = 0;
  std::vector<std::string> files;
  std::vector<FileBefore> before;
};
struct Duplicate {
  std::string action;
  std::string reused;
};
struct Retrieval { std::string what; };
struct Retry {
  std::string role;
  std::uint32_t attempt = 0;
  std::uint64_t delay_ms = 0;
  std::string error;
  bool repair = false;
};
struct Stall {
  std::uint32_t idle_steps = 0;
  bool stopped = false;
};

// Approvals, capabilities and rules.
struct NeedsApproval { std::string action; };
struct ApprovalRequested { ApprovalRequest request; };
struct ApprovalResolved {
  std::string action;
  std::string class_;  // JSON key "class"
  ApprovalDecision decision = ApprovalDecision::deny;
};
struct Capability {
  std::string action;
  std::string detail;
};
struct Rules {
  std::vector<RuleRef> applied;
  std::uint64_t held_back = 0;
};

// Text, answers, notes and checks.
struct TextDelta { std::string text; };
struct TextWithdrawn { std::string text; };
struct StateUpdate {
  std::string kind;
  std::string text;
};
struct Note {
  std::string kind;
  std::string body;
};
struct Present { PresentDirective directive; };
struct SelfCheck {
  bool passed = false;
  std::string detail;
};
struct Steered {
  std::string text;
  std::string context;  // empty when none
};
struct Answer {
  std::string text;
  bool streamed = false;
};

}  // namespace event

// The 26 variants, in the order of their tags' list.
struct HarnessEvent
    : std::variant<event::Classified, event::Plan, event::Step, event::Context, event::TextDelta,
                   event::TextWithdrawn, event::ModelCall, event::ToolCall, event::ToolResult, event::Duplicate,
                   event::Retrieval, event::NeedsApproval, event::ApprovalRequested, event::ApprovalResolved,
                   event::Capability, event::StateUpdate, event::Note, event::Present, event::SelfCheck,
                   event::Steered, event::Retry, event::Stall, event::Rules, event::Cancelled,
                   event::Interrupted, event::Answer> {
  using variant::variant;
};

Json harness_event_write(const HarnessEvent& event);
// Reads a parsed value (also one nested in a larger record being read).
[[nodiscard]] std::expected<HarnessEvent, rec::ReadError> harness_event_read(const Json& value);

}  // namespace qiv::runtime

// ---- Record forms ----

template <>
struct qiv::rec::Form<qiv::runtime::FileBefore> {
  using F = qiv::runtime::FileBefore;
  static constexpr std::string_view name = "FileBefore";
  static constexpr auto fields = Table{required("path", &F::path), required("artifact", &F::artifact)};
};

#define QIV_EVENT_FORM(Type, Name, ...)                                  \
  template <>                                                            \
  struct qiv::rec::Form<qiv::runtime::event::Type> {                     \
    using E = qiv::runtime::event::Type;                                 \
    static constexpr std::string_view name = Name;                       \
    static constexpr auto fields = Table{__VA_ARGS__};              \
  };

QIV_EVENT_FORM(Classified, "Classified", required("trivial", &E::trivial))
QIV_EVENT_FORM(Plan, "Plan", required("steps", &E::steps))
QIV_EVENT_FORM(Step, "Step", required("index", &E::index))
QIV_EVENT_FORM(Context, "Context", required("report", &E::report))
QIV_EVENT_FORM(TextDelta, "TextDelta", required("text", &E::text))
QIV_EVENT_FORM(TextWithdrawn, "TextWithdrawn", required("text", &E::text))
QIV_EVENT_FORM(ModelCall, "ModelCall", required("role", &E::role), required("model", &E::model),
               required("usage", &E::usage), required("elapsed_ms", &E::elapsed_ms),
               defaulted("first_token_ms", &E::first_token_ms, always),
               defaulted("retries", &E::retries, always))
QIV_EVENT_FORM(ToolCall, "ToolCall", required("id", &E::id), required("action", &E::action),
               required("input", &E::input))
QIV_EVENT_FORM(ToolResult, "ToolResult", required("id", &E::id), required("action", &E::action),
               required("ok", &E::ok), required("summary", &E::summary), required("invocation", &E::invocation),
               optional("duration_ms", &E::duration_ms, always), optional("error", &E::error, always),
               defaulted("context_tokens", &E::context_tokens, always),
               defaulted("raw_tokens", &E::raw_tokens, always), defaulted("files", &E::files, omit_empty),
               defaulted("before", &E::before, omit_empty))
QIV_EVENT_FORM(Duplicate, "Duplicate", required("action", &E::action), required("reused", &E::reused))
QIV_EVENT_FORM(Retrieval, "Retrieval", required("what", &E::what))
QIV_EVENT_FORM(NeedsApproval, "NeedsApproval", required("action", &E::action))
QIV_EVENT_FORM(ApprovalRequested, "ApprovalRequested", required("request", &E::request))
QIV_EVENT_FORM(ApprovalResolved, "ApprovalResolved", required("action", &E::action), required("class", &E::class_),
               required("decision", &E::decision))
QIV_EVENT_FORM(Capability, "Capability", required("action", &E::action), required("detail", &E::detail))
QIV_EVENT_FORM(StateUpdate, "StateUpdate", required("kind", &E::kind), required("text", &E::text))
QIV_EVENT_FORM(Note, "Note", required("kind", &E::kind), required("body", &E::body))
QIV_EVENT_FORM(Present, "Present", required("directive", &E::directive))
QIV_EVENT_FORM(SelfCheck, "SelfCheck", required("passed", &E::passed), required("detail", &E::detail))
QIV_EVENT_FORM(Steered, "Steered", required("text", &E::text), defaulted("context", &E::context, omit_empty))
QIV_EVENT_FORM(Retry, "Retry", required("role", &E::role), required("attempt", &E::attempt),
               required("delay_ms", &E::delay_ms), required("error", &E::error),
               defaulted("repair", &E::repair, omit_false))
QIV_EVENT_FORM(Stall, "Stall", required("idle_steps", &E::idle_steps), required("stopped", &E::stopped))
QIV_EVENT_FORM(Rules, "Rules", required("applied", &E::applied), required("held_back", &E::held_back))
QIV_EVENT_FORM(Answer, "Answer", required("text", &E::text), required("streamed", &E::streamed))

#undef QIV_EVENT_FORM

template <>
struct qiv::rec::UnionForm<qiv::runtime::HarnessEvent> {
  static constexpr std::string_view name = "HarnessEvent";
  static constexpr Tagging tagging = internal_tag("type");
  static constexpr auto variants = Table{
      variant<runtime::event::Classified>("classified"),
      variant<runtime::event::Plan>("plan"),
      variant<runtime::event::Step>("step"),
      variant<runtime::event::Context>("context"),
      variant<runtime::event::TextDelta>("text_delta"),
      variant<runtime::event::TextWithdrawn>("text_withdrawn"),
      variant<runtime::event::ModelCall>("model_call"),
      variant<runtime::event::ToolCall>("tool_call"),
      variant<runtime::event::ToolResult>("tool_result"),
      variant<runtime::event::Duplicate>("duplicate"),
      variant<runtime::event::Retrieval>("retrieval"),
      variant<runtime::event::NeedsApproval>("needs_approval"),
      variant<runtime::event::ApprovalRequested>("approval_requested"),
      variant<runtime::event::ApprovalResolved>("approval_resolved"),
      variant<runtime::event::Capability>("capability"),
      variant<runtime::event::StateUpdate>("state_update"),
      variant<runtime::event::Note>("note"),
      variant<runtime::event::Present>("present"),
      variant<runtime::event::SelfCheck>("self_check"),
      variant<runtime::event::Steered>("steered"),
      variant<runtime::event::Retry>("retry"),
      variant<runtime::event::Stall>("stall"),
      variant<runtime::event::Rules>("rules"),
      variant<runtime::event::Cancelled>("cancelled"),
      variant<runtime::event::Interrupted>("interrupted"),
      variant<runtime::event::Answer>("answer")};
};

// Compiled once, in harness_event.cpp.
QIV_RECORD_OUT_OF_LINE(qiv::runtime::FileBefore);
QIV_RECORD_OUT_OF_LINE(qiv::runtime::HarnessEvent);
