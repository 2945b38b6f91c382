#include "qiv/ui/resources/project_arms.hpp"

#include <gtest/gtest.h>

#include "qiv/core/utf8.hpp"
#include "qiv/interact/interaction/graph_builder.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/runtime/engine/descriptor.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/research.hpp"
#include "qiv/core/records/turn.hpp"
#include "qiv/interact/turn/turn_control.hpp"
#include "qiv/ui/host/chat_handle.hpp"
#include "qiv/ui/resources/test_support.hpp"

namespace qiv::ui {
namespace {

using K = ResourceOperationKind;
namespace ev = orchestrate::ev;
using orchestrate::Orchestrator;
using testing::json;

class ProjectArmsTest : public testing::ResourceFixture {
 protected:
  void SetUp() override {
    ResourceFixture::SetUp();
    open_host(true);
  }

  // Lines for queued tasks only, an activity for delegations.
  void with_feed_text() {
    host->resources().feed_text = [](const Json& event) {
      FeedText text{nullptr, nullptr, nullptr};
      if (event["type"] == "task_queued") {
        text.line = "queued " + event["task"].get<std::string>();
        text.tone = "muted";
      }
      if (event["type"] == "delegated") text.activity = "handing over";
      return text;
    };
  }

  void queue_events(int count, const std::string& task) {
    for (int i = 0; i < count; ++i) orch->emit_event(ev::TaskQueued{task, std::to_string(i)});
  }

  Json answer(K kind, Json input) {
    auto result = run(ref(ResourceKind::project), kind, std::move(input));
    EXPECT_TRUE(result) << result.error();
    return result ? *result : Json();
  }

