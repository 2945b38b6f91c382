/*
 * Drives the tool through its public calls and checks both the returned text and what is left in
 * the slot. Each test builds its own slot and tool, and the turn's mode given to the constructor
 * decides which request counts as already set.
 */
#include "qiv/interact/interaction/mode_tool.hpp"

#include <gtest/gtest.h>

namespace qiv::interact {
namespace {

// The context is default-made because ModeTool::call does not look at it.
runtime::ToolResult call(const ModeTool& tool, Json input) { return tool.call("mode.set", input, {}); }

TEST(ModeTool, RefusesAnythingButTheThreeModeNames) {
  auto slot = std::make_shared<ModeSlot>();
  ModeTool tool(slot, ExecutionMode::manual);
  // Each input fails a different check: a name in the wrong case, a mode that is not text, a
  // missing key and a value that is not an object.
  for (const Json& input : {Json::object({{"mode", "Plan"}}), Json::object({{"mode", 1}}), Json::object(),
                            Json::array()}) {
    auto out = call(tool, input);
    ASSERT_FALSE(out.has_value()) << input.dump();
    EXPECT_EQ(out.error().text(), "invalid input for `mode.set`: mode is plan, manual or auto");
  }
  EXPECT_FALSE(slot->get().has_value());
}

TEST(ModeTool, TheTurnsOwnModeIsAlreadySetAndLeavesTheSlotAlone) {
  auto slot = std::make_shared<ModeSlot>();
  ModeTool tool(slot, ExecutionMode::plan);
  // This call must come first: it puts auto in the slot, so the last check can tell an untouched
  // slot from one that the second call cleared or overwrote with plan.
  auto first = call(tool, Json::object({{"mode", "auto"}}));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->value,
            Json::object({{"result",
                           "Approved. The chat switches to auto mode from the person's next message. This turn "
                           "keeps plan. Tell the person."}}));
  auto second = call(tool, Json::object({{"mode", "plan"}}));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->value, Json::object({{"result", "This chat is already in plan mode."}}));
  EXPECT_EQ(slot->get(), ExecutionMode::auto_);
}

TEST(ModeTool, DescriptorAndReplyHook) {
  const ModeTool tool(std::make_shared<ModeSlot>(), ExecutionMode::manual);
  const runtime::DescriptorList list = tool.descriptor_list();
  ASSERT_EQ(list->size(), 1U);
  const runtime::ActionDescriptor& d = list->front();
  EXPECT_EQ(d.name, "mode.set");
  EXPECT_EQ(d.risk, RiskTier::mutate);
  EXPECT_TRUE(d.ask_each_time && d.person_only && d.stays_in_plan && d.ends_with_short_reply);
  // The descriptor does not assign these fields, so this pins their defaults.
  EXPECT_FALSE(d.once_a_turn || d.auto_eligible || d.grant.has_value());
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(d.input_schema.dump(),
            R"({"type":"object","properties":{"mode":{"type":"string","enum":["plan","manual","auto"]}},)"
            R"("required":["mode"]})");
  EXPECT_EQ(mode_reply("mode.set", Json::object({{"result", "ok"}})), "ok");
  EXPECT_EQ(mode_reply("mode.set", Json::object({{"result", 3}})), "");
  EXPECT_EQ(mode_reply("files.read", Json::object({{"result", "ok"}})), std::nullopt);
}

}  // namespace
}  // namespace qiv::interact
