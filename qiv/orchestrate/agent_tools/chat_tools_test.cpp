// The agents tools of a person's chat: what the model is told, delegation
// and waits on behalf of the chat, take-ups after an interruption, and the
// creation of agents; a real store, tasks run by the worker.
#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "qiv/core/record.hpp"
#include "qiv/orchestrate/agent_tools/chat_tools.hpp"
#include "qiv/orchestrate/agent_tools/schedule_tools_test_support.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/execution/task_worker.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/schedules.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/testing/expected.hpp"

namespace qiv::orchestrate {
namespace {

using namespace testing;  // the fixtures of the orchestrator's tests

// An adapter that only names a namespace.
class NamedAdapter final : public runtime::ToolAdapter {
 public:
  // The namespace is all the tests need from it: the engine's adapters supply the capability names
  // that agents.create offers. It lists no actions, and a call answers with a tool error.
  explicit NamedAdapter(std::string ns) : ns_(std::move(ns)) {}
  std::string namespace_name() const override { return ns_; }
  std::vector<runtime::ActionDescriptor> descriptors() const override { return {}; }
  runtime::ToolResult call(std::string_view, const Json&, const runtime::CallContext&) const override {
    return std::unexpected(ToolError::tool("unused"));
  }

 private:
  std::string ns_;
};

// Turns wait here until the test lets them answer.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  void pass() {
    std::unique_lock lock(mutex);
    // The predicate is tested before sleeping, so a turn that arrives after release passes
    // straight through, and a spurious wake-up goes back to waiting.
    cv.wait(lock, [this] { return open; });
  }
  void release() {
    std::lock_guard lock(mutex);
    // Nothing sets the flag back, so one release lets through the turns waiting now and those that
    // come later in the same test.
    open = true;
    cv.notify_all();
  }
};

// Fixture with an orchestrator on a real store whose agent turns are faked: a turn blocks at the
// gate, then answers with the agent's name. With the gate closed a task stays under way, which
// lets a test look at hand-offs before they end. A test that waits for a result on its own thread
// must therefore open the gate first, or it blocks for good.
class ChatTools : public ExecFixture {
 protected:
  void SetUp() override {
    ExecFixture::SetUp();
    TaskRunServices services;
    // The turn captures the fixture itself, so it must not still be running when the fixture's
    // members are destroyed. TearDown sees to the end of the turns.
    services.turn = [this](Orchestrator&, const TurnRequest& req) {
      gate_.pass();
      // For the agent bob this gives "answer of bob", the result the wait tests look for.
      return TurnOutcome::answered("answer of " + req.agent);
    };
    worker_ = std::make_shared<TaskWorker>(threads_, services);
    auto c = config();
    c.models = models_;
    c.runtime_stop = runtime_stop_;
    c.threads = &threads_;
    // The hooks carry the worker into the orchestrator at opening, so that delegated tasks run
    // through the faked turn above.
    c.hooks = std::make_shared<OpeningHooks>(with_task_worker({}, worker_));
    auto opened = Orchestrator::open(std::move(c));
    // A fatal failure here makes gtest skip the test body, so the tests can use orch_ without
    // checking it.
    ASSERT_TRUE(opened) << opened.error().full_text();
    orch_ = std::move(*opened);
    engine_ = std::make_shared<runtime::Engine>(store_);
    EXPECT_THAT(engine_->try_register_adapter(std::make_shared<NamedAdapter>("files")), qiv::testing::HasValue());
    EXPECT_THAT(engine_->try_register_adapter(std::make_shared<NamedAdapter>("web")), qiv::testing::HasValue());
    // The second "files" is deliberate: the capability list must still name it once, as "files,
    // web", in the agents.create text and in the refusal of an unknown capability.
    EXPECT_THAT(engine_->try_register_adapter(std::make_shared<NamedAdapter>("files")), qiv::testing::HasValue());
  }
  // The gate opens before the threads shut down, because a turn still blocked in pass has nothing
  // else to wake it. The base fixture is torn down last, after the work that uses its store.
  void TearDown() override {
    gate_.release();
    threads_.shutdown();
    ExecFixture::TearDown();
  }

