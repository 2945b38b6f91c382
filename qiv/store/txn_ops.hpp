// The operations a guarded transaction's body calls on its StoreTxn: typed
// records, conversations and their turns, artifacts, recorded calls and
// events, each bound to the project the transaction acts for (its scope).
//
//   auto r = store_guarded_txn(*store, project_id, [&](StoreTxn& tx) -> std::expected<void, StoreError> {
//     auto task = QIV_TRY(store_tx_record_get_scoped(tx, "orch_task", task_id));
//     QIV_TRY(store_tx_record_upsert(tx, "orch_task", task_id, updated));
//     QIV_TRY(store_tx_event_append(tx, "orch", event));
//     return {};
//   });
//
// Every operation runs on the transaction's connection, sees the
// transaction's own uncommitted writes, and neither begins, commits nor rolls
// back: a failure is returned to the body, which as a rule returns it so the
// whole transaction rolls back. What an operation wrote stays written until
// the body ends.
//
// Keeping projects apart. Records written to `records` get the transaction's
// project as their scope; a record or conversation read, changed or deleted
// by kind and id must belong to the transaction's project, else the
// operation fails before it writes anything. An operation that names another
// project accepts only a related project: the transaction's own, or an
// execution project of it (a project whose record's `parent` is the
// transaction's project; one level only, a grandchild is not related).
//
// Refusals are file-system errors of the store ("io: " and the message):
//   PermissionDenied  "record belongs to another project"
//                     "conversation belongs to another project"
//                     "execution belongs to another project"
//                     "an execution project needs this parent"
//   NotFound          "conversation was deleted"
//                     "the execution conversation was deleted"
//   InvalidInput      "an execution conversation needs a project"
// Database failures (a taken key on insert, a busy database) are Sqlite; a
// stored text that does not parse, or a value that cannot be written, Json.
//
// Values pass as JSON values written as compact text with their key order;
// artifacts, calls and execution projects pass as their typed records.
// Times the operations stamp (`updated_at`, `at`) are the store's time text
// of now.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/records/artifact.hpp"
#include "qiv/core/records/invocation.hpp"
#include "qiv/core/records/project.hpp"
#include "qiv/store/error.hpp"
#include "qiv/store/guarded_txn.hpp"

