/*
 * Runs Terminal operations against a host the fixture opens, with live shells or /bin/cat behind
 * many of them, and checks both the answers and the tables left afterwards. A test sends an
 * operation through run() or host->call, then looks for its effect in the events kept by the hub,
 * in the route, owner and sharer tables, or in the registry. Output arrives separately from the
 * answer to a write, so the tests poll for it. A Terminal is reached here in two ways: through a
 * route, which binds one Terminal and numbers its writes, or through a chat that owns or shares
 * it.
 */
#include "qiv/ui/resources/terminal_arms.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "qiv/testing/eventually.hpp"
#include "qiv/ui/resources/resource_calls.hpp"
#include "qiv/ui/resources/test_support.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;
using qiv::testing::eventually;
using K = ResourceOperationKind;

// Adds to the resource fixture a fixed shell, an open host with its exit watcher running, and
// helpers that read back what the Terminals printed.
class TerminalArmsTest : public testing::ResourceFixture {
 protected:
  // The order matters: the base fixture comes first because the project and host come from it, and
  // SHELL is set before the host opens so that shells started later see /bin/sh whatever the
  // machine's user has.
  void SetUp() override {
    ResourceFixture::SetUp();
    const char* shell = std::getenv("SHELL");
    // The value is copied into a string before setenv, since the pointer from getenv may not
    // survive a change to that variable. An unset SHELL is kept as nullopt, which is not the same
    // as an empty one.
    saved_shell = shell ? std::optional<std::string>(shell) : std::nullopt;
    ::setenv("SHELL", "/bin/sh", 1);
    // The first test expects a Terminal's cwd to be this folder, so it has to exist before a shell
    // starts in it.
    std::filesystem::create_directories(*project.workspace);
    open_host(false);
    // As the program's host opening does.
    start_terminal_exit_watcher(*host);
  }
  void TearDown() override {
    ResourceFixture::TearDown();
    // SHELL belongs to the whole process, so it is put back for later tests. If it was unset
    // before, it is removed again rather than left empty.
    if (saved_shell) {
      ::setenv("SHELL", saved_shell->c_str(), 1);
    } else {
      ::unsetenv("SHELL");
    }
  }
  // Copies out the events the hub still keeps from sequence 0 on. If the hub gives no list, the
  // result is empty, so a caller sees "nothing happened" rather than an error.
  std::vector<Json> events() {
    std::vector<Json> out;
    if (auto kept = host->event_hub().events_after(0)) {
      for (const auto& e : *kept) out.push_back(*e);
    }
    return out;
  }
  // Joins the data of the kept Terminal events in order, so text split over several events can
  // still be found. Output of different Terminals in one test runs together here.
  std::string printed() {
    std::string out;
    for (const Json& e : events()) {
      if (e.value("kind", "") == "term" && e.contains("data")) out += e["data"].get<std::string>();
    }
    return out;
  }
  // Polls for up to 20 seconds, rebuilding the whole output each time. It matches text from any
  // earlier moment of the test, so a needle has to be something not yet printed, as "40 24" is
  // after "1000 2".
  bool shows(std::string_view needle) {
    return eventually([&] { return printed().find(needle) != std::string::npos; }, 20s);
  }
  // The reference of a project Terminal route made here (its Terminal not
  // yet open), as project_terminal_open makes one.
  ResourceRef route(const std::string& id, std::uint64_t next_sequence = 1) {
    // This route has no terminal set, which is what marks it as not yet opened. The returned
    // reference has an empty id for the same reason and names the route through its authority.
    ProjectRoute r;
    r.source_project = r.project = project.id;
    r.runtime = host->runtime_id();
    r.next_sequence = next_sequence;
    r.client_owner = "phone-1";
    // The lock lives only for this statement, so it is free again before the test runs an
    // operation that uses the table.
    resource_services(*host).routes.lock()->emplace(id, std::move(r));
    return ResourceRef{{host->runtime_id(), project.id, ""}, ResourceKind::terminal, "", ProjectAuthority{id}};
  }
  std::optional<std::string> saved_shell;
};

