// The one error of the model layer: every failing model-client operation,
// the provider factory and the mock return a ModelError.
//
// It is a qiv::Error<ModelErrorKind> (kind and the display text in `message`)
// with the fields that callers decide by: retries and offline handling read
// the kind, the status and retry-after of Returned, and whether an Http
// failure was a time-out or a failed connection; the limiter's back-off reads
// the same. The display texts are fixed:
//
//   Http               "http: <the transport error's text>"
//   Provider           "<provider> error: <message>"
//   Returned           "<provider> returned <status>: <body>"
//   Plain              "<message>"
//   Retired            "<model> was retired by <provider>. Pick another model."
//   Overloaded         "<provider> is overloaded: <message>"
//   Malformed          "<provider> sent a malformed reply: <message>"
//   Refused            "<provider> refused the request: <message>"
//   MissingCredential  "missing credential: <what>"
//   Decode             "json: <the JSON reader's message>"
//
// Build them with the functions below, never by hand, so the text always
// matches the fields and passes the secret scrubber (qiv/core/scrub.hpp): a
// key the service quotes back, or one the process holds, never reaches a
// turn, the page or the log through an error:
//
//   return std::unexpected(returned_error("anthropic", 429, body, 30s));
//   if (is_cancelled(error)) ...   // the caller stopped the call
//
// A call whose stop token was requested while it waited ends with
// cancelled_error(): an Http error whose transport kind is Cancelled.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/core/error.hpp"
#include "qiv/model/http/http_client.hpp"

namespace qiv::model {

enum class ModelErrorKind {
  Http,
  Provider,
  Returned,
  Plain,
  Retired,
  Overloaded,
  Malformed,
  Refused,
  MissingCredential,
  Decode,
};

// The kind's name ("MissingCredential"), for logs and test output.
std::string_view kind_name(ModelErrorKind kind);

struct ModelError : qiv::Error<ModelErrorKind> {
  // The provider or endpoint name the request was for (all kinds but Http,
  // MissingCredential and Decode).
  std::string provider;
  // Provider, Plain, Overloaded, Malformed, Refused: the message. Returned:
  // the body. MissingCredential: what is missing. Decode: the reader's text.
  std::string detail;
  // Retired: the model that was asked for.
  std::string model;
  // Returned: the HTTP status and the retry-after delay, when the answer
  // carried one.
  std::uint16_t status = 0;
  std::optional<std::chrono::nanoseconds> retry_after;
  // Http: the transport failure itself (its kind tells time-outs and failed
  // connections apart).
  std::optional<http::HttpError> http;
  // Http: the host the failed request went to, when the client named it, so
  // the retry policy can tell a local model server from a remote service.
  std::string host;

  friend bool operator==(const ModelError&, const ModelError&) = default;
};

ModelError http_error(http::HttpError error);
ModelError provider_error(std::string provider, std::string message);
ModelError returned_error(std::string provider, std::uint16_t status, std::string body,
                          std::optional<std::chrono::nanoseconds> retry_after = std::nullopt);
ModelError plain_error(std::string provider, std::string message);
ModelError retired_error(std::string provider, std::string model);
ModelError overloaded_error(std::string provider, std::string message);
ModelError malformed_error(std::string provider, std::string message);
ModelError refused_error(std::string provider, std::string message);
ModelError missing_credential(std::string what);
ModelError decode_error(std::string reader_message);

// The answer of a call that was stopped while it waited.
ModelError cancelled_error();
bool is_cancelled(const ModelError& error);

}  // namespace qiv::model
