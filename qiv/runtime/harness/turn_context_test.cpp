/*
 * Checks the rendered context text, the budget limits and the split of a measured request against
 * numbers worked out by hand. The budget tests need only a model client that reports a context
 * window, which setup_for wraps into a HarnessSetup. The last test instead runs a whole turn with
 * scripted replies and compares each emitted report with the tools its request really carried.
 */
#include "qiv/runtime/harness/turn_context.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "qiv/runtime/harness/turn_test_support.hpp"

namespace qiv::runtime::harness {
namespace {

// Only context_window matters to these tests; ask returns an empty reply to satisfy the interface.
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

// The one client fills both client arguments of the setup. Without an explicit budget the override
// stays empty and the window decides.
HarnessSetup setup_for(std::optional<std::uint32_t> window, std::optional<std::uint32_t> explicit_budget = {}) {
  auto client = std::make_shared<WindowClient>(window);
  model::MapEnvironment env;
  HarnessSetup s = HarnessSetup::make(client, client, env);
  s.context_budget_override = explicit_budget;
  return s;
}

TEST(TurnRequestContext, RendersPresentSectionsInTheirOrder) {
  RequestContext c;
  // The smallest context: an empty project and the absent optional parts must leave no header
  // behind.
  c.session = "terminal: no.";
  c.task = "do it";
  EXPECT_EQ(render_sections(c), "== THIS SESSION ==\nterminal: no.\n\n== TASK ==\ndo it");

  c.project = "Project: p";
  c.workspace = "ws";
  c.conversation = "earlier";
  c.rules = "be brief";
  // Carries its own heading and a single line break, so in the expected text "== SKILLS =="
  // follows without a blank line.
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
  // Around the 6000 floor, 24004 / 4 is 6001 while 24003 / 4 is cut to 6000. 16000 stays at 6000
  // because its half, 8000, is higher; 8000 is held to its half, and 1500 is lifted from 750 to
  // 1024. 200000 would give 50000 and meets the upper limit.
  const Case cases[] = {{200000, 48000}, {128000, 32000}, {32000, 8000}, {24004, 6001},       {24003, 6000},
                        {16000, 6000},   {8000, 4000},    {1500, 1024},  {std::nullopt, 6000}};
  for (const Case& c : cases) EXPECT_EQ(context_budget_tokens(setup_for(c.window)), c.budget) << c.window.value_or(0);
  // An explicit budget passes by both limits: 500 is under the lowest derived value and 90000 is
  // over the highest.
  EXPECT_EQ(context_budget_tokens(setup_for(200000, 500)), 500U);
  EXPECT_EQ(context_budget_tokens(setup_for(std::nullopt, 90000)), 90000U);
}

TEST(TurnRequestContext, MeasureSplitsTheRequest) {
  HarnessSetup setup = setup_for(std::nullopt);
  RequestContext c;
  // The longer texts have lengths divisible by four, so their estimates are exact and rounding
  // cannot hide a part counted in the wrong place.
  c.project = std::string(40, 'p');  // 10
  c.session = "s";
  c.task = "t";
  c.memory = std::string(8, 'm');                                                            // 2
  c.ready = std::string(12, 'r');                                                            // 3
  // The system instructions repeat the 40 characters of the prompt set's text and add 20 more.
  // Those 5 extra tokens belong to the project figure.
  SystemTextPair system{std::string(40, 'i') + std::string(20, 'x'), std::string(16, 'c')};  // 15, 4
  const std::vector<std::uint32_t> rounds{7, 5, 3};
  const std::vector<model::ToolDef> tools{{"get_evidence", "", Json::object()}, {"files.read", "read", Json::object()}};

  // RequestMeasure keeps only a view of this text, so it needs a named string that lives until the
  // measuring is done.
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
  // tool_tokens stays null here, so this test takes the path where measure_request counts the
  // tools itself.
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
  // get_evidence takes 3 for its name and 1 for "{}"; files.read takes 3, 1 for "read" and 1 for
  // "{}".
  EXPECT_EQ(r.tool_schemas, 4U + 5U);  // name, description and "{}" of each
  EXPECT_EQ(r.action_schemas, 5U);     // the meta-tool left out
  // 200 - system ("i..x\n\nc..": 78 characters -> 20) - 10 - 30 - 6 - 8 - 9
  EXPECT_EQ(r.tool_rounds, 117U);
  EXPECT_EQ(r.total, 200U);
  EXPECT_EQ(r.budget, 6000U);

  // Now each subtraction asks for more than there is: the system text alone takes 20 of a total of
  // 10, the sections take 15 of 1, and four rounds are folded out of three. The results must stop
  // at 0 instead of wrapping around as unsigned numbers.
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
  // The picture has no data, which shows that the cost goes by the number of pictures and not by
  // their size.
  m.pictures.push_back(model::MessagePicture{"image/png", nullptr});
  EXPECT_EQ(message_tokens(m), 2U + 1600U + 4U + 3U + 3U + 8U);
  // The header line alone is 20 characters, hence 5, plus the fixed 4 of a message.
  EXPECT_EQ(message_tokens(working_state_user_message("")), 5U + 4U);
}

// A step's report counts the tools its own request offers: an action loaded
// in one step is in the next request and in that step's counts.
TEST(TurnRequestContext, EachStepsReportCountsTheToolsOfItsRequest) {
  testing::TurnFixture t;
  t.add(std::make_shared<qiv::runtime::testing::TestAdapter>(
      "files",
      std::vector{ActionDescriptor::make("files.read", "read a project file", RiskTier::read),
                  ActionDescriptor::make("files.stat", "look at a file", RiskTier::observe)},
      [](std::string_view, const Json&, const CallContext&) { return ToolResult(ToolOutput::of(Json::object())); }));
  // files.stat is left out on purpose, so it can reach a request only through the load_action call
  // in the first reply.
  t.prompts.start_actions = {"files.read"};
  auto client = std::make_shared<testing::ScriptedClient>(
      std::vector{testing::ScriptedClient::reply("", {testing::call("c1", "load_action", {{"name", "files.stat"}})}),
                  testing::ScriptedClient::reply("", {testing::call("c2", "files.stat", {{"path", "a.md"}})}),
                  testing::ScriptedClient::reply("It is there [inv:x].")});
  t.client = client;
  HarnessSetup setup = t.setup();
  setup.preload_count = 0;  // only the start action is loaded before the model asks
  t.answered("look at the project file a.md and tell me whether it is there", setup);

  const auto requests = client->requests();
  std::vector<ContextReport> reports;
  for (const auto& e : t.log.all<event::Context>()) {
    // Other model calls emit the same event under another role, and those reports would shift the
    // pairing of reports with requests by index.
    if (e.report.role == "reason") reports.push_back(e.report);
  }
  ASSERT_EQ(requests.size(), 3U);
  // Has to stop the test on a mismatch, because the loop below indexes `reports` by request.
  ASSERT_EQ(reports.size(), requests.size());
  const auto offers_stat = [](const model::MockClient::Request& r) {
    return std::ranges::any_of(r.tools, [](const model::ToolDef& d) { return d.name == "files.stat"; });
  };
  EXPECT_FALSE(offers_stat(requests[0]));
  EXPECT_TRUE(offers_stat(requests[1]));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    std::uint32_t all = 0;
    std::uint32_t actions = 0;
    for (const model::ToolDef& tool : requests[i].tools) {
      all += tool_def_tokens(tool);
      // Tells actions from meta-tools by the dot in the name, so the expected count does not lean
      // on the name list that measure_request uses.
      if (tool.name.find('.') != std::string::npos) actions += tool_def_tokens(tool);
    }
    EXPECT_EQ(reports[i].tool_schemas, all) << i;
    EXPECT_EQ(reports[i].action_schemas, actions) << i;
  }
  // One start action at first, then two once the first reply's load_action has run.
  EXPECT_EQ(reports[0].loaded_actions, 1U);
  EXPECT_EQ(reports[1].loaded_actions, 2U);
  EXPECT_GT(reports[1].action_schemas, reports[0].action_schemas);
}

}  // namespace
}  // namespace qiv::runtime::harness
