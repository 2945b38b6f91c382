#include "qiv/ui/serve/admission.hpp"

#include <fmt/format.h>

#include <algorithm>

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

CookieName session_cookie_name(const HttpRequest& request, std::uint16_t port) {
  const std::string_view host = header_value(request, "host").value_or("");
  const auto colon = host.rfind(':');
  const std::string_view name = colon == std::string_view::npos ? host : host.substr(0, colon);
  if (name == "[::1]" || name == "127.0.0.1" || name == "localhost") {
    return CookieName{fmt::format("qiv-session-{}", port), false};
  }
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
    const auto scheme_end = origin->find("://");
    return scheme_end != std::string_view::npos && origin->substr(scheme_end + 3) == *host;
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
  } else {
    a.credential_accepted = mode.store->lookup_scoped(a.credential, CredentialScope::owner).has_value();
  }
  a.cookie = session_cookie_name(request, port);
  if (mode.saved() && a.credential.empty()) {
    if (auto cookie = cookie_value(request, a.cookie.name)) {
      if (mode.store->lookup_scoped(*cookie, CredentialScope::owner)) a.session_token = std::string(*cookie);
    }
  }
  a.signed_in = a.credential_accepted || a.session_token.has_value();
  return a;
}

}  // namespace qiv::ui
