// Failed replies of HTTP model services, the list of retired models, and the
// retry contract the harness applies to model errors.
//
// A back end that gets a status outside 200-299 hands the response to
// response_error before it reads any of the body:
//
//   auto response = QIV_TRY(open_model_request(url, headers, body, timeouts, streamed, stop));
//   if (!is_success(response.status()))
//     return std::unexpected(response_error("anthropic", model, response, ErrorMessageRule::anthropic));
//
// The error carries a sentence a person can read: the service's own message
// when its JSON body has one where the back end's rule looks, else the first
// 300 characters of the trimmed body text, else "request failed". Status 402
// becomes Plain (the account is out of credit: the message alone), 410
// becomes Retired (and the model is left out of model lists until the
// program ends), any other status Returned with the server's wait hint. The
// body is decoded by the WHATWG Encoding Standard (the charset of
// Content-Type, a byte-order mark winning over it, UTF-8 otherwise). Only
// the first http::Options::max_error_body_bytes of it are read; when the
// body went on, the detail says so.
//
// Retries are the harness's decision, on these errors:
//
//   for (std::uint32_t retries = 0;; ++retries) {
//     auto reply = client->ask(...);
//     if (reply || !should_retry(policy, reply.error(), retries, elapsed, base_url)) return reply;
//     clock.sleep_for(retry_delay(policy, retries, reply.error(), unit), stop);  // unit in [0, 1)
//   }
//
// Retried while fewer than max_retries retries were made: Http failures that
// are a time-out, a failed connection, or a failure while sending or reading
// (a cancelled call never); Returned with 408, 425, 429 or 500-599; every
// Overloaded, Malformed and Refused. Never: Provider, Plain, Retired,
// MissingCredential, Decode. Past that, an offline error (is_offline) is
// retried while the call is younger than the offline window.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/model/error.hpp"
#include "qiv/model/http/http_client.hpp"
#include "qiv/model/limits.hpp"
#include "qiv/model/settings.hpp"

namespace qiv::model {

inline bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// ---- Sending ----
//
// Every model request gets the settings' connect and idle time-outs; one that
// does not stream also gets the total time-out, a streamed one none (each
// pause of its body is bounded by the idle time-out). Running into any of
// them fails with an Http error that is a time-out.

// The time-outs of a client's requests, at millisecond resolution (the
// settings hold whole seconds; tests need less).
struct HttpTimeouts {
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  std::chrono::milliseconds idle{std::chrono::seconds(120)};
  std::chrono::milliseconds request{std::chrono::seconds(600)};  // the total time-out of a whole request

