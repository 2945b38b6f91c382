// The device views over a real store, with the host's call answers given
// by the test (what the dispatcher would answer): which items reach which
// list and in what order, the fallbacks of absent members, and that a
// failing call fails the whole view.
#include "qiv/ui/devices/client/client_views.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <mutex>

#include "qiv/core/record.hpp"
#include "qiv/core/records/project.hpp"
#include "qiv/core/records/session.hpp"
#include "qiv/orchestrate/agent_tools/schedule_tools_test_support.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/ui/app/host_defaults.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/host/test_support.hpp"
#include "qiv/ui/host/turn_services.hpp"

namespace qiv::ui {
namespace {

using orchestrate::AgentState;
using orchestrate::TaskRecord;
using orchestrate::TaskState;

// Unwraps the parse with value(), so a mistyped literal stops the test at once instead of reaching
// a view as null, where the views' fallbacks could hide it.
Json json(std::string_view text) { return parse_json(text).value(); }

// The host's answers by method; a method without one fails.
class ScriptedCalls final : public CallDispatcher {
 public:
  // Answers are chosen by method alone. The params are only logged, so one chat_read answer serves
  // whichever chat a test opens, and a test that needs another answer swaps it between views.
  CallResult call(Host&, std::string_view method, const Json& params, std::stop_token) const override {
    // The lock covers the log and the lookup of concurrent calls. Tests edit answers directly
    // without it, so they may do that only while no view is running.
    std::lock_guard lock(mutex_);
    // Logged before the lookup, so a call that is about to fail for want of an answer is recorded
    // too. The method being const is why the log and the mutex are mutable.
    asked.push_back(std::string(method) + " " + print_json(params));
    const auto it = answers.find(std::string(method));
    if (it == answers.end()) return std::unexpected(std::string("no answer for ") + std::string(method));
    return it->second;
  }
  std::map<std::string, CallResult> answers;
  mutable std::vector<std::string> asked;

