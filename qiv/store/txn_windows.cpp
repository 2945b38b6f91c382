/*
 * Runs record queries and an event search on a guarded transaction's connection. The record
 * queries are bound to the transaction's project, while the event search goes by stream name.
 * Field names travel as bound JSON paths, so the SQL text stays fixed for each query shape. List
 * queries collect their rows through read_json_rows, while the walks decode one row at a time and
 * hand it to a callback that can stop them. Descending pages first check that the cursor's record
 * still stands where the cursor says, then query past it in the same transaction.
 */
#include "qiv/store/txn_windows.hpp"

#include <algorithm>
#include <string>

#include "qiv/store/json_text.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/txn_ops.hpp"

namespace qiv::store {
namespace {

constexpr std::string_view kEmptyWindow = "the record window is empty";
constexpr std::string_view kListChanged = "the list changed; refresh it";
// Also the answer to a field name with a character outside ASCII letters, digits and "_".
constexpr std::string_view kEventFieldCount = "event matching needs one to sixteen scalar fields";
constexpr std::string_view kEventScalars = "event matching requires scalar values";

// The result is at least 1, which matters because SQLite reads a negative LIMIT as no limit. With
// a cap of 1001, 0 becomes 1 and 5000 becomes 1001.
std::int64_t row_cap(std::uint64_t limit, std::uint64_t most) {
  return static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit, 1, most));
}

// The name is not escaped, so a dot in it descends: "origin.schedule" becomes "$.origin.schedule".
std::string field_path(std::string_view field) { return "$." + std::string(field); }

StoreError invalid_input(std::string_view message) { return io_error(StoreErrorKind::InvalidInput, message); }

// The values as the JSON array of strings that json_each reads.
std::string values_text(const std::vector<std::string>& values) {
  // Starting from an explicit array makes an empty list print as [], which matches no record.
  // Passing the list as one parameter keeps the SQL the same for any number of values.
  Json array = Json::array();
  for (const auto& value : values) array.push_back(value);
  return print_json(array);
}

// A position in a descending page: the sort value first, then the id that breaks ties, in the
// order of the cursor text.
struct Cursor {
  std::uint64_t sort = 0;
  std::string id;
};

std::expected<Cursor, StoreError> read_cursor(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return std::unexpected(json_error(parsed.error().message));
  const Json& value = *parsed;
  if (!value.is_array() || value.size() != 2)
    return std::unexpected(json_error("a page cursor is a two-element array"));
  // Accepts a whole number held as either signed or unsigned; [-1,"a"] and [1.5,"a"] are both
  // refused.
  if (!value[0].is_number_unsigned() && !(value[0].is_number_integer() && value[0].get<std::int64_t>() >= 0))
    return std::unexpected(json_error("a page cursor begins with a whole non-negative number"));
  if (!value[1].is_string()) return std::unexpected(json_error("a page cursor ends with an id"));
  return Cursor{value[0].get<std::uint64_t>(), value[1].get<std::string>()};
}

// The record the cursor stopped at still stands where the cursor says.
bool cursor_holds(const Json& record, std::string_view sort_field, std::uint64_t sort,
                  const std::optional<RecordFilter>& filter) {
  if (!record.is_object()) return false;
  const auto value = record.find(sort_field);
  // A missing sort field fails the check even for a cursor value of 0, although the page query
  // sorts such a record as 0. The lookup takes the name as a top-level key, not as a dotted path.
  if (value == record.end() || !value->is_number_integer()) return false;
  // The sign is tested before the cast, since -1 cast to unsigned would equal
  // 18446744073709551615.
  if (value->is_number_unsigned() ? value->get<std::uint64_t>() != sort
                                  : value->get<std::int64_t>() < 0 ||
                                        static_cast<std::uint64_t>(value->get<std::int64_t>()) != sort)
    return false;
  if (filter) {
    // A record that has left the filter is no longer in the list being paged, so its place cannot
    // be continued from.
    const auto held = record.find(filter->field);
    if (held == record.end() || !held->is_string() || held->get<std::string>() != filter->text) return false;
  }
  return true;
}

