// The orchestrator's error: what every orchestrator operation and every
// reader of its stored records fails with.
//
//   NotAllowed   a refusal; its message is the whole text
//   UnknownTask  "no task `<id>`"
//   UnknownAgent "no agent named `<name>`"
//   UnknownProject a project this host does not hold (none stored, or not one
//                of its own); the sentence naming it is the whole text
//   Store        a store failure, with the store's text and causes unchanged
//   Json         a record that cannot be read as its type (or written as
//                JSON), carrying the JSON reader's or writer's message
//   Terminated   "agent `<name>` is terminated"
//   Runtime      an error of the agent runtime, shown by its own text
//   Provider     an error of the model layer, shown by its own text
//
// OrchError can be the error type of a guarded store transaction's body:
// begin and commit failures arrive as Store errors.
//
// debug() names the kind and what it carries: UnknownAgent("Writer"),
// Store(Busy { root: "/srv/store", pid: 4242 }), Runtime(Provider("down")).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "qiv/core/error.hpp"
#include "qiv/core/record.hpp"
#include "qiv/store/error.hpp"

namespace qiv {
struct RuntimeError;
}

namespace qiv::orchestrate {

enum class OrchErrorKind {
  NotAllowed,
  UnknownTask,
  Store,
  Json,
  UnknownAgent,
  Terminated,
  Runtime,
  Provider,
  UnknownProject,
};

using OrchError = qiv::Error<OrchErrorKind>;

// The kind's name ("UnknownAgent"), the head of debug().
std::string_view error_kind_name(OrchErrorKind kind);

// The refusal of a model spec that no capacity source or back end serves.
inline constexpr std::string_view kModelUnavailable = "that model, account or reasoning effort is unavailable";
// The refusal of a project whose agent conversations no orchestrator serves.
inline constexpr std::string_view kNoAgentConversations = "this project does not support agent conversations";

OrchError orch_refusal(std::string message);
OrchError unknown_task_error(std::string_view id);
OrchError unknown_agent_error(std::string_view name);
// The project's id is what it carries; `sentence` is how the caller words it
// ("project no longer exists", "there is no project `<id>` here").
OrchError unknown_project_error(std::string_view project, std::string sentence);
OrchError agent_terminated_error(std::string_view name);
OrchError orch_store_error(store::StoreError error);
OrchError orch_json_error(std::string message);
OrchError orch_runtime_error(std::string message);
// An error of the agent runtime, kept whole for the debug form.
OrchError orch_runtime_error(const RuntimeError& error);
OrchError orch_provider_error(std::string message);

// Found by argument-dependent lookup from store_guarded_txn.
OrchError from_store_error(std::type_identity<OrchError>, store::StoreError error);

// A store result, or a record read, as an orchestrator result, so that one
// QIV_TRY takes it: QIV_TRY(orch_store(store_tx_record_get_scoped(tx, ...))).
template <typename T>
[[nodiscard]] std::expected<T, OrchError> orch_store(std::expected<T, store::StoreError> result) {
  if (!result) return std::unexpected(orch_store_error(std::move(result).error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

template <typename T>
[[nodiscard]] std::expected<T, OrchError> orch_read(std::expected<T, rec::ReadError> result) {
  if (!result) return std::unexpected(orch_json_error(std::move(result).error().message));
  return std::move(*result);
}

}  // namespace qiv::orchestrate
