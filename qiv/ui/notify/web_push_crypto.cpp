/*
 * Encrypts push messages, signs VAPID tokens and keeps the signing key on disk, with OpenSSL doing
 * the primitives. A message takes a fresh P256Key, whose agreement with the device's public key
 * feeds a chain of HKDF steps that yields the AES-GCM key and nonce. A token takes the long-lived
 * P256Key, which push_key_load_or_create reads or makes, and signs claims naming the endpoint's
 * origin. Endpoint parsing is shared by the token's audience and the check for known services, so
 * both judge a URL by the same rules. Failures come back as values, and OpenSSL objects are held
 * by owning pointers across the early returns.
 */
#include "qiv/ui/notify/web_push_crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <array>
#include <boost/url/parse.hpp>
#include <cstring>
#include <vector>

#include "qiv/core/base64.hpp"
#include "qiv/core/digest.hpp"
#include "qiv/core/json.hpp"
#include "qiv/core/owned_file.hpp"
#include "qiv/core/p256.hpp"

namespace qiv::ui {

namespace {

// OpenSSL's own name for P-256. from_pkcs8 compares a loaded key's group name with this text, so
// an alias such as P-256 here would make it refuse good keys.
constexpr const char* kCurve = "prime256v1";

// These deleters give each OpenSSL type its matching free function, so that the functions below
// can return at any failed step without releasing things by hand.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct KdfFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};

using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The pointer looks into the view's own memory and is not zero-terminated, so it must be used with
// the view's size and while the underlying text lives.
const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The string is a plain byte container here: zero bytes are kept, because the copy goes by the
// range and not by a terminator.
std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The uncompressed public point of an EC key.
std::optional<std::string> public_point_of(EVP_PKEY* key) {
  // An uncompressed point is 0x04, then x and y of 32 bytes each: 1 + 32 + 32 = 65. A compressed
  // one has 33 bytes and is turned away by the size test, so callers can join the result into
  // fixed layouts.
  std::array<unsigned char, 65> point{};
  std::size_t size = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &size) != 1 ||
      size != point.size() || point[0] != 0x04) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(point.data()), size);
}

// HKDF-SHA256 (extract and expand) of `length` bytes.
std::optional<std::string> hkdf(std::string_view salt, std::string_view ikm, std::string_view info,
                                std::size_t length) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return std::nullopt;
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return std::nullopt;
  // A writable array, because the parameter constructor takes a non-const char pointer; the length
  // 0 given with it makes OpenSSL measure the string.
  char digest[] = "SHA256";
  // The parameters only point at the caller's buffers, which therefore must live until the derive
  // call returns. The const_casts satisfy the constructor's signature; the derivation reads these
  // inputs and does not write them.
  const std::array<OSSL_PARAM, 5> params = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  std::string out(length, '\0');
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(), params.data()) != 1) {
    return std::nullopt;
  }
  return out;
}

// Only the encoding is checked here; whether the decoded key is a point on the curve is found out
// later, in agree(). The word in what completes the sentence, as in "the device's key is not
// unpadded base64url".
std::expected<std::string, std::string> decode_key_text(std::string_view text, std::string_view what) {
  auto bytes = base64url_decode(text);
  if (!bytes) return std::unexpected("the device's " + std::string(what) + " is not unpadded base64url");
  return as_text(*bytes);
}

}  // namespace

// Keeps the OpenSSL type out of the header. Copies of a P256Key share one Held, and with it one
// EVP_PKEY, which is freed when the last copy goes.
struct P256Key::Held {
  Pkey key;
};

std::expected<P256Key, std::string> P256Key::generate() {
  EVP_PKEY* raw = EVP_EC_gen(kCurve);
  if (raw == nullptr) return std::unexpected("no key");
  // Ownership is taken before the point is read, so a failure there still frees the key.
  Pkey key(raw);
  auto point = public_point_of(key.get());
  if (!point) return std::unexpected("no key");
  return P256Key(std::make_shared<Held>(Held{std::move(key)}), std::move(*point));
}

