/*
 * Makes two passes over one store, calls first and conversations second. A store error while calls
 * are read or marked, or while conversations are listed, returns at once, whereas an error in a
 * single conversation is logged and the loop goes on. Only calls enter the returned count.
 */
#include "qiv/runtime/session/interrupted.hpp"

#include "qiv/core/log.hpp"
#include "qiv/runtime/session/process_liveness.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/session_txns.hpp"

namespace qiv::runtime::session {
namespace {
constexpr std::string_view kTarget = "qiv_runtime::session";
}  // namespace

std::expected<std::uint64_t, RuntimeError> interrupted_work_recovery(store::Store& store) {
  using store::lift_store;
  const auto running = QIV_TRY(lift_store(store::store_running_invocations(store)));
  std::uint64_t marked = 0;
  for (const auto& call : running) {
    const auto& inv = call.invocation;
    // Nothing of this run has started yet, so a row with this process's own id and no start time
    // must come from a predecessor.
    if (work_owner_alive(inv.pid, inv.pid_start, /*at_start=*/true)) continue;
    if (QIV_TRY(lift_store(store::store_invocation_update(store, call, kInterruptedCallError)))) ++marked;
  }
  const auto conversations = QIV_TRY(lift_store(store::store_sessions_with_interrupted_turns(store)));
  const OpenOptions open{.at_start = true};
  for (const auto& id : conversations) {
    // The lambda confines the early returns to one conversation, so a bad record cannot end the
    // whole pass.
    auto opened = [&]() -> std::expected<void, RuntimeError> {
      const auto value = QIV_TRY(lift_store(store::store_session_get(store, id)));
      if (!value) return {};
      auto record = SessionRecord::from_json(*value);
      if (!record) return std::unexpected(RuntimeError::from_json(record.error()));
      QIV_TRY(session_open(store, std::move(*record), open));
      return {};
    }();
    if (!opened)
      log::warn(kTarget, "an interrupted turn was not marked: " + opened.error().message(), {{"conversation", id}});
  }
  return marked;
}

}  // namespace qiv::runtime::session
