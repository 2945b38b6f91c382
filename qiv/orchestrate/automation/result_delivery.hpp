// Reports of finished runs posted into the conversations their automations
// report into. A finished run leaves a pending post record; a delivery pass
// posts every one that is due, once (a post repeated after a stop is
// recognised by the conversation), records each attempt, and tries a failed
// one again later, waiting 5 s, then twice as long each time up to 640 s.
//
//   RunDriverServices services{.deliver_reports = automation_result_deliver};
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "qiv/orchestrate/automation/run_settlement.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"

namespace qiv::orchestrate {

class Orchestrator;

inline constexpr std::size_t kDuePostsPerPass = 100;

// The project's pending posts whose retry time has come (earliest first,
// then by run), at most kDuePostsPerPass; one that does not read fails all.
[[nodiscard]] std::expected<std::vector<ReportDelivery>, OrchError> automation_result_posts_due(Orchestrator& orch,
                                                                                              std::uint64_t now_ms);

// The time of the next attempt after `attempts` failed ones.
std::uint64_t result_post_retry_ms(std::uint64_t now_ms, std::uint32_t attempts);

// One delivery pass. Fails when the due posts cannot be listed or an attempt
// cannot be recorded; a post that cannot be made is recorded and logged.
[[nodiscard]] std::expected<void, OrchError> automation_result_deliver(Orchestrator& orch);

}  // namespace qiv::orchestrate
