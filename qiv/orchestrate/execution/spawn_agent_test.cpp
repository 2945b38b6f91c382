// Making agents: records, projects, companion records and the refusals.
#include <gtest/gtest.h>

#include "qiv/orchestrate/execution/program_work.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/state/model_source.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/changes.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/orchestrate/execution/request_agents.hpp"
#include "qiv/orchestrate/execution/spawn_agent.hpp"

namespace qiv::orchestrate {
namespace {

using testing::add_agent;
using testing::add_task;
using testing::agent_of;
using testing::task_of;

// Sets only the name and the role, so a test adds what it is about. The role matters later:
// spawn_agent passes it to Project::make, and it comes back as the target of the agent's own
// project.
AgentSpec spec_named(std::string name) {
  AgentSpec spec;
  spec.name = std::move(name);
  spec.role = "finds sources";
  return spec;
}

// Opens an orchestrator over a store that already holds project p1, the parent of the project each
// new agent is given.
class SpawnAgent : public testing::ExecFixture {
 protected:
  void SetUp() override {
    ExecFixture::SetUp();
    ASSERT_TRUE(store::store_project_put(*store_, testing::project_named("p1")));
    orch_ = open_exec();
    ASSERT_TRUE(orch_);
  }

  // True only when the read succeeds and a record is there; a failed read counts as not stored.
  bool stored(std::string_view kind, std::string_view id) {
    auto value = store::store_record_get(*store_, kind, id);
    return value && *value;
  }

  std::shared_ptr<Orchestrator> orch_;
};

TEST_F(SpawnAgent, ANewAgentGetsItsProjectRecordEntryAndEvent) {
  // Subscribed before the making, because the event is emitted at the end of spawn_agent and the
  // count below expects it on this feed.
  auto feed = orch_->events().subscribe();
  auto spec = spec_named("scout");
  spec.model = "mock:small";
  spec.parent = "lead";
  auto made = spawn_agent(*orch_, spec);
  ASSERT_TRUE(made) << made.error().full_text();

  EXPECT_EQ(made->name, "scout");
  EXPECT_EQ(made->project, "p1");
  EXPECT_EQ(made->model, "mock:small");
  EXPECT_EQ(made->account, "acct");
  EXPECT_EQ(made->state, AgentState::idle);
  // The scope is the id of the project made for the agent, while the record's project field is the
  // one it belongs to. The two must not be swapped: here the scope leads to a project named scout
  // whose parent is p1.
  auto project = store::store_project_get(*store_, made->scope);
  ASSERT_TRUE(project && *project) << "the agent's own project is stored";
  EXPECT_EQ((*project)->parent, "p1");
  EXPECT_EQ((*project)->target, "finds sources");
  EXPECT_EQ((*project)->name, "scout");
  auto record = stored_agent("p1", "scout");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->scope, made->scope);
  {
    const auto binding = orch_->agents().binding("scout");
    // spawn_agent reads the source's token once, before it binds, and hands the same value to
    // open_binding and to enter_made. Both sides must therefore show 1; reading the token a second
    // time could pair an entry with a binding of another token.
    EXPECT_EQ(orch_->agents().source_token("scout"), 1u);
    EXPECT_EQ(models_->token_bound("p1/scout"), 1u) << "the binding is opened for the entry's token";
    ASSERT_TRUE(binding);
    EXPECT_EQ(binding->model, "mock:small");
  }
  auto events = testing::drain(feed);
  ASSERT_EQ(events.size(), 1u);
  const auto& spawned = std::get<ev::AgentSpawned>(events[0].kind);
  EXPECT_EQ(spawned.agent, "scout");
  EXPECT_EQ(spawned.parent, "lead");
  EXPECT_EQ(spawned.model, "mock:small");
}

// Of the agent's states, only terminated is changed by a making, to idle. The suspended case
// guards the other side: making an agent again must not quietly resume it.
TEST_F(SpawnAgent, AnAgentMadeAgainKeepsWhatItHadAndLeavesTermination) {
  struct Case {
    AgentState before;
    AgentState after;
  };
  for (auto [before, after] : {Case{AgentState::terminated, AgentState::idle},
                               Case{AgentState::suspended, AgentState::suspended}}) {
    auto old = agent_of("scout", before);
    // The new spec leaves standing and groups empty, so both are taken from this old one. The
    // title is set in the new spec and wins, which shows that the rest of the spec is replaced and
    // not merged.
    old.spec.standing = "be brief";
    old.spec.groups = {"research"};
    old.scope = "scope-1";
    old.tasks_done = 4;
    add_agent(*orch_, old);

    auto spec = spec_named("scout");
    spec.title = "Scout";
    auto made = spawn_agent(*orch_, spec);
    ASSERT_TRUE(made) << made.error().full_text();
    EXPECT_EQ(made->state, after);
    EXPECT_EQ(made->spec.standing, "be brief");
    EXPECT_EQ(made->spec.groups, std::vector<std::string>{"research"});
    EXPECT_EQ(made->spec.title, "Scout");
    EXPECT_EQ(made->scope, "scope-1");
    EXPECT_EQ(made->tasks_done, 4u);
    // A making of an existing agent renews updated_ms but leaves created_ms as it was.
    EXPECT_EQ(made->created_ms, 1000u);
    EXPECT_EQ(orch_->agents().state_of("scout"), after);
  }
}

TEST_F(SpawnAgent, WhatTheAgentGainsWhileItIsMadeAgainIsKept) {
  add_agent(*orch_, agent_of("scout", AgentState::idle));
  // The hook changes the agent while its binding is being opened, after spawn_agent has begun and
  // before making_check reads the live record. A making that worked from a copy taken at the start
  // would lose the mail, the task and the running state.
  models_->during_bind([this] {
    orch_->agents().push_inbox("scout", MailParts{.from = "lead",
                                                  .text = "also check the index",
                                                  .task = {},
                                                  .thread = std::nullopt,
                                                  .result = false});
    orch_->agents().task_started("scout", "t-new", std::nullopt);
    orch_->agents().update_state("scout", AgentState::running);
  });
  auto made = spawn_agent(*orch_, spec_named("scout"));
  ASSERT_TRUE(made) << made.error().full_text();
  EXPECT_EQ(made->state, AgentState::running);
  EXPECT_EQ(made->running, std::vector<std::string>{"t-new"});
  ASSERT_EQ(made->inbox.size(), 1u);
  EXPECT_EQ(made->inbox[0].text, "also check the index");
  // The store is checked as well as the returned record, since they are filled at different
  // moments: the stored one is remade from the live record before the write, the returned one
  // comes from enter_made.
  auto stored = stored_agent("p1", "scout");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->inbox.size(), 1u);
  EXPECT_EQ(stored->running, std::vector<std::string>{"t-new"});
}

