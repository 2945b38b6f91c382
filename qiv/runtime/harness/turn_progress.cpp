// Progress control: a turn whose tool steps gather no new evidence is nudged
// once after three idle steps in a row and sent to its final answer after
// five. A message from the person always counts as progress.
#include "qiv/core/log.hpp"
#include "qiv/runtime/harness/harness_log.hpp"
#include "qiv/runtime/harness/turn_state.hpp"

namespace qiv::runtime::harness::detail {
namespace {

constexpr std::string_view kNudge =
    "You have gathered no new evidence for several steps. Either call load_action(name) and then a concrete action "
    "to produce evidence, or stop now and give your best grounded answer. Do not repeat discovery calls you have "
    "already made.";

}  // namespace

std::uint32_t TurnRun::progress_score() const {
  // Wrapping 32-bit arithmetic, as the baseline is kept.
  return static_cast<std::uint32_t>(p.metrics.cards_created - p.books.retry_failures + gate_.evidence_tool_calls +
                                    static_cast<std::uint32_t>(p.loaded_actions.size()));
}

Next TurnRun::progress_check() {
  if (auto messages = take_steering(); !messages.empty()) {
    inject_steering(messages, gate_.step_messages);
    pace_.idle_steps = 0;
  } else {
    if (progress_score() > pace_.progress_baseline) {
      pace_.idle_steps = 0;
    } else {
      ++pace_.idle_steps;
      if (pace_.idle_steps == 3) {
        log::info(kHarnessLog, "no progress; nudging the model", {{"idle_steps", std::to_string(pace_.idle_steps)}});
        emit(event::Stall{pace_.idle_steps, false});
        gate_.step_messages.push_back(user_message(std::string(kNudge)));
      }
    }
  }
  push_round(std::move(gate_.step_messages), p.knowledge_tokens);
  gate_.step_messages.clear();
  if (pace_.idle_steps > 4) {
    log::info(kHarnessLog, "no progress; forcing a final answer", {{"idle_steps", std::to_string(pace_.idle_steps)}});
    emit(event::Stall{pace_.idle_steps, true});
    p.forced = true;
    return Next::final_phase;
  }
  return Next::loop_head;
}

}  // namespace qiv::runtime::harness::detail
