// The orchestrator's error: what every orchestrator operation and every
// reader of its stored records fails with.
//
//   NotAllowed   a refusal; its message is the whole text
//   UnknownTask  "no task `<id>`"
//   Store        a store failure, with the store's text and causes unchanged
//   Json         a record that cannot be read as its type (or written as
//                JSON), carrying the JSON reader's or writer's message
//
// OrchError can be the error type of a guarded store transaction's body:
// begin and commit failures arrive as Store errors.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "qiv/core/error.hpp"
#include "qiv/store/error.hpp"

namespace qiv::orchestrate {

enum class OrchErrorKind { NotAllowed, UnknownTask, Store, Json };

using OrchError = qiv::Error<OrchErrorKind>;

OrchError orch_refusal(std::string message);
OrchError unknown_task_error(std::string_view id);
OrchError orch_store_error(store::StoreError error);
OrchError orch_json_error(std::string message);

// Found by argument-dependent lookup from store_guarded_txn.
OrchError from_store_error(std::type_identity<OrchError>, store::StoreError error);

}  // namespace qiv::orchestrate