// The busy check stands before the token is read and the binding opened, so a refusal leaves no
// trace in the lane log. Were it later, the new binding would already have retired the lane the
// agent is working on.
TEST_F(SpawnAgent, AModelChangeOfABusyAgentOpensNothing) {
  add_agent(*orch_, agent_of("scout", AgentState::running));
  SpawnOptions options;
  options.model_change = "mc-1";
  auto spec = spec_named("scout");
  spec.model = "mock:big";
  auto made = spawn_agent(*orch_, spec, options);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().full_text(), "the agent is busy");
  EXPECT_TRUE(models_->lanes().empty()) << "the lane in use stays";
  EXPECT_FALSE(stored("orch_model_change", "mc-1"));

  // Idle, the change lands with its companion record.
  orch_->agents().update_state("scout", AgentState::idle);
  // The same options and request id can be used again because the refusal stored nothing under
  // mc-1.
  made = spawn_agent(*orch_, spec, options);
  ASSERT_TRUE(made) << made.error().full_text();
  auto change = store::store_record_get(*store_, "orch_model_change", "mc-1");
  ASSERT_TRUE(change && *change);
  // The comparison is on printed text, so the order of the keys (agent, project, model) counts as
  // well as their values.
  EXPECT_EQ(print_json(**change), R"({"agent":"scout","project":"p1","model":"mock:big"})");
}

