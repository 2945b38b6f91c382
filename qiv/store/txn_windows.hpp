// Record windows, pages and event matching inside a guarded transaction:
// the record queries views and schedulers need (records overlapping a period,
// records fallen due, pages that stay stable while other rows change) and the
// search for an event that already says what a caller is about to append.
//
//   auto rows = QIV_TRY(store_tx_records_page_desc(tx, "automation", "updated_ms", cursor, 21));
//   auto seq = QIV_TRY(store_tx_event_find(tx, "session-posts/c1", {{"work", "w1"}, {"ok", true}}));
//
// Like every StoreTxn operation they run on the transaction's connection and
// see only records whose scope is the transaction's project. Fields are JSON
// fields of a record, named by a fixed name of the caller that becomes the
// path "$.<name>" (a dotted name reaches into a nested object). Numbers
// compared with a field are bound as SQL integers: one above the largest
// signed 64-bit number fails with Sqlite.
//
// Every query with a limit caps its rows: the caller's limit raised to 1 when
// it is 0 and lowered to 1001 (100 for store_tx_records_page) when it is
// larger.
//
// Refusals are InvalidInput file-system errors ("io: " and the message):
//   "the record window is empty"                  from >= to
//   "the list changed; refresh it"                a page cursor that no longer holds
//   "event matching needs one to sixteen scalar fields"
//   "event matching requires scalar values"
// A page cursor that is not a two-element array of a number and a string,
// and a stored text that does not parse, are Json errors.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/store/error.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/limits.hpp"
#include "qiv/store/schema.hpp"

namespace qiv::store {

// The records of the kind that overlap [from, to): they start before `to`
// and have no end or end after `from`; with `required_field`, only records
// where that field is present and not null. Ordered by start, then id.
[[nodiscard]] std::expected<std::vector<Json>, StoreError> store_tx_records_overlapping(
    StoreTxn& tx, std::string_view kind, std::string_view start_field, std::string_view end_field,
    std::uint64_t from, std::uint64_t to, std::optional<std::string_view> required_field, std::uint64_t limit);

// The records of the kind whose `field` equals `text` and whose
// `number_field` (0 when missing) is at most `bound`; ordered by that number,
// then id.
[[nodiscard]] std::expected<std::vector<Json>, StoreError> store_tx_records_due(StoreTxn& tx, std::string_view kind,
                                                                  std::string_view field, std::string_view text,
                                                                  std::string_view number_field, std::uint64_t bound,
                                                                  std::uint64_t limit);

// The records of the kind whose `field` is one of `values` (as strings: a
// number in the record never matches), with ids after `after_id`, by id.
[[nodiscard]] std::expected<std::vector<Json>, StoreError> store_tx_records_page(StoreTxn& tx, std::string_view kind,
                                                                   std::string_view field,
                                                                   const std::vector<std::string>& values,
                                                                   std::optional<std::string_view> after_id,
                                                                   std::uint64_t limit);

// A filter of store_tx_records_page_desc: the top-level `field` holds the
// string `text`.
struct RecordFilter {
  std::string field;
  std::string text;
};

// One page of the records of the kind, newest first: by `sort_field`
// (missing as 0) from the largest down, then by id ascending. The cursor is
// the compact JSON text [sort value, id] of the last record of the previous
// page; the page after it fails with "the list changed; refresh it" when that
// record has gone, holds another sort value (a whole non-negative number in
// its top-level `sort_field`) or has left the filter.
[[nodiscard]] std::expected<std::vector<Json>, StoreError> store_tx_records_page_desc(StoreTxn& tx, std::string_view kind,
                                                                        std::string_view sort_field,
                                                                        std::optional<std::string_view> cursor,
                                                                        std::uint64_t limit,
                                                                        const std::optional<RecordFilter>& filter);

// Every record of the index's kind whose group field holds `group` (as a
// string), newest first: by the sort value (missing as 0) from the largest
// down, the smaller id on a tie; read from the index's entries for that group
// alone; rows that are not JSON are not among them.
[[nodiscard]] std::expected<std::vector<Json>, StoreError> store_tx_records_of_group(StoreTxn& tx,
                                                                                    const NewestIndex& index,
                                                                                    std::string_view group);

// The records of the index's kind whose field holds the string `value`, by
// id, read from the index's entries for that value, not from every record of
// the kind; rows that are not JSON are not among them.
[[nodiscard]] std::expected<std::vector<Json>, StoreError> store_tx_records_indexed(StoreTxn& tx,
                                                                                   const FieldIndex& index,
                                                                                   std::string_view value);

// The records of the index's kind that lack its key (see KeyedIndex), by id,
// read from their own index's entries: none in a store whose every writer
// keeps the key; rows that are not JSON are not among them.
[[nodiscard]] std::expected<std::vector<Json>, StoreError> store_tx_records_lacking_key(StoreTxn& tx,
                                                                                       const KeyedIndex& index);

// Reads records one at a time, newest first, until `visit` answers false:
// the caller stops at what it needed, and only the index entries read up to
// there are read. A record that does not parse fails the walk (Json).
using RecordVisit = std::function<bool(const Json& record)>;

// The records of a newest index without a group field (the whole project's),
// in the order of store_tx_records_of_group.
[[nodiscard]] std::expected<void, StoreError> store_tx_records_newest_walk(StoreTxn& tx, const NewestIndex& index,
                                                                          const RecordVisit& visit);

// Where a walk in order starts below: the order value and id of a record.
struct OrderedAt {
  double order = 0;
  std::string_view id;
};
// The records of one group and column of an order index, from the largest
// order value down (the greater id first on a tie), all of them or those
// below `below`.
[[nodiscard]] std::expected<void, StoreError> store_tx_records_ordered_walk(StoreTxn& tx, const OrderIndex& index,
                                                                           std::string_view group,
                                                                           std::string_view column,
                                                                           std::optional<OrderedAt> below,
                                                                           const RecordVisit& visit);

// The seq of the earliest event of the stream whose JSON holds every given
// top-level field with the given scalar value, compared as SQL values (`IS`:
// an integer equals the same real, true equals 1, null equals a missing
// field); none when no event does. One to sixteen fields, named by ASCII
// letters, digits and "_".
[[nodiscard]] std::expected<std::optional<std::int64_t>, StoreError> store_tx_event_find(
    StoreTxn& tx, std::string_view stream, const std::vector<std::pair<std::string, Json>>& fields);

}  // namespace qiv::store
