// The chat calls on the interaction engine's own chat sessions.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "qiv/interact/turn/turn_control.hpp"
#include "qiv/model/mock.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/chat/attention.hpp"
#include "qiv/ui/chat/chat_calls.hpp"
#include "qiv/ui/dispatch/dispatcher.hpp"
#include "qiv/ui/chat/held_open.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/host/interaction_adapter.hpp"
#include "qiv/ui/host/interaction_session.hpp"
#include "qiv/ui/resources/resource_ref.hpp"
#include "qiv/ui/resources/services.hpp"

namespace qiv::ui {
namespace {

// A host on the interaction engine over a workspace in `dir`; `adjust` may
// add to the engine's configuration and the host's options.
// `model` answers the chat's turns (none: a mock that answers nothing).
using Adjust = std::function<void(interact::InteractionConfig&, HostOptions&)>;
std::shared_ptr<Host> open_engine_host(const qiv::testing::TempDir& dir, const Adjust& adjust = {},
                                       model::SharedClient model = nullptr) {
  static const model::MapEnvironment env;
  sdk::QivBuilder builder(env);
  if (!model) model = std::make_shared<model::MockClient>(model::MockSetup{});
  builder.workspace(dir.path() / "ws").provider(std::move(model));
  auto built = std::move(builder).build();
  EXPECT_TRUE(built.has_value()) << built.error().text();
  if (!built) return nullptr;
  interact::InteractionConfig config;
  config.name = "QIV";
  config.with_runtime(sdk::AgentRuntime(std::make_shared<const sdk::QivRuntime>(std::move(*built))));
  HostOptions options;
  options.dispatcher = method_dispatcher();
  if (adjust) adjust(config, options);
  options.engine = std::make_shared<InteractionAdapter>(std::move(config), interact::OpenOptions{}, ApprovalRouteMaker{});
  auto opened = Host::open(std::move(options), {});
  EXPECT_TRUE(opened.has_value()) << opened.error();
  return opened ? opened->host : nullptr;
}

TEST(ChatCallsOnTheEngine, ModeAndTitleChangesReachTheSessionAndTheStore) {
  qiv::testing::TempDir dir;
  auto host = open_engine_host(dir);
  ASSERT_TRUE(host);
  const std::string session = host->current_chat()->session_id();

  auto mode = host->call("execution_mode", Json{{"mode", "plan"}, {"revision", 0}}, {}, {});
  ASSERT_TRUE(mode) << mode.error();
  EXPECT_EQ((*mode)["execution_mode"], "plan");
  auto renamed = host->call("chat_rename", Json{{"session", session}, {"title", "  My   chat "}}, {}, {});
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ((*renamed)["session"]["title"], "My chat");

  auto stored = store::store_session_get(host->store(), session);
  ASSERT_TRUE(stored && *stored);
  auto record = SessionRecord::from_json(**stored);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->title, "My chat");
  EXPECT_EQ(record->execution_mode, ExecutionMode::plan);
  EXPECT_EQ(record->execution_mode_revision, (*mode)["execution_mode_revision"].get<std::uint64_t>());

