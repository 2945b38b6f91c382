/*
 * Counts completed, failed and cancelled as terminal, so an interrupted run answers false.
 */
#include "qiv/orchestrate/records/automation_phase.hpp"

namespace qiv::orchestrate {

bool run_phase_is_terminal(RunPhase phase) {
  return phase == RunPhase::completed || phase == RunPhase::failed || phase == RunPhase::cancelled;
}

}  // namespace qiv::orchestrate
