// The agent and exchange rows of the host call on a real store, with real
// orchestrators for two top-level projects and a child project.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "qiv/orchestrate/agent_tools/schedule_tools_test_support.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/ops/commands.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/loading.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/store/records.hpp"
#include "qiv/testing/log_capture.hpp"
#include "qiv/ui/places/placed/placed_record.hpp"
#include "qiv/ui/resources/test_support.hpp"
#include "qiv/orchestrate/execution/spawn_agent.hpp"

namespace qiv::ui::testing {
namespace {

using orchestrate::AgentRecord;
using orchestrate::AgentState;
using orchestrate::TaskRecord;
using orchestrate::TaskState;

// Three projects share one store: the host's own, a second top-level one, and a child under the
// first. Each has an open orchestrator. spawn goes through the orchestrator, as the program does,
// while the put_ helpers write records straight to the store, so a test can choose times, states
// and even damaged values.
class AgentCalls : public ResourceFixture {
 protected:
  void SetUp() override {
    ResourceFixture::SetUp();
    // The host comes before open_orchestrators, which takes the first project's orchestrator from
    // it. The child also needs the first project's id for its parent.
    open_host(true);
    second = Project::make("second", "");
    second.id = "p2";
    ASSERT_TRUE(store::store_project_put(*store, second));
    child = Project::make("child", "");
    child.id = "p-child";
    child.parent = project.id;
    ASSERT_TRUE(store::store_project_put(*store, child));
    open_orchestrators();
  }

  // The first project's orchestrator is the host's; the others open here.
  void open_orchestrators(const std::function<void(orchestrate::OrchestratorConfig&)>& configure = {}) {
    orchestrators[project.id] = orch;
    for (const Project* p : {&second, &child}) {
      orchestrate::OrchestratorConfig config;
      config.project = *p;
      config.store = store;
      config.schedule_tools = orchestrate::testing::agent_schedule_tools();
      config.models = std::make_shared<orchestrate::testing::ScriptedModels>();
      // Runs after the defaults are set, so a test can replace them or add hooks.
      if (configure) configure(config);
      auto opened = Orchestrator::open(std::move(config));
      ASSERT_TRUE(opened) << opened.error().full_text();
      orchestrators[p->id] = *opened;
    }
    // The map is read at each call, so a test can clear it and fill it again. An id that is not in
    // it throws from at().
    project_orchestrators = [this](const Project& p)
        -> std::expected<std::shared_ptr<Orchestrator>, orchestrate::OrchError> { return orchestrators.at(p.id); };
  }

  void spawn(const std::string& in, const std::string& name, std::string title = "") {
    AgentSpec spec;
    spec.name = name;
    spec.title = std::move(title);
    spec.role = "helps";
    auto& o = *orchestrators.at(in);
    // Held across the spawn, as agent_restore_call holds it. The empty stop token means that this
    // wait cannot be given up.
    auto held = o.agent_tool_lock().acquire({});
    auto made = orchestrate::spawn_agent(o, spec);
    ASSERT_TRUE(made) << made.error().full_text();
  }

  // An agent record written straight to the store.
  void put_agent(const std::string& in, const std::string& name, std::uint64_t updated_ms, std::string title = "",
                 std::string look = "") {
    // The record's state is left at its default, which reads as idle. created_ms is fixed at 1, so
    // only updated_ms tells the agents apart in time.
    AgentRecord record;
    record.name = name;
    record.project = in;
    record.scope = in;
    record.spec.name = name;
    record.spec.title = std::move(title);
    record.spec.look = std::move(look);
    record.spec.role = "helps";
    record.created_ms = 1;
    record.updated_ms = updated_ms;
    ASSERT_TRUE(store::store_record_put(*store, "orch_agent", in + "/" + name, in, record.write_json()));
  }