  const auto stored_model = [&] {
    auto value = store::store_session_get(host->store(), session);
    return value && *value ? (**value).value("model", Json()) : Json("unreadable");
  };
  // A client that cannot be built changes nothing.
  const Json before = stored_model();
  const auto first_client = [&] {
    auto lock = host->current_chat()->lock_session({});
    return lock ? lock->session().first_model() : nullptr;
  };
  const auto old_client = first_client();
  auto refused = host->call("model", Json{{"spec", "mock:x"}}, {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "missing credential: QIV_MOCK_SCRIPT");
  EXPECT_EQ(stored_model(), before);
  EXPECT_EQ(first_client(), old_client);

  std::ofstream(dir.path() / "script.json") << R"([{"content": "hi"}])";
  ::setenv("QIV_MOCK_SCRIPT", (dir.path() / "script.json").c_str(), 1);
  auto model = host->call("model", Json{{"spec", "mock:x"}}, {}, {});
  ::unsetenv("QIV_MOCK_SCRIPT");
  ASSERT_TRUE(model) << model.error();
  {
    auto lock = host->current_chat()->lock_session({});
    ASSERT_TRUE(lock);
    EXPECT_EQ((*model)["model"], lock->session().first_model()->label());
    EXPECT_NE(lock->session().first_model(), old_client);
  }
  EXPECT_EQ(stored_model(), "mock:x");

  auto help = host->call("command", Json{{"line", "/help"}}, {}, {});
  ASSERT_TRUE(help) << help.error();
  EXPECT_FALSE((*help)["report"]["blocks"].empty());
  EXPECT_NE((*help)["report"]["blocks"][0].value("tone", ""), "warning") << help->dump();
  host->close();
}

TEST(ChatCallsOnTheEngine, SessionCommandsAnswerOnTheEngine) {
  qiv::testing::TempDir dir;
  auto host = open_engine_host(dir);
  ASSERT_TRUE(host);
  const auto command = [&](std::string line) {
    auto reply = host->call("command", Json{{"line", std::move(line)}}, {}, {});
    EXPECT_TRUE(reply) << reply.error();
    return reply ? *reply : Json();
  };
  const Json help = command("/help");
  EXPECT_EQ(help["report"]["data"]["view"], "commands");
  ASSERT_EQ(help["report"]["data"]["value"][0].size(), 5u);  // help's own five keys
  const Json& blocks = help["report"]["blocks"];
  EXPECT_EQ(blocks[blocks.size() - 2]["text"], "Keys");  // the host's key bindings close the list
  EXPECT_EQ(print_json(command("/Status")["report"]),
            R"({"blocks":[{"type":"text","text":"Unknown command /Status. /help lists commands.","tone":"warning"}]})");
  {
    // A turn to trace, so that the argument is read.
    auto lock = host->current_chat()->lock_session({});
    ASSERT_TRUE(lock);
    dynamic_cast<InteractionSession&>(lock->session()).engine().turns().emplace_back();
  }
  EXPECT_EQ(print_json(command("/trace x")["report"]),
            R"({"blocks":[{"type":"text","text":"/trace: usage: /trace <n>","tone":"error"}]})");
  const Json status = command("/status");
  const Json& fields = status["report"]["blocks"][0]["fields"];
  ASSERT_EQ(fields.size(), 6u);
  EXPECT_TRUE(fields[3]["value"].get<std::string>().ends_with(" (next request)")) << fields[3];
  // The same summary the page's workspace view reads.
  const Json& summary = status["report"]["data"]["value"];
  EXPECT_EQ(summary["name"], "QIV");
  EXPECT_TRUE(summary.contains("execution_mode")) << summary;
  EXPECT_TRUE(summary.contains("execution_mode_revision")) << summary;
  EXPECT_EQ(command("/config")["report"]["data"]["value"]["context_budget"], nullptr);

  // The next message's words are measured as the turn would carry them.
  const Json alone = command("/context");
  EXPECT_EQ(alone["report"]["title"], "Context \u00b7 next request (preview)");
  const Json next = command("/context please summarise the quarterly report in three lines");
  const Json& measured = next["report"]["data"]["value"];
  EXPECT_FALSE(measured.contains("next_turn"));
  EXPECT_GT(measured["report"]["task"].get<std::uint32_t>(), alone["report"]["data"]["value"]["report"]["task"].get<std::uint32_t>());

  // The usage operation reads the same record, once the turn has settled.
  auto chat = host->current_chat();
  std::string project;
  {
    auto lock = chat->lock_session({});
    ASSERT_TRUE(lock);
    project = lock->session().project().id;
  }
  ResourceRef ref;
  ref.location = {host->runtime_id(), project, chat->session_id()};
  ref.kind = ResourceKind::project;
  const auto usage = [&] {
    return host->call("resource", Json{{"ref", rec::write_value(ref)}, {"operation", {{"kind", "usage"}, {"input", nullptr}}}},
                      {}, {});
  };
  auto idle = usage();
  ASSERT_TRUE(idle) << idle.error();
  EXPECT_EQ((*idle)["running"], false);
  EXPECT_EQ((*idle)["usage"]["turns"], 1);  // the turn traced above
  EXPECT_EQ((*idle)["usage"]["model"], command("/usage")["report"]["data"]["value"]["model"]);
  chat->set_running_turn(
      RunningTurn{"go", std::make_shared<runtime::harness::SteerQueue>(), runtime::CancelScope::make()});
  auto running = usage();
  chat->set_running_turn(std::nullopt);
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error(), "usage updates when this turn finishes");
}

// A model whose every answer waits at a gate the test opens.
class GatedClient final : public model::ModelClient {
 public:
  model::ReplyResult ask(std::string_view, model::Messages, model::Tools, std::stop_token stop) const override {
    std::unique_lock lock(mutex_);
    ++asked_;
    changed_.notify_all();
    changed_.wait(lock, stop, [this] { return open_; });
    return model::ModelReply{.text = "Done.", .tool_calls = {}, .usage = {}};
  }
  std::string label() const override { return "gated"; }
  std::string spec() const override { return "gated:m"; }

