// Where each step of an automation sits on the editing canvas, saved under a
// version so that two editors never overwrite each other.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "qiv/orchestrate/records/automation_draft.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/store/store.hpp"

namespace qiv::orchestrate {

inline constexpr std::string_view kLayoutKind = "automation_layout";

// The stored layout; version 0 and no positions when none was saved.
[[nodiscard]] std::expected<Layout, OrchError> read_automation_layout(store::Store& store, std::string_view project,
                                                                    std::string_view automation);

// Stores the positions as the next version when the stored one is still
// `expected`; the positions must name steps of the latest revision.
[[nodiscard]] std::expected<Layout, OrchError> save_automation_layout(store::Store& store, std::string_view project,
                                                                    std::string_view automation,
                                                                    std::uint64_t expected, const Layout& layout);

}  // namespace qiv::orchestrate
