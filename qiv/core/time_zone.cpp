/*
 * Turns instants, in milliseconds since 1970, into local dates and times and back, with cctz
 * supplying the zone rules. A zone asked for by name is first looked up without regard to case in
 * an index of the tz database, then loaded by its proper spelling. The computer's own zone is
 * worked out from the environment and system files once and kept, unless a ScopedComputerZone
 * stands in for it. The date functions at the end need no zone.
 */
#include "qiv/core/time_zone.hpp"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "qiv/core/ascii_case.hpp"

namespace qiv::tz {

// Shared through pointers to const, so it is not changed once a Zone is built on it.
struct Zone::Impl {
  cctz::time_zone zone;
};

namespace {

// The closing slash is needed, as file names are appended directly.
constexpr std::string_view kZoneDir = "/usr/share/zoneinfo/";

// Lower-cased name -> the name as the database spells it, from the zone
// ("Z name ...") and link ("L target name") lines of the compact tzdata list.
// The list is ASCII, its fields parted by blanks: the file is read at once
// and only its Z and L lines are parted, where a line at a time parted by
// Unicode's white space cost the first view 3M instructions.
const std::unordered_map<std::string, std::string>& zone_index() {
  // Built on the first call, and safely so when several threads make it at once. A list that
  // cannot be read gives an empty index, which is kept: find_zone then finds no name for the rest
  // of the run.
  static const auto index = [] {
    std::unordered_map<std::string, std::string> names;
    std::ifstream in(std::string(kZoneDir) + "tzdata.zi", std::ios::binary);
    std::ostringstream read;
    read << in.rdbuf();
    const std::string text = std::move(read).str();
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    // The word of `line` after `skip` words, or empty.
    const auto word = [&](std::string_view line, int skip) {
      std::size_t at = 0;
      for (int i = 0;; ++i) {
        while (at < line.size() && blank(line[at])) ++at;
        std::size_t end = at;
        while (end < line.size() && !blank(line[end])) ++end;
        // Past the last word `at` equals the line's size, where substr is still allowed and gives
        // an empty view.
        if (i == skip || at == line.size()) return line.substr(at, end - at);
        at = end;
      }
    };
    for (std::string_view rest(text); !rest.empty();) {
      // A last line without a line feed ends at the end of the text; the min below likewise keeps
      // the step over the line feed from passing it.
      const std::size_t end = std::min(rest.find('\n'), rest.size());
      const std::string_view line = rest.substr(0, end);
      rest.remove_prefix(std::min(end + 1, rest.size()));
      if (line.size() < 2 || (line[0] != 'Z' && line[0] != 'L') || !blank(line[1])) continue;
      // Word 0 is the letter itself. A link's word 1 is its target, so its own name is word 2.
      const std::string_view named = word(line, line[0] == 'Z' ? 1 : 2);
      // emplace keeps the first spelling if two names differ only in case.
      if (!named.empty()) names.emplace(ascii_lowered(named), std::string(named));
    }
    return names;
  }();
  return index;
}

// The second an instant falls in, floored for instants before 1970. It is
// counted in seconds, never through the system clock's nanoseconds, which
// end in 2262 while schedules run to the year 9999.
std::chrono::sys_seconds second_of(std::int64_t ms) {
  // Division rounds towards zero, so -1 ms gives 0 with remainder -1 and is moved to second -1;
  // -1000 ms has no remainder and stays at -1.
  std::int64_t seconds = ms / 1000;
  if (ms % 1000 < 0) --seconds;
  return std::chrono::sys_seconds{std::chrono::seconds{seconds}};
}

// Guards the override below and the first determination of the computer's zone.
std::mutex computer_mutex;
// Null until the first ScopedComputerZone allocates it. After that an empty optional means that no
// override is in force.
std::optional<Zone>* computer_override = nullptr;

// Gives what follows "zoneinfo/", nine characters long, in the link's target:
// "/usr/share/zoneinfo/Europe/Paris" gives "Europe/Paris". A plain file is no link, so
// read_symlink fails and there is no name.
std::optional<std::string> name_from_link(const std::filesystem::path& link) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(link, ec);
  if (ec) return std::nullopt;
  std::string text = target.string();
  auto at = text.find("zoneinfo/");
  if (at == std::string::npos) return std::nullopt;
  return text.substr(at + 9);
}

}  // namespace

