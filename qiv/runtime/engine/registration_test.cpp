#include <gtest/gtest.h>

#include "qiv/runtime/engine/engine.hpp"
#include "qiv/runtime/engine/engine_test_support.hpp"
#include "qiv/testing/expected.hpp"

namespace qiv::runtime {
namespace {

using testing::StoreFixture;
using testing::TestAdapter;

// An adapter with no actions, since registration is judged here by the namespace alone.
std::shared_ptr<TestAdapter> named(std::string ns) {
  return std::make_shared<TestAdapter>(std::move(ns), std::vector<ActionDescriptor>{});
}

// Reserved names and adapters are given separately, so a test can reserve a name that no adapter
// has, or bring an adapter whose name is not reserved.
class TestSource final : public ToolSource {
 public:
  TestSource(std::vector<std::string> reserved, std::vector<std::shared_ptr<ToolAdapter>> adapters = {})
      : reserved_(std::move(reserved)), adapters_(std::move(adapters)) {}
  std::vector<std::shared_ptr<ToolAdapter>> adapters() const override { return adapters_; }
  std::vector<std::string> reserved_namespaces() const override { return reserved_; }

 private:
  std::vector<std::string> reserved_;
  std::vector<std::shared_ptr<ToolAdapter>> adapters_;
};

class TestPlugins final : public PluginSet {
 public:
  // The set offers no adapters, so a clash with "figma" can come only from the plugin's name.
  std::vector<std::string> names() const override { return {"figma"}; }
  std::vector<std::shared_ptr<ToolAdapter>> adapters(std::optional<std::string_view>) const override { return {}; }
};

// Keeps order and duplicates, so the expectations also fix the order in which the engine lists its
// adapters.
std::vector<std::string> namespaces(const Engine& engine) {
  std::vector<std::string> out;
  for (const auto& a : engine.all_adapters()) out.push_back(a->namespace_name());
  return out;
}

TEST(EngineRegistrationTest, AdaptersAreRefusedOnlyForReservedNamespaces) {
  StoreFixture fx;
  auto engine = fx.engine();
  // This source brings no adapters, so its two names block others without appearing in the final
  // list.
  ASSERT_TRUE(engine->try_register_source(std::make_shared<TestSource>(std::vector<std::string>{"calendar", "mail"})));
  ASSERT_TRUE(engine->try_register_adapter(named("web")));
  ASSERT_TRUE(engine->try_register_adapter(named("web")));  // a second adapter of a namespace is accepted
  auto refused = engine->try_register_adapter(named("mail"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Tool namespace `mail` is reserved");
  EXPECT_FALSE(engine->try_register_adapter(named("calendar")).has_value());  // refused, not added
  EXPECT_EQ(namespaces(*engine), (std::vector<std::string>{"web", "web"}));
}

// A source or plugin set asked during a registration may call back into the
// engine (a tool list built from the engine's own view): it is asked outside
// the registry's lock. Its answer is still checked against the registry as
// it stands when the new entry is added: a registration that slipped in
// meanwhile (here, from inside the callback) is seen.
class ReentrantPlugins final : public PluginSet {
 public:
  explicit ReentrantPlugins(Engine& engine) : engine_(engine) {}
  std::vector<std::string> names() const override {
    (void)engine_.per_agent_tools();  // takes the registry's lock
    if (!slipped_in_) {
      // Set before the nested registration, which may ask for these names again; setting it
      // afterwards could let the callback recurse. It is mutable because names() is const.
      slipped_in_ = true;
      EXPECT_THAT(engine_.try_register_source(std::make_shared<TestSource>(std::vector<std::string>{"drive"})), qiv::testing::HasValue());
    }
    return {"figma"};
  }
  std::vector<std::shared_ptr<ToolAdapter>> adapters(std::optional<std::string_view>) const override { return {}; }

 private:
  Engine& engine_;
  mutable bool slipped_in_ = false;
};

TEST(EngineRegistrationTest, SourcesAndPluginsAreAskedOutsideTheRegistrysLock) {
  StoreFixture fx;
  auto engine = fx.engine();
  engine->set_plugins(std::make_shared<ReentrantPlugins>(*engine));
  // "drive" is free when this call begins. While the plugins are asked for their names, the nested
  // source takes it, so this registration is refused when its names are checked again.
  auto refused = engine->try_register_source(std::make_shared<TestSource>(std::vector<std::string>{"drive"}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Tool namespace `drive` is already in use");
  // By now the callback has done its one registration, so a free name goes through.
  EXPECT_TRUE(engine->try_register_source(std::make_shared<TestSource>(std::vector<std::string>{"mail"})));
}

TEST(EngineRegistrationTest, SourcesAreRefusedForNamespacesInUse) {
  struct Case {
    const char* name;
    std::vector<std::string> reserved;
    std::string error;  // empty: accepted
  };
  // In the "drive", "drive" row nobody else holds the name: the second entry clashes with the
  // first of the same source. The empty text is refused with the same message although nothing
  // uses it.
  const std::vector<Case> cases = {
      {"reserves nothing", {}, ""},
      {"reserves a free name", {"drive"}, ""},
      {"an adapter's namespace", {"files"}, "Tool namespace `files` is already in use"},
      {"a plugin's name", {"figma"}, "Tool namespace `figma` is already in use"},
      {"another source's reservation", {"calendar"}, "Tool namespace `calendar` is already in use"},
      {"another source's adapter", {"notes"}, "Tool namespace `notes` is already in use"},
      {"the same text twice", {"drive", "drive"}, "Tool namespace `drive` is already in use"},
      {"the empty text", {""}, "Tool namespace `` is already in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store and engine for each row, so that a name accepted in one row is not taken in
    // the next.
    StoreFixture fx;
    auto engine = fx.engine();
    engine->set_plugins(std::make_shared<TestPlugins>());
    EXPECT_THAT(engine->try_register_adapter(named("files")), qiv::testing::HasValue());
    // This source reserves "calendar" and brings an adapter named "notes", which it does not
    // reserve, so the table can test the two kinds of clash apart.
    EXPECT_THAT(engine->try_register_source(
        std::make_shared<TestSource>(std::vector<std::string>{"calendar"}, std::vector<std::shared_ptr<ToolAdapter>>{named("notes")})), qiv::testing::HasValue());
    // The "extra" adapter clashes with nothing; its presence in the list shows whether the source
    // was added.
    auto source = std::make_shared<TestSource>(c.reserved, std::vector<std::shared_ptr<ToolAdapter>>{named("extra")});
    auto r = engine->try_register_source(source);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value());
      EXPECT_EQ(namespaces(*engine), (std::vector<std::string>{"files", "notes", "extra"}));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
      // Had the refused source been added in spite of the error, "extra" would show in the list
      // below.
      EXPECT_FALSE(engine->try_register_source(source).has_value());  // refused again, not added
      EXPECT_EQ(namespaces(*engine), (std::vector<std::string>{"files", "notes"}));
    }
  }
}

TEST(EngineRegistrationTest, ABoundEngineOffersNoAdaptersToAnotherProject) {
  StoreFixture fx;
  EngineSettings settings;
  settings.bound_project = "a";
  auto engine = fx.engine(settings);
  EXPECT_THAT(engine->try_register_adapter(named("files")), qiv::testing::HasValue());
  EXPECT_EQ(engine->adapters_for_project("a").size(), 1u);
  // The binding yields an empty list for another project, not an error.
  EXPECT_TRUE(engine->adapters_for_project("b").empty());
  // A derived engine shares the registry and carries its own settings.
  auto free = engine->derive({});
  EXPECT_EQ(free->adapters_for_project("b").size(), 1u);
}

TEST(EngineRegistrationTest, AnEngineOverAGivenListOffersExactlyThatList) {
  StoreFixture fx;
  auto engine = fx.engine();
  EXPECT_THAT(engine->try_register_adapter(named("files")), qiv::testing::HasValue());
  ASSERT_TRUE(engine->try_register_source(std::make_shared<TestSource>(std::vector<std::string>{}, std::vector<std::shared_ptr<ToolAdapter>>{named("mcp")})));
  // The given list replaces both the adapter registered directly and the one from the source, and
  // the new engine is bound to "p".
  auto turn = engine->with_turn_adapters("p", {named("memory")});
  EXPECT_EQ(namespaces(*turn), std::vector<std::string>{"memory"});
  EXPECT_EQ(turn->settings().bound_project, std::optional<std::string>("p"));
  EXPECT_TRUE(turn->adapters_for_project("q").empty());
  // Later registrations reach the registry's engines, not the fixed list;
  // copies of the turn's engine keep its list.
  EXPECT_THAT(engine->try_register_adapter(named("web")), qiv::testing::HasValue());
  EXPECT_EQ(namespaces(*turn), std::vector<std::string>{"memory"});
  // Starting from the turn's own settings keeps its project binding and changes only the task.
  EngineSettings for_task = turn->settings();
  for_task.task = "t1";
  auto task = turn->derive(for_task);
  EXPECT_EQ(namespaces(*task), std::vector<std::string>{"memory"});
  EXPECT_EQ(task->settings().task, std::optional<std::string>("t1"));
  // "web" was registered after the source that brought "mcp" but is listed before it: adapters
  // registered directly come first, then those of sources.
  EXPECT_EQ(namespaces(*engine), (std::vector<std::string>{"files", "web", "mcp"}));
  // An engine bound to a project stays bound to it.
  EngineSettings bound;
  bound.bound_project = "a";
  // The turn asks for "p", but the engine was already bound to "a" and that binding wins.
  EXPECT_EQ(engine->derive(bound)->with_turn_adapters("p", {})->settings().bound_project, std::optional<std::string>("a"));
}

}  // namespace
}  // namespace qiv::runtime