TEST_F(SpawnAgent, CompanionRecordsAndCreatingTurns) {
  // A chat creation needs its request id: nothing of the agent is stored,
  // though its project was made.
  SpawnOptions chat;
  // The companion record is given without a creation_request, which would be its id. spawn_agent
  // finds this only while it gathers the records to write, so neither the agent's record nor its
  // entry comes to be.
  chat.chat_creation = Json::object({{"agent", "scout"}, {"project", "p1"}, {"digest", "d"}});
  auto made = spawn_agent(*orch_, spec_named("scout"), chat);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().full_text(), "missing creation request");
  EXPECT_FALSE(stored("orch_agent", "p1/scout"));
  EXPECT_FALSE(orch_->agents().state_of("scout"));

  // With the id set, the agent's record and the chat creation record go to the store in one call.
  // The id serves twice: as the companion's key and as the agent's creation_request.
  chat.creation_request = "chat-create:r1";
  made = spawn_agent(*orch_, spec_named("scout"), chat);
  ASSERT_TRUE(made) << made.error().full_text();
  EXPECT_EQ(made->creation_request, "chat-create:r1");
  EXPECT_TRUE(stored("orch_chat_creation", "chat-create:r1"));

  // A turn whose task has ended may not create: the key is released.
  add_agent(*orch_, agent_of("lead", AgentState::running));
  add_task(*orch_, task_of("t-done", "lead", TaskState::done));
  SpawnOptions turn;
  turn.creator = SpawnOptions::Creator{"t-done", "t-done"};
  made = spawn_agent(*orch_, spec_named("helper"), turn);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().full_text(), "the creating turn is no longer active");
  // The binding was opened before making_check refused the creator, so the key has to be given
  // back. That happens only when options.creator is set, and the release must be the last thing
  // the model source saw.
  EXPECT_EQ(models_->lanes().back(), "release p1/helper");
  EXPECT_FALSE(stored("orch_agent", "p1/helper"));

  add_task(*orch_, task_of("t-live", "lead", TaskState::running));
  // Task and root differ here, unlike in the refused case, so that a mix-up of creation_task and
  // creation_root would show.
  turn.creator = SpawnOptions::Creator{"t-live", "t-root"};
  made = spawn_agent(*orch_, spec_named("helper"), turn);
  ASSERT_TRUE(made) << made.error().full_text();
  EXPECT_EQ(made->creation_task, "t-live");
  EXPECT_EQ(made->creation_root, "t-root");
}

// Both refusals, of an unknown profile and of a program that cannot be run, must come before
// open_binding. The empty lane log at the end covers the two of them, and no agent record may be
// left either.
TEST_F(SpawnAgent, RefusalsBeforeAnythingIsOpened) {
  auto spec = spec_named("scout");
  spec.profile_name = "x";
  auto made = spawn_agent(*orch_, spec);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().full_text(), "no profile `x` (offered: coordinator)");

  spec = spec_named("scout");
  spec.model = "agent:outside:v2";
  made = spawn_agent(*orch_, spec);
  ASSERT_FALSE(made);
  // The message names the program without the v2 that followed it in the spec's model.
  EXPECT_EQ(made.error().full_text(), "`agent:outside` names nothing this app can run");
  EXPECT_TRUE(models_->lanes().empty());
  EXPECT_FALSE(stored("orch_agent", "p1/scout"));
}

// The registry over the program work's lookup: an agent on a program it
// finds is made bound to that program, opening no lane, and its binding asks
// no model; a program the lookup does not find is refused.
TEST_F(SpawnAgent, AgentsOnProgramsBindThroughTheLookupsRegistry) {
  orch_.reset();
  auto c = config();
  // The new orchestrator shares the fixture's models_, so lanes() below still tells whether a lane
  // was opened.
  c.models = models_;
  c.runtime_stop = runtime_stop_;
  // The lookup is asked for the bare name: agent:outside:v2 reaches it as outside. A null answer
  // means there is no such program and turns into the refusal checked at the end.
  c.programs = std::make_shared<LookupPrograms>([](std::string_view name) -> std::shared_ptr<AgentProgram> {
    if (name != "outside") return nullptr;
    class Idle final : public AgentProgram {
     public:
      std::expected<ProgramRunResult, std::string> run(ProgramRunRequest) override { return ProgramRunResult{}; }
      void close_run(const Json&) override {}
    };
    return std::make_shared<Idle>();
  });
  auto opened = Orchestrator::open(std::move(c));
  ASSERT_TRUE(opened) << opened.error().full_text();
  orch_ = std::move(*opened);

  auto spec = spec_named("scout");
  spec.model = "agent:outside:v2";
  auto made = spawn_agent(*orch_, spec);
  ASSERT_TRUE(made) << made.error().full_text();
  // A resolved program takes the branch that calls bind on the registry, so the model source is
  // never asked for a binding.
  EXPECT_TRUE(models_->lanes().empty());
  std::shared_ptr<const ModelBinding> binding = orch_->agents().binding("scout");
  ASSERT_TRUE(binding && binding->client);
  // The binding keeps the whole model text with its v2, while the client's label stops at the
  // program's name.
  EXPECT_EQ(binding->model, "agent:outside:v2");
  EXPECT_EQ(binding->client->label(), "agent:outside");
  auto asked = binding->client->ask("", {}, {}, {});
  ASSERT_FALSE(asked);
  EXPECT_NE(asked.error().message.find(kProgramNoModel), std::string::npos) << asked.error().message;

  spec = spec_named("other");
  spec.model = "agent:elsewhere";
  made = spawn_agent(*orch_, spec);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().full_text(), "`agent:elsewhere` names nothing this app can run");
}

