#include "qiv/store/schema.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/core/text.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/json_text.hpp"

namespace qiv::store {
namespace {

constexpr const char* kSchemaBatch = R"sql(
CREATE TABLE IF NOT EXISTS projects(
  id TEXT PRIMARY KEY,
  created_at TEXT NOT NULL,
  json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS artifacts(
  project_id TEXT NOT NULL,
  id TEXT NOT NULL,
  kind TEXT NOT NULL,
  name TEXT NOT NULL,
  created_at TEXT NOT NULL,
  json TEXT NOT NULL,
  PRIMARY KEY(project_id, id)
);
CREATE TABLE IF NOT EXISTS invocations(
  project_id TEXT NOT NULL,
  id TEXT NOT NULL,
  action TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at TEXT NOT NULL,
  json TEXT NOT NULL,
  output_len INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(project_id, id)
);
CREATE TABLE IF NOT EXISTS invocation_outputs(
  project_id TEXT NOT NULL,
  invocation_id TEXT NOT NULL,
  ordinal INTEGER NOT NULL,
  json TEXT NOT NULL,
  PRIMARY KEY(project_id, invocation_id, ordinal)
);
CREATE TABLE IF NOT EXISTS invocation_publications(
  project_id TEXT NOT NULL,
  invocation_id TEXT NOT NULL,
  json TEXT NOT NULL,
  PRIMARY KEY(project_id, invocation_id)
);
CREATE TABLE IF NOT EXISTS notes(
  project_id TEXT NOT NULL,
  id TEXT NOT NULL,
  kind TEXT NOT NULL,
  created_at TEXT NOT NULL,
  json TEXT NOT NULL,
  PRIMARY KEY(project_id, id)
);
CREATE TABLE IF NOT EXISTS research_state(
  project_id TEXT NOT NULL,
  session_id TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL,
  json TEXT NOT NULL,
  PRIMARY KEY(project_id, session_id)
);
CREATE TABLE IF NOT EXISTS evidence_cards(
  project_id TEXT NOT NULL,
  invocation_id TEXT NOT NULL,
  action TEXT NOT NULL,
  call_digest TEXT NOT NULL,
  created_at TEXT NOT NULL,
  json TEXT NOT NULL,
  text_len INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(project_id, invocation_id)
);
CREATE TABLE IF NOT EXISTS checkpoints(
  project_id TEXT PRIMARY KEY,
  updated_at TEXT NOT NULL,
  json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions(
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  json TEXT NOT NULL,
  has_turns INTEGER NOT NULL DEFAULT 0,
  plain INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS session_turns(
  session_id TEXT NOT NULL,
  idx INTEGER NOT NULL,
  json TEXT NOT NULL,
  text_len INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(session_id, idx)
);
CREATE TABLE IF NOT EXISTS turn_traces(
  session_id TEXT NOT NULL,
  idx INTEGER NOT NULL,
  json TEXT NOT NULL,
  PRIMARY KEY(session_id, idx)
);
-- Typed records owned by the runtime layers (agents, tasks, rule sets,
-- vendor sessions): `kind` names the type, `scope` groups them (usually a
-- project).
CREATE TABLE IF NOT EXISTS records(
  kind TEXT NOT NULL,
  id TEXT NOT NULL,
  scope TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  json TEXT NOT NULL,
  PRIMARY KEY(kind, id)
);
CREATE TABLE IF NOT EXISTS quota_windows(
  quota_key TEXT NOT NULL,
  window_start INTEGER NOT NULL,
  used INTEGER NOT NULL,
  PRIMARY KEY(quota_key, window_start)
);
-- Append-only event streams: `seq` orders events across all streams.
CREATE TABLE IF NOT EXISTS events(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  stream TEXT NOT NULL,
  at TEXT NOT NULL,
  json TEXT NOT NULL
);
-- Every turn looks rows up by these; without them each lookup scans its
-- table and turns slow down as a project grows.
-- (and the indexes over the times of kTimeIndexes, below)
CREATE INDEX IF NOT EXISTS invocations_by_status ON invocations(status);
CREATE INDEX IF NOT EXISTS notes_by_time ON notes(project_id, created_at);
CREATE INDEX IF NOT EXISTS records_by_scope_id ON records(kind, scope, id);
CREATE INDEX IF NOT EXISTS events_by_stream ON events(stream, seq);
)sql";

constexpr const char* kResearchStateRebuild = R"sql(
ALTER TABLE research_state RENAME TO research_state_by_project;
CREATE TABLE research_state(
  project_id TEXT NOT NULL,
  session_id TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL,
  json TEXT NOT NULL,
  PRIMARY KEY(project_id, session_id)
);
INSERT INTO research_state(project_id, session_id, updated_at, json)
SELECT project_id, '#legacy', updated_at, json FROM research_state_by_project;
DROP TABLE research_state_by_project;
)sql";

struct LengthColumn {
  const char* table;
  const char* column;
  const char* backfill;
};

// A new database has these columns from its tables' creation (an ALTER
// TABLE reloads the whole schema, three times over on every first start);
// one made before them gets each column and its backfill here.
// The backfills measure what the write paths measure, in bytes (by the
// registered octet_length; LENGTH would count characters): an invocation's
// printed output, a card's summary and identifiers, a turn's `input` and
// `answer` when they are strings.
constexpr std::array<LengthColumn, 3> kLengthColumns{{
    // json_quote gives a string back its quotes and leaves a JSON value (and
    // an absent output, printed as null) as the printer writes it.
    {"invocations", "output_len",
     "UPDATE invocations SET output_len = octet_length(json_quote(json_extract(json, '$.output')))"},
    {"evidence_cards", "text_len",
     "UPDATE evidence_cards SET text_len = COALESCE(octet_length(json_extract(json, '$.summary')), 0)\n"
     "+ COALESCE(octet_length(json_extract(json, '$.identifiers')), 0)"},
    {"session_turns", "text_len",
     "UPDATE session_turns SET text_len =\n"
     "  (CASE WHEN json_type(json, '$.input') = 'text' THEN octet_length(json_extract(json, '$.input')) ELSE 0 END)\n"
     "+ (CASE WHEN json_type(json, '$.answer') = 'text' THEN octet_length(json_extract(json, '$.answer')) ELSE 0 END)"},
}};

// The sessions columns the recall question's indexes cover (schema.hpp),
// filled from each row's JSON as session_flags reads it. A row whose text is
// not JSON gets neither.
constexpr std::array<LengthColumn, 2> kSessionColumns{{
    {"sessions", "has_turns",
     "UPDATE sessions SET has_turns = CASE WHEN json_valid(json) THEN\n"
     "  (CASE WHEN json_type(json) = 'object' AND json_type(json, '$.turn_count') IN ('integer', 'real')\n"
     "   AND json_extract(json, '$.turn_count') > 0 THEN 1 ELSE 0 END) ELSE 0 END"},
    {"sessions", "plain",
     "UPDATE sessions SET plain = CASE WHEN json_valid(json) THEN\n"
     "  (CASE WHEN json_type(json) = 'object' AND json_extract(json, '$.work_item') IS NULL\n"
     "   AND json_extract(json, '$.execution_scope') IS NULL\n"
     "   AND COALESCE(json_type(json, '$.execution_managed'), 'null') IN ('false', 'null') THEN 1 ELSE 0 END)\n"
     "  ELSE 0 END"},
}};

struct TimeIndex {
  const char* name;
  const char* table;
  const char* leading;  // the columns before the time
  const char* column;   // the time column
};

// The indexes that serve the queries ordering by a time column: over the
// instant the column names (time_order_sql), the very term those queries
// order by, so that a newest-first read with a limit walks the index and
// sorts nothing.
constexpr std::array<TimeIndex, 6> kTimeIndexes{{
    {"cards_by_digest", "evidence_cards", "project_id, call_digest", "created_at"},
    {"cards_by_time", "evidence_cards", "project_id", "created_at"},
    {"invocations_by_time", "invocations", "project_id", "created_at"},
    {"artifacts_by_time", "artifacts", "project_id", "created_at"},
    {"sessions_by_project", "sessions", "project_id", "updated_at"},
    {"records_by_scope", "records", "kind, scope", "updated_at"},
}};

// The recall question's indexes as they stood before the sessions columns:
// over the JSON itself, dropped once so that the ones over the columns take
// their names.
constexpr std::array<const char*, 2> kSessionJsonIndexes{"sessions_with_turns", "sessions_plain_with_turns"};

// The conversations written since the search for interrupted turns last
// looked at them (store_sessions_with_interrupted_turns): a stored turn can
// become one written past its conversation's turn_count only by a write of
// that turn or of that conversation, so a start reads those few rows rather
// than every conversation's. The triggers hold for every writer of the
// file, and parse no JSON. A database made before the table, or one whose
// trigger another program dropped (as dropping a table drops its triggers),
// gets every conversation in it, so the first search there looks at them
// all: a write made while a trigger was missing left no row.
constexpr const char* kSessionsToSettle = R"sql(
CREATE TABLE IF NOT EXISTS sessions_to_settle(session_id TEXT PRIMARY KEY) WITHOUT ROWID;
INSERT OR IGNORE INTO sessions_to_settle(session_id) SELECT id FROM sessions;
)sql";

struct SettleTrigger {
  const char* name;
  const char* event;  // what fires it, on which table
  const char* id;     // the conversation it names
};
constexpr std::array<SettleTrigger, 4> kSessionsToSettleTriggers{{
    {"session_to_settle_stored", "INSERT ON sessions", "NEW.id"},
    {"session_to_settle_changed", "UPDATE OF id, json ON sessions", "NEW.id"},
    {"session_to_settle_turn_stored", "INSERT ON session_turns", "NEW.session_id"},
    {"session_to_settle_turn_moved", "UPDATE OF session_id, idx ON session_turns", "NEW.session_id"},
}};

std::string settle_trigger_sql(const SettleTrigger& t) {
  return std::string("CREATE TRIGGER IF NOT EXISTS ") + t.name + " AFTER " + t.event +
         " BEGIN\n  INSERT INTO sessions_to_settle(session_id) SELECT " + t.id +
         "\n  WHERE NOT EXISTS (SELECT 1 FROM sessions_to_settle WHERE session_id = " + t.id + "); END;";
}

// ---- immutable records ----

constexpr const char* kImmutableTables = R"sql(
CREATE TABLE IF NOT EXISTS immutable_records(
  kind TEXT NOT NULL,
  id TEXT NOT NULL,
  scope TEXT NOT NULL,
  bytes BLOB NOT NULL,
  PRIMARY KEY(kind, id)
);
CREATE TABLE IF NOT EXISTS immutable_epochs(
  scope TEXT PRIMARY KEY,
  epoch INTEGER NOT NULL,
  CHECK(epoch >= 0)
);
CREATE TABLE IF NOT EXISTS immutable_schema(
  id INTEGER PRIMARY KEY CHECK(id=1),
  version INTEGER NOT NULL
);
)sql";

constexpr const char* kImmutableTriggers = R"sql(
DROP TRIGGER IF EXISTS immutable_records_no_replace;
DROP TRIGGER IF EXISTS immutable_records_no_update;
DROP TRIGGER IF EXISTS immutable_records_no_delete;
DROP TRIGGER IF EXISTS immutable_records_epoch;
DROP TRIGGER IF EXISTS immutable_epochs_no_replace;
DROP TRIGGER IF EXISTS immutable_epochs_monotonic;
DROP TRIGGER IF EXISTS immutable_epochs_no_delete;
CREATE TRIGGER immutable_epochs_no_replace BEFORE INSERT ON immutable_epochs
WHEN NEW.epoch != 0 OR EXISTS(SELECT 1 FROM immutable_epochs WHERE scope=NEW.scope)
BEGIN SELECT RAISE(ABORT, 'invalid immutable epoch'); END;
CREATE TRIGGER immutable_epochs_monotonic BEFORE UPDATE ON immutable_epochs
WHEN NEW.scope != OLD.scope OR OLD.epoch >= 9223372036854775807 OR NEW.epoch != OLD.epoch+1
BEGIN SELECT RAISE(ABORT, 'invalid immutable epoch'); END;
CREATE TRIGGER immutable_epochs_no_delete BEFORE DELETE ON immutable_epochs
BEGIN SELECT RAISE(ABORT, 'immutable epoch'); END;
CREATE TRIGGER immutable_records_no_replace BEFORE INSERT ON immutable_records
WHEN EXISTS(SELECT 1 FROM immutable_records WHERE kind=NEW.kind AND id=NEW.id)
BEGIN SELECT RAISE(ABORT, 'immutable record'); END;
CREATE TRIGGER immutable_records_no_update BEFORE UPDATE ON immutable_records
BEGIN SELECT RAISE(ABORT, 'immutable record'); END;
CREATE TRIGGER immutable_records_no_delete BEFORE DELETE ON immutable_records
BEGIN SELECT RAISE(ABORT, 'immutable record'); END;
CREATE TRIGGER immutable_records_epoch AFTER INSERT ON immutable_records
BEGIN
  INSERT INTO immutable_epochs(scope, epoch) SELECT NEW.scope, 0
  WHERE NOT EXISTS(SELECT 1 FROM immutable_epochs WHERE scope=NEW.scope);
  UPDATE immutable_epochs SET epoch=CASE WHEN epoch=9223372036854775807
  THEN RAISE(ABORT, 'immutable epoch exhausted') ELSE epoch+1 END WHERE scope=NEW.scope;
END;
)sql";

