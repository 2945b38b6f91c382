// The chat dispatcher's resource calls through Host::call on a real store,
// with the resource executor behind them.
#include "qiv/ui/resources/resource_calls.hpp"

#include <gtest/gtest.h>

#include "qiv/model/usage_table.hpp"
#include "qiv/ui/chat/chat_calls.hpp"
#include "qiv/ui/chat/chat_test_support.hpp"
#include "qiv/ui/chat/held_origin.hpp"
#include "qiv/ui/resources/frame.hpp"
#include "qiv/ui/resources/services.hpp"

namespace qiv::ui {
namespace {

using K = ResourceOperationKind;

// Flattens a result into one string, so a table of expected texts covers success and refusal
// alike. An unexpected success shows its JSON in the failure message instead of only a false.
std::string outcome(const CallResult& r) { return r ? "ok " + r->dump() : "error " + r.error().full_text(); }

// Runs calls against a real host while the step that would open a Terminal is replaced by a
// counter. Tests can so tell a call refused on its parameters from one that got as far as opening.
class ResourceCallsTest : public ::testing::Test, protected testing::ChatFixture {
 protected:
  ResourceCallsTest() {
    CallRoutes routes;
    host = open_host(std::move(routes));
    // Replaced once the host is open, because the services belong to the host. The answer carries
    // the project id from the context, which shows which project the executor resolved the ref to.
    resource_services(*host).terminal_open = [this](const ArmContext&, const ResourceContext& cx) -> CallResult {
      ++opens;
      if (!open_answer) return open_answer;
      return Json{{"opened_in", cx.project_id}};
    };
  }
  // The opener above holds `this`, so the host is closed here, before the members the opener uses
  // are destroyed.
  ~ResourceCallsTest() override { host->close(); }

  // With the default stamp no calling runtime is known, and the origin named in the params stands
  // unchallenged.
  CallResult call(std::string_view method, Json params, CallStamp stamp = {}) {
    return host->call(method, std::move(params), stamp, {});
  }

  // The shape a new project route must have: this runtime, no id and project authority, with no
  // session by default. Refusal cases start from it and change a field.
  ResourceRef terminal(std::string project, std::string route, std::string session = "") {
    return ResourceRef{ResourceLocation{host->runtime_id(), std::move(project), std::move(session)},
                       ResourceKind::terminal, "", ProjectAuthority{std::move(route)}};
  }

  // The params of a project route call from runtime "rt-a", project "pa".
  static Json route_params(const ResourceRef& ref, K kind, std::string origin_project = "pa") {
    // Ref and operation pass through the record writers, so the dispatcher parses the same JSON a
    // remote caller would send. `origin_project` is the project's id at the origin, while the
    // ref's location holds the id of the copy kept here.
    return Json{{"ref", rec::write_value(ref)},
                {"operation", rec::write_value(ResourceOperation{kind, Json::object()})},
                {"origin", "rt-a"},
                {"origin_project", std::move(origin_project)},
                {"name", "Their project"}};
  }

  // This runtime's copy of "rt-a"'s project "pa".
  std::string copy_id() {
    // Uses the same origin, project and name that route_params sends, so the id returned is the
    // one the dispatcher expects in a ref. A failure is recorded and gives an empty id rather than
    // stopping the test.
    auto copy = held_origin_project(*store, "rt-a", "pa", "Their project");
    EXPECT_TRUE(copy) << (copy ? "" : copy.error().full_text());
    return copy ? copy->id : "";
  }

  // The lock is a temporary that lasts to the end of the expression, so the lookup runs under it
  // and only the bool leaves.
  bool has_route(const std::string& id) { return resource_services(*host).routes.lock()->contains(id); }

