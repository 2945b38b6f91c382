/*
 * Turns a view operation with JSON input into commands on the owner's page, and the outcome back
 * into JSON. browser_view_run validates the input, obtains the page from BrowserSessions and hands
 * plain values to the page functions below it, with Input supplying the defaults on the way.
 * Commands whose reply carries nothing of use go out through send; a frame needs two replies, the
 * page's state and then its picture, and leaves through SurfaceSnapshot::to_json. Nothing is kept
 * here between calls, and the caller's stop token goes along to each browser step.
 */
#include "qiv/browser/view.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <utility>

#include "qiv/core/error.hpp"
#include "qiv/tools/web/url.hpp"

namespace qiv::browser {

namespace {

// The parentheses make the braces an object literal; bare, they would be read as a block. A
// readyState of 'interactive' still counts as loading, since only 'complete' ends it.
constexpr std::string_view kPageState =
    "({url: location.href, title: document.title, loading: document.readyState !== 'complete'})";

// Keeps a failed reply's error text and throws away a good reply's content, for commands where
// being answered is the whole result.
std::expected<void, std::string> dropped(std::expected<Json, std::string> reply) {
  if (!reply) return std::unexpected(std::move(reply).error());
  return {};
}

// Runs one command in the page's own session; the session id is what directs it to this page on a
// browser connection that others may share.
std::expected<void, std::string> send(const OwnerPage& page, std::string_view method, Json params,
                                      std::stop_token stop) {
  return dropped(page.browser->run(method, std::move(params), page.session_id, std::move(stop)));
}

// Both browser_view_viewport and browser_view_frame use these two clamps, so a resize and a
// snapshot given the same numbers agree on the size. A width of 100 becomes 320 and one of 4000
// becomes 1920.
std::uint32_t clamp_width(std::uint32_t width) { return std::clamp<std::uint32_t>(width, 320, 1920); }
std::uint32_t clamp_height(std::uint32_t height) { return std::clamp<std::uint32_t>(height, 240, 1200); }

// Reads a reply's member without ever failing: a reply that is no object, a missing key and a
// value that is no string all give empty text.
std::string text_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return {};
  const auto found = value.find(std::string(key));
  return found != value.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The input's rules: nothing in them is an error, a value of the wrong form
// is the default.
struct Input {
  // A reference, not a copy: the JSON must outlive this Input and every pointer that find returns.
  const Json& json;

