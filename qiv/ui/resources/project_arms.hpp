// The arms that read a project's work: its working folder (workspace), its
// agents, its orchestrator's event feed (orch_events) and one task with its
// events (task_trace, task).
//
// Feeds and timelines need the event texts (ResourceServices::feed_text);
// without them those operations answer "operation <Name> is not built yet".
#pragma once

#include <cstddef>
#include <stop_token>

#include "qiv/ui/host/host.hpp"
#include "qiv/ui/resources/frame.hpp"

namespace qiv::ui {

inline constexpr std::uint64_t kEventsByDefault = 200;
inline constexpr std::uint64_t kEventsAtMost = 2'000;
inline constexpr std::uint64_t kTaskEventPage = 1'000;
inline constexpr std::size_t kTaskFeedKept = 2'000;

CallResult run_project_arm(Host& host, const ResourceContext& cx, std::stop_token stop);

}  // namespace qiv::ui
