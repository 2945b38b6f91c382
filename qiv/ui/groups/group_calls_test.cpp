// The group methods of the host call over a real store, with real
// orchestrators for two projects whose agents are the members, a router
// model of the test's own behind the first project's lanes, and the sqlite3
// program reading what the store keeps.
#include "qiv/ui/groups/group_calls.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <thread>
#include <mutex>

#include "qiv/orchestrate/agent_tools/schedule_tools_test_support.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/execution/spawn_agent.hpp"
#include "qiv/orchestrate/groups/group_rules.hpp"
#include "qiv/orchestrate/groups/setup_ops.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/store/records.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/ui/groups/group_router.hpp"
#include "qiv/ui/groups/group_run.hpp"
#include "qiv/ui/groups/group_state.hpp"
#include "qiv/ui/resources/test_support.hpp"

namespace qiv::ui::testing {
namespace {

using orchestrate::Member;

// The router's model: answers its text, or waits until it is dropped.
class RouterClient final : public model::ModelClient {
 public:
  // Copies the scripted reply and the wait flag under the mutex and acts on them after releasing
  // it, so answer() and asked() can still take the mutex from the test's thread while a request
  // hangs.
  model::ReplyResult ask(std::string_view system, model::Messages messages, model::Tools,
                         std::stop_token stop) const override {
    std::string reply;
    bool wait = false;
    {
      std::lock_guard lock(mutex_);
      // One entry per request: the system text, a newline and the content of the last message. An
      // empty message list leaves the second part empty.
      asked_.push_back(std::string(system) + "\n" + (messages.empty() ? "" : messages.back().content));
      reply = reply_;
      wait = wait_;
    }
    if (wait) {
      std::mutex m;
      std::unique_lock lock(m);
      std::condition_variable_any cv;
      // The predicate is constantly false, so a stop request is the one thing that ends this wait.
      // Without a stop from the caller the request would hang for good.
      cv.wait(lock, stop, [] { return false; });
      return std::unexpected(model::cancelled_error());
    }
    return model::ModelReply{reply, {}, {}};
  }
  std::string label() const override { return "mock router"; }
  std::string spec() const override { return "mock:router"; }

  // Sets both the text and the wait flag, so a call without the second argument also turns an
  // earlier wait off. It holds for the requests that follow until the next call.
  void answer(std::string reply, bool wait = false) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
    wait_ = wait;
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  std::string reply_;
  bool wait_ = false;
  // Mutable because ask() is const yet has to record what it was asked.
  mutable std::vector<std::string> asked_;
};

// Gives each opened lane the same client and logs openings and closings in order, so a test can
// script the router's answer and check that a lane was closed after use.
class RouterModels final : public orchestrate::testing::ScriptedModels {
 public:
  std::expected<orchestrate::OpenedLane, orchestrate::OrchError> lane_open(std::string_view key,
                                                                           const std::optional<std::string>&,
                                                                           std::stop_token) override {
    std::lock_guard lock(mutex_);
    events.push_back("open " + std::string(key));
    // Both halves of the pair are the one client, so asked() sees a request whichever half the
    // router uses.
    return orchestrate::OpenedLane{"mock:router", runtime::ModelPair{client, client}};
  }
  void lane_close(std::string_view key) override {
    std::lock_guard lock(mutex_);
    events.push_back("close " + std::string(key));
  }
  std::vector<std::string> lane_events() const {
    std::lock_guard lock(mutex_);
    return events;
  }

  std::shared_ptr<RouterClient> client = std::make_shared<RouterClient>();

