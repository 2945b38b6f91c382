/*
 * Carries each engine call of a run to the run's ExecutionAuthority and turns the outcome into the
 * engine's answer types. check gives a verdict before anything is reserved; reserve, start, finish
 * and abandon then pass on the project and the reservation's invocation. The guard keeps no state
 * of its own beyond the shared authority.
 */
#include "qiv/orchestrate/automation/execution_guard.hpp"

#include <utility>

namespace qiv::orchestrate {

namespace {

// Of a refusal only the message crosses to the engine; the rest of the OrchError is dropped here.
runtime::GuardAnswer answer(std::expected<void, OrchError> done) {
  if (!done) return std::unexpected(done.error().message);
  return {};
}

}  // namespace

// Apart from "load_actions" the result is a view of the caller's own string, so it must not
// outlive that string.
std::optional<std::string_view> internal_read_name(std::string_view meta_tool) {
  // The turn loop loads one action at a time; the grant knows the read as
  // the loading of actions.
  if (meta_tool == "load_action") return "load_actions";
  if (meta_tool == "list_actions" || meta_tool == "get_evidence" || meta_tool == "search_evidence") return meta_tool;
  return std::nullopt;
}

runtime::GuardVerdict ExecutionGuard::check(std::string_view action, const Json& input,
                                            const runtime::ActionDescriptor& descriptor) {
  std::expected<bool, OrchError> allowed;
  if (auto read = internal_read_name(action)) {
    allowed = authority_->check_action(*read, input, std::nullopt);
  } else {
    allowed = authority_->check_action(action, input, descriptor);
  }
  // An error is a refusal, while the bool says whether the person must still approve: true becomes
  // not covered, false becomes covered.
  if (!allowed) return runtime::GuardVerdict::refused(allowed.error().message);
  return *allowed ? runtime::GuardVerdict::not_covered() : runtime::GuardVerdict::covered();
}

runtime::GuardAnswer ExecutionGuard::reserve(std::string_view project, const runtime::EffectReservation& reservation) {
  return answer(authority_->reserve_effect(project, reservation.invocation()));
}

runtime::GuardAnswer ExecutionGuard::start(std::string_view project, const runtime::EffectReservation& reservation) {
  return answer(authority_->start_effect(project, reservation.invocation()));
}

runtime::GuardAnswer ExecutionGuard::finish(std::string_view project, const runtime::EffectReservation& reservation) {
  return answer(authority_->finish_effect(project, reservation.invocation()));
}

runtime::GuardAnswer ExecutionGuard::abandon(std::string_view project, const runtime::EffectReservation& reservation,
                                             bool started) {
  return answer(authority_->end_effect(project, reservation.invocation(), started));
}

}  // namespace qiv::orchestrate