  std::shared_ptr<Host> host;
  int opens = 0;
  // Only an error in here is handed back; while it holds a success the opener builds its own
  // answer. Assign std::unexpected to make the next open fail.
  CallResult open_answer = Json::object();
};

// The session in the params must equal the session in the ref's location. Calls that get past that
// check are recognised by the executor's own messages.
TEST_F(ResourceCallsTest, AChatReachesOnlyItsOwnResources) {
  // Terminal `t1` is never opened in this test, so even a permitted read ends in an error, but a
  // different one from the chat refusal.
  const auto ref_of = [&](std::string session) {
    return rec::write_value(ResourceRef{ResourceLocation{host->runtime_id(), project.id, std::move(session)},
                                        ResourceKind::terminal, "t1", ChatAuthority{}});
  };
  const Json read = rec::write_value(ResourceOperation{K::terminal_read, Json()});
  struct Case {
    Json params;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Json{{"session", "first"}, {"ref", ref_of("other")}, {"operation", read}},
       "error the resource belongs to another chat"},
      {Json{{"session", "first"}, {"ref", 7}, {"operation", read}}, "error invalid type: integer `7`, expected struct ResourceRef"},
      // No session on either side passes the chat check: the executor answers.
      {Json{{"ref", ref_of("")}, {"operation", read}}, "error the resource has no opening chat"},
      {Json{{"session", "first"}, {"ref", ref_of("first")}, {"operation", read}},
       "error no terminal `t1` in this project"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(call("chat_resource", c.params)), c.want) << c.params.dump();
}

TEST_F(ResourceCallsTest, ANewProjectRouteIsCheckedBeforeItIsMade) {
  // The copy has to exist first: its id goes into the refs, and a ref with any other project is
  // refused.
  const std::string copy = copy_id();
  // This ref names a chat as well as the wrong kind. The kind message is the one expected, so the
  // kind check must answer before the chat check.
  ResourceRef file = terminal(copy, "r1", "first");
  file.kind = ResourceKind::file;
  ResourceRef chat_authority = terminal(copy, "r1");
  chat_authority.authority = ChatAuthority{};
  ResourceRef named = terminal(copy, "r1");
  named.id = "t9";
  ResourceRef elsewhere = terminal(copy, "r1");
  elsewhere.location.runtime = "another-runtime";
  struct Case {
    Json params;
    std::string want;
  };
  const std::vector<Case> cases = {
      {route_params(chat_authority, K::terminal_open), "error a project resource needs project authority"},
      {route_params(file, K::terminal_open), "error only a Terminal may use project authority"},
      {route_params(named, K::terminal_open), "error a new project route cannot name a Terminal"},
      {route_params(terminal(copy, "r1", "first"), K::terminal_open), "error a project route cannot name a chat"},
      {route_params(elsewhere, K::terminal_open), "error that route names another runtime"},
      {route_params(terminal(project.id, "r1"), K::terminal_open), "error that route names another project copy"},
      {route_params(terminal(copy, "r1"), K::terminal_write), "error a new project route must open a Terminal"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(call("project_resource_open", c.params)), c.want) << c.params.dump();
  // Everything else in these params is acceptable, so the missing origin alone causes the refusal.
  Json without_origin = route_params(terminal(copy, "r1"), K::terminal_open);
  without_origin.erase("origin");
  EXPECT_EQ(outcome(call("project_resource_open", without_origin)),
            "error a chat placed here names where it comes from");
  EXPECT_FALSE(has_route("r1")) << "no refused open leaves a route";
  // Zero opens shows that the refusals come before the executor's opener is reached.
  EXPECT_EQ(opens, 0);
  // Using a route that is not in the table answers that it ended; project_resource does not create
  // one on demand.
  EXPECT_EQ(outcome(call("project_resource", route_params(terminal(copy, "r1"), K::terminal_read))),
            "error that project Terminal route ended");

  // The executor failing to open the Terminal takes the route out again.
  open_answer = std::unexpected(std::string("no shell here"));
  EXPECT_EQ(outcome(call("project_resource_open", route_params(terminal(copy, "r1"), K::terminal_open))),
            "error no shell here");
  EXPECT_FALSE(has_route("r1"));
}

TEST_F(ResourceCallsTest, AnOpenedRouteServesItsOriginAndSourceProjectOnly) {
  // The first open makes the copy of the origin's project.
  const std::string copy = copy_id();
  // open_answer still holds a success, so the opener replies with its context's project. Equality
  // with the copy's id shows the Terminal would open in the copy, not in the fixture's own
  // project.
  auto opened = call("project_resource_open", route_params(terminal(copy, "r2"), K::terminal_open));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ((*opened)["opened_in"], copy);
  {
    // The inner block releases the lock before the next call, which has to look in the same table.
    const auto routes = resource_services(*host).routes.lock();
    const ProjectRoute& route = routes->at("r2");
    EXPECT_EQ(route.source_project, "pa");
    EXPECT_EQ(route.project, copy);
    EXPECT_EQ(route.runtime, host->runtime_id());
    EXPECT_EQ(route.origin, "rt-a");
    // The replaced opener names no Terminal in its answer, so the route has no id to keep. That is
    // why later reads complain about an empty name.
    EXPECT_TRUE(route.terminal.empty());
  }
  // Opening is not repeatable, even for the same origin and the same ref.
  EXPECT_EQ(outcome(call("project_resource_open", route_params(terminal(copy, "r2"), K::terminal_open))),
            "error that project route already exists");

  // Route, ref and source project still match here; only the origin differs.
  Json other_origin = route_params(terminal(copy, "r2"), K::terminal_read);
  other_origin["origin"] = "rt-b";
  EXPECT_EQ(outcome(call("project_resource", other_origin)), "error that route belongs to another origin");
  EXPECT_EQ(outcome(call("project_resource", route_params(terminal(copy, "r2"), K::terminal_read, "pb"))),
            "error that route belongs to another source project");
  ResourceRef chat_authority = terminal(copy, "r2");
  chat_authority.authority = ChatAuthority{};
  EXPECT_EQ(outcome(call("project_resource", route_params(chat_authority, K::terminal_read))),
            "error a project resource needs project authority");
  // All route checks pass, and the executor then looks for the route's Terminal, whose id is
  // empty. This message therefore marks a call that was let through.
  EXPECT_EQ(outcome(call("project_resource", route_params(terminal(copy, "r2"), K::terminal_read))),
            "error no terminal `` in this project");

  // A carrier that knows the calling runtime: no call in another's name.
  CallStamp stamp;
  // The params still claim `rt-a`. The stamp disagrees, and the refusal quotes the claimed name.
  stamp.origin = "rt-b";
  EXPECT_EQ(outcome(call("project_resource", route_params(terminal(copy, "r2"), K::terminal_read), stamp)),
            "error a project route is used by the runtime that asks, not `rt-a`");
  EXPECT_EQ(outcome(call("project_resource_open", route_params(terminal(copy, "r3"), K::terminal_open), stamp)),
            "error a project route is used by the runtime that asks, not `rt-a`");
  // Stamp and params now agree, so the call gets as far as the unstamped read above.
  stamp.origin = "rt-a";
  EXPECT_EQ(outcome(call("project_resource", route_params(terminal(copy, "r2"), K::terminal_read), stamp)),
            "error no terminal `` in this project");
}

// The usage table is reached through free functions that take no host, so the test removes its row
// again at the end.
TEST_F(ResourceCallsTest, UsageAndModelAccountsAreTheRuntimesOwn) {
  model::SubscriptionUsage usage;
  usage.account = "chat-calls-test-account";
  usage.plan = "pro";
  usage.windows.push_back(model::UsageWindow{"weekly", 10080, 42.5, 1700000000});
  usage.reported_ms = 5;
  // Finds this test's row by account and ignores any others; null means it is absent. The session
  // is one this test never creates, as the answer does not depend on a chat.
  const auto listed = [&] {
    auto answer = call("chat_subscription_usage", Json{{"session", "nobody"}});
    EXPECT_TRUE(answer) << answer.error();
    for (const Json& row : answer.value_or(Json::array())) {
      if (row.value("account", "") == usage.account) return row;
    }
    return Json();
  };
  EXPECT_TRUE(listed().is_null());
  model::usage_put(usage);
  EXPECT_EQ(listed(), rec::try_write_value(usage).value());
  model::usage_remove(usage.account);
  EXPECT_TRUE(listed().is_null());

  // The host's own model-account methods answer through a chat, untouched.
  for (const char* name : {"model_accounts", "model_account_remove", "model_account_reconnect"}) {
    const Json params{{"session", "first"}, {"id", "acct"}};
    // Equality shows the chat prefix changes nothing. The fixed text on the next line is needed
    // too, since two equally wrong answers would also be equal.
    EXPECT_EQ(outcome(call(std::string("chat_") + name, params)), outcome(call(name, params))) << name;
    EXPECT_EQ(outcome(call(std::string("chat_") + name, params)), "error This computer cannot save accounts.");
  }
}

}  // namespace
}  // namespace qiv::ui
