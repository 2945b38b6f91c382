// The chat calls on the interaction engine's own chat sessions.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "qiv/interact/turn/turn_control.hpp"
#include "qiv/model/backends/endpoints.hpp"
#include "qiv/model/backends/ollama.hpp"
#include "qiv/model/factory.hpp"
#include "qiv/model/mock.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/runtime/session/session.hpp"
#include "qiv/runtime/session/summary.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/records.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/testing/fake_http_server.hpp"
#include "qiv/testing/fake_ollama_service.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/chat/attention.hpp"
#include "qiv/ui/chat/chat_calls.hpp"
#include "qiv/ui/host/call_reads.hpp"
#include "qiv/ui/host/current_view.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/dispatch/real_engine_support.hpp"
#include "qiv/ui/error_test_support.hpp"
#include "qiv/ui/resources/resource_ref.hpp"

namespace qiv::ui {
namespace {

// Runs the chat calls on hosts whose chats are the engine's own sessions, and checks that answer,
// session and store agree. A test calls by method name, then reads the same fact another way: from
// the session under its lock, from the stored record, or from the host's current view. Locks are
// held in small blocks and let go before a call that needs the chat. Sent messages run as
// background turns, so tests wait for their end, at times with a model held at a gate. Environment
// variables that a test sets are unset again.
TEST(ChatCallsOnTheEngine, ModeAndTitleChangesReachTheSessionAndTheStore) {
  qiv::testing::TempDir dir;
  auto host = testing::open_engine_host(dir.path() / "ws");
  ASSERT_TRUE(host);
  const std::string session = host->chats().current()->session_id();

  // Made with revision 0 on a chat whose mode has not been changed yet. The new revision is taken
  // from the answer and compared with the stored one below, so no number is assumed.
  auto mode = host->call("execution_mode", Json{{"mode", "plan"}, {"revision", 0}}, {}, {});
  ASSERT_TRUE(mode) << mode.error();
  EXPECT_EQ((*mode)["execution_mode"], "plan");
  // The outer spaces go and the inner run of three becomes one, so "  My   chat " is kept as "My
  // chat".
  auto renamed = host->call("chat_rename", Json{{"session", session}, {"title", "  My   chat "}}, {}, {});
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ((*renamed)["session"]["title"], "My chat");

  // A title past the bound is refused in its words, not cut, and the
  // title stays.
  auto long_title = host->call("chat_rename", Json{{"session", session}, {"title", std::string(81, 't')}}, {}, {});
  ASSERT_FALSE(long_title);
  EXPECT_EQ(long_title.error().full_text(), "a chat's title is at most 80 characters, without control characters");

  auto stored = store::store_session_get(host->store(), session);
  ASSERT_TRUE(stored && *stored);
  auto record = SessionRecord::from_json(**stored);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->title, "My chat");
  EXPECT_EQ(record->execution_mode, ExecutionMode::plan);
  EXPECT_EQ(record->execution_mode_revision, (*mode)["execution_mode_revision"].get<std::uint64_t>());

