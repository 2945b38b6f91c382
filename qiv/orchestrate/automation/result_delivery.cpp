/*
 * Posts the reports of finished runs into their conversations and keeps the state of each post. A
 * pass lists the due posts in one transaction, publishes them one by one, and records each attempt
 * in a transaction of its own. A post that fails stays pending with a later retry time, so a
 * following pass picks it up again.
 */
#include "qiv/orchestrate/automation/result_delivery.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "qiv/core/log.hpp"
#include "qiv/orchestrate/automation/run_steps.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/runtime/session/results.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/txn_ops.hpp"
#include "qiv/store/txn_windows.hpp"

namespace qiv::orchestrate {

namespace {

constexpr std::uint64_t kFirstRetryMs = 5000;
// Caps the wait at 5,000 ms doubled seven times, 640,000 ms, and keeps the shift small however
// many attempts there were.
constexpr std::uint32_t kLongestDoubling = 7;

// Records one attempt on the post, unless another pass delivered it first.
std::expected<void, OrchError> automation_result_post_record(Orchestrator& orch, const std::string& run,
                                                             const std::expected<void, std::string>& posted,
                                                             std::uint64_t now_ms) {
  return store::store_guarded_txn(
      orch.store(), orch.project_id(), [&](store::StoreTxn& tx) -> std::expected<void, OrchError> {
        // Read again here because the pass's list comes from an earlier transaction and may be out
        // of date.
        auto post = QIV_TRY(stored_record<ReportDelivery>(tx, kReportPostKind, run));
        if (!post) return std::unexpected(orch_refusal("the result delivery is unavailable"));
        // A settled post is left as it is and counts as success, so a late failure cannot turn a
        // delivered post back.
        if (post->state != "pending") return {};
        if (posted) {
          post->state = "delivered";
          post->error.reset();
        } else {
          // Stops at the largest value; wrapping to 0 would bring back the shortest wait.
          if (post->attempts < std::numeric_limits<std::uint32_t>::max()) ++post->attempts;
          // Uses the count just raised, so the first failure gives attempts 1 and a wait of 5 s.
          // The state stays "pending", which keeps the post in the due list's reach.
          post->retry_ms = result_post_retry_ms(now_ms, post->attempts);
          post->error = posted.error();
        }
        return store_record(tx, kReportPostKind, run, *post, false);
      });
}

}  // namespace

std::uint64_t result_post_retry_ms(std::uint64_t now_ms, std::uint32_t attempts) {
  // The first failure adds no doubling: 3 attempts give 2 doublings and 20 s, and 9 attempts are
  // held at 7 doublings and 640 s. Zero is treated like one, as subtracting from it would wrap.
  const std::uint32_t doublings = std::min(attempts == 0 ? 0 : attempts - 1, kLongestDoubling);
  const std::uint64_t delay = kFirstRetryMs << doublings;
  // Tested by subtraction, since the sum itself could wrap round to a time long past and make the
  // post due at once.
  if (now_ms > std::numeric_limits<std::uint64_t>::max() - delay) return std::numeric_limits<std::uint64_t>::max();
  return now_ms + delay;
}

std::expected<std::vector<ReportDelivery>, OrchError> automation_result_posts_due(Orchestrator& orch,
                                                                                std::uint64_t now_ms) {
  return store::store_guarded_txn(
      orch.store(), orch.project_id(), [&](store::StoreTxn& tx) -> std::expected<std::vector<ReportDelivery>, OrchError> {
        std::vector<ReportDelivery> due;
        for (const auto& value : QIV_TRY(orch_store(store::store_tx_records_due(
                 tx, kReportPostKind, "state", "pending", "retry_ms", now_ms, kDuePostsPerPass)))) {
          due.push_back(QIV_TRY(read_record_as<ReportDelivery>(value)));
        }
        return due;
      });
}

std::expected<void, OrchError> automation_result_deliver(Orchestrator& orch) {
  for (const auto& post : QIV_TRY(automation_result_posts_due(orch, orch.now_ms()))) {
    // Taken anew for each post, so its wait counts from its own attempt and not from the start of
    // a long pass.
    const std::uint64_t now = orch.now_ms();
    std::expected<void, std::string> posted;
    // The run's id names the post, so a post repeated after a stop is the
    // same post.
    auto published = runtime::session::session_result_publish(
        orch.store(), post.session,
        runtime::session::ResultToDeliver{post.from, post.title, post.text, post.run, post.ok});
    if (!published) posted = std::unexpected(published.error().message());
    // A failed publish does not end the pass, but a failed record does; the posts not reached stay
    // pending for a later one.
    QIV_TRY(automation_result_post_record(orch, post.run, posted, now));
    if (!posted) {
      log::warn(kRunsLog, "could not deliver the automation result into its conversation",
                {{"run", post.run}, {"error", posted.error()}});
    }
  }
  return {};
}

}  // namespace qiv::orchestrate