// Agents made under a request id: asked again, the first asking's agent or
// model change; asked by another, a refusal.
std::size_t agent_records(store::Store& store) {
  auto list = store::store_record_list(store, "orch_agent");
  return list ? list->size() : 0;
}

TEST_F(SpawnAgent, CreatingAgainUnderTheSameRequestAnswersTheFirstAgent) {
  auto first = create_agent_for_request(*orch_, spec_named("scout"), "d1:e1:1");
  ASSERT_TRUE(first) << first.error().full_text();
  EXPECT_EQ(first->creation_request, "d1:e1:1");
  auto again = create_agent_for_request(*orch_, spec_named("scout"), "d1:e1:1");
  ASSERT_TRUE(again) << again.error().full_text();
  // The same scope and a single stored record show that the repeat answered with the agent already
  // there.
  EXPECT_EQ(again->scope, first->scope);
  EXPECT_EQ(agent_records(*store_), 1u);

  // Same name, new request id: the name is taken by an agent of another request, so the answer is
  // a refusal and not the agent.
  auto other = create_agent_for_request(*orch_, spec_named("scout"), "d1:e1:2");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, OrchErrorKind::NotAllowed);
  EXPECT_EQ(other.error().full_text(), "an agent with that name already exists");

  // An agent made without a request is never taken for one made under it.
  ASSERT_TRUE(spawn_agent(*orch_, spec_named("lead")));
  // This agent has no creation_request, so no request id can match it and the name counts as
  // taken.
  EXPECT_FALSE(create_agent_for_request(*orch_, spec_named("lead"), "d1:e1:3"));
}

TEST_F(SpawnAgent, AModelChangeIsDoneOnceAndRecognisedByItsRecord) {
  ASSERT_TRUE(spawn_agent(*orch_, spec_named("scout")));
  auto changed = change_agent_model_for_request(*orch_, "scout", "mock:small", "d1:e1:4");
  ASSERT_TRUE(changed) << changed.error().full_text();
  EXPECT_EQ(orch_->agents().get("scout")->spec.model, "mock:small");
  auto record = store::store_record_get(*store_, "orch_model_change", "d1:e1:4");
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((**record)["model"], "mock:small");
  EXPECT_EQ((**record)["project"], "p1");

  // Once done, a busy agent does not stop the repeat from answering done.
  orch_->agents().update_state("scout", AgentState::running);
  // The repeat is answered from the record stored under d1:e1:4. Passing it through the busy check
  // first would make a caller that retries see a failure for a change already done.
  EXPECT_TRUE(change_agent_model_for_request(*orch_, "scout", "mock:small", "d1:e1:4"));

  // The agent is still running for these cases. The first reuses a known id with another model and
  // gets the conflict, not the busy refusal, so the record is looked at first; the second has a
  // fresh id and meets the busy check.
  struct Case {
    std::string agent, model, request, error;
  } cases[] = {
      {"scout", "mock:other", "d1:e1:4", "model change request conflict"},
      {"scout", "mock:other", "d1:e1:5", "the agent is busy"},
      {"nobody", "mock:small", "d1:e1:6", "no agent named `nobody`"},
  };
  for (const auto& c : cases) {
    auto refused = change_agent_model_for_request(*orch_, c.agent, c.model, c.request);
    ASSERT_FALSE(refused) << c.request;
    EXPECT_EQ(refused.error().full_text(), c.error) << c.request;
  }
  // The first check is that the read worked, the second that it found nothing: a refused change
  // must leave no record, or a later repeat of d1:e1:5 would be taken for done.
  auto untouched = store::store_record_get(*store_, "orch_model_change", "d1:e1:5");
  ASSERT_TRUE(untouched);
  EXPECT_FALSE(*untouched);
  EXPECT_EQ(orch_->agents().get("scout")->spec.model, "mock:small");
}

}  // namespace
}  // namespace qiv::orchestrate
