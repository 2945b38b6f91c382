// The fixtures of the resource executor: a host on the real interaction
// engine over a store in a temporary folder, whose chats may stand on a real
// orchestrator. Their bodies are in resource_test_support.cpp, compiled
// once; a test that drives the orchestrator itself includes its header.
#pragma once

#include <functional>

#include <gtest/gtest.h>

#include "qiv/store/projects.hpp"
#include "qiv/store/store.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/error_test_support.hpp"
#include "qiv/ui/host/host.hpp"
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

class ResourceFixture : public ::testing::Test {
 protected:
  // Stores the project "Personal" (its workspace the folder's "notes") and
  // the chat session the host opens first.
  void SetUp() override;

  // The engine of a host: the real one over the fixture's store, its first
  // chat `session`, every chat on `orch` (none: without an orchestrator).
  std::shared_ptr<InteractionEngine> chat_engine(std::shared_ptr<Orchestrator> orch = nullptr) const;

  // `configure` adds to the orchestrator's configuration (its hooks and
  // threads) before it opens.
  void open_host(bool with_orchestrator,
                 const std::function<void(orchestrate::OrchestratorConfig&)>& configure = {});

  void TearDown() override {
    if (host) host->close();
  }

  ResourceLocation here() const { return {host->runtime_id(), project.id, session.id}; }

  ResourceRef ref(ResourceKind kind, std::string id = "") const { return {here(), kind, std::move(id), {}}; }

  [[nodiscard]] CallResult run(const ResourceRef& r, ResourceOperationKind kind, Json input = nullptr);

  // A helper agent "helper" of the project, working in a project of its own
  // made from this one; that project's id.
  std::string helper_agent();

  static std::string outcome(const CallResult& result) {
    return result ? "ok " + print_json(*result) : result.error().full_text();
  }

  qiv::testing::TempDir dir;
  std::shared_ptr<store::Store> store;
  Project project;
  SessionRecord session;  // the host's first chat
  std::shared_ptr<Host> host;
  std::shared_ptr<Orchestrator> orch;
  std::shared_ptr<const runtime::Engine> actions;  // set before open_host
  // The program's table of orchestrators as the host's chat turns ask it;
  // may be set at any time (none: there is no table).
  std::function<std::expected<std::shared_ptr<Orchestrator>, orchestrate::OrchError>(const Project&)> project_orchestrators;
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
