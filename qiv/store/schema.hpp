// The schema of meta.db and how an opening brings a database up to it.
//
// apply_schema runs at every opening, after the connection is open, and is a
// no-op on a current database:
//   1. creates the working tables and their indexes (IF NOT EXISTS);
//   2. rebuilds a research_state table from before per-conversation rows
//      (its old rows get session_id "#legacy"), in one transaction;
//   3. ensures the guarded record tables (below);
//   4. gives every keyed record (KeyedIndex, below) whose stored key is
//      missing or not its source's key that key, in one transaction, when
//      there is any;
//   5. adds the length columns invocations.output_len,
//      evidence_cards.text_len and session_turns.text_len where missing and
//      fills them from the stored JSON, each column in one transaction, so
//      a backfill that fails leaves the column absent and the next opening
//      tries again;
//   6. makes sessions_to_settle, the conversations written since the search
//      for interrupted turns last looked at them (store_sessions_with_
//      interrupted_turns), filled with every conversation, and its triggers
//      on sessions and session_turns, where any is missing;
//   7. makes the index of the projects' names (projects_by_name).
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
#include <string>

#include "qiv/core/json.hpp"
#include "qiv/store/error.hpp"
#include "qiv/store/sqlite.hpp"

namespace qiv::store {

[[nodiscard]] std::expected<void, StoreError> apply_schema(Connection& conn);

// Terms over two columns of a sessions row that two partial indexes cover,
// so that "does another conversation of this project have a turn?" reads an
// index entry or two however many conversations the project holds. A query
// must repeat a term exactly for SQLite to choose its index. The columns are
// written with the row from its JSON (session_flags), so that no write of a
// conversation parses its JSON again for the indexes, as terms over the JSON
// itself did at every update; a store made before them gets them filled at
// its opening by the JSON terms below.
inline constexpr const char* kSessionHasTurnsTerm = "has_turns=1";
inline constexpr const char* kSessionPlainTerm = "plain=1";

// The index of the projects' names (projects_by_name), which finding a
// project by its name reads (store_projects_named): a query repeats both
// terms exactly. A row that is not JSON is left out, so it fails no write
// and no opening.
inline constexpr const char* kProjectNameTerm = "json_extract(json,'$.name')";
inline constexpr const char* kProjectRowIsJson = "json_valid(json)";

// The two columns' values for a conversation's record: `has_turns`, its
// `turn_count` is above 0; `plain`, it has no work item, no execution scope
// and is not execution-managed. A value that is not an object has neither.
struct SessionFlags {
  bool has_turns = false;
  bool plain = false;
};
[[nodiscard]] SessionFlags session_flags(const Json& record);
// A record kind whose records of a group are read newest first (a board's
// items; the project's boards and items walked down to the latest
// activity): a partial index over its rows by scope, the group field, then
// the sort field (missing as 0) from the largest down and id, so a group is
// read from its own index entries in order. Without a group field the group
// is the whole scope.
// Kind and fields are fixed names (ASCII letters, digits and "_"); the index
// and the queries are all written from here, so their terms agree.
struct NewestIndex {
  const char* name;
  const char* kind;
  const char* group_field;  // null: the scope is the group
  const char* sort_field;
};
// Work items by board, newest update first (the kind is the orchestrator's).
inline constexpr NewestIndex kWorkItemsByBoard{"records_work_by_board", "orch_work", "board", "updated_ms"};
// A project's work items and boards, the latest first: where the latest
// board by activity is found without listing them.
inline constexpr NewestIndex kWorkItemsByUpdate{"records_work_by_update", "orch_work", nullptr, "updated_ms"};
inline constexpr NewestIndex kBoardsByCreation{"records_boards_by_creation", "orch_board", nullptr, "created_ms"};

// The index's CREATE statement.
[[nodiscard]] std::string newest_index_sql(const NewestIndex& index);
// Every row of a group through the same index (scope ?1, group ?2 when the
// index has a group field), newest first: the group's rows alone are read.
[[nodiscard]] std::string group_records_sql(const NewestIndex& index);

// A record kind whose records are found by the string in one field (a work
// item's submissions, by the item): a partial index over its rows by scope,
// that field and id, so the records of one value are read from their index
// entries however many the project holds. The field is a fixed path of ASCII
// letters, digits, "_" and "."; index and query are both written from here.
struct FieldIndex {
  const char* name;
  const char* kind;
  const char* field;
};
// Work submissions by their receipt's work item (the kind is the orchestrator's).
inline constexpr FieldIndex kSubmissionsByWork{"records_submissions_by_work", "orch_work_submission", "receipt.work"};
// The orchestrator's tasks by the schedule that started them: a due
// schedule's admission counts its open runs from these alone.
inline constexpr FieldIndex kTasksBySchedule{"records_tasks_by_schedule", "orch_task", "schedule"};

// The index's CREATE statement and its query (scope ?1, value ?2: the rows
// by id).
[[nodiscard]] std::string field_index_sql(const FieldIndex& index);
[[nodiscard]] std::string field_records_sql(const FieldIndex& index);

// A record kind whose records are counted by the string in one field among
// a few states of a second (the open runs of a webhook, a schedule or an
// automation, by phase): a partial index over its rows by scope, both fields
// and id, so the records of one value in one state are read from their index
// entries however many the project holds in other states. Fixed paths as for
// FieldIndex.
struct StateIndex {
  const char* name;
  const char* kind;
  const char* field;
  const char* state_field;
};
// Automation runs by their origin's webhook, schedule, or their automation,
// and their phase (the kind is the orchestrator's).
inline constexpr StateIndex kRunsByEndpointPhase{"records_runs_by_endpoint_phase", "automation_run",
                                                 "origin.endpoint", "phase"};
inline constexpr StateIndex kRunsBySchedulePhase{"records_runs_by_schedule_phase", "automation_run",
                                                 "origin.schedule", "phase"};
inline constexpr StateIndex kRunsByAutomationPhase{"records_runs_by_automation_phase", "automation_run", "automation",
                                                   "phase"};

// The index's CREATE statement and its query (scope ?1, value ?2, state ?3,
// limit ?4: the rows' ids and records, by id).
[[nodiscard]] std::string state_index_sql(const StateIndex& index);
[[nodiscard]] std::string state_records_sql(const StateIndex& index);

// A record kind found by a key made from one of its text fields by
// qiv::words_key (Unicode case folding and word splitting, which SQLite's own
// functions cannot do: a board by its goal). An index on a function the
// program registers would fail every other writer of `records` (the sqlite3
// shell, an older build), so the record keeps its key in a field of its own
// and the index is over plain JSON. A row without the key (written by one of
// those) sits under a null key in the same index: a lookup reads those few
// beside the rows of its key. Every opening mends the key of a row that
// lacks it or whose source such a writer changed (apply_schema).
struct KeyedIndex {
  FieldIndex by_key;         // the rows of one key: (scope, key field, id)
  const char* source_field;  // the top-level text field the key is made from
};
// Boards by their goal's key (the orchestrator's board_goal_key is words_key).
inline constexpr KeyedIndex kBoardsByGoalKey{{"records_boards_by_goal_key", "orch_board", "goal_key"}, "goal"};

// The query of the rows without the key, through the same index (scope ?1:
// the rows by id).
[[nodiscard]] std::string lacking_records_sql(const KeyedIndex& index);

// A record kind read in an order within a group of two fields (the work
// items of one board's column, by rank): a partial index over its rows by
// scope, both fields, the order field (missing as 0) and id, so a record's
// neighbours are a few index entries however many the project holds.
struct OrderIndex {
  const char* name;
  const char* kind;
  const char* group_field;
  const char* column_field;
  const char* order_field;
};
// Work items by board and column, in rank order.
inline constexpr OrderIndex kWorkItemsByColumn{"records_work_by_column", "orch_work", "board", "state", "rank"};

// The index's CREATE statement and its queries: the rows of a group (scope
// ?1, group ?2, column ?3) from the largest order down, the greater id first
// on a tie; the same from below (order ?4, id ?5) down.
[[nodiscard]] std::string order_index_sql(const OrderIndex& index);
[[nodiscard]] std::string ordered_down_sql(const OrderIndex& index);
[[nodiscard]] std::string ordered_below_sql(const OrderIndex& index);


// The guarded-table steps of apply_schema, each one transaction.
[[nodiscard]] std::expected<void, StoreError> store_ensure_immutable_schema(Connection& conn);
[[nodiscard]] std::expected<void, StoreError> store_ensure_watched_schema(Connection& conn);
// Version 1 and all fifteen watched triggers present; runs inside the
// caller's transaction.
[[nodiscard]] std::expected<void, StoreError> store_check_watched_schema(Connection& conn);

}  // namespace qiv::store
