// Test doubles of the resource executor: a host over a real store whose
// chats may carry a real orchestrator, and a recording double of the
// orchestrator operations the agent and task arms call.
#pragma once

#include <atomic>
#include <functional>
#include <latch>
#include <map>

#include <gtest/gtest.h>

#include "qiv/ui/dispatch/dispatcher.hpp"
#include "qiv/core/oneshot.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/host/test_support.hpp"
#include "qiv/ui/resources/services.hpp"

namespace qiv::ui::testing {

using orchestrate::AgentSpec;
using orchestrate::Orchestrator;
using orchestrate::TaskSpec;

inline Json json(std::string_view text) { return parse_json(text).value(); }

// A chat session whose project has a real orchestrator.
class OrchSession final : public ChatSession {
 public:
  OrchSession(std::unique_ptr<ChatSession> inner, std::shared_ptr<Orchestrator> orch)
      : inner_(std::move(inner)), orch_(std::move(orch)) {}
  std::shared_ptr<store::Store> store() const override { return inner_->store(); }
  const SessionRecord& record() const override { return inner_->record(); }
  const Project& project() const override { return inner_->project(); }
  std::string display_name() const override { return inner_->display_name(); }
  std::optional<std::string> tagline() const override { return inner_->tagline(); }
  model::SharedClient first_model() const override { return inner_->first_model(); }
  model::SharedClient second_model() const override { return inner_->second_model(); }
  std::vector<std::string> grants() const override { return inner_->grants(); }
  bool detail() const override { return false; }
  std::shared_ptr<Orchestrator> orchestrator() const override { return orch_; }
  std::shared_ptr<ComputerUse> computer_use() const override { return nullptr; }
  void set_key_hints(std::vector<KeyHint> hints) override { inner_->set_key_hints(std::move(hints)); }

 private:
  std::unique_ptr<ChatSession> inner_;
  std::shared_ptr<Orchestrator> orch_;
};

class OrchEngine final : public InteractionEngine {
 public:
  OrchEngine(std::shared_ptr<testing::FakeEngine> inner, std::shared_ptr<Orchestrator> orch)
      : inner_(std::move(inner)), orch_(std::move(orch)) {}
  std::string display_name() const override { return inner_->display_name(); }
  std::expected<std::unique_ptr<ChatSession>, std::string> first_chat_session() override {
    return wrap(inner_->first_chat_session());
  }
  std::expected<std::unique_ptr<ChatSession>, std::string> open_chat(const ChatOpening& opening) override {
    return wrap(inner_->open_chat(opening));
  }
  std::vector<std::shared_ptr<const ChatCommand>> commands() const override { return {}; }
  void set_time_zone(const std::string&) override {}

 private:
  std::expected<std::unique_ptr<ChatSession>, std::string> wrap(
      std::expected<std::unique_ptr<ChatSession>, std::string> session) {
    if (!session || !orch_) return session;
    return std::make_unique<OrchSession>(std::move(*session), orch_);
  }
  std::shared_ptr<testing::FakeEngine> inner_;
  std::shared_ptr<Orchestrator> orch_;
};

// The orchestrator operations as a recording double: keys and specs as they
// arrive, one task per chat-turn key, and a cancellation that can be held.
class RecordingOps final : public AgentTaskOperations {
 public:
  std::vector<std::string> creation_keys;
  std::vector<std::pair<std::string, std::string>> turns;  // agent, key
  std::map<std::string, std::string> task_by_key;
  std::optional<std::latch*> hold_cancel;
  std::atomic<bool> cancelled{false};
  std::shared_ptr<OneShot<void>> cancel_ended = std::make_shared<OneShot<void>>();

  std::expected<Json, std::string> spawn_agent(Orchestrator&, AgentSpec spec) override {
    return Json{{"name", spec.name}};
  }
  std::expected<Json, std::string> create_agent_from_chat(Orchestrator&, std::string key, AgentSpec spec) override {
    creation_keys.push_back(key);
    return Json{{"name", spec.name}, {"creation_request", key}};
  }
  std::expected<std::string, std::string> submit_task_command(Orchestrator&, std::string agent, TaskSpec) override {
    if (agent.empty()) return std::unexpected(std::string("no agent named ``"));
    return "t-plain";
  }
  std::expected<std::string, std::string> submit_task(Orchestrator&, std::string agent, std::string key,
                                                      TaskSpec) override {
    turns.emplace_back(agent, key);
    auto [it, made] = task_by_key.try_emplace(agent + "/" + key, "t-" + std::to_string(task_by_key.size() + 1));
    return it->second;
  }
  std::expected<void, std::string> cancel_task(Orchestrator&, std::string task, std::stop_token) override {
    if (hold_cancel) (*hold_cancel)->wait();
    if (task == "missing") return std::unexpected("no task `" + task + "`");
    cancelled = true;
    cancel_ended->set();
    return {};
  }
  std::expected<void, std::string> retry_task(Orchestrator&, std::string) override { return {}; }
};

class ResourceFixture : public ::testing::Test, protected HostFixture {
 protected:
  void SetUp() override {
    engine->parts.project.workspace = (dir.path() / "notes").string();
    project = engine->parts.project;
    ASSERT_TRUE(store::store_project_put(*store, project));
  }

  // `configure` adds to the orchestrator's configuration (its hooks and
  // threads) before it opens.
  void open_host(bool with_orchestrator,
                 const std::function<void(orchestrate::OrchestratorConfig&)>& configure = {}) {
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
    services->agent_tasks = ops;
    services->actions = actions;
    o.resources = services;
    auto opened = Host::open(std::move(o), {});
    ASSERT_TRUE(opened) << opened.error();
    host = opened->host;
  }

  void TearDown() override {
    if (host) host->close();
  }

  ResourceLocation here() const { return {host->runtime_id(), project.id, engine->parts.record.id}; }

  ResourceRef ref(ResourceKind kind, std::string id = "") const { return {here(), kind, std::move(id), {}}; }

  CallResult run(const ResourceRef& r, ResourceOperationKind kind, Json input = nullptr) {
    return host->run_resource_operation(r, ResourceOperation{kind, std::move(input)}, false, {});
  }

  static std::string outcome(const CallResult& result) {
    return result ? "ok " + print_json(*result) : result.error();
  }

  Project project;
  std::shared_ptr<RecordingOps> ops = std::make_shared<RecordingOps>();
  std::shared_ptr<Host> host;
  std::shared_ptr<Orchestrator> orch;
  std::shared_ptr<const runtime::Engine> actions;  // set before open_host
};

}  // namespace qiv::ui::testing