TEST_F(TerminalArmsTest, OpenClampsTheSizeAndASecondOpenReattaches) {
  // Both sizes are out of range on purpose: 1 column becomes 2 and 5000 rows become 1000.
  auto opened = run(ref(ResourceKind::terminal), K::terminal_open, Json{{"cols", 1}, {"rows", 5000}});
  ASSERT_TRUE(opened) << opened.error().full_text();
  const std::string id = (*opened)["session"];
  EXPECT_EQ((*opened)["ref"]["id"], id);
  EXPECT_EQ((*opened)["cwd"], *project.workspace);
  EXPECT_FALSE((*opened)["reattached"].get<bool>());
  const ResourceRef terminal = ref(ResourceKind::terminal, id);
  // stty prints rows before columns, so the clamped size reads "1000 2". The carriage return
  // stands for the Enter key.
  ASSERT_TRUE(run(terminal, K::terminal_write, Json{{"data", "stty size\r"}}));
  ASSERT_TRUE(shows("1000 2")) << printed();

  // Without cols, a resize gives 24 columns, not 80.
  ASSERT_TRUE(run(terminal, K::terminal_resize, Json{{"rows", 40}}));
  ASSERT_TRUE(run(terminal, K::terminal_write, Json{{"data", "stty size\r"}}));
  ASSERT_TRUE(shows("40 24")) << printed();

  // This open names no Terminal, yet it answers with the session already open for the project. Its
  // history carries the earlier output, so a client that reattaches can redraw the screen.
  auto again = run(ref(ResourceKind::terminal), K::terminal_open);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["session"], id);
  EXPECT_TRUE((*again)["reattached"].get<bool>());
  EXPECT_NE((*again)["history"].get<std::string>().find("1000 2"), std::string::npos);

  // Reading after 0 in the current generation starts at the beginning, and no gap means none of
  // that output has been dropped.
  auto back = run(terminal, K::terminal_read, Json{{"generation", (*opened)["generation"]}, {"after", 0}});
  ASSERT_TRUE(back);
  EXPECT_FALSE((*back)["gap"].get<bool>());
  // A read is tied to one generation: a reader with a stale one is refused instead of being given
  // output that does not continue what it has.
  EXPECT_EQ(outcome(run(terminal, K::terminal_read, Json{{"generation", "old"}})),
            "that terminal generation ended");
  EXPECT_EQ(outcome(run(ref(ResourceKind::terminal, "term-00000000"), K::terminal_write, Json{{"data", "x"}})),
            "no terminal `term-00000000` in this project");
  // Closing twice gives the same answer, so a client may repeat a close without treating the
  // second as a failure.
  EXPECT_EQ(outcome(run(terminal, K::terminal_close)), "ok null");
  EXPECT_EQ(outcome(run(terminal, K::terminal_close)), "ok null");
}

TEST_F(TerminalArmsTest, ARouteBindsItsTerminalNumbersItsWritesAndEndsWithIt) {
  // The route starts at sequence 5 to show that numbering follows the route's own counter and not
  // a fixed first number.
  ResourceRef fresh = route("r1", 5);
  auto opened = run(fresh, K::terminal_open);
  ASSERT_TRUE(opened) << opened.error().full_text();
  const std::string id = (*opened)["session"];
  // Opening through the route writes the new Terminal's id into the route's entry, which later
  // operations are compared with.
  EXPECT_EQ(resource_services(*host).routes.lock()->at("r1").terminal, id);
  // From now on the route names that Terminal only.
  EXPECT_EQ(outcome(run(fresh, K::terminal_write, Json{{"data", ""}, {"sequence", 5}})),
            "that route belongs to another Terminal");

  // The same authority with the Terminal's id filled in. The refused write above did not use up
  // sequence 5, since the first row below still sends it with success.
  ResourceRef bound = fresh;
  bound.id = id;
  struct Write {
    Json sequence;
    std::string outcome;
  };
  // The rows run in order against one counter. It starts at 5; the first write moves it to 6, so a
  // repeated 5 and an early 7 are both refused and leave it at 6, which then passes. Missing,
  // negative and fractional numbers are refused as no sequence at all.
  const Write writes[] = {
      {5, "ok null"},
      {5, "that Terminal write is duplicate or out of order"},
      {7, "that Terminal write is duplicate or out of order"},
      {6, "ok null"},
      {nullptr, "a project Terminal write needs a sequence"},
      {-1, "a project Terminal write needs a sequence"},
      {2.5, "a project Terminal write needs a sequence"},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(print_json(w.sequence));
    Json input{{"data", "echo routed\r"}};
    // A null row stands for a write with no sequence key, not for one that sends null.
    if (!w.sequence.is_null()) input["sequence"] = w.sequence;
    EXPECT_EQ(outcome(run(bound, K::terminal_write, input)), w.outcome);
  }
  ASSERT_TRUE(shows("routed"));

  EXPECT_EQ(outcome(run(bound, K::terminal_close)), "ok null");
  // The close takes away the route and the registry entry along with the Terminal, so nothing
  // still points at an ended one.
  EXPECT_FALSE(resource_services(*host).routes.lock()->contains("r1"));
  EXPECT_FALSE(resource_services(*host).registry.has_key({ResourceKind::terminal, project.id, id}));
  bool told = false;
  // The route's device is told through an exit event that carries both its client owner and the
  // route's authority. The flag is needed because the inner check alone would pass if no such
  // event came.
  for (const Json& e : events()) {
    if (e.value("kind", "") == "term" && e.contains("exit") && e.value("_client_owner", "") == "phone-1") {
      EXPECT_EQ(e["ref"]["authority"]["route"], "r1");
      told = true;
    }
  }
  EXPECT_TRUE(told);
  // Sequence 7 would have been the next valid number, so the refusal comes from the ended route
  // and not from the numbering.
  EXPECT_EQ(outcome(run(bound, K::terminal_write, Json{{"data", "x"}, {"sequence", 7}})),
            "that project Terminal route ended");
}

