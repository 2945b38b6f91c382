/*
 * Sets or clears the focus held by a chat. run_focus_arm finds the chat, parses the `focus` member
 * and passes it to check_focus, and only then locks and replaces the stored value, so a refused
 * input leaves the earlier focus in place. check_focus limits the printed JSON size, then hands
 * each extra selection member to check_member, which holds the permitted keys.
 */
#include "qiv/ui/resources/focus_arm.hpp"

#include <fmt/format.h>

#include <cmath>

#include "qiv/core/utf8.hpp"
#include "qiv/ui/chat/lookup.hpp"
#include "qiv/ui/limits.hpp"

namespace qiv::ui {

namespace {

std::unexpected<UiError> refused(std::string sentence) { return std::unexpected(ui_refusal(std::move(sentence))); }

// The limit counts UTF-8 characters, not bytes: "é" uses one of them though it takes two bytes.
bool bounded_text(const Json& value, std::size_t chars) {
  return value.is_string() && utf8::char_count(value.get_ref<const std::string&>()) <= chars;
}

// Any JSON number, read as a 64-bit float; -0.0 is not below zero.
bool finite_number(const Json& value) { return value.is_number() && std::isfinite(value.get<double>()); }

std::expected<void, UiError> check_member(const std::string& key, const Json& value) {
  if (key == "id" || key == "label" || key == "units" || key == "geometry_type" || key == "measured_from") {
    if (!bounded_text(value, kFocusLabelChars)) return refused("invalid file selection label");
  } else if (key == "count" || key == "distance" || key == "triangle") {
    // Fractions pass, even for `count`: 2.5 is accepted, -1 is refused.
    if (!finite_number(value) || value.get<double>() < 0) return refused("invalid selection number");
  } else if (key == "bounds" || key == "points") {
    if (!value.is_array() || value.size() > kFocusCoordinates) return refused("invalid selection coordinates");
    // The array must be flat, so [1, 2] passes and [[1, 2]] is refused; the cap above counts
    // single numbers, not points.
    for (const Json& n : value) {
      if (!finite_number(n)) return refused("invalid selection coordinates");
    }
  } else if (key == "properties") {
    if (!value.is_object()) return refused("invalid selection properties");
    if (value.size() > kFocusProperties) {
      return refused(fmt::format("file selection exceeds {} properties", kFocusProperties));
    }
    // Property values must be scalars; a nested object or array is refused.
    for (const auto& [name, property] : value.items()) {
      const bool plain = property.is_null() || property.is_boolean() || property.is_number() ||
                         bounded_text(property, kFocusPropertyValueChars);
      if (utf8::char_count(name) > kFocusPropertyKeyChars || !plain) return refused("invalid selection property");
    }
  } else {
    // A new selection field for models or maps is refused until it gets a branch here.
    return refused("unsupported file selection field");
  }
  return {};
}

}  // namespace

std::expected<void, UiError> check_focus(const Focus& focus) {
  const Json written = focus.write_json();
  if (print_json(written).size() > kFocusBytes) return refused(fmt::format("focus exceeds {} KiB", kFocusBytes / 1024));
  // Other surfaces, or none, answer only to the total size limit above.
  if (!focus.surface || (focus.surface->kind_tag != "model" && focus.surface->kind_tag != "map")) return {};
  if (!focus.selection) return {};
  if (print_json(written.at("selection")).size() > kFocusSelectionBytes) {
    return refused(fmt::format("file selection exceeds {} KiB", kFocusSelectionBytes / 1024));
  }
  // The map keeps its keys in byte order, so the smallest faulty key is
  // the one reported.
  for (const auto& [key, value] : focus.selection->extra) {
    if (auto checked = check_member(key, value); !checked) return checked;
  }
  // These two are members of their own, outside `extra`, so the loop never sees them.
  if (focus.selection->text || focus.selection->line) return refused("file selection must use bounded fields");
  return {};
}

CallResult run_focus_arm(const ArmContext& arm, const ResourceContext& cx) {
  auto chat = find_chat(arm, cx.ref.location.session, "", false, arm.stop);
  if (!chat) return std::unexpected(std::move(chat).error());
  const auto member = cx.input.is_object() ? cx.input.find("focus") : cx.input.end();
  if (!cx.input.is_object() || member == cx.input.end()) return std::unexpected(std::string("focus is required"));
  std::optional<Focus> focus;
  // An explicit null leaves `focus` empty and so clears the stored one, while a missing member was
  // refused above.
  if (!member->is_null()) {
    auto read = Focus::from_json(*member);
    if (!read) return std::unexpected(read.error().message);
    if (auto checked = check_focus(*read); !checked) return std::unexpected(std::move(checked).error());
    focus = std::move(*read);
  }
  // The chat's turns take it from here until the page tells another.
  *(*chat)->page_focus().lock() = std::move(focus);
  return Json::object();
}

}  // namespace qiv::ui
