/*
 * Drives look and take_picture against a scripted back end, whose window and failures the tests
 * set, and then reads what the state kept. Where only the shape of the answer matters, look_answer
 * is called on a hand-built Observation with no state at all. The exact limits are tried from both
 * sides: 150 elements, 8000 characters and 8 apps.
 */
#include "qiv/computer/observe.hpp"

#include <gtest/gtest.h>

#include "qiv/computer/state.hpp"
#include "qiv/computer/test_support.hpp"

namespace qiv::computer {
namespace {

using scripted::Rig;

std::vector<std::uint64_t> shown_refs(const Json& answer) {
  std::vector<std::uint64_t> refs;
  for (const auto& e : answer["elements"]) refs.push_back(e["ref"].get<std::uint64_t>());
  return refs;
}

TEST(Look, ShowsTheMostUsefulElementsInWindowOrder) {
  Rig rig({});
  {
    // The scripted window is changed under the back end's mutex, and the block releases it before
    // the look reads the window.
    std::lock_guard lock(rig.back_end->mutex);
    rig.back_end->window = scripted::window_of("Notes", 151);
  }
  auto looked = look(rig.caller(), "Notes");
  ASSERT_TRUE(looked.has_value());
  EXPECT_EQ(shown_refs(looked->value).size(), 150u);
  // No element outranks another here, so the cut drops number 151, the last.
  EXPECT_EQ(shown_refs(looked->value).back(), 150u);
  EXPECT_TRUE(looked->value["truncated"].get<bool>());
  // Every element is kept, so a number not shown still resolves.
  EXPECT_EQ(rig.state->lock()->looks_by_owner["agent"].elements.size(), 151u);

  auto read = scripted::window_of("Notes", 200);
  // The last element gets rank 0 and number 21 rank 1, which leaves 148 places for rank 2: numbers
  // 1 to 149 without 21. Numbers 150 to 199 are dropped.
  read.elements.back().focused = true;
  read.elements[10].role = "Button";  // only the exact lower-case names rank as controls
  read.elements[20].role = "button";
  auto answer = look_answer(read);
  auto refs = shown_refs(*answer);
  EXPECT_EQ(refs.size(), 150u);
  EXPECT_TRUE(std::ranges::is_sorted(refs));
  // Number 200 would have been the first to go without its focus.
  EXPECT_EQ(refs.back(), 200u);
  EXPECT_NE(std::ranges::find(refs, 21u), refs.end());
  EXPECT_NE(std::ranges::find(refs, 11u), refs.end());  // ranked 2, but among the first 148 of its rank
  // Exactly 150 elements is not truncated. The handles are cut to the same length to stay parallel
  // with the elements.
  read.elements.resize(150);
  read.handles.resize(150);
  EXPECT_FALSE((*look_answer(read))["truncated"].get<bool>());
}

TEST(Look, TextIsCutByCharactersAndLinesCountTheWhole) {
  Observation read = scripted::window_of("Notes", 0);
  const std::pair<std::string, std::uint64_t> lines[] = {{"a\nb\n", 2}, {"a\nb", 2}, {"", 0}, {"\n", 1}};
  for (const auto& [text, count] : lines) {
    read.text = text;
    EXPECT_EQ((*look_answer(read))["lines"], count) << text;
  }
  std::string exact;
  // Each of these characters takes two bytes in UTF-8, so the text is 16000 bytes long and a limit
  // counted in bytes would cut it.
  for (int i = 0; i < 8000; ++i) exact += "\u00E9";
  read.text = exact;
  auto whole = *look_answer(read);
  EXPECT_EQ(whole["text"], exact);
  EXPECT_FALSE(whole["truncated"].get<bool>());
  read.text = exact + "\u00E9";
  auto cut = *look_answer(read);
  EXPECT_EQ(cut["text"], exact);
  EXPECT_TRUE(cut["truncated"].get<bool>());
  // Pins the order of the keys and the null for a missing identifier. The first 64 characters end
  // just before the long text value.
  EXPECT_EQ(print_json(whole).substr(0, 64), R"({"app":"Notes","window":"Window","window_identifier":null,"text")");
}

TEST(Look, AFailedReadKeepsTheLastLook) {
  Rig rig({});
  ASSERT_TRUE(look(rig.caller(), "Notes").has_value());
  rig.back_end->failures["read_window"] = "Notes is not running";
  EXPECT_EQ(look(rig.caller(), "Notes").error(), ToolError::tool("Notes is not running"));
  // The three elements of the first, successful look are still there.
  EXPECT_EQ(rig.state->lock()->looks_by_owner["agent"].elements.size(), 3u);
}

TEST(Pictures, NumberedAndKeptForEightApps) {
  Rig rig({});
  auto first = take_picture(rig.caller(), " Notes");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(print_json(first->value), R"({"app":" Notes","picture":{"width":1280,"height":800}})");
  ASSERT_EQ(first->pictures.size(), 1u);
  EXPECT_EQ(first->pictures[0].media_type, "image/png");
  // " Notes" and "NOTES" share the key "notes", so the second picture replaces the first and takes
  // number 2.
  ASSERT_TRUE(take_picture(rig.caller(), "NOTES").has_value());
  {
    auto fields = rig.state->lock();
    // The size is checked before the lookup by key, because operator[] would add a missing entry.
    EXPECT_EQ(fields->pictures_by_app.size(), 1u);
    EXPECT_EQ(fields->pictures_by_app["notes"].number, 2u);
    EXPECT_EQ(fields->pictures_by_owner["agent"].app, "NOTES");
  }
  // These take numbers 3 to 10. "App 7" makes eight entries with "notes"; "App 8" makes nine, and
  // "notes", with number 2, is the oldest and goes.
  for (int i = 1; i <= 8; ++i) ASSERT_TRUE(take_picture(rig.caller(), "App " + std::to_string(i)).has_value());
  {
    auto fields = rig.state->lock();
    EXPECT_EQ(fields->pictures_by_app.size(), 8u);
    EXPECT_FALSE(fields->pictures_by_app.contains("notes"));
    EXPECT_EQ(fields->pictures_by_owner["agent"].number, 10u);
    EXPECT_EQ(fields->pictures_by_owner["agent"].app, "App 8");
  }
  rig.back_end->failures["window_picture"] = "no display";
  EXPECT_EQ(take_picture(rig.caller(), "App 1").error(), ToolError::tool("no display"));
  // A failed picture uses up no number and leaves the owner's last picture in place.
  EXPECT_EQ(rig.state->lock()->picture_counter, 10u);
  EXPECT_EQ(rig.state->lock()->pictures_by_owner["agent"].app, "App 8");
}

// The app keeps one newest picture, number 2, whoever took it, while each owner keeps its own last
// one, so "agent" still has number 1.
TEST(Pictures, TwoOwnersOfOneApp) {
  Rig rig({});
  ASSERT_TRUE(take_picture(rig.caller(), "Notes").has_value());
  rig.hold("other");
  ASSERT_TRUE(take_picture(rig.caller("other"), "Notes").has_value());
  auto fields = rig.state->lock();
  EXPECT_EQ(fields->pictures_by_app["notes"].number, 2u);
  EXPECT_EQ(fields->pictures_by_owner["agent"].number, 1u);
  EXPECT_EQ(fields->pictures_by_owner["other"].number, 2u);
}

}  // namespace
}  // namespace qiv::computer
