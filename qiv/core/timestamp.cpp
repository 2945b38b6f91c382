/*
 * Converts timestamps between system clock readings, Unix time, RFC 3339 text and a nine-integer
 * JSON array. A timestamp stores its local date as a year and day of the year, so the conversions
 * pass through a count of days since 1970-01-01, from which month and day are worked out when
 * needed. The text reader checks each part as it meets it, while the array reader first checks
 * that elements fit their stored types and then runs the calendar and clock checks that the text
 * writer also uses. Failures in reading and writing come back as message text in the error side of
 * the result.
 */
#include "qiv/core/timestamp.hpp"

#include <array>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "qiv/core/error.hpp"

namespace qiv {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil). Unsigned arithmetic keeps out-of-range months and days
// harmless: they give some date, never undefined behaviour.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March here, so January and February belong to the year before and a
  // leap day falls at the very end of its year.
  y -= m <= 2 ? 1 : 0;
  // Rounds down to a 400-year era for negative years too, which keeps yoe within 0..=399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day within the March-based year, with 1 March as 0; 1 January gives (153 * 10 + 2) / 5 = 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01. For
  // 1970-01-01 era is 4 and doe is 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of days_from_civil: moves the zero day to 0000-03-01, finds the era, then the year,
// month and day inside it.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. On the era's last day, 146096, this gives
  // (146096 - 100 + 4 - 1) / 365 = 399, where a plain division would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March as 0, so 10 and 11 are January and February, which belong to the
  // next calendar year; the return line adds that year back.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

