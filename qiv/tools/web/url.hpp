// Web addresses as browsers read them: a parser and serialiser that follow
// the WHATWG URL standard, shared by the web tools and browser automation.
//
//   auto url = parse_url("HTTP://Example.COM:80/a/../b?q#f");
//   url->href();          // "http://example.com/b?q#f"
//   url->host_text();     // "example.com"
//   auto link = parse_url("../x", &*url);   // resolved against a base
//
// Special schemes (http, https, ws, wss, ftp, file) get the standard's host
// parsing: IPv4 in every number form ("0x7f.1", "2130706433", "127.1" are
// 127.0.0.1), IPv6 literals serialised in their shortest form, and
// international names turned into ASCII by UTS #46 (libidn2). Other schemes
// keep an opaque host or an opaque path ("mailto:x@y").
//
// A failure carries one reason of a fixed table (UrlError::text), the same
// words for the same fault whatever the input; "relative URL without a base"
// is the answer for text without a scheme and no base.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/model/http/wire_text.hpp"

namespace qiv::tools::web {

enum class UrlError {
  EmptyHost,
  IdnaError,
  InvalidPort,
  InvalidIpv4Address,
  InvalidIpv6Address,
  InvalidDomainCharacter,
  RelativeUrlWithoutBase,
  RelativeUrlWithCannotBeABaseBase,
};

// "empty host", "invalid international domain name", "invalid port number",
// "invalid IPv4 address", "invalid IPv6 address", "invalid domain character",
// "relative URL without a base", "relative URL with a cannot-be-a-base base".
std::string_view url_error_text(UrlError error);

enum class HostKind { None, Domain, Ipv4, Ipv6, Opaque, Empty };

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  HostKind host_kind = HostKind::None;
  std::string host;  // serialised: a domain, dotted IPv4, or "[...]" IPv6
  std::uint32_t ipv4 = 0;  // when host_kind is Ipv4
  std::array<std::uint16_t, 8> ipv6{};  // when host_kind is Ipv6
  std::optional<std::uint16_t> port;  // none also for the scheme's default port
  bool opaque_path = false;
  std::string path_text;  // the opaque path
  std::vector<std::string> path;  // the segments otherwise
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool is_special() const;
  bool has_host() const { return host_kind != HostKind::None; }
  // The host as the address writes it once serialised ("[::1]" with its
  // brackets); none when the address has no host.
  std::optional<std::string_view> host_text() const;
  // The port given, or the scheme's default one.
  std::optional<std::uint16_t> port_or_default() const;
  // The serialised path: the opaque path, or "/" and each segment.
  std::string pathname() const;
  // The whole address in its serialised form.
  std::string href() const;
  // The address without its fragment.
  std::string href_without_fragment() const;
};

// Parses `input` (surrounding control characters and spaces and every tab
// and line break inside are dropped first), relative to `base` when given.
[[nodiscard]] std::expected<Url, UrlError> parse_url(std::string_view input, const Url* base = nullptr);

// The default port of a special scheme (none for file and other schemes).
std::optional<std::uint16_t> default_port(std::string_view scheme);


// application/x-www-form-urlencoded, as every HTTP client of ours writes it.
using model::http::form_urlencode;

}  // namespace qiv::tools::web
