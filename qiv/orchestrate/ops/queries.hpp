// Looking for a waiting question across the open projects.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace qiv::orchestrate {

class Orchestrator;

struct WaitingQuestion {
  std::shared_ptr<Orchestrator> orchestrator;
  std::string task;
};

// The first orchestrator (in the given order) with a task whose waiting
// question has exactly this id, and that task; none when no question waits
// under it ("that question is no longer waiting" to the caller).
std::optional<WaitingQuestion> find_open_question(std::span<const std::shared_ptr<Orchestrator>> orchestrators,
                                                std::string_view question);

}  // namespace qiv::orchestrate
