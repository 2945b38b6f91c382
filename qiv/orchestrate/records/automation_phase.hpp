// The phases of automation activations, runs and steps, written as plain
// names. A run is live while something may still drive it (run_phase_live,
// stored_runs.hpp), finished once it ended; "interrupted" is finished but not
// terminal, since recovery may take it over again. A step has no
// "interrupted".
#pragma once

#include <string_view>

#include "qiv/core/record.hpp"

namespace qiv::orchestrate {

enum class ActivationPhase { prepared, active, revoked };

enum class RunPhase { pending, running, waiting_approval, completed, failed, cancelled, interrupted };

enum class StepPhase { pending, running, waiting_approval, completed, failed, cancelled };

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::EnumForm<qiv::orchestrate::ActivationPhase> {
  static constexpr std::string_view names[] = {"prepared", "active", "revoked"};
};
template <>
struct qiv::rec::EnumForm<qiv::orchestrate::RunPhase> {
  static constexpr std::string_view names[] = {"pending",   "running",   "waiting_approval", "completed",
                                               "failed",    "cancelled", "interrupted"};
};
template <>
struct qiv::rec::EnumForm<qiv::orchestrate::StepPhase> {
  static constexpr std::string_view names[] = {"pending",   "running", "waiting_approval",
                                               "completed", "failed",  "cancelled"};
};
