#include "qiv/core/records/uuid.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <span>
#include <string>

#include "qiv/core/digest.hpp"
#include "qiv/core/error.hpp"

namespace qiv {

namespace {

// The kernel's generator, asked directly: the program's first identifiers
// are made while it starts, and a crypto library's generator would be set
// up (its configuration read, its providers loaded and kept resident) for
// sixteen bytes.
void fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("the random generator failed");
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  fill_random(bytes);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string hex = to_hex(bytes);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20);
}

std::string new_uuid_v4_hex() {
  std::string id = new_uuid_v4();
  std::erase(id, '-');
  return id;
}

namespace {

bool hex_digits(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

bool uuid_text(std::string_view text) {
  if (text.starts_with("urn:uuid:")) {
    text.remove_prefix(9);
  } else if (text.starts_with('{') && text.ends_with('}')) {
    text = text.substr(1, text.size() - 2);
  } else if (text.size() == 32) {
    return hex_digits(text);
  }
  if (text.size() != 36) return false;
  for (const std::size_t at : {8U, 13U, 18U, 23U}) {
    if (text[at] != '-') return false;
  }
  return hex_digits(text.substr(0, 8)) && hex_digits(text.substr(9, 4)) && hex_digits(text.substr(14, 4)) &&
         hex_digits(text.substr(19, 4)) && hex_digits(text.substr(24));
}

}  // namespace qiv