std::expected<P256Key, std::string> P256Key::from_raw(std::string_view scalar, std::string_view point) {
  std::unique_ptr<BIGNUM, BnFree> priv(BN_bin2bn(bytes_of(scalar), static_cast<int>(scalar.size()), nullptr));
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> build(OSSL_PARAM_BLD_new());
  // Both sizes are fixed: a scalar with its leading zero cut off, 31 bytes long, is refused rather
  // than padded. The builder keeps references to the number and the texts, so priv and point must
  // stay alive until OSSL_PARAM_BLD_to_param has run.
  if (scalar.size() != 32 || point.size() != 65 || !priv || !build ||
      OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurve, 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return std::unexpected("no key");
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(build.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  // Starting from null makes EVP_PKEY_fromdata allocate the key; the Pkey in the return statement
  // then takes it over.
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return std::unexpected("no key");
  }
  return P256Key(std::make_shared<Held>(Held{Pkey(raw)}), std::string(point));
}

std::expected<P256Key, std::string> P256Key::from_pkcs8(std::string_view der) {
  // The DER reader moves this pointer past what it has read. If 138 bytes form the key and 140
  // were given, it stops two short of the end, and the comparison below refuses the trailing
  // bytes.
  const unsigned char* at = bytes_of(der);
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &at, static_cast<long>(der.size())));
  if (!info || at != bytes_of(der) + der.size()) return std::unexpected("the push key is not a PKCS#8 key");
  Pkey key(EVP_PKCS82PKEY(info.get()));
  // PKCS#8 can wrap other kinds of key, such as RSA, so the type is tested first and the curve
  // next; a P-384 key passes this test and fails the group name below.
  if (!key || EVP_PKEY_is_a(key.get(), "EC") != 1) return std::unexpected("the push key is not a P-256 key");
  std::array<char, 32> group{};
  std::size_t size = 0;
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group.data(), group.size(), &size) != 1 ||
      std::string_view(group.data(), size) != kCurve) {
    return std::unexpected("the push key is not a P-256 key");
  }
  auto point = public_point_of(key.get());
  if (!point) return std::unexpected("the push key is not a P-256 key");
  return P256Key(std::make_shared<Held>(Held{std::move(key)}), std::move(*point));
}

std::expected<std::string, std::string> P256Key::pkcs8() const {
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> info(EVP_PKEY2PKCS8(held_->key.get()));
  if (!info) return std::unexpected("the push key could not be written");
  // With a null pointer here the encoder allocates the buffer itself and leaves der at its start,
  // so this function has to free it.
  unsigned char* der = nullptr;
  const int size = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  if (size <= 0) return std::unexpected("the push key could not be written");
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
  // The buffer holds the private key, so it is wiped before its memory goes back to the allocator.
  OPENSSL_clear_free(der, static_cast<std::size_t>(size));
  return out;
}

std::expected<std::string, std::string> P256Key::sign(std::string_view bytes) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  // The first EVP_DigestSign call has no output buffer and reports only the largest size, 72 bytes
  // for P-256. The second writes the signature and lowers size to its true length, often 70 or 71,
  // which the DER parser must be given.
  std::size_t size = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, held_->key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &size, bytes_of(bytes), bytes.size()) != 1) {
    return std::unexpected("could not sign");
  }
  std::vector<unsigned char> der(size);
  if (EVP_DigestSign(md.get(), der.data(), &size, bytes_of(bytes), bytes.size()) != 1) {
    return std::unexpected("could not sign");
  }
  // JOSE carries r and s as two fixed 32-byte numbers, not OpenSSL's DER.
  const unsigned char* at = der.data();
  std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(size)));
  if (!sig) return std::unexpected("could not sign");
  std::string raw(64, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  // Padding on the left keeps each number in its own half: an r of 31 significant bytes is written
  // as 00 and those 31, so s still begins at byte 32. The numbers are borrowed from sig and are
  // not freed here.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out + 32, 32) != 32) {
    return std::unexpected("could not sign");
  }
  return raw;
}

std::expected<std::string, std::string> P256Key::agree(std::string_view point) const {
  // The length is tested before the bytes are handed on, and a null peer stands for both a wrong
  // length and a refused point.
  EvpPkey peer = point.size() == 65 ? p256_public_key(std::span<const std::uint8_t>(bytes_of(point), point.size()))
                                    : nullptr;
  if (!peer) return std::unexpected("the device's key is not a P-256 key");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, held_->key.get(), nullptr));
  std::size_t size = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &size) != 1) {
    return std::unexpected("the device's key is not a P-256 key");
  }
  // The browser reaches the same 32 bytes from its own private key and the one-time public key
  // sent in the body, so the secret itself never travels.
  std::string secret(size, '\0');
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(secret.data()), &size) != 1 || size != 32) {
    return std::unexpected("the device's key is not a P-256 key");
  }
  return secret;
}

