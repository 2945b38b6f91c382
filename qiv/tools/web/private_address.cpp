/*
 * Decides whether an IP address, or the host of a URL, lies in a range that is not globally
 * reachable. Text, integers and socket addresses all become one form: bytes in network order with
 * a v6 flag. IPv4 is matched by integer masks and IPv6 by byte prefixes, except that an IPv6 form
 * embedding an IPv4 address is handed to the IPv4 table. A host is tried as a literal first and as
 * a name only if that fails.
 */
#include "qiv/tools/web/private_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "qiv/core/ascii_case.hpp"

namespace qiv::tools::web {

namespace {

// `base` must have no bits set past the first `bits`: the lookup masks only the address before
// comparing.
struct V4Range {
  std::uint32_t base;
  int bits;
};

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

// Not globally reachable (IANA IPv4 special-purpose registry), with
// multicast and the reserved 240.0.0.0/4, which holds 255.255.255.255.
constexpr V4Range kV4Private[] = {
    {v4(0, 0, 0, 0), 8},      {v4(10, 0, 0, 0), 8},     {v4(100, 64, 0, 0), 10},  {v4(127, 0, 0, 0), 8},
    {v4(169, 254, 0, 0), 16}, {v4(172, 16, 0, 0), 12},  {v4(192, 0, 0, 0), 24},   {v4(192, 0, 2, 0), 24},
    {v4(192, 88, 99, 0), 24}, {v4(192, 168, 0, 0), 16}, {v4(198, 18, 0, 0), 15},  {v4(198, 51, 100, 0), 24},
    {v4(203, 0, 113, 0), 24}, {v4(224, 0, 0, 0), 4},    {v4(240, 0, 0, 0), 4},
};

bool v4_private(std::uint32_t a) {
  for (const auto& r : kV4Private) {
    // Shifting a 32-bit value by 32 is undefined, so a prefix of 0 gets its mask separately.
    const std::uint32_t mask = r.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - r.bits);
    if ((a & mask) == r.base) return true;
  }
  return false;
}

struct V6Range {
  std::array<std::uint8_t, 16> base;
  int bits;
};

// Compares whole bytes, then the leading bits of the last one. For fe80::/10 the second byte is
// masked with 0xC0, so fe80 to febf match and fec0 does not.
bool in_prefix(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& base, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const std::uint8_t mask = bits >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - bits));
    if ((a[i] & mask) != (base[i] & mask)) return false;
  }
  return true;
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Not globally reachable (IANA IPv6 special-purpose registry and the
// deprecated site-local space), multicast included. The forms that carry
// an IPv4 address are judged by it before this list is read.
const V6Range kV6Private[] = {
    {{0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48},  // local-use NAT64
    {{0x01, 0x00}, 64},                          // discard-only
    {{0x20, 0x01, 0x00, 0x00}, 23},              // IETF protocol assignments, Teredo
    {{0x20, 0x01, 0x0d, 0xb8}, 32},              // documentation
    {{0x3f, 0xff}, 20},                          // documentation
    {{0x5f, 0x00}, 16},                          // segment routing
    {{0xfc, 0x00}, 7},                           // unique local
    {{0xfe, 0x80}, 10},                          // link-local
    {{0xfe, 0xc0}, 10},                          // site-local
    {{0xff, 0x00}, 8},                           // multicast
};

}  // namespace

// The other twelve bytes stay zero, which equality relies on, as it compares all sixteen.
IpAddress IpAddress::ipv4(std::uint32_t value) {
  IpAddress a;
  a.bytes[0] = static_cast<std::uint8_t>(value >> 24);
  a.bytes[1] = static_cast<std::uint8_t>(value >> 16);
  a.bytes[2] = static_cast<std::uint8_t>(value >> 8);
  a.bytes[3] = static_cast<std::uint8_t>(value);
  return a;
}

IpAddress IpAddress::ipv6(const std::array<std::uint16_t, 8>& pieces) {
  IpAddress a;
  a.v6 = true;
  for (std::size_t i = 0; i < 8; ++i) {
    a.bytes[2 * i] = static_cast<std::uint8_t>(pieces[i] >> 8);
    a.bytes[2 * i + 1] = static_cast<std::uint8_t>(pieces[i]);
  }
  return a;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string s(text);
  IpAddress a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  // A successful IPv6 parse writes all sixteen bytes, so nothing of the first attempt can remain.
  a.v6 = true;
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

// The caller's storage must be as large as the structure of its family. Copying avoids reading it
// through a pointer of another type, and the address bytes are already in network order.
std::optional<IpAddress> IpAddress::from_sockaddr(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  IpAddress a;
  if (address->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    std::memcpy(a.bytes.data(), &in.sin_addr, 4);
    return a;
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    a.v6 = true;
    std::memcpy(a.bytes.data(), &in6.sin6_addr, 16);
    return a;
  }
  return std::nullopt;
}

std::uint32_t IpAddress::v4_value() const { return be32(bytes.data()); }

std::string IpAddress::text() const {
  char out[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), out, sizeof out);
  return out;
}

bool ip_is_private(const IpAddress& address) {
  if (!address.v6) return v4_private(address.v4_value());
  const auto& b = address.bytes;
  static constexpr std::array<std::uint8_t, 16> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr std::array<std::uint8_t, 16> kZero = {};
  static constexpr std::array<std::uint8_t, 16> kNat64 = {0x00, 0x64, 0xff, 0x9b};
  static constexpr std::array<std::uint8_t, 16> k6to4 = {0x20, 0x02};
  // ::ffff:a.b.c.d, ::a.b.c.d (the latter also holds :: and ::1, whose
  // IPv4 reading lies in 0.0.0.0/8), 64:ff9b::a.b.c.d.
  if (in_prefix(b, kMapped, 96) || in_prefix(b, kZero, 96) || in_prefix(b, kNat64, 96)) {
    return v4_private(be32(b.data() + 12));
  }
  // 6to4 carries the IPv4 address in bytes 2 to 5, so 2002:a9fe:a9fe::1 is judged as
  // 169.254.169.254.
  if (in_prefix(b, k6to4, 16)) return v4_private(be32(b.data() + 2));
  for (const auto& r : kV6Private) {
    if (in_prefix(b, r.base, r.bits)) return true;
  }
  return false;
}

std::string private_refusal(std::string_view host) {
  return "refused: " + std::string(host) + " is this machine or a private network";
}

// Names are judged by spelling alone, with no lookup. A URL without a host, such as a mailto one,
// gives nothing.
std::optional<std::string> host_is_private_address(const Url& url) {
  const auto host = url.host_text();
  if (!host) return std::nullopt;
  std::string_view bare = *host;
  while (!bare.empty() && bare.front() == '[') bare.remove_prefix(1);
  while (!bare.empty() && bare.back() == ']') bare.remove_suffix(1);
  if (auto ip = IpAddress::parse(bare)) {
    if (ip_is_private(*ip)) return private_refusal(*host);
    return std::nullopt;
  }
  while (!bare.empty() && bare.back() == '.') bare.remove_suffix(1);
  const std::string name = ascii_lowered(bare);
  // The leading dot in the suffix keeps a name such as mylocalhost from matching.
  if (name == "localhost" || name.ends_with(".localhost")) return private_refusal(*host);
  return std::nullopt;
}

}  // namespace qiv::tools::web