// ---- watched records ----

constexpr const char* kWatchedTables = R"sql(
CREATE TABLE IF NOT EXISTS watched_record_schema(
  id INTEGER PRIMARY KEY CHECK(id=1),
  version INTEGER NOT NULL,
  CHECK(typeof(version)='integer')
);
CREATE TABLE IF NOT EXISTS watched_record_epochs(
  scope TEXT NOT NULL PRIMARY KEY,
  value INTEGER NOT NULL,
  exhausted INTEGER NOT NULL,
  CHECK(typeof(scope)='text' AND length(scope)>0),
  CHECK(typeof(value)='integer' AND value>=0),
  CHECK(typeof(exhausted)='integer' AND exhausted IN (0,1))
);
CREATE TABLE IF NOT EXISTS watched_record_kinds(
  scope TEXT NOT NULL,
  kind TEXT NOT NULL,
  PRIMARY KEY(scope,kind),
  CHECK(typeof(scope)='text' AND length(scope)>0),
  CHECK(typeof(kind)='text' AND length(kind)>0)
);
)sql";

constexpr const char* kWatchedFixedTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS watched_epoch_no_replace BEFORE INSERT ON watched_record_epochs
WHEN NEW.value != 0 OR NEW.exhausted != 0 OR EXISTS(SELECT 1 FROM watched_record_epochs WHERE scope=NEW.scope)
BEGIN SELECT RAISE(ABORT, 'invalid watched epoch'); END;
CREATE TRIGGER IF NOT EXISTS watched_epoch_monotonic BEFORE UPDATE ON watched_record_epochs
WHEN NEW.scope != OLD.scope OR OLD.exhausted != 0 OR OLD.value >= 9223372036854775807
OR NEW.value != OLD.value+1 OR NEW.exhausted != CASE WHEN NEW.value=9223372036854775807 THEN 1 ELSE 0 END
BEGIN SELECT RAISE(ABORT, 'invalid watched epoch'); END;
CREATE TRIGGER IF NOT EXISTS watched_epoch_no_delete BEFORE DELETE ON watched_record_epochs
BEGIN SELECT RAISE(ABORT, 'watched epoch'); END;
CREATE TRIGGER IF NOT EXISTS watched_kind_no_replace BEFORE INSERT ON watched_record_kinds
WHEN EXISTS(SELECT 1 FROM watched_record_kinds WHERE scope=NEW.scope AND kind=NEW.kind)
BEGIN SELECT RAISE(ABORT, 'watched kind'); END;
CREATE TRIGGER IF NOT EXISTS watched_kind_no_update BEFORE UPDATE ON watched_record_kinds
BEGIN SELECT RAISE(ABORT, 'watched kind'); END;
CREATE TRIGGER IF NOT EXISTS watched_kind_no_delete BEFORE DELETE ON watched_record_kinds
BEGIN SELECT RAISE(ABORT, 'watched kind'); END;
CREATE TRIGGER IF NOT EXISTS watched_kind_advance AFTER INSERT ON watched_record_kinds
BEGIN
  SELECT CASE WHEN NOT EXISTS(SELECT 1 FROM watched_record_epochs WHERE scope=NEW.scope)
  THEN RAISE(ABORT, 'missing watched epoch') END;
  UPDATE watched_record_epochs SET value=value+1, exhausted=CASE WHEN value=9223372036854775806 THEN 1 ELSE 0 END
  WHERE scope=NEW.scope AND exhausted=0;