  // A task `to` did for `from` during `turn`.
  void put_task(const std::string& id, const std::string& from, const std::string& to, std::uint64_t at,
                TaskState state, std::optional<std::string> result = {}, std::string turn = "t-turn") {
    // The owner is the agent that does the task, the origin the one that asked for it and the turn
    // it asked in. finished_ms is set for running tasks too, so the state alone tells whether a
    // task is done.
    TaskRecord t;
    t.id = id;
    t.project = project.id;
    t.owner = to;
    t.objective = "do " + id;
    t.origin = orchestrate::AgentOrigin{from, std::move(turn)};
    t.state = state;
    t.result = std::move(result);
    t.created_ms = at;
    t.finished_ms = at + 1;
    ASSERT_TRUE(store::store_record_put(*store, "orch_task", id, project.id, t.write_json()));
  }

  void put_message(const std::string& id, const std::string& from, const std::string& to, std::uint64_t at,
                   const std::string& text, std::optional<std::string> task = "t-turn") {
    // Built by hand rather than through a record type. Without a task the field is written as
    // null, not left out.
    Json value{{"from", from}, {"to", to}, {"task", task ? Json(*task) : Json()}, {"at_ms", at}, {"text", text}};
    ASSERT_TRUE(store::store_record_put(*store, "orch_message", id, project.id, value));
  }

  CallResult call(const std::string& method, Json params) { return host->call(method, std::move(params), {}, {}); }

  Project second;
  Project child;
  std::map<std::string, std::shared_ptr<Orchestrator>> orchestrators;
};

TEST_F(AgentCalls, TheListSortsByUpdateAndNeedsAllTrue) {
  // The live list is replaced by fixed rows, so their order before the sort is known. The store
  // holds no agents in this test, so no ended or placed rows join them.
  resource_services(*host).agent_conversations = [](store::Store&) -> std::expected<Json, UiError> {
    return json(R"([{"name":"a","updated_ms":5},{"name":"b"},{"name":"c","updated_ms":9},
                    {"name":"d","updated_ms":5},{"name":"e","updated_ms":"late"},{"name":"f","updated_ms":-3}])");
  };
  auto listed = call("agents", Json{{"all", true}});
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> names;
  for (const auto& row : *listed) names.push_back(row["name"].get<std::string>());
  // c has 9, a and d share 5 and keep their order. b has no time and e a text, so both count as 0,
  // which puts them above f with -3.
  EXPECT_EQ(names, (std::vector<std::string>{"c", "a", "d", "b", "e", "f"}));

  // Only the JSON value true opens the call. false, the text "true" and a missing field are all
  // answered as if the method did not exist.
  for (const char* params : {R"({"all":false})", R"({"all":"true"})", "{}"}) {
    EXPECT_EQ(call("agents", json(params)), CallResult(std::unexpected("unknown method `agents`"))) << params;
  }
}

TEST_F(AgentCalls, TheListOfRealAgentsCrossesProjects) {
  spawn(project.id, "scout");
  spawn(second.id, "writer");
  auto listed = call("agents", Json{{"all", true}});
  ASSERT_TRUE(listed) << listed.error();
  // Compared as a set, since the order of the rows follows the times of the spawns, which the test
  // does not control.
  std::set<std::pair<std::string, std::string>> rows;
  for (const auto& row : *listed) rows.emplace(row["project"].get<std::string>(), row["name"].get<std::string>());
  EXPECT_EQ(rows, (std::set<std::pair<std::string, std::string>>{{project.id, "scout"}, {second.id, "writer"}}));
}

TEST_F(AgentCalls, ContactsAreByNameInByteOrder) {
  // By updated_ms, largest first, the order would be beta, Alpha, alpha. The expected Alpha,
  // alpha, beta can therefore come only from sorting by name.
  put_agent(second.id, "beta", 3);
  put_agent(second.id, "Alpha", 2, "The lead");
  put_agent(second.id, "alpha", 1);
  auto contacts = call("agent_contacts", Json{{"project", second.id}});
  ASSERT_TRUE(contacts) << contacts.error();
  ASSERT_EQ(contacts->size(), 3u);
  // The printed text is compared, so the order of the fields is checked along with their values.
  EXPECT_EQ(print_json((*contacts)[0]),
            R"({"name":"Alpha","title":"The lead","role":"helps","state":"idle","created_ms":1,"updated_ms":2})");
  EXPECT_EQ((*contacts)[1]["name"], "alpha");
  EXPECT_FALSE((*contacts)[1].contains("title")) << "an absent title is left out";
  EXPECT_FALSE((*contacts)[1].contains("description"));
  EXPECT_EQ((*contacts)[2]["name"], "beta");

  EXPECT_EQ(call("agent_contacts", Json{{"project", "x"}}), CallResult(std::unexpected("there is no project `x` here")));
  // A project without agents answers an empty array, not null and not an error.
  auto none = call("agent_contacts", Json{{"project", project.id}});
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, Json::array());

