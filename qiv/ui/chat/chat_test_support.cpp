#include "qiv/ui/chat/chat_test_support.hpp"

#include <fstream>

#include "qiv/interact/interaction/engine.hpp"
#include "qiv/model/mock.hpp"
#include "qiv/runtime/events/harness_event.hpp"
#include "qiv/sdk/runtime.hpp"
#include "qiv/ui/host/interaction_adapter.hpp"
#include "qiv/ui/host/real_engine_support.hpp"

namespace qiv::ui::testing {

namespace {

void put_stored_session(store::Store& store, const Project& project, const std::string& id, ExecutionMode mode) {
  SessionRecord record = SessionRecord::make(id, project.id, CarryPolicy{}, std::nullopt);
  record.execution_mode = mode;
  auto value = record.write_json();
  ASSERT_TRUE(value);
  ASSERT_TRUE(store::store_session_put(store, id, project.id, *value));
}

SessionRecord stored_session(store::Store& store, const std::string& id) {
  auto value = store::store_session_get(store, id);
  EXPECT_TRUE(value && *value);
  if (!value || !*value) return {};
  auto record = SessionRecord::from_json(**value);
  EXPECT_TRUE(record);
  return record ? *record : SessionRecord{};
}

}  // namespace

HostOptions ChatHostSettings::host_options(std::shared_ptr<InteractionEngine> engine, CallRoutes routes,
                                           ChatCallServices services) const {
  HostOptions options;
  options.engine = std::move(engine);
  services.api_keys = api_keys;
  services.model_accounts = model_accounts;
  options.dispatcher = method_dispatcher(std::move(services));
  options.project_changed = project_changed;
  options.pending_attention = pending_attention;
  options.visit_runtime = visit_runtime;
  options.computers = computers;
  options.routes = std::move(routes);
  return options;
}

ChatFixture::ChatFixture() {
  rebuild_runtime({});
  if (!store) return;
  project = Project::make("Personal", "");
  project.workspace = (dir.path() / "work").string();
  std::filesystem::create_directories(*project.workspace);
  EXPECT_TRUE(store::store_project_put(*store, project));
  for (const char* id : {"first", "other"}) put_session(id);
}

ChatFixture::~ChatFixture() = default;

void ChatFixture::rebuild_runtime(const std::function<void(sdk::QivBuilder&)>& adjust) {
  static const model::MapEnvironment env{{"QIV_MOCK_DELAY_MS", "0"}};
  sdk::QivBuilder builder(env);
  builder.workspace(dir.path() / "home").provider(std::make_shared<model::MockClient>(model::MockSetup{}));
  if (adjust) adjust(builder);
  auto built = built_runtime(builder);
  if (!built) return;
  runtime_ = std::make_shared<sdk::AgentRuntime>(std::move(*built));
  store = runtime_->store();
}

std::shared_ptr<InteractionEngine> ChatFixture::next_engine() {
  if (!runtime_) return nullptr;
  interact::OpenOptions options;
  options.project = project.id;  // else the engine opens a project of its own name
  options.session = "first";
  engine = engine_on(*runtime_, std::move(options), configure);
  return engine;
}

void ChatFixture::put_session(const std::string& id, ExecutionMode mode) { put_stored_session(*store, project, id, mode); }

SessionRecord ChatFixture::stored(const std::string& id) { return stored_session(*store, id); }

std::shared_ptr<Host> ChatFixture::open_host(CallRoutes routes, ChatCallServices services) {
  HostOptions options = host_options(next_engine(), std::move(routes), std::move(services));
  // Each chat's questions reach the host's pending approvals.
  options.chat_opened = [this, forward = forward_chat_approvals()](const std::shared_ptr<Host>& host,
                                                                   std::weak_ptr<ChatHandle> chat) {
    ++opens;
    forward(host, std::move(chat));
  };
  auto opened = Host::open(std::move(options), {});
  EXPECT_TRUE(opened) << (opened ? std::string() : opened.error().full_text());
  return opened ? opened->host : nullptr;
}

StoredSession::StoredSession(std::shared_ptr<store::Store> store, SessionRecord record, Project project)
    : store_(std::move(store)),
      record_(std::move(record)),
      project_(std::move(project)),
      model_(std::make_shared<model::MockClient>(model::MockSetup{})) {}

std::expected<void, UiError> StoredSession::store_record(SessionRecord record) {
  auto value = record.write_json();
  if (!value) return std::unexpected(ui_refusal(value.error().message));
  if (auto put = store::store_session_put(*store_, record.id, record.project, *value); !put) {
    return std::unexpected(ui_error_message(std::move(put).error()));
  }
  record_ = std::move(record);
  return {};
}

void StoredSession::replace_project(Project project) { project_ = std::move(project); }

std::expected<std::string, UiError> StoredSession::change_model(std::string_view spec) {
  if (spec.starts_with("bad:")) return std::unexpected(ui_refusal("no provider `bad`"));
  SessionRecord record = record_;
  record.model = std::string(spec);
  if (auto stored = store_record(std::move(record)); !stored) return std::unexpected(stored.error());
  return std::string(spec);
}

WritingSession::WritingSession(std::shared_ptr<store::Store> store, SessionRecord record, Project project)
    : StoredSession(std::move(store), std::move(record), std::move(project)) {
  auto [route, pending] = interact::ApprovalRoute::open();
  route_ = std::move(route);
  approvals.emplace(std::move(pending));
}

std::optional<interact::PendingApprovals> WritingSession::take_approvals() {
  return std::exchange(approvals, std::nullopt);
}

ChatTurnOutcome WritingSession::run_turn(const TurnInput& message, const TurnPrompts&, interact::TurnControl& control,
                                         const TurnEventSink& sink) {
  namespace ev = runtime::event;
  const std::string& input = message.text;
  inputs.emplace_back(input);
  pictures.push_back(message.pictures.size());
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

std::optional<std::uint32_t> WritingSession::current_turn_index() const { return 0; }

StoredEngine::StoredEngine(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

std::string StoredEngine::display_name() const { return "QIV"; }

std::expected<std::unique_ptr<ChatSession>, UiError> StoredEngine::first_chat_session() {
  ChatOpening opening;
  opening.session = "first";
  return open_chat(opening);
}

std::expected<std::unique_ptr<ChatSession>, UiError> StoredEngine::open_chat(const ChatOpening& opening) {
  ++opens;
  if (on_open) std::exchange(on_open, nullptr)();
  SessionRecord record;
  if (opening.session) {
    auto stored = store::store_session_get(*store_, *opening.session);
    if (!stored || !*stored) return std::unexpected(ui_refusal("no session " + *opening.session));
    auto read = SessionRecord::from_json(**stored);
    if (!read) return std::unexpected(ui_refusal(read.error().message));
    record = std::move(*read);
  } else {
    record = SessionRecord::make("new-" + std::to_string(++made_), opening.project, CarryPolicy{}, std::nullopt);
    auto value = record.write_json();
    if (!value || !store::store_session_put(*store_, record.id, record.project, *value)) {
      return std::unexpected(ui_refusal("cannot store a new session"));
    }
  }
  auto project = store::store_project_get(*store_, record.project);
  // A stored session whose project is gone stands in the opening's.
  if (project && !*project && opening.session && !opening.project.empty()) {
    project = store::store_project_get(*store_, opening.project);
  }
  if (!project || !*project) return std::unexpected(ui_refusal("no project " + record.project));
  if (make_session) return make_session(store_, std::move(record), std::move(**project));
  if (turns) return std::make_unique<WritingSession>(store_, std::move(record), std::move(**project));
  return std::make_unique<StoredSession>(store_, std::move(record), std::move(**project));
}

std::vector<std::shared_ptr<const ChatCommand>> StoredEngine::commands() const { return {}; }
void StoredEngine::set_time_zone(const std::string&) {}
std::shared_ptr<interact::Links> StoredEngine::links() const { return linked; }

StoredChatFixture::StoredChatFixture() {
  auto s = store::store_open(dir.path() / "home");
  EXPECT_TRUE(s) << (s ? "" : s.error().full_text());
  store = *s;
  project = Project::make("Personal", "");
  project.workspace = (dir.path() / "work").string();
  std::filesystem::create_directories(*project.workspace);
  EXPECT_TRUE(store::store_project_put(*store, project));
  for (const char* id : {"first", "other"}) put_session(id);
  engine = std::make_shared<StoredEngine>(store);
}

void StoredChatFixture::put_session(const std::string& id, ExecutionMode mode) { put_stored_session(*store, project, id, mode); }

SessionRecord StoredChatFixture::stored(const std::string& id) { return stored_session(*store, id); }

std::shared_ptr<Host> StoredChatFixture::open_host(CallRoutes routes, ChatCallServices services) {
  HostOptions options = host_options(engine, std::move(routes), std::move(services));
  // Each chat's questions reach the host's pending approvals.
  options.chat_opened = forward_chat_approvals();
  auto opened = Host::open(std::move(options), {});
  EXPECT_TRUE(opened) << (opened ? std::string() : opened.error().full_text());
  return opened ? opened->host : nullptr;
}

}  // namespace qiv::ui::testing