END;
CREATE TRIGGER IF NOT EXISTS watched_schema_no_replace BEFORE INSERT ON watched_record_schema
WHEN EXISTS(SELECT 1 FROM watched_record_schema WHERE id=NEW.id)
BEGIN SELECT RAISE(ABORT, 'watched schema'); END;
CREATE TRIGGER IF NOT EXISTS watched_schema_no_update BEFORE UPDATE ON watched_record_schema
BEGIN SELECT RAISE(ABORT, 'watched schema'); END;
CREATE TRIGGER IF NOT EXISTS watched_schema_no_delete BEFORE DELETE ON watched_record_schema
BEGIN SELECT RAISE(ABORT, 'watched schema'); END;
)sql";

struct RecordTrigger {
  const char* name;
  const char* timing;
  const char* scope;
  const char* kind;
};

constexpr std::array<RecordTrigger, 5> kRecordTriggers{{
    {"watched_record_before_insert", "BEFORE INSERT", "(SELECT scope FROM records WHERE kind=NEW.kind AND id=NEW.id)",
     "NEW.kind"},
    {"watched_record_after_insert", "AFTER INSERT", "NEW.scope", "NEW.kind"},
    {"watched_record_before_update", "BEFORE UPDATE", "OLD.scope", "OLD.kind"},
    {"watched_record_after_update", "AFTER UPDATE", "NEW.scope", "NEW.kind"},
    {"watched_record_after_delete", "AFTER DELETE", "OLD.scope", "OLD.kind"},
}};

