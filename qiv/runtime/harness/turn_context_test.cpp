#include "qiv/runtime/harness/turn_context.hpp"

#include <gtest/gtest.h>

namespace qiv::runtime::harness {
namespace {

class WindowClient final : public model::ModelClient {
 public:
  explicit WindowClient(std::optional<std::uint32_t> window) : window_(window) {}
  model::ReplyResult ask(std::string_view, model::Messages, model::Tools, std::stop_token) const override {
    return model::ModelReply{};
  }
  std::optional<std::uint32_t> context_window() const override { return window_; }
  std::string label() const override { return "window"; }
  std::string spec() const override { return "test:window"; }

 private:
  std::optional<std::uint32_t> window_;
};

HarnessSetup setup_for(std::optional<std::uint32_t> window, std::optional<std::uint32_t> explicit_budget = {}) {
  auto client = std::make_shared<WindowClient>(window);
  model::MapEnvironment env;
  HarnessSetup s = HarnessSetup::make(client, client, env);
  s.context_budget_override = explicit_budget;
  return s;
}

TEST(TurnRequestContext, RendersPresentSectionsInTheirOrder) {
  RequestContext c;
  c.session = "terminal: no.";
  c.task = "do it";
  EXPECT_EQ(render_sections(c), "== THIS SESSION ==\nterminal: no.\n\n== TASK ==\ndo it");

  c.project = "Project: p";
  c.workspace = "ws";
  c.conversation = "earlier";
  c.rules = "be brief";
  c.memory = "== PROJECT MEMORY ==\nm\n";
  c.skills = "sk";
  c.can_be_added = "more";
  c.ready = "loaded";
  EXPECT_EQ(render_sections(c),
            "== PROJECT ==\nProject: p\n\n== THIS SESSION ==\nterminal: no.\n\n== WORKSPACE CONTEXT ==\nws\n\n"
            "== EARLIER IN THIS CONVERSATION ==\nearlier\n\n== RULES ==\nbe brief\n\n== PROJECT MEMORY ==\nm\n"
            "== SKILLS ==\nsk\n\n== CAN BE ADDED ==\nmore\n\n== READY TO CALL ==\nloaded\n\n== TASK ==\ndo it");
}

TEST(TurnRequestContext, BudgetFromTheContextWindow) {
  struct Case {
    std::optional<std::uint32_t> window;
    std::uint32_t budget;
  };
  const Case cases[] = {{200000, 48000}, {128000, 32000}, {32000, 8000}, {24004, 6001},       {24003, 6000},
                        {16000, 6000},   {8000, 4000},    {1500, 1024},  {std::nullopt, 6000}};
  for (const Case& c : cases) EXPECT_EQ(context_budget_tokens(setup_for(c.window)), c.budget) << c.window.value_or(0);
  EXPECT_EQ(context_budget_tokens(setup_for(200000, 500)), 500U);
  EXPECT_EQ(context_budget_tokens(setup_for(std::nullopt, 90000)), 90000U);
}

TEST(TurnRequestContext, MeasureSplitsTheRequest) {
  HarnessSetup setup = setup_for(std::nullopt);
  RequestContext c;
  c.project = std::string(40, 'p');  // 10
  c.session = "s";
  c.task = "t";
  c.memory = std::string(8, 'm');                                                            // 2
  c.ready = std::string(12, 'r');                                                            // 3
  SystemTextPair system{std::string(40, 'i') + std::string(20, 'x'), std::string(16, 'c')};  // 15, 4
  const std::vector<std::uint32_t> rounds{7, 5, 3};
  const std::vector<model::ToolDef> tools{{"get_evidence", "", Json::object()}, {"files.read", "read", Json::object()}};

  const std::string instructions(40, 'i');  // 10
  RequestMeasure in;
  in.setup = &setup;
  in.instructions = instructions;
  in.system = &system;
  in.working_state_text = "w";
  in.context = &c;
  in.context_message_tokens = 30;
  in.folded_rounds = 1;
  in.ledger_tokens = 6;
  in.model_output_tokens = 9;
  in.round_result_tokens = &rounds;
  in.total = 200;
  in.tools = &tools;
  in.loaded_actions = 3;
  in.step = 2;
  const ContextReport r = measure_request(in);

  EXPECT_EQ(r.role, "reason");
  EXPECT_EQ(r.step, 2U);
  EXPECT_EQ(r.instructions, 10U);
  EXPECT_EQ(r.project, 15U);          // 15 - 10 + 10
  EXPECT_EQ(r.capability_index, 7U);  // 4 + 3
  EXPECT_EQ(r.working_state, 10U);    // "== WORKING STATE ==\nw": 21 characters -> 6, + 4
  EXPECT_EQ(r.memory, 2U);
  EXPECT_EQ(r.task, 15U);      // 30 - (10 + 3 + 2)
  EXPECT_EQ(r.retrieved, 8U);  // rounds from index 1
  EXPECT_EQ(r.ledger, 6U);
  EXPECT_EQ(r.model_output, 9U);
  EXPECT_EQ(r.compressed_rounds, 1U);
  EXPECT_EQ(r.loaded_actions, 3U);
  EXPECT_EQ(r.tool_schemas, 4U + 5U);  // name, description and "{}" of each
  EXPECT_EQ(r.action_schemas, 5U);     // the meta-tool left out
  // 200 - system ("i..x\n\nc..": 78 characters -> 20) - 10 - 30 - 6 - 8 - 9
  EXPECT_EQ(r.tool_rounds, 117U);
  EXPECT_EQ(r.total, 200U);
  EXPECT_EQ(r.budget, 6000U);

  in.total = 10;
  in.folded_rounds = 4;
  in.context_message_tokens = 1;
  const ContextReport small = measure_request(in);
  EXPECT_EQ(small.tool_rounds, 0U);
  EXPECT_EQ(small.retrieved, 0U);
  EXPECT_EQ(small.task, 0U);
}

TEST(TurnRequestContext, MessageEstimates) {
  ChatMessage m = user_message("abcde");                                                      // 2
  m.tool_calls.push_back(model::ToolCall{"1", "files.read", Json::object({{"path", "a"}})});  // 3 + 3 + 8
  m.pictures.push_back(model::MessagePicture{"image/png", nullptr});
  EXPECT_EQ(message_tokens(m), 2U + 1600U + 4U + 3U + 3U + 8U);
  EXPECT_EQ(message_tokens(working_state_user_message("")), 5U + 4U);
}

}  // namespace
}  // namespace qiv::runtime::harness