  // Reads the store again at each use. A missing row gives the text "unreadable", which cannot be
  // mistaken for the null of a session that has no model stored.
  const auto stored_model = [&] {
    auto value = store::store_session_get(host->store(), session);
    return value && *value ? (**value).value("model", Json()) : Json("unreadable");
  };
  // A client that cannot be built changes nothing.
  const Json before = stored_model();
  // Holds the session's lock only while it reads, so that the model calls in between find the chat
  // free.
  const auto first_client = [&] {
    auto lock = host->chats().current()->lock_session({});
    return lock ? lock->session().first_model() : nullptr;
  };
  const auto old_client = first_client();
  // The script variable is not set yet, so building the mock client fails. The session must keep
  // its old client and the store its old value, which shows that nothing is replaced before the
  // new client exists.
  auto refused = host->call("model", Json{{"spec", "mock:x"}}, {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "missing credential: QIV_MOCK_SCRIPT");
  EXPECT_EQ(stored_model(), before);
  EXPECT_EQ(first_client(), old_client);

  // One scripted reply is enough, as no turn is run here: the file and the variable are needed
  // only while the call builds the client.
  std::ofstream(dir.path() / "script.json") << R"([{"content": "hi"}])";
  ::setenv("QIV_MOCK_SCRIPT", (dir.path() / "script.json").c_str(), 1);
  auto model = host->call("model", Json{{"spec", "mock:x"}}, {}, {});
  ::unsetenv("QIV_MOCK_SCRIPT");
  ASSERT_TRUE(model) << model.error();
  {
    auto lock = host->chats().current()->lock_session({});
    ASSERT_TRUE(lock);
    EXPECT_EQ((*model)["model"], lock->session().first_model()->label());
    EXPECT_NE(lock->session().first_model(), old_client);
  }
  // What is stored is the spec as it was asked for, while the answer above carries the label of
  // the client now in the session.
  EXPECT_EQ(stored_model(), "mock:x");
  // The mock plays its script whatever the name: the answer says so.
  EXPECT_EQ(model->value("notice", Json()), "mock has no model `x` and answers as `mock-script`");

  auto help = host->call("command", Json{{"line", "/help"}}, {}, {});
  ASSERT_TRUE(help) << help.error();
  EXPECT_FALSE((*help)["report"]["blocks"].empty());
  // An unknown command also answers with a block, in the tone `warning`, so a list that is not
  // empty would not prove that /help was understood.
  EXPECT_NE((*help)["report"]["blocks"][0].value("tone", ""), "warning") << help->dump();
  host->close();
}

// A model Ollama has not pulled is chosen all the same, and the answer says
// in words that the server lacks it; a tag it lists, or a name the present
// provider takes without a list, says nothing more.
TEST(ChatCallsOnTheEngine, AChosenOllamaModelTheServerLacksIsToldWithTheSummary) {
  qiv::testing::TempDir dir;
  // The service lists this one tag. OLLAMA_HOST, set next, points the back end at it, so every
  // other tag counts as not pulled.
  qiv::testing::FakeOllamaService ollama({"qwen3:8b"});
  ::setenv("OLLAMA_HOST", ollama.base_url().c_str(), 1);
  model::register_ollama_back_end();
  auto host = testing::open_engine_host(dir.path() / "ws");
  ASSERT_TRUE(host);
  // The order matters: the third spec names no provider and gets `ollama` from the model chosen
  // just before it. Its colon belongs to the tag, so `qwen3` is not taken for a provider. The
  // second spec separates provider and model by a space and is stored with a colon.
  const struct {
    const char* spec;
    const char* stored;
    std::optional<std::string> notice;
  } cases[] = {
      {"ollama:qwen3:4b", "ollama:qwen3:4b", "Ollama here has no model `qwen3:4b`; `ollama pull qwen3:4b` fetches it"},
      {"ollama qwen3:8b", "ollama:qwen3:8b", std::nullopt},
      // Now the present provider's: an Ollama tag without its provider.
      {"qwen3:4b", "ollama:qwen3:4b", "Ollama here has no model `qwen3:4b`; `ollama pull qwen3:4b` fetches it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    auto answer = host->call("model", Json{{"spec", c.spec}}, {}, {});
    ASSERT_TRUE(answer) << answer.error();
    // With nothing to tell, the field is missing and not null. Asking contains first turns that
    // into nullopt, so one comparison covers both kinds of row.
    EXPECT_EQ(answer->contains("notice") ? std::optional((*answer)["notice"].get<std::string>()) : std::nullopt,
              c.notice);
    auto value = store::store_session_get(host->store(), host->chats().current()->session_id());
    ASSERT_TRUE(value && *value);
    // The choice is stored in each case, also when the notice says that the server lacks the
    // model.
    EXPECT_EQ((**value).value("model", Json()), c.stored);
  }
  host->close();
  ::unsetenv("OLLAMA_HOST");
}

TEST(ChatCallsOnTheEngine, SessionCommandsAnswerOnTheEngine) {
  qiv::testing::TempDir dir;
  auto host = testing::open_engine_host(dir.path() / "ws");
  ASSERT_TRUE(host);
  // Expects each call to succeed, because commands answer their own errors inside the report. If
  // the call itself fails, an empty value is returned and the checks on it fail as well.
  const auto command = [&](std::string line) {
    auto reply = host->call("command", Json{{"line", std::move(line)}}, {}, {});
    EXPECT_TRUE(reply) << reply.error();
    return reply ? *reply : Json();
  };
  const Json help = command("/help");
  EXPECT_EQ(help["report"]["data"]["view"], "commands");
  ASSERT_EQ(help["report"]["data"]["value"][0].size(), 5u);  // help's own five keys
  const Json& blocks = help["report"]["blocks"];
  // Counted from the end, so that commands added to the list do not move it: the heading stands
  // just before the last block.
  EXPECT_EQ(blocks[blocks.size() - 2]["text"], "Keys");  // the host's key bindings close the list
  // Command names are matched with their case, so /Status is unknown although /status exists.
  EXPECT_EQ(print_json(command("/Status")["report"]),
            R"({"blocks":[{"type":"text","text":"Unknown command /Status. /help lists commands.","tone":"warning"}]})");
  {
    // A turn to trace, so that the argument is read.
    auto lock = host->chats().current()->lock_session({});
    ASSERT_TRUE(lock);
    // Adds the turn under the lock, which the end of this block releases before the next command
    // needs the session.
    testing::add_engine_turn(lock->session());
  }
  // Here the command is known and its argument is wrong, so the tone is `error`, not the `warning`
  // of an unknown command.
  EXPECT_EQ(print_json(command("/trace x")["report"]),
            R"({"blocks":[{"type":"text","text":"/trace: usage: /trace <n>","tone":"error"}]})");
  const Json status = command("/status");
  const Json& fields = status["report"]["blocks"][0]["fields"];
  // The fields are found by position, so a row added to /status or moved within it shifts the
  // index used below.
  ASSERT_EQ(fields.size(), 6u);
  EXPECT_TRUE(fields[3]["value"].get<std::string>().ends_with(" (next request)")) << fields[3];
  // The same summary the page's workspace view reads.
  const Json& summary = status["report"]["data"]["value"];
  EXPECT_EQ(summary["name"], "QIV");
  EXPECT_TRUE(summary.contains("execution_mode")) << summary;
  EXPECT_TRUE(summary.contains("execution_mode_revision")) << summary;
  // A budget that is not set shows as null; the key stays.
  EXPECT_EQ(command("/config")["report"]["data"]["value"]["context_budget"], nullptr);

  // The next message's words are measured as the turn would carry them.
  const Json alone = command("/context");
  EXPECT_EQ(alone["report"]["title"], "Context \u00b7 next request (preview)");
  const Json next = command("/context please summarise the quarterly report in three lines");
  const Json& measured = next["report"]["data"]["value"];
  // The measure already is that of the next request, so no separate `next_turn` goes with it.
  EXPECT_FALSE(measured.contains("next_turn"));
  // Only the direction is checked: the words after /context must add to the share of the task, by
  // whatever count the measure gives them.
  EXPECT_GT(measured["report"]["task"].get<std::uint32_t>(), alone["report"]["data"]["value"]["report"]["task"].get<std::uint32_t>());

  // The usage operation reads the same record, once the turn has settled.
  auto chat = host->chats().current();
  std::string project;
  {
    auto lock = chat->lock_session({});
    ASSERT_TRUE(lock);
    project = lock->session().project().id;
  }
  ResourceRef ref;
  // The reference names the runtime, the project and the session, so the project's id is first
  // read from the session under its lock.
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
  // Cleared before the result is asserted. A failing ASSERT leaves the test at once, and the turn,
  // which nothing here would end, would stay set.
  chat->set_running_turn(std::nullopt);
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error(), "usage updates when this turn finishes");
}

// A turn on a named endpoint where nothing listens ends in the program's
// words, naming the endpoint and its address and saying what to check,
// rather than in the HTTP client's.
TEST(ChatCallsOnTheEngine, ATurnOnAnEndpointNothingAnswersEndsInTheProgramsWords) {
  qiv::testing::TempDir dir;
  // Gives an address where connections fail. With the retries set to 0 just below, the first
  // failure ends the turn and the test does not sit through further attempts.
  qiv::testing::ClosedPort closed;
  ::setenv("QIV_MODEL_RETRIES", "0", 1);
  model::NamedEndpoint lab = model::named_endpoint_new("lab", closed.url("/v1"));
  lab.api_key = "lab-key";
  // The endpoint is stored first and installed next; only then can a client be created by the name
  // `lab`.
  ASSERT_TRUE(model::named_endpoint_upsert(std::move(lab)));
  model::install_named_endpoints();
  auto client = model::model_client_create("lab", std::string("qwen3"));
  ASSERT_TRUE(client) << client.error().message;
  auto host = testing::open_engine_host(dir.path() / "ws", {}, model::SharedClient(std::move(*client)));
  ASSERT_TRUE(host);
  auto sent = host->call("send", Json{{"text", "Say hello."}}, {}, {});
  ASSERT_TRUE(sent) << sent.error();
  Json turns;
  // The send answers as soon as the turn has started, so the failure shows up later, as
  // `unfinished` on the last turn of the transcript. A read that fails leaves `turns` as it was,
  // and the next round tries again.
  EXPECT_TRUE(qiv::testing::eventually([&] {
    auto read = host->call("transcript", Json::object(), {}, {});
    if (read) turns = *read;
    return turns.is_array() && !turns.empty() && turns.back().contains("unfinished");
  })) << turns.dump();
  ASSERT_TRUE(turns.is_array() && !turns.empty());
  EXPECT_EQ(turns.back().value("unfinished", Json()),
            "Did not finish: provider: The endpoint `lab` is not running at " + closed.url("/v1") +
                "; check that its server is started and that its address in Models is right");
  host->close();
  // The endpoint and the variable do not belong to the host, so closing it does not take them
  // back; later tests in this process would meet them.
  model::named_endpoint_remove("lab");
  ::unsetenv("QIV_MODEL_RETRIES");
}

// A model whose every answer waits at a gate the test opens.
class GatedClient final : public model::ModelClient {
 public:
  // Counts the request, wakes wait_asked, then sleeps until the gate opens or a stop is requested.
  // The result of the wait is not looked at, so a stopped request returns the same reply as one
  // let through.
  model::ReplyResult ask(std::string_view, model::Messages, model::Tools, std::stop_token stop) const override {
    std::unique_lock lock(mutex_);
    ++asked_;
    changed_.notify_all();
    changed_.wait(lock, stop, [this] { return open_; });
    return model::ModelReply{.text = "Done.", .tool_calls = {}, .usage = {}};
  }
  std::string label() const override { return "gated"; }
  std::string spec() const override { return "gated:m"; }

