#include "qiv/runtime/plugins/tool_registry.hpp"

#include <gtest/gtest.h>

#include "qiv/runtime/engine/engine_test_support.hpp"
#include "qiv/runtime/plugins/engine_plugins.hpp"
#include "qiv/runtime/plugins/plugin_test_support.hpp"
#include "qiv/testing/expected.hpp"

namespace qiv::runtime {
namespace {

// An adapter named by its namespace that serves the given actions.
class Named final : public ToolAdapter {
 public:
  Named(std::string ns, std::vector<std::string> actions) : ns_(std::move(ns)), actions_(std::move(actions)) {}
  std::string namespace_name() const override { return ns_; }
  std::vector<ActionDescriptor> descriptors() const override {
    std::vector<ActionDescriptor> out;
    for (const auto& a : actions_) out.push_back(ActionDescriptor::make(a, a, RiskTier::read));
    return out;
  }
  // Answers any action without looking at its name. An `unknown action` error therefore has to
  // come from whatever wraps this adapter.
  ToolResult call(std::string_view, const Json&, const CallContext&) const override { return ToolOutput::of(Json()); }

 private:
  std::string ns_;
  std::vector<std::string> actions_;
};

std::shared_ptr<ToolAdapter> named(std::string ns, std::vector<std::string> actions = {}) {
  // With no actions given the adapter serves `<ns>.x`, so named("docs") offers docs.x. This has to
  // come before the next line, which moves ns away.
  if (actions.empty()) actions.push_back(ns + ".x");
  return std::make_shared<Named>(std::move(ns), std::move(actions));
}

// A source with separate lists for general use and for a project. The project's name is ignored,
// so the list that turns up tells which method was called. Claims are given apart from the
// adapters, which allows a claim with no adapter behind it.
class Source final : public ToolSource {
 public:
  Source(std::vector<std::shared_ptr<ToolAdapter>> general, std::vector<std::shared_ptr<ToolAdapter>> project,
         std::vector<std::string> claims)
      : general_(std::move(general)), project_(std::move(project)), claims_(std::move(claims)) {}
  std::vector<std::shared_ptr<ToolAdapter>> adapters() const override { return general_; }
  std::vector<std::shared_ptr<ToolAdapter>> adapters_for(std::string_view) const override { return project_; }
  std::vector<std::string> reserved_namespaces() const override { return claims_; }

 private:
  std::vector<std::shared_ptr<ToolAdapter>> general_, project_;
  std::vector<std::string> claims_;
};

// Names and running adapters are given independently, so a plugin can be known by name while it
// has no adapter, as one that failed to start would be.
class Plugins final : public PluginSet {
 public:
  Plugins(std::vector<std::string> names, std::vector<std::shared_ptr<ToolAdapter>> running)
      : names_(std::move(names)), running_(std::move(running)) {}
  std::vector<std::string> names() const override { return names_; }
  std::vector<std::shared_ptr<ToolAdapter>> adapters(std::optional<std::string_view>) const override { return running_; }

