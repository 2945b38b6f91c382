/*
 * Reads and writes records, conversations, turns, artifacts, recorded calls, execution projects
 * and events on the connection of a running store transaction; nothing here commits or rolls back.
 * The transaction's scope is a project id, and it is what rows are matched against: a foreign
 * record or conversation is refused, while lists and artifact lookups leave foreign rows out.
 * Writes turn their value into text first, then check ownership where an existing row could
 * change, then run the SQL. store_tx_session_hold makes that check once, and the overloads taking
 * a HeldSession rely on it instead of reading the conversation again. The execution functions also
 * admit projects whose stored parent is the scope.
 */
#include "qiv/store/txn_ops.hpp"

#include <string>
#include <utility>

#include "qiv/store/conversations.hpp"
#include "qiv/store/decoded_rows.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/json_text.hpp"
#include "qiv/store/outside_strings.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/schema.hpp"
#include "qiv/store/txn_session.hpp"

namespace qiv::store {
namespace {

// The three "another project" texts go out as PermissionDenied. The deleted conversation's text
// goes with NotFound and the missing project's with InvalidInput, so callers can tell them apart
// by kind.
constexpr std::string_view kRecordOfAnotherProject = "record belongs to another project";
constexpr std::string_view kConversationOfAnotherProject = "conversation belongs to another project";
constexpr std::string_view kExecutionOfAnotherProject = "execution belongs to another project";
constexpr std::string_view kExecutionConversationDeleted = "the execution conversation was deleted";
constexpr std::string_view kExecutionConversationNeedsProject = "an execution conversation needs a project";

StoreError refused(std::string_view message) { return io_error(StoreErrorKind::PermissionDenied, message); }

// There is no conflict clause, so a row already stored under the same kind and id makes this fail
// instead of being replaced.
constexpr const char* kRecordInsert = "INSERT INTO records(kind,id,scope,updated_at,json) VALUES(?1,?2,?3,?4,?5)";
// On a conflict the stored scope stays as it was and just the time and json change. Ownership
// therefore has to be checked before this runs, or one project's value would land in a row that
// still belongs to another.
constexpr const char* kRecordUpsert =
    "INSERT INTO records(kind,id,scope,updated_at,json) VALUES(?1,?2,?3,?4,?5)\n"
    "             ON CONFLICT(kind,id) DO UPDATE SET updated_at=excluded.updated_at,json=excluded.json";
constexpr const char* kSessionInsert =
    "INSERT INTO sessions(id,project_id,updated_at,json,has_turns,plain) VALUES(?1,?2,?3,?4,?5,?6)";
// The column order matters: step_owned_row expects the owning project first and its callers read
// the json second.
constexpr const char* kSessionRow = "SELECT project_id,json FROM sessions WHERE id=?1";

// Serves both the insert and the upsert, which number their five parameters alike. The scope comes
// from the transaction and not from the caller, so a new record cannot be filed under another
// project.
std::expected<void, StoreError> write_record(StoreTxn& tx, const char* sql, std::string_view kind,
                                             std::string_view id, const std::string& json) {
  auto st = QIV_TRY(tx.connection().prepare(sql));
  st.bind(1, kind).bind(2, id).bind(3, tx.scope()).bind(4, store_time_text()).bind(5, json);
  return st.run();
}

// Steps `st`, which selects (owning project, json), to its row: false
// without one, `refusal` when the row is not the transaction's project's,
// else true with `st` on the row.
std::expected<bool, StoreError> step_owned_row(StoreTxn& tx, Statement& st, std::string_view refusal) {
  if (!QIV_TRY(st.step())) return false;
  if (st.text(0) != tx.scope()) {
    // The refusal is a fixed text and needs nothing from the row, so the read can end here.
    st.reset();
    return std::unexpected(refused(refusal));
  }
  // The statement is left on its row for the caller, who must take column 1 before resetting it.
  return true;
}

// The value of the row `st` selects, as step_owned_row finds it.
std::expected<std::optional<Json>, StoreError> read_owned_json(StoreTxn& tx, Statement& st,
                                                               std::string_view refusal) {
  if (!QIV_TRY(step_owned_row(tx, st, refusal))) return std::nullopt;
  // Decoding comes before the reset because SQLite's column text lasts only until the statement is
  // stepped, reset or finalized. The error is looked at after the reset, so a damaged value ends
  // the read too.
  auto value = decode_json_text(st.text(1));
  st.reset();
  if (!value) return std::unexpected(std::move(value).error());
  return std::optional<Json>(std::move(*value));
}

// A conversation's row: its project and its value.
struct SessionRow {
  // An own copy, since it is used after the statement it was read from has been reset.
  std::string project_id;
  Json value;
};

// Makes no ownership check: the row may be any project's. The caller must pass project_id to
// store_tx_execution_project_check before handing the value out.
std::expected<std::optional<SessionRow>, StoreError> read_session_row(StoreTxn& tx, std::string_view id) {
  auto st = QIV_TRY(tx.connection().prepare(kSessionRow));
  st.bind(1, id);
  if (!QIV_TRY(st.step())) return std::nullopt;
  SessionRow row{std::string(st.text(0)), Json()};
  auto value = decode_json_text(st.text(1));
  st.reset();
  if (!value) return std::unexpected(std::move(value).error());
  row.value = std::move(*value);
  return row;
}

// The conversation must exist and be this project's: the check that comes
// before every change of a conversation or its turns.
std::expected<Json, StoreError> require_own_session(StoreTxn& tx, std::string_view id) {
  // This decodes the whole conversation, so one whose json cannot be read also stops reads and
  // writes of its turns by id. Callers that need just the check drop the returned value.
  auto session = QIV_TRY(store_tx_session_get_scoped(tx, id));
  if (!session) return std::unexpected(io_error(StoreErrorKind::NotFound, kConversationDeleted));
  return std::move(*session);
}

// Setting the flag columns rewrites both partial indexes' pages even when
// their values stay, and most saves leave them as they were: they are set
// apart, only when they differ.
std::expected<void, StoreError> update_session(StoreTxn& tx, std::string_view id, const std::string& json,
                                               SessionFlags flags) {
  // An UPDATE that matches no row still succeeds in SQLite, and the number of changed rows is not
  // looked at here. Callers must already know that the conversation exists and is this project's.
  auto st = QIV_TRY(tx.connection().prepare("UPDATE sessions SET updated_at=?1,json=?2 WHERE id=?3 AND project_id=?4"));
  st.bind(1, store_time_text()).bind(2, json).bind(3, id).bind(4, tx.scope());
  QIV_TRY(st.run());
  // With has_turns=1 and plain=0 stored, flags of (1,0) match no row and write nothing, while
  // (1,1) differ in plain and set both columns. The numbered parameters ?1 and ?2 appear twice but
  // are bound once.
  auto marks = QIV_TRY(tx.connection().prepare(
      "UPDATE sessions SET has_turns=?1,plain=?2 WHERE id=?3 AND project_id=?4 AND (has_turns<>?1 OR plain<>?2)"));
  marks.bind_int(1, flags.has_turns ? 1 : 0).bind_int(2, flags.plain ? 1 : 0).bind(3, id).bind(4, tx.scope());
  return marks.run();
}

// A turn's row names its conversation but no project, so ownership cannot be checked from it:
// callers check the conversation first or hold it. The index is not compared with the other turns,
// so gaps are possible. On a conflict json and text_len are replaced together, which keeps the
// length that of the stored text.
std::expected<void, StoreError> put_turn(StoreTxn& tx, std::string_view id, std::uint32_t index, const Json& turn) {
  const auto stored = QIV_TRY(detail::stored_turn_form(turn));
  auto st = QIV_TRY(tx.connection().prepare(
      "INSERT INTO session_turns(session_id,idx,json,text_len) VALUES(?1,?2,?3,?4)\n"
      "             ON CONFLICT(session_id,idx) DO UPDATE SET json=excluded.json,text_len=excluded.text_len"));
  st.bind(1, id).bind_int(2, index).bind(3, stored.json).bind_int(4, stored.text_len);
  return st.run();
}

// Looks up by conversation and index alone, without the scope, so the caller must have settled
// ownership before.
std::expected<std::optional<Json>, StoreError> read_turn(StoreTxn& tx, std::string_view id, std::uint32_t index) {
  return store_session_turn_get(tx.connection(), id, index);
}

// The project is a parameter, not the transaction's scope, because an execution conversation is
// stored under its own project, which may be a child of the scope.
std::expected<void, StoreError> insert_session(StoreTxn& tx, std::string_view id, std::string_view project_id,
                                               const std::string& json, SessionFlags flags) {
  auto st = QIV_TRY(tx.connection().prepare(kSessionInsert));
  st.bind(1, id).bind(2, project_id).bind(3, store_time_text()).bind(4, json);
  st.bind_int(5, flags.has_turns ? 1 : 0).bind_int(6, flags.plain ? 1 : 0);
  return st.run();
}

}  // namespace

// ---- Typed records ----

std::expected<std::optional<Json>, StoreError> store_tx_record_get_scoped(StoreTxn& tx, std::string_view kind,
                                                                          std::string_view id) {
  // The scope is selected, not put in the WHERE, so that another project's record is found and
  // refused instead of looking absent.
  auto st = QIV_TRY(tx.connection().prepare("SELECT scope,json FROM records WHERE kind=?1 AND id=?2"));
  st.bind(1, kind).bind(2, id);
  return read_owned_json(tx, st, kRecordOfAnotherProject);
}

// Encoding first means a value that cannot be stored fails before the database is touched. The
// scoped read is there for its errors: a foreign row is refused, an undecodable one fails the
// upsert, and an absent one lets the write go on as an insert.
std::expected<void, StoreError> store_tx_record_upsert(StoreTxn& tx, std::string_view kind, std::string_view id,
                                                       const Json& value) {
  const std::string json = QIV_TRY(encode_json_text(value));
  QIV_TRY(store_tx_record_get_scoped(tx, kind, id));
  return write_record(tx, kRecordUpsert, kind, id, json);
}

// Needs no ownership check, since an insert cannot change a row that is already there.
std::expected<void, StoreError> store_tx_record_insert(StoreTxn& tx, std::string_view kind, std::string_view id,
                                                       const Json& value) {
  const std::string json = QIV_TRY(encode_json_text(value));
  return write_record(tx, kRecordInsert, kind, id, json);
}

// Another project's record is refused before the DELETE runs; an absent one is no error and gives
// false.
std::expected<bool, StoreError> store_tx_record_delete_scoped(StoreTxn& tx, std::string_view kind,
                                                              std::string_view id) {
  QIV_TRY(store_tx_record_get_scoped(tx, kind, id));
  auto st = QIV_TRY(tx.connection().prepare("DELETE FROM records WHERE kind=?1 AND id=?2 AND scope=?3"));
  st.bind(1, kind).bind(2, id).bind(3, tx.scope());
  QIV_TRY(st.run());
  // The DELETE removed a row or matched none, in which case the count is 0.
  return tx.connection().changes() > 0;
}

std::expected<std::vector<Json>, StoreError> store_tx_record_list_scope(StoreTxn& tx, std::string_view kind) {
  // The text is the same for every call, so it is built once. The id breaks ties, which keeps
  // records with equal times in a steady order.
  static const std::string sql =
      "SELECT json FROM records WHERE kind=?1 AND scope=?2 ORDER BY " + time_order_sql("updated_at") + ",id";
  auto st = QIV_TRY(tx.connection().prepare(sql));
  st.bind(1, kind).bind(2, tx.scope());
  return read_json_rows(st);
}

std::expected<std::vector<Json>, StoreError> store_tx_records_by_field(StoreTxn& tx, std::string_view kind,
                                                                       std::string_view field,
                                                                       std::string_view text) {
  // The field "parent" becomes the path "$.parent". The path is bound as a parameter, not pasted
  // into the SQL, but it is still read as path syntax: "a.b" reaches b inside a. Records without
  // the field extract NULL and do not match, and a stored number 5 does not equal the text "5".
  const std::string path = "$." + std::string(field);
  auto st = QIV_TRY(tx.connection().prepare(
      "SELECT json FROM records WHERE kind=?1 AND scope=?2 AND json_extract(json,?3)=?4 ORDER BY id"));
  st.bind(1, kind).bind(2, tx.scope()).bind(3, path).bind(4, text);
  return read_json_rows(st);
}

// ---- Conversations and turns ----

std::expected<std::optional<Json>, StoreError> store_tx_session_get_scoped(StoreTxn& tx, std::string_view id) {
  auto st = QIV_TRY(tx.connection().prepare(kSessionRow));
  st.bind(1, id);
  return read_owned_json(tx, st, kConversationOfAnotherProject);
}

// The flag columns and the json come from the same value, so they agree from the first save on.
// The conversation is filed under the transaction's project.
std::expected<void, StoreError> store_tx_session_insert(StoreTxn& tx, std::string_view id, const Json& value) {
  const std::string json = QIV_TRY(encode_json_text(value));
  return insert_session(tx, id, tx.scope(), json, session_flags(value));
}

// For callers without a HeldSession: the existence check is what turns a deleted conversation into
// a NotFound error, as the UPDATE itself would quietly match nothing.
std::expected<void, StoreError> store_tx_session_update(StoreTxn& tx, std::string_view id, const Json& value) {
  const std::string json = QIV_TRY(encode_json_text(value));
  QIV_TRY(require_own_session(tx, id));
  return update_session(tx, id, json, session_flags(value));
}

// The hold stands in for the ownership check, so it must come from this same transaction. The held
// row is not refreshed: after this it still shows the value that was read when it was taken.
std::expected<void, StoreError> store_tx_session_update(StoreTxn& tx, const HeldSession& session, const Json& value) {
  const std::string json = QIV_TRY(encode_json_text(value));
  return update_session(tx, session.id(), json, session_flags(value));
}

// A missing conversation is a NotFound error, unlike a missing turn of an existing one, which is
// an empty result.
std::expected<std::optional<Json>, StoreError> store_tx_session_turn_get(StoreTxn& tx, std::string_view id,
                                                                         std::uint32_t index) {
  QIV_TRY(require_own_session(tx, id));
  return read_turn(tx, id, index);
}

namespace {

// A turn's save holds the row its start held, and the next turn's start
// the row that save wrote, which the view after the turn read.
DecodedRows<DecodedSessionRow>& decoded_session_rows() {
  static DecodedRows<DecodedSessionRow>& rows = DecodedRows<DecodedSessionRow>::lasting();
  return rows;
}

}  // namespace

// Rows are looked up by their stored text, so a conversation that was saved with other content has
// another text and is decoded anew; nothing has to be dropped on a write. The result is shared and
// const because several holders may have the same row. Text that fails to decode returns before
// anything is kept.
std::expected<std::shared_ptr<const DecodedSessionRow>, StoreError> decoded_session_row(std::string_view text) {
  if (auto found = decoded_session_rows().find(text)) return found;
  auto value = QIV_TRY(decode_json_text(text));
  // Must be built before the value is moved into the row below. The text is copied there because
  // the caller's view ends with its statement.
  auto record = SessionRecord::from_json(value);
  auto row = std::make_shared<const DecodedSessionRow>(
      DecodedSessionRow{.text = std::string(text), .value = std::move(value), .record = std::move(record)});
  decoded_session_rows().keep(row);
  return row;
}

// The check and the read in one step: the ownership test runs before any decoding, and an absent
// conversation gives an empty result, not an error. The returned hold is what the overloads
// without their own check take.
std::expected<std::optional<HeldSession>, StoreError> store_tx_session_hold(StoreTxn& tx, std::string_view id) {
  auto st = QIV_TRY(tx.connection().prepare(kSessionRow));
  st.bind(1, id);
  if (!QIV_TRY(step_owned_row(tx, st, kConversationOfAnotherProject))) return std::nullopt;
  // Has to run before the reset, which ends the column text; the decoded row owns its own copy.
  auto row = decoded_session_row(st.text(1));
  st.reset();
  if (!row) return std::unexpected(std::move(row).error());
  return std::optional<HeldSession>(HeldSession(std::string(id), std::move(*row)));
}

// Skips the conversation read that the overload by id repeats for each turn.
std::expected<std::optional<Json>, StoreError> store_tx_session_turn_get(StoreTxn& tx, const HeldSession& session,
                                                                         std::uint32_t index) {
  return read_turn(tx, session.id(), index);
}

// A turn already stored at this index is replaced, not refused.
std::expected<void, StoreError> store_tx_session_turn_put(StoreTxn& tx, const HeldSession& session,
                                                          std::uint32_t index, const Json& turn) {
  return put_turn(tx, session.id(), index, turn);
}

std::expected<std::optional<Json>, StoreError> store_tx_session_latest_turn_at(StoreTxn& tx,
                                                                               const HeldSession& session,
                                                                               std::uint32_t index) {
  // One statement tests both that the turn exists and that none comes after it. With turns 0, 1
  // and 2 stored, index 2 selects its turn, while 1 (a later turn exists) and 3 (no such turn)
  // select nothing.
  auto st = QIV_TRY(tx.connection().prepare(
      "SELECT json FROM session_turns WHERE session_id=?1 AND idx=?2 "
      "AND NOT EXISTS (SELECT 1 FROM session_turns WHERE session_id=?1 AND idx>?2)"));
  st.bind(1, session.id()).bind_int(2, index);
  return read_json_row(st);
}

// The conversation check comes first, so a turn is not written for a deleted or foreign
// conversation.
std::expected<void, StoreError> store_tx_session_turn_put(StoreTxn& tx, std::string_view id, std::uint32_t index,
                                                          const Json& turn) {
  QIV_TRY(require_own_session(tx, id));
  return put_turn(tx, id, index, turn);
}

// ---- Artifacts and recorded calls ----

namespace {

// Project and id are matched together, so another project's artifact of the same id reads as
// absent, where a record would be refused.
constexpr const char* kArtifactGet = "SELECT json FROM artifacts WHERE project_id=?1 AND id=?2";

// Takes the project as given; a caller passing anything but the transaction's scope must have
// checked it.
std::expected<std::optional<Artifact>, StoreError> read_artifact(StoreTxn& tx, std::string_view project_id,
                                                                 std::string_view artifact_id) {
  auto st = QIV_TRY(tx.connection().prepare(kArtifactGet));
  st.bind(1, project_id).bind(2, artifact_id);
  if (!QIV_TRY(st.step())) return std::nullopt;
  auto artifact = detail::read_artifact(st.text(0));
  st.reset();
  if (!artifact) return std::unexpected(std::move(artifact).error());
  return std::optional<Artifact>(std::move(*artifact));
}

}  // namespace

std::expected<std::optional<Artifact>, StoreError> store_tx_artifact_get(StoreTxn& tx,
                                                                         std::string_view artifact_id) {
  return read_artifact(tx, tx.scope(), artifact_id);
}

// Writes to the transaction's own project. REPLACE removes the conflicting row and inserts a new
// one, so every column comes from this artifact and nothing of the old row remains.
std::expected<void, StoreError> store_tx_artifact_put(StoreTxn& tx, const Artifact& artifact) {
  const auto row = QIV_TRY(detail::artifact_row(artifact));
  auto st = QIV_TRY(tx.connection().prepare(
      "INSERT OR REPLACE INTO artifacts(project_id,id,kind,name,created_at,json) VALUES(?1,?2,?3,?4,?5,?6)"));
  st.bind(1, tx.scope())
      .bind(2, artifact.id)
      .bind(3, row.kind)
      .bind(4, artifact.name)
      .bind(5, row.created_at)
      .bind(6, row.json);
  return st.run();
}

// Reads from the scope or one of its child projects. The check must come first, as the lookup
// trusts the project id it is handed.
std::expected<std::optional<Artifact>, StoreError> store_tx_artifact_get_checked(StoreTxn& tx,
                                                                                 std::string_view project_id,
                                                                                 std::string_view artifact_id) {
  QIV_TRY(store_tx_execution_project_check(tx, project_id));
  return read_artifact(tx, project_id, artifact_id);
}

std::expected<std::optional<Invocation>, StoreError> store_tx_invocation_get(StoreTxn& tx,
                                                                             std::string_view project_id,
                                                                             std::string_view id) {
  QIV_TRY(store_tx_execution_project_check(tx, project_id));
  auto st = QIV_TRY(tx.connection().prepare("SELECT json FROM invocations WHERE project_id=?1 AND id=?2"));
  st.bind(1, project_id).bind(2, id);
  auto found = QIV_TRY(detail::read_invocation_rows(blob_folder(tx.connection()), st));
  // An unknown call is an empty result; a project that may not be read has already failed above.
  if (found.empty()) return std::nullopt;
  return std::optional<Invocation>(std::move(found.front()));
}

// The field matched is always "work", whose path is written into the SQL; just the value sought is
// bound. Calls with equal times are ordered by id.
std::expected<std::vector<Invocation>, StoreError> store_tx_invocations_by_field(StoreTxn& tx,
                                                                                 std::string_view project_id,
                                                                                 std::string_view work) {
  QIV_TRY(store_tx_execution_project_check(tx, project_id));
  static const std::string sql = "SELECT json FROM invocations WHERE project_id=?1 AND json_extract(json,'$.work')=?2 "
                                 "ORDER BY " + time_order_sql("created_at") + ",id";
  auto st = QIV_TRY(tx.connection().prepare(sql));
  st.bind(1, project_id).bind(2, work);
  return detail::read_invocation_rows(blob_folder(tx.connection()), st);
}

// ---- Execution projects and their conversations ----

std::expected<void, StoreError> store_tx_execution_project_insert(StoreTxn& tx, const Project& project) {
  // The parent stored here is what store_tx_execution_project_check later reads back, so a project
  // with another parent would be out of reach for the transaction that made it.
  if (project.parent != tx.scope()) {
    return std::unexpected(refused("an execution project needs this parent"));
  }
  const std::string json = QIV_TRY(detail::project_text(project));
  auto st = QIV_TRY(tx.connection().prepare("INSERT INTO projects(id,created_at,json) VALUES(?1,?2,?3)"));
  // The column takes the project's own creation time, not the time of this write, so it matches
  // the value in the json.
  st.bind(1, project.id).bind(2, detail::record_time_text(project.created_at)).bind(3, json);
  return st.run();
}

// Follows one level of parents. In scope "p1", "p1" passes without a query and "p2" with parent
// "p1" passes, but "p3" with parent "p2" is refused. An unknown project gets the same refusal as a
// foreign one, so the caller cannot tell the two apart.
std::expected<void, StoreError> store_tx_execution_project_check(StoreTxn& tx, std::string_view project_id) {
  if (project_id == tx.scope()) return {};
  auto st = QIV_TRY(tx.connection().prepare("SELECT json_extract(json,'$.parent') FROM projects WHERE id=?1"));
  st.bind(1, project_id);
  if (!QIV_TRY(st.step())) return std::unexpected(refused(kExecutionOfAnotherProject));
  // NULL stands for a missing parent or a JSON null: an ordinary project that is nobody's child,
  // so it is refused, not reported as damage. This test must come before the one for text, which
  // NULL would also fail.
  if (st.is_null(0)) {
    st.reset();
    return std::unexpected(refused(kExecutionOfAnotherProject));
  }
  if (!st.is_text(0)) {
    // A parent that is a number or a boolean is no project id: the stored
    // project is damaged, which is the database's failure, not a refusal.
    st.reset();
    return std::unexpected(sqlite_error("a project's parent holds a number where text was expected"));
  }
  // Compared before the reset, while the column text is still valid.
  const bool child = st.text(0) == tx.scope();
  st.reset();
  if (!child) return std::unexpected(refused(kExecutionOfAnotherProject));
  return {};
}

// The owner is known only from the row, so the row is read first and its value is held back until
// the project passes. Decoding happens in that read, so a damaged conversation gives a decoding
// error before ownership is considered.
std::expected<std::optional<Json>, StoreError> store_tx_execution_session_get(StoreTxn& tx, std::string_view id) {
  auto row = QIV_TRY(read_session_row(tx, id));
  if (!row) return std::nullopt;
  QIV_TRY(store_tx_execution_project_check(tx, row->project_id));
  return std::optional<Json>(std::move(row->value));
}

// The conversation is read for its checks alone. Its absence is a NotFound error, while an absent
// turn is an empty result.
std::expected<std::optional<Json>, StoreError> store_tx_execution_turn_get(StoreTxn& tx, std::string_view id,
                                                                           std::uint32_t index) {
  auto session = QIV_TRY(store_tx_execution_session_get(tx, id));
  if (!session) return std::unexpected(io_error(StoreErrorKind::NotFound, kExecutionConversationDeleted));
  return read_turn(tx, id, index);
}

std::expected<void, StoreError> store_tx_execution_session_insert(StoreTxn& tx, std::string_view id,
                                                                  const Json& value) {
  // The lookup is made only on an object; for other values the is_object test below decides before
  // the iterator is used.
  const auto project = value.is_object() ? value.find("project") : value.end();
  if (!value.is_object() || project == value.end() || !project->is_string()) {
    return std::unexpected(io_error(StoreErrorKind::InvalidInput, kExecutionConversationNeedsProject));
  }
  const std::string project_id = project->get<std::string>();
  // A child project must already be stored, so within one transaction
  // store_tx_execution_project_insert has to come before its conversations. The project_id column
  // takes the same id that the json names.
  QIV_TRY(store_tx_execution_project_check(tx, project_id));
  const std::string json = QIV_TRY(encode_json_text(value));
  return insert_session(tx, id, project_id, json, session_flags(value));
}

// ---- Events ----

std::expected<std::int64_t, StoreError> store_tx_event_append(StoreTxn& tx, std::string_view stream,
                                                              const Json& value) {
  const std::string json = QIV_TRY(encode_json_text(value));
  auto st = QIV_TRY(tx.connection().prepare("INSERT INTO events(stream, at, json) VALUES(?1, ?2, ?3)"));
  st.bind(1, stream).bind(2, store_time_text()).bind(3, json);
  QIV_TRY(st.run());
  // Must be read before another insert on this connection, which would replace it with its own
  // row's id.
  return tx.connection().last_insert_rowid();
}

}  // namespace qiv::store