Zone::Zone(std::shared_ptr<const Impl> impl, std::optional<std::string> name)
    : impl_(std::move(impl)), name_(std::move(name)) {}


// Offsets count east of UTC, so 3600 is one hour ahead. Such a zone has no name.
Zone Zone::fixed(std::int32_t offset_seconds) {
  return Zone(std::make_shared<const Impl>(Impl{cctz::fixed_time_zone(std::chrono::seconds{offset_seconds})}),
              std::nullopt);
}

// cctz reads this special name as the C library's own local time, which also covers TZ rules that
// are no database name. UTC stands in if it cannot be loaded.
Zone Zone::system_local() {
  cctz::time_zone zone;
  if (!cctz::load_time_zone("libc:localtime", &zone)) return fixed(0);
  return Zone(std::make_shared<const Impl>(Impl{zone}), std::nullopt);
}

const std::optional<std::string>& Zone::name() const { return name_; }

LocalTime Zone::local(std::int64_t ms) const {
  const auto civil = cctz::convert(second_of(ms), impl_->zone);
  LocalTime local;
  local.date = {static_cast<std::int32_t>(civil.year()), static_cast<unsigned>(civil.month()),
                static_cast<unsigned>(civil.day())};
  local.hour = static_cast<unsigned>(civil.hour());
  local.minute = static_cast<unsigned>(civil.minute());
  // Taken from the local date, not the instant, so the two agree even when UTC is on another day.
  local.weekday = weekday_of(local.date);
  return local;
}

std::int64_t Zone::instant_of(CivilDate date, unsigned hour, unsigned minute) const {
  const cctz::civil_second civil(date.year, date.month, date.day, hour, minute, 0);
  // `pre` applies the offset in force before a change of clocks. A time that occurs twice gives
  // the first of the two; one that is skipped lands after the gap, so 02:30 on a night that jumps
  // from 02:00 to 03:00 becomes 03:30.
  const auto point = impl_->zone.lookup(civil).pre;
  return std::chrono::duration_cast<std::chrono::milliseconds>(point.time_since_epoch()).count();
}

// Depends on the instant, since a zone's abbreviation can change with summer time, as CET and CEST
// do.
std::string Zone::abbreviation(std::int64_t ms) const {
  return impl_->zone.lookup(second_of(ms)).abbr;
}

// Only names in the index reach cctz, so its special names such as "libc:localtime" are refused
// here. The Zone carries the database's spelling: "europe/paris" gives "Europe/Paris".
std::optional<Zone> find_zone(std::string_view name) {
  const auto& index = zone_index();
  auto found = index.find(ascii_lowered(name));
  if (found == index.end()) return std::nullopt;
  cctz::time_zone zone;
  if (!cctz::load_time_zone(found->second, &zone)) return std::nullopt;
  return Zone(std::make_shared<const Zone::Impl>(Zone::Impl{zone}), found->second);
}

namespace {

Zone determine_computer_zone() {
  // An empty TZ counts as unset and falls through to the system files.
  if (const char* env = std::getenv("TZ"); env != nullptr && *env != '\0') {
    std::string_view text = env;
    // POSIX lets a colon stand before the value, as in ":Europe/Paris".
    if (text.front() == ':') text.remove_prefix(1);
    if (auto zone = find_zone(text)) return *zone;
    // A rule rather than a name: the C library follows TZ, not the link.
    return Zone::system_local();
  }
  if (auto linked = name_from_link("/etc/localtime")) {
    if (auto zone = find_zone(*linked)) return *zone;
  }
  // Reached when /etc/localtime is no link or names no indexed zone. Only the first line is read,
  // and UTC is the last resort.
  std::ifstream file("/etc/timezone");
  std::string line;
  if (std::getline(file, line)) {
    if (auto zone = find_zone(line)) return *zone;
  }
  return Zone::fixed(0);
}

}  // namespace

