/*
 * Checks a signed pairing token and accepts its id once. PairingVerifier::verify splits the token,
 * reads the header, gets the public key for its kid, checks the signature, then reads and checks
 * the claims and last records the id as used. Keys come from a cache that key_for refills through
 * fetch and jwks_to_keys. The cache and the map of used ids are shared by concurrent callers, each
 * under its own lock; key_for releases the first before note_used takes the second, so the two are
 * not held together.
 */
#include "qiv/account/pairing_verifier.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "qiv/account/limits.hpp"
#include "qiv/account/web_url.hpp"
#include "qiv/core/base64.hpp"
#include "qiv/core/json.hpp"
#include "qiv/core/p256.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/core/text.hpp"
#include "qiv/model/http/http_client.hpp"

namespace qiv::account {
namespace {

namespace http = qiv::model::http;
using Instant = Clock::Instant;

// The header's typ and the claims are compared with these byte for byte. The audience is the
// prefix followed by the route id: route "r1" needs "urn:qiv:runtime:r1".
constexpr std::string_view kAssertionType = "qiv-runtime-pair+jwt";
constexpr std::string_view kAudiencePrefix = "urn:qiv:runtime:";
constexpr std::string_view kAuthorizedParty = "qiv-ios";
constexpr std::string_view kScope = "runtime.pair";

// Tests against max - b, which cannot wrap, instead of adding first. With a = max - 2 and b = 5, a
// is above max - 5, so the result is max rather than 2.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Empty text fails as well; the length is in bytes, not characters.
bool length_within(std::string_view text, std::size_t max) { return !text.empty() && text.size() <= max; }

// https, or http on a loopback host; a host and nothing but a path besides.
std::optional<WebUrl> pairing_url_parse(std::string_view text) {
  auto url = parse_web_url(text);
  if (!url) return std::nullopt;
  const bool scheme_ok = url->scheme == "https" || (url->scheme == "http" && url->loopback);
  if (!scheme_ok || url->host.empty() || url->credentials || url->query || url->fragment) return std::nullopt;
  return *url;
}

// Bad base64url and an unreadable record both give nullopt, which verify reports as Malformed. The
// record owns its strings, so it may outlive the decoded bytes.
template <typename T>
std::optional<T> read_segment(std::string_view segment) {
  auto bytes = base64url_decode(segment);
  if (!bytes) return std::nullopt;
  auto read = rec::read_text<T>(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!read) return std::nullopt;
  return std::move(*read);
}

// RFC 7515 4.1.11: a recipient must refuse a token whose "crit" names an
// extension it does not understand, and this verifier understands none.
bool names_critical_extensions(std::string_view header_text) {
  // The Header record skips members it does not name, so the text is parsed again as plain JSON to
  // look for this one. Its presence is enough, whatever its value.
  auto parsed = parse_json(header_text);
  return parsed && parsed->is_object() && parsed->contains("crit");
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};

// JWS carries r and s as 32 bytes each; OpenSSL verifies their DER form.
// Anything but those 64 bytes (a DER signature among them) fails.
bool es256_verify(const PairingKey& point, std::string_view signing_input, const std::vector<std::uint8_t>& signature) {
  // Must come before the two 32-byte reads below, which rely on the length.
  if (signature.size() != 64) return false;
  auto key = p256_public_key(point);
  if (!key) return false;
  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes over r and s only when it succeeds. On this path they still belong to
  // this function and are freed by hand; BN_free accepts null. After success sig frees them, and a
  // second free here would corrupt memory.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  // A null pointer makes i2d_ECDSA_SIG allocate the buffer itself, which then has to be released
  // with OPENSSL_free.
  unsigned char* der = nullptr;
  const int der_size = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_size <= 0) return false;
  const std::unique_ptr<unsigned char, void (*)(unsigned char*)> der_owner(
      der, [](unsigned char* p) { OPENSSL_free(p); });
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
  // Only 1 means a match; 0 (mismatch) and negative values (errors) both count as a failed
  // signature.
  return EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(der_size),
                          reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) == 1;
}

// Byte 0 is the 0x04 mark, x fills bytes 1 to 32 and y bytes 33 to 64, 65 in all. The size checks
// keep the copies inside the array.
std::optional<PairingKey> point_of(std::string_view x, std::string_view y) {
  auto xs = base64url_decode(x);
  if (!xs || xs->size() != 32) return std::nullopt;
  auto ys = base64url_decode(y);
  if (!ys || ys->size() != 32) return std::nullopt;
  PairingKey key{};
  key[0] = 0x04;
  std::ranges::copy(*xs, key.begin() + 1);
  std::ranges::copy(*ys, key.begin() + 33);
  return key;
}

