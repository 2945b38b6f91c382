/*
 * Runs the product's resource services and orchestrator table against a real interaction engine.
 * The first two tests call those functions directly, for the lanes getter and the opener's errors.
 * The others use a fixture that opens a host over a temporary store, runs operations as the
 * person, and compares the answers with the orchestrator's memory or the stored records. The
 * opener decides how task turns run: held at a gate the test controls, or on the harness with a
 * mock model. It must be set before SetUp, and teardown opens the gate before it shuts the threads
 * down.
 */
#include "qiv/orchestrate/execution/task_creation.hpp"
#include "qiv/orchestrate/execution/task_wait.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/ui/app/product_resources.hpp"
#include "qiv/ui/dispatch/dispatcher.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "qiv/interact/interaction/registry.hpp"
#include "qiv/model/mock.hpp"
#include "qiv/orchestrate/agent_tools/schedule_tools_test_support.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/execution/task_run.hpp"
#include "qiv/orchestrate/execution/task_worker.hpp"
#include "qiv/orchestrate/execution/turn_run.hpp"
#include "qiv/orchestrate/ops/task_turn_parts.hpp"
#include "qiv/orchestrate/state/loading.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/schedules.hpp"
#include "qiv/runtime/harness/store_services.hpp"
#include "qiv/sdk/agent_runtime.hpp"
#include "qiv/store/records.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/app/host_defaults.hpp"
#include "qiv/ui/dispatch/real_engine_support.hpp"
#include "qiv/ui/host/call_reads.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/resources/executor.hpp"
#include "qiv/ui/resources/frame.hpp"
#include "qiv/ui/resources/product_agent_task_ops.hpp"

namespace qiv::ui {
namespace {

using orchestrate::Orchestrator;
using orchestrate::TaskState;
using orchestrate::TurnOutcome;
using orchestrate::TurnRequest;
using K = ResourceOperationKind;

TEST(ProductResources, TheGraphSeesTheRuntimesLanesOnceTheEngineHasOpened) {
  qiv::testing::TempDir dir;
  auto engine = testing::real_engine(dir.path() / "ws");
  auto services = product_resource_services(engine);
  ASSERT_TRUE(services->lanes);
  // The engine is alive here, so this null is the engine's own answer before a chat has opened,
  // not the expired weak pointer's.
  EXPECT_EQ(services->lanes(), nullptr);

  auto first = engine->first_chat_session();
  ASSERT_TRUE(first.has_value()) << first.error();
  const auto table = testing::engine_lanes(**first);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(services->lanes(), table);

  // The services captured a weak pointer, so they do not keep the engine alive: once both handles
  // are dropped the lock fails and the getter answers null instead of the old table.
  first->reset();
  engine.reset();
  EXPECT_EQ(services->lanes(), nullptr);
}

// Fails the opening of project "p-1" with the error it is given; opens the
// others (the first chat's) over the store.
class RefusingOpener final : public interact::OrchestratorOpener {
 public:
  explicit RefusingOpener(interact::InteractError error) : error_(std::move(error)) {}
  std::expected<std::shared_ptr<Orchestrator>, interact::InteractError> open(
      const sdk::AgentRuntime& runtime, const Project& project, std::shared_ptr<runtime::Approvals> approvals) override {
    // The error is copied out of the member, so every later opening of p-1 fails with the same
    // words.
    if (project.id == "p-1") return std::unexpected(error_);
    return others_->open(runtime, project, std::move(approvals));
  }

