// What the chat calls' tests build hosts on: the real interaction engine on
// a runtime over a store in a temporary folder, so the calls' writes can be
// read back from the store; and an engine of stored sessions whose model
// changes and turns are made up, for the tests not yet on the real one. The bodies are
// in chat_test_support.cpp, compiled once.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qiv/core/json.hpp"
#include "qiv/model/client.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/store.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/dispatch/dispatcher.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/host/test_support.hpp"
#include "qiv/interact/interaction/approval_route.hpp"
#include "qiv/interact/interaction/links.hpp"
#include "qiv/interact/turn/turn_control.hpp"
#include "qiv/ui/turns/approvals.hpp"

namespace qiv::sdk {
class AgentRuntime;
class QivBuilder;
}  // namespace qiv::sdk
namespace qiv::interact {
struct InteractionConfig;
}

namespace qiv::ui::testing {

// What both fixtures give every host they open.
struct ChatHostSettings {
  std::function<void(const Project&)> project_changed;
  std::function<std::vector<Json>(Host&)> pending_attention;
  // The window's visit of a linked runtime (none: a host without a window).
  std::function<std::expected<void, UiError>(Host&, const std::string& runtime, const std::string& id)> visit_runtime;
  std::shared_ptr<connect::ApiKeyStore> api_keys;  // none: the host keeps no keys
  std::shared_ptr<connect::ModelAccountStore> model_accounts;  // none: it cannot save accounts
  // Builds the host's computers list (none: the host adds no computers).
  std::function<std::shared_ptr<Computers>(const std::shared_ptr<Host>&)> computers;

  // The options of a host on `engine` with the settings above, the routes
  // and the dispatcher of `services`.
  HostOptions host_options(std::shared_ptr<InteractionEngine> engine, CallRoutes routes,
                           ChatCallServices services) const;
};

// A host over a store holding project "Personal" and the stored sessions
// "first" (the current chat) and "other", on the real engine; its model a
// mock that answers nothing in particular unless `rebuild_runtime` says.
struct ChatFixture : ChatHostSettings {
  ChatFixture();
  ~ChatFixture();

  qiv::testing::TempDir dir;
  std::shared_ptr<store::Store> store;
  Project project;
  // The engine of the last host opened; next_engine makes the next one.
  std::shared_ptr<InteractionEngine> engine;
  std::atomic<int> opens{0};  // the chats every host of the fixture opened
  // Added to the configuration of every engine made after it is set (the
  // links' watcher and runtime client, ...).
  std::function<void(interact::InteractionConfig&)> configure;

  void put_session(const std::string& id, ExecutionMode mode = ExecutionMode::manual);
  SessionRecord stored(const std::string& id);

  // Builds the runtime again as `adjust` says (its model, its Computer
  // state); `store` becomes the new runtime's, over the same folder.
  void rebuild_runtime(const std::function<void(sdk::QivBuilder&)>& adjust);
  // A new engine on the fixture's runtime whose first chat is "first".
  std::shared_ptr<InteractionEngine> next_engine();


  // Opens a host on a new engine; each chat's questions reach its pending
  // approvals.
  std::shared_ptr<Host> open_host(CallRoutes routes = {}, ChatCallServices services = {});

 private:
  std::shared_ptr<sdk::AgentRuntime> runtime_;
};

// A session of a stored record and its project, its model a mock that
// answers nothing in particular.
class StoredSession : public ChatSession {
 public:
  StoredSession(std::shared_ptr<store::Store> store, SessionRecord record, Project project);

  std::shared_ptr<store::Store> store() const override { return store_; }
  const SessionRecord& record() const override { return record_; }
  const Project& project() const override { return project_; }
  std::string display_name() const override { return "QIV"; }
  std::optional<std::string> tagline() const override { return std::nullopt; }
  model::SharedClient first_model() const override { return model_; }
  model::SharedClient second_model() const override { return model_; }
  std::vector<std::string> grants() const override { return {}; }
  bool detail() const override { return false; }
  std::shared_ptr<orchestrate::Orchestrator> orchestrator() const override { return nullptr; }
  std::shared_ptr<ComputerUse> computer_use() const override { return nullptr; }
  void set_key_hints(std::vector<KeyHint>) override {}

  [[nodiscard]] std::expected<void, UiError> store_record(SessionRecord record) override;

  void replace_project(Project project) override;

  // A model spec that names the provider "bad" cannot be built.
  [[nodiscard]] std::expected<std::string, UiError> change_model(std::string_view spec) override;

 private:
  std::shared_ptr<store::Store> store_;
  SessionRecord record_;
  Project project_;
  model::SharedClient model_;
};

// A session whose turn does one thing: it asks to write note.md into the
// project folder, writes it when allowed, reports the remarks steered in
// while it waited, and answers "done". Its questions go out on `approvals`.
class WritingSession final : public StoredSession {
 public:
  WritingSession(std::shared_ptr<store::Store> store, SessionRecord record, Project project);

  std::optional<interact::PendingApprovals> approvals;  // taken by the host's forwarder
  std::optional<interact::PendingApprovals> take_approvals() override;

  ChatTurnOutcome run_turn(const TurnInput& message, const TurnPrompts&, interact::TurnControl& control,
                           const TurnEventSink& sink) override;
  std::optional<std::uint32_t> current_turn_index() const override;

  std::vector<std::string> inputs;
  std::vector<std::size_t> pictures;
  std::vector<std::string> picture_bytes;  // of every picture, in order

 private:
  std::shared_ptr<interact::ApprovalRoute> route_;
};

// Sessions opened from the store; new sessions get ids "new-1", "new-2"...
class StoredEngine final : public InteractionEngine {
 public:
  explicit StoredEngine(std::shared_ptr<store::Store> store);

  std::function<void()> on_open;   // runs inside open_chat, before the session is read
  std::atomic<int> opens{0};
  bool turns = false;  // sessions are WritingSessions
  std::shared_ptr<interact::Links> linked;  // the links to other computers; none without
  // Makes the sessions, when set, from the stored record and its project.
  std::function<std::unique_ptr<ChatSession>(std::shared_ptr<store::Store>, SessionRecord, Project)> make_session;

  std::string display_name() const override;
  [[nodiscard]] std::expected<std::unique_ptr<ChatSession>, UiError> first_chat_session() override;
  [[nodiscard]] std::expected<std::unique_ptr<ChatSession>, UiError> open_chat(const ChatOpening& opening) override;
  std::vector<std::shared_ptr<const ChatCommand>> commands() const override;
  void set_time_zone(const std::string&) override;
  std::shared_ptr<interact::Links> links() const override;

 private:
  std::shared_ptr<store::Store> store_;
  int made_ = 0;
};

// A host over a store holding project "Personal" and the stored sessions
// "first" (the current chat) and "other", on the engine of stored sessions:
// for the tests whose model changes and turns the real engine does not give.
struct StoredChatFixture : ChatHostSettings {
  StoredChatFixture();

  qiv::testing::TempDir dir;
  std::shared_ptr<store::Store> store;
  Project project;
  std::shared_ptr<StoredEngine> engine;

  void put_session(const std::string& id, ExecutionMode mode = ExecutionMode::manual);
  SessionRecord stored(const std::string& id);


  std::shared_ptr<Host> open_host(CallRoutes routes = {}, ChatCallServices services = {});
};

}  // namespace qiv::ui::testing
