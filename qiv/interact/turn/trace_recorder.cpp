/*
 * Decides when a running turn's record is written to the store and how much of it. An event is
 * sorted into save now, never or when due; a save copies the live record out of TurnControl, trims
 * it to the level and rewrites the turn's whole row. After closing, saves are only noted, and
 * save_final or save_pending settles them. The timing and closing fields have no lock, so calls on
 * one recorder must not overlap.
 */
#include "qiv/interact/turn/trace_recorder.hpp"

#include <chrono>
#include <utility>

#include "qiv/core/log.hpp"
#include "qiv/store/conversations.hpp"

namespace qiv::interact {
namespace {

enum class SaveClass { now, never, when_due };

// An event type not listed here falls into when_due without a compile error. A never event is
// still in the live record, so it is stored along with the next save.
SaveClass save_class(const runtime::HarnessEvent& event) {
  namespace ev = runtime::event;
  return std::visit(
      [](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::Context> || std::is_same_v<E, ev::ModelCall>)
          return SaveClass::never;
        else if constexpr (std::is_same_v<E, ev::ToolResult> || std::is_same_v<E, ev::Duplicate> ||
                           std::is_same_v<E, ev::NeedsApproval> || std::is_same_v<E, ev::ApprovalRequested> ||
                           std::is_same_v<E, ev::ApprovalResolved> || std::is_same_v<E, ev::Steered> ||
                           std::is_same_v<E, ev::Cancelled> || std::is_same_v<E, ev::Interrupted> ||
                           std::is_same_v<E, ev::Answer>)
          return SaveClass::now;
        else
          return SaveClass::when_due;
      },
      static_cast<const runtime::HarnessEvent::variant&>(event));
}

// The record a trace stores, from a copy the caller no longer needs: at
// level full that copy itself.
std::optional<TurnRecord> trace_of(TurnRecord record, TraceLevel level) {
  if (level == TraceLevel::full) return std::optional<TurnRecord>(std::move(record));
  return turn_record_for_trace(record, level);
}

}  // namespace

TraceLevel turn_trace_level(const model::Environment& env) {
  // The match is exact, so "OFF" or an empty value means full.
  auto value = env.text("QIV_TRACE");
  if (value == "off") return TraceLevel::none;
  if (value == "summary") return TraceLevel::summary;
  return TraceLevel::full;
}

std::optional<TurnRecord> turn_record_for_trace(const TurnRecord& record, TraceLevel level) {
  if (level == TraceLevel::none) return std::nullopt;
  if (level == TraceLevel::full) return record;
  TurnRecord out = record;
  out.events.clear();
  for (const auto& timed : record.events) {
    if (std::holds_alternative<runtime::event::TextDelta>(timed.event)) continue;
    Timed kept = timed;
    // The input becomes an empty object rather than going missing, so the stored event keeps its
    // shape.
    if (auto* call = std::get_if<runtime::event::ToolCall>(&kept.event)) call->input = Json::object();
    out.events.push_back(std::move(kept));
  }
  return out;
}

TurnTraceRecorder::TurnTraceRecorder(std::shared_ptr<store::Store> store, std::string conversation,
                                     std::uint32_t turn_index, TraceLevel level, std::shared_ptr<const Clock> clock)
    : store_(std::move(store)),
      conversation_(std::move(conversation)),
      turn_index_(turn_index),
      level_(level),
      clock_(std::move(clock)) {}

void TurnTraceRecorder::on_event(const runtime::HarnessEvent& event, TurnControl& control) {
  // Classing comes before the closing check, so a model call after closing does not leave a save
  // pending.
  const auto kind = save_class(event);
  if (kind == SaveClass::never) return;
  if (closing_) {
    pending_ = true;
    return;
  }
  const auto now = clock_->now();
  // With the last save at 0 ms, an event at 999 ms is skipped and one at 1000 ms is saved. The
  // first event has no last save and is never held back.
  if (kind == SaveClass::when_due && last_save_ && now - *last_save_ < std::chrono::seconds(1)) return;
  // Set before the write, so a failed save also uses up its second, and an immediate save restarts
  // the wait for due ones.
  last_save_ = now;
  save_live(control);
}

void TurnTraceRecorder::save_pending(TurnControl& control) {
  if (!std::exchange(pending_, false)) return;
  save_live(control);
}

void TurnTraceRecorder::save_live(TurnControl& control) {
  // The lock lasts only for this statement, so trimming and writing do not hold up note_event.
  TurnRecord copy = *control.live();
  auto stored = trace_of(std::move(copy), level_);
  if (!stored) return;
  auto written = store::store_turn_trace_put(*store_, conversation_, turn_index_, rec::write_value(*stored));
  if (!written)
    log::warn(kInteractionLog, "a running turn's trace was not saved: " + written.error().full_text());
}

void TurnTraceRecorder::save_final(const TurnRecord& record) {
  // The finished record replaces any held-back save, so a later save_pending does nothing.
  pending_ = false;
  if (level_ == TraceLevel::none) return;
  Json trace =
      level_ == TraceLevel::full ? rec::write_value(record) : rec::write_value(*turn_record_for_trace(record, level_));
  (void)store::store_turn_trace_put(*store_, conversation_, turn_index_, std::move(trace));
  // Below the first kept index there is nothing to prune.
  if (turn_index_ >= kKeptTraceTurns)
    (void)store::store_turn_traces_prune(*store_, conversation_, turn_index_ - kKeptTraceTurns);
}

}  // namespace qiv::interact