 private:
  interact::InteractError error_;
  std::shared_ptr<interact::OrchestratorOpener> others_ = testing::store_orchestrator_opener();
};

// An orchestrator that could not be opened is not a refusal of the person's
// request; only the opener's own refusal is.
TEST(ProductResources, AnOpenersFailureReachesTheTableByItsKindInItsWords) {
  using interact::InteractError;
  using interact::InteractErrorKind;
  using orchestrate::OrchErrorKind;
  // Each row is traced through two mappings: `kind` is what product_opening_error picks,
  // `shown_as` what ui_error makes of that. Model, for example, becomes Provider and is shown as
  // Runtime, while Orchestrator and Runtime both become Runtime and are shown as Orchestrator.
  const struct {
    InteractError opening;
    OrchErrorKind kind;
    UiErrorKind shown_as;
  } cases[] = {
      {InteractError(InteractErrorKind::Orchestrator, "the store is busy"), OrchErrorKind::Runtime,
       UiErrorKind::Orchestrator},
      {InteractError(InteractErrorKind::Model, "no model client"), OrchErrorKind::Provider, UiErrorKind::Runtime},
      {InteractError(InteractErrorKind::Runtime, "the runtime is gone"), OrchErrorKind::Runtime,
       UiErrorKind::Orchestrator},
      {interact::interact_refusal("not here"), OrchErrorKind::NotAllowed, UiErrorKind::Refused},
      {InteractError(InteractErrorKind::Store, "sqlite: no room"), OrchErrorKind::Store, UiErrorKind::Store},
  };
  for (const auto& c : cases) {
    qiv::testing::TempDir dir;
    auto engine = testing::real_engine(dir.path() / "ws", std::make_shared<RefusingOpener>(c.opening));
    auto first = engine->first_chat_session();
    ASSERT_TRUE(first.has_value()) << first.error();
    Project project;
    project.id = "p-1";
    auto opened = product_project_orchestrators(engine)(project);
    ASSERT_FALSE(opened) << c.opening.message;
    EXPECT_EQ(opened.error().kind, c.kind) << c.opening.message;
    // The full text equals the bare message, so the mapping adds no prefix of its own.
    EXPECT_EQ(opened.error().full_text(), c.opening.message);
    // This check moves the error out, so it has to stay the last one that reads `opened`.
    EXPECT_EQ(ui_error(std::move(opened).error()).kind, c.shown_as) << c.opening.message;
  }
}

// Task turns wait here until the test opens the gate; a turn let through
// after its task was stopped ends as stopped.
class TurnGate {
 public:
  // Counts the turn in, blocks until the gate is open, then asks the orchestrator for a stop
  // reason. The reason is read after the wait, so a stop asked while the turn was held still
  // decides how it ends.
  TurnOutcome pass(Orchestrator& orch, const TurnRequest& request) {
    {
      std::unique_lock lock(mutex_);
      // Counted before the wait, so arrived(1) can be true while the turn is still held. The count
      // never goes down: a second run of the same task makes it 2.
      ++arrived_;
      changed_.notify_all();
      // There is no time limit here, so a turn stays blocked until someone calls open().
      changed_.wait(lock, [this] { return open_; });
    }
    if (auto reason = orch.tasks().stop_reason(request.task)) return TurnOutcome::stopped(*reason);
    return TurnOutcome::answered("done");
  }
  // Nothing closes the gate again; turns that come after this pass straight through.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Whether `count` turns have reached the gate within the time.
  bool arrived(int count) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before waiting, so turns that came before this call count too;
    // after 30 s the answer is false.
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return arrived_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

// The desktop's resource services on the real interaction engine: a host
// over a real store in a temporary folder whose chats reach a real
// orchestrator.
class ProductOperations : public ::testing::Test {
 protected:
  // Runs after the constructors, so a derived fixture may replace `opener` in its own constructor
  // and have it used here.
  void SetUp() override {
    auto engine = testing::real_engine(dir.path() / "ws", opener);
    HostOptions options;
    options.dispatcher = method_dispatcher();
    // Must come before the engine is moved into the options below: the services take their weak
    // pointer from this handle, and a moved-from one would leave them with no engine.
    options.resources = product_resource_services(engine);
    options.engine = std::move(engine);
    auto opened = Host::open(with_host_defaults(std::move(options)), {});
    ASSERT_TRUE(opened.has_value()) << opened.error();
    host = opened->host;
    // ref() reads the host's runtime, project and current chat, so `host` has to be set first. The
    // tests look into this orchestrator to check what the operations did.
    auto found = chat_orchestrator(ArmContext(*host), ref());
    ASSERT_TRUE(found.has_value()) << found.error();
    orch = *found;
  }

