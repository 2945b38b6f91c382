// The receipt of a schedule run started under a request (kind
// `orch_schedule_manual_receipt`, id "sr-" over [project, schedule,
// request]): how a repeated run-now request is recognised.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qiv/core/record.hpp"
#include "qiv/orchestrate/records/schedule_timing.hpp"

namespace qiv::orchestrate {

inline constexpr std::string_view kScheduleRunReceiptKind = "orch_schedule_manual_receipt";

struct ScheduleRunReceipt {
  std::string schedule;
  std::string request;
  std::string execution;  // a task id or an automation run id, by `kind`
  ScheduleExecutionKind kind = ScheduleExecutionKind::task;
  std::uint64_t created_ms = 0;
};

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::Form<qiv::orchestrate::ScheduleRunReceipt> {
  using T = qiv::orchestrate::ScheduleRunReceipt;
  static constexpr std::string_view name = "ScheduleRunReceipt";
  static constexpr auto fields =
      Table{required("schedule", &T::schedule), required("request", &T::request),
            required("execution", &T::execution), required("kind", &T::kind), required("created_ms", &T::created_ms)};
};
