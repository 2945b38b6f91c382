// A fresh usage report of a Codex account (or of the tool's own sign-in),
// read from its app server and filed in the usage table.
//
//   auto refreshed = codex_usage_refresh_within(
//       {.program = codex, .account = account, .key = account->id, .seen_before = seen}, 6s, stop);
//
// The refresh owns its server on a tracked thread: a caller whose limit
// passes gets its answer at once while that thread still ends the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/model/accounts.hpp"
#include "qiv/model/cli/codex_app/server.hpp"
#include "qiv/model/error.hpp"
#include "qiv/model/settings.hpp"

namespace qiv::model::cli {

inline constexpr std::string_view kUsageRefreshFailed = "Could not refresh usage. Try again.";
inline constexpr std::string_view kUsageUnavailable = "Usage is unavailable. Try again later.";
inline constexpr std::string_view kUsageRefreshTimedOut = "Usage refresh timed out. Try again.";

struct UsageRefresh {
  std::filesystem::path program{};      // the codex executable
  std::optional<ModelAccount> account{};  // none: the tool's own sign-in
  std::string key{};                    // the usage table's key: the account's id, or "codex"
  std::optional<std::uint64_t> seen_before{};  // reported_ms of the record held before, if any
  AppServerTimes times{};
  const Environment* env = &process_environment();
};

// Starts the server, reads "account/rateLimits/read", files what it holds
// and ends the server, on the calling thread. Succeeds only when a record
// with a window, newer than the one seen before, is filed under the key.
[[nodiscard]] std::expected<void, ModelError> codex_usage_refresh(const UsageRefresh& refresh, std::stop_token stop);

// The same on a tracked thread, waited for at most `limit`; the timed-out
// error when the limit passes first, the cancelled error on a stop. Either
// way the refresh is stopped and ends its server on its own thread.
[[nodiscard]] std::expected<void, ModelError> codex_usage_refresh_within(UsageRefresh refresh,
                                                                         std::chrono::milliseconds limit,
                                                                         std::stop_token stop);

}  // namespace qiv::model::cli
