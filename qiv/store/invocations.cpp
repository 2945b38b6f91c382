/*
 * Keeps calls as rows of the invocations table: the whole Invocation as JSON, with id, action,
 * status, time and output length in columns of their own for SQL to use. Writers build the row
 * with detail::invocation_row, which can move large strings to the blob store, before they take
 * the connection; readers bring such strings back through read_invocation. Two functions change a
 * call only if it is still what the caller saw: store_invocation_transition compares values inside
 * a write transaction, store_invocation_update compares the stored text within its UPDATE.
 */
#include "qiv/store/invocations.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/json_text.hpp"
#include "qiv/store/limits.hpp"
#include "qiv/store/outside_strings.hpp"
#include "qiv/store/projects.hpp"

namespace qiv::store {
namespace {

// When outside_strings_read_text returns no text, the stored text is parsed as it is. `whole` has
// to stay alive during the parse, which works on a view of it. A text that is no valid call
// becomes a Json error.
std::expected<Invocation, StoreError> read_invocation(const std::filesystem::path& objects, std::string_view text) {
  const auto whole = QIV_TRY(outside_strings_read_text(objects, text));
  auto call = Invocation::read_json(whole ? std::string_view(*whole) : text);
  if (!call) return std::unexpected(json_error(call.error().message));
  return std::move(*call);
}

// Gives the call as one JSON value, so a transition can compare two calls whole and a new member
// of Invocation is compared without a change there.
std::expected<Json, StoreError> invocation_value(const Invocation& call) {
  auto value = call.to_json_value();
  if (!value) return std::unexpected(json_error(value.error().message));
  return std::move(*value);
}

// Shared by insert and put, so both statements must number their parameters alike: ?1 project, ?2
// id, ?3 action, ?4 status, ?5 time, ?6 JSON, ?7 output length.
std::expected<void, StoreError> write_invocation(Store& store, const char* sql, std::string_view project_id,
                                                 const Invocation& call) {
  const auto row = QIV_TRY(detail::invocation_row(store, call));
  const std::string created_at = detail::record_time_text(call.created_at);
  return store.with_connection([&](Connection& conn) -> std::expected<void, StoreError> {
    auto st = QIV_TRY(conn.prepare(sql));
    st.bind(1, project_id)
        .bind(2, call.id)
        .bind(3, call.action)
        .bind(4, row.status)
        .bind(5, created_at)
        .bind(6, row.json)
        .bind_int(7, row.output_len);
    return st.run();
  });
}

// `bind` fills in the parameters of the prepared statement. The query must select the JSON as its
// first column, the one read_invocation_rows takes.
template <typename Bind>
std::expected<std::vector<Invocation>, StoreError> list(Store& store, std::string_view sql, Bind bind) {
  return store.with_connection([&](Connection& conn) -> std::expected<std::vector<Invocation>, StoreError> {
    auto st = QIV_TRY(conn.prepare(sql));
    bind(st);
    return detail::read_invocation_rows(blob_folder(store), st);
  });
}

}  // namespace

namespace detail {

// A JSON text of at least kOutsideStringBytes bytes is decoded and passed through
// outside_strings_text; a shorter one is stored as written. Because this can write to the blob
// store, it needs the Store and not just a connection.
std::expected<InvocationRow, StoreError> invocation_row(const Store& store, const Invocation& call) {
  InvocationRow row;
  if (auto written = call.write_json(row.json); !written) return std::unexpected(json_error(written.error().message));
  // Written again at each step of the call: a large input or output goes to
  // the blob store once.
  if (row.json.size() >= kOutsideStringBytes)
    row.json = QIV_TRY(outside_strings_text(store, QIV_TRY(decode_json_text(row.json))));
  row.status = std::string(invocation_status_name(call.status));
  // Measured on the call's own output and not on row.json, so the length stays the full one when
  // the output has moved to the blob store. It counts the bytes of the printed JSON: the text ok
  // counts 4, with its quotes.
  row.output_len = static_cast<std::int64_t>(print_json(call.output).size());
  return row;
}

// Expects a statement that is bound but not yet stepped. No rows give an empty list; one
// unreadable row fails the whole read, and the calls before it are dropped.
std::expected<std::vector<Invocation>, StoreError> read_invocation_rows(const std::filesystem::path& objects,
                                                                     Statement& st) {
  std::vector<Invocation> out;
  while (QIV_TRY(st.step())) {
    auto call = read_invocation(objects, st.text(0));
    if (!call) {
      // Leaving early would keep the SELECT open on its current row, and with it SQLite's read of
      // the database; after a full loop the statement has already finished.
      st.reset();
      return std::unexpected(std::move(call).error());
    }
    out.push_back(std::move(*call));
  }
  return out;
}

}  // namespace detail

// A plain INSERT: where the row conflicts with a stored one it fails and leaves that one alone,
// while store_invocation_put replaces it.
std::expected<void, StoreError> store_invocation_insert(Store& store, std::string_view project_id,
                                                        const Invocation& call) {
  return write_invocation(
      store,
      "INSERT INTO invocations(project_id,id,action,status,created_at,json,output_len) VALUES(?1,?2,?3,?4,?5,?6,?7)",
      project_id, call);
}

// SQLite carries out REPLACE by deleting the old row and inserting a new one. The created_at
// column is therefore written again too, and the row may get a later rowid, which
// store_invocation_find_prefix uses to order calls of equal time.
std::expected<void, StoreError> store_invocation_put(Store& store, std::string_view project_id,
                                                     const Invocation& call) {
  return write_invocation(store,
                          "INSERT OR REPLACE INTO invocations(project_id, id, action, status, created_at, json, "
                          "output_len)\nVALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                          project_id, call);
}

// A call that is not stored is an empty optional, not an error; a stored one that cannot be read
// is an error.
std::expected<std::optional<Invocation>, StoreError> store_invocation_get(Store& store, std::string_view project_id,
                                                                          std::string_view id) {
  auto found = QIV_TRY(list(store, "SELECT json FROM invocations WHERE project_id=?1 AND id=?2",
                            [&](Statement& st) { st.bind(1, project_id).bind(2, id); }));
  if (found.empty()) return std::nullopt;
  return std::optional<Invocation>(std::move(found.front()));
}

// When several ids begin with the prefix, the oldest call wins and an exact match gets no
// preference: "call-1" can return "call-10" if that one is older. The rowid settles equal times.
std::expected<std::optional<Invocation>, StoreError> store_invocation_find_prefix(Store& store,
                                                                                  std::string_view project_id,
                                                                                  std::string_view prefix) {
  // An empty prefix would begin every id: it names nothing.
  if (prefix.empty()) return std::nullopt;
  static const std::string sql = "SELECT json FROM invocations WHERE project_id=?1 AND substr(id,1,length(?2))=?2 "
                                 "ORDER BY " + time_order_sql("created_at") + " ASC, rowid ASC LIMIT 1";
  auto found = QIV_TRY(list(store, sql, [&](Statement& st) { st.bind(1, project_id).bind(2, prefix); }));
  if (found.empty()) return std::nullopt;
  return std::optional<Invocation>(std::move(found.front()));
}

// Oldest first. Nothing breaks ties here, so calls of the same time have no fixed order.
std::expected<std::vector<Invocation>, StoreError> store_invocation_list(Store& store, std::string_view project_id) {
  static const std::string sql =
      "SELECT json FROM invocations WHERE project_id=?1 ORDER BY " + time_order_sql("created_at") + " ASC";
  return list(store, sql, [&](Statement& st) { st.bind(1, project_id); });
}

// The comparison is made in SQL on the stored text, before any outside strings are brought back. A
// call without `work` yields NULL there, which equals nothing, so it is left out.
std::expected<std::vector<Invocation>, StoreError> store_invocations_by_json_field(Store& store,
                                                                                   std::string_view project_id,
                                                                                   std::string_view work) {
  static const std::string sql =
      "SELECT json FROM invocations WHERE project_id=?1 AND json_extract(json, '$.work')=?2\n"
      "ORDER BY " + time_order_sql("created_at") + " ASC";
  return list(store, sql, [&](Statement& st) { st.bind(1, project_id).bind(2, work); });
}

// Newest first, and the limit counts only calls that passed both filters. An empty prefix accepts
// any call that has a `work`; one without it compares as NULL and stays out, as does a call with
// an empty `produced`.
std::expected<std::vector<Invocation>, StoreError> store_invocations_with_products(Store& store,
                                                                                   std::string_view project_id,
                                                                                   std::string_view work_prefix,
                                                                                   std::uint64_t limit) {
  // SQLite's integers are signed 64-bit, so a larger limit is lowered to 9223372036854775807.
  // Wrapped around to a negative number it would mean no limit at all. Zero returns no rows.
  const auto bounded = std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max());
  // substr/length compare the beginning as text: `%` and `_` are themselves.
  static const std::string sql =
      "SELECT json FROM invocations\n"
      "WHERE project_id=?1\n"
      "AND substr(json_extract(json, '$.work'), 1, length(?2))=?2\n"
      "AND json_array_length(json_extract(json, '$.produced')) > 0\n"
      "ORDER BY " + time_order_sql("created_at") + " DESC LIMIT ?3";
  return list(store, sql, [&](Statement& st) { st.bind(1, project_id).bind(2, work_prefix).bind_unsigned(3, bounded); });
}

// Replaces the stored call with `next` only while it still equals `expected`. False means the call
// is missing or has changed meanwhile, and nothing was written; differing ids are refused as an
// error before the store is read.
std::expected<bool, StoreError> store_invocation_transition(Store& store, std::string_view project_id,
                                                            const Invocation& expected, const Invocation& next) {
  if (expected.id != next.id) {
    return std::unexpected(io_error(StoreErrorKind::InvalidInput, "an invocation transition cannot change identity"));
  }
  const Json want = QIV_TRY(invocation_value(expected));
  const auto row = QIV_TRY(detail::invocation_row(store, next));
  return store.with_connection([&](Connection& conn) {
    // The write lock is taken before the read, so no other connection can change the row between
    // the comparison and the UPDATE.
    return detail::in_write_txn(conn, [&]() -> std::expected<bool, StoreError> {
      auto read = QIV_TRY(conn.prepare("SELECT json FROM invocations WHERE project_id=?1 AND id=?2"));
      read.bind(1, project_id).bind(2, next.id);
      auto stored = QIV_TRY(detail::read_invocation_rows(blob_folder(store), read));
      // False is a value and not an error, so the transaction commits here, with nothing in it.
      if (stored.empty()) return false;
      // Compares the calls with their outside strings brought back, so it makes no difference
      // whether a string was kept in the row or in the blob store.
      if (!json_equal(QIV_TRY(invocation_value(stored.front())), want)) return false;
      // The action and created_at columns are not touched, so the call keeps its place in the
      // lists ordered by time.
      auto update = QIV_TRY(
          conn.prepare("UPDATE invocations SET status=?1,json=?2,output_len=?3 WHERE project_id=?4 AND id=?5"));
      update.bind(1, row.status).bind(2, row.json).bind_int(3, row.output_len).bind(4, project_id).bind(5, next.id);
      QIV_TRY(update.run());
      return true;
    });
  });
}

// Covers all projects, which is why each result carries its project id. Calls are picked by the
// status column, not by the status inside the JSON.
std::expected<std::vector<RunningInvocation>, StoreError> store_running_invocations(Store& store) {
  return store.with_connection([&](Connection& conn) -> std::expected<std::vector<RunningInvocation>, StoreError> {
    auto st = QIV_TRY(conn.prepare("SELECT project_id, id, json FROM invocations WHERE status='running'"));
    std::vector<RunningInvocation> out;
    while (QIV_TRY(st.step())) {
      auto call = read_invocation(blob_folder(store), st.text(2));
      if (!call) {
        st.reset();
        return std::unexpected(std::move(call).error());
      }
      // store_invocation_update later addresses the row by the id from the JSON, so an id that
      // differs from the column would make it miss this row or hit another.
      if (call->id != st.text(1)) {
        st.reset();
        return std::unexpected(io_error(StoreErrorKind::InvalidData, "invocation identity mismatch"));
      }
      // The JSON is kept exactly as stored, not printed again from the call:
      // store_invocation_update compares it as text.
      out.push_back(RunningInvocation{std::move(*call), std::string(st.text(0)), std::string(st.text(2))});
    }
    return out;
  });
}

// Marks a call as failed with the message, provided it is still running and unchanged since
// store_running_invocations read it. A call that was not running when read returns false without
// touching the database.
std::expected<bool, StoreError> store_invocation_update(Store& store, const RunningInvocation& running,
                                                        std::string_view message) {
  if (running.invocation.status != InvocationStatus::running) return false;
  Invocation failed = running.invocation;
  failed.fail(std::string(message));
  const auto row = QIV_TRY(detail::invocation_row(store, failed));
  return store.with_connection([&](Connection& conn) -> std::expected<bool, StoreError> {
    // Check and change are one statement, so no explicit transaction is needed. If the call's
    // stored JSON or status was changed in between, the WHERE matches no row.
    auto st = QIV_TRY(conn.prepare(
        "UPDATE invocations SET status=?1, json=?2, output_len=?3\n"
        "WHERE project_id=?4 AND id=?5 AND status='running' AND json=?6"));
    st.bind(1, row.status)
        .bind(2, row.json)
        .bind_int(3, row.output_len)
        .bind(4, running.project_id)
        .bind(5, failed.id)
        .bind(6, running.json);
    QIV_TRY(st.run());
    // Read while the connection is still held, before another statement can replace the count.
    // Zero means another writer got there first or the row is gone.
    return conn.changes() == 1;
  });
}

// Takes a Connection, so it can run inside a guarded transaction's body, where an operation of the
// Store would wait for the lock the body holds. The id comes before the project id, the reverse of
// the other functions here, and the compiler accepts them swapped.
std::expected<bool, StoreError> store_invocation_exists(Connection& conn, std::string_view id,
                                                        std::string_view project_id) {
  auto st = QIV_TRY(conn.prepare("SELECT EXISTS(SELECT 1 FROM invocations WHERE id=?1 AND project_id=?2)"));
  st.bind(1, id).bind(2, project_id);
  if (!QIV_TRY(st.step())) return false;
  // Read before the reset, which ends the row. EXISTS yields one row holding 0 or 1, so a missing
  // call shows up here as 0.
  const bool exists = st.int64(0) != 0;
  st.reset();
  return exists;
}

}  // namespace qiv::store