  // True as soon as one request has come, including one made before this call, since the count
  // does not go down. After 30 seconds it gives false, so a turn that never reaches the model
  // fails the test and does not hang it.
  bool wait_asked() const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return asked_ > 0; });
  }
  // May come before the first request: the flag is kept under the mutex, so a later request sees
  // it and does not sleep. One call serves a whole test.
  void open() const {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  // Guards the count and the flag. Like them it is mutable, because ask is const and still has to
  // record the request.
  mutable std::mutex mutex_;
  // The `_any` kind is needed for the wait that takes a stop token; std::condition_variable has no
  // such overload.
  mutable std::condition_variable_any changed_;
  mutable int asked_ = 0;
  mutable bool open_ = false;
};

// The view after each turn opens the conversation the turn has just moved on,
// reading only what the turn added: what it finds (the research summary's
// turns and transcript) is what opening the stored conversation afresh
// finds, as the turns carried whole fold into gists and with a change of the
// chat's mode between two turns.
TEST(ChatCallsOnTheEngine, TheViewAfterEachTurnFindsWhatAFreshOpeningFinds) {
  qiv::testing::TempDir dir;
  auto model = std::make_shared<GatedClient>();
  // Opened before the first turn, so the five turns run through without being held.
  model->open();
  auto host = testing::open_engine_host(dir.path() / "ws", {}, model);
  ASSERT_TRUE(host);
  auto chat = host->chats().current();
  for (int turn = 0; turn < 5; ++turn) {
    SCOPED_TRACE("turn " + std::to_string(turn));
    // By now three turns, numbers 0 to 2, are stored. The mode has not changed before this, so the
    // call again passes revision 0.
    if (turn == 3) {
      auto mode = host->call("execution_mode", Json{{"mode", "plan"}, {"revision", 0}}, {}, {});
      ASSERT_TRUE(mode) << mode.error();
    }
    auto sent = host->call("send", Json{{"text", "Say done, " + std::to_string(turn) + "."}}, {}, {});
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_TRUE(qiv::testing::eventually([&] {
      // Both conditions are needed: the turn can be over before the view holds its summary. After
      // turn 0 the view must count 1, after turn 4 it must count 5. One copy of the view is taken
      // per round, so the checks read the same snapshot.
      const auto view = host->current_view();
      return !chat->running_turn().has_value() && view && view->research &&
             view->research->turns == static_cast<std::uint32_t>(turn + 1);
    }));
    auto stored = store::store_session_get(host->store(), chat->session_id());
    ASSERT_TRUE(stored && *stored);
    auto record = SessionRecord::from_json(**stored);
    ASSERT_TRUE(record);
    // Built from the stored record alone, so it shares nothing with the session that the host has
    // been carrying forward turn by turn.
    auto fresh = runtime::session::session_open(host->store(), *record);
    ASSERT_TRUE(fresh) << fresh.error().message();
    auto expected = runtime::session::research_context_summary_build(host->store(), *fresh);
    ASSERT_TRUE(expected) << expected.error().message();
    const auto view = host->current_view();
    ASSERT_TRUE(view && view->research);
    // Compared apart from the whole summary, so that a failure shows the two token counts.
    EXPECT_EQ(view->research->transcript_tokens, expected->transcript_tokens);
    EXPECT_EQ(*view->research, *expected);
  }
  host->close();
}

