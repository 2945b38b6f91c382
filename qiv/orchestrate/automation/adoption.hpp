// Adopting a schedule that runs an agent task directly into an automation:
// the save copies the schedule's task policies (budget, rules, retries and
// the rest) into the new revision, so that they survive the conversion, and
// links the automation to the schedule. The schedule itself is not changed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "qiv/core/record.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/legacy_policies.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/schedule.hpp"

namespace qiv::store {
class Store;
class StoreTxn;
}  // namespace qiv::store

namespace qiv::orchestrate {

// What the person reviewed: the schedule, its version and, optionally, its
// policy digest (which, when given, is compared in place of the version).
struct LegacyAdoption {
  std::string schedule;
  std::uint64_t expected = 0;
  std::optional<std::string> config;
};

// The id of the agent step a derived draft gives the schedule's task.
inline constexpr std::string_view kLegacyWorkStep = "legacy-work";
inline constexpr std::uint64_t kLegacyRetryDelayMs = 300'000;

struct PreparedAdoption {
  LegacyPolicies policies;
  ScheduleRecord schedule;  // as read: the save compares its version
};

// Reads and checks the schedule, resolves its task's rule bindings and
// builds the policies; runs before the save's transaction.
[[nodiscard]] std::expected<PreparedAdoption, OrchError> legacy_policies_from_schedule(store::Store& store,
                                                                                     std::string_view project,
                                                                                     const LegacyAdoption& adoption);

// Inside the save: the schedule unchanged and free, the definition never
// activated and adopting no other schedule; sets the definition's schedule.
[[nodiscard]] std::expected<void, OrchError> adoption_check_txn(store::StoreTxn& tx, const PreparedAdoption& adoption,
                                                              Definition& definition, bool automation_given);

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::Form<qiv::orchestrate::LegacyAdoption> {
  using T = qiv::orchestrate::LegacyAdoption;
  static constexpr std::string_view name = "LegacyAdoption";
  static constexpr auto fields = Table{required("schedule", &T::schedule), required("expected", &T::expected),
                                       optional("config", &T::config, always)};
};
