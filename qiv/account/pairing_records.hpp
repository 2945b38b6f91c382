// The records of an account pairing assertion, a compact JSON Web Token
// (RFC 7519, signed per RFC 7515) whose keys the account service publishes
// as a JSON Web Key Set (RFC 7517), and the one error of every refusal.
//
// The four records are only read, through the record kit (keys in any
// order, a key given twice refused, the positional array form accepted):
//
//   auto header = qiv::rec::read_text<qiv::account::Header>(text);
//
// Every record skips members it does not name. The verifier refuses a header
// that carries "crit" (pairing_verify): RFC 7515 forbids ignoring it, and it
// understands no extension. A member such as "jku" is skipped and never read,
// so it cannot point the verifier at keys of the sender's choosing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/record.hpp"

namespace qiv::account {

struct Header {
  std::string alg;
  std::string kid;
  std::optional<std::string> typ;
  friend bool operator==(const Header&, const Header&) = default;
};

struct Claims {
  std::string iss;
  std::string aud;
  std::string sub;
  std::string azp;
  std::string scope;
  std::string route_id;
  std::string jti;
  std::uint64_t iat = 0;
  std::uint64_t exp = 0;
  friend bool operator==(const Claims&, const Claims&) = default;
};

struct Jwk {
  std::string kty;
  std::string crv;
  std::string kid;
  std::string x;
  std::string y;
  std::optional<std::string> alg;
  std::optional<std::string> use;
  friend bool operator==(const Jwk&, const Jwk&) = default;
};

struct Jwks {
  std::vector<Jwk> keys;
  friend bool operator==(const Jwks&, const Jwks&) = default;
};

// Every refusal of a pairing assertion, without detail of which check
// failed: a client learns no more than that it was refused.
enum class PairingError {
  NotConfigured,     // the verifier's settings are missing or unusable
  Malformed,         // the token cannot be taken apart or read
  InvalidClaims,     // a header or claim value the verifier refuses
  InvalidSignature,  // the signature does not verify
  KeysUnavailable,   // the key set cannot be fetched or read
  UnknownKey,        // the key set does not hold the token's key
  AlreadyUsed,       // the token's id was accepted before
};

// The text shown for the refusal ("the runtime pairing key is unknown").
std::string_view pairing_error_text(PairingError error);
// The value's name ("UnknownKey"), for logs and test output.
std::string_view pairing_error_name(PairingError error);

}  // namespace qiv::account

template <>
struct qiv::rec::Form<qiv::account::Header> {
  using T = qiv::account::Header;
  static constexpr std::string_view name = "Header";
  static constexpr auto fields =
      Table{required("alg", &T::alg), required("kid", &T::kid), optional("typ", &T::typ, always)};
};

template <>
struct qiv::rec::Form<qiv::account::Claims> {
  using T = qiv::account::Claims;
  static constexpr std::string_view name = "Claims";
  static constexpr auto fields =
      Table{required("iss", &T::iss),     required("aud", &T::aud),           required("sub", &T::sub),
            required("azp", &T::azp),     required("scope", &T::scope),       required("route_id", &T::route_id),
            required("jti", &T::jti),     required("iat", &T::iat),           required("exp", &T::exp)};
};

template <>
struct qiv::rec::Form<qiv::account::Jwk> {
  using T = qiv::account::Jwk;
  static constexpr std::string_view name = "Jwk";
  static constexpr auto fields =
      Table{required("kty", &T::kty), required("crv", &T::crv),          required("kid", &T::kid),
            required("x", &T::x),     required("y", &T::y),              optional("alg", &T::alg, always),
            optional("use", &T::use, always)};
};

template <>
struct qiv::rec::Form<qiv::account::Jwks> {
  using T = qiv::account::Jwks;
  static constexpr std::string_view name = "Jwks";
  static constexpr auto fields = Table{required("keys", &T::keys)};
};

// Compiled once, in pairing_records.cpp.
QIV_RECORD_OUT_OF_LINE(qiv::account::Header);
QIV_RECORD_OUT_OF_LINE(qiv::account::Claims);
QIV_RECORD_OUT_OF_LINE(qiv::account::Jwks);
