// Record timestamps: an instant with a UTC offset, to the nanosecond.
//
// Two JSON forms: the text form (RFC 3339, "2025-03-01T12:00:00.5Z") used by
// most records' `created_at`, and the array form (nine integers: year, day of
// the year, hour, minute, second, nanosecond, offset hours, offset minutes,
// offset seconds) used by a few. Writing the text form can fail (year outside
// 0..=9999, offset of 24 hours or more, an offset with seconds); the record
// being written fails with it.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "qiv/core/json.hpp"

namespace qiv {

struct Timestamp {
  std::int32_t year = 1970;
  std::uint16_t ordinal = 1;  // day of the year, 1..=366
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::uint32_t nanosecond = 0;
  std::int8_t offset_hours = 0;  // the three offset parts share one sign
  std::int8_t offset_minutes = 0;
  std::int8_t offset_seconds = 0;

  // The current system time as a UTC timestamp.
  static Timestamp now();
  // A UTC timestamp from nanoseconds since the Unix epoch.
  static Timestamp from_unix_nanos(std::int64_t nanos);
  // Builds from a calendar date; no validation beyond the types.
  static Timestamp from_civil(std::int32_t year, unsigned month, unsigned day, unsigned hour = 0,
                              unsigned minute = 0, unsigned second = 0, std::uint32_t nanosecond = 0);

  // Nanoseconds since the Unix epoch of the instant (offset applied);
  // saturates for instants outside about 1677..2262.
  std::int64_t unix_nanos() const;
  std::int64_t unix_millis() const;
  unsigned month() const;  // 1..=12
  unsigned day() const;    // 1..=31

  // Field-wise equality (same instant and same offset).
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// The system clock in milliseconds since the Unix epoch; 0 while it reads
// earlier than the epoch.
std::uint64_t unix_now_ms();

// The text form without quotes; fails with a message naming the fault.
[[nodiscard]] std::expected<std::string, std::string> format_rfc3339(const Timestamp& t);
// Reads the text form (no quotes); the error names the part that failed
// (year, month, day, separator, hour, minute, second, subsecond, offset hour,
// offset minute).
[[nodiscard]] std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text);

// The JSON forms. Readers return the read-error text on failure.
[[nodiscard]] std::expected<Json, std::string> timestamp_to_json(const Timestamp& t);  // a JSON string
[[nodiscard]] std::expected<Timestamp, std::string> timestamp_from_json(const Json& value);
Json timestamp_to_json_array(const Timestamp& t);  // nine integers
// Offset parts read with mixed signs take the sign of the largest non-zero
// part (hours, else minutes).
[[nodiscard]] std::expected<Timestamp, std::string> timestamp_from_json_array(const Json& value);

}  // namespace qiv