 private:
  mutable std::mutex mutex_;
};

// A test seeds the store and the scripted answers, calls open(), then runs views. The store and
// the engine come from HostFixture, and the host and the orchestrator share that one store, so
// records written here are what the views read.
class ClientViewsTest : public ::testing::Test, protected testing::HostFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store::store_project_put(*store, top));
    // These four answers are enough for the home and chats views to succeed with empty lists.
    // chat_read, places and projects have none, so a test of the chat, projects or computers view
    // must add its own.
    calls->answers = {{"hello", Json{{"seq", 42}}},
                      {"attention_all", Json{{"items", Json::array()}}},
                      {"working", Json::array()},
                      {"sessions", Json::array()}};
  }
  void TearDown() override {
    // The host is null when a test never opened it or opening failed, hence the check. Closing
    // here happens while the fixture's store, answers and orchestrator are still alive.
    if (host) host->close();
  }

  void open() {
    HostOptions options;
    options.engine = next_engine();
    options.dispatcher = calls;
    auto services = std::make_shared<ChatTurnServices>();
    services->project_orchestrator =
        [this](const Project& p) -> std::expected<std::shared_ptr<orchestrate::Orchestrator>, orchestrate::OrchError> {
      // A project other than top gets a null orchestrator as a success, not an error. The agents'
      // own context projects fall under this, since each has its own id.
      if (p.id != top.id) return nullptr;
      // The orchestrator is opened on the first request and kept in the fixture, so later requests
      // share that instance. If opening fails, orch stays null and the next request tries again.
      if (!orch) {
        orchestrate::OrchestratorConfig config;
        config.project = top;
        config.store = store;
        config.schedule_tools = orchestrate::testing::agent_schedule_tools();
        config.models = std::make_shared<orchestrate::testing::ScriptedModels>();
        auto opened = orchestrate::Orchestrator::open(std::move(config));
        if (!opened) return std::unexpected(std::move(opened).error());
        orch = *opened;
      }
      return orch;
    };
    options.turn_services = std::move(services);
    auto opened = Host::open(with_host_defaults(std::move(options)), {});
    ASSERT_TRUE(opened) << opened.error();
    host = opened->host;
  }

  // An agent of `top` working in a context of its own.
  void agent(const std::string& name, AgentState state = AgentState::idle,
             std::optional<std::string> session = std::nullopt, std::string model = "mock:demo",
             std::optional<std::string> spec_model = std::nullopt, std::uint64_t updated = 1'000) {
    // The context is a child project with an id of its own. Its id is kept in scopes so that a
    // test can store sessions inside it, which is how an agent gets conversations besides its main
    // one.
    Project scope = Project::make("Notes/" + name, "");
    scope.parent = top.id;
    ASSERT_TRUE(store::store_project_put(*store, scope));
    orchestrate::AgentRecord record;
    record.name = name;
    record.project = top.id;
    record.scope = scope.id;
    record.spec.name = name;
    // The spec's model and the record's model are separate values. A test can give the spec
    // "claude:opus@low" and the record "claude:opus" to see which one supplies the effort.
    record.spec.model = std::move(spec_model);
    record.state = state;
    record.session = std::move(session);
    record.model = std::move(model);
    record.created_ms = updated;
    // This time places the agent's main conversation in the chat list: the default 1'000 ms is one
    // second past the 1970 epoch, older than any dated chat the tests list.
    record.updated_ms = updated;
    ASSERT_TRUE(store::store_record_put(*store, "orch_agent", top.id + "/" + name, top.id, record.write_json()));
    scopes[name] = scope.id;
  }

  // Gives an unstored record so that a test can still set its result, error, origin, thread or
  // continues before put(). Left unset, the result and the error lead to the fixed labels such as
  // "Done".
  TaskRecord task(const std::string& id, const std::string& owner, TaskState state, std::uint64_t created) {
    TaskRecord t;
    t.id = id;
    t.project = top.id;
    t.owner = owner;
    t.objective = "do " + id;
    t.state = state;
    t.created_ms = created;
    return t;
  }
  void put(const TaskRecord& t) {
    ASSERT_TRUE(store::store_record_put(*store, "orch_task", t.id, t.project, t.write_json()));
  }

  // The draft has two steps, s1 named "Gather" and s2 without a name, while executions lists what
  // has started and in which phase. An execution may name a step the draft lacks, as "s9" does, to
  // exercise the missing-name case.
  void run(const std::string& id, orchestrate::RunPhase phase, std::uint64_t created,
           std::vector<std::pair<std::string, orchestrate::StepPhase>> executions = {},
           std::uint64_t updated = 0) {
    orchestrate::Run r;
    r.id = id;
    r.project = top.id;
    r.automation = "a1";
    r.revision.draft.name = "Nightly " + id;
    r.revision.draft.steps = {orchestrate::Step{.id = "s1", .name = "Gather", .action = {}},
                              orchestrate::Step{.id = "s2", .name = "", .action = {}}};
    r.phase = phase;
    r.conversation = "conv-" + id;
    for (auto& [step, step_phase] : executions) {
      orchestrate::StepExecution e;
      e.id = step;
      e.phase = step_phase;
      r.steps.push_back(std::move(e));
    }
    r.created_ms = created;
    // Zero stands for "not given" and makes the update time equal the creation time, so a run
    // cannot be seeded with a real update time of zero.
    r.updated_ms = updated ? updated : created;
    auto written = rec::try_write_value(r);
    ASSERT_TRUE(written) << written.error().message;
    ASSERT_TRUE(store::store_record_put(*store, orchestrate::kRunKind, id, top.id, *written));
  }

  // The model is text of the form "provider:model", optionally followed by "@effort", as in
  // "claude:opus@high". Without one, the chat view has to take the model's name from the host's
  // answer.
  void session(const std::string& id, const std::string& project, std::optional<std::string> model = std::nullopt) {
    SessionRecord record = SessionRecord::make(id, project, CarryPolicy{}, std::move(model));
    ASSERT_TRUE(store::store_session_put(*store, id, project, record.write_json().value()));
  }

  Json view(CallResult result) {
    // EXPECT is needed because gtest's ASSERT macros return without a value and do not compile in
    // a function that returns one. The error is read only when the check fails, and the test then
    // goes on with a null Json.
    EXPECT_TRUE(result) << result.error();
    return result ? *result : Json();
  }

  Project top = Project::make("Notes", "");
  std::map<std::string, std::string> scopes;
  std::shared_ptr<ScriptedCalls> calls = std::make_shared<ScriptedCalls>();
  std::shared_ptr<orchestrate::Orchestrator> orch;
  // Declared last so that the fixture's hold on the host is released first. The host's services
  // carry a lambda that captures this fixture and reads top, store and orch.
  std::shared_ptr<Host> host;
};

// A multiple of 1000, since the clock is read in whole seconds. The elapsed-time checks count on
// this.
std::uint64_t now_ms() { return static_cast<std::uint64_t>(std::time(nullptr)) * 1000; }

TEST_F(ClientViewsTest, AnEmptyHostAnswersEmptyListsAndTheSequenceAsText) {
  open();
  // Comparing the printed text pins the order of the members as well as their values, and shows
  // that mostRecentChat is present as null when there are no chats.
  EXPECT_EQ(print_json(view(client_home_view(*host, {}))),
            R"({"sequence":"42","attention":[],"working":[],"recent":[],"mostRecentChat":null})");
  EXPECT_EQ(print_json(view(client_chats_view(*host, {}))), R"({"sequence":"42","chats":[]})");
  for (const Json& seq : {Json(-1), Json(2.5), Json("7"), Json()}) {
    // The null case stands for a hello answer with no seq at all. The others are a negative
    // number, a fraction and digits given as text, and each must read as "0" because only a
    // non-negative integer counts.
    calls->answers["hello"] = seq.is_null() ? Json::object() : Json{{"seq", seq}};
    EXPECT_EQ(view(client_home_view(*host, {}))["sequence"], "0") << print_json(seq);
  }
}

