#include <gtest/gtest.h>
#include <atspi/atspi.h>

#include "qiv/os/desktop_access.hpp"

namespace qiv::os {
namespace {

TEST(KeyText, ChordsAsXKeysyms) {
  struct Case {
    std::string text;
    std::vector<KeyChord> chords;
  };
  const std::vector<Case> cases = {
      {"return", {{{}, "Return"}}},
      {"cmd+s", {{{"Control_L"}, "s"}}},
      {"option+left", {{{"Alt_L"}, "Left"}}},
      {"Ctrl+Shift+T", {{{"Control_L", "Shift_L"}, "t"}}},
      {"ctrl++", {{{"Control_L"}, "plus"}}},
      {"+", {{{}, "plus"}}},
      {"f5", {{{}, "F5"}}},
      {"cmd+a  cmd+c", {{{"Control_L"}, "a"}, {{"Control_L"}, "c"}}},
      {"KP_Enter", {{{}, "KP_Enter"}}},
  };
  for (const auto& c : cases) {
    auto chords = parse_key_text(c.text);
    ASSERT_TRUE(chords) << c.text << ": " << chords.error();
    EXPECT_EQ(*chords, c.chords) << c.text;
  }
}

TEST(KeyText, RefusesWhatIsNoKey) {
  for (const std::string text : {"", "   ", "ctrl+", "shift", "ctrl+shift", "s+ctrl"}) {
    EXPECT_FALSE(parse_key_text(text)) << '"' << text << '"';
  }
}

TEST(Shortcut, BindingAsAPersonReadsIt) {
  EXPECT_EQ(shortcut_from_binding("<Primary>e"), "Ctrl+E");
  EXPECT_EQ(shortcut_from_binding("<Control><Shift>s"), "Ctrl+Shift+S");
  EXPECT_EQ(shortcut_from_binding("<Alt>F4"), "Alt+F4");
  EXPECT_EQ(shortcut_from_binding(""), std::nullopt);
  EXPECT_EQ(shortcut_from_binding("<Primary>"), std::nullopt);
}

TEST(RoleName, RankedNamesAndContainers) {
  EXPECT_EQ(accessible_role_name(ATSPI_ROLE_PUSH_BUTTON, false, false), "button");
  EXPECT_EQ(accessible_role_name(ATSPI_ROLE_CHECK_BOX, false, false), "checkbox");
  EXPECT_EQ(accessible_role_name(ATSPI_ROLE_TEXT, true, false), "text field");
  EXPECT_EQ(accessible_role_name(ATSPI_ROLE_TEXT, true, true), "text area");
  EXPECT_EQ(accessible_role_name(ATSPI_ROLE_TEXT, false, false), "text");
  EXPECT_EQ(accessible_role_name(ATSPI_ROLE_CHECK_MENU_ITEM, false, false), "menu item");
  EXPECT_EQ(accessible_role_name(ATSPI_ROLE_FILLER, false, false), "");
  EXPECT_EQ(accessible_role_name(ATSPI_ROLE_FRAME, false, false), "");
}

TEST(ScaledPng, KeepsSmallAndShrinksLargeToTheLongestSide) {
  std::vector<std::uint32_t> pixels(2560 * 100, 0x336699);
  auto big = encode_scaled_png(pixels, 2560, 100, 1280);
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->width, 1280u);
  EXPECT_EQ(big->height, 50u);
  ASSERT_GT(big->png.size(), 8u);
  EXPECT_EQ(std::string(big->png.begin() + 1, big->png.begin() + 4), "PNG");
  auto small = encode_scaled_png(std::vector<std::uint32_t>(30 * 20, 0), 30, 20, 1280);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->width, 30u);
  EXPECT_EQ(small->height, 20u);
  EXPECT_FALSE(encode_scaled_png({}, 0, 0, 1280));
  EXPECT_FALSE(encode_scaled_png(std::vector<std::uint32_t>(5, 0), 3, 3, 1280));
}

}  // namespace
}  // namespace qiv::os