 private:
  mutable std::mutex mutex_;
  // Lines such as "open p1/group-router", in the order of the calls. Read through lane_events(),
  // which copies them under the mutex.
  std::vector<std::string> events;
};

// Each test starts with two projects and three agents: ana and bob in p1, cleo in p2. Tests drive
// the methods through the host and check the results in the store, in the agents' records or in
// the host's events.
class GroupCalls : public ResourceFixture {
 protected:
  void SetUp() override {
    ResourceFixture::SetUp();
    open_host(true);
    // p1 gets the recording models and p2 plain scripted ones, so the lane log holds p1's lanes
    // and nothing of p2's.
    for (const auto& [id, source] : {std::pair<std::string, std::shared_ptr<orchestrate::CapacitySource>>{"p1", models},
                                     {"p2", std::make_shared<orchestrate::testing::ScriptedModels>()}}) {
      Project p = Project::make("project " + id, "");
      // Replaces the generated id with a fixed one, so that members can be written as p1 and p2 in
      // the tests.
      p.id = id;
      ASSERT_TRUE(store::store_project_put(*store, p));
      orchestrate::OrchestratorConfig config;
      config.project = p;
      config.store = store;
      config.schedule_tools = orchestrate::testing::agent_schedule_tools();
      config.models = source;
      auto opened = Orchestrator::open(std::move(config));
      ASSERT_TRUE(opened) << opened.error().full_text();
      orchestrators[id] = *opened;
    }
    // Looks the project up in the map at each call. A project that is not there gives a null
    // pointer, which means "no orchestrator", and not an error.
    project_orchestrators = [this](const Project& p) -> std::expected<std::shared_ptr<Orchestrator>, orchestrate::OrchError> {
      auto it = orchestrators.find(p.id);
      if (it == orchestrators.end()) return nullptr;
      return it->second;
    };
    // The three differ on purpose: ana has a title and a role, bob has neither, and cleo's title
    // is two words, which the mention and router tests rely on.
    spawn("p1", "ana", "Ana", "edits");
    spawn("p1", "bob", "", "");
    spawn("p2", "cleo", "Cleo Smith", "codes");
    // Keeps the test of a hanging model short: the router gives up after 200 ms. A scripted reply
    // that does not wait returns at once, well inside the limit.
    group_state(*host).router_limit = std::chrono::milliseconds(200);
  }

  // Spawns an agent while holding the orchestrator's tool lock; `held` keeps the lock until the
  // function returns.
  void spawn(const std::string& in, const std::string& name, std::string title, std::string role) {
    AgentSpec spec;
    spec.name = name;
    spec.title = std::move(title);
    spec.role = std::move(role);
    auto& o = *orchestrators.at(in);
    auto held = o.agent_tool_lock().acquire({});
    auto made = orchestrate::spawn_agent(o, spec);
    ASSERT_TRUE(made) << made.error().full_text();
  }

  CallResult call(const std::string& method, Json params) { return host->call(method, std::move(params), {}, {}); }
  // For calls expected to succeed. A refusal is recorded as a non-fatal failure with the method
  // and the error text, and a null Json comes back so that the test can go on.
  Json ok(const std::string& method, Json params) {
    auto answer = call(method, std::move(params));
    EXPECT_TRUE(answer) << method << ": " << answer.error().full_text();
    return answer ? *answer : Json();
  }

  std::string make_group(const Json& members, const std::string& name = "Writers") {
    return ok("group_create", Json{{"name", name}, {"members", members}}).value("id", "");
  }
  // Builds the {project, agent} list that the calls take as `members`; the same form comes back in
  // `members`, `to` and `working`, so it also serves as the expected value.
  Json members(std::initializer_list<std::pair<const char*, const char*>> list) {
    Json out = Json::array();
    for (const auto& [p, a] : list) out.push_back(Json{{"project", p}, {"agent", a}});
    return out;
  }

  // What the sqlite3 program reads from the store, one row a line.
  std::string sqlite(const std::string& sql) {
    // The shell gets the statement inside double quotes, so SQL passed here must put its own
    // strings in single quotes.
    const std::string command = "sqlite3 '" + (store->root() / "meta.db").string() + "' \"" + sql + "\"";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[512];
      while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
      ::pclose(pipe);
    }
    return out;
  }

  Orchestrator& p1() { return *orchestrators.at("p1"); }

  // A group of ana and cleo in which ana's group session is "s-ana".
  std::string group_with_anas_session() {
    // Mirrored posts find their group by the session id, so tests of the mirror need a thread
    // stored for ana under the key "p1/ana".
    const std::string id = make_group(members({{"p1", "ana"}, {"p2", "cleo"}}));
    EXPECT_TRUE(orchestrate::group_set_thread(*store, id, "p1/ana", "s-ana"));
    return id;
  }
  // `ok` false is what later shows up as `failed` true on the mirrored group message.
  static Post message_post(std::string text, bool ok) {
    Post post;
    post.kind = PostKind::message;
    post.text = std::move(text);
    post.ok = ok;
    return post;
  }

