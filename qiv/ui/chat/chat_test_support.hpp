// Test doubles for the chat calls: an engine whose sessions live in a real
// store in a temporary folder and can be changed, so the calls' writes can
// be read back from the store.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "qiv/core/json.hpp"
#include "qiv/model/mock.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/store.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/dispatch/dispatcher.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/interact/interaction/approval_route.hpp"
#include "qiv/interact/interaction/links.hpp"
#include "qiv/interact/turn/turn_control.hpp"
#include "qiv/ui/turns/approvals.hpp"
#include "qiv/ui/turns/turn_helpers.hpp"

namespace qiv::ui::testing {

class StoredSession : public ChatSession {
 public:
  StoredSession(std::shared_ptr<store::Store> store, SessionRecord record, Project project)
      : store_(std::move(store)), record_(std::move(record)), project_(std::move(project)) {
  }

  std::shared_ptr<store::Store> store() const override { return store_; }
  const SessionRecord& record() const override { return record_; }
  const Project& project() const override { return project_; }
  std::string display_name() const override { return "QIV"; }
  std::optional<std::string> tagline() const override { return std::nullopt; }
  model::SharedClient first_model() const override { return client_; }
  model::SharedClient second_model() const override { return client_; }
  std::vector<std::string> grants() const override { return {}; }
  bool detail() const override { return false; }
  std::shared_ptr<orchestrate::Orchestrator> orchestrator() const override { return nullptr; }
  std::shared_ptr<ComputerUse> computer_use() const override { return nullptr; }
  void set_key_hints(std::vector<KeyHint>) override {}

  std::expected<void, std::string> store_record(SessionRecord record) override {
    auto value = record.write_json();
    if (!value) return std::unexpected(value.error().message);
    if (auto put = store::store_session_put(*store_, record.id, record.project, *value); !put) {
      return std::unexpected(put.error().message);
    }
    record_ = std::move(record);
    return {};
  }

  // A model spec that names the provider "bad" cannot be built.
  void replace_project(Project project) override { project_ = std::move(project); }

  std::expected<std::string, std::string> change_model(std::string_view spec) override {
    if (spec.starts_with("bad:")) return std::unexpected("no provider `bad`");
    SessionRecord record = record_;
    record.model = std::string(spec);
    if (auto stored = store_record(std::move(record)); !stored) return std::unexpected(stored.error());
    return std::string(spec);
  }

 private:
  std::shared_ptr<store::Store> store_;
  SessionRecord record_;
  Project project_;
  model::SharedClient client_ = std::make_shared<model::MockClient>(model::MockSetup{});
};

// A session whose turn does one thing: it asks to write note.md into the
// project folder, writes it when allowed, reports the remarks steered in
// while it waited, and answers "done". Its questions go out on `approvals`.
class WritingSession final : public StoredSession {
 public:
  WritingSession(std::shared_ptr<store::Store> store, SessionRecord record, Project project)
      : StoredSession(std::move(store), std::move(record), std::move(project)) {
    auto [route, pending] = interact::ApprovalRoute::open();
    route_ = std::move(route);
    approvals.emplace(std::move(pending));
  }

  std::optional<interact::PendingApprovals> approvals;  // taken by the host's forwarder
  std::optional<interact::PendingApprovals> take_approvals() override { return std::exchange(approvals, std::nullopt); }

  ChatTurnOutcome run_turn(const TurnInput& message, const TurnPrompts&, interact::TurnControl& control,
                           const TurnEventSink& sink) override {
    namespace ev = runtime::event;
    const std::string& input = message.text;
    inputs.emplace_back(input);
    pictures.push_back(message.pictures.size());
    asks.push_back(message.ask);
    for (const auto& picture : message.pictures) picture_bytes.push_back(picture.bytes ? *picture.bytes : "");
    control.stored->set(std::nullopt);  // stores nothing of the turn itself
    sink(ev::Step{1});
    sink(ev::TextDelta{"Writing the note."});
    const Json input_json = {{"path", "note.md"}};
    sink(ev::ToolCall{"c1", "files.write", input_json});
    runtime::ApprovalRequest request;
    request.project = project().id;
    request.action = "files.write";
    request.summary = "write note.md";
    request.risk = RiskTier::mutate;
    request.input = input_json;
    request.class_ = "files.write";
    request.preview = "note.md";
    const auto decision = route_->ask_person(request, control.cancel->stop_token());
    if (!decision) return ChatTurnOutcome{{}, {}, TurnAnswer{"", 1, true}, std::nullopt, 1};
    for (auto& steered : control.steer->take()) sink(ev::Steered{steered.text, ""});
    ev::ToolResult result;
    result.id = "c1";
    result.action = "files.write";
    result.invocation = "inv-1";
    if (*decision == runtime::ApprovalDecision::deny) {
      result.error = "denied";
    } else {
      std::ofstream(std::filesystem::path(*project().workspace) / "note.md") << input;
      result.ok = true;
      result.summary = "wrote note.md";
      result.files = {"note.md"};
    }
    sink(result);
    return ChatTurnOutcome{{}, {}, TurnAnswer{"done", 1, false}, 0, 2};
  }
  std::optional<std::uint32_t> current_turn_index() const override { return 0; }

