// Digests: BLAKE3 (content addresses, content-derived ids, fingerprints) and
// SHA-256 (names and checks that other programs compute too).
//
// Hex texts are always lower-case. The streaming classes may be finished more
// than once; finishing does not end the stream, so more bytes may follow.
//
// Content-derived ids are a short prefix ("v1:", "ar-", "wr-", ...) and the
// BLAKE3 hex of the compact JSON text (print_json) of an array of values:
//   prefixed_digest("ar-", Json::array({project, name, 3}))
// The compact text is the whole contract: two values with the same printed
// text have the same digest, so callers build the array in the documented
// order and with the documented types (1 and 1.0 print differently).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "blake3.h"
#include "qiv/core/json.hpp"

namespace qiv {

using Digest32 = std::array<std::uint8_t, 32>;

// Two lower-case hex digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

// BLAKE3 of the bytes as 64 lower-case hex digits.
std::string blake3_hex(std::string_view bytes);

class Blake3 {
 public:
  Blake3();
  Blake3& update(std::string_view bytes);
  Digest32 finish_bytes() const;
  std::string finish_hex() const;

 private:
  blake3_hasher hasher_;
};

// SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);
Digest32 sha256_bytes(std::string_view bytes);

class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept = default;
  Sha256& operator=(Sha256&&) noexcept = default;
  ~Sha256();
  Sha256& update(std::string_view bytes);
  Digest32 finish_bytes() const;
  std::string finish_hex() const;

 private:
  struct Context;
  struct ContextDeleter {
    void operator()(Context* c) const;
  };
  std::unique_ptr<Context, ContextDeleter> ctx_;
};

// BLAKE3 hex of print_json(value).
std::string digest_of_json(const Json& value);

// prefix + digest_of_json(array).
std::string prefixed_digest(std::string_view prefix, const Json& array);

}  // namespace qiv
