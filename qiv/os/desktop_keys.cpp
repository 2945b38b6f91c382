// Key texts, shortcuts and role names of the desktop access layer: pure text
// work, kept apart from the bus so that it is tested without one.
#include <atspi/atspi.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "qiv/core/ascii_case.hpp"
#include "qiv/os/desktop_access.hpp"

namespace qiv::os {
namespace {


// The modifier names a person (or a model used to another platform) writes.
std::optional<std::string> modifier_keysym(std::string_view word) {
  static const std::map<std::string, std::string, std::less<>> modifiers = {
      {"cmd", "Control_L"},   {"command", "Control_L"}, {"ctrl", "Control_L"}, {"control", "Control_L"},
      {"primary", "Control_L"}, {"option", "Alt_L"},    {"opt", "Alt_L"},      {"alt", "Alt_L"},
      {"shift", "Shift_L"},   {"super", "Super_L"},     {"win", "Super_L"},    {"meta", "Super_L"},
  };
  if (auto it = modifiers.find(ascii_lowered(word)); it != modifiers.end()) return it->second;
  return std::nullopt;
}

std::string key_keysym(std::string_view word) {
  static const std::map<std::string, std::string, std::less<>> keys = {
      {"return", "Return"},   {"enter", "Return"},     {"esc", "Escape"},      {"escape", "Escape"},
      {"tab", "Tab"},         {"space", "space"},      {"backspace", "BackSpace"}, {"delete", "Delete"},
      {"del", "Delete"},      {"up", "Up"},            {"down", "Down"},       {"left", "Left"},
      {"right", "Right"},     {"home", "Home"},        {"end", "End"},         {"pageup", "Page_Up"},
      {"pagedown", "Page_Down"}, {"page_up", "Page_Up"}, {"page_down", "Page_Down"}, {"insert", "Insert"},
      {"plus", "plus"},       {"minus", "minus"},      {"comma", "comma"},     {"period", "period"},
  };
  const std::string low = ascii_lowered(word);
  if (auto it = keys.find(low); it != keys.end()) return it->second;
  if (low.size() >= 2 && low.size() <= 3 && low[0] == 'f' &&
      std::all_of(low.begin() + 1, low.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return "F" + low.substr(1);
  }
  if (word.size() == 1) {
    static const std::map<char, std::string> punctuation = {
        {'+', "plus"},  {'-', "minus"},     {',', "comma"},        {'.', "period"},     {'/', "slash"},
        {';', "semicolon"}, {'=', "equal"}, {'[', "bracketleft"},  {']', "bracketright"}, {'\'', "apostrophe"},
        {'`', "grave"}, {'\\', "backslash"},
    };
    if (auto it = punctuation.find(word[0]); it != punctuation.end()) return it->second;
    return ascii_lowered(word);  // a letter's keysym is its lower-case name; Shift makes the capital
  }
  return std::string(word);  // an X keysym name as given ("KP_Enter")
}

}  // namespace

std::expected<std::vector<KeyChord>, std::string> parse_key_text(std::string_view keys) {
  std::vector<KeyChord> chords;
  std::size_t at = 0;
  while (at < keys.size()) {
    while (at < keys.size() && keys[at] == ' ') ++at;
    if (at >= keys.size()) break;
    std::size_t end = keys.find(' ', at);
    if (end == std::string_view::npos) end = keys.size();
    const std::string_view chord_text = keys.substr(at, end - at);
    at = end;
    // "ctrl++" is Control with the plus key: a "+" right after a "+" is the key.
    std::vector<std::string_view> words;
    std::size_t start = 0;
    for (std::size_t i = 0; i < chord_text.size(); ++i) {
      if (chord_text[i] != '+') continue;
      if (i == start) continue;  // a leading or doubled "+" belongs to the next word
      words.push_back(chord_text.substr(start, i - start));
      start = i + 1;
    }
    words.push_back(chord_text.substr(start));
    KeyChord chord;
    for (std::size_t i = 0; i < words.size(); ++i) {
      const bool last = i + 1 == words.size();
      if (words[i].empty()) return std::unexpected("the key text \"" + std::string(keys) + "\" has an empty key");
      if (auto modifier = modifier_keysym(words[i]); modifier && !last) {
        chord.modifiers.push_back(*modifier);
        continue;
      } else if (modifier) {
        return std::unexpected("\"" + std::string(chord_text) + "\" names modifiers but no key");
      }
      if (!last) return std::unexpected("\"" + std::string(words[i]) + "\" is not a modifier key (ctrl, cmd, alt, option, shift, super)");
      chord.key = key_keysym(words[i]);
    }
    chords.push_back(std::move(chord));
  }
  if (chords.empty()) return std::unexpected("no keys to press");
  return chords;
}

std::optional<std::string> shortcut_from_binding(std::string_view binding) {
  if (binding.empty()) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at < binding.size() && binding[at] == '<') {
    const std::size_t close = binding.find('>', at);
    if (close == std::string_view::npos) break;
    const std::string name = ascii_lowered(binding.substr(at + 1, close - at - 1));
    if (name == "primary" || name == "control" || name == "ctrl") {
      parts.emplace_back("Ctrl");
    } else if (name == "shift") {
      parts.emplace_back("Shift");
    } else if (name == "alt" || name == "mod1") {
      parts.emplace_back("Alt");
    } else if (name == "super" || name == "meta" || name == "mod4") {
      parts.emplace_back("Super");
    } else {
      parts.emplace_back(binding.substr(at + 1, close - at - 1));
    }
    at = close + 1;
  }
  std::string key(binding.substr(at));
  if (key.empty()) return std::nullopt;
  if (key.size() == 1) key[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])));
  std::string text;
  for (const auto& part : parts) text += part + "+";
  return text + key;
}