  // Each call builds a new adapter over the same orchestrator and engine, as each chat turn does.
  // Passing nullopt gives tools attached to no chat, and the fixed "UTC" keeps the schedule texts
  // independent of the computer's zone.
  std::shared_ptr<ChatAgentTools> tools(std::optional<std::string> chat = "c-1") {
    return std::make_shared<ChatAgentTools>(std::move(chat), "UTC", orch_, ChatToolServices{engine_});
  }

  // Adds the agent straight to the orchestrator, bypassing the checks of agents.create. The
  // creation time matters for the roster, which lists older agents first.
  void agent(const std::string& name, std::string role = "", AgentState state = AgentState::idle,
             std::uint64_t created_ms = 1000) {
    auto record = agent_of(name, state);
    record.spec.role = std::move(role);
    record.created_ms = created_ms;
    add_agent(*orch_, record);
  }

  // Returns the answer as JSON text, or the error's text when the call fails, so that a test can
  // compare either outcome with one string. The empty stop token can never ask for a stop, so a
  // waiting call ends just when its task does.
  std::string call(const ChatAgentTools& t, std::string_view action, std::string_view input,
                   std::optional<std::string> work = std::nullopt, std::vector<std::string> continued = {}) {
    auto got = t.call_json(action, Json::parse(input), work, continued, {});
    return got ? got->dump() : got.error().text();
  }

  std::shared_ptr<Orchestrator> orch_;
  std::shared_ptr<runtime::Engine> engine_;
  ThreadSet threads_;
  std::shared_ptr<TaskWorker> worker_;
  Gate gate_;
};

// Whole descriptor texts, compared character by character: a change of wording, of key order or of
// the schema that the model is given has to be repeated here.
constexpr const char* kDelegateGolden =
    R"J({"name":"agents.delegate","summary":"hand a self-contained task to an agent and get its result. Do quick work yourself; hand off work that is long, can run in parallel, or fits an agent's role. Agents: bob; ana (reviews code).","risk":"observe","input_schema":{"type":"object","required":["to","objective"],"properties":{"to":{"type":"string","description":"the agent's name"},"objective":{"type":"string","description":"what the agent must achieve"},"context":{"type":"string","description":"only what it needs to know; it does not see this conversation"},"item":{"type":"string","description":"the board item (w-…) this task works on; the item then follows the task"},"wait":{"type":"boolean","description":"wait for the result (default true); false returns at once, the task runs on and its result is posted in this chat"}}},"output_schema":{"type":"object"},"reuse":"volatile"})J";
constexpr const char* kWaitGolden =
    R"J({"name":"agents.wait","summary":"wait for tasks handed off with wait: false and get their results","risk":"observe","input_schema":{"type":"object","required":["tasks"],"properties":{"tasks":{"type":"array","items":{"type":"string"}}}},"output_schema":{"type":"object"},"reuse":"volatile"})J";
// The end of the capabilities text, "choose: files, web", comes from the adapters registered in
// SetUp. Another adapter there changes this text too.
constexpr const char* kCreateGolden =
    R"J({"name":"agents.create","summary":"create a persistent specialist with its own context; changes still need approval","risk":"observe","input_schema":{"type":"object","required":["name","role"],"properties":{"name":{"type":"string","description":"short, lowercase, e.g. reviewer"},"role":{"type":"string","description":"one line on what it does"},"instructions":{"type":"string","description":"how it works, as a system prompt"},"model":{"type":"string","description":"provider:model (account allowed); omitted uses default"},"reasoning":{"type":"string","description":"supported effort for the selected or default model"},"contacts":{"type":"array","items":{"type":"string"},"description":"permitted names, including future agents; connect both directions for discussion"},"skills":{"type":"array","items":{"type":"string"},"description":"allowed skill names from SKILLS"},"capabilities":{"type":"array","items":{"type":"string"},"description":"capabilities this role needs; omitted: all; choose: files, web"}}},"output_schema":{"type":"object"},"reuse":"volatile"})J";

