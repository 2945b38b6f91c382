/*
 * Parses an address by the WHATWG URL algorithm and writes the result back as text. parse_url runs
 * a state machine over the trimmed input, one character a step; a state hands its character to the
 * next one by stepping the index back. The host is cut out by the machine and passed to
 * parse_host, which decides between IPv6, IPv4, a domain and an opaque host. Components are
 * percent-encoded as they are stored, so href just joins them. The state shared between calls is
 * the pair of libidn2 functions, loaded once on first need.
 */
#include "qiv/tools/web/url.hpp"

#include <idn2.h>

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/log.hpp"
#include "qiv/os/shared_library.hpp"

namespace qiv::tools::web {

namespace {

constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a digit that is_hex accepts. Or-ing 0x20 folds A to F onto a to f, so 'B' gives 'b' -
// 'a' + 10 = 11.
int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Control characters, DEL and non-ASCII bytes are in every set, so the C0 case adds nothing. The
// path set contains the query set, and the userinfo set contains the path set; the fragment set
// stands apart, with the backquote but without #.
bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;
  const auto query = [c] { return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; };
  const auto path = [&] { return query() || c == '?' || c == '`' || c == '{' || c == '}'; };
  switch (set) {
    case Set::C0: return false;
    case Set::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::Query: return query();
    case Set::SpecialQuery: return query() || c == '\'';
    case Set::Path: return path();
    case Set::Userinfo:
      return path() || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

// Works on bytes, so a two-byte character gives two escapes: é becomes %C3%A9. The % itself is in
// none of the sets, so escapes already in the input are kept and not encoded twice.
void append_encoded(std::string& out, unsigned char c, Set set) {
  if (in_set(c, set)) {
    out += fmt::format("%{:02X}", c);
  } else {
    out += static_cast<char>(c);
  }
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// A % is refused because the host has been decoded once already, and one that is left would be an
// escape of an escape: %2541 decodes to %41 and fails here.
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// A number of the IPv4 parser, or none; `overflow` numbers are kept as a
// value past every limit.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // 0x marks hexadecimal and a leading 0 marks octal, so 0x7f is 127 and 010 is 8. A lone 0 stays
  // decimal, and 0x with nothing after it counts as 0.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : s) {
    int digit = -1;
    if (radix == 16 && is_hex(ch)) digit = hex_value(ch);
    if (radix == 10 && is_digit(ch)) digit = ch - '0';
    if (radix == 8 && ch >= '0' && ch <= '7') digit = ch - '0';
    if (digit < 0) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Capped so that a long number cannot wrap: 2^40 is above the largest limit in parse_ipv4,
    // 2^32, and multiplied by 16 once more it still fits in 64 bits.
    value = std::min<std::uint64_t>(value, std::uint64_t{1} << 40);
  }
  return value;
}

// Yields at least one part, so callers may use back() directly; a trailing dot gives an empty last
// part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Decides whether parse_host must treat the name as IPv4. The last part alone counts, after one
// trailing dot: 1.2.3.foo is a domain, while foo.1 goes to parse_ipv4 and fails there.
bool ends_in_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  // Digits suffice even where they form no valid number: 09 fails as octal in ipv4_number, yet the
  // name must be refused as a bad address and not pass as a domain.
  if (!last.empty() && std::ranges::all_of(last, [](char c) { return is_digit(c); })) return true;
  return ipv4_number(last).has_value();
}

std::expected<std::uint32_t, UrlError> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(UrlError::InvalidIpv4Address);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::unexpected(UrlError::InvalidIpv4Address);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected(UrlError::InvalidIpv4Address);
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected(UrlError::InvalidIpv4Address);
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

// Takes the text between the brackets. piece counts the 16-bit groups filled so far, and compress
// remembers where :: stood, or is -1. Groups after the :: are stored right behind it and moved to
// the end once their number is known.
std::expected<std::array<std::uint16_t, 8>, UrlError> parse_ipv6(std::string_view in) {
  const auto fail = [] { return std::unexpected(UrlError::InvalidIpv6Address); };
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const auto c = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
  if (c(p) == ':') {
    if (c(p + 1) != ':') return fail();
    p += 2;
    // The :: uses up one of the eight places, so at most seven groups may stand beside it.
    ++piece;
    compress = piece;
  }
  while (c(p) != kEof) {
    if (piece == 8) return fail();
    if (c(p) == ':') {
      if (compress != -1) return fail();
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_hex(c(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(c(p)));
      ++p;
      ++length;
    }
    if (c(p) == '.') {
      if (length == 0) return fail();
      // The digits just read were the first decimal part and not a hex group, so they are read
      // again. The IPv4 tail needs two free pieces, hence the limit of 6.
      p -= length;
      if (piece > 6) return fail();
      int numbers_seen = 0;
      while (c(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (c(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail();
          }
        }
        if (!is_digit(c(p))) return fail();
        while (is_digit(c(p))) {
          const int n = c(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = n;
          } else if (ipv4_piece == 0) {
            // A part may not go on after a leading 0, so 01 is refused while a single 0 is
            // accepted.
            return fail();
          } else {
            ipv4_piece = ipv4_piece * 10 + n;
          }
          if (ipv4_piece > 255) return fail();
          ++p;
        }
        // Two decimal parts fill one piece: 192 and then 168 give C0 and then C0A8.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail();
      break;
    }
    if (c(p) == ':') {
      ++p;
      // A single colon at the end promises a group that does not come, so "1:" is refused. In
      // "1::" the second colon is handled by the loop's next round.
      if (c(p) == kEof) return fail();
    } else if (c(p) != kEof) {
      return fail();
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the groups after the :: to the end and leaves zeros between. For 1::2, piece is 3 and
    // compress is 2, so one swap exchanges address[7] with address[2] and gives 1:0:0:0:0:0:0:2.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail();
  }
  return address;
}

std::string serialise_ipv6(const std::array<std::uint16_t, 8>& a) {
  int best = -1;
  // Starting at 1 means that a lone zero group is not shortened. The strict comparison below keeps
  // the first of two equally long runs, so 1:0:0:2:0:0:3:4 becomes 1::2:0:0:3:4.
  int best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // The group before has already written its colon, so one more makes the ::, while at the
      // start both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", a[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

std::string serialise_ipv4(std::uint32_t v) {
  return fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

// libidn2 is opened by the first host name that is not plain ASCII or holds
// an `xn--` label, not by every start of the program. Where it cannot be
// opened such a name fails as one it refuses, and the log says why once.
struct Idn2 {
  // Both pointers are set or both are null, so callers need to test lookup alone.
  decltype(&::idn2_lookup_u8) lookup = nullptr;
  decltype(&::idn2_free) release = nullptr;
};
const Idn2& idn2() {
  static const Idn2 functions = [] {
    // Static, so that the library object lives on while the pointers taken from it are in use.
    static os::SharedLibrary library("libidn2.so.0");
    Idn2 out;
    out.lookup = library.function<decltype(::idn2_lookup_u8)>("idn2_lookup_u8");
    out.release = library.function<decltype(::idn2_free)>("idn2_free");
    if (!out.lookup || !out.release) {
      log::warn("qiv_tools", "international host names cannot be converted here",
                {{"error", library.error()}});
      out = {};
    }
    return out;
  }();
  return functions;
}

// ASCII names without xn-- are just lowered. Other names, including ASCII ones whose xn-- text has
// to be checked, go to libidn2, and where that is not available they fail with IdnaError.
std::expected<std::string, UrlError> domain_to_ascii(const std::string& domain) {
  const bool ascii = std::ranges::all_of(domain, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string lowered = ascii_lowered(domain);
  if (ascii && lowered.find("xn--") == std::string::npos) return lowered;
  const Idn2& idn = idn2();
  if (!idn.lookup) return std::unexpected(UrlError::IdnaError);
  char* out = nullptr;
  const int rc = idn.lookup(reinterpret_cast<const std::uint8_t*>(domain.c_str()),
                            reinterpret_cast<std::uint8_t**>(&out), IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK || out == nullptr) return std::unexpected(UrlError::IdnaError);
  // Copied first, because the buffer was allocated by libidn2 and goes back through its own free
  // function.
  std::string result(out);
  idn.release(out);
  if (result.empty()) return std::unexpected(UrlError::IdnaError);
  return result;
}

struct Host {
  HostKind kind = HostKind::None;
  std::string text;
  std::uint32_t ipv4 = 0;
  std::array<std::uint16_t, 8> ipv6{};
};

// An opaque host, that of a scheme that is not special, is kept as written apart from escaping and
// is not examined as IPv4 or as a domain. Bracketed input is IPv6 in both modes.
std::expected<Host, UrlError> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::unexpected(UrlError::InvalidIpv6Address);
    auto a = parse_ipv6(input.substr(1, input.size() - 2));
    if (!a) return std::unexpected(a.error());
    return Host{HostKind::Ipv6, serialise_ipv6(*a), 0, *a};
  }
  if (opaque) {
    for (char c : input) {
      if (forbidden_host(static_cast<unsigned char>(c))) return std::unexpected(UrlError::InvalidDomainCharacter);
    }
    std::string out;
    for (char c : input) append_encoded(out, static_cast<unsigned char>(c), Set::C0);
    return Host{out.empty() ? HostKind::Empty : HostKind::Opaque, out, 0, {}};
  }
  const std::string domain = percent_decode(input);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::unexpected(ascii.error());
  for (char c : *ascii) {
    if (forbidden_domain(static_cast<unsigned char>(c))) return std::unexpected(UrlError::InvalidDomainCharacter);
  }
  if (ascii->empty()) return std::unexpected(UrlError::EmptyHost);
  if (ends_in_number(*ascii)) {
    auto v = parse_ipv4(*ascii);
    if (!v) return std::unexpected(v.error());
    return Host{HostKind::Ipv4, serialise_ipv4(*v), *v, {}};
  }
  return Host{HostKind::Domain, *ascii, 0, {}};
}

bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool normalized_windows_drive_letter(std::string_view s) { return windows_drive_letter(s) && s[1] == ':'; }
// The character after the letter pair must end the segment: "C:/x" and "C:" match, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool single_dot(std::string_view s) { return s == "." || ascii_lowered(s) == "%2e"; }
// Escaped dots count as dots, so %2e%2E climbs like .. and does not stay in the path as text.
bool double_dot(std::string_view s) {
  const auto l = ascii_lowered(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

void shorten_path(Url& url) {
  // The drive letter of a file URL is kept: going up from C: stays at C:.
  if (url.scheme == "file" && url.path.size() == 1 && normalized_windows_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

void set_host(Url& url, Host host) {
  url.host_kind = host.kind;
  url.host = std::move(host.text);
  url.ipv4 = host.ipv4;
  url.ipv6 = host.ipv6;
}

void copy_authority(Url& url, const Url& base) {
  url.username = base.username;
  url.password = base.password;
  url.host_kind = base.host_kind;
  url.host = base.host;
  url.ipv4 = base.ipv4;
  url.ipv6 = base.ipv6;
  url.port = base.port;
}

enum class State {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
  SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
  PathStart, Path, OpaquePath, Query, Fragment,
};

}  // namespace

std::string_view url_error_text(UrlError error) {
  switch (error) {
    case UrlError::EmptyHost: return "empty host";
    case UrlError::IdnaError: return "invalid international domain name";
    case UrlError::InvalidPort: return "invalid port number";
    case UrlError::InvalidIpv4Address: return "invalid IPv4 address";
    case UrlError::InvalidIpv6Address: return "invalid IPv6 address";
    case UrlError::InvalidDomainCharacter: return "invalid domain character";
    case UrlError::RelativeUrlWithoutBase: return "relative URL without a base";
    case UrlError::RelativeUrlWithCannotBeABaseBase: return "relative URL with a cannot-be-a-base base";
  }
  return "invalid URL";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const { return special_scheme(scheme); }

std::optional<std::string_view> Url::host_text() const {
  if (!has_host()) return std::nullopt;
  return std::string_view(host);
}

std::optional<std::uint16_t> Url::port_or_default() const { return port ? port : default_port(scheme); }

// Each segment is written with a slash before it, so the segments "a" and "" give /a/, and an
// empty list gives an empty string.
std::string Url::pathname() const {
  if (opaque_path) return path_text;
  std::string out;
  for (const auto& segment : path) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::href_without_fragment() const {
  std::string out = scheme + ":";
  if (has_host()) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    // Without a host, a path that starts with an empty segment would follow the scheme as // and
    // be read back as a host. The /. prevents that and drops out again on parsing: foo:/.//x has
    // the path //x.
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  return out;
}

std::string Url::href() const {
  std::string out = href_without_fragment();
  if (fragment) out += "#" + *fragment;
  return out;
}

// A GNU statement expression: on an error it returns from the function that uses it, here
// parse_url, and otherwise it yields the host by moving it out.
#define QIV_URL_HOST(expr)                                   \
  ({                                                         \
    auto qiv_host_ = (expr);                                 \
    if (!qiv_host_) return std::unexpected(qiv_host_.error()); \
    std::move(*qiv_host_);                                   \
  })

// base may be null, and one with an empty scheme counts as null. The result is a complete Url or
// the first error met.
std::expected<Url, UrlError> parse_url(std::string_view raw, const Url* base) {
  std::size_t b = 0;
  std::size_t e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string in;
  in.reserve(e - b);
  // Tabs and line breaks are dropped wherever they stand, before the machine runs, so a line break
  // in the middle of a scheme does not split it.
  for (std::size_t i = b; i < e; ++i) {
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') in += raw[i];
  }
  if (base != nullptr && base->scheme.empty()) base = nullptr;

  Url url;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  const auto size = static_cast<std::ptrdiff_t>(in.size());
  const auto at = [&](std::ptrdiff_t i) -> int {
    return i >= 0 && i < size ? static_cast<unsigned char>(in[static_cast<std::size_t>(i)]) : kEof;
  };
  const auto rest = [&](std::ptrdiff_t i) {
    return i >= size ? std::string_view() : std::string_view(in).substr(static_cast<std::size_t>(i));
  };

  // The loop runs once more with c equal to kEof at p == size, so that a state can finish its
  // buffer. A state that steps p back gives the same character, or the end, to its successor after
  // the loop's ++p.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    const bool special = url.is_special();
    const bool end_of_authority = c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\');
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer += ascii_lower(static_cast<char>(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;
      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += ascii_lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme = std::exchange(buffer, {});
          if (url.scheme == "file") {
            state = State::File;
          } else if (url.is_special() && base != nullptr && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (url.is_special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (at(p + 1) == '/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url.opaque_path = true;
            state = State::OpaquePath;
          }
        } else {
          // There is no scheme after all, so reading starts again from the first character as a
          // relative reference; the -1 becomes 0 with the loop's ++p.
          buffer.clear();
          url.scheme.clear();
          state = State::NoScheme;
          p = -1;
        }
        break;
      case State::NoScheme:
        if (base == nullptr) return std::unexpected(UrlError::RelativeUrlWithoutBase);
        // A base such as mailto:a has no segments to resolve against, so it accepts nothing but a
        // fragment.
        if (base->opaque_path && c != '#') return std::unexpected(UrlError::RelativeUrlWithCannotBeABaseBase);
        if (base->opaque_path) {
          url.scheme = base->scheme;
          url.opaque_path = true;
          url.path_text = base->path_text;
          url.query = base->query;
          url.fragment = "";
          state = State::Fragment;
        } else if (base->scheme != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;
      case State::SpecialRelativeOrAuthority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;
      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::Relative:
        url.scheme = base->scheme;
        if (c == '/' || (url.is_special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          // Takes everything from the base first and then drops what the reference replaces. An
          // empty reference keeps path and query, ?x replaces the query, and other text also
          // removes the last segment: c against /a/b gives /a/c.
          copy_authority(url, *base);
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            shorten_path(url);
            state = State::Path;
            --p;
          }
        }
        break;
      case State::RelativeSlash:
        if (special && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          copy_authority(url, *base);
          state = State::Path;
          --p;
        }
        break;
      case State::SpecialAuthoritySlashes:
        // Both branches lead to the same state, because a wrong number of slashes is accepted
        // after a special scheme: without a base, https:a and https:/a both have the host a.
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        break;
      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;
      case State::Authority:
        if (c == '@') {
          // The last @ divides the user from the host, so an earlier one is put back in encoded
          // form: a@b@c has the user a%40b and the host c.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char ch : buffer) {
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, static_cast<unsigned char>(ch),
                           Set::Userinfo);
          }
          buffer.clear();
        } else if (end_of_authority) {
          if (at_sign_seen && buffer.empty()) return std::unexpected(UrlError::EmptyHost);
          // Now it is known that the buffer held host and port and not a user, so the index
          // returns to its first character; the extra 1 offsets the loop's ++p.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::Host:
        // Colons inside brackets belong to the IPv6 address and do not start a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::unexpected(UrlError::EmptyHost);
          set_host(url, QIV_URL_HOST(parse_host(buffer, !special)));
          buffer.clear();
          state = State::Port;
        } else if (end_of_authority) {
          --p;
          if (special && buffer.empty()) return std::unexpected(UrlError::EmptyHost);
          set_host(url, QIV_URL_HOST(parse_host(buffer, !special)));
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;
      case State::Port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (end_of_authority) {
          if (!buffer.empty()) {
            std::uint64_t port = 0;
            for (char ch : buffer) {
              port = port * 10 + static_cast<std::uint64_t>(ch - '0');
              // Checked after each digit, so the number cannot overflow however long it is, and
              // leading zeros do no harm.
              if (port > 65535) return std::unexpected(UrlError::InvalidPort);
            }
            url.port = static_cast<std::uint16_t>(port);
            // The scheme's default port is not stored, so an https address with :443 and one
            // without it give the same text.
            if (url.port == default_port(url.scheme)) url.port.reset();
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return std::unexpected(UrlError::InvalidPort);
        }
        break;
      case State::File:
        url.scheme = "file";
        url.host_kind = HostKind::Empty;
        url.host.clear();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base != nullptr && base->scheme == "file") {
          copy_authority(url, *base);
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            // A reference that starts with a drive letter replaces the base's whole path, not just
            // its last segment.
            if (!starts_with_windows_drive_letter(rest(p))) {
              shorten_path(url);
            } else {
              url.path.clear();
            }
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base != nullptr && base->scheme == "file") {
            copy_authority(url, *base);
            // A path from the root stays on the base's drive: /x against a file base on C: gives
            // /C:/x, unless the reference names a drive itself.
            if (!starts_with_windows_drive_letter(rest(p)) && !base->path.empty() &&
                normalized_windows_drive_letter(base->path[0])) {
              url.path.push_back(base->path[0]);
            }
          }
          state = State::Path;
          --p;
        }
        break;
      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (windows_drive_letter(buffer)) {
            state = State::Path;  // the buffer becomes the path's first segment
          } else if (buffer.empty()) {
            url.host_kind = HostKind::Empty;
            url.host.clear();
            state = State::PathStart;
          } else {
            Host host = QIV_URL_HOST(parse_host(buffer, false));
            // localhost in a file URL is stored as the empty host, so both spellings give the same
            // text.
            if (host.text == "localhost") host = Host{HostKind::Empty, "", 0, {}};
            set_host(url, std::move(host));
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::PathStart:
        // A special URL goes on to Path even at the end of the input, where an empty segment is
        // pushed, so a bare host gets the path /.
        if (special) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;
      case State::Path:
        if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special && c == '\\');
          if (double_dot(buffer)) {
            shorten_path(url);
            // A dot segment at the end still leaves a closing slash, by way of an empty last
            // segment: /a/b/.. becomes /a/.
            if (!slash) url.path.emplace_back();
          } else if (single_dot(buffer)) {
            if (!slash) url.path.emplace_back();
          } else {
            // C| is stored as C:, the form shorten_path looks for when it protects the drive.
            if (url.scheme == "file" && url.path.empty() && windows_drive_letter(buffer)) buffer[1] = ':';
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), Set::Path);
        }
        break;
      case State::OpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          append_encoded(url.path_text, static_cast<unsigned char>(c), Set::C0);
        }
        break;
      case State::Query:
        if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          append_encoded(*url.query, static_cast<unsigned char>(c), special ? Set::SpecialQuery : Set::Query);
        }
        break;
      case State::Fragment:
        if (c != kEof) append_encoded(*url.fragment, static_cast<unsigned char>(c), Set::Fragment);
        break;
    }
    if (p >= size) break;
  }
  return url;
}

#undef QIV_URL_HOST

}  // namespace qiv::tools::web
