#include "qiv/connect/error.hpp"

#include <cstring>

namespace qiv::connect {

std::string_view connect_error_kind_name(ConnectErrorKind kind) {
  switch (kind) {
    case ConnectErrorKind::NotSetUp: return "NotSetUp";
    case ConnectErrorKind::Cancelled: return "Cancelled";
    case ConnectErrorKind::Provider: return "Provider";
    case ConnectErrorKind::Refused: return "Refused";
    case ConnectErrorKind::NotConnected: return "NotConnected";
    case ConnectErrorKind::Secrets: return "Secrets";
    case ConnectErrorKind::Unknown: return "Unknown";
    case ConnectErrorKind::Http: return "Http";
    case ConnectErrorKind::Io: return "Io";
  }
  return "Unknown";
}

ConnectError connect_error(ConnectErrorKind kind, std::string sentence) { return {kind, std::move(sentence)}; }

ConnectError refused(std::string sentence) { return {ConnectErrorKind::Refused, std::move(sentence)}; }

ConnectError secrets_error(std::string_view message) {
  return {ConnectErrorKind::Secrets, "secret store: " + std::string(message)};
}

ConnectError unknown_capability(std::string_view id) {
  return {ConnectErrorKind::Unknown, "unknown capability `" + std::string(id) + "`"};
}

ConnectError http_error(std::string text) { return {ConnectErrorKind::Http, std::move(text)}; }

ConnectError io_error(int code, std::string doing) {
  return ConnectError{ConnectErrorKind::Io, std::strerror(code)}.because(std::move(doing));
}

ConnectError io_error(std::string text) { return {ConnectErrorKind::Io, std::move(text)}; }

}  // namespace qiv::connect