  std::shared_ptr<RouterModels> models = std::make_shared<RouterModels>();
  std::map<std::string, std::shared_ptr<Orchestrator>> orchestrators;
};

TEST_F(GroupCalls, RefusalsInTheirWords) {
  const std::string id = make_group(members({{"p1", "ana"}, {"p2", "cleo"}}));
  ASSERT_FALSE(id.empty());
  const std::string name_rule = "a group's name is at most 80 characters, without control characters";
  const std::string post_rule = "a group message is at most 6000 characters";
  struct Case {
    const char* method;
    Json params;
    std::string refusal;
  };
  // The cases pair each rule with inputs just outside it: a name of 81 characters against the
  // limit of 80, a text of 6001 against 6000. An ideographic space counts as blank, one object is
  // not a list, and ana listed twice is still one live agent. Line breaks, U+0085 and the
  // direction override U+202E all fall under the name rule.
  const Case cases[] = {
      {"group_create", Json{{"name", " \u3000\t"}, {"members", members({{"p1", "ana"}, {"p2", "cleo"}})}},
       "a group needs a name"},
      {"group_create", Json{{"name", "W"}}, "members is a list of {project, agent}"},
      {"group_create", Json{{"name", "W"}, {"members", Json{{"project", "p1"}}}}, "members is a list of {project, agent}"},
      {"group_create", Json{{"name", "W"}, {"members", members({{"p1", "ana"}, {"p1", "ana"}})}},
       "a group needs two or more live agents"},
      {"group_create", Json{{"name", "W"}, {"members", members({{"p1", "ana"}, {"p1", "nobody"}})}},
       "a group needs two or more live agents"},
      {"group_send", Json{{"id", id}, {"text", "  \n "}}, "a message needs text"},
      {"group_send", Json{{"id", "g-none"}, {"text", "hi"}}, "there is no group `g-none`"},
      {"group_update", Json{{"id", id}, {"name", ""}}, "a group needs a name"},
      {"group_messages", Json{{"id", "g-none"}}, "there is no group `g-none`"},
      {"group_create", Json{{"name", std::string(1 << 20, 'n')}, {"members", members({{"p1", "ana"}, {"p2", "cleo"}})}},
       name_rule},
      {"group_create", Json{{"name", std::string(81, 'n')}, {"members", members({{"p1", "ana"}, {"p2", "cleo"}})}},
       name_rule},
      {"group_create", Json{{"name", "Wri\nters"}, {"members", members({{"p1", "ana"}, {"p2", "cleo"}})}}, name_rule},
      {"group_update", Json{{"id", id}, {"name", "Writers\u0085s"}}, name_rule},
      {"group_update", Json{{"id", id}, {"name", "Writers \u202Esretirw"}}, name_rule},
      {"group_update", Json{{"id", id}, {"name", std::string(1 << 20, 'n')}}, name_rule},
      {"group_send", Json{{"id", id}, {"text", std::string(3 << 20, 't')}}, post_rule},
      {"group_send", Json{{"id", id}, {"text", std::string(6001, 't')}}, post_rule},
  };
  // The cases share one group, so a refused call that changed something would show in the checks
  // after the loop.
  for (const auto& c : cases) {
    auto answer = call(c.method, c.params);
    ASSERT_FALSE(answer) << c.method << " " << c.params.dump();
    EXPECT_EQ(answer.error().full_text(), c.refusal) << c.method << " " << c.params.dump();
  }
  // Calls the function directly, past the host's own choice of method, to reach the answer for a
  // name it does not know.
  auto unknown = group_call(*host, "group_x", Json::object(), {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().full_text(), "unknown group call `group_x`");
  // Nothing was posted by the refused sends, nothing renamed.
  EXPECT_EQ(ok("group_messages", Json{{"id", id}})["messages"], Json::array());
  EXPECT_EQ(ok("groups", Json::object())[0]["name"], "Writers");
  // The bound counts characters, not bytes.
  std::string longest;
  // Each é is two bytes in UTF-8, so this name has 80 characters in 160 bytes. A limit on bytes
  // would refuse it.
  for (int i = 0; i < 80; ++i) longest += "\u00e9";
  EXPECT_EQ(ok("group_update", Json{{"id", id}, {"name", longest}})["name"], longest);
}

TEST_F(GroupCalls, AnUpdateThatDropsAMemberLetsGoOfItAndKeepsAThreadWrittenMeanwhile) {
  const std::string id = make_group(members({{"p1", "ana"}, {"p1", "bob"}, {"p2", "cleo"}}));
  const auto before = orchestrate::store_get_group(*store, id).value();
  // Joining enters the group's id in the agent's spec, which gives the update something to remove
  // for bob and something to keep for ana.
  for (const char* agent : {"ana", "bob"}) ASSERT_TRUE(orchestrate::join_group(p1(), agent, id));
  // bob gets a thread and a cursor, so the test can see both removed with him. ana has just a
  // cursor at this point; her thread arrives through the hook below.
  ASSERT_TRUE(orchestrate::group_set_thread(*store, id, "p1/bob", "s-bob"));
  ASSERT_TRUE(orchestrate::group_set_cursor(*store, id, "p1/bob", "m-1", std::nullopt));
  ASSERT_TRUE(orchestrate::group_set_cursor(*store, id, "p1/ana", "m-1", std::nullopt));
  // A member's turn records its thread while the update is under way.
  group_state(*host).before_update_write = [&] {
    ASSERT_TRUE(orchestrate::group_set_thread(*store, id, "p1/ana", "s-ana"));
  };
  // Subscribed before the update, so that its event is in the queue when try_recv looks.
  auto events = host->event_hub().subscribe();
  const Json summary = ok("group_update", Json{{"id", id}, {"members", members({{"p1", "ana"}, {"p2", "cleo"}})}});
  EXPECT_EQ(summary["members"], members({{"p1", "ana"}, {"p2", "cleo"}}));
  const auto after = orchestrate::store_get_group(*store, id).value();
  // An update that wrote back the group as it was first read would lose s-ana here, because that
  // thread was stored after the read. bob's thread has to go in the same write.
  EXPECT_EQ(after.threads, (std::map<std::string, std::string>{{"p1/ana", "s-ana"}}));
  EXPECT_EQ(after.cursors, (std::map<std::string, std::string>{{"p1/ana", "m-1"}}));
  // Changing the members does not count as activity in the group, so its time stays as it was.
  EXPECT_EQ(after.updated_ms, before.updated_ms);
  EXPECT_TRUE(p1().agents().get("bob")->spec.groups.empty());
  EXPECT_EQ(p1().agents().get("ana")->spec.groups, std::vector<std::string>{id});
  // try_recv does not wait, so the event has to be published by the time the call has answered.
  auto event = events.try_recv();
  ASSERT_TRUE(std::holds_alternative<HostEvent>(event));
  EXPECT_EQ((**std::get_if<HostEvent>(&event)).value("name", ""), "qiv:group");

  // Only the id: unchanged, published, answered.
  group_state(*host).before_update_write = {};
  // A missing `members` or `name` means "leave it", in contrast to an empty name, which is
  // refused.
  EXPECT_EQ(ok("group_update", Json{{"id", id}}), summary);
  EXPECT_TRUE(std::holds_alternative<HostEvent>(events.try_recv()));
}

TEST_F(GroupCalls, DeletingTakesEveryRowOfTheGroupReadableOrNot) {
  const std::string id = make_group(members({{"p1", "ana"}, {"p2", "cleo"}}));
  const std::string other = make_group(members({{"p1", "ana"}, {"p1", "bob"}}), "Others");
  // Without this join there would be nothing for the deletion to take out of ana's spec.
  ASSERT_TRUE(orchestrate::join_group(p1(), "ana", id));
  ASSERT_TRUE(orchestrate::group_post_message(*store, id, std::nullopt, "hi", false, 5));
  ASSERT_TRUE(orchestrate::group_post_message(*store, other, std::nullopt, "stays", false, 5));
  const std::string rules = orchestrate::group_rule_set_name(id);
  // Stores a readable rule set for the group, so that the deletion has both a good and an
  // unreadable version to remove.
  ASSERT_TRUE(orchestrate::rule_set_save(*store, orchestrate::group_rule_set_build(id, "Writers", std::vector<std::string>{"cite"})));
  // Rows that do not read, planted beside the readable ones.
  ASSERT_TRUE(store::store_record_put(*store, "group_msg", "m-broken", id, Json{{"id", "m-broken"}}));
  // Carries the same scope as the readable version but no usable content, so a deletion that first
  // parsed the rule sets could pass it by.
  ASSERT_TRUE(store::store_record_put(*store, "ruleset", rules + "@2", rules, Json{{"name", rules}}));

  EXPECT_EQ(ok("group_delete", Json{{"id", id}}), Json::object());
  // Looks at the raw rows, since a read through the store's own functions could not show a row
  // that fails to parse. The group is matched by its id, messages and rule sets by their scope.
  EXPECT_EQ(sqlite("SELECT kind || ' ' || id FROM records WHERE (kind='group' AND id='" + id +
                   "') OR (kind='group_msg' AND scope='" + id + "') OR (kind='ruleset' AND scope='" + rules + "')"),
            "");
  EXPECT_NE(sqlite("SELECT json FROM records WHERE kind='group_msg' AND scope='" + other + "'").find("stays"),
            std::string::npos);
  // ana is still a member of `other`, yet her list is empty: creating a group does not enter it in
  // an agent's spec, joining does.
  EXPECT_TRUE(p1().agents().get("ana")->spec.groups.empty());
  auto again = call("group_messages", Json{{"id", id}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().full_text(), "there is no group `" + id + "`");
}

TEST_F(GroupCalls, AGroupWhoseRecordNoLongerReadsIsDeletedAndLetsItsAgentsGo) {
  const std::string id = make_group(members({{"p1", "ana"}, {"p2", "cleo"}}));
  ASSERT_TRUE(orchestrate::join_group(p1(), "ana", id));
  ASSERT_TRUE(orchestrate::group_post_message(*store, id, std::nullopt, "hi", false, 5));
  // The record loses its name: it no longer reads as a group.
  ASSERT_TRUE(store::store_record_put(*store, "group", id, "#groups",
                                      Json{{"id", id}, {"members", members({{"p1", "ana"}, {"p2", "cleo"}})}}));
  // Confirms the premise, that the record is present but does not read, before the deletion is
  // tried.
  ASSERT_FALSE(orchestrate::store_get_group(*store, id));

  EXPECT_EQ(ok("group_delete", Json{{"id", id}}), Json::object());
  EXPECT_EQ(sqlite("SELECT kind || ' ' || id FROM records WHERE (kind='group' AND id='" + id +
                   "') OR (kind='group_msg' AND scope='" + id + "')"),
            "");
  EXPECT_TRUE(p1().agents().get("ana")->spec.groups.empty());
  // The second deletion is refused because the row is gone, which sets an absent group apart from
  // one that is there but unreadable.
  auto again = call("group_delete", Json{{"id", id}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().full_text(), "there is no group `" + id + "`");
}

TEST_F(GroupCalls, MessagesShowTheNewest200AndWhoIsWorking) {
  const std::string id = make_group(members({{"p1", "ana"}, {"p2", "cleo"}}));
  // All 250 messages carry the same time, so the order expected below has to come from the order
  // of posting and not from the timestamps.
  for (int i = 1; i <= 250; ++i) {
    ASSERT_TRUE(orchestrate::group_post_message(*store, id, std::nullopt, std::to_string(i), false, 10));
  }
  const Json answer = ok("group_messages", Json{{"id", id}});
  ASSERT_EQ(answer["messages"].size(), 200u);
  // With 250 posted and 200 shown, the first 50 drop out: the list runs from 51 to 250, oldest
  // first.
  EXPECT_EQ(answer["messages"][0]["text"], "51");
  EXPECT_EQ(answer["messages"][199]["text"], "250");
  EXPECT_EQ(answer["working"], Json::array());
  // cleo is marked before ana and then a second time, yet the answer lists ana first and cleo
  // once. Marking is therefore not a counter: one `false` clears a member.
  set_member_working(*host, id, Member{"p2", "cleo"}, true);
  set_member_working(*host, id, Member{"p1", "ana"}, true);
  set_member_working(*host, id, Member{"p2", "cleo"}, true);
  EXPECT_EQ(ok("group_messages", Json{{"id", id}})["working"], members({{"p1", "ana"}, {"p2", "cleo"}}));
  set_member_working(*host, id, Member{"p1", "ana"}, false);
  EXPECT_EQ(ok("group_messages", Json{{"id", id}})["working"], members({{"p2", "cleo"}}));
}

TEST_F(GroupCalls, TheListPutsTheGroupWithTheNewestMessageFirst) {
  const std::string first = make_group(members({{"p1", "ana"}, {"p2", "cleo"}}), "First");
  const std::string second_group = make_group(members({{"p1", "ana"}, {"p1", "bob"}}), "Second");
  // Takes its time from the other group's, 10 ms later, so the order does not depend on how fast
  // the two groups were made.
  ASSERT_TRUE(orchestrate::group_post_message(*store, first, Member{"p1", "ana"}, "latest", true,
                                              orchestrate::store_get_group(*store, second_group)->updated_ms + 10));
  // A rename must not lift a group in the list; Second stays below First although it was changed
  // last.
  ok("group_update", Json{{"id", second_group}, {"name", "Renamed"}});
  const Json listed = ok("groups", Json::object());
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], first);
  EXPECT_EQ(listed[0]["last"], (Json{{"from", Json{{"project", "p1"}, {"agent", "ana"}}}, {"text", "latest"}}));
  EXPECT_EQ(listed[1]["name"], "Renamed");
  // A group without messages has no `last` key at all, rather than a null one.
  EXPECT_FALSE(listed[1].contains("last"));

  // A newer message in the other group puts it first again.
  ASSERT_TRUE(orchestrate::group_post_message(*store, second_group, Member{"p1", "bob"}, "newer", true,
                                              orchestrate::store_get_group(*store, first)->updated_ms + 10));
  const Json again = ok("groups", Json::object());
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0]["id"], second_group);
  EXPECT_EQ(again[1]["id"], first);
}

