// Which addresses a model-chosen request may never reach: this machine, the
// person's own networks, cloud metadata services and every other range the
// IANA special-purpose registries mark as not globally reachable. One
// classifier serves the web tools and browser automation; each applies its
// own policy to it.
//
//   ip_is_private(*IpAddress::parse("64:ff9b::a9fe:a9fe"));   // true: NAT64 of 169.254.169.254
//   host_is_private_address(*parse_url("http://printer.localhost/"));
//   // "refused: printer.localhost is this machine or a private network"
//
// An IPv6 address that carries an IPv4 one (IPv4-mapped ::ffff:0:0/96,
// IPv4-compatible ::/96, NAT64 64:ff9b::/96, 6to4 2002::/16) is judged by
// the IPv4 address inside it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/tools/web/url.hpp"

struct sockaddr;

namespace qiv::tools::web {

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // an IPv4 address in the first four

  static IpAddress ipv4(std::uint32_t value);
  static IpAddress ipv6(const std::array<std::uint16_t, 8>& pieces);
  // Dotted IPv4 or textual IPv6 (no brackets), as inet_pton reads them.
  static std::optional<IpAddress> parse(std::string_view text);
  // An AF_INET or AF_INET6 socket address; none for any other family.
  static std::optional<IpAddress> from_sockaddr(const sockaddr* address);
  std::uint32_t v4_value() const;
  // "10.0.0.8", "::1".
  std::string text() const;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

bool ip_is_private(const IpAddress& address);

// The refusal text "refused: {host} is this machine or a private network".
std::string private_refusal(std::string_view host);

// Nothing, or the refusal for an address whose host is a private IP
// literal, "localhost" or a name under ".localhost" (trailing dots and
// letter case ignored); the host is named as the address writes it.
std::optional<std::string> host_is_private_address(const Url& url);

}  // namespace qiv::tools::web
