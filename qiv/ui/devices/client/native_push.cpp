/*
 * Keeps push registrations for paired devices: it registers or renews them, takes foreground
 * reports, and finds a delivery from its locator. The registration id ties together two things
 * kept apart, the record in the notifier's store and the capability in its secrets. Presence and
 * lookup read the record again on each call and require the same owner and an expiry still ahead,
 * so a lapsed registration stops counting even while its record remains. Errors come back as text,
 * while a lookup that finds nothing is a success with an empty value.
 */
#include "qiv/ui/devices/client/native_push.hpp"

#include <algorithm>
#include <mutex>

#include "qiv/core/records/uuid.hpp"
#include "qiv/store/records.hpp"
#include "qiv/ui/notify/native_relay.hpp"

namespace qiv::ui {
namespace {

constexpr std::size_t kCapabilityLength = 43;
constexpr std::size_t kLocatorLength = 64;

bool word_of_length(std::string_view text, std::size_t length) {
  return text.size() == length && ascii_word(text);
}

// Has three outcomes: an error when the store fails or the record does not read, an empty optional
// when no record has this id, and otherwise the registration. Callers test the outer result before
// the inner one.
std::expected<std::optional<Registration>, std::string> registration_read(Notifier& notifier, std::string_view id) {
  auto stored = store::store_record_get(notifier.store(), kRegistrationKind, id);
  if (!stored) return std::unexpected(stored.error().message);
  if (!*stored) return std::optional<Registration>{};
  auto registration = rec::read<Registration>(**stored);
  if (!registration) return std::unexpected(registration.error().message);
  return std::optional<Registration>(std::move(*registration));
}

}  // namespace

std::expected<NativePushRegistrationAnswer, std::string> native_push_register(
    Notifier& notifier, std::string_view device, std::string_view runtime_route,
    const NativePushRegistrationRequest& request) {
  // Held until return, so the ownership check, the count and both writes act as one step. Without
  // it, two new phones could both count nine records and both be added, passing a limit of ten.
  std::lock_guard lock(notifier.registration_lock());
  const auto& relay = notifier.relay();
  const std::uint64_t now_ms = notifier.clock().unix_ms();
  const std::uint64_t now = now_ms / 1000;
  // The missing relay is tested first because the later tests dereference it. Times are cut to
  // whole seconds: with until at 1000, 999,999 ms still passes and 1,000,000 ms does not.
  if (!relay || !notifier.secrets() || now >= relay->until || runtime_route != relay->route) {
    return std::unexpected("notifications are not enabled here");
  }
  if (request.runtime_route_id != relay->route) return std::unexpected("notification route does not match");
  if (!uuid_text(request.registration_id)) return std::unexpected("invalid notification registration");
  if (!word_of_length(request.send_capability, kCapabilityLength)) {
    return std::unexpected("invalid notification capability");
  }
  auto expires = notification_expiry_seconds(request.expires_at);
  if (!expires) return std::unexpected(expires.error().full_text());
  // The expiry must be later than the current second and may equal the relay's own end, but not
  // pass it.
  if (now >= *expires || *expires > relay->until) return std::unexpected("invalid notification expiry");

  auto existing = registration_read(notifier, request.registration_id);
  if (!existing) return std::unexpected(std::move(existing).error());
  // Expiry is not looked at here, so a lapsed record still belongs to its device and route, and
  // that owner can renew it.
  if (*existing && ((*existing)->owner != device || (*existing)->route != runtime_route)) {
    return std::unexpected("notification registration belongs to another device");
  }
  // Only a new id is counted, so renewals still work when the store is full.
  if (!*existing) {
    auto listed = store::store_record_list(notifier.store(), kRegistrationKind);
    if (!listed) return std::unexpected(listed.error().message);
    if (listed->size() >= kNativePushRegistrationsMax) return std::unexpected("too many notification devices");
  }
  const Registration record{.id = request.registration_id,
                            .owner = std::string(device),
                            .route = std::string(runtime_route),
                            .expires_at = request.expires_at,
                            .expires = *expires,
                            .added_ms = *existing ? (*existing)->added_ms : now_ms};
  // The capability first: a record the worker finds always has one to send
  // with; a capability left by a failed write is overwritten by the next.
  if (auto saved = capability_save(notifier.secrets(), record.id, request.send_capability); !saved) {
    return std::unexpected(std::move(saved).error());
  }
  if (auto put = store::store_record_put(notifier.store(), kRegistrationKind, record.id, "", rec::write_value(record));
      !put) {
    return std::unexpected(put.error().message);
  }
  return NativePushRegistrationAnswer{
      .registration_id = record.id, .runtime_route_id = record.route, .expires_at = record.expires_at};
}

std::expected<void, std::string> native_push_remove(Notifier& notifier, std::string_view device,
                                                    std::string_view registration_id) {
  return native_push_unregister(notifier, device, registration_id);
}

std::expected<void, std::string> native_push_presence(Notifier& notifier, std::string_view device,
                                                      const NativePushPresenceRequest& request) {
  auto registration = registration_read(notifier, request.registration_id);
  if (!registration) return std::unexpected(std::move(registration).error());
  const std::uint64_t now_ms = notifier.clock().unix_ms();
  // An unknown id, another owner and a lapsed registration share one answer.
  if (!*registration || (*registration)->owner != device || now_ms / 1000 >= (*registration)->expires) {
    return std::unexpected("notification registration is unavailable");
  }
  if (request.in_foreground) {
    // Passes an end time, not a duration, taken from the same clock reading as the expiry check.
    notifier.native_presence(request.registration_id, now_ms + kPresenceHoldMs);
  } else {
    notifier.forget_native_presence(request.registration_id);
  }
  return {};
}

std::expected<std::optional<NativePushFound>, std::string> native_push_delivery_find(Notifier& notifier,
                                                                                     std::string_view device,
                                                                                     std::string_view locator) {
  if (!word_of_length(locator, kLocatorLength)) return std::unexpected("invalid notification locator");
  auto listed = store::store_record_list(notifier.store(), kDeliveryKind);
  if (!listed) return std::unexpected(listed.error().message);
  for (const auto& value : *listed) {
    auto delivery = rec::read<Delivery>(value);
    // A record has to be read before its owner can be compared, so an unreadable one ends the
    // search whichever device it belongs to, unless a match came earlier in the list.
    if (!delivery) return std::unexpected(delivery.error().message);
    if (delivery->owner != device || delivery->body.attention_id != locator) continue;
    auto registration = registration_read(notifier, delivery->registration);
    if (!registration) return std::unexpected(std::move(registration).error());
    // A match whose registration is gone or lapsed does not end the search; later deliveries are
    // still tried.
    if (*registration && (*registration)->owner == device &&
        notifier.clock().unix_ms() / 1000 < (*registration)->expires) {
      return std::optional<NativePushFound>(NativePushFound{delivery->notice_id, delivery->chat_id});
    }
  }
  return std::optional<NativePushFound>{};
}

}  // namespace qiv::ui
