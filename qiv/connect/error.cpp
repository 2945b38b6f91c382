/*
 * Makes the ConnectErrors of the connections and credential stores, so that the wording for each
 * kind is fixed in one place.
 */
#include "qiv/connect/error.hpp"

#include <cstring>

#include "qiv/core/error_text.hpp"

namespace qiv::connect {

// Without a default label a compiler can warn when a new kind is missing here. The return after
// the switch serves values outside the enum.
std::string_view error_kind_name(ConnectErrorKind kind) {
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

ConnectError connect_error(ConnectErrorKind kind, std::string sentence) { return prefixed_error(kind, "", sentence); }

ConnectError refused(std::string sentence) { return prefixed_error(ConnectErrorKind::Refused, "", sentence); }

ConnectError secrets_error(std::string_view message) {
  return prefixed_error(ConnectErrorKind::Secrets, "secret store: ", message);
}

ConnectError unknown_capability(std::string_view id) {
  // The message has the id in backquotes, while the fields carry it bare for debug().
  return {ConnectErrorKind::Unknown, "unknown capability `" + std::string(id) + "`", ErrorFields::text(id)};
}

ConnectError http_error(std::string text) { return prefixed_error(ConnectErrorKind::Http, "", text); }

// The code comes in as an argument, so the caller must save errno before another call can change
// it.
ConnectError io_error(int code, std::string doing) {
  return prefixed_error(ConnectErrorKind::Io, "", std::strerror(code)).because(std::move(doing));
}

ConnectError io_error(std::string text) { return prefixed_error(ConnectErrorKind::Io, "", text); }

}  // namespace qiv::connect
