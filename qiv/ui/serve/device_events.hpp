// The device event stream's records: host events mapped to `DeviceEvent`
// (what a paired device should refresh) and their frames.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/core/json.hpp"

namespace qiv::ui {

// Whether the host records the terminal as owned by the device key.
using TerminalOwnedBy = std::function<bool(std::string_view terminal, std::string_view device_key)>;

// The DeviceEvent of a host event, or nothing: no unsigned `seq`, or a
// terminal's output that is not this device's.
std::optional<Json> sse_event_map(const Json& event, std::string_view device_key, const TerminalOwnedBy& owned_by);

// "id: {id}\ndata: {record}\n\n".
std::string device_event_frame(const Json& device_event);
// The frame telling the device to reload everything it shows.
std::string resync_frame(std::uint64_t after);

}  // namespace qiv::ui