TEST_F(ClientViewsTest, HomeSortsAttentionAndWorkInTheirSourcesOrder) {
  agent("scout");
  agent("gone", AgentState::terminated);
  for (const auto& [id, state] : std::vector<std::pair<std::string, TaskState>>{
           {"t1", TaskState::queued}, {"t2", TaskState::running}, {"t3", TaskState::waiting},
           {"t4", TaskState::suspended}, {"t5", TaskState::done}, {"t6", TaskState::failed},
           {"t7", TaskState::cancelled}, {"t8", TaskState::pending}}) {
    // The digit's character code makes the creation times rise with the id: '1' is 49, so t1 gets
    // 59 and t8 gets 66. The agent's tasks are thus seeded with one unambiguous order.
    put(task(id, "scout", state, 10 + static_cast<std::uint64_t>(id[1])));
  }
  put(task("g1", "gone", TaskState::running, 5));  // every agent's tasks, whatever its state
  const std::uint64_t now = now_ms();
  // The half second keeps the age away from a whole-second edge: 90'500 ms counts as 90 seconds.
  // The waiting step is s2, whose name is empty, so the expected step text is empty rather than
  // "Working".
  run("r1-wait", orchestrate::RunPhase::waiting_approval, now - 90'500,
      {{"s1", orchestrate::StepPhase::completed}, {"s2", orchestrate::StepPhase::waiting_approval}});
  // Its start lies ahead of the clock, so a plain unsigned subtraction would wrap to a huge
  // number; the view must give 0. Step s9 is not in the draft, which leads to the text "Working".
  run("r2-future", orchestrate::RunPhase::running, now + 60'000, {{"s9", orchestrate::StepPhase::running}});
  run("r3-first", orchestrate::RunPhase::pending, now - 1'000, {{"s1", orchestrate::StepPhase::pending}});
  run("r0-done", orchestrate::RunPhase::completed, now - 3'600'000, {{"s1", orchestrate::StepPhase::completed}});
  // The run is still running but its one execution is completed, so there is no current step to
  // name and the text falls back to "Working". r0-done, whose phase is completed, must not be
  // listed at all.
  run("r4-all-done", orchestrate::RunPhase::running, now, {{"s1", orchestrate::StepPhase::completed}});
  // The kind decides the list: the question becomes an approval under attention, finished and
  // failed go to recent, and the note and the item without a kind appear in neither.
  calls->answers["attention_all"] = json(R"({"items":[
      {"id":"q1","kind":"question","project":"p","title":"Allow?","place":"Notes","line":"write a file","at_ms":1,
       "agent":"scout","choices":[{"label":"Allow","decision":"allow_once"}]},
      {"id":"f1","kind":"finished","project":"p","title":"Report","place":"Notes","line":"it is done","at_ms":1500},
      {"id":"x1","kind":"failed","project":"p","title":"","place":"Notes","line":"broke","at_ms":0},
      {"id":"n1","kind":"note","project":"p","title":"n","place":"Notes","line":"","at_ms":0},
      {"id":"k1","project":"p","title":"no kind","place":"Notes","line":"","at_ms":0}]})");
  // The second entry has an empty title and no session, the third a session that is not text. Both
  // get the id "working-", so ids in this list can repeat when the host's answer lacks a session.
  calls->answers["working"] = json(R"([{"session":"s-1","title":"Plan","input":"draft it"},{"title":""},{"session":7}])");
  open();
  const Json home = view(client_home_view(*host, {}));
  // The view counts whole seconds of its own clock: a second that turned
  // since the runs were seeded adds one.
  const std::uint64_t turned = (now_ms() - now) / 1000;

  ASSERT_EQ(home["attention"].size(), 1u);
  EXPECT_EQ(print_json(home["attention"][0]),
            R"({"id":"q1","kind":"approval","title":"Allow?","detail":"write a file","teammate":"scout",)"
            R"("project":"Notes","computer":"This computer","choices":[{"decision":"allow_once","label":"Allow",)"
            R"("systemImage":null,"destructive":false}]})");
  ASSERT_EQ(home["recent"].size(), 2u);
  // The time 1500 ms is written as 1.5 seconds past the epoch, with the trailing zeros dropped.
  // Members that do not apply to a text result are present as null.
  EXPECT_EQ(print_json(home["recent"][0]),
            R"({"id":"f1","title":"Report","project":"Notes","createdAt":"1970-01-01T00:00:01.5Z","kind":"text",)"
            R"("byteCount":null,"previewText":"it is done","downloadPath":null})");
  EXPECT_EQ(home["recent"][1]["id"], "x1");

  std::vector<std::string> ids, steps;
  for (const Json& item : home["working"]) {
    ids.push_back(item["id"].get<std::string>());
    steps.push_back(item["step"].get<std::string>());
  }
  // Sources follow one another: the host's work, then tasks, then runs. g1 was created at 5,
  // before each of the t tasks, yet comes after them, so this is no single sort by time. The runs
  // stand in id order although r2-future has the latest start. t4 is suspended and t5 to t7 have
  // ended, so they are absent.
  EXPECT_EQ(ids, (std::vector<std::string>{"working-s-1", "working-", "working-", "t1", "t2", "t3", "t8", "g1",
                                           "r1-wait", "r2-future", "r3-first", "r4-all-done"}));
  EXPECT_EQ(steps, (std::vector<std::string>{"draft it", "Working", "Working", "Waiting to start", "Working", "Waiting",
                                             "Waiting to start", "Working", "", "Working", "Gather", "Working"}));
  EXPECT_EQ(home["working"][1]["title"], "Working");
  EXPECT_EQ(home["working"][3]["chatId"], "agent:" + top.id + ":scout");
  EXPECT_EQ(home["working"][3]["teammate"], "scout");
  const auto elapsed = home["working"][8]["elapsedSeconds"].get<std::uint64_t>();
  EXPECT_GE(elapsed, 90u);
  EXPECT_LE(elapsed, 90u + turned);
  EXPECT_EQ(home["working"][8]["title"], "Nightly r1-wait");
  EXPECT_EQ(home["working"][8]["chatId"], "conv-r1-wait");
  EXPECT_EQ(home["working"][9]["elapsedSeconds"], 0);  // created in the future
}