std::string record_trigger_sql(const RecordTrigger& t) {
  const std::string s = t.scope;
  const std::string k = t.kind;
  return std::string("CREATE TRIGGER IF NOT EXISTS ") + t.name + " " + t.timing + " ON records BEGIN\n" +
         "SELECT CASE WHEN EXISTS(SELECT 1 FROM watched_record_kinds WHERE scope=" + s + " AND kind=" + k + ")\n" +
         "AND NOT EXISTS(SELECT 1 FROM watched_record_epochs WHERE scope=" + s + ")\n" +
         "THEN RAISE(ABORT, 'missing watched epoch') END;\n" +
         "UPDATE watched_record_epochs SET value=value+1, exhausted=CASE WHEN value=9223372036854775806 THEN 1 "
         "ELSE 0 END\n" +
         "WHERE scope=" + s + " AND exhausted=0 AND EXISTS(SELECT 1 FROM watched_record_kinds WHERE scope=" + s +
         " AND kind=" + k + ");\n" + "END;";
}

constexpr const char* kCountWatchedTriggers =
    "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name IN ("
    "'watched_epoch_no_replace','watched_epoch_monotonic','watched_epoch_no_delete',"
    "'watched_kind_no_replace','watched_kind_no_update','watched_kind_no_delete','watched_kind_advance',"
    "'watched_schema_no_replace','watched_schema_no_update','watched_schema_no_delete',"
    "'watched_record_before_insert','watched_record_after_insert','watched_record_before_update',"
    "'watched_record_after_update','watched_record_after_delete')";