  void TearDown() override {
    // Comes first because a turn still held at the gate has no time limit, and its thread could
    // not finish.
    gate->open();
    // The host is null when SetUp failed before it was assigned; TearDown runs even then.
    if (host) host->close();
    orch.reset();
    threads.shutdown();
  }

  // Addresses the project as seen from a chat: the current one unless a session is given. Without
  // a host the runtime and project stay blank, so it can still be called.
  ResourceRef ref(std::string session = "") const {
    if (session.empty() && host) session = host->chats().current()->session_id();
    const std::string project = host ? chat_project(*host)->id : std::string();
    return {{host ? host->runtime_id() : std::string(), project, std::move(session)}, ResourceKind::project, "", {}};
  }

  CallResult run(ResourceOperationKind kind, Json input) {
    return run_resource_operation(*host, ref(), ResourceOperation{kind, std::move(input)}, ResourceCaller::person, {});
  }

  // Folds both results into one string to compare: a success is prefixed, so an empty object reads
  // `ok {}`, and a failure is its full text alone.
  static std::string outcome(const CallResult& result) {
    return result ? "ok " + print_json(*result) : result.error().full_text();
  }

  void make_agent(const std::string& name) {
    // A fatal assertion leaves only this helper; the calling test carries on and fails at its next
    // use of the agent.
    const auto made = run(K::spawn_agent, Json{{"spec", {{"name", name}, {"role", "writes notes"}}}});
    ASSERT_TRUE(made.has_value()) << made.error();
  }

  // Answers the new task's id, or an empty string when the submission was refused. The check is
  // non-fatal because GoogleTest's fatal ones need a function that returns void.
  std::string submit(const Json& input) {
    const auto answer = run(K::submit_task, input);
    EXPECT_TRUE(answer.has_value()) << answer.error();
    return answer ? answer->value("task", "") : std::string();
  }

  // The task's record once it has ended, waited for at most 30 s.
  std::optional<orchestrate::TaskRecord> ended(const std::string& task) {
    // wait_task_end is given a stop token, not a time, so a timer thread turns 30 s into a stop
    // request. Declared before the timer, so it outlives the thread that uses it.
    std::stop_source give_up;
    std::jthread timer([&](std::stop_token stop) {
      std::mutex m;
      std::unique_lock lock(m);
      std::condition_variable_any cv;
      // The predicate is always false, so this returns false when the time runs out and also when
      // the timer's destructor wakes it. The second case asks for a stop too, but by then
      // wait_task_end has returned and nothing is listening.
      if (!cv.wait_for(lock, stop, std::chrono::seconds(30), [] { return false; })) give_up.request_stop();
    });
    auto end = orchestrate::wait_task_end(*orch, task, give_up.get_token());
    EXPECT_TRUE(end.has_value()) << end.error().full_text();
    if (!end) return std::nullopt;
    return std::move(*end);
  }

  // Reads the record from the store, not from the orchestrator's memory. `not stored` means there
  // is no such record, while an empty string means a record without a state.
  std::string stored_state(const std::string& task) {
    auto stored = store::store_record_get(host->store(), orchestrate::kTaskRecordKind, task);
    EXPECT_TRUE(stored.has_value());
    return stored && *stored ? (**stored).value("state", "") : std::string("not stored");
  }