  // A record filed under this project that names another one.
  AgentRecord stray;
  // The key and the project it is stored under are the second project's, while the record inside
  // names the first. The three good records beside it do not save the list: the whole call is
  // refused.
  stray.name = "stray";
  stray.project = project.id;
  stray.scope = project.id;
  ASSERT_TRUE(store::store_record_put(*store, "orch_agent", second.id + "/stray", second.id, stray.write_json()));
  EXPECT_EQ(call("agent_contacts", Json{{"project", second.id}}),
            CallResult(std::unexpected("agent belongs to another project")));
}

TEST_F(AgentCalls, EndThenRestoreOnARealOrchestrator) {
  // Spawned through the orchestrator, because both calls look the agent up in its list and not in
  // the store.
  spawn(project.id, "scout");
  const Json who{{"project", project.id}, {"agent", "scout"}};
  EXPECT_EQ(call("agent_end", who), CallResult(Json::object()));
  EXPECT_EQ(orch->agents().get("scout")->state, AgentState::terminated);
  EXPECT_EQ(call("agent_restore", who), CallResult(Json::object()));
  EXPECT_EQ(orch->agents().get("scout")->state, AgentState::idle);

  for (const char* method : {"agent_end", "agent_restore"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(call(method, Json{{"project", project.id}, {"agent", "ghost"}}),
              CallResult(std::unexpected("no agent `ghost` in `" + project.id + "`")));
    // The child is stored and its orchestrator is open, yet both calls refuse it, since they
    // accept top-level projects only.
    EXPECT_EQ(call(method, Json{{"project", child.id}, {"agent", "scout"}}),
              CallResult(std::unexpected("there is no project `p-child` here")))
        << "a project under a parent is not one of this computer's";
    // A missing project reads as "", so the refusal names an empty id.
    EXPECT_EQ(call(method, Json{{"agent", "scout"}}), CallResult(std::unexpected("there is no project `` here")));
  }
  EXPECT_EQ(orch->agents().get("scout")->state, AgentState::idle) << "the refusals changed nothing";
}

// The ended agents are read from the store, whichever road ended them: the
// call, or the command a chat's "/agent end" runs. After the store is
// reopened they are listed with their state, and restore brings one back.
TEST_F(AgentCalls, EndedAgentsAreListedFromTheStoreAndComeBack) {
  // scout is ended through the call and writer through the command, while keeper stays alive, so
  // the list later has to join live and ended rows.
  spawn(project.id, "scout");
  spawn(project.id, "keeper");
  spawn(second.id, "writer");
  ASSERT_EQ(call("agent_end", Json{{"project", project.id}, {"agent", "scout"}}), CallResult(Json::object()));
  auto ended = orchestrate::run_command(*orchestrators.at(second.id), {orchestrate::cmd::EndAgent{"writer"}}, {});
  ASSERT_TRUE(ended) << ended.error().full_text();

  // Ending an ended agent again is allowed and changes nothing.
  EXPECT_EQ(call("agent_end", Json{{"project", project.id}, {"agent", "scout"}}), CallResult(Json::object()));
  auto again = orchestrate::run_command(*orchestrators.at(second.id), {orchestrate::cmd::EndAgent{"writer"}}, {});
  ASSERT_TRUE(again) << again.error().full_text();
  EXPECT_EQ(std::get<orchestrate::reply::Text>(again->kind).text, "writer ended");

  // Everything that holds the store has to go before the store itself. The weak pointer proves
  // that the last holder is gone, so the second open reads what was written and does not share the
  // first one's memory.
  host->close();
  host.reset();
  orch.reset();
  orchestrators.clear();
  const std::weak_ptr<store::Store> before = store;
  store.reset();
  ASSERT_TRUE(before.expired()) << "the store is still open";
  auto reopened = store::store_open(dir.path() / "home");
  ASSERT_TRUE(reopened) << reopened.error().full_text();
  store = std::move(*reopened);
  // As the program opens them: with the stored records read back.
  const auto loading = [](orchestrate::OrchestratorConfig& config) {
    orchestrate::OpeningHooks hooks;
    // Restore searches the orchestrator's own list, so the stored agents have to be loaded into it
    // for scout to be found after the reopening.
    hooks.load = orchestrate::load_records;
    config.hooks = std::make_shared<const orchestrate::OpeningHooks>(std::move(hooks));
  };
  open_host(true, loading);
  open_orchestrators(loading);

  // Each row as project, name and state; an agent listed twice shows twice.
  using States = std::multiset<std::tuple<std::string, std::string, std::string>>;
  // Reads the list afresh at each use. It checks with EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  const auto states = [&] {
    States out;
    auto listed = call("agents", Json{{"all", true}});
    EXPECT_TRUE(listed) << listed.error();
    if (listed) {
      for (const auto& row : *listed) {
        out.emplace(row["project"].get<std::string>(), row["name"].get<std::string>(), row["state"].get<std::string>());
      }
    }
    return out;
  };
  // keeper comes from the live list, the other two from the store's ended records. A multiset
  // keeps duplicates, so an agent listed by both sources would fail here.
  EXPECT_EQ(states(), (States{{project.id, "keeper", "idle"},
                              {project.id, "scout", "terminated"},
                              {second.id, "writer", "terminated"}}));

  const CallResult restored = call("agent_restore", Json{{"project", project.id}, {"agent", "scout"}});
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(orch->agents().state_of("scout"), AgentState::idle);
  // scout has changed its state and still has one row: its ended row is gone now that the live
  // list has it.
  EXPECT_EQ(states(), (States{{project.id, "keeper", "idle"},
                              {project.id, "scout", "idle"},
                              {second.id, "writer", "terminated"}}));

  // An agent moved to another computer is ended here; only its place's row
  // may stand for it (this place never answers), not an ended row of ours.
  AgentRecord moved = *orchestrators.at(second.id)->agents().get("writer");
  ASSERT_TRUE(placed_put(*store, Placed{second.id, "peer", "s-peer", moved, std::nullopt, false}));
  // writer is in neither form: its ended row gives way to the placed record, and its place gives
  // no row.
  EXPECT_EQ(states(), (States{{project.id, "keeper", "idle"}, {project.id, "scout", "idle"}}));
}

