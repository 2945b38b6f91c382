// The person's desktop as assistive technology sees it: the apps on the
// accessibility bus (AT-SPI), their windows' trees, and input and pictures
// through the X display (XTest, XScreenSaver, XGetImage).
//
// libatspi is not thread-safe and cannot be started twice in a process, so
// one thread, the process's for its whole life, owns the GLib context, the
// bus connection and each DesktopAccess's X display; every operation is a job
// posted to it. The caller waits with its own stop token and gives up at
// once when it is stopped (a job that has not started then never runs), and
// every bus call has a short time-out, so a hung app costs a failure text,
// never a stuck caller. Node references (AccessibleNodeRef) may be held and
// dropped on any thread: they are released on the owning thread.
//
// An app is named by a predicate over the names the bus knows (the caller
// decides what matches); the first match that owns an active frame is taken,
// else the first match. An app's front window is its ACTIVE frame, else its
// first showing one.
//
//   auto desktop = QIV_TRY(os::DesktopAccess::open({}));
//   auto apps = QIV_TRY(desktop->apps(stop));
//   auto read = QIV_TRY(desktop->read_window(stop, named("form app")));
//   QIV_TRY(desktop->set_text(stop, read.nodes[3].node, "hello"));
//
// Every failure is a text for the person or the model ("no open app is
// called Mail", "Mail did not answer in time").
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/os/limits.hpp"

namespace qiv::os {

struct ScreenRect {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

struct DesktopApp {
  std::string name;
  std::int32_t pid = 0;
  bool front = false;  // owns an active frame
};

// Which app an operation is about: true for a name the bus knows.
using AppPick = std::function<bool(std::string_view known_name)>;
// The failure of an operation whose app no name on the bus matches.
inline constexpr std::string_view kNoMatchingApp = "no open app has that name";

// One accessible object of an app; opaque outside this layer.
class AccessibleNode;
using AccessibleNodeRef = std::shared_ptr<AccessibleNode>;

// One node of a window read, in the tree's depth-first order. Roles are the
// names of accessible_role_name; containers without a role of their own
// (panels, fillers, scroll panes ...) are walked through but not listed.
struct ReadNode {
  std::string role;
  std::string name;
  std::optional<std::string> value;  // a field's text (never a password's), a range's number
  bool disabled = false;
  bool selected = false;  // selected or checked
  bool focused = false;
  std::optional<std::string> identifier;  // the accessible id, when the app set one
  std::optional<std::string> description;
  std::optional<ScreenRect> frame;
  AccessibleNodeRef node;
};

struct WindowTitle {
  std::string app;     // the app's name on the bus
  std::string window;  // the window's title
  // The app's bus name and the frame's object path, "{bus}{path}".
  std::string window_identifier;
};

struct WindowRead {
  WindowTitle title;
  std::string text;  // the labels' and other read-only texts' lines, "\n" between
  std::vector<ReadNode> nodes;
  bool cut_short = false;  // the walk hit its node or time bound
};

struct MenuEntry {
  std::string name;
  bool disabled = false;
  bool submenu = false;
  std::optional<std::string> keys;  // the item's shortcut as "Ctrl+E"
};

// Chosen (the path named an item and it was activated) or the items of the
// menu the path named (the menu bar's for an empty path).
struct MenuAnswer {
  bool chosen = false;
  std::vector<MenuEntry> items;
};

enum class PointerClick : std::uint8_t { single, twice, secondary };

struct WindowImage {
  std::vector<std::uint8_t> png;
  ScreenRect frame;  // the pictured window in screen coordinates
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct DesktopAccessOptions {
  // The X display; empty: DISPLAY.
  std::string display;
  // Each bus call's time-out, and the first call's to an app just starting.
  std::chrono::milliseconds call_timeout = kDesktopCallTimeout;
  std::chrono::milliseconds startup_timeout = kDesktopStartupTimeout;
  // A window read stops after this many nodes or this long and says so.
  std::size_t max_nodes = kDesktopMaxNodes;
  std::chrono::milliseconds max_walk_time = kDesktopMaxWalkTime;
  // How often the thread asks the bus whether it answers.
  std::chrono::milliseconds access_check_every = kDesktopAccessCheckEvery;
  // How long opening an app waits for its window to come to the front.
  std::chrono::milliseconds open_wait = kDesktopOpenWait;
};

class DesktopAccess {
 public:
  // Connects to the display, and at the process's first open to the
  // accessibility bus on the access thread it starts; fails when there is no
  // display or the X server lacks XTest. libatspi's bus connection is the
  // process's own: while one DesktopAccess lives, open answers that one (with
  // the options it was opened with).
  [[nodiscard]] static std::expected<std::shared_ptr<DesktopAccess>, std::string> open(
      DesktopAccessOptions options = {});
  ~DesktopAccess();
  DesktopAccess(const DesktopAccess&) = delete;
  DesktopAccess& operator=(const DesktopAccess&) = delete;