  bool wait_asked() const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return asked_ > 0; });
  }
  void open() const {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  mutable int asked_ = 0;
  mutable bool open_ = false;
};

TEST(ChatCallsOnTheEngine, UsageWaitsForTheTurnHeldAtTheGateAndReadsItOnceItEnds) {
  qiv::testing::TempDir dir;
  auto model = std::make_shared<GatedClient>();
  auto host = open_engine_host(dir, {}, model);
  ASSERT_TRUE(host);
  auto chat = host->current_chat();
  std::string project;
  {
    auto lock = chat->lock_session({});
    ASSERT_TRUE(lock);
    project = lock->session().project().id;
  }
  ResourceRef ref;
  ref.location = {host->runtime_id(), project, chat->session_id()};
  ref.kind = ResourceKind::project;
  const auto usage = [&] {
    return host->call("resource", Json{{"ref", rec::write_value(ref)}, {"operation", {{"kind", "usage"}, {"input", nullptr}}}},
                      {}, {});
  };

  auto sent = host->call("send", Json{{"text", "Say done."}}, {}, {});
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_TRUE(model->wait_asked());
  auto held = usage();
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), "usage updates when this turn finishes");

  model->open();
  ASSERT_TRUE(qiv::testing::eventually([&] { return !chat->running_turn().has_value(); }));
  auto settled = usage();
  ASSERT_TRUE(settled) << settled.error();
  EXPECT_EQ((*settled)["running"], false);
  EXPECT_EQ((*settled)["usage"]["turns"], 1);
  host->close();
}

TEST(ChatCallsOnTheEngine, WaitingReachesTheHostsAttentionList) {
  qiv::testing::TempDir dir;
  std::shared_ptr<store::Store> store;
  std::string project;
  auto host = open_engine_host(dir, [&](interact::InteractionConfig& config, HostOptions& options) {
    options.pending_attention = host_pending_work_attention;
    const sdk::AgentRuntime& runtime = *config.runtime;
    store = runtime.store();
    auto made = runtime.create_project("demo", "");
    ASSERT_TRUE(made) << made.error().message();
    project = made->id;
    orchestrate::OrchestratorConfig orch;
    orch.project = *made;
    orch.store = store;
    orch.models = std::make_shared<orchestrate::testing::ScriptedModels>();
    auto opened = orchestrate::Orchestrator::open(std::move(orch));
    ASSERT_TRUE(opened) << opened.error().message;
    config.orchestrator = std::move(*opened);
  });
  ASSERT_TRUE(host);
  const auto command = [&](std::string line) {
    auto reply = host->call("command", Json{{"line", std::move(line)}}, {}, {});
    EXPECT_TRUE(reply) << reply.error();
    return reply ? (*reply)["report"] : Json();
  };
  EXPECT_EQ(print_json(command("/waiting")),
            R"({"blocks":[{"type":"text","text":"Nothing is waiting for you.","tone":"muted"}]})");

  orchestrate::TaskRecord failed;
  failed.id = "t-failed";
  failed.project = project;
  failed.owner = "coder";
  failed.objective = "Sum the column";
  failed.state = orchestrate::TaskState::failed;
  failed.error = "the column is empty";
  failed.finished_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  ASSERT_TRUE(store::store_record_put(*store, orchestrate::kTaskRecordKind, failed.id, project, failed.write_json()));

  const Json listed = command("/waiting");
  EXPECT_EQ(listed["title"], "Waiting for you");
  ASSERT_EQ(listed["blocks"][0]["rows"].size(), 1u) << listed;
  // Opening it shows the task's error and clears it: the store holds the mark.
  const Json opened = command("/waiting 1");
  EXPECT_EQ(opened["blocks"][1]["text"], "the column is empty") << opened;
  const std::string mark = "failed/t-failed/" + std::to_string(*failed.finished_ms);
  auto marked = store::store_record_get(*store, "attention_cleared", mark);
  ASSERT_TRUE(marked);
  EXPECT_TRUE(marked->has_value());
  EXPECT_EQ(command("/waiting 1")["blocks"][0]["text"],
            "Item 1 is no longer waiting. /waiting lists what waits now.");
  host->close();
}