// A restore given up while another change of the agents holds them is a
// stop, in its own words, and restores nothing.
TEST_F(AgentCalls, ARestoreStoppedWhileItWaitsIsAStop) {
  spawn(project.id, "scout");
  const Json who{{"project", project.id}, {"agent", "scout"}};
  ASSERT_EQ(call("agent_end", who), CallResult(Json::object()));
  // Held to the end of the test, so the restore cannot get the lock.
  auto busy = orch->agent_tool_lock().acquire({});
  ASSERT_TRUE(busy);
  std::stop_source stopping;
  // Requested before the call, so the waiting acquire gives up at once. Without it the restore
  // would wait for a lock that this same thread holds.
  stopping.request_stop();
  // Goes to the host directly, since the fixture's call passes an empty stop token.
  const CallResult restored = host->call("agent_restore", who, {}, stopping.get_token());
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().kind, UiErrorKind::Stopped);
  EXPECT_EQ(restored.error().full_text(), "the restore was stopped");
  // The stop came before the spawn, so the agent is still ended.
  EXPECT_EQ(orch->agents().get("scout")->state, AgentState::terminated);
}

TEST_F(AgentCalls, ATalkKeepsTheLatest200MessagesEachCutTo2000Characters) {
  // The blanks around the title are trimmed in the answer, "Lead". scout has neither title nor
  // look, so its name stands in and the look is left out.
  put_agent(project.id, "lead", 1, "  Lead  ", "amber");
  put_agent(project.id, "scout", 1);
  put_agent(project.id, "other", 1);
  // Even numbers go from lead to scout, odd ones back, at the times 100 to 349. The ids run from
  // m1000 to m1249, all of one length, so they sort in the same order as the times.
  for (int i = 0; i < 250; ++i) {
    const bool back = i % 2 == 1;
    put_message("m" + std::to_string(1000 + i), back ? "scout" : "lead", back ? "lead" : "scout", 100 + i,
                i == 249 ? std::string(2500, 'x') : "message " + std::to_string(i));
  }
  put_message("m-other", "lead", "other", 5, "not in this talk");
  auto talk = call("exchange_talk", Json{{"project", project.id}, {"a", "lead"}, {"b", "scout"}});
  ASSERT_TRUE(talk) << talk.error();
  EXPECT_EQ(print_json((*talk)["with"]),
            R"([{"agent":"lead","name":"Lead","look":"amber"},{"agent":"scout","name":"scout"}])");
  const Json& messages = (*talk)["messages"];
  ASSERT_EQ(messages.size(), 200u);
  // Of 250 messages the first 50 fall away, so the talk starts with number 50, an even one and so
  // from lead, followed by 51 from scout.
  EXPECT_EQ(messages.front()["text"], "message 50");
  EXPECT_EQ(messages.front()["author"], "lead");
  EXPECT_EQ(messages[1]["author"], "scout");
  // Number 249 was written with 2500 characters and comes back with 2000.
  EXPECT_EQ(messages.back()["text"], std::string(2000, 'x'));

  // Talking to oneself is not an error: the agent stands on both sides and there are no messages.
  auto self = call("exchange_talk", Json{{"project", project.id}, {"a", "scout"}, {"b", "scout"}});
  ASSERT_TRUE(self) << self.error();
  EXPECT_EQ(print_json(*self), R"({"with":[{"agent":"scout","name":"scout"},{"agent":"scout","name":"scout"}],"messages":[]})");

  // An agent not in the directory is missing, not refused.
  EXPECT_EQ(call("exchange_talk", Json{{"project", project.id}, {"a", "nobody"}, {"b", "ghost"}}),
            CallResult(std::unexpected(ui_not_found("no agent named `nobody`"))));
  // With lead known, the refusal names b. In the call before, both are unknown and a is the one
  // named.
  EXPECT_EQ(call("exchange_talk", Json{{"project", project.id}, {"a", "lead"}, {"b", "ghost"}}),
            CallResult(std::unexpected(ui_not_found("no agent named `ghost`"))));
  // One set of parameters serves both methods, each reading its own fields. The project is checked
  // first, so its refusal comes before anything about the agents.
  for (const char* method : {"exchange_talk", "exchange_lines"}) {
    EXPECT_EQ(call(method, Json{{"a", "lead"}, {"b", "scout"}, {"agent", "lead"}}),
              CallResult(std::unexpected("there is no project `` here")))
        << method;
  }
}

