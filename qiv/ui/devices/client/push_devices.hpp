// The browsers that get notices by Web Push, and the devices signed in with
// a pairing code, as the page's device list keeps them:
//
//   push_key           {"key": the public key or null}
//   push_add           {subscription, name, renew, _by, _origin} -> {"ok": true, "removed": bool}
//   push_remove        {id} or else {endpoint} -> bool
//   push_devices       [{"name", "added_ms", "id"}]
//   push_here          {endpoint, visible} -> {"ok": true}
//   devices_signed_in  [{"name", "device", "created_ms", "expires_ms", "notified"}]
//   device_sign_out    {name} -> bool
//
// A removed browser's mark holds a renewal off for 90 days, so a page that
// renews at every opening does not bring back what the person turned off.
#pragma once

#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/ui/devices/devices_call.hpp"
#include "qiv/ui/host/call_result.hpp"
#include "qiv/ui/limits.hpp"
#include "qiv/ui/notify/notifier.hpp"

namespace qiv::ui {

class Host;

// How long a removal holds a renewal off.
inline constexpr std::uint64_t kPushRemovedHoldMs = 7'776'000'000;

// Whether the device was stored: false when a renewal met a recent removal.
// Refused: a push service QIV does not send to, a subscription without
// keys, the devices at their limit; Store: the device could not be kept.
[[nodiscard]] std::expected<bool, UiError> push_device_add(Notifier& notifier, const Json& subscription,
                                                           std::string_view name, std::string by, std::string origin,
                                                           bool renew);
// Marks the id removed (even an unknown one) and deletes its device.
bool push_device_remove(Notifier& notifier, std::string_view id);
bool push_device_remove_endpoint(Notifier& notifier, std::string_view endpoint);
// Deletes the code-signed-in device's browsers (no mark) and its tokens.
[[nodiscard]] std::expected<bool, UiError> push_device_sign_out(Notifier& notifier, std::string_view name);
Json devices_signed_in_list(Notifier& notifier);

[[nodiscard]] CallResult push_key_call(const DevicesCall& call, const Json& params, std::stop_token stop);
// A device newly stored kicks the Notifier, whose delivery task reads the
// host's attention.
[[nodiscard]] CallResult push_add_call(const DevicesCall& call, const Json& params, std::stop_token stop);
[[nodiscard]] CallResult push_remove_call(const DevicesCall& call, const Json& params, std::stop_token stop);
[[nodiscard]] CallResult push_devices_call(const DevicesCall& call, const Json& params, std::stop_token stop);
[[nodiscard]] CallResult push_here_call(const DevicesCall& call, const Json& params, std::stop_token stop);
[[nodiscard]] CallResult devices_signed_in_call(const DevicesCall& call, const Json& params, std::stop_token stop);
[[nodiscard]] CallResult device_sign_out_call(const DevicesCall& call, const Json& params, std::stop_token stop);

}  // namespace qiv::ui