// ---- The router ----

TEST_F(GroupCalls, RoutingByMentionSingleRouterAndFallback) {
  const std::string id = make_group(members({{"p1", "ana"}, {"p1", "bob"}, {"p2", "cleo"}}));
  // Each send goes to the same group, so messages pile up and later routing sees the earlier ones.
  const auto send = [&](const std::string& text) { return ok("group_send", Json{{"id", id}, {"text", text}}); };
  // The runs the sends start wait behind this: only the test posts.
  auto lock = group_run_lock(*host, id);
  // Held to the end of the test. If a run got through, members' answers would change who spoke
  // last, and the fallback below depends on that.
  auto held = lock->acquire({});
  ASSERT_TRUE(held);

  // Mentions: an agent, then another member's title in other capitals.
  Json answer = send("@bob, then @CLEO SMITH please");
  EXPECT_EQ(answer["by"], "mention");
  // The targets follow the order in the text. "@CLEO SMITH" is matched as a whole title, space
  // included and without regard to case.
  EXPECT_EQ(answer["to"], members({{"p1", "bob"}, {"p2", "cleo"}}));
  EXPECT_EQ(answer["message"]["text"], "@bob, then @CLEO SMITH please");
  EXPECT_EQ(answer["message"]["from"], nullptr);
  // A mention settles the route before any model is needed, so no lane is opened.
  EXPECT_TRUE(models->lane_events().empty());

  // The model names two with a comma.
  models->client->answer("cleo smith, Ana");
  // The reply uses titles, one in lower case, and in the reverse of the members' order; the
  // targets keep the order of the reply.
  answer = send("who knows?");
  EXPECT_EQ(answer["by"], "router");
  EXPECT_EQ(answer["to"], members({{"p2", "cleo"}, {"p1", "ana"}}));
  EXPECT_EQ(models->lane_events(), (std::vector<std::string>{"open p1/group-router", "close p1/group-router"}));

  // Nobody named: the last sender when still live, else the first member.
  ASSERT_TRUE(orchestrate::group_post_message(*store, id, Member{"p2", "cleo"}, "me", false, 1));
  models->client->answer("nobody here");
  // cleo spoke last among the members, so the fallback picks her and not ana, the first of the
  // group.
  answer = send("and now?");
  EXPECT_EQ(answer["by"], "fallback");
  EXPECT_EQ(answer["to"], members({{"p2", "cleo"}}));

  // A model slower than the limit: the fallback, the lane closed once.
  models->client->answer("ana", true);
  answer = send("slow?");
  EXPECT_EQ(answer["by"], "fallback");
  const auto lanes = models->lane_events();
  // Three of the four sends so far went to the router, and each logs one opening and one closing:
  // 3 × 2 = 6. The mention adds none.
  ASSERT_EQ(lanes.size(), 6u);
  EXPECT_EQ(lanes[5], "close p1/group-router");
}

