#include "qiv/ui/chat/chat_test_support.hpp"

#include "qiv/interact/interaction/engine.hpp"
#include "qiv/model/mock.hpp"
#include "qiv/sdk/runtime.hpp"
#include "qiv/interact/interaction/engine.hpp"
#include "qiv/ui/app/host_defaults.hpp"
#include "qiv/ui/host/engine.hpp"
#include "qiv/ui/dispatch/real_engine_support.hpp"
#include "qiv/ui/turns/chat_turn.hpp"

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

std::vector<NoteModel::Seen> NoteModel::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

model::ReplyResult NoteModel::ask(std::string_view system, model::Messages messages, model::Tools tools,
                                  std::stop_token stop) const {
  return ask_streamed(system, messages, tools, [](std::string_view) {}, std::move(stop));
}

model::ReplyResult NoteModel::ask_streamed(std::string_view, model::Messages messages, model::Tools,
                                           const model::TextSink& sink, std::stop_token) const {
  // A turn's first ask holds no reply of the model yet; the person's
  // message is its task.
  static constexpr std::string_view kTask = "== TASK ==\n";
  std::optional<std::string> task;
  for (const auto& message : messages) {
    if (message.role != model::ChatRole::user) {
      task.reset();
      break;
    }
    if (const auto at = message.content.rfind(kTask); at != std::string::npos) {
      task = message.content.substr(at + kTask.size());
    }
  }
  if (!task) {
    sink("done");
    return model::ModelReply{.text = "done", .tool_calls = {}, .usage = {}};
  }
  Seen seen{std::move(*task), {}};
  for (const auto& message : messages) {
    for (const auto& picture : message.pictures) {
      if (picture.bytes) seen.pictures.emplace_back(picture.bytes->begin(), picture.bytes->end());
    }
  }
  const std::string text = seen.task;
  {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(seen));
  }
  if (!writes_) {
    sink("done");
    return model::ModelReply{.text = "done", .tool_calls = {}, .usage = {}};
  }
  sink("Writing the note.");
  return model::ModelReply{
      .text = "Writing the note.",
      .tool_calls = {model::ToolCall{"c1", "files.write", Json{{"path", "note.md"}, {"text", text}}}},
      .usage = {}};
}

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
  if (!options.routes.begin_turn) options.routes.begin_turn = begin_chat_turn;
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
    if (on_open) std::exchange(on_open, nullptr)();
    forward(host, std::move(chat));
  };
  auto opened = Host::open(with_host_defaults(std::move(options)), {});
  EXPECT_TRUE(opened) << (opened ? std::string() : opened.error().full_text());
  return opened ? opened->host : nullptr;
}

}  // namespace qiv::ui::testing