// Does the whole encryption for a given key and salt. The same pair must not serve two different
// messages, since it would repeat the AES-GCM key and nonce; web_push_encrypt makes a new pair
// each time.
std::expected<std::string, std::string> web_push_encrypt_with(std::string_view p256dh, std::string_view auth,
                                                              std::string_view payload, const P256Key& one_time,
                                                              std::string_view salt) {
  auto device_key = decode_key_text(p256dh, "key");
  if (!device_key) return std::unexpected(std::move(device_key).error());
  auto auth_secret = decode_key_text(auth, "secret");
  if (!auth_secret) return std::unexpected(std::move(auth_secret).error());
  auto shared = one_time.agree(*device_key);
  if (!shared) return std::unexpected(std::move(shared).error());
  // The sealed record takes 17 bytes beyond the payload, one delimiter and a 16-byte tag, so a
  // limit above 4,079 would overrun the record size of 4,096 announced in the body.
  if (payload.size() > kPushPayloadMaxBytes) return std::unexpected("a notification is too long");

  // RFC 8291 section 3.4: the key info binds both public keys to the secret.
  std::string key_info = "WebPush: info";
  key_info.push_back('\0');
  // The order is the device's key, then the one-time key. The browser builds the same 144 bytes
  // (13 of text, a zero, 65 and 65), and swapping the keys would give it another secret.
  key_info += *device_key;
  key_info += one_time.public_point();
  const auto ikm = hkdf(*auth_secret, *shared, key_info, 32);
  // The zero byte belongs to the info text, so the lengths are given: 18 + 9 + 1 = 28 here and 18
  // + 5 + 1 = 24 for the nonce. A view made from the bare literal would stop before the zero.
  const auto cek = ikm ? hkdf(salt, *ikm, std::string_view("Content-Encoding: aes128gcm\0", 28), 16) : std::nullopt;
  // Each record's nonce is this value XORed with the record's number; the single record here is
  // number 0, so it is used unchanged.
  const auto nonce = ikm ? hkdf(salt, *ikm, std::string_view("Content-Encoding: nonce\0", 24), 12) : std::nullopt;
  if (!cek || !nonce) return std::unexpected("key");

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  // Initialised in two steps, because the nonce length can be set only once the cipher is chosen
  // and must be set before the nonce is given.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes_of(*cek), bytes_of(*nonce)) != 1) {
    return std::unexpected("key");
  }
  // One record, the last: the payload and the delimiter 0x02, no padding.
  std::string plain(payload);
  plain.push_back('\x02');
  // GCM output is as long as its input, and the tag follows it. A payload of 5 bytes gives 6 with
  // the delimiter and 22 sealed.
  std::string sealed(plain.size() + 16, '\0');
  int written = 0;
  int tail = 0;
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  // The tag exists only after EVP_EncryptFinal_ex, so it is fetched last and written right behind
  // the ciphertext.
  if (EVP_EncryptUpdate(ctx.get(), out, &written, bytes_of(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + written, &tail) != 1 ||
      static_cast<std::size_t>(written + tail) != plain.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out + plain.size()) != 1) {
    return std::unexpected("could not seal");
  }

  std::string body(salt);
  // The record size goes out most significant byte first: 4,096 becomes 00 00 10 00.
  for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<char>((kPushRecordSize >> shift) & 0xFF));
  // The key length has to fit in one byte, as 65 does. The header is then 16 + 4 + 1 + 65 = 86
  // bytes, and a payload of 5 makes a body of 108.
  body.push_back(static_cast<char>(one_time.public_point().size()));
  body += one_time.public_point();
  body += sealed;
  return body;
}

std::expected<std::string, std::string> web_push_encrypt(std::string_view p256dh, std::string_view auth,
                                                         std::string_view payload) {
  // The device's texts are checked before a key is made for them.
  auto device_key = decode_key_text(p256dh, "key");
  if (!device_key) return std::unexpected(std::move(device_key).error());
  auto auth_secret = decode_key_text(auth, "secret");
  if (!auth_secret) return std::unexpected(std::move(auth_secret).error());
  auto one_time = P256Key::generate();
  if (!one_time) return std::unexpected(std::move(one_time).error());
  std::array<unsigned char, 16> salt{};
  // On failure the array would still hold its initial zeros, so the result is tested before the
  // salt is used.
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return std::unexpected("no salt");
  return web_push_encrypt_with(p256dh, auth, payload, *one_time,
                               std::string_view(reinterpret_cast<const char*>(salt.data()), salt.size()));
}

namespace {

// host is what the list of known services is matched against; origin is what a token names as its
// audience.
struct HttpsHost {
  std::string host;
  std::string origin;
};

// Takes names only, so an IPv4 or IPv6 literal gives none, as does a relative reference or another
// scheme.
std::optional<HttpsHost> https_host_of(std::string_view endpoint) {
  auto url = boost::urls::parse_absolute_uri(endpoint);
  if (!url || url->scheme() != "https" || url->host_type() != boost::urls::host_type::name) return std::nullopt;
  std::string host = url->host();
  if (host.empty()) return std::nullopt;
  std::string origin = "https://" + host;
  if (url->has_port() && url->port() != "443") origin += ":" + std::string(url->port());
  return HttpsHost{std::move(host), std::move(origin)};
}

}  // namespace

