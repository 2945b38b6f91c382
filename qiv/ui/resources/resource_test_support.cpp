#include "qiv/ui/resources/test_support.hpp"

#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/ui/dispatch/dispatcher.hpp"
#include "qiv/ui/host/turn_services.hpp"
#include "qiv/ui/resources/executor.hpp"

namespace qiv::ui::testing {

OrchSession::OrchSession(std::unique_ptr<ChatSession> inner, std::shared_ptr<Orchestrator> orch)
    : inner_(std::move(inner)), orch_(std::move(orch)) {}
std::shared_ptr<store::Store> OrchSession::store() const { return inner_->store(); }
const SessionRecord& OrchSession::record() const { return inner_->record(); }
const Project& OrchSession::project() const { return inner_->project(); }
std::string OrchSession::display_name() const { return inner_->display_name(); }
std::optional<std::string> OrchSession::tagline() const { return inner_->tagline(); }
model::SharedClient OrchSession::first_model() const { return inner_->first_model(); }
model::SharedClient OrchSession::second_model() const { return inner_->second_model(); }
std::vector<std::string> OrchSession::grants() const { return inner_->grants(); }
bool OrchSession::detail() const { return false; }
std::shared_ptr<Orchestrator> OrchSession::orchestrator() const { return orch_; }
std::shared_ptr<ComputerUse> OrchSession::computer_use() const { return nullptr; }
void OrchSession::set_key_hints(std::vector<KeyHint> hints) { inner_->set_key_hints(std::move(hints)); }

OrchEngine::OrchEngine(std::shared_ptr<testing::FakeEngine> inner, std::shared_ptr<Orchestrator> orch)
    : inner_(std::move(inner)), orch_(std::move(orch)) {}
std::string OrchEngine::display_name() const { return inner_->display_name(); }
std::expected<std::unique_ptr<ChatSession>, std::string> OrchEngine::first_chat_session() {
  return wrap(inner_->first_chat_session());
}
std::expected<std::unique_ptr<ChatSession>, std::string> OrchEngine::open_chat(const ChatOpening& opening) {
  return wrap(inner_->open_chat(opening));
}
std::vector<std::shared_ptr<const ChatCommand>> OrchEngine::commands() const { return {}; }
void OrchEngine::set_time_zone(const std::string&) {}

std::expected<std::unique_ptr<ChatSession>, std::string> OrchEngine::wrap(
    std::expected<std::unique_ptr<ChatSession>, std::string> session) {
  if (!session || !orch_) return session;
  return std::make_unique<OrchSession>(std::move(*session), orch_);
}

void ResourceFixture::SetUp() {
  engine->parts.project.workspace = (dir.path() / "notes").string();
  project = engine->parts.project;
  ASSERT_TRUE(store::store_project_put(*store, project));
}

void ResourceFixture::open_host(bool with_orchestrator,
                                const std::function<void(orchestrate::OrchestratorConfig&)>& configure) {
  std::shared_ptr<Orchestrator> orch;
  if (with_orchestrator) {
    orchestrate::OrchestratorConfig config;
    config.project = project;
    config.store = store;
    config.models = std::make_shared<orchestrate::testing::ScriptedModels>();
    if (configure) configure(config);
    auto opened = Orchestrator::open(std::move(config));
    ASSERT_TRUE(opened) << opened.error().full_text();
    orch = std::move(*opened);
    this->orch = orch;
  }
  HostOptions o;
  o.engine = std::make_shared<OrchEngine>(engine, orch);
  o.dispatcher = method_dispatcher();
  auto services = std::make_shared<ResourceServices>();
  services->actions = actions;
  o.resources = services;
  auto turn_services = std::make_shared<ChatTurnServices>();
  turn_services->project_orchestrator =
      [this](const Project& p) -> std::expected<std::shared_ptr<Orchestrator>, std::string> {
    if (!project_orchestrators) return nullptr;
    return project_orchestrators(p);
  };
  o.turn_services = std::move(turn_services);
  auto opened = Host::open(std::move(o), {});
  ASSERT_TRUE(opened) << opened.error();
  host = opened->host;
}

CallResult ResourceFixture::run(const ResourceRef& r, ResourceOperationKind kind, Json input) {
  return run_resource_operation(*host, r, ResourceOperation{kind, std::move(input)}, false, {});
}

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

void ProjectFixture::with_feed_text() {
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

void ProjectFixture::queue_events(int count, const std::string& task) {
  for (int i = 0; i < count; ++i) orch->events().emit(orchestrate::ev::TaskQueued{task, std::to_string(i)});
}

Json ProjectFixture::answer(ResourceOperationKind kind, Json input) {
  auto result = run(ref(ResourceKind::project), kind, std::move(input));
  EXPECT_TRUE(result) << result.error();
  return result ? *result : Json();
}

std::vector<std::uint64_t> ProjectFixture::seqs(const Json& entries) {
  std::vector<std::uint64_t> out;
  for (const auto& e : entries) out.push_back((e.contains("event") ? e["event"] : e)["seq"].get<std::uint64_t>());
  return out;
}

}  // namespace qiv::ui::testing
