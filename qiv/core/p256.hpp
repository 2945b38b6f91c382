// A P-256 public key from its uncompressed point (0x04, x, y: 65 bytes),
// for the ES256 checks of pairing tokens and the Web Push key agreement.
//
//   auto key = p256_public_key(point);   // nullptr: not a point of the curve
//   EVP_PKEY_derive_set_peer(ctx, key.get());
#pragma once

#include <cstdint>
#include <memory>
#include <span>

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace qiv {

struct EvpPkeyFree {
  void operator()(evp_pkey_st* key) const;
};
using EvpPkey = std::unique_ptr<evp_pkey_st, EvpPkeyFree>;

// None when the bytes are not a point of the curve (OpenSSL checks it).
EvpPkey p256_public_key(std::span<const std::uint8_t> point);

}  // namespace qiv