// Counts UTF-8 characters, not bytes, by skipping continuation bytes, whose top two bits are 10.
// The ellipsis in "w-…" is the bytes E2 80 A6: E2 counts, 80 and A6 do not, so it adds one.
std::size_t chars(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

TEST_F(ChatTools, TheModelIsToldFiveToolsWithTheRosterAndTheCapabilities) {
  // The three agents cover the roster's rules. Ana's role is trimmed and put in parentheses, bob's
  // blank role leaves the bare name, and terminated carol is left out although she is the oldest.
  // Ana is added first but bob was created earlier, which gives "bob; ana (reviews code)".
  agent("ana", "  reviews code ", AgentState::idle, 2000);
  agent("bob", " ", AgentState::idle, 1000);
  agent("carol", "gone", AgentState::terminated, 500);
  auto d = tools()->descriptors();
  ASSERT_EQ(d.size(), 5u);
  EXPECT_EQ(rec::write_text(d[0]), kDelegateGolden);
  EXPECT_EQ(rec::write_text(d[1]), kWaitGolden);
  EXPECT_EQ(rec::write_text(d[2]), kCreateGolden);
  EXPECT_EQ(d[3].name, "agents.schedule");
  // The schedule tool is a mutate action, while the three tools compared above are all observe.
  EXPECT_EQ(d[3].risk, RiskTier::mutate);
  EXPECT_TRUE(d[3].ask_each_time) << "only the schedule tool asks every time";
  EXPECT_TRUE(d[3].ends_with_short_reply);
  EXPECT_NE(d[3].summary.find("; its result is posted in this chat. "), std::string::npos) << d[3].summary;
  EXPECT_EQ(d[4].name, "agents.unschedule");
  EXPECT_FALSE(d[4].ask_each_time);
  EXPECT_TRUE(d[4].summary.ends_with("Runs already done keep their results. Nothing is scheduled.")) << d[4].summary;

  EXPECT_EQ(chars(kChatDelegateSummary), 157u);
  EXPECT_EQ(chars(d[0].input_schema["properties"]["wait"]["description"].get<std::string>()), 113u);
  // Without a chat there is nowhere to post a result, so the texts must not promise it: the wait
  // description shrinks from 113 to 78 characters and the schedule summary drops the phrase.
  auto unattached = tools(std::nullopt)->descriptors();
  EXPECT_EQ(chars(unattached[0].input_schema["properties"]["wait"]["description"].get<std::string>()), 78u);
  EXPECT_EQ(unattached[3].summary.find("posted in this chat"), std::string::npos);

  // With carol already terminated, ending these two leaves no agent to reach, and the summary must
  // say so instead of showing an empty roster.
  orch_->agents().change("ana", [](AgentRecord& a) { a.state = AgentState::terminated; });
  orch_->agents().change("bob", [](AgentRecord& a) { a.state = AgentState::terminated; });
  EXPECT_TRUE(tools()->descriptors()[0].summary.ends_with("There are no agents yet; create one first."));
}

// The "Today:" line of a process whose TZ the parent chose.
TEST(ChatToolsTodayLine, PrintedForTheParent) {
  // In an ordinary run the variable is unset and the test skips itself. It does its work when
  // FollowsTheComputersZone starts this binary again with the variable set.
  if (std::getenv("QIV_PRINT_TODAY_LINE") == nullptr) GTEST_SKIP() << "run by ChatToolsTodayLine.FollowsTheComputersZone";
  // The process id in the name keeps child processes running at the same time out of each other's
  // store.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qiv-today-" + std::to_string(getpid()));
  auto store = store::store_open(dir);
  ASSERT_TRUE(store);
  OrchestratorConfig c;
  c.project = project_named("p1");
  c.store = std::move(*store);
  c.schedule_tools = agent_schedule_tools();
  auto orch = Orchestrator::open(std::move(c));
  ASSERT_TRUE(orch);
  // The context names no time zone, so the line has to fall back on the computer's, which here is
  // the TZ of the environment. The brackets let the parent find the exact line amid gtest's own
  // output.
  std::cout << "LINE[" << schedule_today_line(ScheduleToolContext{*orch, std::nullopt, std::nullopt, std::nullopt, false})
            << "]\n";
  // The orchestrator was given the store, so it is let go before the directory beneath it is
  // removed.
  orch->reset();
  std::filesystem::remove_all(dir);
}

// Runs a shell command and returns its standard output. A pipe that cannot be opened gives an
// empty string, and the exit status is dropped, so a failed command shows up as missing text.
// Closing through pclose also waits for the command to end.
std::string run_text(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return out;
  std::array<char, 512> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr) out += buffer.data();
  return out;
}

