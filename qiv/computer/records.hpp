// The records that cross the back end and reach the model as JSON.
//
//   Frame          {x, y, w, h}: a screen rectangle, top-left corner and size,
//                  in the platform's screen coordinates; always all four.
//   App            {name, pid, front}: one open application.
//   MenuItem       {name, disabled?, submenu?, keys?}: the flags only when
//                  true, the shortcut only when known.
//   WindowMetadata {app, window, window_identifier?}.
//   Element        {ref, role, name, value?, disabled?, selected?,
//                  identifier?, description?, focused?, frame?}: one element of
//                  a window read, numbered from 1 in the read's list order.
//
// Every element of a read is found by its position (number - 1), never by
// searching `ref`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qiv/core/record.hpp"

namespace qiv::computer {

struct Frame {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  friend bool operator==(const Frame&, const Frame&) = default;
};

struct App {
  std::string name;
  std::int64_t pid = 0;  // a process id; the record kit's signed integer is 64-bit
  bool front = false;
  friend bool operator==(const App&, const App&) = default;
};

struct MenuItem {
  std::string name;
  bool disabled = false;
  bool submenu = false;
  std::optional<std::string> keys{};
  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

struct WindowMetadata {
  std::string app;
  std::string window;
  std::optional<std::string> window_identifier{};
  friend bool operator==(const WindowMetadata&, const WindowMetadata&) = default;
};

struct Element {
  std::uint64_t ref = 0;
  std::string role;
  std::string name;
  std::optional<std::string> value{};
  bool disabled = false;
  bool selected = false;
  std::optional<std::string> identifier{};
  std::optional<std::string> description{};
  bool focused = false;
  std::optional<Frame> frame{};
  friend bool operator==(const Element&, const Element&) = default;
};

// What a menu request answers: the item the path named was chosen, or the
// items of the menu it named (the menu bar's when the path is empty).
struct MenuChosen {
  friend bool operator==(const MenuChosen&, const MenuChosen&) = default;
};
struct MenuItems {
  std::vector<MenuItem> items;
  friend bool operator==(const MenuItems&, const MenuItems&) = default;
};
using MenuOutcome = std::variant<MenuChosen, MenuItems>;

// How a point or an element is clicked; the values are the back end's.
enum class ClickKind : std::uint8_t { single = 0, double_click = 1, right = 2 };

// A window's picture as the back end took it: PNG bytes, the pictured
// window's frame and the picture's size in pixels. Pixel (px, py) stands for
// the screen point (x + px * w / max(width, 1), y + py * h / max(height, 1)).
struct WindowPicture {
  std::vector<std::uint8_t> png;
  Frame frame;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The longest side, in pixels, of every window picture asked for.
inline constexpr std::uint32_t picture_longest_side = 1280;

}  // namespace qiv::computer

template <>
struct qiv::rec::Form<qiv::computer::Frame> {
  static constexpr std::string_view name = "Frame";
  static constexpr auto fields =
      Table{required("x", &qiv::computer::Frame::x), required("y", &qiv::computer::Frame::y),
            required("w", &qiv::computer::Frame::w), required("h", &qiv::computer::Frame::h)};
};

template <>
struct qiv::rec::Form<qiv::computer::App> {
  static constexpr std::string_view name = "App";
  static constexpr auto fields =
      Table{required("name", &qiv::computer::App::name), required("pid", &qiv::computer::App::pid),
            required("front", &qiv::computer::App::front)};
};

template <>
struct qiv::rec::Form<qiv::computer::MenuItem> {
  static constexpr std::string_view name = "MenuItem";
  static constexpr auto fields = Table{required("name", &qiv::computer::MenuItem::name),
                                       defaulted("disabled", &qiv::computer::MenuItem::disabled, omit_false),
                                       defaulted("submenu", &qiv::computer::MenuItem::submenu, omit_false),
                                       defaulted("keys", &qiv::computer::MenuItem::keys, omit_none)};
};

template <>
struct qiv::rec::Form<qiv::computer::WindowMetadata> {
  static constexpr std::string_view name = "WindowMetadata";
  static constexpr auto fields =
      Table{required("app", &qiv::computer::WindowMetadata::app),
            required("window", &qiv::computer::WindowMetadata::window),
            defaulted("window_identifier", &qiv::computer::WindowMetadata::window_identifier, omit_none)};
};

template <>
struct qiv::rec::Form<qiv::computer::Element> {
  static constexpr std::string_view name = "Element";
  static constexpr auto fields = Table{required<usize>("ref", &qiv::computer::Element::ref),
                                       required("role", &qiv::computer::Element::role),
                                       required("name", &qiv::computer::Element::name),
                                       defaulted("value", &qiv::computer::Element::value, omit_none),
                                       defaulted("disabled", &qiv::computer::Element::disabled, omit_false),
                                       defaulted("selected", &qiv::computer::Element::selected, omit_false),
                                       defaulted("identifier", &qiv::computer::Element::identifier, omit_none),
                                       defaulted("description", &qiv::computer::Element::description, omit_none),
                                       defaulted("focused", &qiv::computer::Element::focused, omit_false),
                                       defaulted("frame", &qiv::computer::Element::frame, omit_none)};
};

QIV_RECORD_OUT_OF_LINE_CAN_FAIL(qiv::computer::Frame);
QIV_RECORD_OUT_OF_LINE(qiv::computer::App);
QIV_RECORD_OUT_OF_LINE(qiv::computer::MenuItem);
QIV_RECORD_OUT_OF_LINE(qiv::computer::WindowMetadata);
QIV_RECORD_OUT_OF_LINE_CAN_FAIL(qiv::computer::Element);

namespace qiv {
struct ToolError;
}

namespace qiv::computer {

// The metadata's JSON object; a failed encoding is the tool error
// "could not encode window metadata: ...".
[[nodiscard]] std::expected<Json, ToolError> window_metadata_to_json(const WindowMetadata& metadata);

}  // namespace qiv::computer
