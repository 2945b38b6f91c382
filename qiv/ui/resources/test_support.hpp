// Test doubles of the resource executor: a host over a real store whose
// chats may carry a real orchestrator. Their bodies are in
// resource_test_support.cpp, compiled once; a test that drives the
// orchestrator itself includes its header.
#pragma once

#include <functional>

#include <gtest/gtest.h>

#include "qiv/store/projects.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/host/test_support.hpp"
#include "qiv/ui/resources/services.hpp"

namespace qiv::orchestrate {
struct AgentSpec;
struct OrchestratorConfig;
struct TaskSpec;
}  // namespace qiv::orchestrate

namespace qiv::ui::testing {

using orchestrate::AgentSpec;
using orchestrate::Orchestrator;
using orchestrate::TaskSpec;

inline Json json(std::string_view text) { return parse_json(text).value(); }

// A chat session whose project has a real orchestrator.
class OrchSession final : public ChatSession {
 public:
  OrchSession(std::unique_ptr<ChatSession> inner, std::shared_ptr<Orchestrator> orch);
  std::shared_ptr<store::Store> store() const override;
  const SessionRecord& record() const override;
  const Project& project() const override;
  std::string display_name() const override;
  std::optional<std::string> tagline() const override;
  model::SharedClient first_model() const override;
  model::SharedClient second_model() const override;
  std::vector<std::string> grants() const override;
  bool detail() const override;
  std::shared_ptr<Orchestrator> orchestrator() const override;
  std::shared_ptr<ComputerUse> computer_use() const override;
  void set_key_hints(std::vector<KeyHint> hints) override;

 private:
  std::unique_ptr<ChatSession> inner_;
  std::shared_ptr<Orchestrator> orch_;
};

class OrchEngine final : public InteractionEngine {
 public:
  OrchEngine(std::shared_ptr<testing::FakeEngine> inner, std::shared_ptr<Orchestrator> orch);
  std::string display_name() const override;
  [[nodiscard]] std::expected<std::unique_ptr<ChatSession>, std::string> first_chat_session() override;
  [[nodiscard]] std::expected<std::unique_ptr<ChatSession>, std::string> open_chat(const ChatOpening& opening) override;
  std::vector<std::shared_ptr<const ChatCommand>> commands() const override;
  void set_time_zone(const std::string&) override;

 private:
  [[nodiscard]] std::expected<std::unique_ptr<ChatSession>, std::string> wrap(
      std::expected<std::unique_ptr<ChatSession>, std::string> session);
  std::shared_ptr<testing::FakeEngine> inner_;
  std::shared_ptr<Orchestrator> orch_;
};

class ResourceFixture : public ::testing::Test, protected HostFixture {
 protected:
  void SetUp() override;

  // `configure` adds to the orchestrator's configuration (its hooks and
  // threads) before it opens.
  void open_host(bool with_orchestrator,
                 const std::function<void(orchestrate::OrchestratorConfig&)>& configure = {});

  void TearDown() override {
    if (host) host->close();
  }

  ResourceLocation here() const { return {host->runtime_id(), project.id, engine->parts.record.id}; }

  ResourceRef ref(ResourceKind kind, std::string id = "") const { return {here(), kind, std::move(id), {}}; }

  [[nodiscard]] CallResult run(const ResourceRef& r, ResourceOperationKind kind, Json input = nullptr);

  // A helper agent "helper" of the project, working in a project of its own
  // made from this one; that project's id.
  std::string helper_agent();

  static std::string outcome(const CallResult& result) {
    return result ? "ok " + print_json(*result) : result.error().full_text();
  }

  Project project;
  std::shared_ptr<Host> host;
  std::shared_ptr<Orchestrator> orch;
  std::shared_ptr<const runtime::Engine> actions;  // set before open_host
  // The program's table of orchestrators as the host's chat turns ask it;
  // may be set at any time (none: there is no table).
  std::function<std::expected<std::shared_ptr<Orchestrator>, std::string>(const Project&)> project_orchestrators;
};

// A host whose chat has a real orchestrator, asked through the project
// resource's operations.
class ProjectFixture : public ResourceFixture {
 protected:
  void SetUp() override;

  // Feed texts with lines for queued tasks only, an activity for delegations.
  void with_feed_text();
  // Emits `count` task_queued events of the task, reasons "0", "1", ...
  void queue_events(int count, const std::string& task);
  // The operation's answer on the project; a failure fails the test.
  Json answer(ResourceOperationKind kind, Json input);
  // The seq of each entry (of its "event" when it has one).
  static std::vector<std::uint64_t> seqs(const Json& entries);
};

}  // namespace qiv::ui::testing