Zone computer_zone() {
  std::lock_guard lock(computer_mutex);
  if (computer_override != nullptr && computer_override->has_value()) return **computer_override;
  // Determined once, under the lock, so a later change of TZ or of the system files is not seen
  // until the program restarts.
  static const Zone determined = determine_computer_zone();
  return determined;
}

ScopedComputerZone::ScopedComputerZone(Zone zone) {
  std::lock_guard lock(computer_mutex);
  if (computer_override == nullptr) computer_override = new std::optional<Zone>();
  // The earlier override is kept so that scopes can nest. They must end in the reverse order of
  // their making, or an outer zone would be put back wrongly. The override holds for all threads.
  previous_ = *computer_override;
  *computer_override = std::move(zone);
}

ScopedComputerZone::~ScopedComputerZone() {
  std::lock_guard lock(computer_mutex);
  *computer_override = std::move(previous_);
}

std::optional<CivilDate> read_date(std::string_view text) {
  // The length is checked first, which keeps every index used below within the text.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto number = [&](std::size_t from, std::size_t count) -> std::optional<unsigned> {
    unsigned value = 0;
    for (std::size_t i = from; i < from + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value;
  };
  auto year = number(0, 4);
  auto month = number(5, 2);
  auto day = number(8, 2);
  if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1) return std::nullopt;
  const cctz::civil_day civil(static_cast<cctz::year_t>(*year), static_cast<int>(*month), static_cast<int>(*day));
  // cctz carries a day that is too large into the next month, so 2023-02-30 becomes 2 March and
  // the changed month gives it away.
  if (civil.month() != static_cast<int>(*month) || civil.day() != static_cast<int>(*day)) return std::nullopt;
  return CivilDate{static_cast<std::int32_t>(*year), *month, *day};
}

std::string write_date(CivilDate date) { return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day); }

// Steps a calendar day, not 24 hours, so changes of clocks play no part; cctz carries month and
// year, as from 2023-12-31 to 2024-01-01.
CivilDate next_day(CivilDate date) {
  const auto civil = cctz::civil_day(date.year, static_cast<int>(date.month), static_cast<int>(date.day)) + 1;
  return {static_cast<std::int32_t>(civil.year()), static_cast<unsigned>(civil.month()),
          static_cast<unsigned>(civil.day())};
}

// Counts from Sunday as 0, the order of kWeekdays, whatever values cctz gives its own enumerators.
unsigned weekday_of(CivilDate date) {
  const auto day = cctz::get_weekday(cctz::civil_day(date.year, static_cast<int>(date.month), static_cast<int>(date.day)));
  switch (day) {
    case cctz::weekday::sunday: return 0;
    case cctz::weekday::monday: return 1;
    case cctz::weekday::tuesday: return 2;
    case cctz::weekday::wednesday: return 3;
    case cctz::weekday::thursday: return 4;
    case cctz::weekday::friday: return 5;
    case cctz::weekday::saturday: return 6;
  }
  return 0;
}

namespace {
constexpr std::array<std::string_view, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"January", "February", "March",     "April",
                                                      "May",     "June",     "July",      "August",
                                                      "September", "October", "November", "December"};
}  // namespace

// Numbers past 6 wrap round, so 7 is Sunday again and the index stays within the table.
std::string_view weekday_name(unsigned weekday) { return kWeekdays.at(weekday % 7); }
std::string_view weekday_abbrev(unsigned weekday) { return weekday_name(weekday).substr(0, 3); }
// Months count from 1: 1 gives index 0 and 12 gives 23 % 12 = 11. Adding 11 rather than taking 1
// away keeps an unsigned 0 from wrapping; it gives December.
std::string_view month_name(unsigned month) { return kMonths.at((month + 11) % 12); }
std::string_view month_abbrev(unsigned month) { return month_name(month).substr(0, 3); }

}  // namespace qiv::tz
