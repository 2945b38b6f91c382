// The bodies of an account pairing: the key set the account service
// publishes and the segments of a pairing assertion (base64url text of the
// header and claims JSON). The first byte picks what the rest is. A key set
// that reads holds at most 64 keys with bounded ids, each a point OpenSSL
// is asked about; a segment that decodes encodes back to the same text; the
// header, claims and key set records round-trip as the record kit's do.
#include <span>
#include <string>

#include "fuzz/driver.hpp"
#include "fuzz/record_round_trip.hpp"
#include "qiv/account/limits.hpp"
#include "qiv/account/pairing_records.hpp"
#include "qiv/account/pairing_verifier.hpp"
#include "qiv/core/base64.hpp"
#include "qiv/core/p256.hpp"

namespace {

void key_set(std::string_view body) {
  auto keys = qiv::account::jwks_to_keys(body);
  if (!keys) {
    QIV_FUZZ_CHECK(keys.error() == qiv::account::PairingError::KeysUnavailable, "a key set refused for another reason");
    return;
  }
  qiv::fuzz::accepted();
  QIV_FUZZ_CHECK(keys->size() <= qiv::account::kKeySetMaxKeys, "a key set of more keys than allowed");
  for (const auto& [kid, point] : *keys) {
    QIV_FUZZ_CHECK(kid.size() <= qiv::account::kKidMaxBytes, "a key id past its bound: " + kid);
    (void)qiv::p256_public_key(point);
  }
}

void segment(std::string_view text) {
  auto bytes = qiv::base64url_decode(text);
  if (!bytes) return;
  qiv::fuzz::accepted();
  const std::string again =
      qiv::base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  QIV_FUZZ_CHECK(again == text, "a segment decodes to bytes that encode to other text: " + again);
}

constexpr qiv::fuzz::RoundTrip kReadings[] = {
    key_set,
    segment,
    qiv::fuzz::round_trip<qiv::account::Header>,
    qiv::fuzz::round_trip<qiv::account::Claims>,
    qiv::fuzz::round_trip<qiv::account::Jwks>,
};

}  // namespace

std::vector<std::string_view> qiv::fuzz::tokens() {
  auto out = json_tokens();
  for (std::string_view t :
       {"\"keys\":", "\"kty\":\"EC\"", "\"crv\":\"P-256\"", "\"kid\":", "\"x\":", "\"y\":", "\"alg\":\"ES256\"",
        "\"use\":\"sig\"", "\"typ\":", "\"iss\":", "\"aud\":", "\"sub\":", "\"azp\":", "\"scope\":", "\"route_id\":",
        "\"jti\":", "\"iat\":", "\"exp\":", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "-", "_", "=", "+", "/"}) {
    out.push_back(t);
  }
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  kReadings[data[0] % std::size(kReadings)](std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}
