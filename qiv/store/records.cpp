/*
 * Runs each record and event operation as one SQL statement, or one transaction for a batch,
 * inside `with_connection`. JSON is encoded to text on the way in and decoded on the way out, so a
 * value that does not encode fails before its row is written. Listings and lookups share the two
 * row readers, and both record writers share `put_row`. Record order rests on the stored time and
 * then, in plain listings, on rowid, so how a row is written decides where it lists.
 */
#include "qiv/store/records.hpp"

#include <limits>
#include <utility>

#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/json_text.hpp"

namespace qiv::store {
namespace {

// REPLACE deletes the old row and inserts a new one, which takes a fresh rowid. An update in place
// would keep the old rowid, and a rewritten record would then list before rows written earlier at
// the same time.
constexpr const char* kPut =
    "INSERT OR REPLACE INTO records(kind, id, scope, updated_at, json) VALUES(?1, ?2, ?3, ?4, ?5)";

// The caller passes the time in, so that a batch can give one time to all its rows.
std::expected<void, StoreError> put_row(Connection& conn, std::string_view kind, std::string_view id,
                                        std::string_view scope, std::string_view now, std::string_view json) {
  auto st = QIV_TRY(conn.prepare(kPut));
  st.bind(1, kind).bind(2, id).bind(3, scope).bind(4, now).bind(5, json);
  return st.run();
}

}  // namespace

std::expected<std::vector<Json>, StoreError> read_json_rows(Statement& st, int column) {
  std::vector<Json> rows;
  while (QIV_TRY(st.step())) {
    auto value = decode_json_text(st.text(column));
    if (!value) {
      // Rows may still be waiting here, so the reset ends the read before the error leaves. The
      // rows decoded so far are dropped with the vector.
      st.reset();
      return std::unexpected(std::move(value).error());
    }
    rows.push_back(std::move(*value));
  }
  return rows;
}

std::expected<std::optional<Json>, StoreError> read_json_row(Statement& st, int column) {
  if (!QIV_TRY(st.step())) return std::nullopt;
  auto value = decode_json_text(st.text(column));
  // The reset comes after decoding because SQLite's column text is valid only until the statement
  // is stepped or reset. It comes before the error check so that both outcomes leave the statement
  // reset.
  st.reset();
  if (!value) return std::unexpected(std::move(value).error());
  return std::optional<Json>(std::move(*value));
}

std::expected<std::optional<Json>, StoreError> store_record_get(Store& store, std::string_view kind,
                                                                std::string_view id) {
  return store.with_connection([&](Connection& conn) -> std::expected<std::optional<Json>, StoreError> {
    auto st = QIV_TRY(conn.prepare("SELECT json FROM records WHERE kind=?1 AND id=?2"));
    st.bind(1, kind).bind(2, id);
    return read_json_row(st);
  });
}

std::expected<void, StoreError> store_record_put(Store& store, std::string_view kind, std::string_view id,
                                                 std::string_view scope, const Json& value) {
  return store.with_connection([&](Connection& conn) -> std::expected<void, StoreError> {
    // Taken inside the connection call, so a writer that had to wait stores the time of its turn
    // and not of its request.
    const std::string now = store_time_text();
    const std::string json = QIV_TRY(encode_json_text(value));
    return put_row(conn, kind, id, scope, now, json);
  });
}

std::expected<void, StoreError> store_record_put_many(Store& store, std::span<const RecordPut> items) {
  std::vector<std::string> texts;
  texts.reserve(items.size());
  // All values are encoded before the transaction opens, so one that cannot be written fails the
  // batch without touching the database. `texts[i]` belongs to `items[i]`.
  for (const auto& item : items) texts.push_back(QIV_TRY(encode_json_text(item.value)));

  return store.with_connection([&](Connection& conn) {
    return detail::in_write_txn(conn, [&]() -> std::expected<void, StoreError> {
      const std::string now = store_time_text();
      for (std::size_t i = 0; i < items.size(); ++i) {
        // Rows go in by list order because their times tie and rowid alone then orders them. An
        // error returns from the inner function, which makes the transaction fail as a whole.
        QIV_TRY(put_row(conn, items[i].kind, items[i].id, items[i].scope, now, texts[i]));
      }
      return {};
    });
  });
}

std::expected<std::vector<Json>, StoreError> store_record_list(Store& store, std::string_view kind,
                                                               std::optional<std::string_view> scope) {
  return store.with_connection([&](Connection& conn) -> std::expected<std::vector<Json>, StoreError> {
    if (scope) {
      // Built once, with kind and scope bound and not spliced in, so the text is the same at every
      // call and its compiled statement can be used again.
      static const std::string of_scope =
          "SELECT json FROM records WHERE kind=?1 AND scope=?2 ORDER BY " + time_order_sql("updated_at") + ", rowid";
      auto st = QIV_TRY(conn.prepare(of_scope));
      st.bind(1, kind).bind(2, *scope);
      return read_json_rows(st);
    }
    static const std::string of_kind =
        "SELECT json FROM records WHERE kind=?1 ORDER BY " + time_order_sql("updated_at") + ", rowid";
    auto st = QIV_TRY(conn.prepare(of_kind));
    st.bind(1, kind);
    return read_json_rows(st);
  });
}

std::expected<bool, StoreError> store_record_delete(Store& store, std::string_view kind, std::string_view id) {
  return store.with_connection([&](Connection& conn) -> std::expected<bool, StoreError> {
    auto st = QIV_TRY(conn.prepare("DELETE FROM records WHERE kind=?1 AND id=?2"));
    st.bind(1, kind).bind(2, id);
    QIV_TRY(st.run());
    // The count is that of the connection's latest write, so it is read before the connection is
    // given up. Kind and id name at most one row.
    return conn.changes() > 0;
  });
}

std::expected<std::vector<Json>, StoreError> store_record_find_by_field(Store& store, std::string_view kind,
                                                                        std::string_view field,
                                                                        std::span<const std::string> values,
                                                                        std::string_view lower_field,
                                                                        std::uint64_t lower_bound) {
  Json list = Json::array();
  // The values travel as one JSON array in one parameter, so the SQL text does not depend on how
  // many there are: pending and running bind as ["pending","running"]. An empty list binds as []
  // and matches nothing.
  for (const auto& v : values) list.push_back(v);
  const std::string values_text = QIV_TRY(encode_json_text(list));
  // The name goes into the path unquoted, so it must be a plain key: "a.b" would read `b` inside
  // `a`.
  const std::string field_path = "$." + std::string(field);
  const std::string lower_path = "$." + std::string(lower_field);
  const auto bound = std::min<std::uint64_t>(lower_bound, std::numeric_limits<std::int64_t>::max());

  return store.with_connection([&](Connection& conn) -> std::expected<std::vector<Json>, StoreError> {
    // A missing field extracts as NULL, and NULL>=?5 is not true, so such a record stays out even
    // with a bound of 0. A stored number does not equal a string, so 7 is not found by "7".
    static const std::string sql =
        "SELECT json FROM records WHERE kind=?1 AND json_extract(json,?2) IN (SELECT value FROM json_each(?3)) "
        "AND json_extract(json,?4)>=?5 ORDER BY " + time_order_sql("updated_at") + ",id";
    auto st = QIV_TRY(conn.prepare(sql));
    st.bind(1, kind).bind(2, field_path).bind(3, values_text).bind(4, lower_path).bind_unsigned(5, bound);
    return read_json_rows(st);
  });
}

std::expected<std::int64_t, StoreError> store_event_append(Store& store, std::string_view stream, const Json& event) {
  return store.with_connection([&](Connection& conn) -> std::expected<std::int64_t, StoreError> {
    const std::string now = store_time_text();
    const std::string json = QIV_TRY(encode_json_text(event));
    auto st = QIV_TRY(conn.prepare("INSERT INTO events(stream, at, json) VALUES(?1, ?2, ?3)"));
    st.bind(1, stream).bind(2, now).bind(3, json);
    QIV_TRY(st.run());
    // `seq` is the table's rowid, so this is the number just given. It has to be read in the same
    // connection call, before another insert replaces it.
    return conn.last_insert_rowid();
  });
}

std::expected<std::int64_t, StoreError> store_event_max_seq(Store& store, std::string_view stream) {
  return store.with_connection([&](Connection& conn) -> std::expected<std::int64_t, StoreError> {
    // MAX without GROUP BY gives one row even for an unknown stream, with NULL that COALESCE turns
    // into 0.
    auto st = QIV_TRY(conn.prepare("SELECT COALESCE(MAX(seq), 0) FROM events WHERE stream=?1"));
    st.bind(1, stream);
    if (!QIV_TRY(st.step())) return 0;
    const std::int64_t seq = st.int64(0);
    st.reset();
    return seq;
  });
}

std::expected<std::vector<StoredEvent>, StoreError> store_events_after(Store& store, std::string_view stream,
                                                                       std::int64_t after, std::int64_t limit) {
  return store.with_connection([&](Connection& conn) -> std::expected<std::vector<StoredEvent>, StoreError> {
    // The comparison is strict, so a reader passes the last seq it has seen to get the next page.
    // SQLite takes a negative LIMIT as no limit.
    auto st = QIV_TRY(conn.prepare("SELECT seq, json FROM events WHERE stream=?1 AND seq > ?2 ORDER BY seq LIMIT ?3"));
    st.bind(1, stream).bind_int(2, after).bind_int(3, limit);
    std::vector<StoredEvent> events;
    while (QIV_TRY(st.step())) {
      auto value = decode_json_text(st.text(1));
      if (!value) {
        st.reset();
        return std::unexpected(std::move(value).error());
      }
      events.push_back(StoredEvent{st.int64(0), std::move(*value)});
    }
    return events;
  });
}

}  // namespace qiv::store
