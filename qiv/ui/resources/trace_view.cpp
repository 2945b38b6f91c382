// A chat turn's call detail: the stored or running turn's trace, read
// through the chat, and its call by the read-model of qiv/ui/views/trace.hpp.
#include "qiv/ui/resources/services.hpp"

#include <utility>

#include "qiv/ui/chat/turn_trace.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/views/trace.hpp"

namespace qiv::ui {

std::expected<std::optional<CallTrace>, UiError> chat_trace_call(store::Store& store, ChatHandle& chat, TurnChoice turn,
                                                                 std::uint64_t n, std::stop_token stop) {
  auto trace = chat_turn_trace(store, chat, turn, std::move(stop));
  if (!trace) return std::unexpected(std::move(trace).error());
  if (!*trace) return std::nullopt;
  return trace_call(**trace, n);
}

}  // namespace qiv::ui