TEST(ChatCallsOnTheEngine, UsageWaitsForTheTurnHeldAtTheGateAndReadsItOnceItEnds) {
  qiv::testing::TempDir dir;
  auto model = std::make_shared<GatedClient>();
  auto host = testing::open_engine_host(dir.path() / "ws", {}, model);
  ASSERT_TRUE(host);
  auto chat = host->chats().current();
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
  // Once the model has been asked, the turn is surely running, and it stays so while the gate is
  // shut. Without this wait the usage call could come too early to prove anything.
  ASSERT_TRUE(model->wait_asked());
  auto held = usage();
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), "usage updates when this turn finishes");

  model->open();
  // Opening the gate only lets the reply go. Usage is refused until the chat has dropped its
  // running turn, so the test waits for that and not for the reply.
  ASSERT_TRUE(qiv::testing::eventually([&] { return !chat->running_turn().has_value(); }));
  auto settled = usage();
  ASSERT_TRUE(settled) << settled.error();
  EXPECT_EQ((*settled)["running"], false);
  EXPECT_EQ((*settled)["usage"]["turns"], 1);
  host->close();
}

TEST(ChatCallsOnTheEngine, WaitingReachesTheHostsAttentionList) {
  qiv::testing::TempDir dir;
  std::shared_ptr<orchestrate::Orchestrator> orch;
  // Runs while the host is being set up, since the source of waiting items has to be among its
  // options. The orchestrator is kept outside so that the test can write into its store and
  // project.
  auto host = testing::open_engine_host(dir.path() / "ws", [&](interact::InteractionConfig& config, HostOptions& options) {
    options.pending_attention = host_pending_work_attention;
    orch = testing::demo_orchestrator(config);
  });
  ASSERT_TRUE(host);
  ASSERT_TRUE(orch);
  store::Store& store = orch->store();
  const std::string project = orch->project().id;
  const auto command = [&](std::string line) {
    auto reply = host->call("command", Json{{"line", std::move(line)}}, {}, {});
    EXPECT_TRUE(reply) << reply.error();
    return reply ? (*reply)["report"] : Json();
  };
  EXPECT_EQ(print_json(command("/waiting")),
            R"({"blocks":[{"type":"text","text":"Nothing is waiting for you.","tone":"muted"}]})");

  // A failed task is written as a record, without running one; the list of waiting work is read
  // from such records.
  orchestrate::TaskRecord failed;
  failed.id = "t-failed";
  failed.project = project;
  failed.owner = "coder";
  failed.objective = "Sum the column";
  failed.state = orchestrate::TaskState::failed;
  failed.error = "the column is empty";
  // Milliseconds since the epoch. The same number is the last part of the mark's key below.
  failed.finished_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  ASSERT_TRUE(store::store_record_put(store, orchestrate::kTaskRecordKind, failed.id, project, failed.write_json()));

  const Json listed = command("/waiting");
  EXPECT_EQ(listed["title"], "Waiting for you");
  ASSERT_EQ(listed["blocks"][0]["rows"].size(), 1u) << listed;
  // Opening it shows the task's error and clears it: the store holds the mark.
  const Json opened = command("/waiting 1");
  EXPECT_EQ(opened["blocks"][1]["text"], "the column is empty") << opened;
  // The key joins the kind, the task and the time it finished, as in
  // failed/t-failed/1893456000000. The same task finishing at another time would have another key,
  // so this mark would not stand for it.
  const std::string mark = "failed/t-failed/" + std::to_string(*failed.finished_ms);
  auto marked = store::store_record_get(store, "attention_cleared", mark);
  ASSERT_TRUE(marked);
  // Two questions: the assertion before this says that the store could be read, this one that the
  // mark is there.
  EXPECT_TRUE(marked->has_value());
  // Clearing emptied the list, so the number that worked a moment ago is answered with a sentence
  // and does not open the old item again.
  EXPECT_EQ(command("/waiting 1")["blocks"][0]["text"],
            "Item 1 is no longer waiting. /waiting lists what waits now.");
  host->close();
}

