// The relay half of a delivery pass: phone apps registered for native push
// hear of each notice through the relay service, one HTTPS request per
// notice and registration:
//
//   POST {origin}/v1/mobile-push/deliveries/{registration id, percent-encoded}
//   Authorization: Bearer {the registration's send capability}
//   {"requestId", "attentionId", "collapseId", "expiry", "kind"}
//
// One Delivery record per (registration, notice) keeps a notice from going
// out more than three times, or again after a definite answer; a "retry"
// answer waits 60 s. Registrations whose route, expiry or owner no longer
// holds are removed; completions older than an hour and deliveries a day
// past their expiry are pruned. Nothing is removed while the access file
// cannot be read.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/ui/limits.hpp"
#include "qiv/ui/notify/attention_items.hpp"
#include "qiv/ui/notify/notifier.hpp"

namespace qiv::ui {

// The relay considers notices up to an hour old.
inline constexpr std::uint64_t kNativeNoticeWindowMs = 3'600'000;
// A delivery is pruned a day after its expiry.
inline constexpr std::uint64_t kDeliveryKeepSeconds = 86'400;
// Sends of one notice to one registration.
inline constexpr std::uint8_t kDeliveryAttempts = 3;

// Whether the access file lists a live client token whose digest is the
// owner; none when the file cannot be read.
std::optional<bool> access_owner_live(const AccessFile& access, std::string_view owner, std::uint64_t now_ms);

// Deletes the registration (under the registration lock), then its
// capability, then its presence entry. No registration: success. Another
// owner's: "notification registration belongs to another device".
[[nodiscard]] std::expected<void, std::string> native_push_unregister(Notifier& notifier, std::string_view owner,
                                                                      std::string_view registration_id);

// One relay half of a pass; true when something held back will be due
// later. A store failure, an unreadable record or a missing or unreadable
// credential store ends it with that error.
[[nodiscard]] std::expected<bool, std::string> native_push_pass(Notifier& notifier,
                                                                const std::vector<AttentionItem>& items,
                                                                std::uint64_t wait_ms, std::stop_token stop);

// POSTs the body with the capability; the receipt, or none for any failure,
// a status outside 2xx, a body over 4,096 bytes or one that does not read
// as a receipt with a UUID.
std::optional<Receipt> relay_delivery_send(const Notifier& notifier, const std::string& url,
                                           std::string_view capability, const std::string& body,
                                           std::stop_token stop);

// The URL of one registration's deliveries.
std::string relay_delivery_url(std::string_view origin, std::string_view registration_id);

}  // namespace qiv::ui