TEST(ChatCallsOnTheEngine, CommandsThatMoveTheChatAreFollowedByTheHost) {
  qiv::testing::TempDir dir;
  auto host = open_engine_host(dir);
  ASSERT_TRUE(host);
  const auto command = [&](std::string line) {
    auto reply = host->call("command", Json{{"line", std::move(line)}}, {}, {});
    EXPECT_TRUE(reply) << reply.error();
    return reply ? *reply : Json();
  };
  const auto summaries_after = [&](std::uint64_t seq) {
    std::vector<Json> out;
    for (const auto& event : host->event_hub().events_after(seq).value_or(std::vector<HostEvent>{})) {
      if (event->value("kind", "") == "summary") out.push_back((*event)["summary"]);
    }
    return out;
  };
  const std::string before = host->current_chat()->session_id();
  const std::uint64_t seq = host->event_hub().session_events("").seq;
  const Json made = command("/new");
  const std::string now = host->current_chat()->session_id();
  ASSERT_NE(now, before);
  EXPECT_EQ(made["report"]["blocks"][0]["text"], "new session " + now.substr(0, 8));
  const auto published = summaries_after(seq);
  ASSERT_FALSE(published.empty());
  EXPECT_EQ(published.back()["session"]["id"], now);
  auto stored = store::store_session_get(host->store(), now);
  ASSERT_TRUE(stored && *stored);

  EXPECT_EQ(command("/project elsewhere")["report"]["blocks"][0]["text"], "now in project elsewhere");
  EXPECT_EQ(host->chat_resource_scope()["project"]["name"], "elsewhere");
  EXPECT_NE(host->current_chat()->session_id(), now);
  host->close();
}

TEST(ChatCallsOnTheEngine, AnIdleChatsContextIsMeasuredWithoutAModel) {
  qiv::testing::TempDir dir;
  auto host = open_engine_host(dir);
  ASSERT_TRUE(host);
  const std::string session = host->current_chat()->session_id();

  // A session that never ran a turn: the preview of its next request.
  auto preview = host->call("chat_context", Json{{"session", session}}, {}, {});
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ((*preview)["source"], "preview");
  EXPECT_GT((*preview)["total"].get<std::uint32_t>(), 0u);
  EXPECT_FALSE(preview->contains("next_turn"));
  EXPECT_EQ(host->call("context", Json::object(), {}, {}).value(), *preview);

  // With a last request kept: that request, and the next one's measure.
  runtime::ContextReport last;
  last.step = 4;
  last.role = "reason";
  last.total = 1234;
  last.budget = 9000;
  {
    auto lock = host->current_chat()->lock_session({});
    ASSERT_TRUE(lock);
    dynamic_cast<InteractionSession&>(lock->session()).engine().last_request() = last;
  }
  auto kept = host->call("context", Json::object(), {}, {});
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ((*kept)["source"], "last_request");
  EXPECT_EQ((*kept)["total"], 1234);
  EXPECT_EQ((*kept)["step"], 4);
  EXPECT_EQ((*kept)["next_turn"], (*preview)["total"]);

  // A turn that has made no request yet has no context.
  auto control = interact::TurnControl::make();
  RunningTurn running{"go", control->steer, control->cancel};
  running.control = control;
  host->current_chat()->set_running_turn(std::move(running));
  EXPECT_EQ(host->call("context", Json::object(), {}, {}).error(), "no context yet");
  control->note_event(runtime::event::Context{last});
  EXPECT_EQ(host->call("chat_context", Json{{"session", session}}, {}, {}).value()["total"], 1234);
  host->current_chat()->set_running_turn(std::nullopt);
  host->close();
}

