#include "qiv/orchestrate/records/automation_phase.hpp"

#include <array>
#include <cstddef>

namespace qiv::orchestrate {

namespace {
constexpr std::array<std::string_view, 3> live_names{"pending", "running", "waiting_approval"};
constexpr std::array<std::string_view, 4> finished_names{"completed", "failed", "cancelled", "interrupted"};
}  // namespace

std::span<const std::string_view> run_phase_live_names() { return live_names; }
std::span<const std::string_view> run_phase_finished_names() { return finished_names; }

bool run_phase_is_live(RunPhase phase) {
  return phase == RunPhase::pending || phase == RunPhase::running || phase == RunPhase::waiting_approval;
}

bool run_phase_is_finished(RunPhase phase) { return !run_phase_is_live(phase); }

bool run_phase_is_terminal(RunPhase phase) {
  return phase == RunPhase::completed || phase == RunPhase::failed || phase == RunPhase::cancelled;
}

std::string_view run_phase_name(RunPhase phase) {
  return rec::EnumForm<RunPhase>::names[static_cast<std::size_t>(phase)];
}

}  // namespace qiv::orchestrate