std::optional<std::string> push_endpoint_origin(std::string_view endpoint) {
  auto parsed = https_host_of(endpoint);
  if (!parsed) return std::nullopt;
  return std::move(parsed->origin);
}

std::expected<std::string, std::string> vapid_authorization(const P256Key& key, std::string_view endpoint,
                                                            std::string_view subject, std::uint64_t now_s) {
  auto origin = push_endpoint_origin(endpoint);
  if (!origin) return std::unexpected("the endpoint is not a URL");
  const std::string header = base64url_encode(R"({"typ":"JWT","alg":"ES256"})");
  // The audience is the origin without the path, which would reveal the subscription. With now_s
  // at 1,000,000 the token expires at 1,043,200.
  const std::string claims =
      base64url_encode(print_json(Json{{"aud", *origin}, {"exp", now_s + kVapidLifetimeSeconds}, {"sub", subject}}));
  // The signature covers this exact text, dot included, so the same string is signed and sent;
  // printing the JSON a second time could differ and break it.
  const std::string input = header + "." + claims;
  auto signature = key.sign(input);
  if (!signature) return std::unexpected(std::move(signature).error());
  // k carries the public point with which the push service verifies the signature.
  return "vapid t=" + input + "." + base64url_encode(*signature) + ", k=" + base64url_encode(key.public_point());
}

bool is_known_push_service(std::string_view endpoint) {
  const auto parsed = https_host_of(endpoint);
  if (!parsed) return false;
  const std::string_view host = parsed->host;
  static constexpr std::array<std::string_view, 3> exact = {"fcm.googleapis.com", "updates.push.services.mozilla.com",
                                                            "push.services.mozilla.com"};
  static constexpr std::array<std::string_view, 2> suffixes = {".push.apple.com", ".notify.windows.com"};
  for (const std::string_view name : exact) {
    if (host == name) return true;
  }
  for (const std::string_view suffix : suffixes) {
    // The suffixes begin with a dot, so web.push.apple.com matches but xpush.apple.com does not.
    // The size test asks for at least one character before the dot.
    if (host.size() > suffix.size() && host.ends_with(suffix)) return true;
  }
  return false;
}

std::string push_topic(std::string_view notice_id) {
  const Digest32 digest = sha256_bytes(notice_id);
  // 24 bytes divide evenly by three, giving 32 characters, the most a Topic may have. Equal ids
  // give equal topics, so a newer message can replace one still waiting at the push service.
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), 24));
}

std::expected<P256Key, std::string> push_key_load_or_create(const std::filesystem::path& folder,
                                                            void (*before_publish)()) {
  const std::filesystem::path path = folder / kPushKeyFile;
  // Two openings at once must end with one key: the file only ever appears
  // whole, and the one that finds it there already reads the winner's.
  for (int round = 0; round < 2; ++round) {
    // There are two levels of result: an error means the read failed, while an empty optional
    // means there is no file yet and leads on to making one.
    auto text = read_owned_file(path, 4'096);
    if (!text) return std::unexpected("the push key could not be read: " + text.error().message);
    if (*text) {
      // Line ends at the end of the file are dropped before decoding, since they are not base64url
      // characters.
      std::string_view stored = **text;
      while (!stored.empty() && (stored.back() == '\n' || stored.back() == '\r')) stored.remove_suffix(1);
      auto der = base64url_decode(stored);
      // A damaged file ends the call instead of leading to a new key, because browser
      // subscriptions are bound to the public key they were made with.
      if (!der) return std::unexpected("the push key file is damaged");
      return P256Key::from_pkcs8(as_text(*der));
    }
    auto key = P256Key::generate();
    if (!key) return std::unexpected(std::move(key).error());
    auto der = key->pkcs8();
    if (!der) return std::unexpected(std::move(der).error());
    auto made = create_file_whole(path, base64url_encode(*der), before_publish);
    if (!made) return std::unexpected("the push key could not be made: " + made.error().message);
    // False means another opener put its file there first. The key made here is then dropped, and
    // the second round reads the one on disk.
    if (*made) return std::move(*key);
  }
  // Reached only if both rounds found no file to read and yet could not create one because it was
  // already there.
  return std::unexpected("the push key could not be read");
}

}  // namespace qiv::ui
