#include "qiv/sdk/turn_preparation.hpp"

#include <gtest/gtest.h>

#include "qiv/runtime/engine/engine_test_support.hpp"

namespace qiv::sdk {
namespace {

class NamedAdapter final : public runtime::ToolAdapter {
 public:
  NamedAdapter(std::string ns, std::vector<std::string> actions) : ns_(std::move(ns)), actions_(std::move(actions)) {}
  std::string namespace_name() const override { return ns_; }
  std::vector<runtime::ActionDescriptor> descriptors() const override {
    std::vector<runtime::ActionDescriptor> out;
    for (const auto& a : actions_) {
      runtime::ActionDescriptor d;
      d.name = a;
      d.input_schema = Json::object();
      out.push_back(std::move(d));
    }
    return out;
  }
  runtime::ToolResult call(std::string_view, const Json&, const runtime::CallContext&) const override { return {}; }

 private:
  std::string ns_;
  std::vector<std::string> actions_;
};

class NoteHandler final : public TurnHandler {
 public:
  bool handles(std::string_view) const override { return false; }
  std::expected<Json, std::string> handle(std::string_view, const Json&, std::stop_token) override { return Json(); }
};

class FixedContext final : public ContextProvider {
 public:
  explicit FixedContext(std::string text) : text_(std::move(text)) {}
  bool enabled() const override { return true; }
  std::optional<std::string> text() const override { return text_; }

 private:
  std::string text_;
};

class Provider final : public TurnToolProvider {
 public:
  Provider(std::string ns, std::shared_ptr<ContextProvider> context) : ns_(std::move(ns)), context_(std::move(context)) {}
  std::shared_ptr<runtime::ToolAdapter> turn_adapter(std::string_view owner) override {
    owners.emplace_back(owner);
    return std::make_shared<NamedAdapter>(ns_, std::vector<std::string>{ns_ + ".open"});
  }
  std::shared_ptr<TurnHandler> turn_handler(std::string_view) override { return nullptr; }
  std::shared_ptr<ContextProvider> turn_context(std::string_view) override { return context_; }
  std::vector<std::string> owners;

 private:
  std::string ns_;
  std::shared_ptr<ContextProvider> context_;
};

TEST(TurnPreparation, ItemsComeInOrderAndAddEachActionOnce) {
  runtime::testing::StoreFixture fx;
  QivRuntime rt;
  auto web = std::make_shared<Provider>("web", nullptr);
  rt.turn_tools = {web};
  std::vector<ToolItem> caller = {
      {std::make_shared<NamedAdapter>("mode", std::vector<std::string>{"mode.set"}), std::make_shared<NoteHandler>()},
      {std::make_shared<NamedAdapter>("mode2", std::vector<std::string>{"mode.set", "mode.get"}), nullptr}};
  auto items = turn_tool_items(rt, caller, nullptr, "session:c1");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[2].adapter->namespace_name(), "web");
  EXPECT_EQ(web->owners, std::vector<std::string>{"session:c1"});

  auto base = fx.engine();
  auto applied = apply_turn_items(rt, base, items);
  EXPECT_NE(applied.engine, base);
  EXPECT_EQ(applied.config.added_actions, (std::vector<std::string>{"mode.set", "mode.get", "web.open"}));
  EXPECT_EQ(applied.config.get().turn_handlers.size(), 1u);
  EXPECT_TRUE(rt.harness.turn_handlers.empty());  // the runtime's own stays as it was
  EXPECT_TRUE(base->all_adapters().empty());

  auto none = apply_turn_items(rt, base, {});
  EXPECT_EQ(none.engine, base);
  EXPECT_TRUE(none.config.is_shared());
}

TEST(TurnPreparation, ContextProvidersJoinTheRuntimesOwn) {
  QivRuntime rt;
  rt.turn_tools = {std::make_shared<Provider>("web", nullptr)};
  TurnHarnessConfig unchanged(rt.harness);
  turn_context_provider(rt, unchanged, "session:c1");
  EXPECT_TRUE(unchanged.is_shared());

  rt.harness.context_provider = std::make_shared<FixedContext>("runtime");
  rt.turn_tools.push_back(std::make_shared<Provider>("computer", std::make_shared<FixedContext>("screen")));
  TurnHarnessConfig config(rt.harness);
  turn_context_provider(rt, config, "session:c1");
  ASSERT_FALSE(config.is_shared());
  EXPECT_EQ(config.get().context_provider->text(), "runtime\n\nscreen");
}

TEST(TurnPreparation, TheSetupTakesTheRuntimesTurnSettings) {
  QivRuntime rt;
  rt.max_steps = 7;
  rt.context_budget = 9000;
  rt.planner = true;
  rt.critic = false;
  rt.changes_without_asking = true;
  model::MapEnvironment env;
  runtime::harness::TurnPlanRequest request;
  request.env = &env;
  request.limits = turn_limits(rt);
  auto plan = runtime::harness::turn_plan_make(std::move(request));
  ASSERT_TRUE(plan);
  const runtime::harness::HarnessSetup& setup = plan->setup;
  EXPECT_EQ(setup.max_steps, 7u);
  EXPECT_EQ(setup.context_budget_override, 9000u);
  EXPECT_TRUE(setup.planner);
  EXPECT_FALSE(setup.critic);
  EXPECT_TRUE(setup.changes_preapproved);
}

}  // namespace
}  // namespace qiv::sdk