bool is_leap_year(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned days_in_year(std::int64_t y) { return is_leap_year(y) ? 366 : 365; }

// The month must be 1..=12, because it indexes the table unchecked. The text reader checks it
// first, and the other caller takes it from civil_from_days.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// Division in C++ rounds toward zero, which would put instants just before 1970 on the wrong day.
// Here -1 / 86400 gives -1, not 0. The divisor must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since the epoch of the timestamp's local date.
std::int64_t local_days(const Timestamp& t) {
  return days_from_civil(t.year, 1, 1) + static_cast<std::int64_t>(t.ordinal) - 1;
}

std::int64_t offset_total_seconds(const Timestamp& t) {
  // The parts are simply added, so they need to share a sign: -5 hours and -30 minutes give
  // -19800.
  return std::int64_t{t.offset_hours} * 3600 + std::int64_t{t.offset_minutes} * 60 + t.offset_seconds;
}

// Seconds since the epoch of the instant, the offset applied.
std::int64_t unix_seconds(const Timestamp& t) {
  // Local time runs ahead of UTC at a positive offset, so the offset is subtracted: 12:00 at
  // +02:00 is 10:00 UTC.
  return local_days(t) * kSecondsPerDay + std::int64_t{t.hour} * 3600 + std::int64_t{t.minute} * 60 +
         t.second - offset_total_seconds(t);
}

// Checks the parts a calendar and a clock allow. The text form limits the
// offset further when it is written.
std::optional<std::string> validate(const Timestamp& t) {
  if (t.year < -9999 || t.year > 9999) return fmt::format("invalid year: {} is out of range -9999..=9999", t.year);
  // The last ordinal depends on the year: 366 passes for 2028 and is refused for 2026.
  if (t.ordinal < 1 || t.ordinal > days_in_year(t.year)) {
    return fmt::format("invalid day of the year: {} is out of range 1..={} for {}", t.ordinal,
                       days_in_year(t.year), t.year);
  }
  if (t.hour > 23) return fmt::format("invalid hour: {} is out of range 0..=23", t.hour);
  if (t.minute > 59) return fmt::format("invalid minute: {} is out of range 0..=59", t.minute);
  if (t.second > 59) return fmt::format("invalid second: {} is out of range 0..=59", t.second);
  if (t.nanosecond >= kNanosPerSecond) {
    return fmt::format("invalid nanosecond: {} is out of range 0..=999999999", t.nanosecond);
  }
  // std::abs works on the value widened to int, so even -128 gives 128 and is refused.
  if (std::abs(t.offset_hours) > 25) {
    return fmt::format("invalid offset hours: {} is out of range -25..=25", t.offset_hours);
  }
  if (std::abs(t.offset_minutes) > 59) {
    return fmt::format("invalid offset minutes: {} is out of range -59..=59", t.offset_minutes);
  }
  if (std::abs(t.offset_seconds) > 59) {
    return fmt::format("invalid offset seconds: {} is out of range -59..=59", t.offset_seconds);
  }
  return std::nullopt;
}

// The offset parts share one sign. Parts given with mixed signs take the
// sign of the largest non-zero part rather than being refused.
void unify_offset_sign(Timestamp& t) {
  // Changes a part only when its sign opposes the given one; a sign of 0 leaves it alone. Turning
  // -128 positive does not fit the type and leaves -128, which validate then refuses.
  auto flip_to = [](std::int8_t& part, int sign) {
    if ((sign > 0 && part < 0) || (sign < 0 && part > 0)) part = static_cast<std::int8_t>(-part);
  };
  // Hours decide, then minutes: 1 hour with -30 minutes becomes +1 and +30, and 0 hours, -30
  // minutes, 15 seconds become -30 and -15. With both zero, the seconds keep their own sign.
  const int sign = t.offset_hours != 0 ? (t.offset_hours > 0 ? 1 : -1)
                   : t.offset_minutes != 0 ? (t.offset_minutes > 0 ? 1 : -1)
                                           : 0;
  flip_to(t.offset_minutes, sign);
  flip_to(t.offset_seconds, sign);
}

// ---- reading the text form ----

class TextReader {
 public:
  // Keeps only a view, so the text must outlive the reader.
  explicit TextReader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  // Not bounds-checked: callers test at_end() before peek() and before skip(). Skipping past the
  // end would also make remaining() wrap to a huge value.
  char peek() const { return text_[pos_]; }
  void skip() { ++pos_; }
  std::size_t remaining() const { return text_.size() - pos_; }

  // Exactly `count` ASCII digits.
  std::optional<unsigned> digits(std::size_t count) {
    // The length test comes before any character is read, so short text gives no value instead of
    // a read past the end.
    if (remaining() < count) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // The position moves only after every digit has been accepted; a failed call consumes nothing.
    pos_ += count;
    return value;
  }

  bool literal(char c) {
    if (at_end() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Reads one fixed-width field and checks it against inclusive bounds. Too few digits and a value
// out of range give different messages, both naming the part.
std::expected<unsigned, std::string> two_digits_in(TextReader& r, std::string_view part, unsigned lo,
                                                   unsigned hi) {
  const auto v = r.digits(2);
  if (!v) return fail(fmt::format("invalid {}: expected two digits", part));
  if (*v < lo || *v > hi) return fail(fmt::format("invalid {}: {} is out of range {}..={}", part, *v, lo, hi));
  return *v;
}

std::expected<void, std::string> expect_literal(TextReader& r, char c, std::string_view part) {
  // The message names the part that follows the missing character, so "2025/03" is reported as an
  // invalid month.
  if (!r.literal(c)) return fail(fmt::format("invalid {}: expected '{}' before it", part, c));
  return {};
}

// A leap second is only real at the end of a UTC month: the instant must be
// 23:59:59.999999999 UTC on the last day of its month.
bool is_leap_second_instant(const Timestamp& t) {
  // The test is made in UTC, whatever the offset: 05:29:60 at +05:30 on 1 January is 23:59:60 UTC
  // on 31 December and passes. The caller has already stored the 60 as 59.999999999, the value
  // looked for here.
  const std::int64_t secs = unix_seconds(t);
  const std::int64_t day = floor_div(secs, kSecondsPerDay);
  if (secs - day * kSecondsPerDay != kSecondsPerDay - 1 || t.nanosecond != kNanosPerSecond - 1) return false;
  const Civil c = civil_from_days(day);
  return c.day == days_in_month(c.year, c.month);
}

// The value must be below 100; a larger one would make the first character something other than a
// digit.
void append_two(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Bounds are inclusive and held as 64-bit signed values, wide enough for both the negative
// minimums and the largest unsigned 32-bit nanosecond.
struct ArrayPart {
  const char* name;
  std::int64_t min;
  std::int64_t max;
};

// Element ranges of the array form: those of the stored integer types.
constexpr std::array<ArrayPart, 9> kArrayParts = {{
    {"year", std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()},
    {"day of the year", 0, std::numeric_limits<std::uint16_t>::max()},
    {"hour", 0, std::numeric_limits<std::uint8_t>::max()},
    {"minute", 0, std::numeric_limits<std::uint8_t>::max()},
    {"second", 0, std::numeric_limits<std::uint8_t>::max()},
    {"nanosecond", 0, std::numeric_limits<std::uint32_t>::max()},
    {"offset hours", std::numeric_limits<std::int8_t>::min(), std::numeric_limits<std::int8_t>::max()},
    {"offset minutes", std::numeric_limits<std::int8_t>::min(), std::numeric_limits<std::int8_t>::max()},
    {"offset seconds", std::numeric_limits<std::int8_t>::min(), std::numeric_limits<std::int8_t>::max()},
}};

}  // namespace

// ---- Timestamp ----

Timestamp Timestamp::now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return from_unix_nanos(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

std::uint64_t unix_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into an
  // enormous time.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Timestamp Timestamp::from_unix_nanos(std::int64_t nanos) {
  // Split without multiplying back, which would overflow near the ends of
  // the range.
  std::int64_t secs = nanos / kNanosPerSecond;
  std::int64_t sub = nanos % kNanosPerSecond;
  // The remainder takes the sign of nanos, while the nanosecond field counts forward only, so one
  // second is borrowed. For -1, secs goes from 0 to -1 and sub becomes 999999999:
  // 1969-12-31T23:59:59.999999999.
  if (sub < 0) {
    sub += kNanosPerSecond;
    --secs;
  }
  const std::int64_t days = floor_div(secs, kSecondsPerDay);
  const std::int64_t sod = secs - days * kSecondsPerDay;
  const Civil c = civil_from_days(days);
  Timestamp t;
  t.year = static_cast<std::int32_t>(c.year);
  // Distance from 1 January of the same year, plus one because ordinals start at 1. The offset
  // parts keep their zero defaults, so the result is UTC.
  t.ordinal = static_cast<std::uint16_t>(days - days_from_civil(c.year, 1, 1) + 1);
  t.hour = static_cast<std::uint8_t>(sod / 3600);
  t.minute = static_cast<std::uint8_t>(sod % 3600 / 60);
  t.second = static_cast<std::uint8_t>(sod % 60);
  t.nanosecond = static_cast<std::uint32_t>(sub);
  return t;
}

Timestamp Timestamp::from_civil(std::int32_t year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                                unsigned second, std::uint32_t nanosecond) {
  Timestamp t;
  t.year = year;
  // A day past the month's end runs on into the next month: 30 February 2026 gives ordinal 61,
  // which is 2 March. Callers that must refuse such dates check them beforehand, as parse_rfc3339
  // does.
  t.ordinal = static_cast<std::uint16_t>(days_from_civil(year, month, day) - days_from_civil(year, 1, 1) + 1);
  t.hour = static_cast<std::uint8_t>(hour);
  t.minute = static_cast<std::uint8_t>(minute);
  t.second = static_cast<std::uint8_t>(second);
  t.nanosecond = nanosecond;
  return t;
}

// The product is formed in 128 bits because seconds times a billion overflows 64 bits for years
// the timestamp can hold. The limits are applied before narrowing.
std::int64_t Timestamp::unix_nanos() const {
  // Years beyond about 1677..2262 do not fit; they saturate.
  const __int128 n = static_cast<__int128>(unix_seconds(*this)) * kNanosPerSecond + nanosecond;
  if (n > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (n < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(n);
}

std::int64_t Timestamp::unix_millis() const {
  // The nanosecond always counts forward from the second, so this floors before 1970 as well: one
  // nanosecond before the epoch is -1000 + 999 = -1. Within the years validate accepts, the
  // product fits easily in 64 bits.
  return unix_seconds(*this) * 1000 + static_cast<std::int64_t>(nanosecond / 1'000'000);
}

// Month and day are those of the local date, with no offset applied. Ordinal 60 of 2025 gives
// March here and 1 from day().
unsigned Timestamp::month() const { return civil_from_days(local_days(*this)).month; }

unsigned Timestamp::day() const { return civil_from_days(local_days(*this)).day; }

// ---- the text form ----

std::expected<std::string, std::string> format_rfc3339(const Timestamp& t) {
  // The text form's narrower limits are tested before the general checks, so that their messages
  // apply: validate alone would accept year -1, an offset of 25 hours or one with seconds.
  if (t.year < 0 || t.year > 9999) {
    return fail(fmt::format("cannot write the year {} as a date-time: the year must be from 0 to 9999", t.year));
  }
  if (std::abs(t.offset_hours) >= 24) {
    return fail(fmt::format("cannot write the offset {} hours as a date-time: it must be under 24 hours",
                            t.offset_hours));
  }
  if (t.offset_seconds != 0) {
    return fail(fmt::format("cannot write an offset with {} seconds as a date-time: it must be whole minutes",
                            t.offset_seconds));
  }
  if (auto bad = validate(t)) return fail("cannot write the date-time: " + *bad);

  std::string out;
  // The longest output has 35 characters: date and time 19, a point with nine digits 10, and the
  // offset 6.
  out.reserve(35);
  const auto year = static_cast<unsigned>(t.year);
  // Two halves keep the leading zeros: year 812 is written as "08" and "12".
  append_two(out, year / 100);
  append_two(out, year % 100);
  out.push_back('-');
  append_two(out, t.month());
  out.push_back('-');
  append_two(out, t.day());
  out.push_back('T');
  append_two(out, t.hour);
  out.push_back(':');
  append_two(out, t.minute);
  out.push_back(':');
  append_two(out, t.second);
  if (t.nanosecond != 0) {
    // Padding to nine digits keeps leading zeros, so 50000000 becomes "050000000" and then "05".
    // The non-zero test above guarantees a digit at which the trimming stops.
    std::string frac = fmt::format("{:09}", t.nanosecond);
    while (frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out += frac;
  }
  if (t.offset_hours == 0 && t.offset_minutes == 0) {
    out.push_back('Z');
  } else {
    // Both parts are consulted because an offset such as -00:30 has zero hours and shows its sign
    // only in the minutes.
    out.push_back(t.offset_hours < 0 || t.offset_minutes < 0 ? '-' : '+');
    append_two(out, static_cast<unsigned>(std::abs(t.offset_hours)));
    out.push_back(':');
    append_two(out, static_cast<unsigned>(std::abs(t.offset_minutes)));
  }
  return out;
}

std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text) {
  TextReader r(text);
  const auto year = r.digits(4);
  if (!year) return fail("invalid year: expected four digits");
  QIV_TRY(expect_literal(r, '-', "month"));
  const unsigned month = QIV_TRY(two_digits_in(r, "month", 1, 12));
  QIV_TRY(expect_literal(r, '-', "day"));
  const auto day = r.digits(2);
  if (!day) return fail("invalid day: expected two digits");
  // The month is already known to be 1..=12 here, as the table lookup requires. The limit follows
  // the year, so 2026-02-29 fails with a range of 1..=28 while 2028-02-29 passes.
  const unsigned month_days = days_in_month(*year, month);
  if (*day < 1 || *day > month_days) {
    return fail(fmt::format("invalid day: {} is out of range 1..={} for {:04}-{:02}", *day, month_days, *year, month));
  }

  // Any single byte separates date and time; a multi-byte character leaves
  // its continuation bytes where the hour should be.
  if (r.at_end()) return fail("invalid separator: expected one character between the date and the time");
  r.skip();

  const unsigned hour = QIV_TRY(two_digits_in(r, "hour", 0, 23));
  QIV_TRY(expect_literal(r, ':', "minute"));
  const unsigned minute = QIV_TRY(two_digits_in(r, "minute", 0, 59));
  QIV_TRY(expect_literal(r, ':', "second"));
  // Lets 60 through for now; whether it is a real leap second can be decided only once the offset
  // is known.
  const unsigned second = QIV_TRY(two_digits_in(r, "second", 0, 60));

  std::uint32_t nanosecond = 0;
  if (r.literal('.')) {
    std::size_t count = 0;
    while (!r.at_end() && r.peek() >= '0' && r.peek() <= '9') {
      // Digits past the ninth are below a nanosecond: read and dropped.
      if (count < 9) nanosecond = nanosecond * 10 + static_cast<std::uint32_t>(r.peek() - '0');
      ++count;
      r.skip();
    }
    if (count == 0) return fail("invalid subsecond: expected digits after '.'");
    // Scales a short fraction up to nanoseconds: ".5" reads as 5 and gains eight zeros, giving
    // 500000000. With nine or more digits the loop does nothing.
    for (std::size_t i = count; i < 9; ++i) nanosecond *= 10;
  }

  // Stays 0 for 'Z', so both offset parts come out as zero.
  int sign = 0;
  unsigned offset_hour = 0;
  unsigned offset_minute = 0;
  if (r.at_end()) return fail("invalid offset hour: expected 'Z', '+' or '-' after the time");
  const char mark = r.peek();
  if (mark == 'Z' || mark == 'z') {
    r.skip();
  } else if (mark == '+' || mark == '-') {
    r.skip();
    sign = mark == '+' ? 1 : -1;
    offset_hour = QIV_TRY(two_digits_in(r, "offset hour", 0, 23));
    QIV_TRY(expect_literal(r, ':', "offset minute"));
    offset_minute = QIV_TRY(two_digits_in(r, "offset minute", 0, 59));
  } else {
    return fail("invalid offset hour: expected 'Z', '+' or '-' after the time");
  }
  if (!r.at_end()) return fail("invalid offset: unexpected text after the offset");

  Timestamp t = Timestamp::from_civil(static_cast<std::int32_t>(*year), month, *day, hour, minute, second,
                                      nanosecond);
  // The sign goes onto both parts, keeping them consistent: "-05:30" is stored as -5 and -30.
  t.offset_hours = static_cast<std::int8_t>(sign * static_cast<int>(offset_hour));
  t.offset_minutes = static_cast<std::int8_t>(sign * static_cast<int>(offset_minute));
  // A timestamp cannot hold second 60, so a leap second is kept as the last nanosecond of second
  // 59, and any fraction given is replaced. The offset must be set before this point, since the
  // check converts to UTC.
  if (second == 60) {
    t.second = 59;
    t.nanosecond = kNanosPerSecond - 1;
    if (!is_leap_second_instant(t)) {
      return fail("invalid second: 60 is only allowed at 23:59:59 UTC on the last day of a month");
    }
  }
  return t;
}

std::expected<Json, std::string> timestamp_to_json(const Timestamp& t) {
  return Json(QIV_TRY(format_rfc3339(t)));
}

std::expected<Timestamp, std::string> timestamp_from_json(const Json& value) {
  // The type is tested first because get_ref below needs a value that holds a string.
  if (!value.is_string()) {
    return fail(fmt::format("invalid type: {}, expected an RFC 3339 date-time string", describe_json(value)));
  }
  return parse_rfc3339(value.get_ref<const std::string&>());
}

// ---- the array form ----

Json timestamp_to_json_array(const Timestamp& t) {
  // Writes the stored parts unchecked, so unlike the text form it cannot refuse a value. Noon on 1
  // March 2025 UTC is [2025,60,12,0,0,0,0,0,0].
  return Json::array({std::int64_t{t.year}, std::uint64_t{t.ordinal}, std::uint64_t{t.hour}, std::uint64_t{t.minute},
                      std::uint64_t{t.second}, std::uint64_t{t.nanosecond}, std::int64_t{t.offset_hours},
                      std::int64_t{t.offset_minutes}, std::int64_t{t.offset_seconds}});
}

std::expected<Timestamp, std::string> timestamp_from_json_array(const Json& value) {
  if (!value.is_array()) {
    return fail(fmt::format("invalid type: {}, expected an array of nine integers", describe_json(value)));
  }
  const std::size_t length = value.size();
  std::array<std::int64_t, 9> parts{};
  // Elements are checked in order before the total length is judged, so a short array with a bad
  // year is reported for the year. An empty array is said to end before the year.
  for (std::size_t i = 0; i < kArrayParts.size(); ++i) {
    const ArrayPart& part = kArrayParts[i];
    if (i >= length) {
      return fail(fmt::format("invalid length {}: the array ends before the {} (expected 9 elements)", length,
                              part.name));
    }
    const Json& element = value[i];
    if (!element.is_number_integer()) {
      return fail(fmt::format("invalid type for the {}: {}, expected an integer", part.name, describe_json(element)));
    }
    if (element.is_number_unsigned()) {
      const auto u = element.get<std::uint64_t>();
      // Compared while still unsigned: converting first would turn 18446744073709551615 into -1,
      // which would pass as an offset.
      if (u > static_cast<std::uint64_t>(part.max)) {
        return fail(fmt::format("invalid value for the {}: integer `{}`, expected an integer from {} to {}", part.name,
                                u, part.min, part.max));
      }
      parts[i] = static_cast<std::int64_t>(u);
    } else {
      parts[i] = element.get<std::int64_t>();
    }
    // Catches negative values below the minimum, such as an hour of -1; unsigned ones have already
    // passed the upper bound.
    if (parts[i] < part.min || parts[i] > part.max) {
      return fail(fmt::format("invalid value for the {}: integer `{}`, expected an integer from {} to {}", part.name,
                              parts[i], part.min, part.max));
    }
  }
  // Reached only when the first nine elements are acceptable, so a fault in one of those is
  // reported ahead of extra elements.
  if (length > kArrayParts.size()) {
    return fail(fmt::format("invalid length {}, expected fewer elements in array", length));
  }

  Timestamp t;
  // The range checks above match the field types, so none of these casts loses a value.
  t.year = static_cast<std::int32_t>(parts[0]);
  t.ordinal = static_cast<std::uint16_t>(parts[1]);
  t.hour = static_cast<std::uint8_t>(parts[2]);
  t.minute = static_cast<std::uint8_t>(parts[3]);
  t.second = static_cast<std::uint8_t>(parts[4]);
  t.nanosecond = static_cast<std::uint32_t>(parts[5]);
  t.offset_hours = static_cast<std::int8_t>(parts[6]);
  t.offset_minutes = static_cast<std::int8_t>(parts[7]);
  t.offset_seconds = static_cast<std::int8_t>(parts[8]);
  // Signs are settled before validate, which checks only the size of each offset part. The earlier
  // ranges are just those of the types: an hour of 200 gets this far and is refused here.
  unify_offset_sign(t);
  if (auto bad = validate(t)) return fail(*bad);
  return t;
}

}  // namespace qiv