// Dots, quotes and brackets have a meaning in a JSON path, so "a.b" is refused here rather than
// read as a nested field. Bytes above 127 fail too.
bool is_field_name(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

std::expected<std::vector<Json>, StoreError> store_tx_records_overlapping(
    StoreTxn& tx, std::string_view kind, std::string_view start_field, std::string_view end_field,
    std::uint64_t from, std::uint64_t to, std::optional<std::string_view> required_field, std::uint64_t limit) {
  if (from >= to) return std::unexpected(invalid_input(kEmptyWindow));
  // Both comparisons are strict. For the window [100,200) a record from 50 to 100 is out, one
  // starting at 200 is out, and one starting at 150 with no end is in. A record without a start is
  // left out, because NULL<?5 is not true.
  auto st = QIV_TRY(tx.connection().prepare(
      "SELECT json FROM records WHERE kind=?1 AND scope=?2 AND json_extract(json,?3)<?5 AND "
      "(json_extract(json,?4) IS NULL OR json_extract(json,?4)>?6) AND "
      "(?7 IS NULL OR json_extract(json,?7) IS NOT NULL) ORDER BY json_extract(json,?3),id LIMIT ?8"));
  st.bind(1, kind).bind(2, tx.scope()).bind(3, field_path(start_field)).bind(4, field_path(end_field));
  st.bind_unsigned(5, to).bind_unsigned(6, from);
  if (required_field) {
    st.bind(7, field_path(*required_field));
  } else {
    // A null ?7 makes its condition true for every row, so one statement serves calls with and
    // without a required field.
    st.bind_null(7);
  }
  st.bind_int(8, row_cap(limit, kRecordWindowCap));
  return read_json_rows(st);
}

std::expected<std::vector<Json>, StoreError> store_tx_records_due(StoreTxn& tx, std::string_view kind,
                                                                  std::string_view field, std::string_view text,
                                                                  std::string_view number_field, std::uint64_t bound,
                                                                  std::uint64_t limit) {
  // A record without the number counts as 0, so it is due at any bound and sorts ahead of positive
  // numbers. The WHERE and ORDER BY must use the same COALESCE for that to hold.
  auto st = QIV_TRY(tx.connection().prepare(
      "SELECT json FROM records WHERE kind=?1 AND scope=?2 AND json_extract(json,?3)=?4 AND "
      "COALESCE(json_extract(json,?5),0)<=?6 ORDER BY COALESCE(json_extract(json,?5),0),id LIMIT ?7"));
  st.bind(1, kind).bind(2, tx.scope()).bind(3, field_path(field)).bind(4, text).bind(5, field_path(number_field));
  st.bind_unsigned(6, bound).bind_int(7, row_cap(limit, kRecordWindowCap));
  return read_json_rows(st);
}

std::expected<std::vector<Json>, StoreError> store_tx_records_page(StoreTxn& tx, std::string_view kind,
                                                                   std::string_view field,
                                                                   const std::vector<std::string>& values,
                                                                   std::optional<std::string_view> after_id,
                                                                   std::uint64_t limit) {
  const std::string list = values_text(values);
  // Pages continue from an id, not from an offset, so rows added or removed before that id do not
  // shift the next page.
  auto st = QIV_TRY(tx.connection().prepare(
      "SELECT json FROM records WHERE kind=?1 AND scope=?2 AND json_extract(json,?3) IN "
      "(SELECT value FROM json_each(?4)) AND id>?5 ORDER BY id LIMIT ?6"));
  st.bind(1, kind).bind(2, tx.scope()).bind(3, field_path(field)).bind(4, list).bind(5, after_id.value_or(""));
  st.bind_int(6, row_cap(limit, kRecordPageCap));
  return read_json_rows(st);
}

std::expected<std::vector<Json>, StoreError> store_tx_records_of_group(StoreTxn& tx, const NewestIndex& index,
                                                                       std::string_view group) {
  // No row cap is bound here, so the answer grows with the group.
  auto st = QIV_TRY(tx.connection().prepare(group_records_sql(index)));
  st.bind(1, tx.scope()).bind(2, group);
  return read_json_rows(st);
}

std::expected<std::vector<Json>, StoreError> store_tx_records_indexed(StoreTxn& tx, const FieldIndex& index,
                                                                      std::string_view value) {
  auto st = QIV_TRY(tx.connection().prepare(field_records_sql(index)));
  st.bind(1, tx.scope()).bind(2, value);
  return read_json_rows(st);
}

std::expected<std::vector<Json>, StoreError> store_tx_records_lacking_key(StoreTxn& tx, const KeyedIndex& index) {
  auto st = QIV_TRY(tx.connection().prepare(lacking_records_sql(index)));
  st.bind(1, tx.scope());
  return read_json_rows(st);
}

namespace {

// A visit that answers false ends the walk as a success; only a failed step or a record that does
// not decode is an error. Both early exits reset the statement, which still stands on a row. The
// record passed to visit lives for that call only, so a visitor that needs it later must copy it.
std::expected<void, StoreError> walk_rows(Statement& st, const RecordVisit& visit) {
  while (QIV_TRY(st.step())) {
    auto value = decode_json_text(st.text(0));
    if (!value) {
      st.reset();
      return std::unexpected(std::move(value).error());
    }
    if (!visit(*value)) {
      st.reset();
      return {};
    }
  }
  return {};
}

}  // namespace

std::expected<void, StoreError> store_tx_records_newest_walk(StoreTxn& tx, const NewestIndex& index,
                                                            const RecordVisit& visit) {
  // This walk binds the scope alone, while the query of an index with a group field also takes a
  // group as its second parameter.
  if (index.group_field != nullptr) return std::unexpected(invalid_input("the index has groups"));
  auto st = QIV_TRY(tx.connection().prepare(group_records_sql(index)));
  st.bind(1, tx.scope());
  return walk_rows(st, visit);
}

std::expected<void, StoreError> store_tx_records_ordered_walk(StoreTxn& tx, const OrderIndex& index,
                                                             std::string_view group, std::string_view column,
                                                             std::optional<OrderedAt> below,
                                                             const RecordVisit& visit) {
  // Only the statement for a start position has parameters 4 and 5, so the choice here and the
  // binding below must test the same condition. To resume a walk, a caller passes the order value
  // and id of the last record it saw.
  auto st = QIV_TRY(tx.connection().prepare(below ? ordered_below_sql(index) : ordered_down_sql(index)));
  st.bind(1, tx.scope()).bind(2, group).bind(3, column);
  if (below) st.bind_double(4, below->order).bind(5, below->id);
  return walk_rows(st, visit);
}

std::expected<std::vector<Json>, StoreError> store_tx_records_page_desc(StoreTxn& tx, std::string_view kind,
                                                                        std::string_view sort_field,
                                                                        std::optional<std::string_view> cursor,
                                                                        std::uint64_t limit,
                                                                        const std::optional<RecordFilter>& filter) {
  std::optional<Cursor> after;
  if (cursor) {
    after = QIV_TRY(read_cursor(*cursor));
    // The check runs in the same transaction as the page query, so the record cannot move between
    // the two. The scoped read looks the id up for this transaction's project.
    const auto record = QIV_TRY(store_tx_record_get_scoped(tx, kind, after->id));
    if (!record || !cursor_holds(*record, sort_field, after->sort, filter))
      return std::unexpected(invalid_input(kListChanged));
  }
  // The sort value falls while the id rises, so the two directions need separate comparisons.
  // After the cursor [50,"b"] come 50 with "c" and then 40 with "a", while 50 with "a" belongs to
  // an earlier page.
  auto st = QIV_TRY(tx.connection().prepare(
      "SELECT json FROM records WHERE kind=?1 AND scope=?2 AND (?7 IS NULL OR json_extract(json,?7)=?8) AND "
      "(?4 IS NULL OR COALESCE(json_extract(json,?3),0)<?5 OR (COALESCE(json_extract(json,?3),0)=?5 AND id>?4)) "
      "ORDER BY COALESCE(json_extract(json,?3),0) DESC,id LIMIT ?6"));
  st.bind(1, kind).bind(2, tx.scope()).bind(3, field_path(sort_field));
  if (after) {
    st.bind(4, after->id).bind_unsigned(5, after->sort);
  } else {
    // The null ?4 switches the position test off, so the 0 bound to ?5 has no effect on a first
    // page.
    st.bind_null(4).bind_int(5, 0);
  }
  st.bind_int(6, row_cap(limit, kRecordWindowCap));
  if (filter) {
    st.bind(7, field_path(filter->field)).bind(8, filter->text);
  } else {
    st.bind_null(7).bind_null(8);
  }
  return read_json_rows(st);
}

std::expected<std::optional<std::int64_t>, StoreError> store_tx_event_find(
    StoreTxn& tx, std::string_view stream, const std::vector<std::pair<std::string, Json>>& fields) {
  if (fields.empty() || fields.size() > kEventFieldsMax) return std::unexpected(invalid_input(kEventFieldCount));
  // Every name is checked before any path is built from it.
  for (const auto& [name, value] : fields)
    if (!is_field_name(name)) return std::unexpected(invalid_input(kEventFieldCount));
  // One statement shape per number of fields, so at most sixteen are kept.
  std::string sql = "SELECT seq FROM events WHERE stream=?";
  std::vector<std::string> parameters;
  for (const auto& [name, value] : fields) {
    if (value.is_array() || value.is_object()) return std::unexpected(invalid_input(kEventScalars));
    // json_extract turns the printed JSON scalar into an SQL value, so the text "w1" loses its
    // quotes and true becomes 1. IS is needed because = against NULL is never true, and a null
    // here has to match a missing field.
    sql += " AND json_extract(json, ?) IS json_extract(?, '$')";
    parameters.push_back(field_path(name));
    parameters.push_back(print_json(value));
  }
  sql += " ORDER BY seq LIMIT 1";
  auto st = QIV_TRY(tx.connection().prepare(sql));
  st.bind(1, stream);
  // Parameter 1 is the stream, and each field then takes two places, path before value: the first
  // field uses 2 and 3, the second 4 and 5.
  for (std::size_t i = 0; i < parameters.size(); ++i) st.bind(static_cast<int>(i + 2), parameters[i]);
  if (!QIV_TRY(st.step())) return std::nullopt;
  const std::int64_t seq = st.int64(0);
  // The seq is copied out first, because the row's columns cannot be read after the reset.
  st.reset();
  return seq;
}

}  // namespace qiv::store