// A command's refusal names the command once, then the refusal as the part
// that made it words it: the store's rule, the command's own usage.
TEST(ChatCallsOnTheEngine, ACommandsRefusalNamesTheCommandOnce) {
  qiv::testing::TempDir dir;
  auto host = testing::open_engine_host(dir.path() / "ws");
  ASSERT_TRUE(host);
  // Gives a different text for a failed call, for a report of another shape and for the refusal
  // itself, so the first two can match no expected sentence and show up in the failure message.
  const auto refusal = [&](const std::string& line) {
    auto reply = host->call("command", Json{{"line", line}}, {}, {});
    if (!reply) return "call refused: " + reply.error().full_text();
    const Json& blocks = (*reply)["report"]["blocks"];
    if (blocks.size() != 1 || blocks[0].value("tone", "") != "error") return "not one error: " + print_json(blocks);
    return blocks[0].value("text", std::string());
  };
  // The long texts lie one byte past their limits: a topic of 129 where 128 are allowed, a
  // correction of 2001 where 2000 are. `accept` without an id is answered like an unknown id.
  // `Forget` with a capital is no subcommand, so it gets the whole usage.
  const struct {
    std::string line;
    std::string said;
  } cases[] = {
      {"/memory forget x", "/memory: memory not found in this project"},
      {"/memory show nope", "/memory: memory not found in this project"},
      {"/memory accept", "/memory: memory not found in this project"},
      {"/memory remember " + std::string(129, 't') + " | x", "/memory: topic must be one line of 1 to 128 bytes without |"},
      {"/memory remember Build | " + std::string(2001, 'c'), "/memory: correction must contain 1 to 2000 bytes"},
      {"/memory remember Build", "/memory: Use /memory remember topic | correction"},
      {"/memory Forget x",
       "/memory: Use /memory, /memory show id, /memory remember topic | correction, /memory replace id | correction, "
       "/memory accept id, /memory reject id, or /memory forget id"},
      {"/disconnect nope", "/disconnect: this app connects no accounts"},
      {"/folder /nonexistent/qiv-nowhere", "/folder: /nonexistent/qiv-nowhere is not a folder"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.line), c.said) << c.line;
  host->close();
}