std::string accessible_role_name(int atspi_role, bool editable, bool multi_line) {
  switch (static_cast<AtspiRole>(atspi_role)) {
    case ATSPI_ROLE_PUSH_BUTTON:
      return "button";
    case ATSPI_ROLE_TOGGLE_BUTTON:
      return "toggle button";
    case ATSPI_ROLE_CHECK_BOX:
      return "checkbox";
    case ATSPI_ROLE_RADIO_BUTTON:
      return "radio button";
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
      return "text field";
    case ATSPI_ROLE_TEXT:
      if (editable) return multi_line ? "text area" : "text field";
      return "text";
    case ATSPI_ROLE_COMBO_BOX:
      return "combo box";
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM:
      return "menu item";
    case ATSPI_ROLE_LINK:
      return "link";
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_CAPTION:
      return "label";
    case ATSPI_ROLE_MENU:
      return "menu";
    case ATSPI_ROLE_MENU_BAR:
      return "menu bar";
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX:
      return "list";
    case ATSPI_ROLE_LIST_ITEM:
      return "list item";
    case ATSPI_ROLE_PAGE_TAB:
      return "tab";
    case ATSPI_ROLE_PAGE_TAB_LIST:
      return "tab list";
    case ATSPI_ROLE_TABLE:
    case ATSPI_ROLE_TREE_TABLE:
    case ATSPI_ROLE_TREE:
      return "table";
    case ATSPI_ROLE_TABLE_CELL:
      return "cell";
    case ATSPI_ROLE_TABLE_ROW:
      return "row";
    case ATSPI_ROLE_TREE_ITEM:
      return "tree item";
    case ATSPI_ROLE_COLUMN_HEADER:
    case ATSPI_ROLE_ROW_HEADER:
    case ATSPI_ROLE_TABLE_COLUMN_HEADER:
    case ATSPI_ROLE_TABLE_ROW_HEADER:
      return "header";
    case ATSPI_ROLE_SLIDER:
      return "slider";
    case ATSPI_ROLE_SPIN_BUTTON:
      return "spin button";
    case ATSPI_ROLE_SCROLL_BAR:
      return "scroll bar";
    case ATSPI_ROLE_PROGRESS_BAR:
    case ATSPI_ROLE_LEVEL_BAR:
      return "progress bar";
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON:
      return "image";
    case ATSPI_ROLE_HEADING:
      return "heading";
    case ATSPI_ROLE_PARAGRAPH:
      return "paragraph";
    case ATSPI_ROLE_TOOL_BAR:
      return "toolbar";
    case ATSPI_ROLE_STATUS_BAR:
      return "status bar";
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_FILE_CHOOSER:
      return "dialog";
    case ATSPI_ROLE_ALERT:
    case ATSPI_ROLE_NOTIFICATION:
      return "alert";
    case ATSPI_ROLE_TOOL_TIP:
      return "tooltip";
    case ATSPI_ROLE_DOCUMENT_FRAME:
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_TEXT:
      return "document";
    default:
      // Structure only (panels, fillers, scroll panes, separators, the frame
      // itself): walked through, not listed.
      return {};
  }
}

}  // namespace qiv::os
