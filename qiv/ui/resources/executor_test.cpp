#include "qiv/ui/resources/executor.hpp"

#include <cstdio>
#include <fstream>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/ui/host/test_support.hpp"
#include "qiv/ui/resources/services.hpp"

namespace qiv::ui {
namespace {

using orchestrate::AgentSpec;
using orchestrate::Orchestrator;
using orchestrate::TaskSpec;
using testing::FakeSession;
using testing::HostFixture;
using testing::SessionParts;

Json json(std::string_view text) { return parse_json(text).value(); }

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
  std::expected<std::unique_ptr<ChatSession>, std::string> first_chat_session(
      std::shared_ptr<ChatEventSink> sink) override {
    return wrap(inner_->first_chat_session(std::move(sink)));
  }
  std::expected<std::unique_ptr<ChatSession>, std::string> open_chat(const ChatOpening& opening,
                                                                     std::shared_ptr<ChatEventSink> sink) override {
    return wrap(inner_->open_chat(opening, std::move(sink)));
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
  std::expected<void, std::string> cancel_task(Orchestrator&, std::string task) override {
    if (hold_cancel) (*hold_cancel)->wait();
    if (task == "missing") return std::unexpected("no task `" + task + "`");
    cancelled = true;
    cancel_ended->set();
    return {};
  }
  std::expected<void, std::string> retry_task(Orchestrator&, std::string) override { return {}; }
};

class ResourceExecutorTest : public ::testing::Test, protected HostFixture {
 protected:
  void SetUp() override {
    engine->parts.project.workspace = (dir.path() / "notes").string();
    project = engine->parts.project;
    ASSERT_TRUE(store::store_project_put(*store, project));
  }