// A command that opens the session its argument names.
class OpenCommand final : public interact::ChatCommand {
 public:
  std::string name() const override { return "peek"; }
  std::string summary() const override { return "Open a session"; }
  std::expected<interact::Reply, std::string> run(interact::Interaction&, std::string_view args,
                                                   std::stop_token) const override {
    interact::Reply reply;
    reply.effect = interact::effect::Open{std::string(args)};
    return reply;
  }
};

// The holding runtime behind place "Studio", as the links reach it.
class HoldingRuntime final : public PlaceLinks, public HeldChatWait {
 public:
  std::mutex mutex;
  bool answering = true;
  std::vector<std::chrono::milliseconds> waits;
  std::vector<std::pair<std::string, Json>> calls;
  CallResult answer = std::unexpected(std::string("Studio did not answer in time"));

  std::vector<PlaceLink> snapshot() override {
    std::lock_guard lock(mutex);
    return {PlaceLink{"Studio", answering, false, "studio-runtime"}};
  }
  std::expected<Json, std::string> forward(const PlaceLink&, std::string_view method, Json params,
                                           std::chrono::seconds, std::stop_token) override {
    std::lock_guard lock(mutex);
    calls.emplace_back(std::string(method), std::move(params));
    return answer;
  }
  void wait_for_place(const PlaceLink&, std::chrono::milliseconds limit, std::stop_token) override {
    std::lock_guard lock(mutex);
    waits.push_back(limit);
  }
};

class HeldChatOpening : public ::testing::Test {
 protected:
  HeldChatOpening() {
    host = open_engine_host(dir, [this](interact::InteractionConfig& config, HostOptions& options) {
      config.commands.push_back(std::make_shared<OpenCommand>());
      options.resources = std::make_shared<ResourceServices>();
      options.resources->links = remote;
      options.resources->held_chats = remote;
    });
  }
  ~HeldChatOpening() override {
    if (host) host->close();
  }

  HeldChat held_of(std::string session, std::string project) {
    HeldChat held;
    held.session = std::move(session);
    held.place = "Studio";
    held.project = std::move(project);
    held.title = "old";
    held.turns = 2;
    EXPECT_TRUE(store_put_held_chat(host->store(), held));
    return held;
  }

  // The kinds of the events published since `seq`.
  std::vector<std::string> kinds_after(std::uint64_t seq) {
    std::vector<std::string> kinds;
    for (const auto& event : host->event_hub().events_after(seq).value_or(std::vector<HostEvent>{})) {
      kinds.push_back(event->value("kind", ""));
    }
    return kinds;
  }
  std::uint64_t seq() { return host->event_hub().session_events("").seq; }

  qiv::testing::TempDir dir;
  std::shared_ptr<HoldingRuntime> remote = std::make_shared<HoldingRuntime>();
  std::shared_ptr<Host> host;
};

