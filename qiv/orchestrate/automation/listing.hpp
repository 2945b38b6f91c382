// The project's automations and one automation's runs, page by page, newest
// first. A cursor is the JSON text [time, id] of the last item of the page it
// follows; the next page holds the items with a smaller time, or the same
// time and a greater id. A cursor that does not read, or names an item that
// is gone or moved, is "the list changed; refresh it".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/orchestrate/automation/start_checks.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/store/store.hpp"

namespace qiv::orchestrate {

struct AutomationPage {
  std::vector<AutomationSummary> entries;
  std::optional<std::string> next;
};

struct RunSummary {
  std::string id;
  std::string work;
  std::string conversation;
  std::uint64_t revision = 0;
  RunOrigin origin;
  RunPhase phase = RunPhase::pending;
  std::optional<std::string> error;
  std::uint64_t created_ms = 0;
  std::uint64_t updated_ms = 0;
};

struct RunPage {
  std::vector<RunSummary> runs;
  std::optional<std::string> next;
};

// `limit` is held to 1..100 (50 when absent for automations, 20 for runs).
[[nodiscard]] std::expected<AutomationPage, OrchError> list_automations(store::Store& store, std::string_view project,
                                                                      const std::optional<std::string>& cursor,
                                                                      std::optional<std::uint32_t> limit);
[[nodiscard]] std::expected<RunPage, OrchError> automation_run_history(store::Store& store, std::string_view project,
                                                                     std::string_view automation,
                                                                     const std::optional<std::string>& cursor,
                                                                     std::optional<std::uint32_t> limit);

}  // namespace qiv::orchestrate