  static HttpTimeouts from(const ModelHttpSettings& settings);
  friend bool operator==(const HttpTimeouts&, const HttpTimeouts&) = default;
};

http::Options model_http_options(const HttpTimeouts& timeouts, bool streamed);

// POSTs `body` (JSON text, sent as application/json) with `headers` and
// returns once the head of the reply has arrived, whatever its status.
[[nodiscard]] std::expected<http::StreamedResponse, ModelError> open_model_request(std::string url, http::Headers headers,
                                                                     std::string body, const HttpTimeouts& timeouts,
                                                                     bool streamed, std::stop_token stop);


// Reads the rest of a successful reply whole (at most kMaxReplyBytes) and
// parses it as one JSON value. A body that cannot be read, is larger, or is
// not JSON fails with an Http error.
[[nodiscard]] std::expected<Json, ModelError> read_json_body(http::StreamedResponse& response);

// Reads the rest of a body piece by piece, refusing it as soon as it would
// grow past `max_bytes` (exactly that many are accepted).
enum class BodyReadFailure { too_large, unreadable };
[[nodiscard]] std::expected<std::string, BodyReadFailure> read_body_capped(http::StreamedResponse& response,
                                                                           std::size_t max_bytes);

// Where a back end's error bodies hold their message.
enum class ErrorMessageRule {
  anthropic,  // the string at error.message
  ollama,     // the string at error
  openai,     // the string at error.message, else the string at message
};

// The Returned error of a failed response: status and wait hint from the
// head, then the body (at most max_error_body_bytes of it; an unreadable body
// counts as empty). Every occurrence of `hide`, when not empty, is replaced by
// "[redacted]" before the message is looked for. Never fails.
ModelError read_status_error(std::string_view provider, http::StreamedResponse& response, ErrorMessageRule rule,
                             std::string_view hide = {});

// read_status_error with nothing to hide, then: 402 gives Plain with the
// message alone, 410 marks the model retired and gives Retired, any other
// status the Returned error as read.
ModelError response_error(std::string_view provider, std::string_view model, http::StreamedResponse& response,
                          ErrorMessageRule rule);

// The same two steps over a head and a body already in hand; `body` is none
// when it could not be read.
ModelError status_error_from(std::string_view provider, const http::ResponseHead& head,
                             const std::optional<http::CappedBody>& body, ErrorMessageRule rule,
                             std::string_view hide = {});
ModelError classify_status_error(ModelError status_error, std::string_view model);

// Body bytes as text by the WHATWG Encoding Standard: a byte-order mark
// (UTF-8, UTF-16LE, UTF-16BE) wins and is dropped; else the charset label of
// a well-formed Content-Type; else UTF-8. Malformed sequences become U+FFFD.
std::string decode_response_text(const http::Headers& headers, std::string_view bytes);

// The server's wait hint: retry-after-ms (milliseconds), else retry-after
// (seconds, a fraction allowed; the HTTP-date form gives none). A value that
// is not a finite, non-negative decimal number that fits a duration gives
// no hint from its header.
std::optional<std::chrono::nanoseconds> retry_after_from_headers(const http::Headers& headers);

// Seconds as a duration, rounded to the nearest nanosecond; none when the
// number is negative, not finite or too large.
std::optional<std::chrono::nanoseconds> duration_from_secs_f64(double seconds);

// ---- Retired models ----
//
// One list for the whole process, in the order entries were added; it only
// grows and is not stored. Two entries match when the provider ids are equal
// and the model ids are equal once a trailing ":latest" is removed from each.

void mark_retired(std::string_view provider, std::string_view model);

struct RetiredModel {
  std::string provider{};
  std::string model{};
  friend bool operator==(const RetiredModel&, const RetiredModel&) = default;
};
std::vector<RetiredModel> retired_models();
bool retired_matches(const std::vector<RetiredModel>& retired, std::string_view provider, std::string_view model);

// Removes from each row's `models` (ids) and `model_options` (by each
// option's `id`) every model retired for the row's `provider`, keeping the
// order of the rest. With nothing retired the rows stay exactly as they were.
template <typename Row>
void drop_retired(std::vector<Row>& rows) {
  const std::vector<RetiredModel> retired = retired_models();
  if (retired.empty()) return;
  for (auto& row : rows) {
    std::erase_if(row.models, [&](const auto& id) { return retired_matches(retired, row.provider, id); });
    std::erase_if(row.model_options,
                  [&](const auto& option) { return retired_matches(retired, row.provider, option.id); });
  }
}

// ---- The retry contract ----

// True only for an Http error that is a time-out or a failed connection,
// not refused by the remote system, of a request to a host that is not
// localhost or a loopback address (127.0.0.0/8, ::1). `request_url` is the
// URL the request went to; without one the host the error names is judged,
// and an error naming none counts as remote.
bool is_offline(const ModelError& error, std::string_view request_url = {});

// The result, its Http failure naming the host of `url` (unless it names one
// already): the back ends stamp what they return, so a caller that knows no
// URL (the harness's model step) still has a loopback server judged local.
template <typename T>
[[nodiscard]] std::expected<T, ModelError> naming_host(std::expected<T, ModelError> result, std::string_view url);

// Whether the call that failed with `error` is tried again, after
// `retries_made` retries and `since_start` since its first try. `request_url`
// as for is_offline.
bool should_retry(const RetryPolicy& policy, const ModelError& error, std::uint32_t retries_made,
                  std::chrono::nanoseconds since_start, std::string_view request_url = {});

// The wait before the next retry: base_delay × 2^min(retries_made, 16),
// capped at max_delay, times a factor 0.5 + unit / 2 (unit in [0, 1), so the
// factor is in [0.5, 1)); a Returned error's retry_after, capped at
// max_delay, is waited instead when it is longer.
std::chrono::nanoseconds retry_delay(const RetryPolicy& policy, std::uint32_t retries_made, const ModelError& error,
                                     double unit);

// The host part of a URL ("" when it does not parse).
std::string url_host(std::string_view url);

// ---- A service that does not answer ----
//
// A request that reached no service, or heard no answer from it, ends in a
// sentence of the program's that names the service and where it was asked,
// and says what to check, in place of the transport's words; the transport
// failure stays with the error (its `http`), so the retries and the offline
// test judge it as before:
//
//   return said_when_unanswered(naming_host(result, url), ServiceAddress{
//       .name = "OpenAI", .where = "at " + address_shown(base_url), .start = kCheckNetwork, .check = kCheckNetwork});
//
// By the transport's kind:
//   refused (nothing listens)          "<name> is not running <where>; <start>"
//   not resolved or not connected      "<name> cannot be reached <where>; <check>"
//   the connection broke off           "<name> closed the connection <where> before its answer ended; <check>"
//   a time-out                         "<name> did not answer <where> in time; <check>"
// Every other failure (a TLS failure, a body too large, a stop) keeps its text.

inline constexpr std::string_view kServiceNotRunning = "not running";
inline constexpr std::string_view kCheckNetwork = "check this computer's network connection";

struct ServiceAddress {
  std::string name;   // "OpenAI", "Ollama", "The endpoint `lab`"
  std::string where;  // "at http://127.0.0.1:8080/v1", or "here"
  std::string start;  // what starts it, or what to check, when nothing listens there
  std::string check;  // what to check when it cannot be reached or stops answering
};

// The URL as a person is shown it: its scheme, host, port and path, without
// a user name, password, query or fragment; the URL itself when it does not
// parse.
std::string address_shown(std::string_view url);

// Whether the URL's host is this computer's (localhost, 127.0.0.0/8, ::1).
bool names_this_computer(std::string_view url);

// A service reached at `base_url` (Anthropic, OpenAI, OpenCode Go, Ollama
// elsewhere): asked "at <address_shown>", with kCheckNetwork to check; when
// nothing listens there and the address is this computer's
// (names_this_computer), its server is not started, so kStartLocalServer is
// said in its place.
inline constexpr std::string_view kStartLocalServer = "start its server on this computer";
ServiceAddress service_at(std::string name, std::string_view base_url);

// "<name> is not running <where>; <start>".
std::string service_not_running(const ServiceAddress& service);
// The sentence for a transport failure of a request to `service`; none for
// the kinds that keep their own text.
std::optional<std::string> unanswered_sentence(const http::HttpError& error, const ServiceAddress& service);

template <typename T>
[[nodiscard]] std::expected<T, ModelError> said_when_unanswered(std::expected<T, ModelError> result,
                                                                const ServiceAddress& service) {
  if (!result && result.error().kind == ModelErrorKind::Http && result.error().http) {
    if (auto said = unanswered_sentence(*result.error().http, service)) result.error().message = std::move(*said);
  }
  return result;
}

template <typename T>
[[nodiscard]] std::expected<T, ModelError> naming_host(std::expected<T, ModelError> result, std::string_view url) {
  if (!result && result.error().kind == ModelErrorKind::Http && result.error().host.empty()) {
    result.error().host = url_host(url);
  }
  return result;
}

}  // namespace qiv::model