TEST(ChatCallsOnTheEngine, CommandsThatMoveTheChatAreFollowedByTheHost) {
  qiv::testing::TempDir dir;
  auto host = testing::open_engine_host(dir.path() / "ws");
  ASSERT_TRUE(host);
  const auto command = [&](std::string line) {
    auto reply = host->call("command", Json{{"line", std::move(line)}}, {}, {});
    EXPECT_TRUE(reply) << reply.error();
    return reply ? *reply : Json();
  };
  const auto summaries_after = [&](std::uint64_t seq) {
    std::vector<Json> out;
    // If the events cannot be read, this gives no summaries, and the check that some were
    // published fails.
    for (const auto& event : host->event_hub().events_after(seq).value_or(std::vector<HostEvent>{})) {
      if (event->value("kind", "") == "summary") out.push_back((*event)["summary"]);
    }
    return out;
  };
  const std::string before = host->chats().current()->session_id();
  // Noted before the command, so that the summaries found later are those it caused and not those
  // from the opening.
  const std::uint64_t seq = host->event_hub().session_events("").seq;
  const Json made = command("/new");
  const std::string now = host->chats().current()->session_id();
  ASSERT_NE(now, before);
  EXPECT_EQ(made["report"]["blocks"][0]["text"], "new session " + now.substr(0, 8));
  const auto published = summaries_after(seq);
  ASSERT_FALSE(published.empty());
  // The last summary is the one that must show the new chat; how many came before it is left open.
  EXPECT_EQ(published.back()["session"]["id"], now);
  auto stored = store::store_session_get(host->store(), now);
  // The new session has a stored row already, before any message was sent in it.
  ASSERT_TRUE(stored && *stored);

  EXPECT_EQ(command("/project elsewhere")["report"]["blocks"][0]["text"], "now in project elsewhere");
  // The host's own scope has to follow a move made by a command, as it does after a call.
  EXPECT_EQ(chat_resource_scope(*host)["project"]["name"], "elsewhere");
  EXPECT_NE(host->chats().current()->session_id(), now);
  host->close();
}