constexpr std::int64_t kWatchedTriggerCount = 15;

// Reads a one-column integer query: the value, or none without a row.
std::expected<std::optional<std::int64_t>, StoreError> query_int(Connection& conn, std::string_view sql) {
  auto st = QIV_TRY(conn.prepare(sql));
  if (!QIV_TRY(st.step())) return std::optional<std::int64_t>();
  const std::int64_t value = st.int64(0);
  st.reset();
  return std::optional<std::int64_t>(value);
}

std::expected<bool, StoreError> has_column(Connection& conn, const char* table, const char* column) {
  // The table name is one of our fixed names; the column is bound.
  auto st = QIV_TRY(conn.prepare(std::string("SELECT 1 FROM pragma_table_info('") + table + "') WHERE name=?1"));
  st.bind(1, column);
  const bool found = QIV_TRY(st.step());
  st.reset();
  return found;
}

// Runs `steps` inside one write transaction; any failure rolls back. Inside
// a transaction already open (the creation of a new database, which is one
// transaction whole) the steps join it.
template <typename F>
std::expected<void, StoreError> in_transaction(Connection& conn, F&& steps) {
  if (conn.in_transaction()) return steps();
  return detail::in_write_txn(conn, std::forward<F>(steps));
}

// A database made before kTimeIndexes has indexes of the same names over the
// time texts themselves, which no query uses any more: each is made again
// over the term (an index whose definition holds another term, too), in one
// transaction with its drop so that no opening finds it gone.
std::expected<void, StoreError> add_time_indexes(Connection& conn) {
  for (const TimeIndex& index : kTimeIndexes) {
    const std::string term = time_order_sql(index.column);
    auto st = QIV_TRY(conn.prepare("SELECT sql FROM sqlite_master WHERE type='index' AND name=?1"));
    st.bind(1, index.name);
    const bool found = QIV_TRY(st.step());
    const bool current = found && st.text(0).find(term) != std::string_view::npos;
    st.reset();
    if (current) continue;
    QIV_TRY(in_transaction(conn, [&]() -> std::expected<void, StoreError> {
      // The names are our fixed names.
      if (found) QIV_TRY(conn.exec(std::string("DROP INDEX ") + index.name));
      return conn.exec(std::string("CREATE INDEX ") + index.name + " ON " + index.table + "(" + index.leading + ", " +
                       term + ");");
    }));
  }
  return {};
}

