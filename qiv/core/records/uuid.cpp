#include "qiv/core/records/uuid.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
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

}  // namespace qiv