  void open_host(bool with_orchestrator) {
    std::shared_ptr<Orchestrator> orch;
    if (with_orchestrator) {
      orchestrate::OrchestratorConfig config;
      config.project = project;
      config.store = store;
      auto opened = Orchestrator::open(std::move(config));
      ASSERT_TRUE(opened) << opened.error().full_text();
      orch = std::move(*opened);
    }
    HostOptions o;
    o.engine = std::make_shared<OrchEngine>(engine, orch);
    auto services = std::make_shared<ResourceServices>();
    services->agent_tasks = ops;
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
};

TEST_F(ResourceExecutorTest, TheFrameRefusesInItsOrder) {
  open_host(false);
  ASSERT_TRUE(store::store_session_put(*store, "stored-chat", project.id, Json{{"project", project.id}}));
  ASSERT_TRUE(store::store_session_put(*store, "elsewhere", "other", Json{{"project", "other"}}));
  ASSERT_TRUE(store::store_session_put(*store, "no-project", project.id, Json{{"title", "x"}}));

  auto with = [&](auto change, ResourceKind kind = ResourceKind::project) {
    ResourceRef r = ref(kind);
    change(r);
    return r;
  };
  const auto project_route = ResourceAuthority{ProjectAuthority{"route-1"}};
  struct Case {
    std::string name;
    ResourceRef ref;
    ResourceOperationKind op;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"kind before all", with([](ResourceRef& r) { r.location.runtime = "other"; }, ResourceKind::terminal),
       ResourceOperationKind::state, "operation State is not valid for Terminal"},
      {"another runtime, whatever the authority",
       with([&](ResourceRef& r) { r.location.runtime = "other"; r.authority = project_route; r.location.session = ""; },
            ResourceKind::terminal),
       ResourceOperationKind::subscribe, "that resource belongs to another runtime"},
      {"no opening chat", with([](ResourceRef& r) { r.location.session = ""; }), ResourceOperationKind::workspace,
       "the resource has no opening chat"},
      {"unknown chat", with([](ResourceRef& r) { r.location.session = "nobody"; }), ResourceOperationKind::workspace,
       "there is no chat `nobody` here"},
      {"stored chat without a project", with([](ResourceRef& r) { r.location.session = "no-project"; }),
       ResourceOperationKind::workspace, "there is no chat `no-project` here"},
      {"chat of another project", with([](ResourceRef& r) { r.location.session = "elsewhere"; }),
       ResourceOperationKind::workspace, "the resource's project does not match its chat"},
      {"file of another project without an agent",
       with([](ResourceRef& r) { r.location.session = "elsewhere"; }, ResourceKind::file),
       ResourceOperationKind::files, "the resource's project does not match its chat"},
      {"route of another project",
       with([](ResourceRef& r) { r.location.project = "gone"; r.location.session = ""; r.authority = ProjectAuthority{"route-1"}; },
            ResourceKind::terminal),
       ResourceOperationKind::subscribe, "that route belongs to another project"},
      {"route on a file", with([&](ResourceRef& r) { r.authority = project_route; }, ResourceKind::file),
       ResourceOperationKind::subscribe, "that project route is not a Terminal"},
      {"route naming a chat", with([&](ResourceRef& r) { r.authority = project_route; }, ResourceKind::terminal),
       ResourceOperationKind::subscribe, "a project route cannot name a chat"},
      {"ended route",
       with([](ResourceRef& r) { r.location.session = ""; r.authority = ProjectAuthority{"route-9"}; },
            ResourceKind::terminal),
       ResourceOperationKind::subscribe, "that project Terminal route ended"},
      {"unbound route with an id",
       with([](ResourceRef& r) { r.location.session = ""; r.id = "t1"; r.authority = ProjectAuthority{"route-1"}; },
            ResourceKind::terminal),
       ResourceOperationKind::subscribe, "that route belongs to another Terminal"},
      {"unbound route without an id",
       with([](ResourceRef& r) { r.location.session = ""; r.authority = ProjectAuthority{"route-1"}; },
            ResourceKind::terminal),
       ResourceOperationKind::subscribe, "ok {}"},
      {"closed chat through its stored session", with([](ResourceRef& r) { r.location.session = "stored-chat"; }),
       ResourceOperationKind::workspace, "operation Workspace is not built yet"},
      {"open chat", ref(ResourceKind::project), ResourceOperationKind::board, "operation Board is not built yet"},
  };
  host->resources().routes.lock()->emplace(
      "route-1", ProjectRoute{host->runtime_id(), project.id, ResourceKind::terminal, "", 0});
  host->resources().routes.lock()->emplace("route-2",
                                           ProjectRoute{"elsewhere", project.id, ResourceKind::terminal, "", 0});
  for (const auto& c : cases) EXPECT_EQ(outcome(run(c.ref, c.op)), c.outcome) << c.name;