  // Declared first and so destroyed last, after the host, orchestrator and threads that work in
  // this folder.
  qiv::testing::TempDir dir;
  std::shared_ptr<TurnGate> gate = std::make_shared<TurnGate>();
  // Each project's tasks run by a task worker whose turns pass the gate.
  ThreadSet threads;
  // Its initialiser uses `gate` and `threads`, so it must stay declared after both. The lambda
  // copies the shared pointer and keeps the gate alive as long as a turn can reach it.
  std::shared_ptr<interact::OrchestratorOpener> opener = testing::task_worker_opener(
      threads, [gate = gate](Orchestrator& orch, const TurnRequest& request) { return gate->pass(orch, request); });
  std::shared_ptr<Host> host;
  std::shared_ptr<Orchestrator> orch;
};

// Each project's tasks run by the product's own turns on the harness, every
// agent answering from one mock model whose requests the test reads.
class HarnessTurnOpener final : public interact::OrchestratorOpener {
 public:
  // The thread set is held by reference and must outlive the opener; in the fixture it is declared
  // before `opener`, so it does.
  HarnessTurnOpener(ThreadSet& threads, model::SharedClient client) : threads_(threads), client_(std::move(client)) {}

  // Each call builds a fresh turn configuration, worker and orchestrator for the project; the
  // thread set and the model client are shared by them all.
  std::expected<std::shared_ptr<Orchestrator>, interact::InteractError> open(
      const sdk::AgentRuntime& runtime, const Project& project, std::shared_ptr<runtime::Approvals>) override {
    auto turn = std::make_shared<orchestrate::TaskTurnConfig>();
    orchestrate::with_task_turn_parts(*turn);
    turn->engine = std::make_shared<runtime::Engine>(runtime.store(), runtime::EngineServices::of_store(runtime.store()));
    turn->prompts.instructions = "You are an agent.";
    turn->services.research = std::make_shared<runtime::harness::StoreResearchStates>(runtime.store());
    orchestrate::TaskRunServices run;
    run.turn = orchestrate::harness_turn_runner(turn);
    orchestrate::OpeningHooks hooks;
    // Set before the hooks are moved into with_task_worker, whose result replaces them.
    hooks.load = orchestrate::load_records;
    hooks = orchestrate::with_task_worker(std::move(hooks), std::make_shared<orchestrate::TaskWorker>(threads_, run));
    auto models = std::make_shared<orchestrate::testing::ClientModels>();
    models->client_ = client_;
    orchestrate::OrchestratorConfig config;
    config.project = project;
    // The same store the turn's engine and research states were given above, so turns and
    // orchestrator work on one set of records.
    config.store = runtime.store();
    config.schedule_tools = orchestrate::testing::agent_schedule_tools();
    config.threads = &threads_;
    config.hooks = std::make_shared<const orchestrate::OpeningHooks>(std::move(hooks));
    config.models = std::move(models);
    auto opened = Orchestrator::open(std::move(config));
    if (!opened) {
      // The opener's interface speaks InteractError, so the orchestrator's own error crosses over
      // as its message under the Orchestrator kind.
      return std::unexpected(interact::InteractError(interact::InteractErrorKind::Orchestrator, opened.error().message));
    }
    return std::move(*opened);
  }

 private:
  ThreadSet& threads_;
  model::SharedClient client_;
};

class PersonMessages : public ProductOperations {
 protected:
  // The body runs after the members are initialised, so `model` exists, and before SetUp, which
  // reads `opener`.
  PersonMessages() { opener = std::make_shared<HarnessTurnOpener>(threads, model); }

  // What the turns from request `from` on were offered: tool names, the
  // system text and the messages.
  std::string offered_since(std::size_t from) const {
    std::string out;
    const auto requests = model->requests();
    // With `from` set to an earlier request count, only later requests are read; if none came, the
    // result is empty.
    for (std::size_t i = from; i < requests.size(); ++i) {
      for (const auto& tool : requests[i].tools) out += tool.name + " ";
      out += requests[i].system;
      for (const auto& message : requests[i].messages) out += message.content;
    }
    return out;
  }

