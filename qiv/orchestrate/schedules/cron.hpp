// Five-field cron expressions: minute hour day-of-month month day-of-week.
//
// Fields take numbers, "*", ranges "a-b", steps "/n" and lists "a,b"; months
// and weekdays also take English names of three letters or more ("jan",
// "Monday"). A lone value with a step runs to the field's end ("5/15" is 5,
// 20, 35, 50); weekday ranges may wrap ("fri-mon"), and 7 is Sunday too.
// When either day field begins with "*", a day must match both; otherwise
// either suffices ("0 9 1 * 1": the 1st and every Monday).
//
//   auto cron = CronExpr::parse("*/15 9-17 * * 1-5");
//   cron->describe();   // "on weekdays every 15 minutes from 09:00 to 17:45"
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qiv::orchestrate {

struct CronExpr {
  std::uint64_t minutes = 0;  // bit n: minute n
  std::uint32_t hours = 0;
  std::uint32_t days = 0;  // bit n: day n of the month, 1..=31
  std::uint16_t months = 0;  // bit n: month n, 1..=12
  std::uint8_t weekdays = 0;  // bit n: Sunday 0 .. Saturday 6
  bool dom_star = false;
  bool dow_star = false;

  // The expression, or the sentence that refuses it.
  [[nodiscard]] static std::expected<CronExpr, std::string> parse(std::string_view text);
  bool matches_day(unsigned month, unsigned day, unsigned weekday) const;
  // (hour, minute) pairs, ascending.
  std::vector<std::pair<unsigned, unsigned>> times() const;
  // The expression in words; none when it has no short description.
  std::optional<std::string> describe() const;
};

// "a", "a and b", "a, b and c".
std::string list_text(const std::vector<std::string>& items);

}  // namespace qiv::orchestrate
