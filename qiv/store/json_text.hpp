// How the store writes and reads its `json` and time columns.
//
//   - A value is stored as compact JSON text, object keys in insertion order.
//     A float that is not finite cannot be written: encoding fails with Json
//     and nothing is stored.
//   - A stored text is read as exactly one JSON value with only white space
//     after it; anything else is a Json error. A key given twice keeps its
//     later value.
//   - Time columns the store fills hold "now" in UTC as RFC 3339 text, with
//     the fraction of the second only when it is not zero and without trailing
//     zeros (2025-03-04T05:06:07Z, 2025-03-04T05:06:07.25Z); a record's own
//     time (a creation time) is written in the same form, with its offset. A
//     time that cannot be written so gives "". Rows are ordered by the instant
//     a time column names (time_order_sql), never by its text: as text,
//     "…07.5Z" sorts after "…07.55Z" and a whole second "…07Z" after both.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/store/error.hpp"

namespace qiv::store {

[[nodiscard]] std::expected<std::string, StoreError> encode_json_text(const Json& value);
[[nodiscard]] std::expected<Json, StoreError> decode_json_text(std::string_view text);

// The current time as the store's time text.
std::string store_time_text();

// The SQL term that orders rows by the instant the time column `column`
// names: nanoseconds since the Unix epoch, offset applied; NULL (first in
// ascending order) for a text that names none, such as "". Every query that
// orders by a time column, and every index that serves one (schema.cpp),
// uses this very term, as SQLite uses an index on an expression only for the
// same expression. It is made of SQLite's own functions alone, so the file
// stays writable by any SQLite reader (the sqlite3 program too), which a
// function registered by the store would not leave it.
std::string time_order_sql(std::string_view column);

}  // namespace qiv::store