  // No reply calls a tool, so the turns end in words and the test judges only what was offered,
  // not what a tool did.
  std::shared_ptr<model::MockClient> model = [] {
    model::MockSetup setup;
    for (int i = 0; i < 8; ++i) setup.replies.push_back(model::ModelReply{.text = "Done.", .tool_calls = {}, .usage = {}});
    return std::make_shared<model::MockClient>(std::move(setup));
  }();
};

// A task the person gives an agent from the page is the person's own
// message: its turn may set the agent's role and group. A task that agent
// hands on is not, whatever its spec says.
TEST_F(PersonMessages, ATaskThePersonGivesFromThePageMaySetTheRoleADelegatedOneMayNot) {
  // Both agents get the same tools and the same right to delegate, so a difference in what their
  // turns are offered comes from who gave the task.
  const Json tools = Json::array({"role.set", "groups.set"});
  for (const char* name : {"writer", "helper"}) {
    const auto made = run(K::spawn_agent, Json{{"spec", {{"name", name}, {"role", "writes notes"}, {"tools", tools},
                                                         {"delegates_to", Json::array({"*"})}}}});
    ASSERT_TRUE(made.has_value()) << made.error();
  }

  const std::string mine =
      submit(Json{{"agent", "writer"}, {"request_id", "r-1"}, {"task", {{"objective", "take the notes role"}}}});
  ASSERT_FALSE(mine.empty());
  const auto first = ended(mine);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->state, TaskState::done) << first->error.value_or("");
  // The submitted input says nothing of a person; the mark comes with running the operation as
  // one.
  EXPECT_TRUE(first->person);
  const std::string offered = offered_since(0);
  EXPECT_NE(offered.find("role.set"), std::string::npos) << offered;
  EXPECT_NE(offered.find("groups.set"), std::string::npos) << offered;