// alg and use may be missing, but when given they must fit ES256 signing.
bool usable(const Jwk& key) {
  return key.kty == "EC" && key.crv == "P-256" && length_within(key.kid, kKidMaxBytes) &&
         (!key.alg || *key.alg == "ES256") && (!key.use || *key.use == "sig");
}

// False when the event has not happened yet. The end is excluded: for an event at 100 s and a span
// of 60 s, 159 s is within and 160 s is not.
bool within(std::optional<Instant> at, Instant now, std::chrono::seconds span) { return at && now - *at < span; }

}  // namespace

std::expected<PairingKeys, PairingError> jwks_to_keys(std::string_view body) {
  auto set = rec::read_text<Jwks>(body);
  if (!set || set->keys.size() > kKeySetMaxKeys) return std::unexpected(PairingError::KeysUnavailable);
  PairingKeys keys;
  for (const auto& key : set->keys) {
    // Skipping comes before the coordinates are decoded and the kid is compared, so a key of
    // another kind cannot refuse the set through its x, y or a shared kid.
    if (!usable(key)) continue;
    auto point = point_of(key.x, key.y);
    if (!point || keys.contains(key.kid)) return std::unexpected(PairingError::KeysUnavailable);
    keys.emplace(key.kid, *point);
  }
  return keys;
}

struct PairingVerifier::State {
  std::string issuer;
  std::string jwks_url;
  http::Options http;
  std::shared_ptr<const Clock> clock;

  // Three separate times, because a good fetch, a failed one and one made for an unheld kid limit
  // later fetches differently.
  struct KeyCache {
    PairingKeys keys;
    // Start of the last successful fetch; it decides whether the keys are fresh.
    std::optional<Instant> fetched_at;
    // End of the last fetch, successful or not.
    std::optional<Instant> attempted_at;
    // End of the last fetch made for a kid the cache did not hold; key_for clears it when that
    // fetch filled an empty cache and found the kid.
    std::optional<Instant> unknown_fetched_at;
  };
  // The locks and what they guard are mutable because verify is const yet updates both.
  mutable CancellableMutex keys_lock;
  mutable KeyCache cache;  // under keys_lock
  mutable CancellableMutex used_lock;
  mutable std::map<std::string, std::uint64_t, std::less<>> used;  // jti -> exp, under used_lock

  std::expected<PairingKeys, PairingError> fetch(std::stop_token stop) const {
    http::Request request;
    request.url = jwks_url;
    auto opened = http::open(request, http, stop);
    if (!opened) return std::unexpected(PairingError::KeysUnavailable);
    if (opened->status() >= 400 && opened->status() <= 599) return std::unexpected(PairingError::KeysUnavailable);
    // An early way out. A missing or unreadable length is let through, since the loop below counts
    // the real bytes.
    if (auto declared = opened->headers().get("content-length")) {
      auto length = parse_u64_plus(*declared);
      if (length && *length > kKeySetMaxBytes) return std::unexpected(PairingError::KeysUnavailable);
    }
    std::string body;
    while (true) {
      auto chunk = opened->next_chunk();
      if (!chunk) return std::unexpected(PairingError::KeysUnavailable);
      if (!*chunk) break;
      // Checked before appending, so body stays within the limit: 1,048,000 bytes held plus a
      // chunk of 600 makes 1,048,600, above 1,048,576, and is refused.
      if (body.size() + (*chunk)->size() > kKeySetMaxBytes) return std::unexpected(PairingError::KeysUnavailable);
      body += **chunk;
    }
    return jwks_to_keys(body);
  }

