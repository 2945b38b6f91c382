// Typed records and event streams, each operation one self-contained call
// under the store's lock (the same tables inside a guarded transaction are
// reached through StoreTxn).
//
// A typed record is one row of `records`: a kind (its type, lower case with a
// prefix by convention: "orch_task", "held_chat"), an id unique within the
// kind, a scope that groups records (as a rule a project id), the time of its
// last write, and the record's JSON value. Callers turn values into and out
// of their own record forms.
//
// An event is one row of `events`: a stream name, the time of the append and
// a JSON value, numbered by `seq`, which rises across all streams and is
// never reused (so one stream's numbers rise but have gaps).
//
// Listings decode every row or fail whole: the first stored text that is not
// exactly one JSON value fails the call with Json and nothing is returned.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/store/error.hpp"
#include "qiv/store/sqlite.hpp"
#include "qiv/store/store.hpp"

namespace qiv::store {

// The record of that kind and id, or none.
[[nodiscard]] std::expected<std::optional<Json>, StoreError> store_record_get(Store& store, std::string_view kind,
                                                                std::string_view id);

// Writes the record whole, replacing any row of the same kind and id (its
// scope too). The rewritten row lists after rows written earlier at the same
// time.
[[nodiscard]] std::expected<void, StoreError> store_record_put(Store& store, std::string_view kind, std::string_view id,
                                                 std::string_view scope, const Json& value);

struct RecordPut {
  std::string kind;
  std::string id;
  std::string scope;
  Json value;
};

// Writes all items in one transaction, in list order, with one shared time;
// either all land or none. A later item with the same kind and id wins.
[[nodiscard]] std::expected<void, StoreError> store_record_put_many(Store& store, std::span<const RecordPut> items);

// The records of a kind (in one scope, when given), oldest write first; rows
// written at the same time in the order they were written.
[[nodiscard]] std::expected<std::vector<Json>, StoreError> store_record_list(Store& store, std::string_view kind,
                                                               std::optional<std::string_view> scope = std::nullopt);

// True when a row was removed.
[[nodiscard]] std::expected<bool, StoreError> store_record_delete(Store& store, std::string_view kind, std::string_view id);

// The records of a kind whose top-level `field` holds one of `values` (as a
// string) and whose `lower_field` is at least `lower_bound` (a record without
// it is never found); oldest write first, then by id. Field names are fixed
// texts of the caller, used as JSON paths "$.<name>". A bound above the
// largest signed 64-bit number acts as that number.
[[nodiscard]] std::expected<std::vector<Json>, StoreError> store_record_find_by_field(Store& store, std::string_view kind,
                                                                        std::string_view field,
                                                                        std::span<const std::string> values,
                                                                        std::string_view lower_field,
                                                                        std::uint64_t lower_bound);

// Appends an event and returns its seq.
[[nodiscard]] std::expected<std::int64_t, StoreError> store_event_append(Store& store, std::string_view stream, const Json& event);

// The highest seq of the stream, 0 when it has none.
[[nodiscard]] std::expected<std::int64_t, StoreError> store_event_max_seq(Store& store, std::string_view stream);

struct StoredEvent {
  std::int64_t seq = 0;
  Json value;
};

// The stream's events with seq above `after`, oldest first, at most `limit`
// (passed to the database as it is: 0 gives none).
[[nodiscard]] std::expected<std::vector<StoredEvent>, StoreError> store_events_after(Store& store, std::string_view stream,
                                                                       std::int64_t after, std::int64_t limit);

// Steps `st` to its first row and reads column `column` as JSON text; none
// when there is no row. The statement is reset afterwards.
[[nodiscard]] std::expected<std::optional<Json>, StoreError> read_json_row(Statement& st, int column = 0);

// Reads column `column` of every remaining row of `st` as JSON text (the
// store's row decoding, for listings built on a Connection).
[[nodiscard]] std::expected<std::vector<Json>, StoreError> read_json_rows(Statement& st, int column = 0);

}  // namespace qiv::store