// The triggers are made again where one is missing (IF NOT EXISTS), with
// every conversation put in the table; the table, its rows and the triggers
// commit together, so an opening that fails between them leaves no table
// that every later one takes as filled. Each statement holds if another
// opening made them first.
std::expected<void, StoreError> add_sessions_to_settle(Connection& conn) {
  const bool found =
      QIV_TRY(query_int(conn, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='sessions_to_settle'"))
          .has_value();
  const auto triggers = QIV_TRY(query_int(
      conn, "SELECT count(*) FROM sqlite_master WHERE type='trigger' AND name GLOB 'session_to_settle_*'"));
  if (found && triggers.value_or(0) == static_cast<std::int64_t>(kSessionsToSettleTriggers.size())) return {};
  return in_transaction(conn, [&]() -> std::expected<void, StoreError> {
    QIV_TRY(conn.exec(kSessionsToSettle));
    for (const SettleTrigger& t : kSessionsToSettleTriggers) QIV_TRY(conn.exec(settle_trigger_sql(t)));
    return {};
  });
}

std::expected<void, StoreError> migrate_research_state(Connection& conn) {
  if (QIV_TRY(has_column(conn, "research_state", "session_id"))) return {};
  return in_transaction(conn, [&] { return conn.exec(kResearchStateRebuild); });
}

template <std::size_t N>
std::expected<void, StoreError> add_columns(Connection& conn, const std::array<LengthColumn, N>& columns) {
  for (const auto& c : columns) {
    if (QIV_TRY(has_column(conn, c.table, c.column))) continue;
    // The column and its backfill commit together: a backfill that fails
    // (a stored row that is not JSON) must not leave a column of zeros that
    // every later opening would take as already filled.
    QIV_TRY(in_transaction(conn, [&] {
      return conn.exec(std::string("ALTER TABLE ") + c.table + " ADD COLUMN " + c.column +
                       " INTEGER NOT NULL DEFAULT 0; " + c.backfill + ";");
    }));
  }
  return {};
}

}  // namespace

std::expected<void, StoreError> store_ensure_immutable_schema(Connection& conn) {
  return in_transaction(conn, [&]() -> std::expected<void, StoreError> {
    QIV_TRY(conn.exec(kImmutableTables));
    auto version = QIV_TRY(query_int(conn, "SELECT version FROM immutable_schema WHERE id=1"));
    if (version && *version != 1) {
      return std::unexpected(io_error(StoreErrorKind::InvalidData, "unsupported immutable record schema"));
    }
    QIV_TRY(conn.exec(kImmutableTriggers));
    if (!version) QIV_TRY(conn.exec("INSERT INTO immutable_schema(id,version) VALUES(1,1)"));
    return {};
  });
}

std::expected<void, StoreError> store_check_watched_schema(Connection& conn) {
  auto version = QIV_TRY(query_int(conn, "SELECT version FROM watched_record_schema WHERE id=1"));
  if (!version) return std::unexpected(sqlite_error("the watched record schema has no version"));
  auto triggers = QIV_TRY(query_int(conn, kCountWatchedTriggers));
  if (*version == 1 && triggers.value_or(0) == kWatchedTriggerCount) return {};
  return std::unexpected(io_error(StoreErrorKind::InvalidData, "watched record schema is unavailable"));
}

std::expected<void, StoreError> store_ensure_watched_schema(Connection& conn) {
  return in_transaction(conn, [&]() -> std::expected<void, StoreError> {
    QIV_TRY(conn.exec(kWatchedTables));
    auto version = QIV_TRY(query_int(conn, "SELECT version FROM watched_record_schema WHERE id=1"));
    if (version) {
      if (*version != 1) {
        return std::unexpected(io_error(StoreErrorKind::InvalidData, "unsupported watched record schema"));
      }
      QIV_TRY(store_check_watched_schema(conn));
    } else {
      auto rows = QIV_TRY(query_int(
          conn, "SELECT (SELECT COUNT(*) FROM watched_record_epochs)+(SELECT COUNT(*) FROM watched_record_kinds)"));
      if (rows.value_or(0) > 0) {
        return std::unexpected(io_error(StoreErrorKind::InvalidData, "incomplete watched record schema"));
      }
      QIV_TRY(conn.exec("INSERT INTO watched_record_schema(id,version) VALUES(1,1)"));
    }
    QIV_TRY(conn.exec(kWatchedFixedTriggers));
    for (const auto& t : kRecordTriggers) QIV_TRY(conn.exec(record_trigger_sql(t)));
    return store_check_watched_schema(conn);
  });
}

namespace {

// The partial indexes of the recall question (see schema.hpp). IF NOT
// EXISTS: an older database gains them at its next opening, over its
// sessions columns once it has them.
std::expected<void, StoreError> add_session_turn_indexes(Connection& conn) {
  QIV_TRY(add_columns(conn, kSessionColumns));
  for (const char* name : kSessionJsonIndexes) {
    auto st = QIV_TRY(conn.prepare("SELECT sql FROM sqlite_master WHERE type='index' AND name=?1"));
    st.bind(1, name);
    const bool over_json = QIV_TRY(st.step()) && st.text(0).find("json_") != std::string_view::npos;
    st.reset();
    // The name is one of our fixed names.
    if (over_json) QIV_TRY(conn.exec(std::string("DROP INDEX ") + name));
  }
  QIV_TRY(conn.exec(std::string("CREATE INDEX IF NOT EXISTS sessions_with_turns ON sessions(project_id) WHERE ") +
                    kSessionHasTurnsTerm + ";"));
  QIV_TRY(conn.exec(std::string("CREATE INDEX IF NOT EXISTS sessions_plain_with_turns ON sessions(project_id) WHERE ") +
                    kSessionHasTurnsTerm + " AND " + kSessionPlainTerm + ";"));
  QIV_TRY(conn.exec(field_index_sql(kSubmissionsByWork)));
  QIV_TRY(conn.exec(field_index_sql(kTasksBySchedule)));
  QIV_TRY(conn.exec(newest_index_sql(kWorkItemsByUpdate)));
  QIV_TRY(conn.exec(newest_index_sql(kBoardsByCreation)));
  QIV_TRY(conn.exec(order_index_sql(kWorkItemsByColumn)));
  QIV_TRY(conn.exec(field_index_sql(kBoardsByGoalKey.by_key)));
  for (const auto* index : {&kRunsByEndpointPhase, &kRunsBySchedulePhase, &kRunsByAutomationPhase})
    QIV_TRY(conn.exec(state_index_sql(*index)));
  return conn.exec(newest_index_sql(kWorkItemsByBoard));
}

// The terms shared by a newest-record index and its query. Rows that are not
// JSON are left out of the index, so it never fails a write or an opening.
struct NewestTerms {
  std::string where;
  std::string group;
  std::string sort;
};

std::string json_field(const char* field) { return std::string("json_extract(json,'$.") + field + "')"; }

std::string kind_where(const char* kind) { return std::string("kind='") + kind + "' AND json_valid(json)"; }

NewestTerms newest_terms(const NewestIndex& index) {
  return NewestTerms{kind_where(index.kind), index.group_field ? json_field(index.group_field) : std::string(),
                     "COALESCE(" + json_field(index.sort_field) + ",0)"};
}

}  // namespace

std::string newest_index_sql(const NewestIndex& index) {
  const NewestTerms t = newest_terms(index);
  const std::string group = t.group.empty() ? std::string() : t.group + ", ";
  return std::string("CREATE INDEX IF NOT EXISTS ") + index.name + " ON records(scope, " + group + t.sort +
         " DESC, id) WHERE " + t.where + ";";
}

std::string group_records_sql(const NewestIndex& index) {
  const NewestTerms t = newest_terms(index);
  const std::string group = t.group.empty() ? std::string() : " AND " + t.group + "=?2";
  return "SELECT json FROM records WHERE " + t.where + " AND scope=?1" + group + " ORDER BY " + t.sort +
         " DESC, id";
}

namespace {

std::string field_term(const FieldIndex& index) { return json_field(index.field); }

std::string order_term(const OrderIndex& index) { return "COALESCE(" + json_field(index.order_field) + ",0)"; }

std::string ordered_sql(const OrderIndex& index, bool below) {
  const std::string order = order_term(index);
  return "SELECT json FROM records WHERE " + kind_where(index.kind) + " AND scope=?1 AND " +
         json_field(index.group_field) + "=?2 AND " + json_field(index.column_field) + "=?3" +
         (below ? " AND (" + order + ",id)<(?4,?5)" : std::string()) + " ORDER BY " + order + " DESC, id DESC";
}

}  // namespace

std::string field_index_sql(const FieldIndex& index) {
  return std::string("CREATE INDEX IF NOT EXISTS ") + index.name + " ON records(scope, " + field_term(index) +
         ", id) WHERE " + kind_where(index.kind) + ";";
}

std::string field_records_sql(const FieldIndex& index) {
  return "SELECT json FROM records WHERE " + kind_where(index.kind) + " AND scope=?1 AND " + field_term(index) +
         "=?2 ORDER BY id";
}

std::string state_index_sql(const StateIndex& index) {
  return std::string("CREATE INDEX IF NOT EXISTS ") + index.name + " ON records(scope, " + json_field(index.field) +
         ", " + json_field(index.state_field) + ", id) WHERE " + kind_where(index.kind) + ";";
}

std::string state_records_sql(const StateIndex& index) {
  return "SELECT id, json FROM records WHERE " + kind_where(index.kind) + " AND scope=?1 AND " +
         json_field(index.field) + "=?2 AND " + json_field(index.state_field) + "=?3 ORDER BY id LIMIT ?4";
}

std::string lacking_records_sql(const KeyedIndex& index) {
  return "SELECT json FROM records WHERE " + kind_where(index.by_key.kind) + " AND scope=?1 AND " +
         field_term(index.by_key) + " IS NULL ORDER BY id";
}

namespace {

// Gives every row of the kind the key of its source text where it lacks one
// (written before keys were kept, or by another writer of `records`) or holds
// another (its source changed by such a writer). Only the rows to mend are
// written, in one transaction; a current database takes none. A row whose
// source is not text keeps what it has: a lookup still reads a row without a
// key, and fails on it as on any record that does not read.
std::expected<void, StoreError> mend_record_keys(Connection& conn, const KeyedIndex& index) {
  std::vector<std::pair<std::string, std::string>> mends;
  {
    auto st = QIV_TRY(conn.prepare("SELECT id, " + json_field(index.source_field) + ", " + field_term(index.by_key) +
                                   " FROM records WHERE " + kind_where(index.by_key.kind) + " AND json_type(json,'$." +
                                   index.source_field + "')='text'"));
    while (QIV_TRY(st.step())) {
      std::string key = qiv::words_key(st.text(1));
      if (!st.is_text(2) || st.text(2) != key) mends.emplace_back(std::string(st.text(0)), std::move(key));
    }
  }
  if (mends.empty()) return {};
  return in_transaction(conn, [&]() -> std::expected<void, StoreError> {
    auto update = QIV_TRY(conn.prepare(std::string("UPDATE records SET json=json_set(json,'$.") +
                                       index.by_key.field + "',?1) WHERE kind=?2 AND id=?3"));
    for (const auto& [id, key] : mends) {
      update.bind(1, key).bind(2, index.by_key.kind).bind(3, id);
      QIV_TRY(update.run());
    }
    return {};
  });
}

}  // namespace

std::string order_index_sql(const OrderIndex& index) {
  return std::string("CREATE INDEX IF NOT EXISTS ") + index.name + " ON records(scope, " +
         json_field(index.group_field) + ", " + json_field(index.column_field) + ", " + order_term(index) +
         ", id) WHERE " + kind_where(index.kind) + ";";
}

std::string ordered_down_sql(const OrderIndex& index) { return ordered_sql(index, false); }

std::string ordered_below_sql(const OrderIndex& index) { return ordered_sql(index, true); }

std::expected<void, StoreError> apply_schema(Connection& conn) {
  QIV_TRY(conn.exec(kSchemaBatch));
  QIV_TRY(add_time_indexes(conn));
  QIV_TRY(add_session_turn_indexes(conn));
  QIV_TRY(migrate_research_state(conn));
  QIV_TRY(store_ensure_immutable_schema(conn));
  QIV_TRY(store_ensure_watched_schema(conn));
  QIV_TRY(mend_record_keys(conn, kBoardsByGoalKey));
  QIV_TRY(add_columns(conn, kLengthColumns));
  QIV_TRY(add_sessions_to_settle(conn));
  QIV_TRY(conn.exec(std::string("CREATE INDEX IF NOT EXISTS projects_by_name ON projects(") + kProjectNameTerm +
                    ") WHERE " + kProjectRowIsJson + ";"));
  return {};
}

SessionFlags session_flags(const Json& record) {
  if (!record.is_object()) return {};
  auto absent = [&](const char* key) {
    const auto found = record.find(key);
    return found == record.end() || found->is_null();
  };
  SessionFlags flags;
  if (const auto count = record.find("turn_count"); count != record.end()) {
    if (count->is_number_unsigned())
      flags.has_turns = count->get<std::uint64_t>() > 0;
    else if (count->is_number_integer())
      flags.has_turns = count->get<std::int64_t>() > 0;
    else if (count->is_number_float())
      flags.has_turns = count->get<double>() > 0;
  }
  const auto managed = record.find("execution_managed");
  flags.plain = absent("work_item") && absent("execution_scope") &&
                (managed == record.end() || managed->is_null() || (managed->is_boolean() && !managed->get<bool>()));
  return flags;
}

}  // namespace qiv::store
