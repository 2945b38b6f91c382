/*
 * Sets up what the resource tests run on: a store in a temporary directory with one project and
 * one chat session, and a host over it, with or without an orchestrator. SetUp fills the store,
 * and open_host then builds engine, services and host from it, so it has to come second.
 * ProjectFixture does both steps and adds helpers that emit events and unpack answers.
 */
#include "qiv/ui/resources/test_support.hpp"

#include "qiv/orchestrate/agent_tools/schedule_tools_test_support.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/ui/app/host_defaults.hpp"
#include "qiv/ui/dispatch/dispatcher.hpp"
#include "qiv/ui/turns/chat_turn.hpp"
#include "qiv/ui/dispatch/real_engine_support.hpp"
#include "qiv/ui/host/turn_services.hpp"
#include "qiv/ui/resources/executor.hpp"

namespace qiv::ui::testing {

// Leaves the host closed, so a test can choose its orchestrator and set the fixture's members
// first. The project is stored before the session that carries its id.
void ResourceFixture::SetUp() {
  auto opened = store::store_open(dir.path() / "home");
  ASSERT_TRUE(opened) << opened.error().full_text();
  store = std::move(*opened);
  project = Project::make("Personal", "notes");
  project.workspace = (dir.path() / "notes").string();
  ASSERT_TRUE(store::store_project_put(*store, project));
  session = SessionRecord::make("0b6c0f4e-6a55-4f0e-9a39-5f1f0b1d2c3e", project.id, CarryPolicy{}, {});
  auto written = session.write_json();
  ASSERT_TRUE(written);
  ASSERT_TRUE(store::store_session_put(*store, session.id, project.id, *written));
}

// Uses the same home path and session id that SetUp wrote. The orchestrator may be null.
std::shared_ptr<InteractionEngine> ResourceFixture::chat_engine(std::shared_ptr<Orchestrator> orch) const {
  return stored_session_engine(dir.path() / "home", session.id, std::move(orch));
}

// The configure function runs after the defaults are filled in and so can replace any of them;
// without an orchestrator it is not called.
void ResourceFixture::open_host(bool with_orchestrator,
                                const std::function<void(orchestrate::OrchestratorConfig&)>& configure) {
  std::shared_ptr<Orchestrator> orch;
  if (with_orchestrator) {
    orchestrate::OrchestratorConfig config;
    config.project = project;
    config.store = store;
    config.schedule_tools = orchestrate::testing::agent_schedule_tools();
    config.models = std::make_shared<orchestrate::testing::ScriptedModels>();
    if (configure) configure(config);
    auto opened = Orchestrator::open(std::move(config));
    ASSERT_TRUE(opened) << opened.error().full_text();
    orch = std::move(*opened);
    // The local hides the member of the same name, hence `this->`. The member lets tests emit
    // events on the orchestrator the engine is given.
    this->orch = orch;
  }
  HostOptions o;
  o.engine = chat_engine(orch);
  o.dispatcher = method_dispatcher();
  o.routes.begin_turn = begin_chat_turn;
  auto services = std::make_shared<ResourceServices>();
  // Taken over at this moment, so a test sets its actions before calling open_host.
  services->actions = actions;
  o.resources = services;
  auto turn_services = std::make_shared<ChatTurnServices>();
  turn_services->project_orchestrator =
      [this](const Project& p) -> std::expected<std::shared_ptr<Orchestrator>, orchestrate::OrchError> {
    // Read at each call, so it can also be set after the host opens. Unset, it gives a success
    // holding a null orchestrator, not an error.
    if (!project_orchestrators) return nullptr;
    return project_orchestrators(p);
  };
  o.turn_services = std::move(turn_services);
  auto opened = Host::open(with_host_defaults(std::move(o)), {});
  ASSERT_TRUE(opened) << opened.error();
  host = opened->host;
}

// Goes straight to the executor as a person, past the chat and route checks that Host::call would
// apply. The host must be open.
CallResult ResourceFixture::run(const ResourceRef& r, ResourceOperationKind kind, Json input) {
  return run_resource_operation(*host, r, ResourceOperation{kind, std::move(input)}, ResourceCaller::person, {});
}

// Makes a child project and an agent record in the main project whose scope is that child. Returns
// the child project's id, not the agent's key.
std::string ResourceFixture::helper_agent() {
  Project helper = Project::make("helper", "");
  helper.parent = project.id;
  EXPECT_TRUE(store::store_project_put(*store, helper));
  orchestrate::AgentRecord agent;
  agent.name = "helper";
  agent.project = project.id;
  agent.scope = helper.id;
  agent.spec.name = "helper";
  EXPECT_TRUE(store::store_record_put(*store, "orch_agent", project.id + "/helper", project.id, agent.write_json()));
  return helper.id;
}

void ProjectFixture::SetUp() {
  ResourceFixture::SetUp();
  open_host(true);
}

// Gives fixed texts for two event types: task_queued for `t1` yields the line `queued t1`,
// delegated yields only an activity, and other events leave all three null.
void ProjectFixture::with_feed_text() {
  resource_services(*host).feed_text = [](const Json& event) {
    FeedText text{nullptr, nullptr, nullptr};
    if (event["type"] == "task_queued") {
      text.line = "queued " + event["task"].get<std::string>();
      text.tone = "muted";
    }
    if (event["type"] == "delegated") text.activity = "handing over";
    return text;
  };
}

void ProjectFixture::queue_events(int count, const std::string& task) {
  // Needs the orchestrator. The events share one task and are told apart by a number counting from
  // 0.
  for (int i = 0; i < count; ++i) orch->events().emit(orchestrate::ev::TaskQueued{task, std::to_string(i)});
}

// A failed operation is recorded and returns null, so the test goes on to its own checks.
Json ProjectFixture::answer(ResourceOperationKind kind, Json input) {
  auto result = run(ref(ResourceKind::project), kind, std::move(input));
  EXPECT_TRUE(result) << result.error();
  return result ? *result : Json();
}

// Takes feed entries that wrap their event as well as bare events, and keeps the order given.
std::vector<std::uint64_t> ProjectFixture::seqs(const Json& entries) {
  std::vector<std::uint64_t> out;
  for (const auto& e : entries) out.push_back((e.contains("event") ? e["event"] : e)["seq"].get<std::uint64_t>());
  return out;
}

}  // namespace qiv::ui::testing
