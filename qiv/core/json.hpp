// The JSON value of the whole program and its text forms.
//
// qiv::Json is nlohmann::ordered_json: objects keep their keys in insertion
// order, and integers (unsigned, negative) stay apart from floats. Text is
// parsed and printed by our own reader and writer, not the library's, because
// stored ids and digests hash printed JSON and the error texts are part of
// what callers see:
//   - parse_json takes exactly one value with only white space (space, tab,
//     line feed, carriage return) after it, refuses nesting deeper than 127
//     arrays/objects, and reports "<message> at line L column C";
//   - a non-negative integer becomes number_unsigned, a negative one
//     number_integer, anything with a fraction or exponent (or outside the
//     64-bit ranges) number_float; NaN and infinities never enter;
//   - print_json is compact (no white space), escapes only '"', '\\' and
//     control characters (\b \f \n \r \t, else \u00XX in lower-case hex),
//     writes other text as UTF-8 and replaces invalid UTF-8 with U+FFFD;
//     floats are written shortest-round-trip with one fixed rule (whole
//     floats as "3.0", large and tiny ones as "1e20", "1.5e-7").
//
// Wide integers: with wide_integers a non-negative integer beyond 64 bits
// and below 2^128 is kept exactly instead of becoming a float, and
// print_json writes it back as the same digits. It is of none of the JSON
// library's number types (it never compares equal to a float): json_as_u128
// reads it, json_u128 makes one.
//
// Repeated keys: by default a later value replaces an earlier one and the key
// keeps its first position. With keep_duplicate_keys the object holds every
// entry in text order (the record reader uses this to refuse a field given
// twice in text); such a value must not be used with operator[] lookups.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The library's code for our value type is compiled once, in
// json_instances.cpp, instead of again in each of the thousand files that
// hold a value: they call that copy, and an optimised build may still inline
// from it. Files that use many values get smaller objects and compile a little
// sooner. The serializer is the library's own dump().
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
extern template class nlohmann::detail::serializer<nlohmann::ordered_json>;
extern template struct nlohmann::ordered_map<std::string, nlohmann::ordered_json>;
extern template class std::vector<nlohmann::ordered_json>;

namespace qiv {

using Json = nlohmann::ordered_json;

struct JsonParseError {
  std::string message;  // full text, ending in " at line L column C"
  std::size_t line = 0;
  std::size_t column = 0;
  friend bool operator==(const JsonParseError&, const JsonParseError&) = default;
};

struct JsonParseOptions {
  bool keep_duplicate_keys = false;
  std::size_t max_depth = 127;
  bool wide_integers = false;
};

__extension__ using JsonU128 = unsigned __int128;

// A number_unsigned when the value fits in 64 bits, else a wide integer.
Json json_u128(JsonU128 value);
// Any non-negative integer, wide ones included; none for anything else.
std::optional<JsonU128> json_as_u128(const Json& value);
void append_u128(std::string& out, JsonU128 value);

[[nodiscard]] std::expected<Json, JsonParseError> parse_json(std::string_view text, JsonParseOptions options = {});

// Compact text; never throws.
std::string print_json(const Json& value);
void append_json(std::string& out, const Json& value);

// Two-space indent, "key": value, and a final line break.
std::string print_json_pretty(const Json& value);

// Writes a string as a JSON string literal (quotes included) by the rules above.
void append_json_string(std::string& out, std::string_view text);

// Writes a finite double by the fixed float rule (no quotes); the caller must
// not pass NaN or infinity.
void append_json_float(std::string& out, double value);

// Equality that ignores the order of object keys and keeps integers and
// floats apart (1 != 1.0); unsigned and negative integers compare by value.
bool json_equal(const Json& a, const Json& b);

// The found-value description used by read errors: null, boolean `true`,
// integer `5`, floating point `1.5`, string "text", sequence, map.
std::string describe_json(const Json& value);

}  // namespace qiv