  // Taken before delegating, because the first task's requests do hold both tool names and would
  // spoil the search below.
  const std::size_t before = model->requests().size();
  orchestrate::TaskSpec handed;
  handed.objective = "tidy the notes";
  handed.person = true;
  auto delegated = delegate_task(*orch, "writer", mine, "helper", handed);
  ASSERT_TRUE(delegated.has_value()) << delegated.error().full_text();
  const auto second = ended(*delegated);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->state, TaskState::done) << second->error.value_or("");
  // Without a new request the offered text would be empty and the two absence checks below would
  // pass for nothing.
  ASSERT_GT(model->requests().size(), before);
  const std::string handed_on = offered_since(before);
  EXPECT_EQ(handed_on.find("role.set"), std::string::npos) << handed_on;
  EXPECT_EQ(handed_on.find("groups.set"), std::string::npos) << handed_on;
}

TEST_F(ProductOperations, AChatTurnQueuesOneTaskHoweverOftenItIsSent) {
  make_agent("writer");
  const Json turn{{"agent", "writer"}, {"request_id", "r-1"}, {"task", {{"objective", "write a note"}}}};
  const std::string first = submit(turn);
  ASSERT_FALSE(first.empty());
  // The same request id with the same content is answered with the task already made.
  EXPECT_EQ(submit(turn), first);

  // Two copies sent together still make one task.
  Json other = turn;
  // The text stays the same and only the request id changes, so this must become a new task:
  // repeats are known by their id, not by their words.
  other["request_id"] = "r-2";
  std::string racing[2];
  {
    std::jthread a([&] { racing[0] = submit(other); });
    std::jthread b([&] { racing[1] = submit(other); });
  }
  // Both threads have been joined at the end of the block above, so the two ids can be read
  // without a lock.
  EXPECT_EQ(racing[0], racing[1]);
  EXPECT_NE(racing[0], first);

  // Four submissions under two request ids leave two tasks.
  EXPECT_EQ(orch->tasks().list().size(), 2u);

  // The task is stored and handed to the worker, which runs it.
  EXPECT_NE(stored_state(first), "not stored");
  EXPECT_TRUE(gate->arrived(1));

  // A known request id with another objective is refused, not answered with the first task's id.
  Json changed = turn;
  changed["task"]["objective"] = "write another note";
  EXPECT_EQ(outcome(run(K::submit_task, changed)), "the request already names another message");
}

TEST_F(ProductOperations, PlainSubmissionsMakeATaskEachAndRefuseABlankObjective) {
  make_agent("writer");
  const Json plain{{"agent", "writer"}, {"task", {{"objective", "  write a note "}}}};
  const std::string first = submit(plain);
  const std::string second = submit(plain);
  // Without a request id nothing ties two equal submissions together, so each makes its own task.
  EXPECT_NE(first, second);
  // The objective is kept with its outer spaces, although one made of white space alone counts as
  // missing below.
  EXPECT_EQ(orch->tasks().get(first)->objective, "  write a note ");

  EXPECT_EQ(outcome(run(K::submit_task, Json{{"agent", "writer"}, {"task", {{"objective", " \t\n"}}}})),
            "a task needs an objective");
  EXPECT_EQ(outcome(run(K::submit_task, Json{{"task", {{"objective", "who?"}}}})), "no agent named ``");
  // Neither refusal left a task behind.
  EXPECT_EQ(orch->tasks().list().size(), 2u);
}

TEST_F(ProductOperations, AnAgentIsCreatedOncePerRequestOfAChat) {
  const Json spec{{"name", "writer"}, {"role", "writes notes"}};
  const auto first = run(K::create_agent, Json{{"request_id", "c-1"}, {"spec", spec}});
  ASSERT_TRUE(first.has_value()) << first.error();
  const std::string key = (*first)["creation_request"].get<std::string>();
  EXPECT_TRUE(key.starts_with("chat-create:")) << key;
  EXPECT_EQ((*first)["name"], "writer");

  const auto again = run(K::create_agent, Json{{"request_id", "c-1"}, {"spec", spec}});
  ASSERT_TRUE(again.has_value()) << again.error();
  // An equal creation time shows the repeat was answered with the first agent, not a new one.
  EXPECT_EQ((*again)["created_ms"], (*first)["created_ms"]);
  EXPECT_EQ((*again)["scope"], (*first)["scope"]);
  EXPECT_EQ(orch->agents().list().size(), 1u);

  // The receipt is stored with the agent under the creation key.
  auto receipt = store::store_record_get(host->store(), kChatCreationKind, key);
  ASSERT_TRUE(receipt.has_value() && receipt->has_value());
  EXPECT_EQ((**receipt)["agent"], "writer");
  EXPECT_EQ((**receipt)["project"], orch->project_id());
  // The empty default makes a missing digest fail here with size 0 instead of throwing.
  EXPECT_EQ((**receipt).value("digest", std::string()).size(), 64u);

  Json described = spec;
  // Name and request id are unchanged, so a difference in the description alone is enough to
  // refuse the repeat.
  described["description"] = "keeps the minutes";
  EXPECT_EQ(outcome(run(K::create_agent, Json{{"request_id", "c-1"}, {"spec", described}})),
            "that creation request has different inputs");

  // A name taken leaves no receipt: the request may come again with another
  // name.
  EXPECT_EQ(outcome(run(K::create_agent, Json{{"request_id", "c-2"}, {"spec", spec}})),
            "an agent with that name already exists");
  Json renamed = spec;
  renamed["name"] = "reader";
  const auto other = run(K::create_agent, Json{{"request_id", "c-2"}, {"spec", renamed}});
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_EQ((*other)["name"], "reader");
  // One agent each for c-1 and c-2; the repeat and the two refusals added none.
  EXPECT_EQ(orch->agents().list().size(), 2u);
}

TEST_F(ProductOperations, ARepeatedCreationOfAnAgentThatIsGoneNamesIt) {
  const Json spec{{"name", "writer"}, {"role", "writes notes"}};
  const auto first = run(K::create_agent, Json{{"request_id", "c-1"}, {"spec", spec}});
  ASSERT_TRUE(first.has_value()) << first.error();
  // Gone from memory, as from an orchestrator that loaded before another
  // process made the agent.
  orchestrate::testing::forget_agent(*orch, "writer");
  // The store still holds the receipt, so the repeat finds the earlier creation and reports its
  // agent missing; it does not make a second writer.
  EXPECT_EQ(outcome(run(K::create_agent, Json{{"request_id", "c-1"}, {"spec", spec}})), "no agent named `writer`");
}

TEST_F(ProductOperations, ASlowCancelAnswersStoppingAndTheTaskStillEndsCancelled) {
  make_agent("writer");
  const std::string task = submit(Json{{"agent", "writer"}, {"task", {{"objective", "write a note"}}}});
  // The turn must be at the gate before the cancel is asked, so that the cancel meets a running
  // task and not one still queued.
  ASSERT_TRUE(gate->arrived(1));

  // The turn is held at the gate, so the cancellation cannot end within the
  // wait, however short.
  resource_services(*host).cancel_wait = std::chrono::milliseconds(20);
  EXPECT_EQ(outcome(run(K::cancel_task, Json{{"task", task}})), R"(ok {"stopping":true})");
  // The answer may come before the cancellation's own task has run; the turn
  // is let through once the stop is asked, or it would end done by right.
  const auto asked_until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!orch->tasks().stop_reason(task) && std::chrono::steady_clock::now() < asked_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The loop also ends when its time is up, so the reason is checked again before the gate opens.
  ASSERT_TRUE(orch->tasks().stop_reason(task).has_value());
  gate->open();
  const auto end = ended(task);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->state, TaskState::cancelled);
  EXPECT_EQ(stored_state(task), "cancelled");