  // Input that is not an object has no members, so each reader below then falls back to its
  // default.
  const Json* find(std::string_view key) const {
    if (!json.is_object()) return nullptr;
    const auto found = json.find(std::string(key));
    return found == json.end() ? nullptr : &*found;
  }
  std::string text(std::string_view key, std::string_view fallback = {}) const {
    const Json* v = find(key);
    return v != nullptr && v->is_string() ? v->get<std::string>() : std::string(fallback);
  }
  // A JSON integer of zero or more, keeping its low bits; a float (2.0
  // too) or a negative number is the default.
  std::uint64_t whole(std::string_view key, std::uint64_t fallback) const {
    const Json* v = find(key);
    if (v == nullptr || !v->is_number_integer()) return fallback;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    // A value held as signed is tested before the cast, because -1 would otherwise turn into the
    // largest 64-bit number.
    const auto n = v->get<std::int64_t>();
    return n < 0 ? fallback : static_cast<std::uint64_t>(n);
  }
  // The cut to 32 bits comes before any clamp: a width of 4294967296 arrives as 0 and is then
  // raised to 320, not lowered to 1920.
  std::uint32_t u32(std::string_view key, std::uint32_t fallback) const {
    return static_cast<std::uint32_t>(whole(key, fallback));
  }
  // Cut to 8 bits in the same way: 257 clicks arrive as 1, and 256 as 0.
  std::uint8_t u8(std::string_view key, std::uint8_t fallback) const {
    return static_cast<std::uint8_t>(whole(key, fallback));
  }
  double number(std::string_view key, double fallback) const {
    const Json* v = find(key);
    return v != nullptr && v->is_number() ? v->get<double>() : fallback;
  }
};

// The address as the browser is sent it: the standard's serialisation.
std::expected<std::string, std::string> view_address(std::string_view text) {
  auto url = tools::web::parse_url(text);
  if (!url) return std::unexpected(std::string("the Browser needs an http or https address"));
  // An address can be well formed and still have another scheme, such as ftp; it gets a message of
  // its own, apart from text that does not parse.
  if (url->scheme != "http" && url->scheme != "https") {
    return std::unexpected(std::string("the Browser opens http and https pages"));
  }
  return url->href();
}

// The match is exact, case included: "mousemoved" is not "mouseMoved".
bool one_of(std::string_view value, std::initializer_list<std::string_view> accepted) {
  return std::ranges::find(accepted, value) != accepted.end();
}

// The Windows virtual key code of the listed editing and movement keys, matched by their DOM key
// names. Any other key, letters included, gives 0.
std::uint8_t key_code(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::uint8_t>, 9> kCodes{{{"Backspace", 8},
                                                                                    {"Tab", 9},
                                                                                    {"Enter", 13},
                                                                                    {"Escape", 27},
                                                                                    {"ArrowLeft", 37},
                                                                                    {"ArrowUp", 38},
                                                                                    {"ArrowRight", 39},
                                                                                    {"ArrowDown", 40},
                                                                                    {"Delete", 46}}};
  for (const auto& [name, code] : kCodes) {
    if (name == key) return code;
  }
  return 0;
}

// Takes the page by value because following a popup may put another page in its place; the picture
// must be taken of the page that comes back, not of the one passed in.
std::expected<Json, std::string> snapshot(BrowserSessions& sessions, std::string_view owner, OwnerPage page,
                                          const Input& in, std::stop_token stop) {
  // The token is copied here, as the frame below still needs it.
  auto followed = sessions.follow_popup(owner, std::move(page), stop);
  if (!followed) return std::unexpected(std::move(followed).error());
  page = std::move(*followed);
  auto frame = browser_view_frame(page, in.u32("width", 1280), in.u32("height", 900), std::move(stop));
  if (!frame) return std::unexpected(std::move(frame).error());
  return frame->to_json();
}

}  // namespace

// The media type is fixed to suit the "jpeg" format that browser_view_frame asks for; the two have
// to change together.
Json SurfaceSnapshot::to_json() const {
  Json out = Json::object();
  out["image"] = image;
  out["media_type"] = "image/jpeg";
  out["url"] = url;
  out["title"] = title;
  out["loading"] = loading;
  out["width"] = width;
  out["height"] = height;
  return out;
}

std::expected<Json, std::string> browser_view_run(BrowserSessions& sessions, std::string_view owner,
                                                  ViewOperation operation, const Json& input, std::stop_token stop) {
  using V = ViewOperation;
  const Input in{input};
  // Close is answered before the page look-up, so ending an owner's browsing never needs a page
  // first.
  if (operation == V::close) {
    if (auto closed = sessions.close_owner(owner, std::move(stop)); !closed) return std::unexpected(closed.error());
    return Json::object();
  }
  // Checks first: a refused input looks up no page and starts no browser.
  std::string address;
  if (operation == V::open || operation == V::navigate) {
    address = QIV_TRY(view_address(in.text("url")));
  }
  const std::string event = in.text("event");
  if (operation == V::pointer && !one_of(event, {"mouseMoved", "mousePressed", "mouseReleased"})) {
    return std::unexpected(std::string("unknown pointer event"));
  }
  if (operation == V::key && !one_of(event, {"keyDown", "keyUp", "rawKeyDown"})) {
    return std::unexpected(std::string("unknown key event"));
  }
  const bool opening = operation == V::open || operation == V::navigate;
  // The flag is true for open and navigate alone. The input has passed its checks by now, so a
  // failure from here on comes from the sessions, the browser or the page.
  auto page = sessions.view_page(owner, opening, stop);
  if (!page) return std::unexpected(std::move(page).error());

  // Starts out as success, so a case that leaves it alone would answer {}.
  std::expected<void, std::string> ran;
  switch (operation) {
    // Open and navigate are treated alike throughout this function: same address check, same
    // look-up flag, same navigation.
    case V::open:
    case V::navigate:
      ran = browser_page_navigate(*page, address, stop);
      break;
    case V::snapshot:
      // The one case that returns by itself, since its answer is the frame and not {}. The page is
      // moved away, so nothing after this may use it.
      return snapshot(sessions, owner, std::move(*page), in, std::move(stop));
    case V::resize:
      ran = browser_view_viewport(*page, in.u32("width", 1280), in.u32("height", 900), in.number("scale", 1), stop);
      break;
    case V::pointer:
      ran = browser_view_pointer(*page, event, in.number("x", 0), in.number("y", 0), in.text("button", "none"),
                                 in.u8("clicks", 1), stop);
      break;
    case V::key:
      // The key and code are temporaries passed as views; they live until the call returns, and
      // browser_view_key copies them into its parameters before that.
      ran = browser_view_key(*page, event, in.text("key"), in.text("code"), in.u8("modifiers", 0), stop);
      break;
    case V::text:
      ran = browser_view_text(*page, in.text("text"), stop);
      break;
    case V::wheel:
      ran = browser_view_wheel(*page, in.number("x", 0), in.number("y", 0), in.number("dx", 0), in.number("dy", 0),
                               stop);
      break;
    case V::back:
      ran = browser_view_back(*page, stop);
      break;
    case V::reload:
      ran = browser_view_reload(*page, stop);
      break;
    case V::stop:
      ran = browser_view_stop(*page, stop);
      break;
    // Already answered above; the case is here so that the switch names each operation.
    case V::close:
      break;
  }
  if (!ran) return std::unexpected(std::move(ran).error());
  return Json::object();
}

// Goes through the page's own history by script. The script's value is dropped, and history.back()
// only schedules the move, so success does not mean the earlier page has loaded. With nothing to
// go back to, the page stays and the answer is still success.
std::expected<void, std::string> browser_view_back(const OwnerPage& page, std::stop_token stop) {
  auto went = browser_evaluate(page, "history.back()", std::move(stop));
  if (!went) return std::unexpected(std::move(went).error());
  return {};
}

// Success means that the browser accepted the command; the loading itself shows in the "loading"
// of later frames.
std::expected<void, std::string> browser_view_reload(const OwnerPage& page, std::stop_token stop) {
  return send(page, "Page.reload", Json::object(), std::move(stop));
}

std::expected<void, std::string> browser_view_stop(const OwnerPage& page, std::stop_token stop) {
  return send(page, "Page.stopLoading", Json::object(), std::move(stop));
}

// Puts the whole text in at once at the page's focus, without a key press for each character.
std::expected<void, std::string> browser_view_text(const OwnerPage& page, std::string_view text, std::stop_token stop) {
  return send(page, "Input.insertText", Json::object({{"text", std::string(text)}}), std::move(stop));
}

// Sends one half of a key stroke; a full stroke takes a down event and a "keyUp" in separate
// calls. The type is passed on unchecked, as browser_view_run has compared it with the accepted
// names.
std::expected<void, std::string> browser_view_key(const OwnerPage& page, std::string_view type, std::string_view key,
                                                  std::string_view code, std::uint8_t modifiers, std::stop_token stop) {
  const std::uint8_t virtual_code = key_code(key);
  std::string text;
  // Only Tab and Enter bring text along, and only on "keyDown", so the release does not enter it a
  // second time. Other keys go out with empty text; typed characters are the business of
  // browser_view_text.
  if (type == "keyDown" && key == "Tab") text = "\t";
  if (type == "keyDown" && key == "Enter") text = "\r";
  Json params = Json::object();
  params["type"] = std::string(type);
  params["key"] = std::string(key);
  params["code"] = std::string(code);
  params["modifiers"] = modifiers;
  // Both code fields get the same number, on every platform; it is 0 for a key outside key_code's
  // table.
  params["windowsVirtualKeyCode"] = virtual_code;
  params["nativeVirtualKeyCode"] = virtual_code;
  params["text"] = text;
  params["unmodifiedText"] = text;
  return send(page, "Input.dispatchKeyEvent", std::move(params), std::move(stop));
}

// A click is made of separate calls, "mousePressed" and then "mouseReleased", with the same button
// and click count. Coordinates go out as given, fractions included.
std::expected<void, std::string> browser_view_pointer(const OwnerPage& page, std::string_view type, double x, double y,
                                                      std::string_view button, std::uint8_t clicks,
                                                      std::stop_token stop) {
  Json params = Json::object();
  params["type"] = std::string(type);
  params["x"] = x;
  params["y"] = y;
  params["button"] = std::string(button);
  // With u8's cut before it, an input of 256 clicks arrives as 0 and counts as 1, while 260
  // arrives as 4 and counts as 3.
  params["clickCount"] = clicks == 0 ? 1 : std::min<std::uint8_t>(clicks, 3);
  return send(page, "Input.dispatchMouseEvent", std::move(params), std::move(stop));
}

// The wheel shares the pointer's command under a type of its own, which is why "mouseWheel" is not
// among the pointer events browser_view_run accepts. x and y say where the pointer is, dx and dy
// how far to scroll.
std::expected<void, std::string> browser_view_wheel(const OwnerPage& page, double x, double y, double dx, double dy,
                                                    std::stop_token stop) {
  Json params = Json::object();
  params["type"] = "mouseWheel";
  params["x"] = x;
  params["y"] = y;
  params["deltaX"] = dx;
  params["deltaY"] = dy;
  return send(page, "Input.dispatchMouseEvent", std::move(params), std::move(stop));
}

// Overrides the page's metrics rather than sizing a window. Taking a frame does not do this, so a
// new size needs a resize before the snapshot.
std::expected<void, std::string> browser_view_viewport(const OwnerPage& page, std::uint32_t width, std::uint32_t height,
                                                       double scale, std::stop_token stop) {
  Json params = Json::object();
  params["width"] = clamp_width(width);
  params["height"] = clamp_height(height);
  params["deviceScaleFactor"] = std::clamp(scale, 1.0, 2.0);
  params["mobile"] = false;
  return send(page, "Emulation.setDeviceMetricsOverride", std::move(params), std::move(stop));
}

// Asks for the state first and the picture second, as two commands. A page that moves on between
// them can show a newer picture than the address and title beside it.
std::expected<SurfaceSnapshot, std::string> browser_view_frame(const OwnerPage& page, std::uint32_t width,
                                                               std::uint32_t height, std::stop_token stop) {
  // This wait and the screenshot's are separate, so a slow page can hold a frame for close to
  // twice kFrameWait.
  auto state = browser_evaluate(page, kPageState, stop, kFrameWait);
  if (!state) return std::unexpected(std::move(state).error());
  Json capture = Json::object();
  capture["format"] = "jpeg";
  capture["quality"] = 72;
  capture["fromSurface"] = true;
  capture["captureBeyondViewport"] = false;
  auto shot = page.browser->run("Page.captureScreenshot", std::move(capture), page.session_id, std::move(stop),
                                kFrameWait);
  if (!shot) return std::unexpected(std::move(shot).error());
  std::string data = text_member(*shot, "data");
  // The limit counts base64 characters, four for every three bytes: a JPEG of 300,000 bytes counts
  // as 400,000.
  if (data.size() > kMaxFrameChars) return std::unexpected(std::string("the browser frame is too large to transfer"));
  SurfaceSnapshot frame;
  frame.image = std::move(data);
  frame.url = text_member(*state, "url");
  frame.title = text_member(*state, "title");
  // Only the JSON value true means loading; a missing or differently typed member leaves the page
  // counted as loaded.
  if (state->is_object()) {
    const auto loading = state->find("loading");
    frame.loading = loading != state->end() && loading->is_boolean() && loading->get<bool>();
  }
  // Worked out from the request, not measured from the picture: 4000 by 100 is reported as 1920 by
  // 240.
  frame.width = clamp_width(width);
  frame.height = clamp_height(height);
  return frame;
}

}  // namespace qiv::browser
