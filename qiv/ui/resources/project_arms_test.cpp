/*
 * Tests the project arms against a fixture that supplies a store, a host, an orchestrator, a
 * project and a chat. Most tests send an operation with run and compare either the JSON it answers
 * or the text of its outcome, which is "ok" with the JSON or the error's words. Services such as
 * the event texts and the graph builder are replaced on the host before the call that should use
 * them. The plain TEST cases call the entry-making functions directly and need no fixture.
 */
#include "qiv/ui/resources/project_arms.hpp"

#include <gtest/gtest.h>

#include "qiv/core/utf8.hpp"
#include "qiv/interact/interaction/graph_builder.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/runtime/engine/descriptor.hpp"
#include "qiv/runtime/session/session.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/session_txns.hpp"
#include "qiv/store/research.hpp"
#include "qiv/ui/host/chat_handle.hpp"
#include "qiv/ui/resources/test_support.hpp"

namespace qiv::ui {
namespace {

using K = ResourceOperationKind;
namespace ev = orchestrate::ev;
using orchestrate::Orchestrator;
using testing::json;

using ProjectArmsTest = testing::ProjectFixture;

TEST_F(ProjectArmsTest, TheEventFeedPagesAfterASequenceAndHoldsItsLimit) {
  EXPECT_EQ(outcome(run(ref(ResourceKind::project), K::orch_events)), "ok []");
  with_feed_text();
  // More than the cap of 2,000, so that the default page, the capped page and the remainder all
  // have different sizes.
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
  // 2,100 events less the 200 already read. This is below the cap, so the page ends because the
  // events do.
  ASSERT_EQ(next.size(), 1'900u);
  EXPECT_GT(next[0]["event"]["seq"].get<std::uint64_t>(), last);
  // From the start there are 2,100 events to give, so here it is the cap that cuts the page.
  const Json capped = answer(K::orch_events, Json{{"limit", 5'000}});
  EXPECT_EQ(capped.size(), 2'000u);
  // Zero is honoured as a count and not taken for a missing limit, which would give 200 entries.
  EXPECT_TRUE(answer(K::orch_events, Json{{"limit", 0}}).empty());
  EXPECT_TRUE(answer(K::orch_events, Json{{"after", next.back()["event"]["seq"]}}).empty());
  // A limit that is not a count is missing.
  EXPECT_EQ(answer(K::orch_events, Json{{"limit", "5"}}).size(), 200u);
}

// Spreads one task's events around those of others and checks three readings of them: the whole
// trace, the trimmed timeline and the trimmed feed. The expected indexes all follow from 1,200
// events, one delegation and 1,400 events more.
TEST_F(ProjectArmsTest, ATasksHistoryCrossesPagesAndKeepsOnlyItsEvents) {
  with_feed_text();
  queue_events(1'200, "t1");
  orch->events().emit(ev::TaskQueued{"t2", "other"});
  // Belongs to t1's history because it names t1. The delegation after it names t9 and t4, and the
  // spawned agent names no task, so both must stay out.
  orch->events().emit(ev::Delegated{"a", "t1", "b", "t3"});
  orch->events().emit(ev::Delegated{"a", "t9", "b", "t4"});
  orch->events().emit(ev::AgentSpawned{"b", std::nullopt, "mock"});
  queue_events(1'400, "t1");

  const Json trace = answer(K::task_trace, Json{{"task", "t1"}});
  // 1,200 queued, one delegation and 1,400 queued: 2,601. The delegation therefore stands at index
  // 1,200.
  ASSERT_EQ(trace.size(), 2'601u);
  EXPECT_EQ(trace[1'200]["type"], "delegated");
  EXPECT_TRUE(std::ranges::is_sorted(seqs(trace)));
  // An unknown task has an empty trace, while the task view needs a stored record and refuses. The
  // trace of t1 above was likewise read before t1 had a record.
  EXPECT_EQ(answer(K::task_trace, Json{{"task", "nope"}}), Json::array());
  EXPECT_EQ(outcome(run(ref(ResourceKind::project), K::task, Json{{"task", "nope"}})), "no task `nope`");

  orchestrate::TaskRecord record;
  record.id = "t1";
  record.owner = "a";
  record.objective = "draft";
  orchestrate::testing::add_task(*orch, record);
  const Json task = answer(K::task, Json{{"task", "t1"}});
  EXPECT_EQ(task["task"], record.write_json());
  // The timeline keeps the last 2,000 of its 2,600 lined events (the
  // delegation has no line); the feed the last 2,000 of the events with a
  // line or an activity.
  ASSERT_EQ(task["timeline"].size(), 2'000u);
  // Compared as printed text, which also fixes that the line is a JSON string.
  EXPECT_EQ(print_json(task["timeline"][0]["line"]), R"("queued t1")");
  // Of 2,600 lined events the first 600 are dropped. All of them lie before the delegation at
  // 1,200, so the timeline's first entry is also index 600 of the trace.
  EXPECT_EQ(task["timeline"][0]["event"], trace[600]);
  EXPECT_EQ(task["timeline"].back()["event"], trace.back());
  EXPECT_TRUE(task["timeline"].back()["agent"].is_null());
  ASSERT_EQ(task["feed"].size(), 2'000u);
  EXPECT_EQ(task["feed"].back()["event"], trace.back());
  // The feed also counts the delegation, which has an activity though no line. That makes 2,601
  // entries, of which 601 are dropped, so it starts one event later than the timeline.
  EXPECT_EQ(task["feed"][0]["event"], trace[601]);
}

// Each case pairs an event with the agent its entry must carry. "lead" and "helper" stand in
// different members from type to type, so reading one fixed member would fail some of the cases.
// The last two types concern a task and name no agent.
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
    // The first two numbers are the seq and the time, which the entry must repeat as 7 and 9.
    auto event = orchestrate::write_orch_event(orchestrate::OrchEvent{7, 9, "p1", c.kind});
    ASSERT_TRUE(event);
    const auto entry = task_timeline_entry(lined, *event);
    ASSERT_TRUE(entry) << print_json(*event);
    EXPECT_EQ((*entry)["agent"], c.agent) << print_json(*event);
    // The printed form also fixes the order of the members, which the check of the agent alone
    // leaves open.
    EXPECT_EQ(print_json(*entry), print_json(Json{{"seq", 7}, {"at_ms", 9}, {"agent", c.agent}, {"line", "a line"},
                                                  {"tone", "accent"}, {"event", *event}}));
  }
  auto unlined = orchestrate::write_orch_event(orchestrate::OrchEvent{1, 1, "p1", ev::TaskResumed{"t2"}});
  ASSERT_TRUE(unlined);
  // An activity without a line is not enough for a timeline entry.
  EXPECT_FALSE(task_timeline_entry(FeedText{nullptr, nullptr, "busy"}, *unlined));
}

// "zed" is given before "amy" and must stay there, which shows that the list is not sorted. A
// suspended agent is still a member, and an empty role is written as an empty string.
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
    // Set to true so that the printed entry shows one flag that differs from the other two; a
    // mix-up between them would be seen.
    d.person_only = true;
    return d;
  };
  const Json listed = tool_entries({action("alpha"), action("alphabet"), action("Zeta"), action("Alpha")});
  std::vector<std::string> names;
  for (const auto& entry : listed) names.push_back(entry["name"].get<std::string>());
  // Compared by bytes, capitals come first, and "alpha" precedes "alphabet" as its prefix. Sorting
  // without regard to case would put "Zeta" last.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Zeta", "alpha", "alphabet"}));
  // Fixes the member order and the schema an action has when none was given: an object without
  // properties.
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
  // Added out of order on purpose: "zed" is the oldest and comes first despite its name, and the
  // three created at 9 are told apart by the bytes of their names.
  for (auto a : {agent("zed", 5), agent("beta", 9), agent("alpha", 9), agent("Alpha", 9)}) {
    orchestrate::testing::add_agent(*orch, a);
  }
  std::vector<std::string> names;
  // "yes" is not the boolean true, so this still lists the chat's own agents, as 1 does further
  // down.
  for (const auto& a : answer(K::agents, Json{{"all", "yes"}})) names.push_back(a["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"zed", "Alpha", "alpha", "beta"}));
  // Only true asks for the stored agents of every project (none are stored here).
  EXPECT_EQ(outcome(run(ref(ResourceKind::project), K::agents, Json{{"all", true}})), "ok []");
  EXPECT_EQ(answer(K::agents, Json{{"all", 1}}).size(), 4u);
}

TEST_F(ProjectArmsTest, TheWorkspaceAnswersTheFolderAndWhetherItWasChosen) {
  // A path of blanks is a read, so the fixture's folder must come back unchanged.
  const Json chosen = answer(K::workspace, Json{{"path", "  "}});
  EXPECT_EQ(chosen, (Json{{"path", (dir.path() / "notes").string()}, {"chosen", true}}));

  // A project that chose no folder is given one under the store's root, named by its id, and
  // `chosen` is false. It needs a stored chat, since the reference names one.
  Project bare = Project::make("bare", "");
  ASSERT_TRUE(store::store_project_put(*store, bare));
  ASSERT_TRUE(store::store_session_put(*store, "bare-chat", bare.id, Json{{"project", bare.id}}));
  ResourceRef r = ref(ResourceKind::project);
  r.location = {host->runtime_id(), bare.id, "bare-chat"};
  auto answered = run(r, K::workspace);
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(*answered, (Json{{"path", (store->root() / "workspaces" / bare.id).string()}, {"chosen", false}}));
}

// Walks through the refusals before the success, so that each can be seen to leave the stored
// folder as it was.
TEST_F(ProjectArmsTest, AChangedWorkspaceIsStoredUnlessTheChatIsWorking) {
  const auto moved = dir.path() / "moved";
  std::filesystem::create_directories(moved / "sub");
  auto chat = host->chats().current();
  // Marks the chat as working without starting a turn. The folder asked for exists, so the refusal
  // can only come from the mark.
  chat->set_running_turn(
      RunningTurn{"go", std::make_shared<runtime::harness::SteerQueue>(), runtime::CancelScope::make()});
  EXPECT_EQ(outcome(run(ref(ResourceKind::project), K::workspace, Json{{"path", moved.string()}})),
            "that chat is working");
  // Cleared so that the next refusal is about the folder and not about the turn.
  chat->set_running_turn(std::nullopt);
  EXPECT_EQ(outcome(run(ref(ResourceKind::project), K::workspace, Json{{"path", (dir.path() / "none").string()}})),
            (dir.path() / "none").string() + " is not a folder");
  // After both refusals the answer is still the fixture's folder.
  EXPECT_EQ(answer(K::workspace, nullptr)["path"], (dir.path() / "notes").string());

  // Given in a roundabout form, the folder is kept canonical.
  const std::string roundabout = "  " + (moved / "sub" / "..").string() + " ";
  EXPECT_EQ(answer(K::workspace, Json{{"path", roundabout}}),
            (Json{{"path", moved.string()}, {"chosen", true}}));
  // Read straight from the store, so the test does not rest on the arm's own answer.
  auto stored = store::store_project_get(*store, project.id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->workspace, moved.string());
  EXPECT_EQ(chat->view().project, project.id);
}

TEST_F(ProjectArmsTest, TheStateViewDigestsSixItemsOfEachSection) {
  ResearchState research;
  research.goal = "map the cave";
  // Eight findings exceed the six that a section shows, and six questions just fit. Only the
  // findings may therefore appear under `not_sent`, with the 2 left over.
  for (int i = 0; i < 8; ++i) research.findings.push_back(Claim{"f" + std::to_string(i), ClaimType::fact, {}});
  for (int i = 0; i < 6; ++i) research.questions.push_back("q" + std::to_string(i));
  ASSERT_TRUE(store::store_research_state_put(*store, project.id, session.id, research));
  Artifact artifact = Artifact::make("a1", "map.png", artifact_kind::Image{}, 12, {});
  ASSERT_TRUE(store::store_artifact_put(*store, project.id, artifact));

  const Json view = answer(K::state, nullptr);
  std::vector<std::string> keys;
  // Collected in the order they are written, so the comparison fixes the order of the view's
  // members as well as their names.
  for (const auto& [key, value] : view.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "digest", "digest_tokens", "per_section", "not_sent",
                                            "frontier", "artifacts"}));
  EXPECT_EQ(view["state"], research.to_json());
  const std::string digest = view["digest"];
  EXPECT_EQ(digest, research_state_render(research, 6));
  // A quarter of the characters, rounded up: 9 characters give (9 + 3) / 4 = 3. Characters are
  // counted, not bytes.
  EXPECT_EQ(view["digest_tokens"], (utf8::char_count(digest) + 3) / 4);
  EXPECT_EQ(view["per_section"], 6);
  EXPECT_EQ(view["not_sent"], json(R"([["findings",2]])"));
  EXPECT_EQ(view["frontier"], Json::array());
  ASSERT_EQ(view["artifacts"].size(), 1u);
  EXPECT_EQ(view["artifacts"][0]["name"], "map.png");

  // A conversation without a state shows the empty one.
  ResourceRef other = ref(ResourceKind::project);
  // A stored chat for which no research state was ever put.
  const SessionRecord quiet_chat = SessionRecord::make("quiet", project.id, CarryPolicy{}, std::nullopt);
  ASSERT_TRUE(store::store_session_put(*store, "quiet", project.id, quiet_chat.write_json().value()));
  other.location.session = "quiet";
  auto quiet = run(other, K::state);
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_EQ((*quiet)["not_sent"], Json::array());
  EXPECT_EQ((*quiet)["state"], ResearchState{}.to_json());
}

// A chat admitted to work under another project's scope keeps its turns'
// state in that project; the page's state call reads it there, and a scope
// that does not check is the call's error, not an empty state. The arm reads
// the state of the chat it found also when named by the beginning of its id,
// which only the arm itself takes: the route check before it admits a chat
// by its whole id alone.
TEST_F(ProjectArmsTest, TheStateOfAChatWorkingInAScopeIsReadWhereItsTurnsKeepIt) {
  // The scope is a project of its own below the chat's project. The chat belongs to the parent but
  // names this one as its execution scope, so the two places a state could be read from differ.
  Project run_project = Project::make("run", "");
  run_project.parent = project.id;
  ASSERT_TRUE(store::store_project_put(*store, run_project));
  SessionRecord scoped = SessionRecord::make("scoped", project.id, CarryPolicy{}, std::nullopt);
  scoped.work_item = "w1";
  scoped.execution_scope = run_project.id;
  ASSERT_TRUE(store::store_session_put(*store, scoped.id, project.id, scoped.write_json().value()));

  ResearchState research;
  research.goal = "map the cave";
  research.questions.push_back("where does the river go?");
  // Uses two ways in: the whole id goes through the host and its route check, while the shortened
  // id goes straight to the arm, because the route check would turn it away.
  const auto state_call = [&](const std::string& session) -> CallResult {
    ResourceRef r = ref(ResourceKind::project);
    r.location.session = session;
    if (session == scoped.id) {
      return host->call("resource", Json{{"ref", rec::write_value(r)}, {"operation", {{"kind", "state"}}}}, {}, {});
    }
    const Json none = nullptr;
    return run_project_arm(ArmContext(*host),
                           ResourceContext{r, K::state, none, ResourceCaller::person, project, project.id, {}});
  };
  {
    ResourceRef r = ref(ResourceKind::project);
    r.location.session = scoped.id.substr(0, 4);
    // Shows that refusal: "scop", the first four letters of "scoped", does not pass the route
    // check.
    EXPECT_EQ(outcome(run(r, K::state)), "there is no chat `scop` here");
  }
  const struct {
    const char* name;
    std::optional<Json> registration;
    std::string want;  // the state's goal, or the call's error
  } cases[] = {
      {"admitted for its work item", Json{{"session", "scoped"}, {"work", "w1"}}, "map the cave"},
      {"the scope admits another item's work", Json{{"session", "scoped"}, {"work", "w2"}},
       "the conversation's work context belongs to another work item"},
      {"the scope was never admitted", std::nullopt, "the conversation's work context is unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the admission left by the case before, so the last case really has none. The
    // research state put by the first case stays, so the later errors come from the check of the
    // scope and not from a missing state.
    ASSERT_TRUE(store::store_record_delete(*store, std::string(store::kSessionExecutionScopeKind), run_project.id));
    if (c.registration) {
      ASSERT_TRUE(store::store_record_put(*store, std::string(store::kSessionExecutionScopeKind), run_project.id,
                                          project.id, *c.registration));
      // Where a turn of the conversation records its state.
      auto work = runtime::session::session_work_context(*store, scoped);
      // Where the scope admits another item there is no context to record under, so nothing is put
      // and the call below must fail for the same reason.
      if (work) {
        ASSERT_TRUE(store::store_research_state_put(*store, *work, scoped.id, research));
      }
    }
    // The chat named by its whole id, and by the beginning of it.
    for (const std::string& named : {scoped.id, scoped.id.substr(0, 4)}) {
      SCOPED_TRACE(named);
      auto answer = state_call(named);
      if (!answer) {
        EXPECT_EQ(answer.error().full_text(), c.want);
        continue;
      }
      EXPECT_EQ((*answer)["state"]["goal"], c.want);
      EXPECT_EQ((*answer)["state"], research.to_json());
    }
  }
}

// Uses the real builder first to check the registration, then a fixed one to check how labels are
// joined to agents.
TEST_F(ProjectArmsTest, TheGraphRegistersItsReaderAndSaysWhatEachAgentWaitsFor) {
  // Must be the same key the graph arm registers under, or the list of subscribers would be empty.
  const ResourceKey orch_key{ResourceKind::project, project.id, "orch"};
  // The product's builder: the graph of the chat's orchestrator, no agent doing anything.
  auto product = run(ref(ResourceKind::project), K::graph);
  ASSERT_TRUE(product) << product.error();
  EXPECT_EQ((*product)["project"], project.id);
  EXPECT_EQ(resource_services(*host).registry.subscribers(orch_key), std::vector<ResourceRef>{ref(ResourceKind::project)});
  // Ignores the orchestrator and the lanes. The empty label stands first, so a join that skipped
  // empty labels would give "a" the text meant for "b".
  resource_services(*host).build_graph = [](Orchestrator&, model::LaneTable*) -> std::expected<GraphAnswer, std::string> {
    return GraphAnswer{json(R"({"agents":[{"name":"a"},{"name":"b"}],"tasks":[]})"),
                       {std::nullopt, std::string("Waiting for Read file")}};
  };
  EXPECT_EQ(outcome(run(ref(ResourceKind::project), K::graph)),
            R"(ok {"agents":[{"name":"a","doing":null},{"name":"b","doing":"Waiting for Read file"}],"tasks":[]})");
  // The same reference asked twice and is still listed once.
  EXPECT_EQ(resource_services(*host).registry.subscribers(orch_key).size(), 1u);
}

// The stored chat record holds nothing but its project. The listing must be answered from the
// service alone, before an orchestrator is looked up for that chat.
TEST_F(ProjectArmsTest, AllAgentConversationsNeedNoChat) {
  resource_services(*host).agent_conversations = [](store::Store&) -> std::expected<Json, UiError> {
    return Json::array({"listed"});
  };
  ResourceRef r = ref(ResourceKind::project);
  r.location.session = "nobody";
  ASSERT_TRUE(store::store_session_put(*store, "nobody", project.id, Json{{"project", project.id}}));
  EXPECT_EQ(outcome(run(r, K::agents, Json{{"all", true}})), R"(ok ["listed"])");
}

}  // namespace
}  // namespace qiv::ui
