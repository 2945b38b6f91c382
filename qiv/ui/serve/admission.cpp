#include "qiv/ui/serve/admission.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "qiv/core/records/uuid.hpp"

namespace qiv::ui {

AccessMode AccessMode::with_store(std::shared_ptr<const AccessFile> store) { return AccessMode{std::move(store), {}}; }

AccessMode AccessMode::with_one_time_token() {
  std::string token = new_uuid_v4();
  std::erase(token, '-');
  return AccessMode{nullptr, std::move(token)};
}

std::string request_credential(const HttpRequest& request) {
  if (auto auth = header_value(request, "authorization"); auth && auth->size() >= 7 && auth->starts_with("Bearer ")) {
    return std::string(auth->substr(7));
  }
  if (auto token = header_value(request, "x-qiv-token")) return std::string(*token);
  if (auto token = query_value(request, "token")) return std::string(*token);
  return {};
}

namespace {

// Whether the Host header names this computer's loopback, the one name a
// browser reaches the listener by over plain HTTP and still keeps a cookie.
bool loopback_host(const HttpRequest& request) {
  const std::string_view host = header_value(request, "host").value_or("");
  const auto colon = host.rfind(':');
  const std::string_view name = colon == std::string_view::npos ? host : host.substr(0, colon);
  return name == "[::1]" || name == "127.0.0.1" || name == "localhost";
}

// "host:port" of an authority without user information, the port written
// out when the scheme gives it; none when it is not one.
std::optional<std::string> host_and_port(std::string_view authority, std::string_view scheme) {
  if (authority.empty() || authority.find_first_of("@/?#") != std::string_view::npos) return std::nullopt;
  const auto close = authority.rfind(']');
  const auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    if (colon + 1 == authority.size()) return std::nullopt;
    return std::string(authority);
  }
  return fmt::format("{}:{}", authority, scheme == "https" ? 443 : 80);
}

}  // namespace

CookieName session_cookie_name(const HttpRequest& request, std::uint16_t port) {
  if (loopback_host(request)) return CookieName{fmt::format("qiv-session-{}", port), false};
  return CookieName{"__Host-qiv-session", true};
}

std::string session_cookie_line(const CookieName& cookie, std::string_view value, std::uint64_t seconds) {
  return fmt::format("Set-Cookie: {}={}; Path=/; Max-Age={}; HttpOnly; SameSite=Strict{}\r\n", cookie.name, value,
                     seconds, cookie.secure ? "; Secure" : "");
}

bool request_same_origin(const HttpRequest& request) {
  const auto origin = header_value(request, "origin");
  const auto host = header_value(request, "host");
  if (origin && host) {
    // The listener speaks plain HTTP: a browser reaches it so by a loopback
    // name, and by any other name only through a front that adds TLS, the
    // only way its session cookie (Secure under such a name) is kept.
    const std::string_view scheme = loopback_host(request) ? "http" : "https";
    const auto scheme_end = origin->find("://");
    if (scheme_end == std::string_view::npos || origin->substr(0, scheme_end) != scheme) return false;
    const auto from = host_and_port(origin->substr(scheme_end + 3), scheme);
    return from && from == host_and_port(*host, scheme);
  }
  return header_value(request, "sec-fetch-site") == "same-origin";
}

std::variant<Admission, Answer> admit(const HttpRequest& request, const AccessMode& mode, std::uint16_t port,
                                      bool peer_is_loopback) {
  Admission a;
  a.credential = request_credential(request);
  if (!mode.saved()) {
    const auto host = header_value(request, "host");
    const bool host_ok = host && (*host == fmt::format("127.0.0.1:{}", port) || *host == fmt::format("localhost:{}", port));
    if (!host_ok || !peer_is_loopback) return plain_answer("421 Misdirected Request", "wrong host");
    a.credential_accepted = digest_equal(a.credential, mode.one_time_token);
    a.page = a.credential_accepted;
  } else {
    const auto found = mode.store->lookup_scoped(a.credential, CredentialScope::owner);
    a.credential_accepted = found.has_value();
    a.page = found && found->browser;
    a.computer = found && found->computer;
  }
  a.cookie = session_cookie_name(request, port);
  if (mode.saved() && a.credential.empty()) {
    if (auto cookie = cookie_value(request, a.cookie.name)) {
      // Any owner token signs in by the cookie; what it is decides whether
      // it is the page.
      if (const auto found = mode.store->lookup_scoped(*cookie, CredentialScope::owner)) {
        a.session_token = std::string(*cookie);
        a.page = found->browser;
        a.computer = found->computer;
      }
    }
  }
  a.signed_in = a.credential_accepted || a.session_token.has_value();
  return a;
}

}  // namespace qiv::ui
