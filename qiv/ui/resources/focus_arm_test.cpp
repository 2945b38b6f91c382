/*
 * Tries the focus limits through a table of JSON selections, then runs the `focus` operation on an
 * open host to see what the chat keeps. Table rows go through a helper that parses, checks and
 * turns the result into one string, so a row is just an input and an answer. The second test is
 * one sequence on one chat: the refused call must follow an accepted one, or it could not show
 * that the kept focus survives.
 */
#include "qiv/ui/resources/focus_arm.hpp"

#include <gtest/gtest.h>

#include "qiv/ui/host/chat_handle.hpp"
#include "qiv/ui/resources/test_support.hpp"

namespace qiv::ui {
namespace {

using K = ResourceOperationKind;
using testing::json;

// "accepted", or the refusal's text, for a focus given as JSON.
std::string checked(const Json& value) {
  auto focus = Focus::from_json(value);
  // The prefix tells a focus that could not be parsed from one that check_focus refused. No row of
  // the table expects it, so a row that stops parsing fails visibly.
  if (!focus) return "unreadable: " + focus.error().message;
  auto answer = check_focus(*focus);
  return answer ? "accepted" : answer.error().full_text();
}

Json on(std::string kind, Json selection) {
  return Json{{"surface", {{"kind_tag", std::move(kind)}}}, {"selection", std::move(selection)}};
}

// A focus whose compact JSON is exactly `bytes` long.
Json focus_of_size(std::size_t bytes) {
  Json focus = on("task", Json{{"text", ""}});
  // Measured with an empty text, so the padding is `bytes - bare`. The letter 'a' needs no JSON
  // escape and adds exactly one byte. `bytes` must be at least `bare`, since the subtraction is
  // unsigned.
  const std::size_t bare = print_json(focus).size();
  focus["selection"]["text"] = std::string(bytes - bare, 'a');
  EXPECT_EQ(print_json(focus).size(), bytes);
  return focus;
}

TEST(CheckFocus, BoundsAndBoundedFields) {
  Json seventeen = Json::object();
  for (int i = 0; i < 17; ++i) seventeen["p" + std::to_string(i)] = i;
  Json sixteen = seventeen;
  // p0 to p16 are 17 keys; dropping any one leaves 16, the largest count accepted.
  sixteen.erase("p9");
  // 120 characters take 240 bytes here, so a limit counted in bytes would refuse a label that the
  // table expects to pass. Appending "x" makes 121 characters.
  const std::string label120 = [] {
    std::string s;
    for (int i = 0; i < 120; ++i) s += "\u00e9";  // two bytes, one character
    return s;
  }();
  // Rows with two faults pin the order of the checks. With `area` and a long `label`, the
  // unsupported `area` answers, as it sorts first; with `zoom` and a long `label`, the label
  // answers. The 2,100-byte `area` is refused for its size, so the size is checked before the
  // fields.
  const struct {
    const char* what;
    Json focus;
    std::string answer;
  } cases[] = {
      {"16,384 bytes", focus_of_size(16'384), "accepted"},
      {"16,385 bytes", focus_of_size(16'385), "focus exceeds 16 KiB"},
      {"a task takes any selection", on("task", json(R"({"text":"t","line":3,"zoom":1})")), "accepted"},
      {"a map without a selection", Json{{"surface", {{"kind_tag", "map"}}}}, "accepted"},
      {"an empty selection", on("map", Json::object()), "accepted"},
      {"text on a model", on("model", json(R"({"text":"t"})")), "file selection must use bounded fields"},
      {"-0.0", on("model", json(R"({"distance":-0.0})")), "accepted"},
      {"-0.5", on("model", json(R"({"distance":-0.5})")), "invalid selection number"},
      {"a fractional count", on("map", json(R"({"count":2.5})")), "accepted"},
      {"six points", on("model", json(R"({"points":[1,2,3,4,5,6]})")), "accepted"},
      {"seven points", on("model", json(R"({"points":[1,2,3,4,5,6,7]})")), "invalid selection coordinates"},
      {"bounds of text", on("model", json(R"({"bounds":["a"]})")), "invalid selection coordinates"},
      {"120 characters", on("map", Json{{"label", label120}}), "accepted"},
      {"121 characters", on("map", Json{{"units", label120 + "x"}}), "invalid file selection label"},
      {"16 properties", on("map", Json{{"properties", sixteen}}), "accepted"},
      {"17 properties", on("map", Json{{"properties", seventeen}}), "file selection exceeds 16 properties"},
      {"an array property", on("map", json(R"({"properties":{"a":[1]}})")), "invalid selection property"},
      {"a long property key", on("map", Json{{"properties", {{std::string(65, 'k'), 1}}}}), "invalid selection property"},
      {"a long property value", on("map", Json{{"properties", {{"k", std::string(257, 'v')}}}}),
       "invalid selection property"},
      {"properties as text", on("map", json(R"({"properties":"x"})")), "invalid selection properties"},
      {"label before zoom", on("map", Json{{"zoom", 3}, {"label", label120 + "x"}}), "invalid file selection label"},
      {"area first", on("map", Json{{"area", 3}, {"label", label120 + "x"}}), "unsupported file selection field"},
      {"2 KiB of selection", on("map", Json{{"area", std::string(2'100, 'a')}}), "file selection exceeds 2 KiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(checked(c.focus), c.answer) << c.what;
}

class FocusArmTest : public testing::ResourceFixture {};

TEST_F(FocusArmTest, AnAcceptedFocusWaitsForTheNextTurnAndNullClearsIt) {
  open_host(false);
  auto chat = host->chats().current();
  const ResourceRef r = ref(ResourceKind::project);
  EXPECT_EQ(outcome(run(r, K::focus, Json::object())), "focus is required");
  // A focus sent bare, not under the `focus` key, counts as missing. Its text on a model would
  // also be refused, but the answer shows the missing key is found first.
  EXPECT_EQ(outcome(run(r, K::focus, on("model", json(R"({"text":"t"})")))), "focus is required");

  const Json shown = on("task", json(R"({"text":"net income"})"));
  EXPECT_EQ(outcome(run(r, K::focus, Json{{"focus", shown}})), "ok {}");
  // Must be an ASSERT: the next line dereferences the optional, which is undefined when it is
  // empty.
  ASSERT_TRUE(chat->page_focus().lock()->has_value());
  EXPECT_EQ((*chat->page_focus().lock())->write_json(), shown);

  // A refused focus leaves the one kept.
  EXPECT_EQ(outcome(run(r, K::focus, Json{{"focus", on("model", json(R"({"text":"t"})"))}})),
            "file selection must use bounded fields");
  EXPECT_EQ((*chat->page_focus().lock())->write_json(), shown);

  // An explicit null clears the focus, while the missing key above is refused, so the two must not
  // be folded together.
  EXPECT_EQ(outcome(run(r, K::focus, Json{{"focus", nullptr}})), "ok {}");
  EXPECT_FALSE(chat->page_focus().lock()->has_value());
}

}  // namespace
}  // namespace qiv::ui