 private:
  std::vector<std::string> names_;
  std::vector<std::shared_ptr<ToolAdapter>> running_;
};

// One line for each adapter, such as `multi: multi.a`, in the order offered. An adapter restricted
// to some actions shows only those.
std::vector<std::string> offered(const std::vector<std::shared_ptr<ToolAdapter>>& adapters) {
  std::vector<std::string> out;
  for (const auto& a : adapters) {
    std::string line = a->namespace_name() + ":";
    for (const auto& d : a->descriptors()) line += " " + d.name;
    out.push_back(line);
  }
  return out;
}

TEST(CollectTools, OneProviderPerNamespaceInAFixedOrder) {
  struct Case {
    const char* what;
    std::vector<std::shared_ptr<ToolAdapter>> own;
    std::vector<std::shared_ptr<ToolSource>> sources;
    std::shared_ptr<PluginSet> plugins;
    std::optional<std::string_view> project;
    std::vector<std::string> expected;
  };
  // Take the row with two sources claiming `cal`: each claim is met by the other source's, so
  // `cal` is withheld from both, and `web` and `maps` remain. In the row with `files` nothing is
  // claimed, so nothing is withheld and the own adapter wins simply by coming first. In the row
  // with `multi` the source offers no adapter at all; its claim and the plugin's name are enough
  // to take mail.b away.
  const Case cases[] = {
      {"own adapters alone, in order", {named("files"), named("process")}, {}, nullptr, std::nullopt,
       {"files: files.x", "process: process.x"}},
      {"plugins after own, sources last",
       {named("files")},
       {std::make_shared<Source>(std::vector{named("mail")}, std::vector<std::shared_ptr<ToolAdapter>>{},
                                 std::vector<std::string>{})},
       std::make_shared<Plugins>(std::vector<std::string>{"docs"}, std::vector{named("docs")}),
       std::nullopt,
       {"files: files.x", "docs: docs.x", "mail: mail.x"}},
      {"a plugin named like a claimed namespace withholds it from all",
       {},
       {std::make_shared<Source>(std::vector{named("mail")}, std::vector<std::shared_ptr<ToolAdapter>>{},
                                 std::vector<std::string>{"mail"})},
       std::make_shared<Plugins>(std::vector<std::string>{"mail", "docs"}, std::vector{named("mail"), named("docs")}),
       std::nullopt,
       {"docs: docs.x"}},
      {"a stopped plugin without a client still withholds a claim",
       {},
       {std::make_shared<Source>(std::vector{named("mail")}, std::vector<std::shared_ptr<ToolAdapter>>{},
                                 std::vector<std::string>{"mail"})},
       std::make_shared<Plugins>(std::vector<std::string>{"mail"}, std::vector<std::shared_ptr<ToolAdapter>>{}),
       std::nullopt,
       {}},
      {"two sources claiming one name both lose it, keep the rest",
       {},
       {std::make_shared<Source>(std::vector{named("cal"), named("web")}, std::vector<std::shared_ptr<ToolAdapter>>{},
                                 std::vector<std::string>{"cal"}),
        std::make_shared<Source>(std::vector{named("cal"), named("maps")}, std::vector<std::shared_ptr<ToolAdapter>>{},
                                 std::vector<std::string>{"cal"})},
       nullptr,
       std::nullopt,
       {"web: web.x", "maps: maps.x"}},
      {"an unclaimed source adapter loses to an own adapter of its namespace",
       {named("files")},
       {std::make_shared<Source>(std::vector{named("files", {"files.other"})},
                                 std::vector<std::shared_ptr<ToolAdapter>>{}, std::vector<std::string>{})},
       nullptr,
       std::nullopt,
       {"files: files.x"}},
      {"an own adapter spanning a withheld namespace is restricted",
       {named("multi", {"multi.a", "mail.b"})},
       {std::make_shared<Source>(std::vector<std::shared_ptr<ToolAdapter>>{},
                                 std::vector<std::shared_ptr<ToolAdapter>>{}, std::vector<std::string>{"mail"})},
       std::make_shared<Plugins>(std::vector<std::string>{"mail"}, std::vector<std::shared_ptr<ToolAdapter>>{}),
       std::nullopt,
       {"multi: multi.a"}},
      {"with a project a source offers its project adapters",
       {},
       {std::make_shared<Source>(std::vector{named("general")}, std::vector{named("mine")}, std::vector<std::string>{})},
       nullptr,
       std::string_view("p1"),
       {"mine: mine.x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(offered(ToolRegistry::collect_tools(c.own, c.sources, c.plugins.get(), c.project)), c.expected) << c.what;
  }
}

TEST(CollectTools, AHiddenActionOfARestrictedAdapterIsUnknown) {
  const std::vector<std::shared_ptr<ToolSource>> sources{std::make_shared<Source>(
      std::vector<std::shared_ptr<ToolAdapter>>{}, std::vector<std::shared_ptr<ToolAdapter>>{},
      std::vector<std::string>{"mail"})};
  // A name without a running adapter is enough to contest the source's claim on `mail`.
  const Plugins plugins({"mail"}, {});
  const auto out = ToolRegistry::collect_tools({named("multi", {"multi.a", "mail.b"})}, sources, &plugins, std::nullopt);
  ASSERT_EQ(out.size(), 1u);
  // The adapter inside would answer this call. The error shows that the restriction also holds
  // when an action is called by name, not only when the actions are listed.
  auto hidden = out[0]->call("mail.b", Json::object(), CallContext{});
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().text(), "unknown action: mail.b");
}

// A project's context offers the project's tools and is bound to it; an
// engine bound elsewhere gives that project nothing and stays bound.
TEST(ProjectToolContext, TheProjectsToolsBoundToTheProject) {
  testing::StoreFixture fx;
  auto engine = fx.engine();
  EXPECT_THAT(engine->try_register_adapter(named("files")), qiv::testing::HasValue());
  // The two lists differ so that the rows can tell them apart: `mine` must appear and `general`
  // must not, as the context asks for the project's adapters.
  EXPECT_THAT(engine->try_register_source(std::make_shared<Source>(std::vector<std::shared_ptr<ToolAdapter>>{named("general")},
                                                   std::vector<std::shared_ptr<ToolAdapter>>{named("mine")},
                                                   std::vector<std::string>{})), qiv::testing::HasValue());
  EngineSettings bound_to_a;
  bound_to_a.bound_project = "a";
  // Set only so that the loop can see the base engine's other settings carried into the context.
  bound_to_a.task = "t1";
  // Derived after both registrations; the second row expects it to offer the same tools as the
  // engine it comes from.
  const auto elsewhere = engine->derive(bound_to_a);
  struct Case {
    const char* what;
    std::shared_ptr<Engine> base;
    const char* project;
    std::vector<std::string> offered;
    const char* bound;
  };
  // In the last row the base is bound to `a` and asked for `b`. The context must then offer no
  // tools and stay bound to `a`; rebinding it would let work tied to one project reach the tools
  // of another.
  const Case cases[] = {
      {"unbound", engine, "p", {"files: files.x", "mine: mine.x"}, "p"},
      {"bound to the project", elsewhere, "a", {"files: files.x", "mine: mine.x"}, "a"},
      {"bound to another project", elsewhere, "b", {}, "a"},
  };
  for (const auto& c : cases) {
    const auto context = project_tool_context(*c.base, c.project);
    EXPECT_EQ(offered(context->all_adapters()), c.offered) << c.what;
    EXPECT_EQ(context->settings().bound_project, std::optional<std::string>(c.bound)) << c.what;
    EXPECT_EQ(context->settings().task, c.base->settings().task) << c.what;
  }
}

}  // namespace
}  // namespace qiv::runtime
