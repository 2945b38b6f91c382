// What the page shows of an automation before it is saved or adopted:
//
//   preview_automation   the normalised draft's digest, its trigger and the
//                        coming moments a schedule trigger fires at (at most
//                        three, one for a schedule that fires once)
//   legacy_projection    an old schedule that runs an agent's task, as the
//                        equivalent automation draft with the policies its
//                        adoption keeps: a "Work" step for the agent and a
//                        "Result" step after it
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/record.hpp"
#include "qiv/orchestrate/records/automation_draft.hpp"
#include "qiv/orchestrate/records/legacy_policies.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/store/store.hpp"

namespace qiv::orchestrate {

inline constexpr std::size_t kPreviewOccurrences = 3;
inline constexpr std::size_t kLegacyNameChars = 200;

struct Occurrence {
  std::uint64_t at_ms = 0;
  std::string label;  // the moment as the schedule shows it
};

struct Preview {
  std::string digest;  // "v1:" over the normalised draft's compact text
  Trigger trigger;
  std::vector<Occurrence> next;
};

struct LegacyProjection {
  LegacyPolicies policies;
  std::string schedule;
  std::uint64_t version = 0;
  Draft draft;
};

[[nodiscard]] std::expected<Preview, OrchError> preview_automation(Draft draft, std::uint64_t now_ms);

[[nodiscard]] std::expected<LegacyProjection, OrchError> legacy_projection(store::Store& store,
                                                                         std::string_view project,
                                                                         std::string_view schedule,
                                                                         std::uint64_t now_ms);

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::Form<qiv::orchestrate::Occurrence> {
  using T = qiv::orchestrate::Occurrence;
  static constexpr std::string_view name = "Occurrence";
  static constexpr auto fields = Table{required("at_ms", &T::at_ms), required("label", &T::label)};
};
template <>
struct qiv::rec::Form<qiv::orchestrate::Preview> {
  using T = qiv::orchestrate::Preview;
  static constexpr std::string_view name = "Preview";
  static constexpr auto fields =
      Table{required("digest", &T::digest), required("trigger", &T::trigger), required("next", &T::next)};
};
template <>
struct qiv::rec::Form<qiv::orchestrate::LegacyProjection> {
  using T = qiv::orchestrate::LegacyProjection;
  static constexpr std::string_view name = "LegacyProjection";
  static constexpr auto fields = Table{required("policies", &T::policies), required("schedule", &T::schedule),
                                       required("version", &T::version), required("draft", &T::draft)};
};

QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::Occurrence);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::Preview);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::LegacyProjection);
