/*
 * Measures an idle session and turns the result into a context view. idle_context_view passes on a
 * measurement error or hands the measurement to idle_context_view_of, which adds the same counts
 * in both of its cases.
 */
#include "qiv/ui/host/idle_context.hpp"

#include "qiv/ui/host/turn_services.hpp"

namespace qiv::ui {

std::expected<interact::ContextView, UiError> idle_context_view(const CallContext& call, ChatSession& session) {
  auto idle = session.measure_context(call.turn_services.prompts);
  if (!idle) return std::unexpected(std::move(idle).error());
  return idle_context_view_of(*idle);
}

interact::ContextView idle_context_view_of(const IdleContext& idle) {
  const interact::ContextCounts counts =
      interact::session_context_counts(idle.record, idle.measured.conversation, idle.artifacts);
  if (idle.last) return interact::context_view_build(*idle.last, false, idle.measured.total, counts);
  return interact::context_view_build(idle.measured, true, std::nullopt, counts);
}

}  // namespace qiv::ui