TEST_F(GroupCalls, ASingleLiveMemberAnswersWithoutTheModel) {
  // Creation needs two live agents, so bob is terminated afterwards to leave ana as the one live
  // member.
  const std::string id = make_group(members({{"p1", "ana"}, {"p1", "bob"}}));
  ASSERT_TRUE(
      p1().agents().change("bob", [](orchestrate::AgentRecord& a) { a.state = orchestrate::AgentState::terminated; }));
  const Json answer = ok("group_send", Json{{"id", id}, {"text", "anyone?"}});
  EXPECT_EQ(answer["by"], "single");
  EXPECT_EQ(answer["to"], members({{"p1", "ana"}}));
  // With a single candidate there is nothing to choose, so the question must not reach the model.
  EXPECT_TRUE(models->client->asked().empty());
}

TEST(GroupRouter, ThePromptAsTheModelReadsIt) {
  // bob's title equals his name and his role is empty, which the prompt shows as "no role given".
  const std::vector<orchestrate::LiveMember> live{{"p1", "ana", "Ana", "edits"}, {"p1", "bob", "bob", ""}};
  std::vector<orchestrate::GroupMessage> messages;
  for (int i = 1; i <= 8; ++i) {
    // The text of each message is its number, so the expected prompt shows directly which messages
    // were kept.
    messages.push_back(orchestrate::GroupMessage{.id = "m-" + std::to_string(i), .group = "g", .from = std::nullopt,
                                                 .text = std::to_string(i), .at_ms = 1, .failed = false});
  }
  messages[5].from = Member{"p1", "ana"};
  // p9/gone is not among the live members, so the prompt has no title for it and uses the agent's
  // name.
  messages[6].from = Member{"p9", "gone"};
  messages[7].text = std::string(1000, 'x');
  const auto [system, user] = router_prompt(live, messages);
  EXPECT_EQ(system,
            "You route a message in a group chat to the members who should answer. Answer with the member names only, "
            "separated by commas. Pick one member unless several are needed.");
  // Of eight messages the last six are shown, 3 to 8, and a text over 300 characters is cut there
  // and marked with dots: here 1000 become 300.
  EXPECT_EQ(user, "Members:\n- Ana: edits\n- bob: no role given\n\nRecent messages:\nPerson: 3\nPerson: 4\nPerson: 5\n"
                  "Ana: 6\ngone: 7\nPerson: " + std::string(300, 'x') + "...\n\nWho answers the last message?");
  // With fewer than six messages all of them appear, and the window does not reach before the
  // start.
  const auto three = router_prompt(live, std::span(messages).first(3)).second;
  EXPECT_NE(three.find("Person: 1\nPerson: 2\nPerson: 3\n"), std::string::npos);
}