  std::expected<PairingKey, PairingError> key_for(std::string_view kid, std::stop_token stop) const {
    auto held = keys_lock.acquire(stop);
    if (!held) return std::unexpected(PairingError::KeysUnavailable);
    // Read after the wait for the lock, which may have lasted as long as another caller's fetch.
    const Instant now = clock->now();
    // Returns a copy, so the key stays valid once the lock is released and the map is replaced.
    // Used both before and after a fetch.
    auto found = [&]() -> std::optional<PairingKey> {
      auto at = cache.keys.find(kid);
      if (at == cache.keys.end()) return std::nullopt;
      return at->second;
    };
    // Fresh keys answer at once; an unheld kid goes on to a fetch unless one was made for such a
    // kid under 5 s ago. Stale keys are not handed out. Say the set dates from 0 s and a refetch
    // fails at 61 s: at 63 s a held kid gets KeysUnavailable and an unheld one UnknownKey, and
    // from 66 s a fetch is tried again.
    if (within(cache.fetched_at, now, kKeysFreshFor)) {
      if (auto key = found()) return *key;
      if (within(cache.unknown_fetched_at, now, kKeysBackOff)) return std::unexpected(PairingError::UnknownKey);
    } else if (within(cache.attempted_at, now, kKeysBackOff)) {
      return std::unexpected(found() ? PairingError::KeysUnavailable : PairingError::UnknownKey);
    }
    // Both facts describe the cache before the fetch, so they must be taken before the map is
    // replaced.
    const bool had_any = !cache.keys.empty();
    const bool had_kid = found().has_value();
    if (!had_kid && within(cache.unknown_fetched_at, now, kKeysBackOff)) {
      return std::unexpected(PairingError::UnknownKey);
    }
    auto fetched = fetch(stop);
    // The clock is read again because a fetch can take up to 10 s; counted from now, the 5 s
    // back-off could be over before the fetch ended. Set before the result is looked at, so
    // failures count too.
    cache.attempted_at = clock->now();
    if (!had_kid) cache.unknown_fetched_at = clock->now();
    // The old keys and fetched_at stay, so a failed fetch for an unheld kid leaves fresh keys in
    // use.
    if (!fetched) return std::unexpected(fetched.error());
    cache.keys = std::move(*fetched);
    // Uses the time before the request, so the duration of the fetch counts towards the 60 s.
    cache.fetched_at = now;
    auto key = found();
    if (!key) return std::unexpected(PairingError::UnknownKey);
    // Filling an empty cache does not count against later unknown kids.
    if (!had_any) cache.unknown_fetched_at.reset();
    return *key;
  }

  std::expected<void, PairingError> check_claims(const Claims& c, std::string_view route_id,
                                                 std::string_view owner_subject) const {
    const std::uint64_t now = clock->unix_ms() / 1000;
    // The order of the time checks matters: iat <= exp must hold before exp - iat, which would
    // wrap otherwise. With now = 1000, iat may be at most 1005 and exp must lie in 1001 to 1065.
    // An iat of 990 with an exp of 1060 is refused, since 70 s is longer than 65.
    const bool ok = c.iss == issuer && c.aud == std::string(kAudiencePrefix) + std::string(route_id) &&
                    c.sub == owner_subject && c.azp == kAuthorizedParty && c.scope == kScope &&
                    c.route_id == route_id && length_within(c.jti, kJtiMaxBytes) &&
                    c.iat <= saturating_add(now, kIssuedAheadSeconds) && c.iat <= c.exp && now < c.exp &&
                    c.exp - c.iat <= kAssertionLifeSeconds && c.exp <= saturating_add(now, kAssertionLifeSeconds);
    if (!ok) return std::unexpected(PairingError::InvalidClaims);
    return {};
  }

  std::expected<void, PairingError> note_used(const Claims& c, std::stop_token stop) const {
    const std::uint64_t now = clock->unix_ms() / 1000;
    auto held = used_lock.acquire(stop);
    // Stopped before the id was noted: nothing was accepted.
    if (!held) return std::unexpected(PairingError::KeysUnavailable);
    // Purging here keeps the map from growing without end. An id with exp 1060 goes at 1060, the
    // second from which check_claims refuses that assertion as expired.
    std::erase_if(used, [&](const auto& entry) { return entry.second <= now; });
    // Lookup and insert happen under one hold of the lock, so of two simultaneous calls with the
    // same id one gets AlreadyUsed.
    if (used.contains(c.jti)) return std::unexpected(PairingError::AlreadyUsed);
    used.emplace(c.jti, c.exp);
    return {};
  }
};