namespace qiv::store {

// The refusal of a conversation no longer stored.
inline constexpr std::string_view kConversationDeleted = "conversation was deleted";

// ---- Typed records of the transaction's project ----

// The record of that kind and id, or none; another project's record is
// refused.
[[nodiscard]] std::expected<std::optional<Json>, StoreError> store_tx_record_get_scoped(StoreTxn& tx, std::string_view kind,
                                                                          std::string_view id);

// Writes the record; an existing row of this project keeps its scope and
// gets the new value and time; another project's record is refused and left
// as it was.
[[nodiscard]] std::expected<void, StoreError> store_tx_record_upsert(StoreTxn& tx, std::string_view kind, std::string_view id,
                                                       const Json& value);

// Writes a new record; a taken kind and id fails with the constraint error,
// whichever project holds it.
[[nodiscard]] std::expected<void, StoreError> store_tx_record_insert(StoreTxn& tx, std::string_view kind, std::string_view id,
                                                       const Json& value);

// True when this project's record was deleted, false when there was none;
// another project's record is refused.
[[nodiscard]] std::expected<bool, StoreError> store_tx_record_delete_scoped(StoreTxn& tx, std::string_view kind,
                                                              std::string_view id);

// The project's records of a kind, by the text of `updated_at`, then id.
[[nodiscard]] std::expected<std::vector<Json>, StoreError> store_tx_record_list_scope(StoreTxn& tx, std::string_view kind);

// The project's records of a kind whose top-level `field` holds exactly the
// string `text` (a number or boolean there never matches), by id. `field` is
// a fixed name of the caller.
[[nodiscard]] std::expected<std::vector<Json>, StoreError> store_tx_records_by_field(StoreTxn& tx, std::string_view kind,
                                                                       std::string_view field,
                                                                       std::string_view text);

// ---- Conversations and turns of the transaction's project ----

// The conversation, or none; another project's is refused.
[[nodiscard]] std::expected<std::optional<Json>, StoreError> store_tx_session_get_scoped(StoreTxn& tx, std::string_view id);

// Writes a new conversation of the transaction's project; a taken id fails
// with the constraint error.
[[nodiscard]] std::expected<void, StoreError> store_tx_session_insert(StoreTxn& tx, std::string_view id, const Json& value);

// Replaces the conversation's value; a missing one is "conversation was
// deleted", another project's is refused.
[[nodiscard]] std::expected<void, StoreError> store_tx_session_update(StoreTxn& tx, std::string_view id, const Json& value);

// The conversation's turn at `index`, or none (the conversation itself must
// exist and be this project's).
[[nodiscard]] std::expected<std::optional<Json>, StoreError> store_tx_session_turn_get(StoreTxn& tx, std::string_view id,
                                                                         std::uint32_t index);

// Writes the turn at `index` (replacing one stored there), scrubbed and
// measured (conversations.hpp); the conversation must exist and be this
// project's.
[[nodiscard]] std::expected<void, StoreError> store_tx_session_turn_put(StoreTxn& tx, std::string_view id, std::uint32_t index,
                                                          const Json& turn);

// ---- Artifacts and recorded calls ----

// The transaction's project's artifact, or none.
[[nodiscard]] std::expected<std::optional<Artifact>, StoreError> store_tx_artifact_get(StoreTxn& tx, std::string_view artifact_id);

// Writes the artifact into the transaction's project, replacing one of the
// same id; the row is the one store_artifact_put writes.
[[nodiscard]] std::expected<void, StoreError> store_tx_artifact_put(StoreTxn& tx, const Artifact& artifact);

// The artifact of a related project (the transaction's or an execution
// project of it), or none.
[[nodiscard]] std::expected<std::optional<Artifact>, StoreError> store_tx_artifact_get_checked(StoreTxn& tx,
                                                                                 std::string_view project_id,
                                                                                 std::string_view artifact_id);

// The call of a related project, or none.
[[nodiscard]] std::expected<std::optional<Invocation>, StoreError> store_tx_invocation_get(StoreTxn& tx,
                                                                             std::string_view project_id,
                                                                             std::string_view id);

// The calls of a related project recorded for one piece of work (their
// `work` is exactly `work`), oldest first, then by id.
[[nodiscard]] std::expected<std::vector<Invocation>, StoreError> store_tx_invocations_by_field(StoreTxn& tx,
                                                                                 std::string_view project_id,
                                                                                 std::string_view work);

// ---- Execution projects and their conversations ----

// Stores a new execution project: its `parent` must be the transaction's
// project ("an execution project needs this parent", PermissionDenied); a
// taken id fails with the constraint error.
[[nodiscard]] std::expected<void, StoreError> store_tx_execution_project_insert(StoreTxn& tx, const Project& project);

// Succeeds for the transaction's project and for a project whose `parent`
// is it; refuses every other project, a missing one included. A `parent`
// that is a number or boolean is a Sqlite error.
[[nodiscard]] std::expected<void, StoreError> store_tx_execution_project_check(StoreTxn& tx, std::string_view project_id);

// The conversation when its project is related to the transaction, none
// when it does not exist; an unrelated project's is refused.
[[nodiscard]] std::expected<std::optional<Json>, StoreError> store_tx_execution_session_get(StoreTxn& tx, std::string_view id);

// The turn of a related conversation; a missing conversation is "the
// execution conversation was deleted".
[[nodiscard]] std::expected<std::optional<Json>, StoreError> store_tx_execution_turn_get(StoreTxn& tx, std::string_view id,
                                                                           std::uint32_t index);

// Writes a new conversation under the project its value's `project` names
// (a string, else refused), which must be related to the transaction.
[[nodiscard]] std::expected<void, StoreError> store_tx_execution_session_insert(StoreTxn& tx, std::string_view id,
                                                                  const Json& value);

// ---- Events ----

// Appends an event to the stream and returns its seq.
[[nodiscard]] std::expected<std::int64_t, StoreError> store_tx_event_append(StoreTxn& tx, std::string_view stream,
                                                              const Json& value);

}  // namespace qiv::store