  // A cancelled task may run again.
  EXPECT_EQ(outcome(run(K::retry_task, Json{{"task", task}})), "ok {}");
  // The gate is still open, so the new turn passes at once; ending done shows that the earlier
  // stop no longer holds for the retried task.
  EXPECT_EQ(ended(task)->state, TaskState::done);
  EXPECT_EQ(outcome(run(K::cancel_task, Json{{"task", "t-none"}})), "no task `t-none`");
}

TEST_F(ProductOperations, ACancelOfATaskThatHasEndedIsRefusedInWordsAndTheTaskStaysDone) {
  make_agent("writer");
  // Opened before the submission, so the task can run to its end and the cancel comes too late.
  gate->open();
  const std::string task = submit(Json{{"agent", "writer"}, {"task", {{"objective", "write a note"}}}});
  ASSERT_TRUE(ended(task).has_value());
  EXPECT_EQ(outcome(run(K::cancel_task, Json{{"task", task}})), task + " has already ended (done); nothing was cancelled");
  EXPECT_EQ(orch->tasks().get(task)->state, TaskState::done);
}

// Nothing has been created here, so the list succeeds empty while each unknown id is refused in
// words.
TEST_F(ProductOperations, WorkItemsAndAutomationsReachTheOrchestrator) {
  const auto page = run(K::work_list, Json::object());
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ((*page)["items"], Json::array());
  EXPECT_EQ(outcome(run(K::work_get, Json{{"work", "w-none"}})), "the work item is unavailable");
  EXPECT_EQ(outcome(run(K::work_cancel, Json{{"work", "w-none"}})), "the work item is unavailable");
  EXPECT_EQ(outcome(run(K::automation_layout,
                        Json{{"automation", "au"}, {"expected", 1}, {"layout", {1, Json::object()}}})),
            "the automation is unavailable");
}