TEST_F(HeldChatOpening, AnsweredReadIsMirroredAndUpdatesTheStoredRecord) {
  ASSERT_TRUE(host);
  const std::string project = host->current_chat()->view().project;
  const HeldChat held = held_of("remote-1", project);
  remote->answer = Json{{"summary", {{"session", {{"title", "New"}, {"turns", 3}}}}},
                        {"running", 5},
                        {"live", Json::object()},
                        {"approvals", Json::array({Json{{"id", 7}, {"title", "Write?"}, {"asked_ms", 5}, {"x", 1}},
                                                   Json{{"id", "q"}}})}};
  const auto before = seq();
  auto opened = host->call("command", Json{{"line", "/peek remote-1"}}, {}, {});
  ASSERT_TRUE(opened) << opened.error();

  // Without a held-chat view, the record as it was passed in.
  EXPECT_EQ(*opened, rec::try_write_value(held).value());
  EXPECT_EQ(host->current_held_chat(), "remote-1");
  EXPECT_EQ(remote->waits, std::vector<std::chrono::milliseconds>{std::chrono::seconds(5)});
  ASSERT_EQ(remote->calls.size(), 1u);
  EXPECT_EQ(remote->calls[0].first, "chat_read");
  EXPECT_EQ(remote->calls[0].second.dump(), R"({"session":"remote-1","limit":0})");
  // The project is the current one: no switch, one summary and the working list.
  EXPECT_EQ(kinds_after(before), (std::vector<std::string>{"summary", "working"}));

  auto mirror = host->held_chat_mirror("remote-1");
  ASSERT_TRUE(mirror);
  EXPECT_EQ(mirror->summary, (*remote->answer)["summary"]);
  EXPECT_FALSE(mirror->running);
  EXPECT_TRUE(mirror->live.empty());
  const auto current = host->chat_project();
  ASSERT_TRUE(current);
  ASSERT_EQ(mirror->approvals.size(), 2u);
  EXPECT_EQ(mirror->approvals[0], (Json{{"id", "Studio:7"},
                                        {"title", "Write?"},
                                        {"asked_ms", 5},
                                        {"remote_id", 7},
                                        {"session", "remote-1"},
                                        {"place", "Studio"},
                                        {"project", {{"id", project}, {"name", current->name}}}}));
  EXPECT_EQ(mirror->approvals[1]["id"], "Studio:q");
  EXPECT_EQ(mirror->approvals[1]["remote_id"], "q");
  EXPECT_GT(mirror->approvals[1]["asked_ms"].get<std::int64_t>(), 0);

  auto stored = store_get_held_chat(host->store(), "remote-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->title, "New");
  EXPECT_EQ(stored->turns, 3u);
}

TEST_F(HeldChatOpening, AnUnansweredReadStillOpensTheChatAndStoresNothing) {
  ASSERT_TRUE(host);
  HeldChat held = held_of("remote-2", host->current_chat()->view().project);
  held.spec = "mock:big";
  ASSERT_TRUE(store_put_held_chat(host->store(), held));
  auto opened = host->call("command", Json{{"line", "/peek remote-2"}}, {}, {});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, rec::try_write_value(held).value());
  EXPECT_EQ(host->current_held_chat(), "remote-2");
  EXPECT_FALSE(host->held_chat_mirror("remote-2"));
  EXPECT_EQ(store_get_held_chat(host->store(), "remote-2")->title, "old");
  ASSERT_EQ(remote->calls.size(), 1u);
  EXPECT_EQ(remote->calls[0].second.dump(), R"({"session":"remote-2","limit":0,"model":"mock:big"})");

  // A place that does not answer is not asked.
  remote->answering = false;
  ASSERT_TRUE(host->call("command", Json{{"line", "/peek remote-2"}}, {}, {}));
  EXPECT_EQ(host->current_held_chat(), "remote-2");

  // A session of this runtime is the page's to open: the reply as it is.
  const std::string local = host->current_chat()->session_id();
  auto reply = host->call("command", Json{{"line", "/peek " + local}}, {}, {});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["effect"], (Json{{"type", "open"}, {"text", local}})) << reply->dump();
  EXPECT_EQ(remote->calls.size(), 1u);
}

TEST_F(HeldChatOpening, AHeldChatOfAnotherProjectTakesTheWindowThere) {
  ASSERT_TRUE(host);
  const std::string home = host->current_chat()->view().project;
  auto other = host->call("switch_project", Json{{"name", "Other"}}, {}, {});
  ASSERT_TRUE(other) << other.error();
  const std::string other_id = host->current_chat()->view().project;
  ASSERT_NE(other_id, home);
  ASSERT_TRUE(host->call("open_project", Json{{"id", home}}, {}, {}));
  held_of("remote-3", other_id);
  remote->answer = Json{{"summary", {{"session", {{"title", "old"}, {"turns", 2}}}}}};

  const auto before = seq();
  ASSERT_TRUE(host->call("command", Json{{"line", "/peek remote-3"}}, {}, {}));
  EXPECT_EQ(host->current_chat()->view().project, other_id);
  EXPECT_EQ(host->current_held_chat(), "remote-3");
  EXPECT_EQ(kinds_after(before), (std::vector<std::string>{"summary", "working", "summary", "working"}));

  // A project that is gone here: the switch fails quietly, the chat opens.
  held_of("remote-4", "no-such-project");
  ASSERT_TRUE(host->call("command", Json{{"line", "/peek remote-4"}}, {}, {}));
  EXPECT_EQ(host->current_chat()->view().project, other_id);
  EXPECT_EQ(host->current_held_chat(), "remote-4");
}

}  // namespace
}  // namespace qiv::ui
