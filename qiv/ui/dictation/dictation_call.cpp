/*
 * Gives dictation calls the host parts they use and runs the repeating sweep that drops idle
 * uploads.
 */
#include "qiv/ui/dictation/dictation_call.hpp"

#include <memory>

#include "qiv/core/wait.hpp"
#include "qiv/ui/dictation/dictation.hpp"
#include "qiv/ui/host/call_context.hpp"
#include "qiv/ui/host/host.hpp"

namespace qiv::ui {

DictationCall::DictationCall(const CallContext& call)
    : dictation(call.dictation), runtime_id(call.runtime_id), tasks(call.tasks) {}

void start_dictation_sweeper(const std::shared_ptr<Host>& host) {
  static_cast<void>(host->spawn_task("qiv-dictation-sweep", [weak = std::weak_ptr<Host>(host)](std::stop_token stop) {
    do {
      // The strong reference ends with the loop body, before the sleep, so a waiting sweeper keeps
      // no host alive.
      const auto held = weak.lock();
      if (!held) return;
      held->dictation().expire();
    } while (sleep_for(kDictationSweepEvery, stop));
  }));
}

}  // namespace qiv::ui
