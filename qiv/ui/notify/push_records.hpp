// The records that carry push state between passes and across restarts, all
// JSON objects in the store's `records` table with the empty scope:
//
//   kind                       record        id
//   push_device                Device        push_device_id(endpoint)
//   push_removed               {at_ms}       the device id
//   native_push_registration   Registration  its `id`
//   native_push_delivery       Delivery      its body's `requestId`
//   native_push_completion     Completion    its `id`
//   attention_notified         {id, at_ms}   the notified key (notify_bookkeeping.hpp)
//
// Writers put the keys in the order of the forms below; readers take them in
// any order and skip keys they do not know. u64 refuses a negative or
// fractional number, u8 anything above 255.
//
//   auto devices = devices_from_values(QIV_TRY(store_record_list(store, kDeviceKind)));
//   push_device_id("abc") == "ba7816bf8f01cfea414140de5dae2223"
//
// A registration's send capability lives only in the credential store, item
// "native-push/{id}/send"; the capability calls below drop the store's own
// error text and answer one fixed sentence each.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/connect/secrets/backend.hpp"
#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"

namespace qiv::rec::detail {
// The attempts counter of a delivery is a u8; no other form of the tree
// holds one yet.
template <>
struct Codec<std::uint8_t, Auto> : UnsignedCodec<std::uint8_t> {
  static bool read(const Json& in, std::uint8_t& out, ReadContext& cx) { return read_as(in, out, "u8", cx); }
};
}  // namespace qiv::rec::detail

namespace qiv::ui {

inline constexpr std::string_view kDeviceKind = "push_device";
inline constexpr std::string_view kRemovedKind = "push_removed";
inline constexpr std::string_view kRegistrationKind = "native_push_registration";
inline constexpr std::string_view kDeliveryKind = "native_push_delivery";
inline constexpr std::string_view kCompletionKind = "native_push_completion";
inline constexpr std::string_view kNotifiedKind = "attention_notified";
// The `by` of a device the desktop window (or a runtime without an access
// file) added.
inline constexpr std::string_view kLocalDeviceBy = "local";

// Appends the first min(limit, size) bytes, two lower-case hex digits each.
void hex_push_bytes(std::span<const std::uint8_t> bytes, std::size_t limit, std::string& out);

// SHA-256 over the texts in order, each preceded by its byte length as an
// 8-byte big-endian integer; 64 hex digits.
std::string push_digest(std::initializer_list<std::string_view> parts);

// The first 16 bytes of the SHA-256 of the endpoint, 32 hex digits.
std::string push_device_id(std::string_view endpoint);

// One browser's Web Push subscription.
struct Device {
  std::string endpoint;
  std::string p256dh;
  std::string auth;
  std::string name;
  std::uint64_t added_ms = 0;
  std::string by;
  std::string origin;
  friend bool operator==(const Device&, const Device&) = default;
};

// One phone app registered with the relay.
struct Registration {
  std::string id;
  std::string owner;
  std::string route;
  std::string expires_at;
  std::uint64_t expires = 0;  // seconds
  std::uint64_t added_ms = 0;
  friend bool operator==(const Registration&, const Registration&) = default;
};

struct DeliveryBody {
  std::string request_id;
  std::string attention_id;
  std::string collapse_id;
  std::uint64_t expiry = 0;  // seconds
  std::string kind;          // "needs_attention" or "completed"
  friend bool operator==(const DeliveryBody&, const DeliveryBody&) = default;
};

// One notice for one registration.
struct Delivery {
  std::string registration;
  std::string owner;
  std::string notice_id;
  std::optional<std::string> chat_id;
  DeliveryBody body;
  std::string state;  // "retry", "unknown", "sending", "accepted" or "refused"
  std::uint8_t attempts = 0;
  std::uint64_t next_attempt = 0;  // seconds; 0: no wait
  friend bool operator==(const Delivery&, const Delivery&) = default;
};

// A finished turn waiting to become a notice.
struct Completion {
  std::string id;
  std::string chat;
  std::uint64_t at_ms = 0;
  std::string kind;  // "completed" or "needs_attention"
  friend bool operator==(const Completion&, const Completion&) = default;
};

// The relay's answer to one send; read, never stored.
struct Receipt {
  std::string receipt_id;
  std::string state;
};

// Bytes of a relay answer: one object, only white space after it.
[[nodiscard]] std::expected<Receipt, std::string> receipt_from_slice(std::string_view bytes);

// The values that read as a Device, in order; the others are left out
// without a word.
std::vector<Device> devices_from_values(const std::vector<Json>& values);

// {name, added_ms, id} of each device: neither keys nor endpoint.
Json device_views(const std::vector<Device>& devices);

// "native-push/{id}/send".
std::string capability_item(std::string_view registration_id);

// Capability calls; `secrets` may be none (started without a credential
// store): "notification secret storage unavailable".
[[nodiscard]] std::expected<void, std::string> capability_save(connect::SecretBackend* secrets,
                                                               std::string_view registration_id,
                                                               std::string_view capability);
[[nodiscard]] std::expected<void, std::string> capability_remove(connect::SecretBackend* secrets,
                                                                 std::string_view registration_id);
[[nodiscard]] std::expected<std::optional<std::string>, std::string> capability_read(
    connect::SecretBackend* secrets, std::string_view registration_id);

}  // namespace qiv::ui

template <>
struct qiv::rec::Form<qiv::ui::Device> {
  using T = qiv::ui::Device;
  static constexpr std::string_view name = "Device";
  static constexpr auto fields =
      Table{required("endpoint", &T::endpoint), required("p256dh", &T::p256dh), required("auth", &T::auth),
            required("name", &T::name),         required("added_ms", &T::added_ms), required("by", &T::by),
            required("origin", &T::origin)};
};

template <>
struct qiv::rec::Form<qiv::ui::Registration> {
  using T = qiv::ui::Registration;
  static constexpr std::string_view name = "Registration";
  static constexpr auto fields =
      Table{required("id", &T::id),           required("owner", &T::owner),     required("route", &T::route),
            required("expires_at", &T::expires_at), required("expires", &T::expires), required("added_ms", &T::added_ms)};
};

template <>
struct qiv::rec::Form<qiv::ui::DeliveryBody> {
  using T = qiv::ui::DeliveryBody;
  static constexpr std::string_view name = "DeliveryBody";
  static constexpr auto fields =
      Table{required("requestId", &T::request_id), required("attentionId", &T::attention_id),
            required("collapseId", &T::collapse_id), required("expiry", &T::expiry), required("kind", &T::kind)};
};

template <>
struct qiv::rec::Form<qiv::ui::Delivery> {
  using T = qiv::ui::Delivery;
  static constexpr std::string_view name = "Delivery";
  static constexpr auto fields =
      Table{required("registration", &T::registration), required("owner", &T::owner),
            required("notice_id", &T::notice_id),       optional("chat_id", &T::chat_id, always),
            required("body", &T::body),                 required("state", &T::state),
            required("attempts", &T::attempts),         required("next_attempt", &T::next_attempt)};
};

template <>
struct qiv::rec::Form<qiv::ui::Completion> {
  using T = qiv::ui::Completion;
  static constexpr std::string_view name = "Completion";
  static constexpr auto fields = Table{required("id", &T::id), required("chat", &T::chat),
                                       required("at_ms", &T::at_ms), required("kind", &T::kind)};
};

template <>
struct qiv::rec::Form<qiv::ui::Receipt> {
  using T = qiv::ui::Receipt;
  static constexpr std::string_view name = "Receipt";
  static constexpr auto fields = Table{required("receiptId", &T::receipt_id), required("state", &T::state)};
};