// Here the shell leaves by itself, with no close operation. The write is answered before the shell
// has gone, so the route's removal has to be waited for.
TEST_F(TerminalArmsTest, ATerminalThatExitsEndsItsRoutes) {
  ResourceRef fresh = route("r9");
  auto opened = run(fresh, K::terminal_open);
  ASSERT_TRUE(opened) << opened.error().full_text();
  ResourceRef bound = fresh;
  bound.id = (*opened)["session"];
  ASSERT_EQ(outcome(run(bound, K::terminal_write, Json{{"data", "exit\r"}, {"sequence", 1}})), "ok null");
  EXPECT_TRUE(eventually([&] { return !resource_services(*host).routes.lock()->contains("r9"); }, 20s));
  EXPECT_EQ(outcome(run(bound, K::terminal_read)), "that project Terminal route ended");
}

TEST_F(TerminalArmsTest, ADevicesRoutesAnswerOnlyItAndEndWithIt) {
  auto& services = resource_services(*host);
  // Puts a route straight into the table with no Terminal running, so owner, terminal and
  // generation can be combined freely. An empty terminal means never opened, and no owner means no
  // device made it.
  const auto add = [&](const std::string& id, std::optional<std::string> owner, std::string terminal) {
    ProjectRoute r;
    r.source_project = r.project = project.id;
    r.runtime = host->runtime_id();
    r.terminal = std::move(terminal);
    r.generation = "g1";
    r.client_owner = std::move(owner);
    services.routes.lock()->emplace(id, std::move(r));
  };
  add("bound", "phone", "term-1");
  add("unopened", "phone", "");
  add("nobodys", std::nullopt, "term-2");
  add("tablets", "tablet", "term-3");
  // The outcome holds the Terminal's id when the lookup succeeds and the refusal's text when it
  // does not.
  struct Case {
    std::string device, route, generation, outcome;
  };
  // Each refusal differs from the accepted first row in one respect, so its text shows which check
  // answered. A route without an owner belongs to no device, neither phone nor tablet, rather than
  // to all of them.
  const Case cases[] = {
      {"phone", "bound", "g1", "term-1"},
      {"phone", "gone", "g1", "that project Terminal route ended"},
      {"phone", "unopened", "g1", "that project Terminal did not open"},
      {"phone", "bound", "g0", "that project Terminal generation changed"},
      {"phone", "nobodys", "g1", "that project Terminal belongs to another device"},
      {"tablet", "nobodys", "g1", "that project Terminal belongs to another device"},
      {"phone", "tablets", "g1", "that project Terminal belongs to another device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device + " " + c.route + " " + c.generation);
    auto target = project_terminal_route(*host, c.device, c.route, c.generation);
    EXPECT_EQ(target ? target->id : target.error().full_text(), c.outcome);
    if (target) {
      // The target is a full reference to the bound Terminal: this runtime and project, no chat,
      // and the route as its authority.
      EXPECT_EQ(target->location, (ResourceLocation{host->runtime_id(), project.id, ""}));
      EXPECT_EQ(target->authority, ResourceAuthority(ProjectAuthority{c.route}));
    }
  }
  EXPECT_TRUE(route_owned_by_device(*host, "phone", "bound"));
  EXPECT_FALSE(route_owned_by_device(*host, "phone", "nobodys"));
  EXPECT_FALSE(route_owned_by_device(*host, "tablet", "nobodys"));
  EXPECT_FALSE(route_owned_by_device(*host, "phone", "tablets"));

  // Registry entries are added for one Terminal of each device, so that ending the phone's routes
  // can be seen to clear only the phone's entry.
  const ResourceRef phone_target = *project_terminal_route(*host, "phone", "bound", "g1");
  services.registry.insert({ResourceKind::terminal, project.id, "term-1"}, phone_target);
  const ResourceRef tablet_target = *project_terminal_route(*host, "tablet", "tablets", "g1");
  services.registry.insert({ResourceKind::terminal, project.id, "term-3"}, tablet_target);
  // Both of the phone's routes go, the one never opened included. The tablet's route and the one
  // without an owner stay.
  end_device_routes(*host, "phone");
  EXPECT_EQ(project_terminal_route(*host, "phone", "bound", "g1").error(), "that project Terminal route ended");
  EXPECT_EQ(project_terminal_route(*host, "phone", "unopened", "g1").error(), "that project Terminal route ended");
  EXPECT_TRUE(project_terminal_route(*host, "tablet", "tablets", "g1"));
  EXPECT_FALSE(services.registry.has_key({ResourceKind::terminal, project.id, "term-1"}));
  EXPECT_TRUE(services.registry.has_key({ResourceKind::terminal, project.id, "term-3"}));
  EXPECT_TRUE(services.routes.lock()->contains("nobodys"));
}

TEST_F(TerminalArmsTest, ATerminalOfTheChatIsReachedByIdAlone) {
  // Opened directly in the Terminal table, this one has no recorded owner. /bin/cat stays running
  // and returns what it is sent.
  auto opened = resource_services(*host).terminals.open(
      host->event_hub_handle(),
      TerminalLaunch{.cwd = dir.path().string(), .watcher = ref(ResourceKind::terminal), .argv = {"/bin/cat"}});
  ASSERT_TRUE(opened);
  const ResourceRef terminal = ref(ResourceKind::terminal, opened->session);
  // The Terminal is running, but until an owner is recorded the chat gets the same words as for an
  // id that does not exist.
  EXPECT_EQ(outcome(run(terminal, K::terminal_write, Json{{"data", "x"}})),
            "no terminal `" + opened->session + "` in this project");
  resource_services(*host).terminal_owners.lock()->emplace(opened->session, session.id);
  EXPECT_EQ(outcome(run(terminal, K::terminal_write, Json{{"data", "owned\r"}})), "ok null");
  ASSERT_TRUE(shows("owned"));
  EXPECT_EQ(outcome(run(terminal, K::terminal_close)), "ok null");
  EXPECT_FALSE(resource_services(*host).terminal_owners.lock()->contains(opened->session));
  // Gone from the table, the owners are still cleared and the close answers.
  resource_services(*host).terminal_owners.lock()->emplace(opened->session, session.id);
  EXPECT_EQ(outcome(run(terminal, K::terminal_close)), "ok null");
  EXPECT_FALSE(resource_services(*host).terminal_owners.lock()->contains(opened->session));
}

TEST_F(TerminalArmsTest, AChatAttachedToATerminalReachesItAndLetsGoWhenForgotten) {
  auto& services = resource_services(*host);
  auto opened = services.terminals.open(
      host->event_hub_handle(),
      TerminalLaunch{.cwd = dir.path().string(), .watcher = ref(ResourceKind::terminal), .argv = {"/bin/cat"}});
  ASSERT_TRUE(opened);
  const std::string id = opened->session;
  services.terminal_owners.lock()->emplace(id, "opener-chat");
  // The chat under test is only a sharer here; another chat is the owner. The second entry has it
  // as the sole sharer, to show what becomes of a set that empties.
  services.terminal_sharers.lock()->emplace(id, std::set<std::string, std::less<>>{session.id, "third-chat"});
  services.terminal_sharers.lock()->emplace("term-only", std::set<std::string, std::less<>>{session.id});
  // Owner and sharers hold the Terminal alike, while a stranger and an empty chat id do not.
  EXPECT_TRUE(chat_holds_terminal(services, id, session.id));
  EXPECT_TRUE(chat_holds_terminal(services, id, "opener-chat"));
  EXPECT_FALSE(chat_holds_terminal(services, id, "fourth-chat"));
  EXPECT_FALSE(chat_holds_terminal(services, id, ""));
  const ResourceRef terminal = ref(ResourceKind::terminal, id);
  EXPECT_EQ(outcome(run(terminal, K::terminal_write, Json{{"data", "shared\r"}})), "ok null");
  ASSERT_TRUE(shows("shared"));

  // Forgetting the attached chat leaves the Terminal to the others; a set
  // it was alone in goes.
  ASSERT_TRUE(chat_forget_resources(*host, session.id, {}));
  // A successful attach shows the Terminal is still running: forgetting a sharer only takes away
  // that chat's own access.
  EXPECT_TRUE(services.terminals.attach(id));
  EXPECT_FALSE(chat_holds_terminal(services, id, session.id));
  EXPECT_TRUE(chat_holds_terminal(services, id, "third-chat"));
  EXPECT_FALSE(services.terminal_sharers.lock()->contains("term-only"));
  EXPECT_EQ(outcome(run(terminal, K::terminal_write, Json{{"data", "x"}})),
            "no terminal `" + id + "` in this project");

  // A close by a chat that shares it clears every table of it.
  services.terminal_sharers.lock()->at(id).insert(session.id);
  EXPECT_EQ(outcome(run(terminal, K::terminal_close)), "ok null");
  EXPECT_FALSE(services.terminals.attach(id));
  EXPECT_FALSE(services.terminal_owners.lock()->contains(id));
  EXPECT_FALSE(services.terminal_sharers.lock()->contains(id));
}

TEST_F(TerminalArmsTest, ForgettingAChatClosesItsTerminalsAndDropsItsWatchers) {
  auto& services = resource_services(*host);
  // Opens a Terminal for the given chat, setting that chat both as the watcher's session and as
  // the owner. The watcher also ends up in the registry under the Terminal's id, as the checks at
  // the end show.
  const auto open_cat = [&](const std::string& owner) {
    ResourceRef opener = ref(ResourceKind::terminal);
    opener.location.session = owner;
    auto opened = services.terminals.open(
        host->event_hub_handle(), TerminalLaunch{.cwd = dir.path().string(), .watcher = opener, .argv = {"/bin/cat"}});
    EXPECT_TRUE(opened);
    services.terminal_owners.lock()->emplace(opened->session, owner);
    return opened->session;
  };
  const std::string mine = open_cat(session.id);
  const std::string theirs = open_cat("other-chat");
  // A file subscription of the same chat, to show that forgetting drops its watchers of other
  // kinds too, not just those of its Terminals.
  services.registry.insert({ResourceKind::file, project.id, "*"}, ref(ResourceKind::file));

  ASSERT_TRUE(chat_forget_resources(*host, session.id, {}));
  EXPECT_FALSE(services.terminals.attach(mine));
  EXPECT_TRUE(services.terminals.attach(theirs));
  EXPECT_FALSE(services.terminal_owners.lock()->contains(mine));
  EXPECT_TRUE(services.terminal_owners.lock()->contains(theirs));
  EXPECT_FALSE(services.registry.has_key({ResourceKind::terminal, project.id, mine}));
  EXPECT_FALSE(services.registry.has_key({ResourceKind::file, project.id, "*"}));
  EXPECT_TRUE(services.registry.has_key({ResourceKind::terminal, project.id, theirs}));
}

TEST_F(TerminalArmsTest, ChatSetupOpensATerminalTheChatOwns) {
  // A codex that says what size its Terminal is.
  const auto tool = dir.write("bin/codex", "#!/bin/sh\nstty size\nsleep 30\n");
  // The script needs the execute bit to be started as a program.
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  ::setenv("QIV_CODEX_BIN", tool.c_str(), 1);
  ::setenv("QIV_CLAUDE_BIN", (dir.path() / "bin" / "no-claude").c_str(), 1);
  // Fills in the test's own chat unless a case names another, as the one with the unknown chat `s`
  // does.
  const auto setup = [&](Json params) {
    if (!params.contains("session")) params["session"] = session.id;
    return host->call("chat_setup", std::move(params), {}, {});
  };
  struct Refusal {
    Json params;
    std::string outcome;
  };
  // Program names match by exact case, and the program is checked before the step: `nope` with the
  // bad step `signin` is refused for the program. The `claude` row is refused because its
  // configured path names a file that was never written.
  const Refusal refusals[] = {
      {Json{{"program", "Claude"}, {"step", "install"}}, "no program `Claude` here"},
      {Json{{"program", "nope"}, {"step", "signin"}}, "no program `nope` here"},
      {Json{{"program", "codex"}, {"step", "signin"}}, "no step `signin`"},
      {Json{{"program", "claude"}, {"step", "sign_in"}}, "Claude subscription is not installed here"},
      {Json{{"session", "s"}, {"program", "codex"}, {"step", "sign_in"}}, "there is no chat `s` here"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(print_json(r.params));
    EXPECT_EQ(outcome(setup(r.params)), r.outcome);
  }
  // A refused setup leaves no owner behind.
  EXPECT_TRUE(resource_services(*host).terminal_owners.lock()->empty());

  // All three cases end at 80 columns: a negative number, 65616, which is 65536 + 80, and no value
  // at all.
  for (const Json& cols : {Json(-5), Json(65616), Json(nullptr)}) {
    SCOPED_TRACE(print_json(cols));
    Json params{{"program", "codex"}, {"step", "sign_in"}};
    if (!cols.is_null()) params["cols"] = cols;
    auto opened = setup(params);
    ASSERT_TRUE(opened) << opened.error().full_text();
    const std::string id = (*opened)["session"];
    EXPECT_EQ((*opened)["ref"]["location"]["session"], session.id);
    EXPECT_EQ((*opened)["ref"]["location"]["project"], project.id);
    EXPECT_EQ(resource_services(*host).terminal_owners.lock()->at(id), session.id);
    // The reference is read back from the answer and used as it stands, so this also checks that
    // what a client receives is enough to reach the Terminal.
    const ResourceRef terminal = rec::read<ResourceRef>((*opened)["ref"]).value();
    ASSERT_TRUE(eventually(
        [&] {
          auto back = run(terminal, K::terminal_read, Json{{"generation", (*opened)["generation"]}});
          // The script prints its size as rows then columns, so this is 24 rows by 80 columns.
          return back && (*back)["data"].get<std::string>().find("24 80") != std::string::npos;
        },
        20s));
  }
  // Forgetting the chat clears the owner entries made by every round of the loop above.
  ASSERT_TRUE(chat_forget_resources(*host, session.id, {}));
  EXPECT_TRUE(resource_services(*host).terminal_owners.lock()->empty());
  ::unsetenv("QIV_CODEX_BIN");
  ::unsetenv("QIV_CLAUDE_BIN");
}

TEST_F(TerminalArmsTest, TheProjectTerminalMethodOpensARealShell) {
  auto opened = host->call("project_terminal_open", Json{{"project", project.id}, {"cols", 90}, {"rows", 20}}, {}, {});
  ASSERT_TRUE(opened) << opened.error().full_text();
  EXPECT_EQ((*opened)["place"], "This computer");
  const std::string id = (*opened)["session"];
  // The opening leaves exactly one route, the one the returned reference names.
  EXPECT_EQ(resource_services(*host).routes.lock()->size(), 1u);
  Json ref_json = (*opened)["ref"];
  EXPECT_EQ(ref_json["id"], id);
  auto ref_read = rec::read<ResourceRef>(ref_json);
  ASSERT_TRUE(ref_read);
  // The first write on a new route carries sequence 1.
  Json input{{"data", "stty size\r"}, {"sequence", 1}};
  EXPECT_EQ(outcome(host->call("resource", Json{{"ref", ref_json}, {"operation", {{"kind", "terminal_write"}, {"input", input}}}},
                               {}, {})),
            "ok null");
  EXPECT_TRUE(shows("20 90")) << printed();
}

}  // namespace
}  // namespace qiv::ui
