/*
 * Cancels an unfinished call's scope at once on the dropping thread, then leaves the drain to a
 * background task that owns the scope.
 */
#include "qiv/ui/resources/interrupt_guard.hpp"

#include "qiv/core/log.hpp"

namespace qiv::ui {

InterruptGuard::~InterruptGuard() {
  if (disarmed_ || !scope_) return;
  scope_->cancel();
  // Calling an empty std::function throws, and a throw out of a destructor would end the program.
  if (!spawn_) return;
  spawn_([scope = std::move(scope_)](std::stop_token) {
    if (auto drained = scope->finish(); !drained) {
      log::error("qiv_ui::host", "Could not drain an interrupted action request",
                 {{"error", drained.error().full_text()}});
    }
  });
}

}  // namespace qiv::ui