TEST(ChatCallsOnTheEngine, AnIdleChatsContextIsMeasuredWithoutAModel) {
  qiv::testing::TempDir dir;
  auto host = testing::open_engine_host(dir.path() / "ws");
  ASSERT_TRUE(host);
  const std::string session = host->chats().current()->session_id();

  // A session that never ran a turn: the preview of its next request.
  auto preview = host->call("chat_context", Json{{"session", session}}, {}, {});
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ((*preview)["source"], "preview");
  EXPECT_GT((*preview)["total"].get<std::uint32_t>(), 0u);
  EXPECT_FALSE(preview->contains("next_turn"));
  // The page's call and the chat's own call must agree in full while the chat is idle.
  EXPECT_EQ(host->call("context", Json::object(), {}, {}).value(), *preview);

  // With a last request kept: that request, and the next one's measure.
  runtime::ContextReport last;
  last.step = 4;
  last.role = "reason";
  last.total = 1234;
  last.budget = 9000;
  {
    auto lock = host->chats().current()->lock_session({});
    ASSERT_TRUE(lock);
    testing::set_engine_last_request(lock->session(), last);
    // The page reads the host's snapshot, which a turn's end refreshes.
    host->refresh_chat_view(*host->chats().current(), lock->session());
  }
  auto kept = host->call("context", Json::object(), {}, {});
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ((*kept)["source"], "last_request");
  EXPECT_EQ((*kept)["total"], 1234);
  EXPECT_EQ((*kept)["step"], 4);
  // The conversation has not grown: only the record of a last request was set. The next request
  // therefore measures the same as the first preview.
  EXPECT_EQ((*kept)["next_turn"], (*preview)["total"]);

  // A turn that has made no request yet has no context of its own: the
  // chat call says so, the page keeps the snapshot's.
  auto control = interact::TurnControl::make();
  RunningTurn running{"go", control->steer, control->cancel};
  // The running turn needs this link as well as the steer queue and cancel scope it was built
  // from: through it the chat call finds the requests the turn has reported.
  running.control = control;
  host->chats().current()->set_running_turn(std::move(running));
  EXPECT_EQ(host->call("chat_context", Json{{"session", session}}, {}, {}).error(), "no context yet");
  EXPECT_EQ(host->call("context", Json::object(), {}, {}).value(), *kept);
  // Stands for the turn's first request. From here the turn has a context of its own, and the chat
  // call answers its total, 1234, where it had just refused.
  control->note_event(runtime::event::Context{last});
  EXPECT_EQ(host->call("chat_context", Json{{"session", session}}, {}, {}).value()["total"], 1234);
  host->chats().current()->set_running_turn(std::nullopt);
  host->close();
}

// The page's context of an idle chat is measured when it is read: what the
// session took in since its snapshot was made (no refresh followed) shows
// at once, and becomes the snapshot's.
TEST(ChatCallsOnTheEngine, AnIdleChatsContextIsMeasuredAgainWhenThePageReadsIt) {
  qiv::testing::TempDir dir;
  auto host = testing::open_engine_host(dir.path() / "ws");
  ASSERT_TRUE(host);
  auto before = host->call("context", Json::object(), {}, {});
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ((*before)["source"], "preview");

  {
    auto lock = host->chats().current()->lock_session({});
    ASSERT_TRUE(lock);
    testing::set_engine_last_request(lock->session(),
                                     runtime::ContextReport{.step = 3, .role = "reason", .total = 2468, .budget = 9000});
  }
  auto now = host->call("context", Json::object(), {}, {});
  ASSERT_TRUE(now) << now.error();
  EXPECT_EQ((*now)["source"], "last_request");
  EXPECT_EQ((*now)["total"], 2468);
  // Taken after the read, since the read is what puts the new measure into the view. A view
  // fetched earlier would still hold the preview.
  const auto kept = host->current_view();
  ASSERT_TRUE(kept && kept->context);
  EXPECT_EQ(*now, rec::write_value(*kept->context));
  host->close();
}

// The page's first read of the context, made at once, answers the
// opening's measure of the idle chat: what a measure of the chat itself
// answers.
TEST(ChatCallsOnTheEngine, TheFirstContextReadIsTheOpeningsMeasureOfTheIdleChat) {
  qiv::testing::TempDir dir;
  auto host = testing::open_engine_host(dir.path() / "ws");
  ASSERT_TRUE(host);
  // No other call comes before it, so the answer rests on what the opening measured.
  auto first = host->call("context", Json::object(), {}, {});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["source"], "preview");
  auto measured = host->call("chat_context", Json{{"session", host->chats().current()->session_id()}}, {}, {});
  ASSERT_TRUE(measured) << measured.error();
  EXPECT_EQ(*first, *measured);
  host->close();
}

