// Time zones and calendar days, over the time-zone database.
//
// Zone names are looked up without regard to letter case in the index of the
// installed tzdata list (links keep their own name); only an indexed name is
// ever handed to the library, which reads a name as a file path. The
// computer's own zone is determined once from TZ, /etc/localtime or
// /etc/timezone, and tests replace it with ScopedComputerZone. Day and month
// names are English and our own, never the process locale's.
//
//   auto madrid = tz::find_zone("europe/madrid");      // name() "Europe/Madrid"
//   auto at = madrid->instant_of({2026, 3, 29}, 2, 30); // 01:30Z: a gap moves on
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::tz {

struct CivilDate {
  std::int32_t year = 1970;
  unsigned month = 1;  // 1..=12
  unsigned day = 1;    // 1..=31
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

struct LocalTime {
  CivilDate date;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned weekday = 4;  // Sunday 0 .. Saturday 6
};

class Zone {
 public:
  // A zone without a name at a fixed offset east of UTC.
  static Zone fixed(std::int32_t offset_seconds);
  // The C library's local time (which honours a TZ rule such as
  // "<+05>-5"), without a name.
  static Zone system_local();

  // The database's name of the zone; none for a zone without one.
  const std::optional<std::string>& name() const;
  // The local time of an instant (ms since the epoch).
  LocalTime local(std::int64_t ms) const;
  // The instant of a local date and time. In a gap, and where the time occurs
  // twice, the offset in force before the change applies: 02:30 in a gap from
  // 02:00 to 03:00 is 03:30, and of a repeated 02:30 the earlier instant.
  std::int64_t instant_of(CivilDate date, unsigned hour, unsigned minute) const;
  // The zone's abbreviation at an instant ("CET", "EST").
  std::string abbreviation(std::int64_t ms) const;

  struct Impl;

 private:
  Zone(std::shared_ptr<const Impl> impl, std::optional<std::string> name);
  std::shared_ptr<const Impl> impl_;
  std::optional<std::string> name_;
  friend std::optional<Zone> find_zone(std::string_view name);
  friend Zone computer_zone();
};

// The zone the database knows under this name in any letter case, with the
// name as the database spells it; none for any other text (paths included).
std::optional<Zone> find_zone(std::string_view name);

// The computer's own zone: a named zone, a fixed offset, or (when it cannot
// be determined) UTC without a name.
Zone computer_zone();

// Replaces the computer's zone for the life of the object (tests).
class ScopedComputerZone {
 public:
  explicit ScopedComputerZone(Zone zone);
  ~ScopedComputerZone();
  ScopedComputerZone(const ScopedComputerZone&) = delete;
  ScopedComputerZone& operator=(const ScopedComputerZone&) = delete;

 private:
  std::optional<Zone> previous_;
};

// Reads exactly "YYYY-MM-DD" naming a real day (2026-02-30 is refused).
std::optional<CivilDate> read_date(std::string_view text);
std::string write_date(CivilDate date);  // "YYYY-MM-DD"
CivilDate next_day(CivilDate date);
unsigned weekday_of(CivilDate date);  // Sunday 0 .. Saturday 6

std::string_view weekday_name(unsigned weekday);  // "Monday"
std::string_view weekday_abbrev(unsigned weekday);  // "Mon"
std::string_view month_name(unsigned month);  // "January"
std::string_view month_abbrev(unsigned month);  // "Jan"

}  // namespace qiv::tz