// ---- The run's texts and the mirrored posts ----

TEST(GroupRun, AFailureAsOneLine) {
  // Just the first line counts: it is trimmed and cut to 120 characters. When it is blank the
  // result is "no reply", even if later lines have text.
  const std::pair<std::string, std::string> cases[] = {
      {"the task ended Failed", "the task ended Failed"},
      {std::string(200, 'e') + "\nmore", std::string(120, 'e')},
      {"", "no reply"},
      {"\nlater lines", "no reply"},
      {" \t\r\nx", "no reply"},
      {"  padded \r\nrest", "padded"},
  };
  for (const auto& [text, summary] : cases) EXPECT_EQ(one_line_summary(text), summary) << text;
}

TEST(GroupRun, AnAnswerBringsInWhomItNamesButItsAuthor) {
  const std::vector<orchestrate::LiveMember> live{{"p1", "ana", "Ana", ""}, {"p1", "bob", "Bob", ""},
                                                  {"p2", "cleo", "Cleo", ""}};
  // ana is dropped as the author, "@bob-x" is a longer name than bob, and in "mail@bob" the sign
  // stands inside a word. That leaves cleo.
  EXPECT_EQ(group_answer_mentions("@ana asks @Cleo and @bob-x, mail@bob", live, Member{"p1", "ana"}),
            std::vector<Member>{(Member{"p2", "cleo"})});
}