TEST_F(ClientViewsTest, TheChatListLeavesAgentContextsAndManagedChatsOutAndSortsNewestFirst) {
  agent("scout", AgentState::idle, "main-scout", "mock:demo", std::nullopt, 1'000);
  // A terminated agent adds no conversation of its own, but its context must still be recognised:
  // the host's row "in-scope" lies there and is expected to be left out.
  agent("old", AgentState::terminated, std::nullopt, "mock:demo", std::nullopt, 2'000);
  session("thread-1", scopes["scout"]);
  {
    SessionRecord record = SessionRecord::make("managed", top.id, CarryPolicy{}, std::nullopt);
    Json written = record.write_json().value();
    // The flag is added to the written JSON, since this test builds an ordinary session record
    // first. The host's row for this chat carries the June date, so it would come ahead of "later"
    // and "plain" if it slipped through.
    written["execution_managed"] = true;
    ASSERT_TRUE(store::store_session_put(*store, "managed", top.id, written));
  }
  // The rows vary the project's form: "plain" gives an id with a separate project_name, "later" an
  // object holding the name. "timeless" has neither project nor time. thread-1 is not among them,
  // so it can enter the list only through its agent.
  calls->answers["sessions"] = Json::array({
      Json{{"id", "plain"}, {"title", ""}, {"project", top.id}, {"project_name", "Notes"},
           {"updated_at", "2026-05-01T10:00:00Z"}},
      Json{{"id", "in-scope"}, {"project", scopes["old"]}, {"updated_at", "2026-06-01T10:00:00Z"}},
      Json{{"id", "managed"}, {"project", top.id}, {"updated_at", "2026-06-01T10:00:00Z"}},
      Json{{"id", "later"}, {"updated_at", "2026-05-02T10:00:00Z"}, {"project", Json{{"name", "Elsewhere"}}}},
      Json{{"id", "timeless"}},
  });
  open();
  const Json chats = view(client_chats_view(*host, {}))["chats"];
  std::vector<std::string> ids;
  for (const Json& chat : chats) ids.push_back(chat["id"].get<std::string>());
  // The thread's time is its stored session's, now; the agent's is 1970.
  EXPECT_EQ(ids, (std::vector<std::string>{"thread-1", "later", "plain", "agent:" + top.id + ":scout", "timeless"}));
  EXPECT_EQ(chats[2]["title"], "New chat");
  EXPECT_EQ(chats[1]["project"], "Elsewhere");
  EXPECT_EQ(chats[0]["agent"]["name"], "scout");
  EXPECT_EQ(chats.back()["updatedAt"], "1970-01-01T00:00:00Z");

  // The home view's most recent chat is the list's first.
  EXPECT_EQ(view(client_home_view(*host, {}))["mostRecentChat"], chats[0]);

  // may1 and may1b share an instant and must keep their given order, which an unstable sort could
  // swap. The row without a time starts first to prove that it is moved to the end.
  std::vector<Json> ordered = {Json{{"id", "none"}}, Json{{"id", "may1"}, {"updatedAt", "2026-05-01T00:00:00Z"}},
                               Json{{"id", "may2"}, {"updatedAt", "2026-05-02T00:00:00Z"}},
                               Json{{"id", "may1b"}, {"updatedAt", "2026-05-01T00:00:00Z"}}};
  home_chats_by_update(ordered);
  EXPECT_EQ(print_json(Json(ordered)),
            R"([{"id":"may2","updatedAt":"2026-05-02T00:00:00Z"},{"id":"may1","updatedAt":"2026-05-01T00:00:00Z"},)"
            R"({"id":"may1b","updatedAt":"2026-05-01T00:00:00Z"},{"id":"none"}])");
  // Within one second: by the instant, which the texts' own order inverts.
  std::vector<Json> second = {Json{{"id", "whole"}, {"updatedAt", "2026-05-01T00:00:07Z"}},
                              Json{{"id", "unreadable"}, {"updatedAt", "soon"}},
                              Json{{"id", "half"}, {"updatedAt", "2026-05-01T00:00:07.5Z"}},
                              Json{{"id", "more"}, {"updatedAt", "2026-05-01T00:00:07.55Z"}}};
  // As text, '.' sorts before 'Z' and so does '5', which puts "07Z" above "07.5Z" and that above
  // "07.55Z". As instants 7.55 is newest, then 7.5, then 7. "soon" names no instant and goes last.
  home_chats_by_update(second);
  std::vector<std::string> second_ids;
  for (const Json& chat : second) second_ids.push_back(chat["id"]);
  EXPECT_EQ(second_ids, (std::vector<std::string>{"more", "half", "whole", "unreadable"}));
}

// Rows as the Models view gives them: one with options and efforts, one
// with plain model names.
Json model_rows() {
  // The Claude row has both forms and its options are the ones with labels and efforts; the second
  // row offers only a name, which then serves as its own label. The first row is not ready, yet a
  // chat's choice of its model must still be shown.
  return json(R"([
    {"provider":"claude","label":"Claude","ready":false,
     "model_options":[{"id":"opus","label":"Opus","efforts":["low","high"]}],"models":["opus"]},
    {"provider":"anthropic","label":"Anthropic API","ready":true,"models":["sonnet"]}])");
}

ModelRowsSource rows_source() {
  return [](std::stop_token) -> std::expected<Json, UiError> { return model_rows(); };
}

TEST_F(ClientViewsTest, AChatShowsItsTurnsApprovalsOnceAndItsModel) {
  // Each chat takes another way to its model text: c1 has a model and an effort, c2 a model that
  // no row offers, c3 no model, and c4 a model known only by its plain name, so without an effort.
  session("c1", top.id, "claude:opus@high");
  session("c2", top.id, "claude:gone");
  session("c3", top.id);
  session("c4", top.id, "anthropic:sonnet");
  calls->answers["sessions"] = json(R"([{"id":"c1","title":"First","updated_at":"2026-05-01T10:00:00Z"},
                                        {"id":"c2"},{"id":"c3"},{"id":"c4"}])");
  // The first entry brings its index 4 and both its messages carry it. Entries without an index
  // are expected as 2 and 3, so the blank one between them neither shows a message nor uses up a
  // number.
  calls->answers["chat_read"] = json(R"({"summary":{"model":"Mock demo"},"running":"turn-9",
    "transcript":[{"index":4,"input":"hi","answer":"hello"},{"input":"","answer":"only"},{"answer":""},
                  {"input":"again"}],
    "approvals":[{"id":"a1","title":"Run it?","request":"a command"}]})");
  // a1 is already among the chat's own approvals, and that copy wins, so the title stays "Run it?"
  // rather than "dup". Only a2 is added: a3 belongs to another runtime, a4 to another chat, and a5
  // is not a question.
  calls->answers["attention_all"] = json(R"({"items":[
      {"id":"a1","kind":"question","chat":"c1","title":"dup"},
      {"id":"a2","kind":"question","chat":"c1","title":"Also?"},
      {"id":"a3","kind":"question","chat":"c1","runtime":"far"},
      {"id":"a4","kind":"question","chat":"c2"},
      {"id":"a5","kind":"finished","chat":"c1"}]})");
  open();
  const Json chat = view(client_chat_view(*host, "c1", rows_source(), {}));
  EXPECT_EQ(chat["chat"]["title"], "First");
  std::vector<std::string> messages;
  for (const Json& m : chat["messages"]) messages.push_back(m["id"].get<std::string>() + " " + m["body"].get<std::string>());
  EXPECT_EQ(messages, (std::vector<std::string>{"c1-4-person hi", "c1-4-teammate hello", "c1-2-teammate only",
                                                "c1-3-person again"}));
  EXPECT_EQ(print_json(chat["messages"][1]),
            R"({"id":"c1-4-teammate","role":"teammate","author":"QIV","body":"hello","createdAt":"2026-05-01T10:00:00Z"})");
  ASSERT_EQ(chat["approvals"].size(), 2u);
  EXPECT_EQ(chat["approvals"][0]["title"], "Run it?");
  EXPECT_EQ(chat["approvals"][0]["detail"], "a command");
  EXPECT_EQ(chat["approvals"][1]["id"], "a2");
  // The host names the turn "turn-9", but the device is given the fixed text "running". While a
  // turn runs, canSelect is false, as the model check below shows.
  EXPECT_EQ(chat["activeTurnId"], "running");
  EXPECT_EQ(chat["results"], Json::array());
  EXPECT_EQ(print_json(chat["model"]),
            R"({"selection":{"spec":"claude:opus","effortId":"high"},"display":"Claude · Opus · high","canSelect":false})");

  // With running null the chat is idle, so the models below expect canSelect true. The summary's
  // "Mock demo" should surface only for c3, which has no stored model; c2 must report its own
  // model as unavailable instead.
  calls->answers["chat_read"] = json(R"({"summary":{"model":"Mock demo"},"running":null})");
  const auto model_of = [&](std::string_view id) { return print_json(view(client_chat_view(*host, id, rows_source(), {}))["model"]); };
  EXPECT_EQ(model_of("c2"), R"({"display":"Selected model unavailable","canSelect":true})");
  EXPECT_EQ(model_of("c3"), R"({"display":"Mock demo","canSelect":true})");
  EXPECT_EQ(model_of("c4"), R"({"selection":{"spec":"anthropic:sonnet"},"display":"Anthropic API · sonnet","canSelect":true})");
  calls->answers["chat_read"] = Json::object();
  EXPECT_EQ(model_of("c3"), R"({"display":"Current model","canSelect":true})");
  EXPECT_EQ(view(client_chat_view(*host, "c3", rows_source(), {}))["activeTurnId"], Json());

  // A chat the host does not list, and a listed one without a stored record.
  calls->answers["sessions"] = json(R"([{"id":"unstored"},{"id":""}])");
  // Both the host's list and the store must know a chat: c1 is stored but no longer listed,
  // "unstored" is listed without a record, and "x" is in neither. All give the same message.
  for (std::string_view id : {"c1", "unstored", "x"}) {
    auto missing = client_chat_view(*host, id, rows_source(), {});
    ASSERT_FALSE(missing) << id;
    EXPECT_EQ(missing.error().message, "that chat no longer exists") << id;
  }
}