TEST(ChatToolsTodayLine, FollowsTheComputersZone) {
  // The test binary's own path, so that the child is this same program. The link exists on Linux.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // POSIX zone strings count the offset westward, so "<-11>11" is UTC-11 and "<+14>-14" is UTC+14.
  // The two lie 25 hours apart and never share a date: at 10:30 UTC on a Tuesday it is Monday
  // 23:30 in the first and Wednesday 00:30 in the second. A line that ignored TZ would fail at
  // least one case. Such strings name no place, hence the label "local time".
  const struct {
    const char* tz;
    const char* label;
  } cases[] = {{"Pacific/Kiritimati", "Pacific/Kiritimati"}, {"UTC", "UTC"}, {"<-11>11", "local time"},
               {"<+14>-14", "local time"}};
  for (const auto& c : cases) {
    // The quotes matter: unquoted, the shell would read the < and > of the last two zones as
    // redirections.
    const std::string env = std::string("TZ='") + c.tz + "' ";
    // The C locale gives English day names whatever the computer's language is.
    const std::string before = run_text(env + "LC_ALL=C date +'%a %Y-%m-%d'");
    const std::string printed =
        run_text(env + "QIV_PRINT_TODAY_LINE=1 '" + self + "' --gtest_filter=ChatToolsTodayLine.PrintedForTheParent");
    const std::string after = run_text(env + "LC_ALL=C date +'%a %Y-%m-%d'");
    // The date command ends its output with a newline, which is cut off before the text is put
    // together. An empty reading stays empty and matches nothing.
    auto line = [&](const std::string& date) {
      return "LINE[Today: " + date.substr(0, date.find('\n')) + " (" + c.label + ").]";
    };
    // The day may turn between the two readings of the clock.
    EXPECT_TRUE(printed.find(line(before)) != std::string::npos || printed.find(line(after)) != std::string::npos)
        << c.tz << ": " << printed;
  }
}

TEST_F(ChatTools, AHandOffWithoutWaitIsHeldWhileTheChatWaitsAndMarkedReportedWhenReceived) {
  agent("bob");
  auto t = tools();
  // The gate is closed, so the task cannot end before the test looks at it. The spaces around the
  // objective are there to be trimmed: the stored task holds "add".
  auto handed = Json::parse(call(*t, "agents.delegate", R"({"to":"bob","objective":" add ","wait":false})"));
  ASSERT_TRUE(handed.contains("task")) << handed.dump();
  const std::string id = handed["task"];
  // The state is copied from the answer, since this check does not depend on which one it is. The
  // other fields, and that there are no more of them, are fixed.
  EXPECT_EQ(handed.dump(), Json::object({{"task", id}, {"agent", "bob"}, {"state", handed["state"]},
                                         {"result", "posted in this chat when it ends"}})
                               .dump());
  auto stored = stored_task(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->objective, "add");
  EXPECT_EQ(stored->report_to, "c-1");
  // Handing off without waiting does not watch the outcome. Nothing holds its post back until a
  // wait begins.
  EXPECT_FALSE(orch_->tasks().outcome_watched(id, "c-1"));

  // The wait blocks until the task ends, so it runs on another thread while this one opens the
  // gate.
  auto waited = std::async(std::launch::async, [&] { return call(*t, "agents.wait", R"({"tasks":[")" + id + R"("]})"); });
  // The gate must stay closed until the watch is seen. Opened sooner, the task could end and the
  // wait return before this check ever found the outcome watched.
  qiv::testing::until([&] { return orch_->tasks().outcome_watched(id, "c-1"); });
  gate_.release();
  auto answer = Json::parse(waited.get());
  // The watch lasts as long as the wait. Left behind, it would go on holding back posts of this
  // task.
  EXPECT_FALSE(orch_->tasks().outcome_watched(id, "c-1"));
  ASSERT_EQ(answer["tasks"].size(), 1u) << answer.dump();
  EXPECT_EQ(answer["tasks"][0]["result"], "answer of bob");
  // The mark has to be in the stored record as well as in the orchestrator's task list.
  EXPECT_TRUE(stored_task(id)->reported);
  EXPECT_TRUE(orch_->tasks().get(id).value().reported);
}