TEST_F(AgentCalls, LinesTellWhomATurnReachedAndWhoseReplyDidNotArrive) {
  put_agent(project.id, "lead", 1);
  put_agent(project.id, "scout", 1, "Scout");
  // A blank title counts as none, so the label below says "b".
  put_agent(project.id, "b", 1, " ");
  put_agent(project.id, "c", 1);
  put_agent(project.id, "d", 1);
  // Turn t-one: scout did one task with a reply; turn t-two: b answered, c failed, d still works.
  put_task("k1", "lead", "scout", 10, TaskState::done, "  found it  ", "t-one");
  put_task("k2", "lead", "b", 20, TaskState::done, "ok", "t-two");
  put_task("k3", "lead", "c", 21, TaskState::failed, std::nullopt, "t-two");
  put_task("k4", "lead", "d", 22, TaskState::running, std::nullopt, "t-two");
  put_task("k5", "lead", "lead", 23, TaskState::done, "self", "t-two");    // to itself: nothing
  put_task("k6", "lead", "ghost", 24, TaskState::done, "gone", "t-two");  // an unknown agent: nothing
  // Turn t-three: the only counterpart failed.
  put_task("k7", "lead", "scout", 30, TaskState::failed, std::nullopt, "t-three");
  put_message("m1", "lead", "scout", 40, "", "t-four");  // an empty text: nothing
  // Not a readable task. It must not keep the good ones from being told.
  ASSERT_TRUE(store::store_record_put(*store, "orch_task", "k-broken", project.id, Json{{"id", 5}}));

  auto lines = call("exchange_lines", Json{{"project", project.id}, {"agent", "lead"}, {"session", ""}});
  ASSERT_TRUE(lines) << lines.error();
  // One line each for t-one, t-two and t-three. t-four held only an empty message, so it gives no
  // line.
  ASSERT_EQ(lines->size(), 3u) << print_json(*lines);
  // A finished task counts as two messages, the request and the reply. last_ms is 11 because the
  // reply came when the task finished, one after its start at 10. The 0 in "parts" is an index
  // into "with".
  EXPECT_EQ(print_json((*lines)[0]),
            R"({"turn":"t-one","with":[{"agent":"scout","name":"Scout"}],"count":2,"last_ms":11,"failed":false,)"
            R"("label":"2 messages with Scout","parts":[{"text":"2 messages with "},{"with":0}]})");
  EXPECT_EQ((*lines)[1]["label"], "Messaged b, c and d. Reply from c did not arrive");
  EXPECT_EQ(print_json((*lines)[1]["with"]),
            R"([{"agent":"b","name":"b"},{"agent":"c","name":"c","failed":true},{"agent":"d","name":"d"}])");
  // b's request and reply make two and d's unanswered request one; c's failed task makes up the
  // other two. The tasks to lead itself and to ghost add nothing.
  EXPECT_EQ((*lines)[1]["count"], 5);
  // With a single counterpart that failed, the label is only about the missing reply and names
  // nobody as messaged.
  EXPECT_EQ((*lines)[2]["label"], "Reply from Scout did not arrive");
  EXPECT_EQ((*lines)[2]["failed"], true);

  auto pending = call("exchange_talk", Json{{"project", project.id}, {"a", "d"}, {"b", "lead"}});
  ASSERT_TRUE(pending) << pending.error();
  // The running task shows as its request alone, with the task's objective as the text, and is
  // marked pending until a reply exists.
  EXPECT_EQ(print_json((*pending)["messages"]), R"([{"author":"lead","text":"do k4","at_ms":22,"work":"k4","pending":true}])");

  // An unknown agent gives an empty list here, whereas exchange_talk refuses one. The session is
  // left out too, which reads like "".
  auto unknown = call("exchange_lines", Json{{"project", project.id}, {"agent", "ghost"}});
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_EQ(*unknown, Json::array());
}

