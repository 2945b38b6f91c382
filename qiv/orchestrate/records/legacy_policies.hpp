// LegacyPolicies: what an automation that stands in for an older schedule
// keeps of that schedule's task spec (waits, budget, rules, reporting,
// retries), held as the `legacy` of an automation revision.
//
// All eleven keys always written, budget, work and report_to as null when
// none. Read from an object (the other eight keys required) or an array of
// exactly eleven elements. The compact text is hashed into the revision's
// digest, so its bytes are fixed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qiv/core/record.hpp"
#include "qiv/orchestrate/records/budget.hpp"
#include "qiv/orchestrate/records/rules.hpp"

namespace qiv::orchestrate {

struct LegacyPolicies {
  std::string schedule;
  std::uint64_t source_version = 0;
  std::string source_digest;
  std::string step;  // the agent step that stands for the schedule's task
  std::vector<std::string> after;
  std::optional<Budget> budget;
  std::vector<RuleBinding> rules;
  std::optional<std::string> work;
  std::optional<std::string> report_to;
  std::uint32_t max_attempts = 0;
  std::uint64_t retry_delay_ms = 0;
};

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::Form<qiv::orchestrate::LegacyPolicies> {
  using T = qiv::orchestrate::LegacyPolicies;
  static constexpr std::string_view name = "LegacyPolicies";
  static constexpr auto fields = Table{required("schedule", &T::schedule),
                                       required("source_version", &T::source_version),
                                       required("source_digest", &T::source_digest),
                                       required("step", &T::step),
                                       required("after", &T::after),
                                       optional("budget", &T::budget, always),
                                       required("rules", &T::rules),
                                       optional("work", &T::work, always),
                                       optional("report_to", &T::report_to, always),
                                       required("max_attempts", &T::max_attempts),
                                       required("retry_delay_ms", &T::retry_delay_ms)};
};

// Compiled once, in legacy_policies.cpp.
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::LegacyPolicies);