TEST_F(ChatTools, AWaitNamingAnUnknownTaskFailsAsAWhole) {
  agent("bob");
  // The delegation below leaves out "wait", which means true, so with a closed gate it would never
  // return.
  gate_.release();
  auto t = tools();
  auto done = Json::parse(call(*t, "agents.delegate", R"({"to":"bob","objective":"add"})"));
  EXPECT_EQ(done["state"], "done");
  // A delegation that waits for its result marks it reported just as agents.wait does.
  EXPECT_TRUE(stored_task(done["task"].get<std::string>())->reported);
  const std::string id = done["task"];
  // The first id is a finished task whose result could be given at once. The unknown one still
  // fails the call, so no partial answer comes back.
  EXPECT_EQ(call(*t, "agents.wait", R"({"tasks":[")" + id + R"(","t-nope"]})"), "tool error: no task `t-nope`");
  // Refusals and their exact texts. The case of `nobody` has two faults, an unknown agent and a
  // blank objective, and shows that the agent is checked first. Its answer also lists the agents
  // that can be reached, so that the model can correct itself.
  const struct {
    const char* action;
    const char* input;
    std::string want;
  } cases[] = {
      {"agents.wait", R"({"tasks":[]})", "invalid input for `agents.wait`: name the tasks to wait for"},
      {"agents.wait", R"({"tasks":[1,2]})", "invalid input for `agents.wait`: name the tasks to wait for"},
      {"agents.wait", R"({})", "invalid input for `agents.wait`: name the tasks to wait for"},
      {"agents.delegate", R"({"to":"nobody","objective":" "})",
       "invalid input for `agents.delegate`: no agent you can reach is called `nobody`. Agents: bob"},
      {"agents.delegate", R"({"to":"bob","objective":" "})",
       "invalid input for `agents.delegate`: an objective is required"},
      {"agents.delegate", R"({"to":"bob","objective":"x","item":"w-1"})",
       "invalid input for `agents.delegate`: no board item `w-1`"},
      {"agents.start", R"({})", "unknown action: agents.start"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(*t, c.action, c.input), c.want) << c.input;
}

// The chat's schedule tools are the orchestrator's: a schedule made in a chat
// reports its runs to that chat.
TEST_F(ChatTools, AScheduleMadeInAChatReportsToIt) {
  agent("bob");
  EXPECT_TRUE(tools("c-7")->descriptors()[4].summary.ends_with("Nothing is scheduled."));
  constexpr std::string_view kInput = R"({"objective":"water the plants","to":"bob","every_minutes":120})";
  const std::string answer = call(*tools("c-7"), "agents.schedule", kInput);
  // An error text does not start with a brace. Stopping here shows that text instead of a parse
  // failure on the next line.
  ASSERT_TRUE(answer.starts_with("{")) << answer;
  auto made = Json::parse(answer);
  ASSERT_TRUE(made.contains("schedule")) << made.dump();
  auto schedule = orch_->schedules().get(made["schedule"].get<std::string>());
  ASSERT_TRUE(schedule);
  EXPECT_EQ(schedule->task.report_to, "c-7");
  EXPECT_EQ(schedule->agent, "bob");
  // The next chat's tools list it, not the schedules of the moment before.
  const std::string unschedule = tools("c-7")->descriptors()[4].summary;
  EXPECT_NE(unschedule.find(schedule->id), std::string::npos) << unschedule;
}

// A capability the engine gains is offered to the next agent created.
TEST_F(ChatTools, ANewCapabilityShowsInTheNextTools) {
  // Reads the text from newly built tools on each use, so that the second reading can show what
  // was registered in between. Index 2 is agents.create.
  auto choices = [&] {
    return tools()->descriptors()[2].input_schema["properties"]["capabilities"]["description"].get<std::string>();
  };
  EXPECT_TRUE(choices().ends_with("choose: files, web")) << choices();
  EXPECT_THAT(engine_->try_register_adapter(std::make_shared<NamedAdapter>("notes")), qiv::testing::HasValue());
  EXPECT_TRUE(choices().ends_with("choose: files, web, notes")) << choices();
}

TEST_F(ChatTools, AContinuingTurnTakesUpTheHandOffStillUnderWay) {
  agent("bob");
  auto t = tools();
  // The last argument is the work key of the calling turn, stored with the task. A later turn
  // finds the hand-off by listing this key among those it continues. The closed gate keeps the
  // task under way.
  auto first = Json::parse(call(*t, "agents.delegate", R"({"to":"bob","objective":"add","wait":false})", "session:c-1/1"));
  const std::string id = first["task"];
  const std::vector<std::string> earlier{"session:c-1/1"};

  // The objective differs and "wait" is left at true, yet the call must return at once with the
  // task already under way. It runs on the test's own thread with the gate closed, so waiting here
  // would hang.
  auto other = Json::parse(call(*t, "agents.delegate", R"({"to":"bob","objective":"subtract"})", "session:c-1/2", earlier));
  EXPECT_EQ(other["task"], id) << other.dump();
  EXPECT_TRUE(other.contains("state")) << "another objective answers at once";
  EXPECT_EQ(other["taken_up"],
            "this is the hand-off made before the interruption, still under way: add. Hand off again only for "
            "different work");
  // Taking the task up moves it to the new turn's key, so that a further interruption can find it
  // again under that key.
  EXPECT_EQ(stored_task(id)->work, "session:c-1/2");

  const std::vector<std::string> both{"session:c-1/1", "session:c-1/2"};
  // The same objective is a true repeat, so this call waits for the task already running and
  // returns its result. It needs its own thread while the gate is closed.
  auto same = std::async(std::launch::async, [&] {
    return call(*t, "agents.delegate", R"({"to":"bob","objective":"add"})", "session:c-1/3", both);
  });
  qiv::testing::until([&] { return orch_->tasks().outcome_watched(id, "c-1"); });
  gate_.release();
  auto waited = Json::parse(same.get());
  EXPECT_EQ(waited["task"], id);
  EXPECT_EQ(waited["result"], "answer of bob");
  EXPECT_TRUE(waited.contains("taken_up"));
  // Three delegations, one task: neither take-up handed anything off again.
  EXPECT_EQ(orch_->tasks().list().size(), 1u);

  // An ended task is never taken up.
  auto again = Json::parse(call(*t, "agents.delegate", R"({"to":"bob","objective":"add"})", "session:c-1/4",
                                {"session:c-1/3"}));
  EXPECT_NE(again["task"], id);
  EXPECT_FALSE(again.contains("taken_up"));
}

TEST_F(ChatTools, CreatingAnAgentChecksItsNameCapabilitiesContactsAndModel) {
  agent("live");
  agent("gone", "", AgentState::terminated);
  // The one model these tests can run, with its one effort. "p:m" with "low" is accepted because
  // it joins to "p:m@low", while "p:other" is refused.
  models_->make_available("p:m@low");
  auto t = tools();
  // The longest name accepted as a contact. One more character, 65 in all, is refused in the table
  // below.
  const std::string c64(64, 'c');
  // Names are trimmed, lowercased and hyphenated: " Code Reviewer " becomes "code-reviewer". For
  // capabilities, " WEB.*.* " becomes "web.*", the number 3 is passed over, and an empty list
  // means all, "*". Contacts are stricter: null or a number in the list is refused. A live agent's
  // name is answered with advice to delegate to it, a terminated one's with a plain "already
  // exists", so names are not reused.
  const struct {
    std::string input;
    std::string want;
  } cases[] = {
      {R"({"name":" Code Reviewer ","role":"reviews"})", R"({"agent":"code-reviewer","role":"reviews","tools":["*"]})"},
      {R"({"name":"caps","capabilities":[" WEB.*.* ",3,"files"]})", R"({"agent":"caps","role":"","tools":["web.*","files.*"]})"},
      {R"({"name":"none","capabilities":[]})", R"({"agent":"none","role":"","tools":["*"]})"},
      {R"({"name":"x","capabilities":["mail"]})", "invalid input for `agents.create`: no capability `mail`; one of: files, web"},
      {R"({"name":"long","contacts":[")" + c64 + R"("]})", R"({"agent":"long","role":"","tools":["*"]})"},
      {R"({"name":"x","contacts":[")" + c64 + R"(c"]})", "invalid input for `agents.create`: contacts must be valid agent names"},
      {R"({"name":"x","contacts":["a b"]})", "invalid input for `agents.create`: contacts must be valid agent names"},
      {R"({"name":"x","contacts":[""]})", "invalid input for `agents.create`: contacts must be valid agent names"},
      {R"({"name":"x","contacts":null})", "invalid input for `agents.create`: contacts must be a list of agent names"},
      {R"({"name":"x","contacts":["a",1]})", "invalid input for `agents.create`: contacts must be a list of agent names"},
      {R"({"name":"live"})", "invalid input for `agents.create`: `live` exists; hand it the task with agents.delegate"},
      {R"({"name":"gone"})", "tool error: agent `gone` already exists"},
      {R"({"name":"x","model":""})", "tool error: model must be a non-empty string"},
      {R"({"name":"x","reasoning":"low"})", "tool error: choose a model before reasoning"},
      {R"({"name":"x","model":"p:other"})", "tool error: that model, account or reasoning effort is unavailable"},
      // A program is no model: the runtime's programs answer for it.
      {R"({"name":"x","model":"agent:nothing"})", "tool error: `agent:nothing` names nothing this app can run"},
      {R"({"name":"smart","model":"p:m","reasoning":"low"})", R"({"agent":"smart","role":"","tools":["*"]})"},
      // The lane kept under "p1/kept" gives the effort its model.
      {R"({"name":"kept","reasoning":"low"})", R"({"agent":"kept","role":"","tools":["*"]})"},
  };
  // Must come before the loop, in which the case `kept` asks for an effort without a model. The
  // case `x` with the same input has no such entry and is refused.
  models_->set_key_model("p1/kept", "p:m");
  for (const auto& c : cases) EXPECT_EQ(call(*t, "agents.create", c.input), c.want) << c.input;
  EXPECT_EQ(orch_->agents().get("smart").value().spec.model, "p:m@low");
  EXPECT_EQ(orch_->agents().get("kept").value().spec.model, "p:m@low");
  // The contact is stored although no agent of that name exists, which allows for agents created
  // later.
  EXPECT_EQ(orch_->agents().get("long").value().spec.delegates_to, std::vector<std::string>{c64});
  // The refused cases that are not about a taken name all use "x", so this one check shows that
  // none of them left an agent behind.
  EXPECT_FALSE(orch_->agents().get("x").has_value());
}

TEST_F(ChatTools, TwoCreationsOfOneNameAtOnceMakeOneAgent) {
  auto t = tools();
  // Holding the lock makes both creations queue behind it, so that they really compete instead of
  // happening to run one after the other.
  auto held = orch_->agent_tool_lock().try_acquire();
  ASSERT_TRUE(held);
  auto create = [&] { return call(*t, "agents.create", R"({"name":"twin","role":"r"})"); };
  auto one = std::async(std::launch::async, create);
  auto two = std::async(std::launch::async, create);
  qiv::testing::until([&] { return orch_->agent_tool_lock().waiting() >= 2; });
  held.reset();
  std::vector<std::string> answers{one.get(), two.get()};
  // Either creation may win. Sorting puts the error first, as "t" comes before "{", whichever
  // thread got the lock.
  std::ranges::sort(answers);
  EXPECT_EQ(answers, (std::vector<std::string>{"tool error: agent `twin` already exists",
                                               R"({"agent":"twin","role":"r","tools":["*"]})"}));
}

}  // namespace
}  // namespace qiv::orchestrate
