// The page's reads of stored calls and the person's own action runs:
//
//   invocation        -> the stored Invocation the reference's id names, or null
//   picture           -> {"media_type", "data"}: the picture that call left, in Base64
//   computer_picture  {app}                       -> {"media_type": "image/png", "data", "width", "height"}
//   run_action        {action, input?, approved?} -> the Invocation the engine recorded
//
// Calls are looked up in the opening project: the project of the chat the
// reference was opened from when it names one ("the opening conversation is
// unavailable" when that chat is not stored), else the reference's project.
// The id loses every leading "inv:"; an empty rest names no call.
//
// `approved` counts only as the JSON true and only on a call made here: a
// call forwarded from another runtime runs unapproved, so a guarded action
// asks the person as any other does. A run gets a cancel scope of its own,
// under the engine's root; a run whose caller is gone before it ended has
// its scope cancelled and drained in the background (InterruptGuard).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/resources/frame.hpp"
#include "qiv/ui/resources/resource_ref.hpp"

namespace qiv::ui {

// A picture computer use took of one application: PNG bytes and their size.
struct AppPicture {
  std::string png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The key an upload is kept under: SHA-256 hex of "<runtime>-<session>-<upload>",
// `upload` the input's text (empty when absent or not text).
std::string upload_key(const ResourceRef& ref, const Json& input);

// The latest picture of the input's `app` (empty when absent or not text);
// none without computer use or without such a picture: the newest picture
// an agent took of that app.
std::optional<AppPicture> app_picture(const ComputerUse* computer, const Json& input);
// The same, none answered "no picture of {app} yet" with `app` as given.
[[nodiscard]] std::expected<AppPicture, UiError> app_picture_or_refusal(const ComputerUse* computer,
                                                                        const Json& input);

[[nodiscard]] CallResult run_call_arm(const ArmContext& arm, const ResourceContext& cx);

}  // namespace qiv::ui
