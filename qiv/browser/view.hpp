// The person's own view of a browser page: frames of the page as pictures,
// and the person's pointer, wheel, keys and text sent back to it.
//
//   auto frame = browser_view_run(*sessions, "person:" + session, ViewOperation::snapshot,
//                                 Json::object({{"width", 1024}, {"height", 700}}), stop);
//   // frame: {"image": base64 JPEG, "media_type", "url", "title", "loading", "width", "height"}
//   browser_view_run(*sessions, owner, ViewOperation::pointer,
//                    Json::object({{"event", "mousePressed"}, {"x", 40.5}, {"y", 12}, {"button", "left"}}), stop);
//
// Every operation but the frame answers {}. Addresses and event types are
// checked before the owner's page is looked up, so a refused input starts no
// browser. The view opens any http or https address: the agents' address
// policy is not its business. A frame follows a popup the page opened: the
// popup becomes the owner's page and the old one is closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/browser/limits.hpp"
#include "qiv/browser/sessions.hpp"
#include "qiv/core/json.hpp"

namespace qiv::browser {

enum class ViewOperation : std::uint8_t { open, snapshot, navigate, resize, pointer, key, text, wheel, back, reload, stop, close };

// One frame of the page, the picture as the browser's own base64 text.
struct SurfaceSnapshot {
  std::string image;
  std::string url;
  std::string title;
  bool loading = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  // The seven keys in their order, "media_type" always "image/jpeg".
  Json to_json() const;
};

// The operation's input read and checked, the owner's page looked up (for
// all but close) and the page driven: {} or the frame, else the error text
// ("the Browser needs an http or https address", "the Browser opens http and
// https pages", "unknown pointer event", "unknown key event", and the
// sessions', pipe's and page's own texts unchanged).
[[nodiscard]] std::expected<Json, std::string> browser_view_run(BrowserSessions& sessions, std::string_view owner,
                                                                ViewOperation operation, const Json& input,
                                                                std::stop_token stop);

// The page commands the view is made of.
[[nodiscard]] std::expected<void, std::string> browser_view_back(const OwnerPage& page, std::stop_token stop);
[[nodiscard]] std::expected<void, std::string> browser_view_reload(const OwnerPage& page, std::stop_token stop);
[[nodiscard]] std::expected<void, std::string> browser_view_stop(const OwnerPage& page, std::stop_token stop);
[[nodiscard]] std::expected<void, std::string> browser_view_text(const OwnerPage& page, std::string_view text,
                                                                 std::stop_token stop);
// `type` one of "keyDown", "keyUp", "rawKeyDown"; the modifiers the DevTools bits.
[[nodiscard]] std::expected<void, std::string> browser_view_key(const OwnerPage& page, std::string_view type,
                                                                std::string_view key, std::string_view code,
                                                                std::uint8_t modifiers, std::stop_token stop);
// `type` one of "mouseMoved", "mousePressed", "mouseReleased"; clicks 0 as 1, at most 3.
[[nodiscard]] std::expected<void, std::string> browser_view_pointer(const OwnerPage& page, std::string_view type,
                                                                    double x, double y, std::string_view button,
                                                                    std::uint8_t clicks, std::stop_token stop);
[[nodiscard]] std::expected<void, std::string> browser_view_wheel(const OwnerPage& page, double x, double y, double dx,
                                                                  double dy, std::stop_token stop);
// Width clamped to 320..1920, height to 240..1200, scale to 1..2.
[[nodiscard]] std::expected<void, std::string> browser_view_viewport(const OwnerPage& page, std::uint32_t width,
                                                                     std::uint32_t height, double scale,
                                                                     std::stop_token stop);
// The visible viewport as JPEG; the frame reports the size asked for,
// clamped as the viewport's. "the browser frame is too large to transfer"
// past kMaxFrameChars; "{method}: the browser did not answer" after
// kFrameWait.
[[nodiscard]] std::expected<SurfaceSnapshot, std::string> browser_view_frame(const OwnerPage& page,
                                                                             std::uint32_t width, std::uint32_t height,
                                                                             std::stop_token stop);

}  // namespace qiv::browser
