#include "qiv/model/error.hpp"

#include <utility>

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
  return "Unknown";
}

namespace {

ModelError make(ModelErrorKind kind, std::string text) {
  ModelError e;
  e.kind = kind;
  e.message = std::move(text);
  return e;
}

// The kinds whose fields are a provider and a message.
ModelError with_message(ModelErrorKind kind, std::string provider, std::string message, std::string text) {
  ModelError e = make(kind, std::move(text));
  e.provider = std::move(provider);
  e.detail = std::move(message);
  return e;
}

}  // namespace

ModelError http_error(http::HttpError error) {
  ModelError e = make(ModelErrorKind::Http, "http: " + error.full_text());
  e.http = std::move(error);
  return e;
}

ModelError provider_error(std::string provider, std::string message) {
  std::string text = provider + " error: " + message;
  return with_message(ModelErrorKind::Provider, std::move(provider), std::move(message), std::move(text));
}

ModelError returned_error(std::string provider, std::uint16_t status, std::string body,
                          std::optional<std::chrono::nanoseconds> retry_after) {
  ModelError e = make(ModelErrorKind::Returned, provider + " returned " + std::to_string(status) + ": " + body);
  e.provider = std::move(provider);
  e.detail = std::move(body);
  e.status = status;
  e.retry_after = retry_after;
  return e;
}

ModelError plain_error(std::string provider, std::string message) {
  std::string text = message;
  return with_message(ModelErrorKind::Plain, std::move(provider), std::move(message), std::move(text));
}

ModelError retired_error(std::string provider, std::string model) {
  ModelError e = make(ModelErrorKind::Retired, model + " was retired by " + provider + ". Pick another model.");
  e.provider = std::move(provider);
  e.model = std::move(model);
  return e;
}

ModelError overloaded_error(std::string provider, std::string message) {
  std::string text = provider + " is overloaded: " + message;
  return with_message(ModelErrorKind::Overloaded, std::move(provider), std::move(message), std::move(text));
}

ModelError malformed_error(std::string provider, std::string message) {
  std::string text = provider + " sent a malformed reply: " + message;
  return with_message(ModelErrorKind::Malformed, std::move(provider), std::move(message), std::move(text));
}

ModelError refused_error(std::string provider, std::string message) {
  std::string text = provider + " refused the request: " + message;
  return with_message(ModelErrorKind::Refused, std::move(provider), std::move(message), std::move(text));
}

ModelError missing_credential(std::string what) {
  ModelError e = make(ModelErrorKind::MissingCredential, "missing credential: " + what);
  e.detail = std::move(what);
  return e;
}

ModelError decode_error(std::string reader_message) {
  ModelError e = make(ModelErrorKind::Decode, "json: " + reader_message);
  e.detail = std::move(reader_message);
  return e;
}

ModelError cancelled_error() {
  return http_error(http::HttpError(http::HttpErrorKind::Cancelled, "request cancelled"));
}

bool is_cancelled(const ModelError& error) {
  return error.kind == ModelErrorKind::Http && error.http && error.http->kind == http::HttpErrorKind::Cancelled;
}

}  // namespace qiv::model
