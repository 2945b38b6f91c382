// One plan for every kind of turn: where a conversation, a task and an
// automation step differ, the plan carries their difference and nothing
// else.
#include <gtest/gtest.h>

#include <fstream>

#include "qiv/runtime/harness/harness_test_support.hpp"
#include "qiv/runtime/harness/memory.hpp"
#include "qiv/runtime/harness/store_services.hpp"
#include "qiv/runtime/harness/turn_plan.hpp"
#include "qiv/runtime/skills/catalogue_reader.hpp"

namespace qiv::runtime::harness {
namespace {

using testing::StoreFixture;
using testing::StubAdapter;

std::shared_ptr<ToolAdapter> stub(std::string ns) {
  return std::make_shared<StubAdapter>(ns, std::vector{testing::descriptor(ns + ".do", RiskTier::read)});
}

std::vector<std::string> namespaces(const Engine& engine, std::string_view scope) {
  std::vector<std::string> out;
  for (const auto& adapter : engine.adapters_for_project(scope)) out.push_back(adapter->namespace_name());
  return out;
}

const std::vector<RuleSet> kSets{RuleSet{"style", 1, "", {{"brief", "Keep replies brief", {}, true}}}};

class TurnPlanTest : public ::testing::Test {
 protected:
  TurnPlanRequest request() {
    TurnPlanRequest r;
    r.env = &env_;
    r.tools.base = fx_.engine;
    r.tools.scope = "p";
    return r;
  }
  TurnPlan make(TurnPlanRequest r) {
    auto plan = turn_plan_make(std::move(r));
    EXPECT_TRUE(plan) << plan.error().message();
    return plan ? std::move(*plan) : TurnPlan{};
  }
  void write(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  StoreFixture fx_;
  model::MapEnvironment env_;
};

// The tools keep one order whoever builds the turn: the scope's, narrowed,
// then the caller's before, rules, skills, the caller's after, a family
// joined only when the turn does not have it yet, and memory.suggest last.
TEST_F(TurnPlanTest, ToolsComeInOneOrder) {
  write(fx_.dir.path() / "skills/notes/SKILL.md", "---\nname: notes\ndescription: Keep notes.\n---\nWrite.\n");
  auto r = request();
  r.tools.offered = {stub("web"), stub("agents")};
  r.tools.narrow = [](AdapterList list) {
    std::erase_if(list, [](const auto& a) { return a->namespace_name() == "agents"; });
    return list;
  };
  r.tools.before = {stub("mode")};
  r.tools.after = {stub("board")};
  r.tools.unless_present = {stub("web"), stub("diagram")};
  r.rules = TurnRulesSource{.sets = kSets, .notes_folder = std::nullopt, .notes_names = {}, .request = "x"};
  r.skills = std::make_shared<skills::CatalogueSkillReader>(
      fx_.engine, std::vector<std::filesystem::path>{fx_.dir.path() / "skills"}, std::vector<std::string>{"*"},
      skills::kTurnSkillTokens);
  r.skills_project = "p";
  r.tools.memory = std::make_shared<MemoryAdapter>("p", std::make_shared<StoreProjectMemories>(fx_.store));
  const TurnPlan plan = make(std::move(r));
  ASSERT_TRUE(plan.engine);
  EXPECT_EQ(namespaces(*plan.engine, "p"),
            (std::vector<std::string>{"web", "mode", "rules", "skills", "board", "diagram", "memory"}));
  ASSERT_TRUE(plan.setup.skills);
  EXPECT_NE(plan.setup.skills->find("notes"), std::string::npos);
}

// A task's rules read no instruction file of the project, a conversation's
// do; the rules tools come only with a bound set; a turn without a rules
// source (an automation step) has neither block nor tools.
TEST_F(TurnPlanTest, RulesFollowTheirSource) {
  const std::filesystem::path folder = fx_.dir.path() / "work";
  write(folder / "AGENTS.md", "Run make before you answer.\n");
  struct Case {
    std::string_view label;
    std::optional<TurnRulesSource> source;
    bool notes;
    bool bound;
  };
  const std::vector<Case> cases{
      {"conversation with its file and no set", TurnRulesSource{{}, folder, {"AGENTS.md"}, "x"}, true, false},
      {"conversation with its file and a set", TurnRulesSource{kSets, folder, {"AGENTS.md"}, "x"}, true, true},
      {"task with a set", TurnRulesSource{kSets, std::nullopt, {}, "x"}, false, true},
      {"automation step", std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    auto r = request();
    r.rules = c.source;
    const TurnPlan plan = make(std::move(r));
    const auto text = plan.setup.rules_text().value_or("");
    EXPECT_EQ(text.find("Run make") != std::string::npos, c.notes) << c.label << ": " << text;
    EXPECT_EQ(text.find("Keep replies brief") != std::string::npos, c.bound) << c.label << ": " << text;
    const auto ns = namespaces(*plan.engine, "p");
    EXPECT_EQ(std::ranges::find(ns, "rules") != ns.end(), c.bound) << c.label;
    EXPECT_EQ(plan.rules.has_value(), c.notes || c.bound) << c.label;
  }
}

// The conversation text is the transcript, then the caller's note; a turn
// without a conversation (an automation step) has none.
TEST_F(TurnPlanTest, TranscriptAndNoteMakeTheConversationText) {
  ConversationState conversation;
  conversation.record = SessionRecord::make("c1", "p", CarryPolicy{}, std::nullopt);
  Turn turn = Turn::make(0, "what is in a.md?");
  turn.answer = "a list";
  turn.incomplete = false;
  conversation.recent.push_back(turn);
  const auto note = [](const Engine&, const HarnessSetup&) { return std::optional<std::string>("NOTE"); };
  struct Case {
    std::string_view label;
    bool conversation;
    bool note;
  };
  for (const Case c : {Case{"both", true, true}, Case{"transcript", true, false}, Case{"note", false, true},
                       Case{"neither", false, false}}) {
    auto r = request();
    if (c.conversation) r.conversation = &conversation;
    if (c.note) r.note = note;
    const TurnPlan plan = make(std::move(r));
    const std::string text = plan.setup.conversation.value_or("");
    EXPECT_EQ(plan.setup.conversation.has_value(), c.conversation || c.note) << c.label;
    EXPECT_EQ(text.find("what is in a.md?") != std::string::npos, c.conversation) << c.label << ": " << text;
    EXPECT_EQ(text.ends_with("\nNOTE"), c.conversation && c.note) << c.label << ": " << text;
  }
}

// The caller's limits replace a new setup's defaults; a budget the caller
// has none of leaves the environment's.
TEST_F(TurnPlanTest, LimitsComeFromTheCaller) {
  env_ = model::MapEnvironment{{"QIV_CTX_BUDGET", "5000"}};
  auto r = request();
  const TurnPlan defaults = make(request());
  EXPECT_EQ(defaults.setup.context_budget_override, std::optional<std::uint32_t>(5000));
  EXPECT_TRUE(defaults.setup.short_reply_check);

  r.limits = TurnLimits{.max_steps = 16, .context_budget = 20000, .planner = true, .critic = false,
                        .changes_preapproved = true, .short_reply_check = false};
  const TurnPlan plan = make(std::move(r));
  EXPECT_EQ(plan.setup.max_steps, 16u);
  EXPECT_EQ(plan.setup.context_budget_override, std::optional<std::uint32_t>(20000));
  EXPECT_TRUE(plan.setup.planner);
  EXPECT_FALSE(plan.setup.critic);
  EXPECT_TRUE(plan.setup.changes_preapproved);
  EXPECT_FALSE(plan.setup.short_reply_check);
}

// Calls done before and calls whose end was never seen stay apart: only a
// conversation's resumed work has the second kind.
TEST_F(TurnPlanTest, EarlierCallsKeepTheirKind) {
  Invocation done;
  done.id = "i1";
  done.risk = RiskTier::mutate;
  done.status = InvocationStatus::ok;
  Invocation failed = done;
  failed.id = "i2";
  failed.status = InvocationStatus::failed;

  auto step = request();
  step.earlier_done = {done, failed};
  const TurnPlan stepped = make(std::move(step));
  ASSERT_EQ(stepped.setup.earlier_changes_done.size(), 1u);
  EXPECT_EQ(stepped.setup.earlier_changes_done[0].id, "i1");
  EXPECT_TRUE(stepped.setup.earlier_changes_open.empty());

  auto chat = request();
  chat.earlier_open = {failed};
  EXPECT_EQ(make(std::move(chat)).setup.earlier_changes_open.size(), 1u);
}

}  // namespace
}  // namespace qiv::runtime::harness
