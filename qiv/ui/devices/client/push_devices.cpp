/*
 * Stores browsers' push subscriptions as device records and answers the page's calls about them
 * and about the devices signed in with a code. Adding and removing share an id derived from the
 * endpoint, under which the store holds both the device and the mark of its removal. The `_call`
 * functions unpack parameters and deal with an absent Notifier before the functions above them do
 * the work. The device list is read from the store afresh whenever it is needed. Signed-in devices
 * come from the access tokens instead, and meet the push devices only through the `by` name.
 */
#include "qiv/ui/devices/client/push_devices.hpp"

#include <algorithm>

#include "qiv/core/text.hpp"
#include "qiv/store/records.hpp"
#include "qiv/ui/host/call_routes.hpp"
#include "qiv/ui/host/params.hpp"
#include "qiv/ui/notify/web_push_crypto.hpp"

namespace qiv::ui {
namespace {

// Malformed input reads as absent: a non-object, a missing key and a value that is not text all
// give empty text, so callers test only for empty.
std::string key_text(const Json& keys, std::string_view name) {
  if (!keys.is_object()) return {};
  const auto it = keys.find(name);
  return it != keys.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A store that cannot be listed reads as an empty list here.
std::vector<Device> devices_listed(Notifier& notifier) {
  auto listed = store::store_record_list(notifier.store(), kDeviceKind);
  return listed ? devices_from_values(*listed) : std::vector<Device>{};
}

// A removal mark's age; a mark without a readable time counts as now old.
std::uint64_t mark_age(const Json& mark, std::uint64_t now) {
  const auto it = mark.is_object() ? mark.find("at_ms") : mark.end();
  // With a real clock, `now` is far more than 90 days, so a mark whose time cannot be read holds
  // no renewal off.
  if (!mark.is_object() || it == mark.end() || !it->is_number_unsigned()) return now;
  const auto at = it->get<std::uint64_t>();
  // After the clock is set back the unsigned difference would wrap to a huge age; 0 keeps such a
  // mark fresh.
  return at > now ? 0 : now - at;
}

// A runtime that keeps no access tokens has no device signed in with a code.
constexpr std::string_view kNoDeviceTokens = "devices sign in only where the runtime keeps tokens";

CallResult no_notifier() { return std::unexpected(std::string("notifications are not available in this app")); }

}  // namespace

// The endpoint alone identifies a browser, so adding it again overwrites its record with the new
// keys, name, `by` and `origin`.
std::expected<bool, UiError> push_device_add(Notifier& notifier, const Json& subscription, std::string_view name,
                                             std::string by, std::string origin, bool renew) {
  const std::string endpoint = key_text(subscription, "endpoint");
  // A missing endpoint arrives as empty text and gets this same refusal, before the keys are
  // looked at.
  if (!is_known_push_service(endpoint)) {
    return std::unexpected(ui_refusal("this browser's push service is not one QIV sends to"));
  }
  const Json keys = subscription.is_object() && subscription.contains("keys") ? subscription["keys"] : Json();
  std::string p256dh = key_text(keys, "p256dh");
  std::string auth = key_text(keys, "auth");
  if (p256dh.empty() || auth.empty()) return std::unexpected(ui_refusal("the subscription has no keys"));
  const std::string id = push_device_id(endpoint);
  const std::uint64_t now = notifier.clock().unix_ms();
  // Only a renewal is held off. A mark 89 days old stops it, one of 91 days is deleted and the
  // renewal goes on; an explicit add clears the mark at any age.
  if (auto mark = store::store_record_get(notifier.store(), kRemovedKind, id); mark && *mark) {
    if (renew && mark_age(**mark, now) <= kPushRemovedHoldMs) return false;
    // Left in place, the mark would go on turning away later renewals of a browser that is on
    // again.
    static_cast<void>(store::store_record_delete(notifier.store(), kRemovedKind, id));
  }
  const auto devices = devices_listed(notifier);
  const auto same = std::ranges::find_if(devices, [&](const Device& d) { return push_device_id(d.endpoint) == id; });
  // The limit applies to new endpoints only: with 10 stored, a known one still passes because it
  // replaces its own record.
  if (same == devices.end() && devices.size() >= kPushDevicesMax) {
    return std::unexpected(ui_refusal("10 devices get notifications already; turn one off first"));
  }
  // Trimming before cutting keeps leading blanks from using up the name's length.
  const Device device{.endpoint = endpoint,
                      .p256dh = std::move(p256dh),
                      .auth = std::move(auth),
                      .name = std::string(first_chars(trim_unicode_whitespace(name), kPushDeviceNameMax)),
                      .added_ms = same != devices.end() ? same->added_ms : now,
                      .by = std::move(by),
                      .origin = std::move(origin)};
  if (auto put = store::store_record_put(notifier.store(), kDeviceKind, id, "", rec::write_value(device)); !put) {
    return std::unexpected(ui_error_message(std::move(put).error()));
  }
  return true;
}

bool push_device_remove(Notifier& notifier, std::string_view id) {
  const Json mark{{"at_ms", notifier.clock().unix_ms()}};
  // Marked before deleted, so that a renewal arriving between the two steps finds the mark instead
  // of storing the browser again.
  static_cast<void>(store::store_record_put(notifier.store(), kRemovedKind, id, "", mark));
  auto deleted = store::store_record_delete(notifier.store(), kDeviceKind, id);
  // False covers both an id without a device and a delete that failed.
  return deleted && *deleted;
}

bool push_device_remove_endpoint(Notifier& notifier, std::string_view endpoint) {
  return push_device_remove(notifier, push_device_id(endpoint));
}

std::expected<bool, UiError> push_device_sign_out(Notifier& notifier, std::string_view name) {
  const auto access = notifier.access();
  if (!access) return std::unexpected(ui_refusal(std::string(kNoDeviceTokens)));
  // "laptop › Phone" passes; a plain token name such as "desk" is refused before anything is
  // deleted.
  if (!name.contains(kNameJoin)) {
    return std::unexpected(ui_refusal("only a device signed in with a code is signed out here"));
  }
  // The join at the end keeps the match to whole parts: "laptop › Phone" takes in "laptop › Phone
  // › Tablet" but not "laptop › Phone 2".
  const std::string prefix = std::string(name) + std::string(kNameJoin);
  for (const Device& device : devices_listed(notifier)) {
    if (device.by == name || device.by.starts_with(prefix)) {
      // Deleted directly rather than through push_device_remove, which would leave a mark and hold
      // off the browser's renewal after it signs in again.
      static_cast<void>(store::store_record_delete(notifier.store(), kDeviceKind, push_device_id(device.endpoint)));
    }
  }
  // When this fails the browsers are already gone; signing out again finds none of them and goes
  // straight to the tokens.
  auto revoked = access->revoke_name(name);
  if (!revoked) return std::unexpected(ui_refusal(std::move(revoked).error().message));
  return *revoked;
}

Json devices_signed_in_list(Notifier& notifier) {
  Json out = Json::array();
  const auto access = notifier.access();
  if (!access) return out;
  auto entries = access->live_entries();
  if (!entries) return out;
  const auto devices = devices_listed(notifier);
  for (const TokenInfo& entry : *entries) {
    // The last join counts: "a › b › c" is listed as device "c". Names without one are skipped.
    const auto join = entry.name.rfind(kNameJoin);
    if (join == std::string::npos) continue;
    // An exact match, narrower than the prefix match of sign-out.
    const bool notified = std::ranges::any_of(devices, [&](const Device& d) { return d.by == entry.name; });
    out.push_back(Json{{"name", entry.name},
                       {"device", entry.name.substr(join + kNameJoin.size())},
                       {"created_ms", entry.created_ms},
                       {"expires_ms", entry.expires_ms ? Json(*entry.expires_ms) : Json()},
                       {"notified", notified}});
  }
  return out;
}

CallResult push_key_call(const DevicesCall& call, const Json&, std::stop_token) {
  Notifier* notifier = call.notifier;
  const auto key = notifier ? notifier->push_public_key() : std::nullopt;
  // No Notifier and no key look the same to the page: a null key, not an error.
  return Json{{"key", key ? Json(*key) : Json()}};
}

CallResult push_add_call(const DevicesCall& call, const Json& params, std::stop_token) {
  Notifier* notifier = call.notifier;
  if (!notifier) return no_notifier();
  const Params p(params);
  // This name is what sign-out and the signed-in list match later; when absent or not text it
  // becomes kLocalDeviceBy.
  const Json* by = p.find("_by");
  const Json* origin = p.find("_origin");
  auto added = push_device_add(*notifier, p.value("subscription"), p.text("name"),
                               by && by->is_string() ? by->get<std::string>() : std::string(kLocalDeviceBy),
                               origin && origin->is_string() ? origin->get<std::string>() : std::string(),
                               p.flag("renew"));
  if (!added) return std::unexpected(std::move(added).error());
  if (*added) call.callbacks.push_kick();
  // A held-off renewal is no error: it answers ok with `removed` true, and nothing is kicked.
  return Json{{"ok", true}, {"removed", !*added}};
}

CallResult push_remove_call(const DevicesCall& call, const Json& params, std::stop_token) {
  Notifier* notifier = call.notifier;
  if (!notifier) return Json(false);
  const Params p(params);
  if (const Json* id = p.find("id"); id && id->is_string()) return Json(push_device_remove(*notifier, id->get<std::string>()));
  return Json(push_device_remove_endpoint(*notifier, p.text("endpoint")));
}

CallResult push_devices_call(const DevicesCall& call, const Json&, std::stop_token) {
  Notifier* notifier = call.notifier;
  if (!notifier) return Json::array();
  return device_views(devices_listed(*notifier));
}

CallResult push_here_call(const DevicesCall& call, const Json& params, std::stop_token) {
  const Params p(params);
  if (Notifier* notifier = call.notifier) notifier->push_here(p.text("endpoint"), p.flag("visible"));
  return Json{{"ok", true}};
}

CallResult devices_signed_in_call(const DevicesCall& call, const Json&, std::stop_token) {
  Notifier* notifier = call.notifier;
  return notifier ? devices_signed_in_list(*notifier) : Json::array();
}

CallResult device_sign_out_call(const DevicesCall& call, const Json& params, std::stop_token) {
  Notifier* notifier = call.notifier;
  if (!notifier) return std::unexpected(ui_refusal(std::string(kNoDeviceTokens)));
  auto out = push_device_sign_out(*notifier, Params(params).text("name"));
  if (!out) return std::unexpected(std::move(out).error());
  return Json(*out);
}

}  // namespace qiv::ui
