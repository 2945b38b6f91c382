/*
 * Runs one rate-limit read against a Codex app server and judges success by the usage table, not
 * by the reply itself. The bounded form runs the plain one on a spawned thread, and the two sides
 * meet in a shared Answer: the worker fills it under the mutex, while the caller waits for a
 * value, a stop or the limit.
 */
#include "qiv/model/cli/codex_app/usage_refresh.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "qiv/core/threads.hpp"
#include "qiv/core/wait.hpp"
#include "qiv/model/usage_table.hpp"

namespace qiv::model::cli {

namespace {

// The refreshes' threads: joined when the program ends, so a refresh whose
// caller gave up still ends its server.
ThreadSet& refresh_threads() {
  static ThreadSet threads;
  return threads;
}

ModelError codex_error(std::string_view message) { return provider_error("codex", std::string(message)); }

// The refresh's answer, waited for with a deadline.
struct Answer {
  std::mutex mutex;
  std::condition_variable_any ready;
  std::optional<std::expected<void, ModelError>> value;
};

}  // namespace

std::expected<void, ModelError> codex_usage_refresh(const UsageRefresh& refresh, std::stop_token stop) {
  auto server = CodexAppServer::start(refresh.program, refresh.account, stop, refresh.times, kAppServerClientVersion,
                                      *refresh.env);
  if (!server) return std::unexpected(codex_error(kUsageRefreshFailed));
  // A failed read leaves the table as it was; the check below answers it.
  if (auto limits = (*server)->request("account/rateLimits/read", Json(), stop)) (*server)->record_rate_limits(*limits);
  CodexAppServer::shutdown(std::move(*server));
  const auto record = usage_get(refresh.key);
  // With seen_before at 7, a record still at 7 means that nothing new was filed, and so does a
  // record without windows. When no earlier record was seen, one with a window is enough.
  const bool fresh = record && !record->windows.empty() &&
                     (!refresh.seen_before || record->reported_ms != *refresh.seen_before);
  if (!fresh) return std::unexpected(codex_error(kUsageUnavailable));
  return {};
}

std::expected<void, ModelError> codex_usage_refresh_within(UsageRefresh refresh, std::chrono::milliseconds limit,
                                                           std::stop_token stop) {
  // Shared, since a caller that times out returns while the worker may still have to write here; a
  // local Answer would be gone by then.
  auto answer = std::make_shared<Answer>();
  auto started = refresh_threads().spawn("qiv-codex-usage", [answer, refresh = std::move(refresh)](std::stop_token own) {
    auto done = codex_usage_refresh(refresh, own);
    {
      std::lock_guard lock(answer->mutex);
      answer->value.emplace(std::move(done));
    }
    answer->ready.notify_all();
  });
  if (!started) return std::unexpected(cancelled_error());
  std::unique_lock lock(answer->mutex);
  const auto status = wait_for(answer->ready, lock, stop, limit, [&] { return answer->value.has_value(); });
  if (status == WaitStatus::ready) return std::move(*answer->value);
  // The worker listens to its own token, not to the caller's, so a timeout and a caller's stop
  // both have to be passed on here.
  started->request_stop();
  if (status == WaitStatus::stopped) return std::unexpected(cancelled_error());
  return std::unexpected(codex_error(kUsageRefreshTimedOut));
}

}  // namespace qiv::model::cli