  ResourceRef foreign_route = with(
      [](ResourceRef& r) { r.location.session = ""; r.authority = ProjectAuthority{"route-2"}; }, ResourceKind::terminal);
  EXPECT_EQ(outcome(run(foreign_route, ResourceOperationKind::subscribe)), "that route belongs to another runtime");
  host->resources().routes.lock()->at("route-2") =
      ProjectRoute{host->runtime_id(), project.id, ResourceKind::file, "", 0};
  EXPECT_EQ(outcome(run(foreign_route, ResourceOperationKind::subscribe)),
            "that route belongs to another resource kind");
  host->resources().routes.lock()->at("route-2") =
      ProjectRoute{host->runtime_id(), "unstored", ResourceKind::terminal, "", 0};
  foreign_route.location.project = "unstored";
  EXPECT_EQ(outcome(run(foreign_route, ResourceOperationKind::subscribe)), "there is no project `unstored` here");
}

TEST_F(ResourceExecutorTest, AFileIsReachedThroughTheConversationOfAnAgentWorkingInAChildProject) {
  open_host(false);
  std::filesystem::create_directories(dir.path() / "notes");
  Project child = Project::make("helper", "");
  child.parent = project.id;
  ASSERT_TRUE(store::store_project_put(*store, child));
  ASSERT_TRUE(store::store_session_put(*store, "agent-chat", child.id, Json{{"project", child.id}}));
  ResourceRef file = ref(ResourceKind::file);
  file.location.session = "agent-chat";

  EXPECT_EQ(outcome(run(file, ResourceOperationKind::subscribe)), "the resource's project does not match its chat");

  const Json agent = {{"name", "helper"}, {"project", project.id}, {"scope", child.id}, {"state", "idle"}};
  ASSERT_TRUE(store::store_record_put(*store, "orch_agent", project.id + "/helper", project.id, agent));
  EXPECT_EQ(outcome(run(file, ResourceOperationKind::subscribe)), "ok {}");
  // The registry project is the agent's own.
  EXPECT_EQ(host->resources().registry.subscribers({ResourceKind::file, child.id, "*"}), std::vector{file});

  // A terminated agent, or a conversation of work, reaches nothing.
  Json ended = agent;
  ended["state"] = "terminated";
  ASSERT_TRUE(store::store_record_put(*store, "orch_agent", project.id + "/helper", project.id, ended));
  EXPECT_EQ(outcome(run(file, ResourceOperationKind::subscribe)), "the resource's project does not match its chat");
  ASSERT_TRUE(store::store_record_put(*store, "orch_agent", project.id + "/helper", project.id, agent));
  ASSERT_TRUE(store::store_session_put(*store, "agent-chat", child.id,
                                       Json{{"project", child.id}, {"work_item", "w1"}}));
  EXPECT_EQ(outcome(run(file, ResourceOperationKind::subscribe)), "the resource's project does not match its chat");
  // Any other kind is refused even with the agent.
  ResourceRef terminal = file;
  terminal.kind = ResourceKind::terminal;
  EXPECT_EQ(outcome(run(terminal, ResourceOperationKind::subscribe)), "the resource's project does not match its chat");
}

TEST_F(ResourceExecutorTest, SubscribeKeysByIdOrStarAndUnsubscribeLeavesEveryKey) {
  open_host(false);
  std::vector<ResourceRef> closed_views;
  host->resources().close_file_views = [&](const ResourceRef& r) { closed_views.push_back(r); };
  const ResourceRef all_files = ref(ResourceKind::file);
  const ResourceRef one_terminal = ref(ResourceKind::terminal, "t7");

  EXPECT_EQ(outcome(run(all_files, ResourceOperationKind::subscribe)), "ok {}");
  EXPECT_EQ(outcome(run(all_files, ResourceOperationKind::subscribe)), "ok {}");
  EXPECT_EQ(outcome(run(one_terminal, ResourceOperationKind::subscribe)), "ok {}");
  auto& registry = host->resources().registry;
  const ResourceKey star{ResourceKind::file, project.id, "*"};
  const ResourceKey t7{ResourceKind::terminal, project.id, "t7"};
  EXPECT_EQ(registry.subscribers(star), std::vector{all_files});
  EXPECT_EQ(registry.subscribers(t7), std::vector{one_terminal});

  EXPECT_EQ(outcome(run(all_files, ResourceOperationKind::unsubscribe)), "ok {}");
  EXPECT_TRUE(registry.subscribers(star).empty());
  EXPECT_TRUE(registry.has_key(star));
  EXPECT_EQ(registry.subscribers(t7), std::vector{one_terminal});
  EXPECT_EQ(closed_views, std::vector{all_files});

  EXPECT_EQ(outcome(run(one_terminal, ResourceOperationKind::unsubscribe)), "ok {}");
  EXPECT_TRUE(registry.subscribers(t7).empty());
  EXPECT_EQ(closed_views.size(), 1u);  // a terminal owns no file views
  EXPECT_EQ(outcome(run(ref(ResourceKind::process, "never"), ResourceOperationKind::unsubscribe)), "ok {}");
}

TEST_F(ResourceExecutorTest, AGoneFolderAnswersTheEnginesError) {
  open_host(false);
  Project child = Project::make("child", "");
  child.parent = project.id;
  ASSERT_TRUE(store::store_project_put(*store, child));
  ResourceRef r = ref(ResourceKind::project);
  r.location.project = child.id;
  ASSERT_TRUE(store::store_session_put(*store, "child-chat", child.id, Json{{"project", child.id}}));
  r.location.session = "child-chat";
  // The parent's recorded folder was never made.
  EXPECT_EQ(outcome(run(r, ResourceOperationKind::state)), "io: " + (dir.path() / "notes").string() + " is not there");
}

TEST_F(ResourceExecutorTest, ThePagesResourceCallReadsItsParameters) {
  open_host(false);
  const Json r = rec::write_value(ref(ResourceKind::file));
  EXPECT_EQ(outcome(host->call("resource", Json{{"ref", r}, {"operation", {{"kind", "subscribe"}}}}, {}, {})),
            "ok {}");
  EXPECT_EQ(outcome(host->call("resource", Json{{"operation", {{"kind", "subscribe"}}}}, {}, {})),
            "invalid type: null, expected struct ResourceRef");
  EXPECT_EQ(outcome(host->call("resource", Json{{"ref", r}, {"operation", {{"kind", "nope"}}}}, {}, {})).substr(0, 40),
            "unknown variant `nope`, expected one of ");
}

std::string sha256sum_of(const std::filesystem::path& file) {
  const std::string command = "sha256sum '" + file.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "";
  char buffer[65] = {};
  const std::size_t got = std::fread(buffer, 1, 64, pipe);
  pclose(pipe);
  return std::string(buffer, got);
}

TEST_F(ResourceExecutorTest, RequestKeysAreTheSha256OfTheCompactLocationAndRequest) {
  open_host(false);
  const ResourceLocation at{"r1", "p1", "s1"};
  struct Case {
    std::string key;
    std::string prefix;
    std::string text;
  };
  const std::vector<Case> cases = {
      {creation_key(at, "req-1"), "chat-create:", R"([{"runtime":"r1","project":"p1","session":"s1"},"req-1"])"},
      {chat_turn_key(at, "req-1", std::nullopt), "chat-turn:",
       R"([{"runtime":"r1","project":"p1","session":"s1"},"req-1",null])"},
      {chat_turn_key(at, "ré\"q", std::string("th-1")), "chat-turn:",
       R"([{"runtime":"r1","project":"p1","session":"s1"},"ré\"q","th-1"])"},
  };
  for (const auto& c : cases) {
    const auto file = dir.write("key.txt", c.text);
    EXPECT_EQ(c.key, c.prefix + sha256sum_of(file)) << c.text;
  }
}

TEST_F(ResourceExecutorTest, AgentArmsNeedAChatWithAnOrchestrator) {
  open_host(false);
  EXPECT_EQ(outcome(run(ref(ResourceKind::project), ResourceOperationKind::submit_task, json(R"({"task":{}})"))),
            "this app runs a single agent");
  ResourceRef stored_elsewhere = ref(ResourceKind::project);
  stored_elsewhere.location.session = "gone";
  EXPECT_EQ(outcome(run(stored_elsewhere, ResourceOperationKind::create_agent)), "there is no chat `gone` here");
}

TEST_F(ResourceExecutorTest, CreateAgentChecksItsRequestAndSpecLimits) {
  open_host(true);
  const std::string at128(128, 'r');
  const std::string name64(64, 'n');
  std::string role500;
  for (int i = 0; i < 500; ++i) role500 += "é";
  auto input = [](std::optional<Json> request, std::string name, std::string role) {
    Json in = {{"spec", {{"name", std::move(name)}, {"role", std::move(role)}}}};
    if (request) in["request_id"] = std::move(*request);
    return in;
  };
  struct Case {
    Json input;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {input(at128, name64, role500), "ok"},
      {input(at128 + "r", "a", "b"), "a creation request is required"},
      {input("", "a", "b"), "a creation request is required"},
      {input(Json(7), "a", "b"), "a creation request is required"},
      {input(std::nullopt, "a", "b"), "a creation request is required"},
      {input("x", name64 + "n", "b"), "name or role is too long"},
      {input("x", "a", role500 + "é"), "name or role is too long"},
      {Json{{"request_id", "x"}}, "invalid type: null, expected struct AgentSpec"},
  };
  for (const auto& c : cases) {
    auto answer = run(ref(ResourceKind::project), ResourceOperationKind::create_agent, c.input);
    EXPECT_EQ(answer ? "ok" : answer.error(), c.outcome) << print_json(c.input);
  }
  ASSERT_EQ(ops->creation_keys.size(), 1u);
  EXPECT_EQ(ops->creation_keys[0], creation_key(here(), at128));
}

TEST_F(ResourceExecutorTest, SubmitTaskFormsAndChecksInOrder) {
  open_host(true);
  const ResourceRef r = ref(ResourceKind::project);
  struct Case {
    std::string input;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {R"({"task":{"objective":"go"},"agent":"a"})", R"(ok {"task":"t-plain"})"},
      {R"({"task":{"objective":"go","budget":{}},"agent":"a"})", R"(ok {"task":"t-plain"})"},
      {R"({"task":{"objective":"go"}})", "no agent named ``"},
      {R"({"agent":"a"})", "invalid type: null, expected struct TaskSpec"},
      {R"({"request_id":null,"task":{"objective":"go"}})", "a bounded message request is required"},
      {R"({"request_id":3,"task":{"objective":"go"}})", "a bounded message request is required"},
      {R"({"request_id":"","task":{"objective":"go"}})", "a bounded message request is required"},
      {R"({"request_id":"q","task":"go"})", "a chat turn needs an objective"},
      {R"({"request_id":"q","task":{"objective":"go","after":[]}})",
       "idempotent chat turns accept only objective, context, thread and images"},
      {R"({"request_id":"q","task":{"objective":" \t "}})", "a task needs an objective"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(run(r, ResourceOperationKind::submit_task, json(c.input))), c.outcome) << c.input;
  EXPECT_TRUE(ops->turns.empty());
}

TEST_F(ResourceExecutorTest, ARepeatedChatTurnNamesItsTaskAndAnotherThreadAnother) {
  open_host(true);
  const ResourceRef r = ref(ResourceKind::project);
  auto submit = [&](std::string_view input) { return outcome(run(r, ResourceOperationKind::submit_task, json(input))); };
  const std::string first = submit(R"({"request_id":"q1","agent":"a","task":{"objective":"go"}})");
  EXPECT_EQ(first, R"(ok {"task":"t-1"})");
  EXPECT_EQ(submit(R"({"request_id":"q1","agent":"a","task":{"objective":"go"}})"), first);
  EXPECT_EQ(submit(R"({"request_id":"q1","agent":"a","task":{"objective":"go","thread":"th"}})"),
            R"(ok {"task":"t-2"})");
  ASSERT_EQ(ops->turns.size(), 3u);
  EXPECT_EQ(ops->turns[0].second, chat_turn_key(here(), "q1", std::nullopt));
  EXPECT_EQ(ops->turns[2].second, chat_turn_key(here(), "q1", std::string("th")));
}

TEST_F(ResourceExecutorTest, ASlowCancelAnswersStoppingAndStillEnds) {
  open_host(true);
  const ResourceRef r = ref(ResourceKind::project);
  std::latch release(1);
  ops->hold_cancel = &release;
  host->resources().cancel_wait = std::chrono::milliseconds(0);
  EXPECT_EQ(outcome(run(r, ResourceOperationKind::cancel_task, Json{{"task", "t1"}})), R"(ok {"stopping":true})");
  EXPECT_FALSE(ops->cancelled);
  release.count_down();
  ASSERT_TRUE(ops->cancel_ended->wait({}));
  EXPECT_TRUE(ops->cancelled);

  ops->hold_cancel.reset();
  host->resources().cancel_wait = std::chrono::hours(1);
  EXPECT_EQ(outcome(run(r, ResourceOperationKind::cancel_task, Json{{"task", "t1"}})), "ok {}");
  EXPECT_EQ(outcome(run(r, ResourceOperationKind::cancel_task, Json{{"task", "missing"}})), "no task `missing`");
  EXPECT_EQ(outcome(run(r, ResourceOperationKind::retry_task, Json{{"task", "t1"}})), "ok {}");
}

}  // namespace
}  // namespace qiv::ui
