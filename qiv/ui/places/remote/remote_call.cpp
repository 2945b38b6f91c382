/*
 * Calls another runtime and repeats the call after failures that may pass, such as an unreachable
 * runtime or a 5xx answer. Each attempt has its own time limit, and the caller's stop ends both
 * the waits and the attempts. A call that ran out of time is sent again, so one request may go out
 * more than once.
 */
#include "qiv/ui/places/remote/remote_call.hpp"

#include <string>

#include "qiv/core/limited_stop.hpp"

namespace qiv::ui {

bool remote_error_is_retryable(const client::ClientError& error) {
  using client::ClientErrorKind;
  switch (error.kind) {
    case ClientErrorKind::Unreachable:
      return true;
    case ClientErrorKind::Status: {
      const auto status = client::answered_status(error);
      return status && *status >= 500 && *status <= 599;
    }
    case ClientErrorKind::Answer:
      // The other runtime's own words, which may be a failure it met further
      // on: the retry rule reads them as they are written.
      return error.message.starts_with("cannot reach the QIV runtime") ||
             error.message.find("answered HTTP 5") != std::string::npos;
    case ClientErrorKind::Cancelled:
    case ClientErrorKind::TokenRefused:
    case ClientErrorKind::StreamClosed:
    case ClientErrorKind::Unreadable:
      return false;
  }
  return false;
}

std::expected<Json, client::ClientError> remote_call_with_retries(const client::RuntimeClient& client,
                                                                  std::string_view method, const Json& params,
                                                                  std::stop_token stop, const RemotePacing& pacing) {
  std::expected<Json, client::ClientError> last =
      std::unexpected(client::ClientError(client::ClientErrorKind::Unreachable, std::string(kRemoteTimedOut)));
  for (int attempt = 1; attempt <= kRemoteAttempts; ++attempt) {
    // The wait doubles: twice kRemoteRetryBase before attempt 2, four times before attempt 3. If
    // the stop cuts it short, the previous attempt's error is returned.
    if (attempt > 1 && !pacing.clock->sleep_for(kRemoteRetryBase * (1 << (attempt - 1)), stop)) return last;
    {
      LimitedStop limited(stop, kRemoteAttemptLimit, pacing.clock);
      last = client.call(method, params, limited.token());
      if (last) return last;
      // Checked before the time limit, so a caller's cancel is returned as it is and not taken for
      // a timeout and retried.
      if (stop.stop_requested()) return last;
      if (limited.passed()) {
        // The abandoned attempt's own error says only that it was cancelled.
        last = std::unexpected(client::ClientError(client::ClientErrorKind::Unreachable, std::string(kRemoteTimedOut)));
        continue;
      }
    }
    if (!remote_error_is_retryable(last.error())) return last;
  }
  return last;
}

}  // namespace qiv::ui
