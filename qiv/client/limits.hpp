// The runtime client's limits, in one table: each name, its value and why it
// is what it is.
#pragma once

#include <chrono>
#include <cstddef>

#include "qiv/model/limits.hpp"

namespace qiv::client {

// Connection set-up (resolving, TCP, TLS) to another runtime. Nothing else
// in the client has a time limit: a call is bounded by its caller, and an
// event stream stays open as long as the other runtime keeps it.
inline constexpr std::chrono::seconds kConnectLimit{10};
// The largest call answer read: another runtime that sends an endless body
// must not grow this program until the system kills it.
inline constexpr std::size_t kMaxCallBodyBytes = model::http::kDefaultMaxBodyBytes;  // 64 MiB
// The longest line of an event stream, complete or still arriving; the same
// bound for the same reason.
inline constexpr std::size_t kMaxEventLineBytes = model::http::kDefaultMaxLineBytes;  // 4 MiB

}  // namespace qiv::client
