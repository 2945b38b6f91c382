// The post a finished automation run leaves for the conversation its
// automation reports into: one stored row of kind "automation_result_post"
// (kReportPostKind) per run, id the run's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/core/record.hpp"

namespace qiv::orchestrate {

inline constexpr std::string_view kReportPostKind = "automation_result_post";

struct ReportDelivery {
  std::string run;
  std::string session;
  std::string from;
  std::string title;
  std::string text;
  bool ok = false;
  std::string state;
  std::uint32_t attempts = 0;
  std::uint64_t retry_ms = 0;
  std::optional<std::string> error;
};

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::Form<qiv::orchestrate::ReportDelivery> {
  using T = qiv::orchestrate::ReportDelivery;
  static constexpr std::string_view name = "ReportDelivery";
  static constexpr auto fields =
      Table{required("run", &T::run),           required("session", &T::session),
            required("from", &T::from),         required("title", &T::title),
            required("text", &T::text),         required("ok", &T::ok),
            required("state", &T::state),       required("attempts", &T::attempts),
            required("retry_ms", &T::retry_ms), optional("error", &T::error, omit_none)};
};