  std::vector<std::string> inputs;
  std::vector<std::size_t> pictures;
  std::vector<bool> asks;
  std::vector<std::string> picture_bytes;  // of every picture, in order

 private:
  std::shared_ptr<interact::ApprovalRoute> route_;
};

// Sessions opened from the store; new sessions get ids "new-1", "new-2"...
class StoredEngine final : public InteractionEngine {
 public:
  explicit StoredEngine(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

  std::function<void()> on_open;   // runs inside open_chat, before the session is read
  std::atomic<int> opens{0};
  bool turns = false;  // sessions are WritingSessions
  std::shared_ptr<interact::Links> linked;  // the links to other computers; none without
  // Makes the sessions, when set, from the stored record and its project.
  std::function<std::unique_ptr<ChatSession>(std::shared_ptr<store::Store>, SessionRecord, Project)> make_session;

  std::string display_name() const override { return "QIV"; }
  std::expected<std::unique_ptr<ChatSession>, std::string> first_chat_session() override {
    ChatOpening opening;
    opening.session = "first";
    return open_chat(opening);
  }
  std::expected<std::unique_ptr<ChatSession>, std::string> open_chat(const ChatOpening& opening) override {
    ++opens;
    if (on_open) std::exchange(on_open, nullptr)();
    SessionRecord record;
    if (opening.session) {
      auto stored = store::store_session_get(*store_, *opening.session);
      if (!stored || !*stored) return std::unexpected("no session " + *opening.session);
      auto read = SessionRecord::from_json(**stored);
      if (!read) return std::unexpected(read.error().message);
      record = std::move(*read);
    } else {
      record = SessionRecord::make("new-" + std::to_string(++made_), opening.project, CarryPolicy{}, std::nullopt);
      auto value = record.write_json();
      if (!value || !store::store_session_put(*store_, record.id, record.project, *value)) {
        return std::unexpected(std::string("cannot store a new session"));
      }
    }
    auto project = store::store_project_get(*store_, record.project);
    // A stored session whose project is gone stands in the opening's.
    if (project && !*project && opening.session && !opening.project.empty()) {
      project = store::store_project_get(*store_, opening.project);
    }
    if (!project || !*project) return std::unexpected("no project " + record.project);
    if (make_session) return make_session(store_, std::move(record), std::move(**project));
    if (turns) return std::make_unique<WritingSession>(store_, std::move(record), std::move(**project));
    return std::make_unique<StoredSession>(store_, std::move(record), std::move(**project));
  }
  std::vector<std::shared_ptr<const ChatCommand>> commands() const override { return {}; }
  void set_time_zone(const std::string&) override {}
  std::shared_ptr<interact::Links> links() const override { return linked; }

 private:
  std::shared_ptr<store::Store> store_;
  int made_ = 0;
};

// A host over a store holding project "Personal" and the stored sessions
// "first" (the current chat) and "other".
struct ChatFixture {
  qiv::testing::TempDir dir;
  std::shared_ptr<store::Store> store = [this] {
    auto s = store::store_open(dir.path() / "home");
    EXPECT_TRUE(s) << (s ? "" : s.error().full_text());
    return *s;
  }();
  Project project = [this] {
    Project p = Project::make("Personal", "");
    p.workspace = (dir.path() / "work").string();
    std::filesystem::create_directories(*p.workspace);
    EXPECT_TRUE(store::store_project_put(*store, p));
    return p;
  }();
  bool sessions_stored = [this] {
    for (const char* id : {"first", "other"}) put_session(id);
    return true;
  }();
  std::shared_ptr<StoredEngine> engine = std::make_shared<StoredEngine>(store);

  void put_session(const std::string& id, ExecutionMode mode = ExecutionMode::manual) {
    SessionRecord record = SessionRecord::make(id, project.id, CarryPolicy{}, std::nullopt);
    record.execution_mode = mode;
    auto value = record.write_json();
    ASSERT_TRUE(value);
    ASSERT_TRUE(store::store_session_put(*store, id, project.id, *value));
  }

  SessionRecord stored(const std::string& id) {
    auto value = store::store_session_get(*store, id);
    EXPECT_TRUE(value && *value);
    auto record = SessionRecord::from_json(**value);
    EXPECT_TRUE(record);
    return *record;
  }

  // Given to every host the fixture opens.
  std::function<void(const Project&)> project_changed;
  std::function<std::vector<Json>(Host&)> pending_attention;
  std::shared_ptr<connect::ApiKeyStore> api_keys;  // none: the host keeps no keys
  std::shared_ptr<connect::ModelAccountStore> model_accounts;  // none: it cannot save accounts

  std::shared_ptr<Host> open_host(CallRoutes routes = {}, ChatCallServices services = {}) {
    HostOptions options;
    options.engine = engine;
    options.api_keys = api_keys;
    options.model_accounts = model_accounts;
    options.dispatcher = method_dispatcher(std::move(services));
    options.project_changed = project_changed;
    options.pending_attention = pending_attention;
    options.routes = std::move(routes);
    // Each chat's questions reach the host's pending approvals.
    options.chat_opened = forward_chat_approvals();
    auto opened = Host::open(std::move(options), {});
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    return opened->host;
  }
};

}  // namespace qiv::ui::testing
