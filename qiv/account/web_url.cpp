#include "qiv/account/web_url.hpp"

#include <boost/url/parse.hpp>

#include <charconv>

#include "qiv/core/text.hpp"

namespace qiv::account {
namespace {

std::uint16_t default_port_of(std::string_view scheme) {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return 0;
}

}  // namespace

std::expected<WebUrl, std::string> parse_web_url(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::unexpected(parsed.error().message());
  const auto& url = *parsed;
  WebUrl out;
  out.scheme = to_lower_full(url.scheme());
  if (url.has_authority()) out.host = to_lower_full(url.encoded_host());
  out.port = default_port_of(out.scheme);
  if (url.has_port() && !url.port().empty()) {
    // Wider than a port, so that 65536 is still read as a number and refused by the range check.
    std::uint32_t port = 0;
    const auto digits = url.port();
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size() || port > 65'535) {
      return std::unexpected("invalid port");
    }
    // Must come before the next line: out.port still holds the scheme's default here, so for https
    // 443 gives true and 8443 false.
    out.default_port = port == out.port;
    out.port = static_cast<std::uint16_t>(port);
  }
  out.credentials = url.has_userinfo();
  out.path = !url.encoded_path().empty();
  out.query = url.has_query();
  out.fragment = url.has_fragment();
  switch (url.host_type()) {
    case boost::urls::host_type::name: out.loopback = out.host == "localhost"; break;
    case boost::urls::host_type::ipv4: out.loopback = url.host_ipv4_address().to_bytes()[0] == 127; break;
    case boost::urls::host_type::ipv6: out.loopback = url.host_ipv6_address().is_loopback(); break;
    default: break;
  }
  return out;
}

std::string url_origin(const WebUrl& url) {
  std::string out = url.scheme + "://" + url.host;
  if (!url.default_port) out += ":" + std::to_string(url.port);
  return out;
}

}  // namespace qiv::account
