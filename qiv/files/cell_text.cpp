/*
 * Converts between the stored form of cells and the text people see: column names, dates, numbers
 * and whole cell values. cell_value_to_text picks the form by the cell's format and falls back on
 * number_to_text when a date cannot be shown. The two date directions use the same calendar
 * arithmetic, with years that start in March, so a change to the offsets in one needs the matching
 * change in the other. The functions share no state.
 */
#include "qiv/files/cell_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "qiv/core/text.hpp"

namespace qiv::files {

namespace {

// Days from 1970-01-01 of a proleptic Gregorian date; days past the month's
// end run on into the next month.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // January and February count as the end of the year before, which puts the leap day last in the
  // year and keeps it out of the month arithmetic.
  y -= m <= 2;
  // Division in C++ rounds toward zero, so negative years are shifted first. January of year 0
  // becomes year -1, which has to land in era -1 with yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Months count from March as 0, and (153 * month + 2) / 5 gives the days before each: 31 for
  // April, 61 for May.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146,097 days, and 719,468 days lie between 1 March of year 0 and 1
  // January 1970, which therefore gives 0.
  return era * 146097 + doe - 719468;
}

std::string fixed(double x, int decimals) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, decimals);
  return std::string(buf, r.ptr);
}

template <typename T>
std::optional<T> parse_plus_int(std::string_view s) {
  // from_chars does not accept a leading plus sign, so one is taken off here.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must use up the whole piece, so "5x" is refused, as is a value too large for T.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string column_letters(std::uint32_t column) {
  std::string out;
  std::uint64_t n = column;
  while (true) {
    out += static_cast<char>('A' + n % 26);
    if (n < 26) break;
    // The -1 is there because the letters have no zero digit. For 27 the first letter is B, then
    // 27 / 26 - 1 = 0 gives A, and the reversal makes "AB".
    n = n / 26 - 1;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::string cell_name(std::uint32_t row, std::uint32_t column) {
  // Widened before the 1 is added, so the largest row index does not wrap to 0.
  return column_letters(column) + std::to_string(static_cast<std::uint64_t>(row) + 1);
}

std::optional<double> date_text_to_serial(std::string_view text) {
  const std::string_view t = trim_unicode_whitespace(text);
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Goes one step past the end so that the last piece, which no separator follows, is cut too.
  for (std::size_t i = 0; i <= t.size(); ++i) {
    if (i == t.size() || t[i] == '-' || t[i] == '/') {
      pieces.push_back(t.substr(start, i - start));
      start = i + 1;
    }
  }
  if (pieces.size() != 3 || pieces[0].size() != 4) return std::nullopt;
  auto year = parse_plus_int<std::int32_t>(pieces[0]);
  auto month = parse_plus_int<std::uint32_t>(pieces[1]);
  auto day = parse_plus_int<std::uint32_t>(pieces[2]);
  // The day is not checked against its month: 2024-02-30 passes and becomes 45,352, the serial of
  // 1 March 2024.
  if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  return static_cast<double>(days_from_civil(*year, *month, *day) + 25'569);
}

std::string column_widths_xml(const std::vector<std::uint64_t>& measures, std::uint32_t first) {
  std::string out;
  for (std::size_t k = 0; k < measures.size(); ++k) {
    const std::uint64_t c = static_cast<std::uint64_t>(first) + k + 1;
    // Ten characters give 13.00, five would give 7.5 and are raised to 8.43, and a hundred are
    // held at 60.00.
    const double width = std::min(60.0, std::max(8.43, static_cast<double>(measures[k]) * 1.1 + 2));
    out += "<col min=\"" + std::to_string(c) + "\" max=\"" + std::to_string(c) + "\" width=\"" + fixed(width, 2) +
           "\" customWidth=\"1\"/>";
  }
  return out;
}

std::vector<SheetSpec> sheet_specs_from_json(const Json& sheets) {
  std::vector<SheetSpec> out;
  if (!sheets.is_array()) return out;
  std::size_t j = 0;
  for (const auto& element : sheets) {
    // Counts each element, named or not, so an unnamed second sheet is "Sheet2" even when the
    // first has its own name.
    ++j;
    SheetSpec spec;
    const Json* name = element.is_object() && element.contains("name") ? &element["name"] : nullptr;
    spec.name = name && name->is_string() ? name->get<std::string>() : "Sheet" + std::to_string(j);
    spec.rows = element.is_object() && element.contains("rows") ? element["rows"] : Json::array();
    out.push_back(std::move(spec));
  }
  return out;
}

std::string number_to_text(double x) {
  if (!std::isfinite(x)) return "#NUM!";
  // Below 10^15 the conversion to a 64-bit integer is exact and cannot overflow.
  if (std::fabs(x) < 1e15 && x == std::trunc(x)) return std::to_string(static_cast<std::int64_t>(x));
  // Rounded to 10 decimals in decimal, not by scaling: x * 10^10 is not exact
  // for large x, and dividing back would leave digits that were never there.
  const double y = std::strtod(fixed(x, 10).c_str(), nullptr);
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, y, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::optional<std::string> serial_to_date_text(double x) {
  // NaN needs its own test because both comparisons are false for it. The upper bound is the
  // serial of 1 January 10000, which keeps the year at four digits.
  if (std::isnan(x) || x < 1 || x >= 2'958'466) return std::nullopt;
  // 693,899 is 719,468 - 25,569: it turns a serial into days since 1 March of year 0. Serial
  // 45,352 gives era 5, year 24 of the era and day 0 of that year, which is 2024-03-01.
  std::int64_t z = static_cast<std::int64_t>(std::floor(x)) + 693'899;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", static_cast<long long>(y), static_cast<long long>(m),
                static_cast<long long>(d));
  return std::string(buf);
}

std::string cell_value_to_text(const CellValue& value, const NumberFormat& format) {
  using namespace cell_value;
  if (std::holds_alternative<Empty>(value)) return {};
  if (const auto* t = std::get_if<Text>(&value)) return t->text;
  if (const auto* e = std::get_if<Error>(&value)) return e->text;
  if (const auto* b = std::get_if<Bool>(&value)) return b->value ? "TRUE" : "FALSE";
  // std::get throws if the value holds anything but a Number, so a new kind of value needs its own
  // branch above.
  const double x = std::get<Number>(value).value;
  if (!std::isfinite(x)) return "#NUM!";
  const int d = format.decimals;
  switch (format.kind) {
    case NumberFormatKind::General:
      return number_to_text(x);
    case NumberFormatKind::Date: {
      auto date = serial_to_date_text(x);
      return date ? *date : number_to_text(x);
    }
    case NumberFormatKind::DateTime: {
      auto date = serial_to_date_text(x);
      std::string text = date ? *date : number_to_text(x);
      // The fraction of the day in whole seconds: 45,352.75 gives 64,800, shown as " 18:00" after
      // the date.
      std::int64_t s = static_cast<std::int64_t>(std::round((x - std::trunc(x)) * 86'400)) % 86'400;
      if (s < 0) s += 86'400;
      if (s == 0) return text;
      char buf[64];
      std::snprintf(buf, sizeof buf, " %02lld:%02lld", static_cast<long long>(s / 3600),
                    static_cast<long long>((s / 60) % 60));
      return text + buf;
    }
    case NumberFormatKind::Percent:
      return fixed(x * 100, d) + "%";
    case NumberFormatKind::Fixed:
      return fixed(x, d);
    case NumberFormatKind::Thousands: {
      // Grouping works on the absolute value, so a minus sign is not counted as a digit. With two
      // decimals, 1234567.891 becomes "1,234,567.89".
      const std::string plain = fixed(std::fabs(x), d);
      const auto point = plain.find('.');
      const std::string whole = plain.substr(0, point);
      std::string grouped;
      for (std::size_t i = 0; i < whole.size(); ++i) {
        const std::size_t from_right = whole.size() - i;
        if (i > 0 && from_right % 3 == 0) grouped += ',';
        grouped += whole[i];
      }
      // A negative number that rounds to zero loses its sign: -0.004 with two decimals reads
      // "0.00".
      const bool sign = x < 0 && plain.find_first_not_of("0.") != std::string::npos;
      std::string out = sign ? "-" : "";
      out += grouped;
      if (point != std::string::npos) out += plain.substr(point);
      return out;
    }
  }
  return number_to_text(x);
}

std::pair<std::uint32_t, std::uint32_t> sheet_size(const Sheet& sheet) {
  if (sheet.cells.empty()) return {0, 0};
  std::uint32_t rows = 0, columns = 0;
  for (const auto& [key, cell] : sheet.cells) {
    rows = std::max(rows, key.first + 1);
    columns = std::max(columns, key.second + 1);
  }
  return {rows, columns};
}

std::string sheet_used_range(const Sheet& sheet) {
  auto [rows, columns] = sheet_size(sheet);
  if (rows == 0) return "A1";
  return "A1:" + cell_name(rows - 1, columns - 1);
}

}  // namespace qiv::files
