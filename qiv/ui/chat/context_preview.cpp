#include "qiv/ui/chat/context_preview.hpp"

#include "qiv/interact/turn/turn_control.hpp"
#include "qiv/ui/chat/operations.hpp"
#include "qiv/ui/host/idle_context.hpp"

namespace qiv::ui {

std::expected<ContextView, UiError> chat_context_view(Host& host, ChatHandle& chat, std::stop_token stop) {
  if (auto turn = chat.running_turn(); turn && turn->control) {
    std::optional<runtime::ContextReport> last;
    {
      auto live = turn->control->live();
      for (const auto& timed : live->events) {
        if (const auto* context = std::get_if<runtime::event::Context>(&timed.event)) last = context->report;
      }
    }
    if (!last) return std::unexpected(ui_refusal("no context yet"));
    return context_view_build(*last, false, std::nullopt, ContextCounts{});
  }
  auto lock = chat.lock_session(std::move(stop));
  if (!lock) return std::unexpected(call_stopped());
  return idle_context_view(host, lock->session());
}

}  // namespace qiv::ui
