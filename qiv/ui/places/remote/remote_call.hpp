// A call to another runtime that is tried again while that runtime is
// unreachable or answers 5xx: what the copy to the cloud sends every upload
// with, and what the computers (qiv/ui/computers) and their set-up call a
// paired runtime with.
//
//   client::RuntimeClient runtime(address, token);
//   auto parts = remote_call_with_retries(runtime, "upload_project_parts", params, stop);
//
// Up to three attempts, each limited to 60 seconds from its start; before
// the second it waits 1,000 ms, before the third 2,000 ms. An attempt that
// ran out of time fails with "the runtime did not answer in time" and is
// tried again; so is one whose error remote_error_is_retryable takes. Any
// other error (a refused token, another status, the other runtime's own
// answer, a body that does not read) ends the call at once with that error,
// and after the third failed attempt the call fails with the third's error.
// Stop ends an attempt or a wait at once, with the attempt's error (kind
// Cancelled) or the last one's.
//
// Adding a computer by its address and code is one exchange with the other
// runtime's /session, not a host call: it goes through the program's HTTP
// client (qiv/model/http/http_client.hpp), which never follows a redirect,
// so a 307 cannot send the code on elsewhere; that exchange's 15 seconds
// are its Options::total_timeout.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <stop_token>
#include <string_view>

#include "qiv/client/runtime_client.hpp"
#include "qiv/core/clock.hpp"
#include "qiv/core/json.hpp"
#include "qiv/ui/limits.hpp"

namespace qiv::ui {

// The wait before attempt n + 1 is this shifted left by n.
inline constexpr std::chrono::milliseconds kRemoteRetryBase{500};
inline constexpr std::string_view kRemoteTimedOut = "the runtime did not answer in time";

// What the waits and the limits of the attempts are measured on: the
// system's time, a test's virtual time.
struct RemotePacing {
  std::shared_ptr<const Clock> clock = system_clock();
};

// Whether an attempt that failed so is worth another: the runtime could not
// be reached, or it answered a 5xx status; an answer of the other runtime
// ({"ok": false, "error": text}) when its text begins with "cannot reach the
// QIV runtime" or holds "answered HTTP 5" anywhere, as it may pass on what it
// met when it called further.
[[nodiscard]] bool remote_error_is_retryable(const client::ClientError& error);

[[nodiscard]] std::expected<Json, client::ClientError> remote_call_with_retries(
    const client::RuntimeClient& client, std::string_view method, const Json& params, std::stop_token stop = {},
    const RemotePacing& pacing = {});

}  // namespace qiv::ui
