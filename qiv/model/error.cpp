/*
 * Builds every kind of model error so that its display text and its fields come from the same
 * arguments. Each builder first composes the fixed wording, then passes it through make, which
 * sets the kind and scrubs the text; the raw message or body is scrubbed separately for the detail
 * field. Arguments are moved into the error only after the wording has been composed from them.
 * Cancellation is not a kind of its own but an Http error recognised by its transport kind.
 */
#include "qiv/model/error.hpp"

#include <utility>

#include "qiv/core/scrub.hpp"

namespace qiv::model {

std::string_view kind_name(ModelErrorKind kind) {
  switch (kind) {
    case ModelErrorKind::Http: return "Http";
    case ModelErrorKind::Provider: return "Provider";
    case ModelErrorKind::Returned: return "Returned";
    case ModelErrorKind::Plain: return "Plain";
    case ModelErrorKind::Retired: return "Retired";
    case ModelErrorKind::Overloaded: return "Overloaded";
    case ModelErrorKind::Malformed: return "Malformed";
    case ModelErrorKind::Refused: return "Refused";
    case ModelErrorKind::MissingCredential: return "MissingCredential";
    case ModelErrorKind::Decode: return "Decode";
  }
  // Reached only by a value outside the enumerators, for instance one cast from an integer.
  return "Unknown";
}

namespace {

// Error texts routinely quote what a service sent back, and services quote
// the key they refused: the display text and the detail are scrubbed here,
// where every back end builds them, before any turn, page or log sees them.
ModelError make(ModelErrorKind kind, std::string_view text) {
  ModelError e;
  e.kind = kind;
  e.message = scrub_secrets(text);
  return e;
}

// The kinds whose fields are a provider and a message.
ModelError with_message(ModelErrorKind kind, std::string provider, std::string_view message, std::string_view text) {
  ModelError e = make(kind, text);
  e.provider = std::move(provider);
  e.detail = scrub_secrets(message);
  return e;
}

}  // namespace

ModelError http_error(http::HttpError error) {
  // The transport failure stays with the error; its texts are scrubbed too.
  error.message = scrub_secrets(error.message);
  for (auto& cause : error.causes) cause = scrub_secrets(cause);
  // Must follow the scrubbing above and precede the move below: full_text joins the message and
  // its causes, as in "http: could not connect: Connection refused".
  ModelError e = make(ModelErrorKind::Http, "http: " + error.full_text());
  e.http = std::move(error);
  return e;
}

ModelError provider_error(std::string provider, std::string message) {
  // Composed in its own statement because the order in which call arguments are evaluated is not
  // fixed, and the call below moves provider.
  std::string text = provider + " error: " + message;
  return with_message(ModelErrorKind::Provider, std::move(provider), message, text);
}

ModelError returned_error(std::string provider, std::uint16_t status, std::string body,
                          std::optional<std::chrono::nanoseconds> retry_after) {
  // The body is read here and again for the detail, so it is not moved.
  ModelError e = make(ModelErrorKind::Returned, provider + " returned " + std::to_string(status) + ": " + body);
  e.provider = std::move(provider);
  e.detail = scrub_secrets(body);
  e.status = status;
  e.retry_after = retry_after;
  return e;
}

ModelError plain_error(std::string provider, std::string message) {
  std::string text = message;
  return with_message(ModelErrorKind::Plain, std::move(provider), message, text);
}

ModelError retired_error(std::string provider, std::string model) {
  // Both names go into the sentence before they are moved into their fields; detail stays empty
  // for this kind.
  ModelError e = make(ModelErrorKind::Retired, model + " was retired by " + provider + ". Pick another model.");
  e.provider = std::move(provider);
  e.model = std::move(model);
  return e;
}

ModelError overloaded_error(std::string provider, std::string message) {
  std::string text = provider + " is overloaded: " + message;
  return with_message(ModelErrorKind::Overloaded, std::move(provider), message, text);
}

ModelError malformed_error(std::string provider, std::string message) {
  std::string text = provider + " sent a malformed reply: " + message;
  return with_message(ModelErrorKind::Malformed, std::move(provider), message, text);
}

ModelError refused_error(std::string provider, std::string message) {
  std::string text = provider + " refused the request: " + message;
  return with_message(ModelErrorKind::Refused, std::move(provider), message, text);
}

ModelError missing_credential(std::string what) {
  ModelError e = make(ModelErrorKind::MissingCredential, "missing credential: " + what);
  e.detail = scrub_secrets(what);
  return e;
}

ModelError decode_error(std::string reader_message) {
  ModelError e = make(ModelErrorKind::Decode, "json: " + reader_message);
  e.detail = scrub_secrets(reader_message);
  return e;
}

ModelError cancelled_error() {
  // Going through http_error gives the usual "http: " prefix and stores the transport error that
  // is_cancelled looks for.
  return http_error(http::HttpError(http::HttpErrorKind::Cancelled, "request cancelled"));
}

bool is_cancelled(const ModelError& error) {
  // The optional is tested before it is dereferenced, so an Http error without a transport error
  // counts as not cancelled.
  return error.kind == ModelErrorKind::Http && error.http && error.http->kind == http::HttpErrorKind::Cancelled;
}

}  // namespace qiv::model
