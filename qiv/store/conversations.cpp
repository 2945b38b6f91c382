/*
 * Stores conversations in SQLite as JSON rows: `sessions` has one per conversation,
 * `session_turns` one per turn index, and `turn_traces` the trace of a turn. Functions that take a
 * Store borrow its connection through with_connection for the length of one lambda, while those
 * that take a Connection run inside whatever the caller already has open. Values are encoded to
 * text before the connection is taken. Long strings of a trace go out to the blob store on writing
 * and come back on reading, both outside that lambda. A further table, `sessions_to_settle`,
 * narrows the search for interrupted turns to recently written conversations.
 */
#include "qiv/store/conversations.hpp"

#include <limits>
#include <utility>

#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/json_text.hpp"
#include "qiv/store/outside_strings.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/schema.hpp"
#include "qiv/store/txn_session.hpp"
#include "qiv/core/scrub.hpp"

namespace qiv::store {
namespace {

// SQLite integers are signed and a negative LIMIT means no limit, so an unclamped cast would turn
// 2^64-1 into -1 and lift the limit by accident. Clamped, it becomes 9223372036854775807.
std::int64_t clamp_limit(std::uint64_t limit) {
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
}

// Counts bytes, not characters: a UTF-8 `é` counts as 2. A turn that is not an object, a missing
// key and a value that is not a string all count as 0 rather than as an error.
std::int64_t string_bytes(const Json& turn, const char* key) {
  if (!turn.is_object()) return 0;
  const auto found = turn.find(key);
  if (found == turn.end() || !found->is_string()) return 0;
  return static_cast<std::int64_t>(found->get_ref<const std::string&>().size());
}

// A LIKE pattern matching texts that begin with `prefix`, with `\` as the
// escape character so the prefix's own `%`, `_` and `\` match only
// themselves.
std::string like_prefix_pattern(std::string_view prefix) {
  // For example, the prefix `a_1%` becomes `a\_1\%%`: the first two signs are escaped and the last
  // `%` is the wildcard. The query using this must say ESCAPE '\', or the backslashes would be
  // matched literally.
  std::string pattern;
  pattern.reserve(prefix.size() + 1);
  for (char c : prefix) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

// Most recently written first: by the instant of `updated_at`, then of rows
// stamped with the same instant the one written last (a write gives its row
// a new rowid).
std::string newest_first() { return " ORDER BY " + time_order_sql("updated_at") + " DESC, rowid DESC"; }

// Shared by put and insert, whose statements must therefore number their parameters alike: id,
// project, time, JSON, has_turns, plain. The flags are derived from the same value as the JSON, so
// row and columns agree.
std::expected<void, StoreError> write_session(Store& store, const char* sql, std::string_view id,
                                              std::string_view project_id, const Json& value) {
  const std::string json = QIV_TRY(encode_json_text(value));
  const SessionFlags flags = session_flags(value);
  return store.with_connection([&](Connection& conn) -> std::expected<void, StoreError> {
    auto st = QIV_TRY(conn.prepare(sql));
    // The time is taken inside the lambda, when the row is about to be written, rather than before
    // the wait for the connection.
    st.bind(1, id).bind(2, project_id).bind(3, store_time_text()).bind(4, json);
    st.bind_int(5, flags.has_turns ? 1 : 0).bind_int(6, flags.plain ? 1 : 0);
    return st.run();
  });
}

}  // namespace

namespace detail {

// Gives a turn the text and length its row stores. Both come from the scrubbed turn, so `text_len`
// describes what is actually kept, and store_turn_text_before can add up lengths without decoding
// any JSON.
std::expected<StoredTurn, StoreError> stored_turn_form(const Json& turn) {
  // A turn with nothing to scrub, as most are, is written as it is.
  const std::optional<Json> changed = scrub_turn_texts_changed(turn);
  // A reference to one of two objects, to avoid copying an unchanged turn; `changed` has to stay
  // alive as long as it is used.
  const Json& scrubbed = changed ? *changed : turn;
  StoredTurn out;
  out.json = QIV_TRY(encode_json_text(scrubbed));
  // An input of `hi` and an answer of `hello` give 2 + 5 = 7. Other fields of the turn do not
  // count.
  out.text_len = string_bytes(scrubbed, "input") + string_bytes(scrubbed, "answer");
  return out;
}

}  // namespace detail

std::expected<std::optional<Json>, StoreError> store_session_get(Store& store, std::string_view id) {
  return store.with_connection([&](Connection& conn) -> std::expected<std::optional<Json>, StoreError> {
    auto st = QIV_TRY(conn.prepare("SELECT json FROM sessions WHERE id=?1"));
    st.bind(1, id);
    if (!QIV_TRY(st.step())) return std::nullopt;
    // Decoded as a held conversation is, so that the next turn's start holds
    // the row the view after this one read without decoding it again.
    auto row = decoded_session_row(st.text(0));
    // SQLite keeps a column's text only until the next step or reset, so the row is decoded before
    // this. Resetting before the error check ends the read on both outcomes.
    st.reset();
    if (!row) return std::unexpected(std::move(row).error());
    return std::optional<Json>((*row)->value);
  });
}

// Replacing deletes the old row and inserts a new one, so the project, time and flags all change
// along with the JSON, and nothing of the earlier row is merged in.
std::expected<void, StoreError> store_session_put(Store& store, std::string_view id, std::string_view project_id,
                                                  const Json& value) {
  return write_session(store,
                       "INSERT OR REPLACE INTO sessions(id, project_id, updated_at, json, has_turns, plain) "
                       "VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
                       id, project_id, value);
}

// Without a conflict clause, a row that breaks a uniqueness rule comes back as an error and the
// stored one stays, where store_session_put would overwrite it.
std::expected<void, StoreError> store_session_insert(Store& store, std::string_view id,
                                                     std::string_view project_id, const Json& value) {
  return write_session(store,
                       "INSERT INTO sessions(id, project_id, updated_at, json, has_turns, plain) "
                       "VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
                       id, project_id, value);
}

std::expected<std::vector<Json>, StoreError> store_session_list(Store& store,
                                                               std::optional<std::string_view> project_id) {
  return store.with_connection([&](Connection& conn) -> std::expected<std::vector<Json>, StoreError> {
    // Only an absent project lists everything; an empty string is still a filter. The statement
    // texts are static, so each is put together once.
    if (project_id) {
      static const std::string of_project = "SELECT json FROM sessions WHERE project_id=?1" + newest_first();
      auto st = QIV_TRY(conn.prepare(of_project));
      st.bind(1, *project_id);
      return read_json_rows(st);
    }
    static const std::string all = "SELECT json FROM sessions" + newest_first();
    auto st = QIV_TRY(conn.prepare(all));
    return read_json_rows(st);
  });
}

std::expected<std::optional<Json>, StoreError> store_session_latest(Store& store, std::string_view project_id) {
  return store.with_connection([&](Connection& conn) -> std::expected<std::optional<Json>, StoreError> {
    static const std::string latest = "SELECT json FROM sessions WHERE project_id=?1" + newest_first() + " LIMIT 1";
    auto st = QIV_TRY(conn.prepare(latest));
    st.bind(1, project_id);
    auto rows = QIV_TRY(read_json_rows(st));
    // A project with no conversations is a normal answer, not an error.
    if (rows.empty()) return std::nullopt;
    return std::optional<Json>(std::move(rows.front()));
  });
}

// Only fixed terms are joined into the text; project and current conversation stay parameters ?1
// and ?2. EXISTS lets SQLite stop at the first matching row instead of counting them all.
std::string session_other_has_turns_sql(OtherConversations which) {
  std::string sql = std::string("SELECT EXISTS(SELECT 1 FROM sessions WHERE project_id=?1 AND id<>?2 AND ") +
                    kSessionHasTurnsTerm;
  if (which == OtherConversations::plain) sql += std::string(" AND ") + kSessionPlainTerm;
  return sql + " LIMIT 1)";
}

std::expected<bool, StoreError> store_session_other_has_turns(Store& store, std::string_view project_id,
                                                              std::string_view current, OtherConversations which) {
  const std::string sql = session_other_has_turns_sql(which);
  return store.with_connection([&](Connection& conn) -> std::expected<bool, StoreError> {
    auto st = QIV_TRY(conn.prepare(sql));
    st.bind(1, project_id);
    st.bind(2, current);
    // A SELECT of EXISTS yields one row holding 0 or 1, so only an error of the step matters here,
    // not whether a row came.
    QIV_TRY(st.step());
    const bool found = st.int64(0) != 0;
    st.reset();
    return found;
  });
}

// Answers only when the prefix is unambiguous. LIMIT 2 is enough to tell: with ids `ab1` and
// `ab2`, the prefix `ab` reads two rows and gives nothing, `ab1` reads one and gives it. LIKE
// ignores ASCII case by default, so `AB1` finds it too. An empty prefix matches every id and
// succeeds only when a single conversation is stored.
std::expected<std::optional<Json>, StoreError> store_session_find_prefix(Store& store, std::string_view prefix) {
  const std::string pattern = like_prefix_pattern(prefix);
  return store.with_connection([&](Connection& conn) -> std::expected<std::optional<Json>, StoreError> {
    static const std::string sql = "SELECT json FROM sessions WHERE id LIKE ?1 ESCAPE '\\'" + newest_first() + " LIMIT 2";
    auto st = QIV_TRY(conn.prepare(sql));
    st.bind(1, pattern);
    auto rows = QIV_TRY(read_json_rows(st));
    if (rows.size() != 1) return std::nullopt;
    return std::optional<Json>(std::move(rows.front()));
  });
}

// The same one-match rule within one project, but by comparing the leading characters directly. No
// wildcards are involved, so the prefix needs no escaping, and case counts under SQLite's default
// collation, unlike in the LIKE search above.
std::expected<std::optional<Json>, StoreError> store_session_find_prefix_in(Store& store, std::string_view project_id,
                                                                            std::string_view prefix) {
  return store.with_connection([&](Connection& conn) -> std::expected<std::optional<Json>, StoreError> {
    static const std::string sql =
        "SELECT json FROM sessions WHERE project_id=?1 AND substr(id,1,length(?2))=?2" + newest_first() + " LIMIT 2";
    auto st = QIV_TRY(conn.prepare(sql));
    st.bind(1, project_id).bind(2, prefix);
    auto rows = QIV_TRY(read_json_rows(st));
    if (rows.size() != 1) return std::nullopt;
    return std::optional<Json>(std::move(rows.front()));
  });
}

// Both id and project must match, so a conversation that belongs to another project answers false.
// Working on the caller's connection, the check can share a transaction with the write that relies
// on it.
std::expected<bool, StoreError> store_session_exists(Connection& conn, std::string_view id,
                                                     std::string_view project_id) {
  auto st = QIV_TRY(conn.prepare("SELECT EXISTS(SELECT 1 FROM sessions WHERE id=?1 AND project_id=?2)"));
  st.bind(1, id).bind(2, project_id);
  if (!QIV_TRY(st.step())) return false;
  const bool exists = st.int64(0) != 0;
  st.reset();
  return exists;
}

std::expected<std::optional<Json>, StoreError> store_session_turn_get(Connection& conn, std::string_view id,
                                                                   std::uint32_t index) {
  auto st = QIV_TRY(conn.prepare("SELECT json FROM session_turns WHERE session_id=?1 AND idx=?2"));
  st.bind(1, id).bind_int(2, index);
  return read_json_row(st);
}

// For callers that do not hold the connection yet; it takes it and forwards to the overload above.
std::expected<std::optional<Json>, StoreError> store_session_turn_get(Store& store, std::string_view id,
                                                                   std::uint32_t index) {
  return store.with_connection(
      [&](Connection& conn) -> std::expected<std::optional<Json>, StoreError> { return store_session_turn_get(conn, id, index); });
}

std::expected<std::vector<Json>, StoreError> store_session_turns_recent(Store& store, std::string_view id,
                                                                       std::optional<std::uint64_t> limit) {
  return store.with_connection([&](Connection& conn) -> std::expected<std::vector<Json>, StoreError> {
    // The inner query takes the highest indices, the outer one puts them back in reading order.
    // With turns 0 to 5 and a limit of 2, it picks 5 and 4 and returns 4, 5.
    auto st = QIV_TRY(conn.prepare(
        "SELECT json FROM (SELECT idx, json FROM session_turns WHERE session_id=?1 ORDER BY idx DESC LIMIT ?2) "
        "ORDER BY idx ASC"));
    // -1 is SQLite's way of saying no limit. clamp_limit never gives a negative number, so a given
    // limit cannot be mistaken for it, and a limit of 0 returns no turns.
    st.bind(1, id).bind_int(2, limit ? clamp_limit(*limit) : -1);
    return read_json_rows(st);
  });
}

// Pages backwards through a conversation: passing the lowest index already shown as `before` gives
// the page preceding it. With `before` 4 and a limit of 2, the result is turns 2 and 3.
std::expected<std::vector<Json>, StoreError> store_session_turns_before(Store& store, std::string_view id,
                                                                        std::optional<std::uint32_t> before,
                                                                        std::uint64_t limit) {
  return store.with_connection([&](Connection& conn) -> std::expected<std::vector<Json>, StoreError> {
    auto st = QIV_TRY(conn.prepare(
        "SELECT json FROM (SELECT idx, json FROM session_turns WHERE session_id=?1 AND idx < ?2 ORDER BY idx DESC "
        "LIMIT ?3) ORDER BY idx ASC"));
    // Without `before`, the bound is the largest 64-bit integer, above any 32-bit turn index, so
    // the page starts from the newest turn.
    st.bind(1, id)
        .bind_int(2, before ? std::int64_t{*before} : std::numeric_limits<std::int64_t>::max())
        .bind_int(3, clamp_limit(limit));
    return read_json_rows(st);
  });
}

// Sums the range from `from` up to but not including `index`. Lengths 7, 5 and 9 at turns 0 to 2,
// with `index` 2 and `from` 1, give 5. An empty or reversed range gives 0, since COALESCE replaces
// the NULL that SUM returns over no rows.
std::expected<std::uint64_t, StoreError> store_turn_text_before(Store& store, std::string_view id,
                                                                std::uint32_t index, std::uint32_t from) {
  return store.with_connection([&](Connection& conn) -> std::expected<std::uint64_t, StoreError> {
    auto st = QIV_TRY(conn.prepare(
        "SELECT COALESCE(SUM(text_len), 0) FROM session_turns WHERE session_id=?1 AND idx < ?2 AND idx >= ?3"));
    st.bind(1, id).bind_int(2, index).bind_int(3, from);
    if (!QIV_TRY(st.step())) return 0;
    const std::int64_t sum = st.int64(0);
    st.reset();
    // A negative sum would wrap to a huge number in the unsigned cast, so it is cut to 0 first.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(sum, 0));
  });
}

// The counterpart of store_turn_trace_put. The row is fetched first and its strings filled in
// afterwards; if that second stage fails, the call returns the error rather than a partly restored
// trace.
std::expected<std::optional<Json>, StoreError> store_turn_trace_get(Store& store, std::string_view id,
                                                                    std::uint32_t index) {
  auto row = QIV_TRY(store.with_connection([&](Connection& conn) -> std::expected<std::optional<Json>, StoreError> {
    auto st = QIV_TRY(conn.prepare("SELECT json FROM turn_traces WHERE session_id=?1 AND idx=?2"));
    st.bind(1, id).bind_int(2, index);
    return read_json_row(st);
  }));
  // A tool call's long input is read back from the blob store, outside the
  // store's lock.
  if (!row) return std::nullopt;
  return std::optional<Json>(QIV_TRY(outside_strings_read(blob_folder(store), std::move(*row))));
}

std::expected<void, StoreError> store_turn_trace_put(Store& store, std::string_view id, std::uint32_t index,
                                                     Json trace) {
  // Has to run before outside_strings_text, which may write strings to the blob store: scrubbing
  // later would clean only what stayed in the row. The trace is taken by value so it can be
  // changed in place.
  scrub_json_strings(trace);
  // Written again and again while its turn runs: a tool call's long input
  // goes to the blob store once rather than into every version of the row.
  const std::string json = QIV_TRY(outside_strings_text(store, std::move(trace)));
  return store.with_connection([&](Connection& conn) -> std::expected<void, StoreError> {
    // The upsert leaves one row per conversation and turn, holding the latest trace. By now the
    // outside strings have been dealt with, so the row is written only after that step succeeded.
    auto st = QIV_TRY(conn.prepare("INSERT INTO turn_traces(session_id, idx, json) VALUES(?1, ?2, ?3)\n"
                                   "             ON CONFLICT(session_id, idx) DO UPDATE SET json=excluded.json"));
    st.bind(1, id).bind_int(2, index).bind(3, json);
    return st.run();
  });
}

// Drops traces strictly below `index` and keeps the one at `index` itself: with 3, the traces of
// turns 0 to 2 go. Only rows are deleted here, not blobs their long inputs were moved to.
std::expected<std::uint64_t, StoreError> store_turn_traces_prune(Store& store, std::string_view id,
                                                                 std::uint32_t index) {
  return store.with_connection([&](Connection& conn) -> std::expected<std::uint64_t, StoreError> {
    auto st = QIV_TRY(conn.prepare("DELETE FROM turn_traces WHERE session_id=?1 AND idx < ?2"));
    st.bind(1, id).bind_int(2, index);
    QIV_TRY(st.run());
    // The count belongs to the most recent change on this connection, so it is read before any
    // other statement can run.
    return static_cast<std::uint64_t>(conn.changes());
  });
}

// A turn is interrupted when its index is not below the conversation's `turn_count`: with a count
// of 3 and turns 0 to 3 stored, turn 3 is the one. Returns ids of conversations, not of turns, and
// marks nothing itself.
std::expected<std::vector<std::string>, StoreError> store_sessions_with_interrupted_turns(Store& store) {
  return store.with_connection([&](Connection& conn) -> std::expected<std::vector<std::string>, StoreError> {
    // The question over every conversation, asked of those written since it
    // was last asked (sessions_to_settle, schema.hpp): a start reads those
    // rows, not every conversation's. One that has no uncounted turn is
    // forgotten until it is written again; one that has stays, so the
    // search after the one that marks it looks at it once more.
    auto search = [&]() -> std::expected<std::vector<std::string>, StoreError> {
      // Also clears entries whose conversation no longer exists. A conversation without
      // `turn_count` is dropped too, as comparing with NULL never holds.
      QIV_TRY(conn.exec(
          "DELETE FROM sessions_to_settle WHERE NOT EXISTS (SELECT 1 FROM sessions s JOIN session_turns t\n"
          "ON t.session_id = s.id AND t.idx >= json_extract(s.json, '$.turn_count')\n"
          "WHERE s.id = sessions_to_settle.session_id)"));
      auto st = QIV_TRY(conn.prepare(
          "SELECT s.id FROM sessions_to_settle c JOIN sessions s ON s.id = c.session_id JOIN session_turns t\n"
          "ON t.session_id = s.id AND t.idx >= json_extract(s.json, '$.turn_count')\n"
          "ORDER BY s.id"));
      // Rows `a`, `a`, `b` become `a`, `b`. Comparing with the last id alone is enough only
      // because of the ORDER BY.
      std::vector<std::string> ids;
      while (QIV_TRY(st.step())) {
        std::string id(st.text(0));
        // Rows come sorted by id, one per interrupted turn: keep each id once.
        if (ids.empty() || ids.back() != id) ids.push_back(std::move(id));
      }
      return ids;
    };
    // Inside a commit group's open transaction the search joins it.
    if (conn.in_transaction()) return search();
    // The delete and the select run in one write transaction, so no other connection can change
    // the list between them. SQLite refuses a BEGIN inside an open transaction, which is why that
    // case is handled first.
    return detail::in_write_txn(conn, search);
  });
}

}  // namespace qiv::store