// The page's context and usage of the chat in front of the person come
// from the host's snapshot: a call holding that chat (as a long command
// does) holds up neither, and what they answer is the snapshot swapped in
// last.
TEST(ChatCallsOnTheEngine, ThePagesContextAndUsageReadTheSnapshotWithoutWaitingForTheChat) {
  qiv::testing::TempDir dir;
  auto host = testing::open_engine_host(dir.path() / "ws");
  ASSERT_TRUE(host);
  auto chat = host->chats().current();
  ResourceRef ref;
  ref.location = {host->runtime_id(), host->current_view()->project.id, chat->session_id()};
  ref.kind = ResourceKind::project;
  // The host and the reference are captured by value, because the lambda also runs on another
  // thread.
  const auto usage = [host, ref] {
    return host->call("resource", Json{{"ref", rec::write_value(ref)}, {"operation", {{"kind", "usage"}, {"input", nullptr}}}},
                      {}, {});
  };
  const auto context = [host] { return host->call("context", Json::object(), {}, {}); };
  auto before = context();
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ((*before)["source"], "preview");

  runtime::ContextReport last;
  last.step = 2;
  last.role = "reason";
  last.total = 4321;
  last.budget = 9000;
  // Declared outside the locked block on purpose. The destructor of a future from std::async waits
  // for its task; inside the block it would wait with the chat still locked, and a read that needs
  // the chat could then never finish.
  decltype(std::async(std::launch::async, context)) read_context;
  decltype(std::async(std::launch::async, usage)) read_usage;
  bool answered = false;
  {
    auto lock = chat->lock_session({});
    ASSERT_TRUE(lock);
    testing::set_engine_last_request(lock->session(), last);
    // Swaps in the new snapshot before the reads start, so both must find 4321 and not the
    // preview.
    host->refresh_chat_view(*chat, lock->session());
    read_context = std::async(std::launch::async, context);
    read_usage = std::async(std::launch::async, usage);
    // Decided while the chat is still locked: a read that needs the lock cannot be ready. The
    // result is only noted here and checked once the lock is gone, so a failure is reported and
    // does not hang.
    answered = read_context.wait_for(std::chrono::seconds(10)) == std::future_status::ready &&
               read_usage.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }
  EXPECT_TRUE(answered) << "a read waited for the chat";
  const auto now = host->current_view();
  ASSERT_TRUE(now && now->context && now->builtins);
  auto seen = read_context.get();
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_EQ((*seen)["source"], "last_request");
  EXPECT_EQ((*seen)["total"], 4321);
  // Nothing refreshed the view after the reads, so the answer must equal the context still held in
  // it.
  EXPECT_EQ(*seen, rec::write_value(*now->context));
  auto counted = read_usage.get();
  ASSERT_TRUE(counted) << counted.error();
  EXPECT_EQ((*counted)["usage"], rec::write_value(*now->builtins));
  EXPECT_EQ((*counted)["running"], false);
  host->close();
}

// A running turn's context on the page is its latest request, counted
// with what the snapshot's research summary found in the store (the turns
// kept so far); the chat call of another runtime counts nothing.
TEST(ChatCallsOnTheEngine, ARunningTurnsContextCountsWhatTheSnapshotsResearchFound) {
  qiv::testing::TempDir dir;
  auto model = std::make_shared<GatedClient>();
  model->open();
  auto host = testing::open_engine_host(dir.path() / "ws", {}, model);
  ASSERT_TRUE(host);
  auto chat = host->chats().current();
  auto sent = host->call("send", Json{{"text", "Say done."}}, {}, {});
  ASSERT_TRUE(sent) << sent.error();
  // The real turn has to be over before one is set by hand on the same chat.
  ASSERT_TRUE(qiv::testing::eventually([&] { return !chat->running_turn().has_value(); }));
  const auto kept = host->current_view();
  ASSERT_TRUE(kept && kept->research);
  ASSERT_EQ(kept->research->turns, 1u);

  auto control = interact::TurnControl::make();
  RunningTurn running{"go", control->steer, control->cancel};
  running.control = control;
  chat->set_running_turn(std::move(running));
  runtime::ContextReport last;
  last.step = 1;
  last.role = "reason";
  last.total = 777;
  last.budget = 9000;
  // The snapshot does not know this request; it reaches the page through the control of the
  // running turn.
  control->note_event(runtime::event::Context{last});
  auto shown = host->call("context", Json::object(), {}, {});
  auto asked = host->call("chat_context", Json{{"session", chat->session_id()}}, {}, {});
  // Both answers were taken while the turn was set. It is cleared before they are asserted, so
  // that a failure cannot leave it behind.
  chat->set_running_turn(std::nullopt);
  ASSERT_TRUE(shown) << shown.error();
  ASSERT_TRUE(asked) << asked.error();
  EXPECT_EQ((*shown)["total"], 777);
  EXPECT_EQ((*shown)["excluded"][0]["label"], "Transcript");
  // The same request is described in two ways: the page adds the one turn that its snapshot found
  // stored, while the chat call has no such summary at hand and says 0.
  EXPECT_TRUE((*shown)["excluded"][0]["detail"].get<std::string>().starts_with("1 turn stored"))
      << (*shown)["excluded"][0];
  EXPECT_TRUE((*asked)["excluded"][0]["detail"].get<std::string>().starts_with("0 turns stored"))
      << (*asked)["excluded"][0];
  host->close();
}

}  // namespace
}  // namespace qiv::ui