// A stored agent, task or message that does not read hides only itself;
// its warning names what it was and the project read.
TEST_F(AgentCalls, ADamagedRecordIsSkippedWithAWarningNamingItsProject) {
  // Made before the records are read, so that it catches the warnings of the calls below.
  qiv::testing::LogCapture log("warn");
  put_agent(project.id, "lead", 1);
  put_agent(project.id, "scout", 1);
  put_task("k1", "lead", "scout", 10, TaskState::done, "found it", "t-one");
  ASSERT_TRUE(store::store_record_put(*store, "orch_agent", project.id + "/damaged", project.id,
                                      Json{{"name", 5}, {"id", "agent-damaged-for-the-log"}}));
  ASSERT_TRUE(store::store_record_put(*store, "orch_task", "task-damaged-for-the-log", project.id,
                                      Json{{"id", "task-damaged-for-the-log"}, {"owner", 5}}));
  ASSERT_TRUE(store::store_record_put(*store, "orch_message", "message-damaged-for-the-log", project.id,
                                      Json("a message that is no object")));

  auto lines = call("exchange_lines", Json{{"project", project.id}, {"agent", "lead"}, {"session", ""}});
  ASSERT_TRUE(lines) << lines.error();
  ASSERT_EQ(lines->size(), 1u) << print_json(*lines);
  // The one good task still gives its request and reply, although a damaged record of each kind
  // lies beside it.
  EXPECT_EQ((*lines)[0]["label"], "2 messages with scout");

  const std::string text = log.text();
  // What went wrong stands in the middle of these lines and is not pinned down. Only the start,
  // with the kind, and the end, with the project, are checked.
  for (const std::string kind : {"agent", "task"}) {
    const std::string said = "qiv_orchestrate::orchestrator::exchange: skipping a damaged " + kind + " record: ";
    const auto at = text.find(said);
    ASSERT_NE(at, std::string::npos) << kind << "\n" << text;
    // Cut at the end of the line, so the project has to be on the same line as the warning and not
    // on a later one.
    const std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_TRUE(line.ends_with(" project=" + project.id)) << line;
  }
  EXPECT_NE(text.find("skipping a damaged message record: expected an object project=" + project.id),
            std::string::npos)
      << text;
}