  // Why apps cannot be used (the bus does not answer), or none. Never blocks:
  // the thread keeps it fresh.
  std::optional<std::string> access_problem() const;
  // Asks the session to turn accessibility on (org.a11y.Status IsEnabled).
  void request_access();

  [[nodiscard]] std::expected<std::vector<DesktopApp>, std::string> apps(std::stop_token stop);
  [[nodiscard]] std::expected<WindowTitle, std::string> front_window(std::stop_token stop, AppPick app);
  [[nodiscard]] std::expected<WindowRead, std::string> read_window(std::stop_token stop, AppPick app);
  // Every showing frame of the app, front first.
  [[nodiscard]] std::expected<std::vector<WindowRead>, std::string> read_windows(std::stop_token stop, AppPick app);
  [[nodiscard]] std::expected<ScreenRect, std::string> window_frame(std::stop_token stop, AppPick app);

  // Raises and focuses the app's window, or starts `program` (a bare name
  // found on PATH) when no app matches, and waits for a window in front.
  [[nodiscard]] std::expected<void, std::string> open_app(std::stop_token stop, AppPick app,
                                                          std::string_view program);

  // Presses a key or shortcut ("ctrl+s", "cmd+shift+t", "return"; several
  // separated by blanks) for whichever window has the keyboard.
  [[nodiscard]] std::expected<void, std::string> press_keys(std::stop_token stop, std::string_view keys);
  // Presses one key in the window of that identifier, which must be in front.
  [[nodiscard]] std::expected<void, std::string> press_key_in_window(std::stop_token stop, std::string_view key,
                                                                     std::string_view window_identifier);

  // Time since the last input of anyone, or none when the server does not say.
  std::optional<std::chrono::milliseconds> idle_time();

  [[nodiscard]] std::expected<MenuAnswer, std::string> menu(std::stop_token stop, AppPick app,
                                                            const std::vector<std::string>& path);
  // Wheel clicks at the target's centre: `amount` window heights, down when positive.
  [[nodiscard]] std::expected<void, std::string> scroll(std::stop_token stop, const ScreenRect& target,
                                                        double amount);
  [[nodiscard]] std::expected<void, std::string> click_at(std::stop_token stop, double x, double y,
                                                          PointerClick click);
  // The app's front window, scaled so no side exceeds longest_side.
  [[nodiscard]] std::expected<WindowImage, std::string> picture(std::stop_token stop, AppPick app,
                                                                std::uint32_t longest_side);

  // A single click through the node's own action when it has one, else (and
  // for the other clicks) the pointer at its centre.
  [[nodiscard]] std::expected<void, std::string> click_node(std::stop_token stop, const AccessibleNodeRef& node,
                                                            PointerClick click);
  // Replaces an editable node's whole text.
  [[nodiscard]] std::expected<void, std::string> set_text(std::stop_token stop, const AccessibleNodeRef& node,
                                                          std::string_view text);
  // The node's present frame; none when it is gone or has none.
  std::optional<ScreenRect> node_frame(std::stop_token stop, const AccessibleNodeRef& node);

  struct Loop;

 private:
  explicit DesktopAccess(std::shared_ptr<Loop> loop);
  std::shared_ptr<Loop> loop_;
};

// The role name a look shows for an AT-SPI role (atspi_role_get_name's text
// for those without a name of ours); empty for the containers that are not
// listed.
std::string accessible_role_name(int atspi_role, bool editable, bool multi_line);

// A GTK key binding ("<Primary><Shift>e", "<Alt>F4") as a person reads it
// ("Ctrl+Shift+E", "Alt+F4"); none for an empty one.
std::optional<std::string> shortcut_from_binding(std::string_view binding);

// One chord of a key text: modifiers and key as X keysym names.
struct KeyChord {
  std::vector<std::string> modifiers;  // "Control_L", "Alt_L", "Shift_L", "Super_L"
  std::string key;                     // "s", "Return", "Tab", "F5"
  friend bool operator==(const KeyChord&, const KeyChord&) = default;
};
// "cmd+s" (cmd as Control, option as Alt), "return", "ctrl+shift+tab";
// chords separated by blanks. Fails on an empty text or chord, or a chord of
// modifiers alone.
[[nodiscard]] std::expected<std::vector<KeyChord>, std::string> parse_key_text(std::string_view keys);

// Scales 32-bit 0x00RRGGBB pixels (rows top to bottom) so that no side exceeds
// longest_side (never up) and encodes them as an RGB PNG.
struct EncodedPicture {
  std::vector<std::uint8_t> png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
[[nodiscard]] std::expected<EncodedPicture, std::string> encode_scaled_png(const std::vector<std::uint32_t>& pixels,
                                                                          std::uint32_t width, std::uint32_t height,
                                                                          std::uint32_t longest_side);

}  // namespace qiv::os