  std::vector<std::uint64_t> seqs(const Json& entries) {
    std::vector<std::uint64_t> out;
    for (const auto& e : entries) out.push_back((e.contains("event") ? e["event"] : e)["seq"].get<std::uint64_t>());
    return out;
  }
};

TEST_F(ProjectArmsTest, TheEventFeedPagesAfterASequenceAndHoldsItsLimit) {
  EXPECT_EQ(outcome(run(ref(ResourceKind::project), K::orch_events)), "ok []");
  with_feed_text();
  queue_events(2'100, "t1");

  const Json first = answer(K::orch_events, nullptr);
  ASSERT_EQ(first.size(), 200u);
  EXPECT_EQ(first[0]["kind"], "orch");
  EXPECT_EQ(first[0]["line"], "queued t1");
  EXPECT_EQ(first[0]["tone"], "muted");
  EXPECT_TRUE(first[0]["activity"].is_null());
  EXPECT_EQ(first[0]["event"]["type"], "task_queued");
  EXPECT_TRUE(std::ranges::is_sorted(seqs(first)));

  const std::uint64_t last = first.back()["event"]["seq"].get<std::uint64_t>();
  const Json next = answer(K::orch_events, Json{{"after", last}, {"limit", 5'000}});
  ASSERT_EQ(next.size(), 1'900u);
  EXPECT_GT(next[0]["event"]["seq"].get<std::uint64_t>(), last);
  const Json capped = answer(K::orch_events, Json{{"limit", 5'000}});
  EXPECT_EQ(capped.size(), 2'000u);
  EXPECT_TRUE(answer(K::orch_events, Json{{"limit", 0}}).empty());
  EXPECT_TRUE(answer(K::orch_events, Json{{"after", next.back()["event"]["seq"]}}).empty());
  // A limit that is not a count is missing.
  EXPECT_EQ(answer(K::orch_events, Json{{"limit", "5"}}).size(), 200u);
}

TEST_F(ProjectArmsTest, ATasksHistoryCrossesPagesAndKeepsOnlyItsEvents) {
  with_feed_text();
  queue_events(1'200, "t1");
  orch->emit_event(ev::TaskQueued{"t2", "other"});
  orch->emit_event(ev::Delegated{"a", "t1", "b", "t3"});
  orch->emit_event(ev::Delegated{"a", "t9", "b", "t4"});
  orch->emit_event(ev::AgentSpawned{"b", std::nullopt, "mock"});
  queue_events(1'400, "t1");

  const Json trace = answer(K::task_trace, Json{{"task", "t1"}});
  ASSERT_EQ(trace.size(), 2'601u);
  EXPECT_EQ(trace[1'200]["type"], "delegated");
  EXPECT_TRUE(std::ranges::is_sorted(seqs(trace)));
  EXPECT_EQ(answer(K::task_trace, Json{{"task", "nope"}}), Json::array());
  EXPECT_EQ(outcome(run(ref(ResourceKind::project), K::task, Json{{"task", "nope"}})), "no task `nope`");

  orchestrate::TaskRecord record;
  record.id = "t1";
  record.owner = "a";
  record.objective = "draft";
  orch->state()->tasks.emplace("t1", orchestrate::TaskEntry(record));
  const Json task = answer(K::task, Json{{"task", "t1"}});
  EXPECT_EQ(task["task"], record.write_json());
  // The timeline keeps the last 2,000 of its 2,600 lined events (the
  // delegation has no line); the feed the last 2,000 of the events with a
  // line or an activity.
  ASSERT_EQ(task["timeline"].size(), 2'000u);
  EXPECT_EQ(print_json(task["timeline"][0]["line"]), R"("queued t1")");
  EXPECT_EQ(task["timeline"][0]["event"], trace[600]);
  EXPECT_EQ(task["timeline"].back()["event"], trace.back());
  EXPECT_TRUE(task["timeline"].back()["agent"].is_null());
  ASSERT_EQ(task["feed"].size(), 2'000u);
  EXPECT_EQ(task["feed"].back()["event"], trace.back());
  EXPECT_EQ(task["feed"][0]["event"], trace[601]);
}

TEST(TaskTimeline, TheAgentOfAnEntryIsTheMemberItsTypeNames) {
  const FeedText lined{"a line", "accent", nullptr};
  const struct {
    orchestrate::EventKind kind;
    Json agent;
  } cases[] = {
      {ev::Delegated{"lead", "t1", "helper", "t2"}, "lead"},
      {ev::Message{"lead", "helper", "t1", "hello", false, std::nullopt}, "lead"},
      {ev::TaskCreated{"t2", "helper", orchestrate::Origin{}, "t1", "draft", {}}, "helper"},
      {ev::AgentSpawned{"helper", std::nullopt, "mock"}, "helper"},
      {ev::TaskStarted{"t2", "helper", 1, "mock", 0}, "helper"},
      {ev::TaskQueued{"t2", "capacity"}, nullptr},
      {ev::TaskResumed{"t2"}, nullptr},
  };
  for (const auto& c : cases) {
    auto event = orchestrate::write_orch_event(orchestrate::OrchEvent{7, 9, "p1", c.kind});
    ASSERT_TRUE(event);
    const auto entry = task_timeline_entry(lined, *event);
    ASSERT_TRUE(entry) << print_json(*event);
    EXPECT_EQ((*entry)["agent"], c.agent) << print_json(*event);
    EXPECT_EQ(print_json(*entry), print_json(Json{{"seq", 7}, {"at_ms", 9}, {"agent", c.agent}, {"line", "a line"},
                                                  {"tone", "accent"}, {"event", *event}}));
  }
  auto unlined = orchestrate::write_orch_event(orchestrate::OrchEvent{1, 1, "p1", ev::TaskResumed{"t2"}});
  ASSERT_TRUE(unlined);
  EXPECT_FALSE(task_timeline_entry(FeedText{nullptr, nullptr, "busy"}, *unlined));
}

TEST(BoardMembers, TerminatedAgentsAreLeftOutAndTheRestKeepTheirOrder) {
  auto agent = [](std::string name, std::string role, orchestrate::AgentState state) {
    orchestrate::AgentRecord a;
    a.name = a.spec.name = std::move(name);
    a.spec.role = std::move(role);
    a.state = state;
    return a;
  };
  using S = orchestrate::AgentState;
  EXPECT_EQ(print_json(board_member_entries({agent("zed", "writer", S::idle), agent("gone", "x", S::terminated),
                                             agent("amy", "", S::suspended)})),
            R"([{"name":"zed","role":"writer","state":"idle"},{"name":"amy","role":"","state":"suspended"}])");
}

TEST(ToolEntries, ListedByTheBytesOfTheirNames) {
  auto action = [](std::string name) {
    auto d = runtime::ActionDescriptor::make(std::move(name), "does it", RiskTier::mutate);
    d.person_only = true;
    return d;
  };
  const Json listed = tool_entries({action("alpha"), action("alphabet"), action("Zeta"), action("Alpha")});
  std::vector<std::string> names;
  for (const auto& entry : listed) names.push_back(entry["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Zeta", "alpha", "alphabet"}));
  EXPECT_EQ(print_json(listed[0]),
            R"({"name":"Alpha","summary":"does it","risk":"mutate","input_schema":{"type":"object","properties":{}},)"
            R"("auto_eligible":false,"person_only":true,"ask_each_time":false})");
}

TEST_F(ProjectArmsTest, AgentsListByCreationThenName) {
  auto agent = [](std::string name, std::uint64_t created) {
    orchestrate::AgentRecord a;
    a.name = a.spec.name = std::move(name);
    a.created_ms = created;
    return a;
  };
  {
    auto state = orch->state();
    for (auto a : {agent("zed", 5), agent("beta", 9), agent("alpha", 9), agent("Alpha", 9)}) {
      state->agents.emplace(a.name, orchestrate::AgentEntry(a));
    }
  }
  std::vector<std::string> names;
  for (const auto& a : answer(K::agents, Json{{"all", "yes"}})) names.push_back(a["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"zed", "Alpha", "alpha", "beta"}));
  // Only true asks for the stored agents of every project (none are stored here).
  EXPECT_EQ(outcome(run(ref(ResourceKind::project), K::agents, Json{{"all", true}})), "ok []");
  EXPECT_EQ(answer(K::agents, Json{{"all", 1}}).size(), 4u);
}

TEST_F(ProjectArmsTest, TheWorkspaceAnswersTheFolderAndWhetherItWasChosen) {
  const Json chosen = answer(K::workspace, Json{{"path", "  "}});
  EXPECT_EQ(chosen, (Json{{"path", (dir.path() / "notes").string()}, {"chosen", true}}));

  Project bare = Project::make("bare", "");
  ASSERT_TRUE(store::store_project_put(*store, bare));
  ASSERT_TRUE(store::store_session_put(*store, "bare-chat", bare.id, Json{{"project", bare.id}}));
  ResourceRef r = ref(ResourceKind::project);
  r.location = {host->runtime_id(), bare.id, "bare-chat"};
  auto answered = run(r, K::workspace);
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(*answered, (Json{{"path", (store->root() / "workspaces" / bare.id).string()}, {"chosen", false}}));
}

TEST_F(ProjectArmsTest, AChangedWorkspaceIsStoredUnlessTheChatIsWorking) {
  const auto moved = dir.path() / "moved";
  std::filesystem::create_directories(moved / "sub");
  auto chat = host->current_chat();
  chat->set_running_turn(
      RunningTurn{"go", std::make_shared<runtime::harness::SteerQueue>(), runtime::CancelScope::make()});
  EXPECT_EQ(outcome(run(ref(ResourceKind::project), K::workspace, Json{{"path", moved.string()}})),
            "that chat is working");
  chat->set_running_turn(std::nullopt);
  EXPECT_EQ(outcome(run(ref(ResourceKind::project), K::workspace, Json{{"path", (dir.path() / "none").string()}})),
            "io: " + (dir.path() / "none").string() + " is not a folder");
  EXPECT_EQ(answer(K::workspace, nullptr)["path"], (dir.path() / "notes").string());

  // Given in a roundabout form, the folder is kept canonical.
  const std::string roundabout = "  " + (moved / "sub" / "..").string() + " ";
  EXPECT_EQ(answer(K::workspace, Json{{"path", roundabout}}),
            (Json{{"path", moved.string()}, {"chosen", true}}));
  auto stored = store::store_project_get(*store, project.id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->workspace, moved.string());
  EXPECT_EQ(chat->view().project, project.id);
}

TEST_F(ProjectArmsTest, TheStateViewDigestsSixItemsOfEachSection) {
  ResearchState research;
  research.goal = "map the cave";
  for (int i = 0; i < 8; ++i) research.findings.push_back(Claim{"f" + std::to_string(i), ClaimType::fact, {}});
  for (int i = 0; i < 6; ++i) research.questions.push_back("q" + std::to_string(i));
  ASSERT_TRUE(store::store_research_state_put(*store, project.id, engine->parts.record.id, research));
  Artifact artifact = Artifact::make("a1", "map.png", artifact_kind::Image{}, 12, {});
  ASSERT_TRUE(store::store_artifact_put(*store, project.id, artifact));

  const Json view = answer(K::state, nullptr);
  std::vector<std::string> keys;
  for (const auto& [key, value] : view.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "digest", "digest_tokens", "per_section", "not_sent",
                                            "frontier", "artifacts"}));
  EXPECT_EQ(view["state"], research.to_json());
  const std::string digest = view["digest"];
  EXPECT_EQ(digest, research_state_render(research, 6));
  EXPECT_EQ(view["digest_tokens"], (utf8::char_count(digest) + 3) / 4);
  EXPECT_EQ(view["per_section"], 6);
  EXPECT_EQ(view["not_sent"], json(R"([["findings",2]])"));
  EXPECT_EQ(view["frontier"], Json::array());
  ASSERT_EQ(view["artifacts"].size(), 1u);
  EXPECT_EQ(view["artifacts"][0]["name"], "map.png");

  // A conversation without a state shows the empty one.
  ResourceRef other = ref(ResourceKind::project);
  ASSERT_TRUE(store::store_session_put(*store, "quiet", project.id, Json{{"project", project.id}}));
  other.location.session = "quiet";
  auto quiet = run(other, K::state);
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_EQ((*quiet)["not_sent"], Json::array());
  EXPECT_EQ((*quiet)["state"], ResearchState{}.to_json());
}

TEST_F(ProjectArmsTest, ACallDetailChecksItsIndexesBeforeReadingTheTurn) {
  std::vector<std::pair<TurnChoice, std::uint64_t>> asked;
  host->resources().chat_call = [&](Host&, ChatHandle&, TurnChoice turn, std::uint64_t n, std::stop_token)
      -> std::expected<std::optional<CallTrace>, std::string> {
    asked.emplace_back(turn, n);
    if (n > 1) return std::nullopt;
    CallTrace call{Json{{"n", n}}, std::nullopt, std::nullopt, json(R"([{"text":"ran"}])")};
    if (n == 1) call.invocation = "inv-1";
    return call;
  };
  const struct {
    Json input;
    std::string expected;
  } cases[] = {
      {Json{{"index", 4'294'967'296LL}, {"n", 0}}, "invalid turn index"},
      {Json{{"index", -1}, {"n", 0}}, "invalid turn index"},
      {Json{{"index", "2"}, {"n", 0}}, "invalid turn index"},
      {Json{{"n", "0"}}, "invalid call index"},
      {Json{{"n", -3}}, "invalid call index"},
      {Json::object(), "invalid call index"},
      {Json{{"index", nullptr}, {"n", 5}}, "no call #5"},
      {Json{{"index", 4'294'967'295LL}, {"n", 0}},
       R"(ok {"call":{"n":0},"invocation":null,"entries":[{"text":"ran"}]})"},
      {Json{{"n", 1}}, R"(ok {"call":{"n":1},"invocation":null,"entries":[{"text":"ran"}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(run(ref(ResourceKind::project), K::call_detail, c.input)), c.expected) << c.input;
  }
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0], (std::pair<TurnChoice, std::uint64_t>{std::nullopt, 5}));
  EXPECT_EQ(asked[1], (std::pair<TurnChoice, std::uint64_t>{4'294'967'295u, 0}));

  Invocation inv = Invocation::make("files.read", RiskTier::read, Json::object());
  inv.id = "inv-1";
  ASSERT_TRUE(store::store_invocation_insert(*store, project.id, inv));
  auto found = run(ref(ResourceKind::project), K::call_detail, Json{{"n", 1}});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ((*found)["invocation"], inv.to_json_value().value());
}

// A turn's trace of one tool call whose result names `invocation`.
interact::TurnRecord one_call_turn(std::string input, std::string invocation) {
  namespace event = runtime::event;
  interact::TurnRecord record;
  record.input = std::move(input);
  record.add({1, event::Step{1}});
  record.add({2, event::ToolCall{"c1", "files.read", Json{{"path", "a"}}}});
  event::ToolResult result;
  result.id = "c1";
  result.action = "files.read";
  result.ok = true;
  result.summary = "read a";
  result.invocation = std::move(invocation);
  record.add({3, result});
  record.add({4, event::TextDelta{"Do"}});
  record.add({5, event::TextDelta{"ne"}});
  return record;
}

TEST_F(ProjectArmsTest, ACallDetailReadsTheStoredOrTheRunningTurnsTrace) {
  auto chat = host->current_chat();
  const std::string session = chat->session_id();

  for (std::uint32_t i = 0; i < 2; ++i) {
    const std::string index = std::to_string(i);
    ASSERT_TRUE(store::store_session_turn_put(*store, session, i, Turn::make(i, "turn " + index).write_json().value()));
    ASSERT_TRUE(store::store_turn_trace_put(*store, session, i,
                                            rec::write_value(one_call_turn("turn " + index, "inv-" + index))));
  }
  Invocation inv = Invocation::make("files.read", RiskTier::read, Json::object());
  inv.id = "inv-0";
  ASSERT_TRUE(store::store_invocation_insert(*store, project.id, inv));

  const Json first = answer(K::call_detail, Json{{"index", 0}, {"n", 1}});
  EXPECT_EQ(first["call"]["id"], "c1");
  EXPECT_EQ(first["call"]["status"], "ok");
  EXPECT_EQ(first["call"]["invocation"], "inv-0");
  EXPECT_EQ(first["invocation"], inv.to_json_value().value());
  ASSERT_EQ(first["entries"].size(), 2u);
  EXPECT_EQ(first["entries"][1]["kind"], "tool_result");

  // A call whose invocation is not stored answers a null one.
  const Json last = answer(K::call_detail, Json{{"index", 1}, {"n", 1}});
  EXPECT_EQ(last["call"]["invocation"], "inv-1");
  EXPECT_TRUE(last["invocation"].is_null());
  EXPECT_EQ(outcome(run(ref(ResourceKind::project), K::call_detail, Json{{"index", 0}, {"n", 2}})), "no call #2");
  EXPECT_EQ(outcome(run(ref(ResourceKind::project), K::call_detail, Json{{"index", 7}, {"n", 1}})), "no call #1");

  // While a turn runs, its live record answers, its call still running.
  auto control = interact::TurnControl::make();
  *control->live() = one_call_turn("now", "inv-live");
  auto& live_events = control->live()->events;  // up to the call itself
  live_events.erase(live_events.begin() + 2, live_events.end());
  control->live()->live = true;
  chat->set_running_turn(RunningTurn{.input = "now", .steer = nullptr, .cancel = nullptr, .control = control});
  const Json running = answer(K::call_detail, Json{{"n", 1}});
  EXPECT_EQ(running["call"]["status"], "running");
  EXPECT_EQ(running["entries"].size(), 1u);
  chat->set_running_turn(std::nullopt);
}

TEST_F(ProjectArmsTest, TheGraphRegistersItsReaderAndSaysWhatEachAgentWaitsFor) {
  const ResourceKey orch_key{ResourceKind::project, project.id, "orch"};
  // The product's builder: the graph of the chat's orchestrator, no agent doing anything.
  auto product = run(ref(ResourceKind::project), K::graph);
  ASSERT_TRUE(product) << product.error();
  EXPECT_EQ((*product)["project"], project.id);
  EXPECT_EQ(host->resources().registry.subscribers(orch_key), std::vector<ResourceRef>{ref(ResourceKind::project)});
  host->resources().build_graph = [](Orchestrator&, model::LaneTable*) -> std::expected<GraphAnswer, std::string> {
    return GraphAnswer{json(R"({"agents":[{"name":"a"},{"name":"b"}],"tasks":[]})"),
                       {std::nullopt, std::string("Waiting for Read file")}};
  };
  EXPECT_EQ(outcome(run(ref(ResourceKind::project), K::graph)),
            R"(ok {"agents":[{"name":"a","doing":null},{"name":"b","doing":"Waiting for Read file"}],"tasks":[]})");
  EXPECT_EQ(host->resources().registry.subscribers(orch_key).size(), 1u);
}

TEST_F(ProjectArmsTest, ATaskCallIsFoundInItsTasksTrace) {
  orchestrate::TaskRecord record;
  record.id = "t1";
  record.owner = "a";
  orch->state()->tasks.emplace("t1", orchestrate::TaskEntry(record));
  queue_events(3, "t1");
  queue_events(2, "t2");
  std::size_t seen = 0;
  host->resources().task_call = [&](const orchestrate::TaskRecord& task, const std::vector<Json>& events,
                                    std::string_view call) -> std::expected<std::optional<CallTrace>, std::string> {
    seen = events.size();
    if (call != "c1") return std::nullopt;
    return CallTrace{Json{{"task", task.id}}, std::nullopt, std::nullopt, Json::array()};
  };
  EXPECT_EQ(outcome(run(ref(ResourceKind::project), K::task_call, Json{{"task", "t9"}, {"call", "c1"}})),
            "no task `t9`");
  EXPECT_EQ(outcome(run(ref(ResourceKind::project), K::task_call, Json{{"task", "t1"}, {"call", "c2"}})),
            "no call `c2` in task `t1`");
  EXPECT_EQ(outcome(run(ref(ResourceKind::project), K::task_call, Json{{"task", "t1"}, {"call", "c1"}})),
            R"(ok {"call":{"task":"t1"},"invocation":null,"entries":[]})");
  EXPECT_EQ(seen, 3u);
}

TEST_F(ProjectArmsTest, ATaskCallIsBuiltFromItsAgentsTurnEvents) {
  namespace event = runtime::event;
  orchestrate::TaskRecord record;
  record.id = "t1";
  record.owner = "a";
  record.objective = "read it";
  record.state = orchestrate::TaskState::running;
  orch->state()->tasks.emplace("t1", orchestrate::TaskEntry(record));
  queue_events(1, "t1");
  orch->emit_event(ev::Agent{"t1", "a", event::Step{1}});
  orch->emit_event(ev::Agent{"t2", "b", event::ToolCall{"c1", "shell.run", Json::object()}});
  orch->emit_event(ev::Agent{"t1", "a", event::ToolCall{"c1", "files.read", Json{{"path", "a"}}}});
  orch->emit_event(ev::Agent{"t1", "a", event::ToolCall{"c2", "files.read", Json{{"path", "b"}}}});
  event::ToolResult result;
  result.id = "c2";
  result.action = "files.read";
  result.ok = true;
  result.summary = "read b";
  result.invocation = "inv-b";
  orch->emit_event(ev::Agent{"t1", "a", result});

  // Another task's call of the same id is not this task's; an open task's
  // unanswered call still runs.
  const Json first = answer(K::task_call, Json{{"task", "t1"}, {"call", "c1"}});
  EXPECT_EQ(first["call"]["action"], "files.read");
  EXPECT_EQ(first["call"]["step"], 1);
  EXPECT_EQ(first["call"]["status"], "running");
  EXPECT_EQ(first["entries"].size(), 1u);
  const Json second = answer(K::task_call, Json{{"task", "t1"}, {"call", "c2"}});
  EXPECT_EQ(second["call"]["n"], 2);
  EXPECT_EQ(second["call"]["summary"], "read b");
  // Its invocation is looked up where the owner's turns ran: its own context.
  EXPECT_TRUE(second["invocation"].is_null());
  orchestrate::AgentRecord owner;
  owner.name = "a";
  owner.scope = "p-a";
  orch->state()->agents.emplace("a", orchestrate::AgentEntry(owner));
  Invocation inv = Invocation::make("files.read", RiskTier::read, Json::object());
  inv.id = "inv-b";
  ASSERT_TRUE(store::store_invocation_insert(*store, project.id, inv));
  EXPECT_TRUE(answer(K::task_call, Json{{"task", "t1"}, {"call", "c2"}})["invocation"].is_null());
  ASSERT_TRUE(store::store_invocation_insert(*store, "p-a", inv));
  EXPECT_EQ(answer(K::task_call, Json{{"task", "t1"}, {"call", "c2"}})["invocation"], inv.to_json_value().value());
  EXPECT_EQ(second["entries"].size(), 2u);
  EXPECT_EQ(outcome(run(ref(ResourceKind::project), K::task_call, Json{{"task", "t1"}, {"call", "c9"}})),
            "no call `c9` in task `t1`");

  orch->state()->tasks.at("t1").record.state = orchestrate::TaskState::cancelled;
  EXPECT_EQ(answer(K::task_call, Json{{"task", "t1"}, {"call", "c1"}})["call"]["status"], "not_run");
}

TEST_F(ProjectArmsTest, AllAgentConversationsNeedNoChat) {
  host->resources().agent_conversations = [](store::Store&) -> std::expected<Json, std::string> {
    return Json::array({"listed"});
  };
  ResourceRef r = ref(ResourceKind::project);
  r.location.session = "nobody";
  ASSERT_TRUE(store::store_session_put(*store, "nobody", project.id, Json{{"project", project.id}}));
  EXPECT_EQ(outcome(run(r, K::agents, Json{{"all", true}})), R"(ok ["listed"])");
}

}  // namespace
}  // namespace qiv::ui
