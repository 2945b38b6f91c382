/*
 * Turns harness events into single trace lines and finished turns into short notes.
 * format_call_summary_line visits the event with TraceLineOf, whose overloads each choose the
 * text, an optional clipped detail, a kind and a tone. stored_turn_note works from a stored turn
 * instead: it words the failure, if there was one, and takes its figures from turn_usage_phrases.
 * Both paths share the same helpers for counts and times, so figures are rounded alike.
 */
#include "qiv/interact/interaction/trace_lines.hpp"

#include <fmt/format.h>

#include <cmath>

#include "qiv/core/records/focus.hpp"
#include "qiv/core/records/runtime_error.hpp"
#include "qiv/core/records/turn_failure.hpp"
#include "qiv/core/scrub.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/runtime/harness/metrics.hpp"

namespace qiv::interact {

using orchestrate::EntryKind;
using orchestrate::Tone;
namespace event = runtime::event;

namespace {

// Below 1,000 the number; below 10,000 thousands with one decimal and "k";
// from there whole thousands and "k". Halves round to the even digit.
std::string token_count(std::uint64_t count) {
  if (count < 1000) return std::to_string(count);
  const double thousands = static_cast<double>(count) / 1000.0;
  // Scaled by ten, rounded and scaled back before printing: 1,250 becomes 12.5, then 12, and
  // prints "1.2k", while 1,350 prints "1.4k". The branch is chosen before rounding, so 9,960
  // prints "10.0k" and 10,000 prints "10k".
  if (count < 10000) return fmt::format("{:.1f}k", std::nearbyint(thousands * 10.0) / 10.0);
  return fmt::format("{:.0f}k", std::nearbyint(thousands));
}

std::string tenths_of_seconds(std::uint64_t ms) {
  // Dividing by 100 gives tenths, which are rounded with halves to even: 1,250 ms is 12.5 tenths,
  // then 12, and prints "1.2s". A short time such as 40 ms prints "0.0s".
  return fmt::format("{:.1f}s", std::nearbyint(static_cast<double>(ms) / 100.0) / 10.0);
}

// Counts UTF-8 characters, not bytes, so accented text is not reported as longer than it looks.
std::string chars(std::string_view text) { return std::to_string(utf8::char_count(text)); }

std::string_view decision_label(runtime::ApprovalDecision decision) {
  switch (decision) {
    case runtime::ApprovalDecision::allow_once:
      return "allowed once";
    case runtime::ApprovalDecision::allow_session:
      return "allowed for session";
    case runtime::ApprovalDecision::allow_always:
      return "allowed in this project";
    case runtime::ApprovalDecision::deny:
      return "denied";
  }
  // Reached by a value outside the named decisions, which is then worded as a refusal and not as a
  // permission.
  return "denied";
}

// Copies the runtime's directive field by field into the record type that present_directive_text
// takes, so the wording is kept in one place. A field added to both has to be added here too.
std::string present_text(const runtime::PresentDirective& d) {
  return present_directive_text(PresentDirective{
      .view = d.view, .artifact = d.artifact, .path = d.path, .locator = d.locator, .pane = d.pane, .note = d.note});
}

TraceLine line(std::string text, EntryKind kind, Tone tone, std::optional<std::string> detail = std::nullopt) {
  return TraceLine{.text = std::move(text), .detail = std::move(detail), .kind = kind, .tone = tone};
}

// The visitor for std::visit, which needs a call operator for each type the event can hold. There
// is no catch-all overload, so a new event type has to be given its own line here.
struct TraceLineOf {
  TraceLine operator()(const event::Classified& e) const {
    return line(e.trivial ? "classified: direct" : "classified: investigation", EntryKind::classified, Tone::muted);
  }
  TraceLine operator()(const event::Plan& e) const {
    std::string text = "plan: ";
    // The arrow goes before each step but the first: steps a and b give "plan: a → b", and no
    // steps leave "plan: " alone.
    for (std::size_t i = 0; i < e.steps.size(); ++i) text += (i ? " \u2192 " : "") + e.steps[i];
    return line(std::move(text), EntryKind::plan, Tone::normal);
  }
  TraceLine operator()(const event::Step& e) const {
    return line("step " + std::to_string(e.index), EntryKind::step, Tone::accent);
  }
  TraceLine operator()(const event::Context& e) const {
    const auto& r = e.report;
    std::string text = fmt::format(
        "context {} / {} \u00b7 state {} \u00b7 conversation {} \u00b7 tool results {} \u00b7 retrieved {}",
        token_count(r.total), token_count(r.budget), r.working_state, r.conversation, r.tool_rounds, r.retrieved);
    if (r.compressed_rounds != 0) text += fmt::format(" \u00b7 {} rounds compressed", r.compressed_rounds);
    return line(std::move(text), EntryKind::context, Tone::muted);
  }
  TraceLine operator()(const event::TextDelta& e) const {
    // The count is of the whole text, while the detail holds just a clipped piece of it.
    return line("text " + chars(e.text) + " chars", EntryKind::text, Tone::muted, clip_line(e.text, 80));
  }
  TraceLine operator()(const event::TextWithdrawn& e) const {
    return line("text withdrawn " + chars(e.text) + " chars", EntryKind::retry, Tone::muted,
                clip_line(e.text, 80));
  }
  TraceLine operator()(const event::ModelCall& e) const {
    std::string text = fmt::format("model {} \u00b7 {} \u00b7 {} in / {} out", e.role, e.model,
                                   e.usage.prompt_tokens, e.usage.completion_tokens);
    // The optional parts come in a fixed order after the raw counts: 1200 in, 80 out, 900 cached,
    // not measured and 1,250 ms ends as "1200 in / 80 out (900 cached) (est.) · 1.2s".
    if (e.usage.cached_tokens != 0) text += fmt::format(" ({} cached)", e.usage.cached_tokens);
    if (!e.usage.measured) text += " (est.)";
    text += " \u00b7 " + duration_text(e.elapsed_ms);
    return line(std::move(text), EntryKind::model_call, Tone::muted);
  }
  TraceLine operator()(const event::ToolCall& e) const {
    return line(e.action, EntryKind::tool_call, Tone::normal, clip_line(print_json(e.input), 120));
  }
  TraceLine operator()(const event::ToolResult& e) const {
    std::string text = (e.ok ? "\u2713 " : "\u2717 ") + clip_line(e.summary, 90);
    if (e.duration_ms) text += fmt::format(" \u00b7 {}ms", *e.duration_ms);
    // An error text takes the place of the token note. The mark and tone follow ok, not the
    // presence of that text.
    std::string detail = e.error ? *e.error : fmt::format("+{} tokens to context", e.context_tokens);
    return line(std::move(text), EntryKind::tool_result, e.ok ? Tone::normal : Tone::error, std::move(detail));
  }
  TraceLine operator()(const event::Duplicate& e) const {
    return line("reused " + e.action, EntryKind::reused, Tone::muted, clip_line(e.reused, 100));
  }
  TraceLine operator()(const event::Retrieval& e) const {
    return line("recall " + e.what, EntryKind::retrieval, Tone::normal);
  }
  TraceLine operator()(const event::NeedsApproval& e) const {
    return line("refused " + e.action + " (no approver)", EntryKind::refused, Tone::warning);
  }
  TraceLine operator()(const event::ApprovalRequested& e) const {
    return line("asked: " + e.request.preview, EntryKind::approval_asked, Tone::warning);
  }
  TraceLine operator()(const event::ApprovalResolved& e) const {
    // A refusal stands out as a warning; the ways of allowing stay muted.
    return line(fmt::format("approval {} ({})", decision_label(e.decision), e.class_), EntryKind::approval,
                e.decision == runtime::ApprovalDecision::deny ? Tone::warning : Tone::muted);
  }
  TraceLine operator()(const event::Capability& e) const {
    return line(e.action, EntryKind::capability, Tone::normal, clip_line(e.detail, 100));
  }
  TraceLine operator()(const event::StateUpdate& e) const {
    return line("state " + e.kind, EntryKind::state, Tone::normal, clip_line(e.text, 100));
  }
  TraceLine operator()(const event::Note& e) const {
    return line("note " + e.kind, EntryKind::note, Tone::normal, clip_line(e.body, 100));
  }
  TraceLine operator()(const event::Present& e) const {
    return line("present " + present_text(e.directive), EntryKind::present, Tone::normal);
  }
  TraceLine operator()(const event::SelfCheck& e) const {
    return line(e.passed ? "self-check passed" : "self-check failed", EntryKind::self_check,
                e.passed ? Tone::muted : Tone::warning, e.detail);
  }
  TraceLine operator()(const event::Steered& e) const {
    return line("your message reached the model", EntryKind::steered, Tone::accent, clip_line(e.text, 100));
  }
  TraceLine operator()(const event::Retry& e) const {
    // A repair follows a reply that could not be used and names no delay; a retry names its wait,
    // so a delay of 1,500 ms reads "after 1.5s".
    std::string text = e.repair ? fmt::format("repair {} #{}: the reply could not be used", e.role, e.attempt)
                                : fmt::format("retry {} #{} after {}", e.role, e.attempt, duration_text(e.delay_ms));
    return line(std::move(text), EntryKind::retry, Tone::warning, clip_line(e.error, 160));
  }
  TraceLine operator()(const event::Stall& e) const {
    return line(fmt::format("stall: {} idle steps, {}", e.idle_steps, e.stopped ? "answer forced" : "agent nudged"),
                EntryKind::stall, Tone::warning);
  }
  TraceLine operator()(const event::Rules& e) const {
    std::string refs;
    // Joins the applied rules with commas. The detail is set even when none applied, as an empty
    // string.
    for (std::size_t i = 0; i < e.applied.size(); ++i) refs += (i ? ", " : "") + e.applied[i].text();
    return line(fmt::format("rules: {} applied, {} held back", e.applied.size(), e.held_back), EntryKind::rules,
                Tone::muted, std::move(refs));
  }
  TraceLine operator()(const event::Cancelled&) const { return line("cancelled", EntryKind::cancelled, Tone::warning); }
  TraceLine operator()(const event::Interrupted&) const {
    return line("interrupted: the app stopped", EntryKind::cancelled, Tone::warning);
  }
  TraceLine operator()(const event::Answer& e) const {
    return line(fmt::format("answer ({} chars{})", utf8::char_count(e.text), e.streamed ? ", streamed" : ""),
                EntryKind::answer, Tone::success);
  }
};

}  // namespace


std::string duration_text(std::uint64_t ms) {
  // The unit changes at a full second: 999 prints "999ms" and 1,000 prints "1.0s".
  if (ms > 999) return tenths_of_seconds(ms);
  return std::to_string(ms) + "ms";
}

TraceLine format_call_summary_line(const runtime::HarnessEvent& event) {
  // The cast hands std::visit the variant that the event type is built on.
  return std::visit(TraceLineOf{}, static_cast<const runtime::HarnessEvent::variant&>(event));
}

std::vector<std::string> turn_usage_phrases(const Metrics& metrics, std::uint64_t elapsed_ms, bool has_citations,
                                            bool direct) {
  std::vector<std::string> out;
  if (metrics.tool_calls == 1)
    out.push_back("1 tool");
  else if (metrics.tool_calls > 1)
    out.push_back(fmt::format("{} tools", metrics.tool_calls));
  out.push_back(fmt::format("{}{} tokens", metrics.tokens_measured ? "" : "~",
                            token_count(metrics.prompt_tokens + metrics.completion_tokens)));
  // Stays in seconds even for short turns, unlike duration_text: 999 ms reads "1.0s" here.
  out.push_back(tenths_of_seconds(elapsed_ms));
  if (!direct && !has_citations) out.push_back("no evidence cited");
  return out;
}

StoredTurnNote stored_turn_note(const Turn& turn) {
  StoredTurnNote out;
  if (turn.incomplete) {
    // An incomplete turn with no recognised failure is worded as other, so it still gets a note.
    switch (turn_failure(turn).value_or(TurnFailure::other)) {
      case TurnFailure::interrupted:
        out.note = "Interrupted before it finished.";
        out.interrupted = true;
        break;
      case TurnFailure::unusable_reply:
        out.note = "Did not finish: " + std::string(kUnusableReplyPersonText);
        break;
      case TurnFailure::other:
        // Rows kept before errors were scrubbed in the store may still quote a key.
        out.note = turn.error ? "Did not finish: " + scrub_secrets(*turn.error) : "Did not finish.";
        break;
    }
  }
  // A complete turn gets its figures in any case; an incomplete one gets them once a model call
  // was counted, so a turn that stopped before that shows its note alone.
  if (!turn.incomplete || runtime::harness::metrics_total(turn.metrics.model_calls) != 0) {
    const auto plan = turn.metrics.model_calls.find("plan");
    // A turn without a plan call counts as direct, whether the entry is absent or zero, and is
    // then not told that it cites no evidence.
    const bool direct = plan == turn.metrics.model_calls.end() || plan->second == 0;
    out.phrases = turn_usage_phrases(turn.metrics, turn.metrics.elapsed_ms, !turn.cited.empty(), direct);
  }
  return out;
}

}  // namespace qiv::interact
