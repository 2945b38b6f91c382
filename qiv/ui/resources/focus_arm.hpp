// `focus` on a chat: what the person is looking at, kept as the chat's focus
// for the turns that follow ({"focus": Focus or null}; null clears it).
//
// check_focus bounds what a page may send: the whole focus at most 16 KiB of
// compact JSON; on a "model" or "map" surface the selection at most 2 KiB and
// made of bounded fields only (labels of at most 120 characters, finite
// numbers not below zero, at most six coordinates, at most 16 properties of
// plain values), checked in the byte order of their keys.
#pragma once

#include <expected>
#include <stop_token>
#include <string>

#include "qiv/core/records/focus.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/resources/frame.hpp"

namespace qiv::ui {

// The refusal's text, e.g. "focus exceeds 16 KiB".
[[nodiscard]] std::expected<void, UiError> check_focus(const Focus& focus);

[[nodiscard]] CallResult run_focus_arm(const ArmContext& arm, const ResourceContext& cx);

}  // namespace qiv::ui