PairingVerifier::PairingVerifier(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because the header leaves State incomplete, and unique_ptr needs the full type to
// delete it.
PairingVerifier::~PairingVerifier() = default;

std::expected<std::shared_ptr<PairingVerifier>, PairingError> PairingVerifier::create(std::string issuer,
                                                                                    std::string jwks_url) {
  return create(std::move(issuer), std::move(jwks_url), Options{});
}

std::expected<std::shared_ptr<PairingVerifier>, PairingError> PairingVerifier::create(std::string issuer,
                                                                                    std::string jwks_url,
                                                                                    Options options) {
  // The issuer is stored as given and compared exactly with iss, so stray whitespace would make
  // every assertion fail later; it is refused at creation instead.
  if (trim_unicode_whitespace(issuer) != issuer) return std::unexpected(PairingError::NotConfigured);
  auto issuer_url = pairing_url_parse(issuer);
  if (!issuer_url) return std::unexpected(PairingError::NotConfigured);
  auto keys_url = pairing_url_parse(jwks_url);
  if (!keys_url) return std::unexpected(PairingError::NotConfigured);
  // The paths may differ, but the keys must come from the issuer's own scheme, host and port.
  if (issuer_url->scheme != keys_url->scheme || issuer_url->host != keys_url->host ||
      issuer_url->port != keys_url->port) {
    return std::unexpected(PairingError::NotConfigured);
  }
  auto state = std::make_unique<State>();
  state->issuer = std::move(issuer);
  state->jwks_url = std::move(jwks_url);
  state->http.total_timeout = kKeysFetchLimit;
  state->http.ca_file = options.ca_file ? std::optional(options.ca_file->string()) : std::nullopt;
  // A null clock in the options falls back to the system clock.
  state->clock = options.clock ? std::move(options.clock) : system_clock();
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<PairingVerifier>(new PairingVerifier(std::move(state)));
}

std::expected<VerifiedAssertion, PairingError> PairingVerifier::verify(std::string_view assertion,
                                                                       std::string_view route_id,
                                                                       std::string_view owner_subject,
                                                                       std::stop_token stop) const {
  const State& s = *state_;
  if (!length_within(assertion, kAssertionMaxBytes)) return std::unexpected(PairingError::Malformed);
  const auto first_dot = assertion.find('.');
  // Without a first dot the second search is skipped, because npos + 1 would wrap to 0 and start
  // over. Exactly two dots are required: "aa.bbb.c" has them at 2 and 6, which gives the claims
  // part 6 - 2 - 1 = 3 bytes.
  const auto second_dot = first_dot == std::string_view::npos ? first_dot : assertion.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos || assertion.find('.', second_dot + 1) != std::string_view::npos) {
    return std::unexpected(PairingError::Malformed);
  }
  const std::string_view header_part = assertion.substr(0, first_dot);
  const std::string_view claims_part = assertion.substr(first_dot + 1, second_dot - first_dot - 1);
  const std::string_view signature_part = assertion.substr(second_dot + 1);

  const auto header_bytes = base64url_decode(header_part);
  if (!header_bytes) return std::unexpected(PairingError::Malformed);
  const std::string_view header_text(reinterpret_cast<const char*>(header_bytes->data()), header_bytes->size());
  auto header = rec::read_text<Header>(header_text);
  if (!header) return std::unexpected(PairingError::Malformed);
  if (names_critical_extensions(header_text)) return std::unexpected(PairingError::InvalidClaims);
  // An absent typ compares unequal and is refused. Fixing alg here means the token cannot choose
  // another algorithm.
  if (header->alg != "ES256" || header->typ != kAssertionType || !length_within(header->kid, kKidMaxBytes)) {
    return std::unexpected(PairingError::InvalidClaims);
  }
  // May wait for the lock and the network, so the checks that need neither come first and a
  // misshapen token costs no fetch.
  auto key = s.key_for(header->kid, stop);
  if (!key) return std::unexpected(key.error());
  auto signature = base64url_decode(signature_part);
  if (!signature) return std::unexpected(PairingError::Malformed);
  // The signature covers the first two parts as sent, dot included, so the original text is used
  // and not a re-encoding.
  if (!es256_verify(*key, assertion.substr(0, second_dot), *signature)) {
    return std::unexpected(PairingError::InvalidSignature);
  }
  // Claims are decoded after the signature holds, so unsigned content is not interpreted.
  auto claims = read_segment<Claims>(claims_part);
  if (!claims) return std::unexpected(PairingError::Malformed);
  if (auto checked = s.check_claims(*claims, route_id, owner_subject); !checked) {
    return std::unexpected(checked.error());
  }
  // Comes last, so an assertion refused by an earlier check does not use up its id.
  if (auto noted = s.note_used(*claims, stop); !noted) return std::unexpected(noted.error());
  return VerifiedAssertion{.sub = claims->sub, .jti = claims->jti, .exp = claims->exp};
}

}  // namespace qiv::account
