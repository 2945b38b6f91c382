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
//     zeros (2025-03-04T05:06:07Z, 2025-03-04T05:06:07.25Z); ORDER BY on them
//     compares the text. A time that cannot be written so gives "".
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

}  // namespace qiv::store