TEST_F(ClientViewsTest, AnAgentsConversationIsATranscriptOfItsTasks) {
  // The session id is a second name for the main conversation. The spec's text carries the effort
  // that the record's model lacks, and the expected selection has effort "low", so the spec's is
  // the one used.
  agent("scout", AgentState::running, "main-scout", "claude:opus", "claude:opus@low");
  session("thread-1", scopes["scout"]);
  // These 44 tasks, p1 and the six labelled ones make 51 in the main conversation, one more than
  // the 50 that give messages, so only m00 is cut. h1 belongs to the thread and does not count.
  // Changing the number here shifts the first message expected below.
  for (int i = 0; i < 44; ++i) {
    TaskRecord t = task(fmt::format("m{:02}", i), "scout", TaskState::done, 100 + static_cast<std::uint64_t>(i));
    t.finished_ms = 5'000;
    put(t);
  }
  TaskRecord paused = task("p1", "scout", TaskState::suspended, 1'000);
  // A task handed over by another agent shows that agent as the author of its input, so p1 reads
  // "lead" where the other tasks read "You".
  paused.origin = orchestrate::AgentOrigin{"lead", "t0"};
  put(paused);
  TaskRecord labels[] = {task("p2", "scout", TaskState::done, 1'001), task("p3", "scout", TaskState::done, 1'002),
                         task("p4", "scout", TaskState::failed, 1'003), task("p5", "scout", TaskState::failed, 1'004),
                         task("p6", "scout", TaskState::cancelled, 1'005), task("p7", "scout", TaskState::running, 1'006)};
  // labels[1] is p3. Its result is set but empty, which must stay an empty answer, unlike p2,
  // whose result is absent and gives "Done". labels[3] is p5, whose error text replaces "Could not
  // finish".
  labels[1].result = "";
  labels[3].error = "the disk is full";
  labels[4].continues = "p5";  // p6 continues p5: no message of the person
  for (const auto& t : labels) put(t);
  TaskRecord in_thread = task("h1", "scout", TaskState::running, 2'000);
  in_thread.thread = "thread-1";
  put(in_thread);
  // Each refused item breaks one condition: q-far has a runtime, q-other another agent, q-num a
  // task that is not text. q-thread is valid but its task h1 is in the thread, so it must appear
  // there and not in the main conversation.
  calls->answers["attention_all"] = Json{{"items", Json::array({
      Json{{"id", "q-old"}, {"kind", "question"}, {"project", top.id}, {"agent", "scout"}, {"task", "m00"}},
      Json{{"id", "q-far"}, {"kind", "question"}, {"project", top.id}, {"agent", "scout"}, {"task", "m01"}, {"runtime", "far"}},
      Json{{"id", "q-other"}, {"kind", "question"}, {"project", top.id}, {"agent", "lead"}, {"task", "m01"}},
      Json{{"id", "q-thread"}, {"kind", "question"}, {"project", top.id}, {"agent", "scout"}, {"task", "h1"}},
      Json{{"id", "q-num"}, {"kind", "question"}, {"project", top.id}, {"agent", "scout"}, {"task", 3}},
  })}};
  open();
  const std::string key = "agent:" + top.id + ":scout";
  const Json main = view(client_chat_view(*host, key, rows_source(), {}));
  EXPECT_EQ(main["chat"]["id"], key);
  EXPECT_EQ(main["chat"]["agent"]["schedules"], Json::array());
  ASSERT_EQ(main["approvals"].size(), 1u);  // the first task's question, though its messages are cut
  EXPECT_EQ(main["approvals"][0]["id"], "q-old");
  EXPECT_EQ(main["activeTurnId"], "p1");  // the oldest unfinished one
  EXPECT_EQ(print_json(main["model"]),
            R"({"selection":{"spec":"claude:opus","effortId":"low"},"display":"Claude · Opus · low","canSelect":false})");
  const Json& messages = main["messages"];
  EXPECT_EQ(messages[0]["id"], "m01-input");  // 51 tasks: the newest 50 give messages
  std::vector<std::string> tail;
  // Twelve messages come from p1 to p7: two each for p1 to p5, only an answer for p6, which
  // continues p5, and only an input for p7, which is still running. The element at size - 12 is
  // therefore p1's input.
  for (std::size_t i = messages.size() - 12; i < messages.size(); ++i) {
    tail.push_back(messages[i]["id"].get<std::string>() + " " + messages[i]["author"].get<std::string>() + " " +
                   messages[i]["body"].get<std::string>());
  }
  EXPECT_EQ(tail, (std::vector<std::string>{"p1-input lead do p1", "p1-answer scout Paused", "p2-input You do p2",
                                            "p2-answer scout Done", "p3-input You do p3", "p3-answer scout ",
                                            "p4-input You do p4", "p4-answer scout Could not finish",
                                            "p5-input You do p5", "p5-answer scout the disk is full",
                                            "p6-answer scout Stopped", "p7-input You do p7"}));
  EXPECT_EQ(print_json(messages[1]),
            R"({"id":"m01-answer","role":"teammate","author":"scout","body":"Done","createdAt":"1970-01-01T00:00:05Z"})");
  EXPECT_EQ(messages[messages.size() - 12]["createdAt"], "1970-01-01T00:00:01Z");

  // The agent's other conversation shows its own tasks and header; the
  // main session id shows the main conversation.
  const Json thread = view(client_chat_view(*host, "thread-1", rows_source(), {}));
  EXPECT_EQ(thread["chat"]["id"], "thread-1");
  ASSERT_EQ(thread["messages"].size(), 1u);
  EXPECT_EQ(thread["messages"][0]["id"], "h1-input");
  EXPECT_EQ(thread["approvals"][0]["id"], "q-thread");
  EXPECT_EQ(view(client_chat_view(*host, "main-scout", rows_source(), {}))["messages"].size(), messages.size());

  // A model no row offers shows the agent's stored text.
  agent("idle", AgentState::idle, std::nullopt, "ollama:tiny");
  EXPECT_EQ(print_json(view(client_chat_view(*host, "agent:" + top.id + ":idle", rows_source(), {}))["model"]),
            R"({"display":"ollama:tiny","canSelect":true})");
  EXPECT_FALSE(client_chat_view(*host, "agent:" + top.id + ":nobody", rows_source(), {}));
  EXPECT_FALSE(client_chat_view(*host, "agent:bad key:x", rows_source(), {}));
}

TEST(TaskStateLabel, EveryState) {
  TaskRecord t;
  const std::vector<std::pair<TaskState, std::string>> cases = {
      {TaskState::pending, "Waiting to start"}, {TaskState::queued, "Waiting to start"}, {TaskState::running, "Working"},
      {TaskState::waiting, "Waiting"},          {TaskState::suspended, "Paused"},        {TaskState::done, "Done"},
      {TaskState::failed, "Could not finish"},  {TaskState::cancelled, "Stopped"}};
  for (const auto& [state, label] : cases) {
    // Only the state changes from case to case. The record has neither result nor error, so done
    // and failed give their fixed words here.
    t.state = state;
    EXPECT_EQ(task_state_label(t), label);
  }
}

TEST_F(ClientViewsTest, ProjectsAndComputersFallBackToTheirWords) {
  // The reason depends on the state first: a place that is not "ok" is "not answering" even if it
  // has a project terminal, and one that is "ok" without it asks for an update. The last row has a
  // name of the wrong type and no state, giving "Computer" and "unavailable".
  calls->answers["places"] = json(R"({"places":[{"name":"lab","state":"ok","project_terminal":true},
      {"name":"old","state":"ok"},{"state":"down","project_terminal":true},{"name":3}]})");
  // An absent name becomes "Project", but a present empty one is kept empty. hasFolder needs a
  // workspace that is not empty, so p2's "" counts as none.
  calls->answers["projects"] = json(R"([{"id":"p1","name":"Notes","workspace":"/w"},{"id":"p2","workspace":""},{"name":""}])");
  open();
  EXPECT_EQ(print_json(view(client_projects_view(*host, {}))),
            R"({"sequence":"42","projects":[{"id":"p1","name":"Notes","computer":"This computer","hasFolder":true},)"
            R"({"id":"p2","name":"Project","computer":"This computer","hasFolder":false},)"
            R"({"id":"","name":"","computer":"This computer","hasFolder":false}]})");
  EXPECT_EQ(print_json(view(client_computers_view(*host, {}))),
            R"({"here":"This computer","computers":[)"
            R"({"name":"This computer","state":"ok","projectTerminal":true,"unavailableReason":null},)"
            R"({"name":"lab","state":"ok","projectTerminal":true,"unavailableReason":null},)"
            R"({"name":"old","state":"ok","projectTerminal":false,"unavailableReason":"Update QIV on this computer"},)"
            R"({"name":"Computer","state":"down","projectTerminal":true,"unavailableReason":"This computer is not answering"},)"
            R"({"name":"Computer","state":"unavailable","projectTerminal":false,"unavailableReason":"This computer is not answering"}]})");
  // A places value that is not a list leaves just this computer's own row, and `here` renames it
  // in both views.
  calls->answers["places"] = json(R"({"here":"desk","places":"none"})");
  EXPECT_EQ(view(client_projects_view(*host, {}))["projects"][0]["computer"], "desk");
  EXPECT_EQ(print_json(view(client_computers_view(*host, {}))),
            R"({"here":"desk","computers":[{"name":"desk","state":"ok","projectTerminal":true,"unavailableReason":null}]})");
}