TEST_F(AgentCalls, ASideThreadHasItsOwnLinesAndTheMainChatIsNoChat) {
  // Written out here because put_agent sets no session, and this test needs lead's main chat to
  // have a known one.
  AgentRecord lead;
  lead.name = "lead";
  lead.project = project.id;
  lead.scope = project.id;
  lead.session = "s-main";
  ASSERT_TRUE(store::store_record_put(*store, "orch_agent", project.id + "/lead", project.id, lead.write_json()));
  put_agent(project.id, "scout", 1);
  // The turn t-side ran in a side thread of lead's; t-main in its main chat.
  for (const auto& [id, thread] : {std::pair{"t-side", "s-side"}, std::pair{"t-main", "s-main"}}) {
    // Each turn is a task of lead's own, and its thread says which chat it ran in. The messages
    // below name only the turn, so their chat has to be found through this record.
    TaskRecord turn;
    turn.id = id;
    turn.project = project.id;
    turn.owner = "lead";
    turn.thread = thread;
    turn.created_ms = 1;
    ASSERT_TRUE(store::store_record_put(*store, "orch_task", id, project.id, turn.write_json()));
  }
  put_message("m1", "lead", "scout", 10, "from the side", "t-side");
  put_message("m2", "lead", "scout", 20, "from the main chat", "t-main");

  const auto turns = [&](const char* session) {
    auto lines = call("exchange_lines", Json{{"project", project.id}, {"agent", "lead"}, {"session", session}});
    EXPECT_TRUE(lines) << lines.error();
    std::vector<std::string> out;
    // A failed call counts as no lines, so the comparison below still runs after the EXPECT has
    // reported it.
    for (const auto& line : lines.value_or(Json::array())) out.push_back(line["turn"].get<std::string>());
    return out;
  };
  EXPECT_EQ(turns("s-side"), std::vector<std::string>{"t-side"});
  EXPECT_EQ(turns(""), std::vector<std::string>{"t-main"});
  // Asking for the main chat by its own session gives the same lines as asking with "".
  EXPECT_EQ(turns("s-main"), std::vector<std::string>{"t-main"}) << "the agent's own chat is no chat";
  // A session that no turn ran in gives an empty list, not an error.
  EXPECT_EQ(turns("s-elsewhere"), std::vector<std::string>{});
}

}  // namespace
}  // namespace qiv::ui::testing
