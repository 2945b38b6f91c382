// The cryptography of Web Push: message encryption (RFC 8291 with the
// aes128gcm coding of RFC 8188), the VAPID signature (RFC 8292, ES256) and
// the runtime's signing key in the file `push-key`.
//
//   auto body = web_push_encrypt(device.p256dh, device.auth, payload);
//   // salt(16) | 4096 (u32 BE) | 65 | one-time public key(65) | AES-128-GCM(payload | 0x02) | tag(16)
//   auto authorization = vapid_authorization(key, endpoint, subject, now_s);
//   // "vapid t=<JWT>, k=<public key>"
//
// Every failure is a short sentence (the texts the worker logs and the
// Failed outcome carries); none holds a key or a secret.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/ui/limits.hpp"

namespace qiv::ui {

inline constexpr std::uint32_t kPushRecordSize = 4'096;
// A VAPID token is good for 12 hours.
inline constexpr std::uint64_t kVapidLifetimeSeconds = 43'200;

// A P-256 key pair: the VAPID signing key, or the one-time key of a message.
class P256Key {
 public:
  // A fresh key from the system's generator; "no key" when that fails.
  [[nodiscard]] static std::expected<P256Key, std::string> generate();
  // The private scalar (32 bytes) and its uncompressed public point (65).
  [[nodiscard]] static std::expected<P256Key, std::string> from_raw(std::string_view scalar, std::string_view point);
  // A PKCS#8 private key in DER.
  [[nodiscard]] static std::expected<P256Key, std::string> from_pkcs8(std::string_view der);

  // The uncompressed public point, 65 bytes starting 0x04.
  const std::string& public_point() const { return public_point_; }
  // The private key as PKCS#8 DER.
  [[nodiscard]] std::expected<std::string, std::string> pkcs8() const;
  // ES256 over the bytes: r and s, 32 bytes each ("could not sign").
  [[nodiscard]] std::expected<std::string, std::string> sign(std::string_view bytes) const;
  // ECDH with an uncompressed P-256 point: the 32-byte shared x coordinate;
  // "the device's key is not a P-256 key" for bytes that are not a point.
  [[nodiscard]] std::expected<std::string, std::string> agree(std::string_view point) const;

 private:
  struct Held;
  explicit P256Key(std::shared_ptr<Held> held, std::string point)
      : held_(std::move(held)), public_point_(std::move(point)) {}
  std::shared_ptr<Held> held_;
  std::string public_point_;
};

// The encrypted body of one message to the device's keys (base64url without
// padding, as the browser gave them), with a new one-time key and salt.
[[nodiscard]] std::expected<std::string, std::string> web_push_encrypt(std::string_view p256dh, std::string_view auth,
                                                                       std::string_view payload);
// The same with the one-time key and the 16-byte salt given, as RFC 8291's
// worked example fixes them.
[[nodiscard]] std::expected<std::string, std::string> web_push_encrypt_with(std::string_view p256dh,
                                                                            std::string_view auth,
                                                                            std::string_view payload,
                                                                            const P256Key& one_time,
                                                                            std::string_view salt);

// "https://host" (and ":port" when not 443) of an https URL; none for text
// that is not an absolute https URL on a host.
std::optional<std::string> push_endpoint_origin(std::string_view endpoint);

// "vapid t={token}, k={public key}": a JWT {"typ":"JWT","alg":"ES256"} with
// the claims aud (the endpoint's origin), exp (now + 12 h) and sub, every
// part unpadded base64url. "the endpoint is not a URL", "could not sign".
[[nodiscard]] std::expected<std::string, std::string> vapid_authorization(const P256Key& key,
                                                                          std::string_view endpoint,
                                                                          std::string_view subject,
                                                                          std::uint64_t now_s);

// Whether the endpoint is an https URL of a push service notices go to:
// Firebase Cloud Messaging, Mozilla's two push hosts, or a host under the
// suffixes of Apple's and Microsoft's push services.
bool is_known_push_service(std::string_view endpoint);

// The Topic of every message about one notice: the first 24 bytes of the
// SHA-256 of its id, unpadded base64url (32 characters).
std::string push_topic(std::string_view notice_id);

// The file of the signing key in the store's folder.
inline constexpr std::string_view kPushKeyFile = "push-key";

// The signing key from `push-key` (PKCS#8 DER in unpadded base64url),
// making it 0600 when there is none; the file appears only whole, and of two
// openings at once both end with the one key that was there first. A damaged
// file is refused, never replaced. `before_publish` is create_file_whole's.
[[nodiscard]] std::expected<P256Key, std::string> push_key_load_or_create(const std::filesystem::path& folder,
                                                                          void (*before_publish)() = nullptr);

}  // namespace qiv::ui