TEST_F(ClientViewsTest, AFailingHostCallFailsTheWholeView) {
  session("c1", top.id);
  calls->answers["sessions"] = json(R"([{"id":"c1"}])");
  calls->answers["chat_read"] = Json::object();
  calls->answers["places"] = Json::object();
  calls->answers["projects"] = Json::array();
  open();
  struct Case {
    std::string method;
    std::vector<std::string> views;
  };
  const auto fails = [&](const std::string& name) -> bool {
    if (name == "home") return !client_home_view(*host, {});
    if (name == "chats") return !client_chats_view(*host, {});
    if (name == "chat") return !client_chat_view(*host, "c1", rows_source(), {});
    if (name == "projects") return !client_projects_view(*host, {});
    return !client_computers_view(*host, {});
  };
  // Each view must first succeed with all answers in place; otherwise the failures expected below
  // could have some other cause.
  for (const char* name : {"home", "chats", "chat", "projects", "computers"}) EXPECT_FALSE(fails(name)) << name;
  for (const Case& c : std::vector<Case>{{"hello", {"home", "chats", "projects"}},
                                         {"attention_all", {"home", "chat"}},
                                         {"working", {"home"}},
                                         {"sessions", {"home", "chats", "chat"}},
                                         {"chat_read", {"chat"}},
                                         {"places", {"projects", "computers"}},
                                         {"projects", {"projects"}}}) {
    // Must be a copy, since erase destroys the entry it came from. Putting it back after the views
    // have run means each case lacks exactly one answer. at() also requires that every method
    // named in the table was given an answer beforehand.
    const CallResult kept = calls->answers.at(c.method);
    calls->answers.erase(c.method);
    for (const std::string& name : c.views) EXPECT_TRUE(fails(name)) << c.method << " " << name;
    calls->answers.emplace(c.method, kept);
  }
}

}  // namespace
}  // namespace qiv::ui
