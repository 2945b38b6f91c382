// Conversations, their turns and turn traces, each operation one
// self-contained call under the store's lock (the same tables inside a
// guarded transaction are reached through txn_ops.hpp).
//
// A conversation belongs to a project and is a row of `sessions`; its turns
// are rows of `session_turns` keyed by (conversation id, index from 0); each
// turn may have one detailed trace in `turn_traces` under the same key. The
// store handles all three as JSON values: the typed forms (SessionRecord,
// Turn) belong to their owners, who convert. The store reads only the
// conversation's `turn_count` and the turn's `input` and `answer`.
//
//   QIV_TRY(store_session_insert(store, id, project, record_json));
//   auto last = QIV_TRY(store_session_turns_recent(store, id, 3));
//
// Turns are written inside a conversation's guarded transactions
// (session_txns.hpp, txn_ops.hpp), never by a call of their own here.
//
// Texts that may hold credentials are scrubbed before they are written: a
// turn's `input` and `answer` strings, and every string of a trace. The
// caller's value is never changed. A turn row also keeps `text_len`, the
// bytes of its scrubbed `input` and `answer` (each counted only when it is a
// string), so the size of earlier turns can be summed without parsing them.
//
// Every write of a conversation stamps its `updated_at` with now and gives it
// a new row position: listings show the most recently written first, and of
// rows stamped with the same time text the one written last.
//
// Reads that list rows decode every row or fail whole with Json.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/store/error.hpp"
#include "qiv/store/sqlite.hpp"
#include "qiv/store/store.hpp"

namespace qiv::store {

// The conversation's JSON value, or none.
[[nodiscard]] std::expected<std::optional<Json>, StoreError> store_session_get(Store& store, std::string_view id);

// Writes the conversation whole, replacing a row of the same id.
[[nodiscard]] std::expected<void, StoreError> store_session_put(Store& store, std::string_view id, std::string_view project_id,
                                                  const Json& value);

// Writes a new conversation; an id already stored fails with the database's
// constraint error (Sqlite) and the first row stays.
[[nodiscard]] std::expected<void, StoreError> store_session_insert(Store& store, std::string_view id,
                                                     std::string_view project_id, const Json& value);

// The conversations of one project (or of all projects), most recently
// written first.
[[nodiscard]] std::expected<std::vector<Json>, StoreError> store_session_list(
    Store& store, std::optional<std::string_view> project_id = std::nullopt);

// The project's most recently written conversation (the first of
// store_session_list), or none; the rest are not read.
[[nodiscard]] std::expected<std::optional<Json>, StoreError> store_session_latest(Store& store,
                                                                                std::string_view project_id);

// Which other conversations the turn question below counts: all of them, or
// only plain ones (no work item, no execution scope, not execution-managed).
enum class OtherConversations { any, plain };

// Whether a conversation of the project other than `current` has a counted
// turn (`turn_count` above 0). One indexed lookup: it costs the same beside
// ten conversations or ten thousand. A row that is not JSON does not count.
[[nodiscard]] std::expected<bool, StoreError> store_session_other_has_turns(
    Store& store, std::string_view project_id, std::string_view current,
    OtherConversations which = OtherConversations::any);
// Its query (project ?1, current conversation ?2), for reading its plan.
[[nodiscard]] std::string session_other_has_turns_sql(OtherConversations which);

// The one conversation whose id begins with `prefix` (ASCII letters match in
// either case), or none when no conversation or more than one does: an
// ambiguous beginning never picks one of several. `%`, `_` and `\` in the
// prefix stand for themselves.
[[nodiscard]] std::expected<std::optional<Json>, StoreError> store_session_find_prefix(Store& store, std::string_view prefix);

// The project's one conversation whose id begins with `prefix` (compared as
// text, case and all), or none when none or several of its conversations
// do. Conversations of other projects are never looked at.
[[nodiscard]] std::expected<std::optional<Json>, StoreError> store_session_find_prefix_in(
    Store& store, std::string_view project_id, std::string_view prefix);

// Whether the conversation is stored under that project. Runs on a
// connection its caller already holds (inside a transaction).
[[nodiscard]] std::expected<bool, StoreError> store_session_exists(Connection& conn, std::string_view id,
                                                     std::string_view project_id);

// The turn stored at `index`, none when there is no row there; the second
// form reads on a connection already held (a transaction's).
[[nodiscard]] std::expected<std::optional<Json>, StoreError> store_session_turn_get(Store& store, std::string_view id,
                                                                                  std::uint32_t index);
[[nodiscard]] std::expected<std::optional<Json>, StoreError> store_session_turn_get(Connection& conn,
                                                                                  std::string_view id,
                                                                                  std::uint32_t index);

// The last `limit` turns (all when none) in ascending index order.
[[nodiscard]] std::expected<std::vector<Json>, StoreError> store_session_turns_recent(
    Store& store, std::string_view id, std::optional<std::uint64_t> limit = std::nullopt);

// The last `limit` turns whose index is below `before` (below every index
// when none), in ascending index order.
[[nodiscard]] std::expected<std::vector<Json>, StoreError> store_session_turns_before(Store& store, std::string_view id,
                                                                        std::optional<std::uint32_t> before,
                                                                        std::uint64_t limit);

// The summed `text_len` of the turns below `index` from `from` on (0 when
// none).
[[nodiscard]] std::expected<std::uint64_t, StoreError> store_turn_text_before(Store& store, std::string_view id,
                                                                std::uint32_t index, std::uint32_t from = 0);

// The trace of the turn at `index`, or none.
[[nodiscard]] std::expected<std::optional<Json>, StoreError> store_turn_trace_get(Store& store, std::string_view id,
                                                                    std::uint32_t index);

// Writes the trace with every string scrubbed, replacing one stored there;
// a string as long as a tool call's large input is kept in the blob store
// and read back from there (outside_strings.hpp).
// The trace is scrubbed in place: a caller done with it moves it in.
[[nodiscard]] std::expected<void, StoreError> store_turn_trace_put(Store& store, std::string_view id, std::uint32_t index,
                                                     Json trace);

// Deletes the conversation's traces below `index`; returns how many.
[[nodiscard]] std::expected<std::uint64_t, StoreError> store_turn_traces_prune(Store& store, std::string_view id,
                                                                 std::uint32_t index);

// The ids of the conversations that have a stored turn at or past their
// `turn_count` (written but never counted: the process stopped mid-turn),
// ascending, each once. A conversation without `turn_count` never counts.
// Only the conversations written since the last search are read (a start
// reads no other row), in a write transaction that forgets those found
// without one; one of them whose row's text is not JSON fails the search as
// a whole.
[[nodiscard]] std::expected<std::vector<std::string>, StoreError> store_sessions_with_interrupted_turns(Store& store);

namespace detail {
// The scrubbed text of a turn that the transaction's turn writer stores, and
// its `text_len` (see above).
struct StoredTurn {
  std::string json;
  std::int64_t text_len = 0;
};
[[nodiscard]] std::expected<StoredTurn, StoreError> stored_turn_form(const Json& turn);
}  // namespace detail

}  // namespace qiv::store