// A scheduled automation through the page's operations: previewed, saved,
// prepared, switched on (its schedule made), paused and its grant revoked.
TEST_F(ProductOperations, AScheduledAutomationIsPreviewedPreparedActivatedPausedAndRevoked) {
  const Json draft = Json::parse(R"({"name":"Daily report","trigger":{"kind":"schedule","when":{"at":"09:00","tz":"UTC"}},
      "inputs":[],"steps":[{"id":"s1","name":"Write","action":{"kind":"agent","target":{"kind":"general"},"prompt":"go","inputs":[]}}],
      "authority":{"actions":[],"max_calls":10,"max_mutations":1}})");
  const auto preview = run(K::automation_preview, Json{{"draft", draft}});
  ASSERT_TRUE(preview.has_value()) << preview.error();
  EXPECT_TRUE((*preview)["digest"].get<std::string>().starts_with("v1:"));
  // The daily 09:00 trigger previews its next three runs, earliest first.
  ASSERT_EQ((*preview)["next"].size(), 3u);
  EXPECT_LT((*preview)["next"][0]["at_ms"].get<std::uint64_t>(), (*preview)["next"][1]["at_ms"].get<std::uint64_t>());

  const auto saved = run(K::automation_save, Json{{"draft", draft}, {"request", "r-1"}});
  ASSERT_TRUE(saved.has_value()) << saved.error();
  const std::string automation = (*saved)["automation"];
  auto got = run(K::automation_get, Json{{"automation", automation}});
  ASSERT_TRUE(got.has_value()) << got.error();
  // Saving only stores the definition; there is no activation until prepare is called.
  EXPECT_TRUE((*got)["activation"].is_null());
  EXPECT_EQ((*got)["entry"]["definition"]["id"], automation);

  EXPECT_EQ(outcome(run(K::automation_prepare, Json{{"automation", automation}})), "which revision?");
  // A freshly saved automation is at revision 1, so 0 is refused as out of date and 1 below is
  // accepted.
  EXPECT_EQ(outcome(run(K::automation_prepare, Json{{"automation", automation}, {"expected", 0}})),
            "the automation changed; review its current revision");
  const auto prepared = run(K::automation_prepare, Json{{"automation", automation}, {"expected", 1}});
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  EXPECT_EQ((*prepared)["phase"], "prepared");
  // The grant is named by its id and digest together; activation and revocation below both send
  // this pair.
  const Json grant{{"activation", (*prepared)["id"]}, {"digest", (*prepared)["digest"]}};

  Json activate = grant;
  activate["automation"] = automation;
  const auto activated = run(K::automation_activate, activate);
  ASSERT_TRUE(activated.has_value()) << activated.error();
  EXPECT_EQ((*activated)["enabled"], true);
  // Checked first because reading a null value into a string would throw.
  ASSERT_TRUE((*activated)["schedule"].is_string());
  const std::string schedule = (*activated)["schedule"];
  EXPECT_FALSE(orch->schedules().get(schedule)->paused);
  got = run(K::automation_get, Json{{"automation", automation}});
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ((*got)["activation"]["id"], (*prepared)["id"]);

  const auto paused = run(K::automation_pause, Json{{"automation", automation}});
  ASSERT_TRUE(paused.has_value()) << paused.error();
  EXPECT_EQ((*paused)["enabled"], false);
  // Pausing reaches the orchestrator's own schedule as well as the answer, and leaves the grant in
  // place to be revoked below.
  EXPECT_TRUE(orch->schedules().get(schedule)->paused);

  // The right activation with another digest is refused and changes nothing, so the true grant can
  // still be revoked on the next call.
  Json wrong = grant;
  wrong["digest"] = "v2:0";
  EXPECT_EQ(outcome(run(K::automation_revoke, wrong)), "the grant changed; review it again");
  EXPECT_EQ(outcome(run(K::automation_revoke, grant)), "ok {}");
  got = run(K::automation_get, Json{{"automation", automation}});
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ((*got)["activation"]["phase"], "revoked");

  // The automation exists, yet the answer is about the schedule: when both are given, the schedule
  // id decides.
  EXPECT_EQ(outcome(run(K::automation_get, Json{{"legacy_schedule", "s-none"}, {"automation", automation}})),
            "the schedule is unavailable");
}

}  // namespace
}  // namespace qiv::ui
