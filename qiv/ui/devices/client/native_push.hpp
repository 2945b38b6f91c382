// What a paired phone app asks of the native-push relay's registrations, on
// the records of push_records.hpp. `device` is always the caller's access
// token digest (device_key_of); `runtime_route` the route id this runtime is
// reached under, or empty.
//
//   auto answer = native_push_register(notifier, device, route, request);
//
// Refusals are the texts below, kept inside the runtime: the phone's route
// answers one fixed code and message for each operation.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/ui/limits.hpp"
#include "qiv/ui/notify/notifier.hpp"

namespace qiv::ui {

struct NativePushRegistrationRequest {
  std::string registration_id;
  std::string runtime_route_id;
  std::string expires_at;
  std::string send_capability;
};

struct NativePushRemoveRequest {
  std::string registration_id;
};

struct NativePushPresenceRequest {
  std::string registration_id;
  bool in_foreground = false;
};

struct NativePushRegistrationAnswer {
  std::string registration_id;
  std::string runtime_route_id;
  std::string expires_at;
};

// A delivered notice found by its locator.
struct NativePushFound {
  std::string notice_id;
  std::optional<std::string> chat_id;
};

// Registers or renews under the notifier's registration lock. The capability
// is saved before the record, so a record is never served without one.
[[nodiscard]] std::expected<NativePushRegistrationAnswer, std::string> native_push_register(
    Notifier& notifier, std::string_view device, std::string_view runtime_route,
    const NativePushRegistrationRequest& request);

// The record, its capability, then its presence; an unknown id succeeds.
[[nodiscard]] std::expected<void, std::string> native_push_remove(Notifier& notifier, std::string_view device,
                                                                  std::string_view registration_id);

// In front: held back for 45 s from now; not: at once no longer.
[[nodiscard]] std::expected<void, std::string> native_push_presence(Notifier& notifier, std::string_view device,
                                                                    const NativePushPresenceRequest& request);

// The device's delivery whose locator this is, while its registration lasts.
[[nodiscard]] std::expected<std::optional<NativePushFound>, std::string> native_push_delivery_find(
    Notifier& notifier, std::string_view device, std::string_view locator);

}  // namespace qiv::ui

template <>
struct qiv::rec::Form<qiv::ui::NativePushRegistrationRequest> {
  using T = qiv::ui::NativePushRegistrationRequest;
  static constexpr std::string_view name = "NativePushRegistrationRequest";
  static constexpr auto fields =
      Table{required("registrationId", &T::registration_id), required("runtimeRouteId", &T::runtime_route_id),
            required("expiresAt", &T::expires_at), required("sendCapability", &T::send_capability)};
};

template <>
struct qiv::rec::Form<qiv::ui::NativePushRemoveRequest> {
  using T = qiv::ui::NativePushRemoveRequest;
  static constexpr std::string_view name = "NativePushRemoveRequest";
  static constexpr auto fields = Table{required("registrationId", &T::registration_id)};
};

template <>
struct qiv::rec::Form<qiv::ui::NativePushPresenceRequest> {
  using T = qiv::ui::NativePushPresenceRequest;
  static constexpr std::string_view name = "NativePushPresenceRequest";
  static constexpr auto fields =
      Table{required("registrationId", &T::registration_id), required("inForeground", &T::in_foreground)};
};

template <>
struct qiv::rec::Form<qiv::ui::NativePushRegistrationAnswer> {
  using T = qiv::ui::NativePushRegistrationAnswer;
  static constexpr std::string_view name = "NativePushRegistrationAnswer";
  static constexpr auto fields =
      Table{required("registrationId", &T::registration_id), required("runtimeRouteId", &T::runtime_route_id),
            required("expiresAt", &T::expires_at)};
};
