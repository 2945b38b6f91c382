// The schema of meta.db and how an opening brings a database up to it.
//
// apply_schema runs at every opening, after the connection is open, and is a
// no-op on a current database:
//   1. creates the working tables and their indexes (IF NOT EXISTS);
//   2. rebuilds a research_state table from before per-conversation rows
//      (its old rows get session_id "#legacy"), in one transaction;
//   3. ensures the guarded record tables (below);
//   4. adds the length columns invocations.output_len,
//      evidence_cards.text_len and session_turns.text_len where missing and
//      fills them from the stored JSON, each column in one transaction, so
//      a backfill that fails leaves the column absent and the next opening
//      tries again.
// The first failure is returned; what earlier steps did stays done. Called
// inside an open transaction, every step joins it instead (the store creates
// a new database in one transaction).
//
// Guarded record tables. Two families of tables whose rules live in the
// database as triggers that abort any change breaking them:
//   - immutable records (immutable_records, immutable_epochs,
//     immutable_schema): inserted once, never changed or deleted; each
//     insert raises its scope's epoch by one ('immutable record',
//     'invalid immutable epoch', 'immutable epoch', 'immutable epoch
//     exhausted');
//   - watched records (watched_record_schema, watched_record_epochs,
//     watched_record_kinds and five triggers on `records`): every change of a
//     `records` row whose (scope, kind) is registered advances the scope's
//     epoch by one per trigger that fires; the epoch row must exist first
//     ('missing watched epoch'); at the largest 64-bit value it is marked
//     exhausted and stops advancing.
// Both schema versions are 1. The immutable triggers are dropped and
// re-created at every opening (a lost one is repaired); the watched ones are
// created once and then only checked: a database whose watched schema lacks
// a trigger fails the opening ("watched record schema is unavailable")
// rather than being silently re-armed. Failures of these checks are
// InvalidData errors ("io: ..."); a write that breaks a trigger's rule fails
// with the trigger's message as a Sqlite error.
#pragma once

#include <expected>

#include "qiv/store/error.hpp"
#include "qiv/store/sqlite.hpp"

namespace qiv::store {

[[nodiscard]] std::expected<void, StoreError> apply_schema(Connection& conn);

// The guarded-table steps of apply_schema, each one transaction.
[[nodiscard]] std::expected<void, StoreError> store_ensure_immutable_schema(Connection& conn);
[[nodiscard]] std::expected<void, StoreError> store_ensure_watched_schema(Connection& conn);
// Version 1 and all fifteen watched triggers present; runs inside the
// caller's transaction.
[[nodiscard]] std::expected<void, StoreError> store_check_watched_schema(Connection& conn);

}  // namespace qiv::store
