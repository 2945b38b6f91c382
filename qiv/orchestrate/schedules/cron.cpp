#include "qiv/orchestrate/schedules/cron.hpp"

#include <array>
#include <span>

#include <fmt/format.h>

#include "qiv/core/ascii_case.hpp"
#include "qiv/orchestrate/schedules/plain_text.hpp"

#include "qiv/core/time_zone.hpp"

namespace qiv::orchestrate {
namespace {

constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kDayNames = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

struct FieldSpec {
  unsigned lo;
  unsigned hi;
  std::span<const std::string_view> names;  // name i has value lo + i
  bool weekday;
  std::string_view what;  // the field as a person names it
};

// Reads one number or name. Names match on their first three letters in either case, so
// "Septembre" gives 9, while "ja" is too short, falls through to the number reader and is refused.
std::expected<unsigned, std::string> read_value(std::string_view raw, const FieldSpec& spec) {
  const std::string value = ascii_lowered(plain::trim(raw));
  if (!spec.names.empty() && value.size() > 2) {
    for (std::size_t i = 0; i < spec.names.size(); ++i) {
      if (value.starts_with(spec.names[i])) return spec.lo + static_cast<unsigned>(i);
    }
  }
  auto number = plain::read_unsigned(value);
  if (!number) return std::unexpected(std::string("not a number"));
  if (*number < spec.lo || *number > spec.hi) {
    return std::unexpected(fmt::format("the {} must be {} to {}", spec.what, spec.lo, spec.hi));
  }
  return *number;
}

// Collects a comma list into a bit set where bit n stands for value n. Each item is split at "/"
// for the step first and only then at "-" for the range. Refusals quote the whole field, so a bad
// item in "1-5,x" is reported against "1-5,x".
std::expected<std::uint64_t, std::string> parse_field(std::string_view field, const FieldSpec& spec) {
  auto refuse = [&](std::string_view reason) { return std::unexpected(fmt::format("`{}`: {}", field, reason)); };
  std::uint64_t set = 0;
  std::size_t start_at = 0;
  // Runs once more after a trailing comma, so "5," ends in an empty item, which is refused as not
  // a number.
  while (true) {
    const auto comma = field.find(',', start_at);
    const auto item = field.substr(start_at, comma == std::string_view::npos ? field.npos : comma - start_at);
    std::string_view range = item;
    std::uint32_t step = 1;
    if (auto slash = item.find('/'); slash != std::string_view::npos) {
      auto read = plain::read_unsigned(item.substr(slash + 1));
      if (!read) return refuse("the step is not a number");
      if (*read == 0) return refuse("the step must be at least 1");
      step = *read;
      range = item.substr(0, slash);
    }
    unsigned first = spec.lo;
    unsigned last = spec.hi;
    if (range != "*") {
      if (auto dash = range.find('-'); dash != std::string_view::npos) {
        auto a = read_value(range.substr(0, dash), spec);
        if (!a) return refuse(a.error());
        auto b = read_value(range.substr(dash + 1), spec);
        if (!b) return refuse(b.error());
        first = *a;
        last = *b;
        if (last < first) {
          if (!spec.weekday) return refuse("a range must go from low to high");
          // Carries a wrapped weekday range past the week's end: "fri-mon" is 5 to 1 and becomes 5
          // to 8.
          last += 7;
        }
      } else {
        auto a = read_value(range, spec);
        if (!a) return refuse(a.error());
        first = *a;
        // A step of 1 is also the default, so "5/1" is just 5, whereas "5/15" in the minute field
        // runs on to 59.
        last = step == 1 ? *a : spec.hi;
      }
    }
    // The counter has 64 bits, so adding a very large step goes past last instead of wrapping
    // round to small values.
    for (std::uint64_t v = first; v <= last; v += step) {
      std::uint64_t value = v;
      // Brings wrapped days back, so 8 becomes 1 for Monday. A 7 stays as it is until parse folds
      // it into 0.
      if (spec.weekday && value > 7) value -= 7;
      set |= std::uint64_t{1} << value;
    }
    if (comma == std::string_view::npos) break;
    start_at = comma + 1;
  }
  return set;
}

std::string two(unsigned n) { return fmt::format("{:02}", n); }

// 11, 12 and 13 keep "th" although they end in 1, 2 and 3; 21, 22 and 23 do not.
std::string ordinal(unsigned n) {
  const char* suffix = "th";
  if (n % 100 < 11 || n % 100 > 13) {
    if (n % 10 == 1) suffix = "st";
    if (n % 10 == 2) suffix = "nd";
    if (n % 10 == 3) suffix = "rd";
  }
  return fmt::format("{}{}", n, suffix);
}

// Scanning from bit 0 gives ascending values, which times() and even_step depend on.
std::vector<unsigned> members(std::uint64_t set) {
  std::vector<unsigned> out;
  for (unsigned i = 0; i < 64; ++i) {
    if (set & (std::uint64_t{1} << i)) out.push_back(i);
  }
  return out;
}

// The one step between successive values, or none when they are uneven.
std::optional<unsigned> even_step(const std::vector<unsigned>& values) {
  if (values.size() < 2) return std::nullopt;
  const unsigned step = values[1] - values[0];
  for (std::size_t i = 2; i < values.size(); ++i) {
    if (values[i] - values[i - 1] != step) return std::nullopt;
  }
  return step;
}

// Words for the time of day. Up to four times are listed one by one; more must form an even
// pattern, or there is no description. The result starts with "at" or "every", and describe looks
// for the latter.
std::optional<std::string> time_text(const CronExpr& cron) {
  const auto pairs = cron.times();
  if (pairs.size() < 5) {
    std::vector<std::string> items;
    for (auto [h, m] : pairs) items.push_back(two(h) + ":" + two(m));
    return "at " + list_text(items);
  }
  const auto minutes = members(cron.minutes);
  const auto hours = members(cron.hours);
  // Stays empty for a single minute, so the code below reads it only where there are two or more
  // minutes.
  std::optional<unsigned> k;
  if (minutes.size() >= 2) {
    k = even_step(minutes);
    if (!k) return std::nullopt;
  }
  if (hours.size() == 24) {
    if (minutes.size() == 1) {
      if (minutes[0] == 0) return "every hour";
      return std::nullopt;
    }
    if (*k >= 2 && minutes[0] == 0) return fmt::format("every {} minutes", *k);
    return std::nullopt;
  }
  const auto b = even_step(hours);
  if (!b) return std::nullopt;
  std::string text;
  if (minutes.size() == 1) {
    text = *b == 1 ? "every hour at :" + two(minutes[0]) : fmt::format("every {} hours at :{}", *b, two(minutes[0]));
  } else if (*k >= 2 && *b == 1 && minutes[0] == 0) {
    text = fmt::format("every {} minutes", *k);
  } else {
    return std::nullopt;
  }
  return text + fmt::format(" from {}:{} to {}:{}", two(hours.front()), two(minutes.front()), two(hours.back()),
                            two(minutes.back()));
}

}  // namespace

std::string list_text(const std::vector<std::string>& items) {
  if (items.empty()) return {};
  std::string out = items.front();
  for (std::size_t i = 1; i < items.size(); ++i) out += (i + 1 == items.size() ? " and " : ", ") + items[i];
  return out;
}

std::expected<CronExpr, std::string> CronExpr::parse(std::string_view text) {
  const auto fields = plain::words(text);
  if (fields.size() != 5) {
    return std::unexpected(
        fmt::format("`{}` needs 5 fields: minute hour day-of-month month day-of-week, e.g. `0 9 1 * *`", text));
  }
  const std::array<FieldSpec, 5> specs = {
      FieldSpec{0, 59, {}, false, "minute"}, FieldSpec{0, 23, {}, false, "hour"},
      FieldSpec{1, 31, {}, false, "day of the month"}, FieldSpec{1, 12, kMonthNames, false, "month"},
      FieldSpec{0, 7, kDayNames, true, "day of the week (0 or 7 is Sunday)"}};
  std::array<std::uint64_t, 5> sets{};
  for (std::size_t f = 0; f < 5; ++f) {
    auto set = parse_field(fields[f], specs[f]);
    if (!set) return std::unexpected(set.error());
    sets[f] = *set;
  }
  CronExpr cron;
  cron.minutes = sets[0];
  cron.hours = static_cast<std::uint32_t>(sets[1]);
  cron.days = static_cast<std::uint32_t>(sets[2]);
  cron.months = static_cast<std::uint16_t>(sets[3]);
  std::uint64_t weekdays = sets[4];
  // Sunday may arrive as 7, but matches_day and describe know it as 0. Without the fold, "6,7"
  // would not equal the weekend pattern below.
  if (weekdays & (1u << 7)) weekdays = (weekdays & ~std::uint64_t{1u << 7}) | 1u;
  cron.weekdays = static_cast<std::uint8_t>(weekdays);
  // Taken from the text because the sets cannot show it: "*" and "1-31" set the same bits but
  // combine differently with the weekday field.
  cron.dom_star = fields[2].starts_with('*');
  cron.dow_star = fields[4].starts_with('*');
  return cron;
}

// Expects month 1 to 12, day 1 to 31 and weekday 0 to 6 with Sunday as 0, matching the bit
// positions.
bool CronExpr::matches_day(unsigned month, unsigned day, unsigned weekday) const {
  if (!(months & (1u << month))) return false;
  const bool day_ok = (days & (1u << day)) != 0;
  const bool weekday_ok = (weekdays & (1u << weekday)) != 0;
  if (dom_star || dow_star) return day_ok && weekday_ok;
  return day_ok || weekday_ok;
}

std::vector<std::pair<unsigned, unsigned>> CronExpr::times() const {
  std::vector<std::pair<unsigned, unsigned>> out;
  for (unsigned h : members(hours)) {
    for (unsigned m : members(minutes)) out.emplace_back(h, m);
  }
  return out;
}

std::optional<std::string> CronExpr::describe() const {
  auto time = time_text(*this);
  if (!time) return std::nullopt;
  std::vector<std::string> parts;
  if (!dom_star) {
    std::vector<std::string> items;
    for (unsigned d : members(days)) items.push_back(ordinal(d));
    parts.push_back("on the " + list_text(items));
  }
  if (!dow_star) {
    // Bits 6 and 0, Saturday and Sunday; the pattern below it is bits 1 to 5.
    if (weekdays == 0b1000001) {
      parts.push_back("on weekends");
    } else if (weekdays == 0b0111110) {
      parts.push_back("on weekdays");
    } else {
      std::vector<std::string> items;
      for (unsigned d : members(weekdays)) items.emplace_back(tz::weekday_name(d));
      parts.push_back("on " + list_text(items));
    }
  }
  std::string month_text;
  std::string suffix;
  // Bits 1 to 12 set, meaning no month is left out, so months need no mention beyond the suffix.
  if (months == 0x1FFE) {
    if (!dom_star) suffix = " of each month";
  } else {
    std::vector<std::string> items;
    for (unsigned m : members(months)) items.emplace_back(tz::month_name(m));
    month_text = " in " + list_text(items);
  }
  std::string day_text;
  if (!parts.empty()) {
    // Both day fields are named only when neither begins with "*", which is when matches_day
    // accepts either; hence "or".
    for (std::size_t i = 0; i < parts.size(); ++i) day_text += (i ? " or " : "") + parts[i];
    day_text += suffix;
  } else {
    // A repeating time already implies each day, so "every 15 minutes" stands alone. With a month
    // it keeps the lead, as in "every day in January every 15 minutes".
    if (time->size() > 4 && time->starts_with("every") && month_text.empty()) return time;
    day_text = "every day";
  }
  return day_text + month_text + " " + *time;
}

}  // namespace qiv::orchestrate
