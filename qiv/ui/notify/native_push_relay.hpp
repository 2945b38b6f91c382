// The native-push relay setting: a time-limited pilot switched on by three
// environment variables, read once when the host opens.
//
//   auto relay = native_push_relay_at_opening(process_environment(), *system_clock());
//   if (relay) ... relay->origin == "https://relay.example.com"
//
// Any variable unset (or not valid UTF-8) means no relay and no complaint; a
// value that breaks a rule also means no relay, and the opening logs one
// warning naming the rule, never the value.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/core/clock.hpp"
#include "qiv/ui/error.hpp"

namespace qiv::ui {

struct NativePushRelay {
  std::string origin;  // "https://" and the host name
  std::string route;
  std::uint64_t until = 0;  // whole seconds since the Unix epoch
  friend bool operator==(const NativePushRelay&, const NativePushRelay&) = default;
};

inline constexpr std::string_view kRelayOriginVariable = "QIV_NATIVE_PUSH_RELAY_ORIGIN";
inline constexpr std::string_view kRelayRouteVariable = "QIV_NATIVE_PUSH_ROUTE_ID";
inline constexpr std::string_view kRelayUntilVariable = "QIV_NATIVE_PUSH_UNTIL";

// How long the pilot may run from now on, in seconds (31 days).
inline constexpr std::uint64_t kRelayLongestPilot = 2'678'400;

// Not empty, and only ASCII letters, digits, "-" and "_": the form of a relay
// route and of other names given by outside parties.
bool ascii_word(std::string_view text);

// An RFC 3339 date-time with its offset in Unix seconds: the relay's end
// time and a phone's registration expiry. Refused "invalid notification
// expiry" for text that does not read or a time before 1970.
[[nodiscard]] std::expected<std::uint64_t, UiError> notification_expiry_seconds(std::string_view text);

// A variable's value; none when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process's own environment.
EnvironmentLookup process_environment();

// The setting, none when a variable is missing, or the refusal naming the
// first rule broken.
[[nodiscard]] std::expected<std::optional<NativePushRelay>, UiError> read_native_push_relay(
    const EnvironmentLookup& environment, const Clock& clock);

// What the host keeps: the setting or none. A refused setting is logged
// once, by the rule it broke.
std::optional<NativePushRelay> native_push_relay_at_opening(const EnvironmentLookup& environment,
                                                            const Clock& clock);

}  // namespace qiv::ui
