// The timing forms of schedules:
//
//   When                    when a schedule runs; every key optional, none
//                           left out when written ({} when nothing is set):
//                           every_minutes, at, days (left out when empty),
//                           date, cron, tz, once (left out when false).
//                           Read from an object or an array of 0 to 7
//                           elements. Its compact text is hashed into the
//                           schedule definition digest, so its bytes are fixed.
//   IfMissed                what a slot missed while the computer was off
//                           does: "once" (runs when it is back) or "skip".
//   ScheduleExecutionKind   what a manual run started: "task" or "automation".
//
// The forms check shapes and types only: which keys go together and what
// the strings may hold belongs to the schedules themselves.
//
//   auto when = When::from_value(value);
//   std::string text = when->write_text();   // {"at":"09:00","days":["mon","fri"]}
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"

namespace qiv::orchestrate {

enum class IfMissed { once, skip };

enum class ScheduleExecutionKind { task, automation };

struct When {
  std::optional<std::uint32_t> every_minutes;  // an interval instead of a time of day
  std::optional<std::string> at;               // HH:MM
  std::vector<std::string> days;               // the days `at` applies to
  std::optional<std::string> date;             // YYYY-MM-DD: one run at `at`
  std::optional<std::string> cron;             // five fields: minute hour day month weekday
  std::optional<std::string> tz;               // an IANA zone name
  bool once = false;

  [[nodiscard]] static std::expected<When, rec::ReadError> from_value(const Json& value);
  Json write_json() const;
  std::string write_text() const;

  // The timing in normal form, or the first sentence that refuses it; every
  // timing passes here before a schedule is made or changed. A cron form must
  // not run twice within 5 minutes over its next 50 runs after `now_ms`.
  [[nodiscard]] std::expected<When, std::string> checked(std::uint64_t now_ms) const;
};

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::EnumForm<qiv::orchestrate::IfMissed> {
  static constexpr std::string_view names[] = {"once", "skip"};
};

template <>
struct qiv::rec::EnumForm<qiv::orchestrate::ScheduleExecutionKind> {
  static constexpr std::string_view names[] = {"task", "automation"};
};

template <>
struct qiv::rec::Form<qiv::orchestrate::When> {
  using T = qiv::orchestrate::When;
  static constexpr std::string_view name = "When";
  static constexpr auto fields = Table{defaulted("every_minutes", &T::every_minutes, omit_none),
                                       defaulted("at", &T::at, omit_none),
                                       defaulted("days", &T::days, omit_empty),
                                       defaulted("date", &T::date, omit_none),
                                       defaulted("cron", &T::cron, omit_none),
                                       defaulted("tz", &T::tz, omit_none),
                                       defaulted("once", &T::once, omit_false)};
};

// Compiled once, in schedule_timing.cpp.
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::When);