TEST_F(GroupCalls, APostOfAMembersSessionLandsAfterTheRunningRun) {
  const std::string id = group_with_anas_session();
  const std::string elsewhere = make_group(members({{"p1", "ana"}, {"p1", "bob"}}), "Elsewhere");
  auto lock = group_run_lock(*host, id);
  // Holding this lock is what a run does, so the mirror has to queue behind it just as it would
  // behind real answers.
  auto run = lock->acquire({});  // a run of the group is going on
  ASSERT_TRUE(run);
  Post post = message_post("  done \n", false);
  mirror_session_post(host, "s-ana", post);
  // No group has a thread of this name, so the post has nowhere to go. The next call fails on the
  // other condition: the session is known, but a post of kind `result` is not a message.
  mirror_session_post(host, "s-unknown", post);
  post.kind = PostKind::result;
  mirror_session_post(host, "s-ana", post);
  // What must not happen (a post landing during the run) cannot be waited
  // on: the mirror is given this long to do it wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ok("group_messages", Json{{"id", id}})["messages"], Json::array());
  // Written straight to the store without the lock, as the run's last answer. It must end up
  // before the mirrored post, which still waits.
  ASSERT_TRUE(orchestrate::group_post_message(*store, id, Member{"p2", "cleo"}, "run's last", false, 1));
  run->release();
  Json shown;
  ASSERT_TRUE(qiv::testing::eventually([&] {
    shown = ok("group_messages", Json{{"id", id}})["messages"];
    // The mirrored post is written after the release, at a moment the test does not control, hence
    // the polling. A count of two also means that the two ignored posts added nothing.
    return shown.size() == 2;
  }));
  EXPECT_EQ(shown[1]["text"], "done");
  EXPECT_EQ(shown[1]["from"], (Json{{"project", "p1"}, {"agent", "ana"}}));
  EXPECT_EQ(shown[1]["failed"], true);
  // ana belongs to this group too, but s-ana is her thread in the other one. Membership alone must
  // not bring the post here.
  EXPECT_EQ(ok("group_messages", Json{{"id", elsewhere}})["messages"], Json::array());
}

TEST_F(GroupCalls, PostsOfMembersSessionsWaitingWhenTheHostClosesAreKept) {
  const std::string id = group_with_anas_session();
  auto run = group_run_lock(*host, id)->acquire({});  // a run of the group is going on
  ASSERT_TRUE(run);
  // Queued behind the held lock, so it is still unwritten when the host starts to close.
  mirror_session_post(host, "s-ana", message_post("waited for the run", true));
  host->close();
  // Comes after close() has returned, a second path by which a post could get lost.
  mirror_session_post(host, "s-ana", message_post("came as the host closed", true));
  run->release();
  // Reads from the store itself, as the host is closed by now, and does so without polling: both
  // posts must already be there.
  auto messages = orchestrate::store_list_group_messages(*store, id);
  ASSERT_TRUE(messages);
  std::vector<std::string> texts;
  for (const auto& message : *messages) {
    EXPECT_EQ(message.from, (Member{"p1", "ana"}));
    texts.push_back(message.text);
  }
  // Both posts are kept once and in the order in which they came.
  EXPECT_EQ(texts, (std::vector<std::string>{"waited for the run", "came as the host closed"}));
}

}  // namespace
}  // namespace qiv::ui::testing
