// The check of an account pairing assertion: a compact JWS (ES256) that the
// account service signs for one runtime's route and owner, checked against
// the key set the service publishes beside its issuer.
//
//   auto verifier = PairingVerifier::create(issuer, issuer + "/v1/runtime-pairing/jwks");
//   auto ok = (*verifier)->verify(bearer, route_id, owner_subject, stop);
//   // ok->sub, ok->jti, ok->exp; or one PairingError
//
// create makes no request. verify fetches the key set when it needs one and
// keeps it for 60 s; while the cache is stale, and for kids it does not
// hold, it fetches at most once per 5 s (a stale set only tells
// KeysUnavailable from UnknownKey, it never checks a signature). The keys
// lock is held across a fetch of up to 10 s, so verify blocks: call it from
// a worker, never from an I/O thread. An accepted assertion id is refused
// (AlreadyUsed) until its expiry has passed; the memory of used ids lives
// only as long as the verifier.
//
// Every refusal is one PairingError and nothing else: no transport or JSON
// text leaves the verifier.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/account/pairing_records.hpp"
#include "qiv/core/clock.hpp"

namespace qiv::account {

struct VerifiedAssertion {
  std::string sub;
  std::string jti;
  std::uint64_t exp = 0;  // seconds since the Unix epoch
  friend bool operator==(const VerifiedAssertion&, const VerifiedAssertion&) = default;
};

// An uncompressed P-256 point: 0x04, x, y.
using PairingKey = std::array<std::uint8_t, 65>;
using PairingKeys = std::map<std::string, PairingKey, std::less<>>;

// The usable keys of a key set body: keys of another type, curve, use or
// algorithm are skipped; more than 64 keys, an x or y that is not 32 bytes
// of unpadded base64url, a kid given twice, or a body that is no key set
// refuse the whole set (KeysUnavailable).
[[nodiscard]] std::expected<PairingKeys, PairingError> jwks_to_keys(std::string_view body);

class PairingVerifier {
 public:
  struct Options {
    // Monotonic time for the key cache, wall time for the claims.
    std::shared_ptr<const Clock> clock = system_clock();
    // Certificates that verify the key server instead of the system's
    // (tests only: a loopback https server with a test CA).
    std::optional<std::filesystem::path> ca_file{};
  };

  // NotConfigured unless the issuer is its own trimmed text, both URLs are
  // https (or http on a loopback host) with a host and no credentials,
  // query or fragment, and both have one origin.
  [[nodiscard]] static std::expected<std::shared_ptr<PairingVerifier>, PairingError> create(std::string issuer,
                                                                                          std::string jwks_url);
  [[nodiscard]] static std::expected<std::shared_ptr<PairingVerifier>, PairingError> create(std::string issuer,
                                                                                          std::string jwks_url,
                                                                                          Options options);
  ~PairingVerifier();

  // The assertion's subject, id and expiry, or the first refusal. A stop
  // requested while waiting for the keys or their fetch gives
  // KeysUnavailable.
  [[nodiscard]] std::expected<VerifiedAssertion, PairingError> verify(std::string_view assertion,
                                                                      std::string_view route_id,
                                                                      std::string_view owner_subject,
                                                                      std::stop_token stop = {}) const;

  struct State;

 private:
  explicit PairingVerifier(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qiv::account
