// Whole General turns over a real store and engine with the mock back end.
#include "qiv/interact/turn/general_turn.hpp"

#include <gtest/gtest.h>

#include "qiv/core/log.hpp"
#include "qiv/interact/turn/turn_test_support.hpp"
#include "qiv/model/mock.hpp"
#include "qiv/runtime/engine/engine_test_support.hpp"
#include "qiv/runtime/harness/turn_test_support.hpp"
#include "qiv/runtime/harness/store_services.hpp"
#include "qiv/runtime/session/interrupted.hpp"
#include "qiv/runtime/skills/catalogue_reader.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/test_support.hpp"
#include "qiv/tools/mcp/mcp_test_support.hpp"
#include "qiv/tools/mcp/plugin.hpp"

namespace qiv::interact {
namespace {

namespace event = runtime::event;

std::shared_ptr<model::MockClient> mock_of(std::vector<model::ModelReply> replies) {
  model::MockSetup setup;
  setup.replies = std::move(replies);
  return std::make_shared<model::MockClient>(std::move(setup));
}

model::ModelReply reply(std::string text, std::vector<model::ToolCall> calls = {}) {
  return model::ModelReply{.text = std::move(text), .tool_calls = std::move(calls), .usage = {}};
}

// A work path whose answers the test sets; it records what the turn asked.
class ScriptedWorkPath final : public GeneralWorkPath {
 public:
  std::expected<orchestrate::WorkReceipt, std::string> begin(std::string_view, std::string_view message,
                                                             const std::optional<std::string>&) override {
    calls.push_back("begin " + std::string(message));
    if (begin_refusal) return std::unexpected(*begin_refusal);
    orchestrate::WorkReceipt receipt;
    receipt.id = "wr-1";
    return receipt;
  }
  std::expected<Prepared, std::string> prepare(const orchestrate::WorkReceipt&) override {
    calls.push_back("prepare");
    if (prepare_refusal) return std::unexpected(*prepare_refusal);
    return Prepared{.spec = "mock:admitted", .models = models};
  }
  std::expected<orchestrate::GeneralWorkState, std::string> state(const orchestrate::WorkReceipt&) override {
    calls.push_back("state");
    return work_state;
  }
  void finish(const orchestrate::WorkReceipt& receipt) override { calls.push_back("finish " + receipt.id); }

  std::optional<std::string> begin_refusal;
  std::optional<std::string> prepare_refusal;
  orchestrate::GeneralWorkState work_state = orchestrate::GeneralWorkState::pending;
  runtime::ModelPair models;
  std::vector<std::string> calls;
};

class GeneralTurn : public testing::ConversationFixture {
 protected:
  void SetUp() override {
    ConversationFixture::SetUp();
    deps_.engine = std::make_shared<runtime::Engine>(store_, runtime::EngineServices::of_store(store_));
    deps_.prompts.instructions = "You are General.";
    deps_.services.research = std::make_shared<runtime::harness::StoreResearchStates>(store_);
    deps_.env = &env_;
    deps_.tune_setup = [](runtime::harness::HarnessSetup& s) {
      s.retry_policy.base_delay = std::chrono::milliseconds(1);
      s.retry_policy.max_delay = std::chrono::milliseconds(1);
    };
  }

  void model(std::vector<model::ModelReply> replies) {
    mock_ = mock_of(std::move(replies));
    conversation_.models = runtime::ModelPair{mock_, mock_};
  }

  GeneralTurnResult turn(std::string message) {
    control_ = TurnControl::make();
    return run_general_turn(std::move(message), conversation_, *control_, deps_,
                            [this](runtime::HarnessEvent e) { forwarded_.push_back(std::move(e)); });
  }

  // The conversation's mode, stored as a change from another window would be.
  void set_mode(ExecutionMode mode) {
    conversation_.record().execution_mode = mode;
    ++conversation_.record().execution_mode_revision;
    ASSERT_TRUE(store::store_session_put(*store_, "c1", project_.id, *conversation_.record().write_json()));
  }

  std::optional<Json> trace(std::uint32_t index) {
    auto t = store::store_turn_trace_get(*store_, "c1", index);
    EXPECT_TRUE(t);
    return t ? *t : std::nullopt;
  }

  // Stores turns as the conversation's earlier ones.
  void earlier(std::initializer_list<Turn> turns) {
    for (Turn t : turns)
      ASSERT_TRUE(runtime::session::session_turn_record_append(*store_, conversation_.session, std::move(t)));
  }
  static Turn answered(std::uint32_t index, std::string input, std::string answer) {
    Turn t = Turn::make(index, std::move(input));
    t.incomplete = false;
    t.answer = std::move(answer);
    return t;
  }
  // A files.write call of an earlier turn.
  void write_call(std::uint32_t turn, std::string path, InvocationStatus status,
                  std::optional<std::string> error = std::nullopt) {
    auto call = Invocation::make("files.write", RiskTier::mutate, Json{{"path", std::move(path)}});
    call.work = "session:c1/" + std::to_string(turn);
    call.status = status;
    call.error = std::move(error);
    ASSERT_TRUE(store::store_invocation_insert(*store_, project_.id, call));
  }

  model::MapEnvironment env_{{"QIV_MOCK_DELAY_MS", "0"}};
  GeneralTurnDeps deps_;
  std::shared_ptr<model::MockClient> mock_;
  std::shared_ptr<TurnControl> control_;
  std::vector<runtime::HarnessEvent> forwarded_;
};

TEST_F(GeneralTurn, APlainChatAnswerIsSavedWithItsTraceAndPhrases) {
  model({reply("The answer is 42.")});
  auto r = turn("What is six times seven?");
  ASSERT_TRUE(r.outcome) << r.outcome.error().text();
  EXPECT_EQ(r.outcome->answer, "The answer is 42.");
  EXPECT_TRUE(r.recorded);
  EXPECT_EQ(r.newest_index, 0u);
  ASSERT_FALSE(r.phrases.empty());
  EXPECT_TRUE(r.phrases.front().ends_with("tokens"));
  EXPECT_TRUE(r.steering.empty());

  // The saved Turn, counted.
  EXPECT_EQ(conversation_.record().turn_count, 1u);
  auto turns = store::store_session_turns_recent(*store_, "c1", 1);
  ASSERT_TRUE(turns && turns->size() == 1);
  EXPECT_EQ(turns->front()["answer"], "The answer is 42.");
  EXPECT_FALSE(turns->front().contains("pid"));

  // The final trace and the recent-turn entry.
  auto stored = trace(0);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["live"], false);
  EXPECT_EQ((*stored)["input"], "What is six times seven?");
  EXPECT_FALSE((*stored)["events"].empty());
  ASSERT_EQ(conversation_.turns.size(), 1u);
  EXPECT_TRUE(conversation_.turns.back().recorded);
  EXPECT_FALSE(conversation_.turns.back().record.live);

  // Every event reached the host, and the live record, in order: there a run
  // of streamed text is one item.
  std::vector<std::size_t> forwarded_kinds;
  for (const auto& e : forwarded_) {
    const bool run_goes_on = !forwarded_kinds.empty() && std::holds_alternative<event::TextDelta>(e) &&
                             forwarded_kinds.back() == e.index();
    if (!run_goes_on) forwarded_kinds.push_back(e.index());
  }
  std::vector<std::size_t> live_kinds;
  for (const auto& timed : control_->live()->events) live_kinds.push_back(timed.event.index());
  EXPECT_EQ(live_kinds, forwarded_kinds);
  EXPECT_LT(live_kinds.size(), forwarded_.size());  // the answer was streamed in pieces
  EXPECT_TRUE(std::holds_alternative<event::Answer>(forwarded_.back()));
}

// A plain answered turn syncs the store once for each record its steps
// keep on their own, and no more: the started turn; the research state at
// the start; the running trace at its first event; the finding note, the
// research state and the checkpoint of the answer (each kept even when a
// later one fails); the running trace at the answer; the turn's save; the
// finished trace. The trace's clock stands still, so no streamed piece is
// due in between.
TEST_F(GeneralTurn, APlainTurnSyncsOncePerRecordItKeeps) {
  deps_.clock = std::make_shared<ManualClock>();
  model({reply("The answer is 42.")});
  const std::uint64_t before = store_->commit_count();
  auto r = turn("What is six times seven?");
  ASSERT_TRUE(r.outcome) << r.outcome.error().text();
  EXPECT_EQ(store_->commit_count() - before, 9u);
}

// A turn's store work does not grow with the project's other conversations:
// the turn after 300 more of them, each with a turn, reads about what the
// turn before them read (listing them would add steps for every one).
TEST_F(GeneralTurn, ATurnReadsAsMuchBesideManyConversationsAsBesideOne) {
  auto other = [&](const std::string& id) {
    auto session = runtime::session::session_record_insert(*store_, id, project_.id, CarryPolicy{}, "mock:m1");
    ASSERT_TRUE(session);
    ASSERT_TRUE(runtime::session::session_turn_record_append(*store_, *session, answered(0, "plan", "Planned.")));
  };
  other("other-0");
  model({reply("One."), reply("Two."), reply("Three.")});
  auto measured = [&] {
    store::testing::StepCounter counter(*store_);
    auto r = turn("What is six times seven?");
    EXPECT_TRUE(r.outcome) << r.outcome.error().text();
    return counter.steps();
  };
  measured();  // the first turn prepares what later ones reuse
  const std::uint64_t beside_one = measured();
  for (int i = 1; i <= 300; ++i) other("other-" + std::to_string(i));
  const std::uint64_t beside_many = measured();
  EXPECT_GT(beside_one, 0u);
  EXPECT_LE(beside_many, beside_one + beside_one / 10) << beside_one << " steps beside one, " << beside_many
                                                        << " beside 301";
}

TEST_F(GeneralTurn, TheRuntimesTurnSettingsApply) {
  auto rt = std::make_shared<sdk::QivRuntime>();
  rt->max_steps = 1;
  deps_.runtime = rt;
  // With one step the tool call leaves no step for the answer: it is forced.
  model({reply("", {model::ToolCall{"c1", "mode.set", Json{{"mode", "plan"}}}}), reply("Forced answer.")});
  auto r = turn("hello");
  ASSERT_TRUE(r.outcome) << r.outcome.error().text();
  EXPECT_TRUE(r.outcome->forced);
}

// A plugin the person added serves the turn: the model calls its tool and
// reads the server's answer in its next request.
TEST_F(GeneralTurn, APluginsToolServesTheTurnAndItsTextReachesTheModel) {
  tools::testing::FixtureServer server;
  auto registry = runtime::PluginRegistry::load(server.dir.path(), tools::mcp_plugin_connector());
  const auto command = server.command();
  runtime::PluginSpec spec;
  spec.name = "fixture";
  spec.command = command.command;
  spec.args = command.args;
  spec.env = command.env;
  ASSERT_TRUE(registry->add(spec, deps_.engine->own_namespaces()));
  deps_.engine->set_plugins(registry);
  model({reply("", {model::ToolCall{"c1", "fixture.echo", Json{{"message", "from the plugin"}}}}), reply("Done.")});
  auto r = turn("Echo something");
  ASSERT_TRUE(r.outcome) << r.outcome.error().text();
  EXPECT_TRUE(server.wait_received(R"("name":"echo","arguments":{"message":"from the plugin"})"));
  const auto requests = mock_->requests();
  ASSERT_GE(requests.size(), 2u);
  std::string seen;
  for (const auto& message : requests.back().messages) seen += message.content + "\n";
  EXPECT_NE(seen.find("Echo: from the plugin"), std::string::npos) << seen;
}

// A tool source offering each project its own tools; it counts what it was
// asked for.
class CountingSource final : public runtime::ToolSource {
 public:
  std::vector<std::shared_ptr<runtime::ToolAdapter>> adapters_for(std::string_view project) const override {
    std::lock_guard lock(mutex);
    ++asked[std::string(project)];
    return {std::make_shared<runtime::testing::TestAdapter>(
        "notes", std::vector{runtime::ActionDescriptor::make("notes.write", "writes a note", RiskTier::read)},
        [](std::string_view, const Json&, const runtime::CallContext& context) -> runtime::ToolResult {
          runtime::ToolOutput out;
          out.value = Json::object({{"project", context.project.value_or("")}});
          return out;
        })};
  }
  mutable std::mutex mutex;
  mutable std::map<std::string, int> asked;
};

// The turn runs on its work context's own engine: the sources' tools for
// that project are collected once for the whole turn (two model requests and
// a call), never for another project, and a call reaches them there.
TEST_F(GeneralTurn, TheTurnsToolsAreItsProjectsCollectedOnce) {
  auto source = std::make_shared<CountingSource>();
  deps_.engine->register_source(source);
  model({reply("", {model::ToolCall{"c1", "notes.write", Json::object()}}), reply("Noted.")});
  auto r = turn("Write a note");
  ASSERT_TRUE(r.outcome) << r.outcome.error().text();
  std::lock_guard lock(source->mutex);
  EXPECT_EQ(source->asked, (std::map<std::string, int>{{project_.id, 1}}));
  const auto requests = mock_->requests();
  ASSERT_EQ(requests.size(), 2u);
  std::string seen;
  for (const auto& message : requests.back().messages) seen += message.content + "\n";
  EXPECT_NE(seen.find(project_.id), std::string::npos) << seen;
}

TEST_F(GeneralTurn, TheRecentTurnListKeepsSixteen) {
  std::vector<model::ModelReply> replies;
  for (int i = 0; i < 18; ++i) replies.push_back(reply("ok " + std::to_string(i)));
  model(std::move(replies));
  for (int i = 0; i < 17; ++i) ASSERT_TRUE(turn("hi " + std::to_string(i)).outcome);
  EXPECT_EQ(conversation_.turns.size(), 16u);
  EXPECT_EQ(conversation_.turns.back().newest_index, 16u);
  EXPECT_EQ(conversation_.turns.front().newest_index, 1u);
}

TEST_F(GeneralTurn, TraceLevelsFollowQivTrace) {
  model({reply("one"), reply("two")});
  env_.set("QIV_TRACE", "off");
  ASSERT_TRUE(turn("first").outcome);
  EXPECT_FALSE(trace(0));
  env_.set("QIV_TRACE", "summary");
  ASSERT_TRUE(turn("second").outcome);
  auto stored = trace(1);
  ASSERT_TRUE(stored);
  for (const auto& timed : (*stored)["events"]) EXPECT_NE(timed["event"]["type"], "text_delta");
}

TEST_F(GeneralTurn, ModeSetIsAppliedAfterTheTurnAndTheLaterCallWins) {
  auto asker = std::make_shared<runtime::testing::ScriptedAsker>(std::vector<runtime::ApprovalDecision>{
      runtime::ApprovalDecision::allow_once, runtime::ApprovalDecision::allow_once});
  deps_.approvals = std::make_shared<runtime::Approvals>(asker);
  model({reply("", {model::ToolCall{"m1", "mode.set", Json{{"mode", "plan"}}}}),
         reply("", {model::ToolCall{"m2", "mode.set", Json{{"mode", "auto"}}}}), reply("Done.")});
  set_mode(ExecutionMode::manual);
  const auto revision = conversation_.record().execution_mode_revision;
  auto r = turn("switch to plan, no, auto");
  ASSERT_TRUE(r.outcome) << r.outcome.error().text();
  EXPECT_EQ(conversation_.record().execution_mode, ExecutionMode::auto_);
  EXPECT_EQ(conversation_.record().execution_mode_revision, revision + 1);
}

TEST_F(GeneralTurn, AStaleModeRevisionOnlyWarns) {
  qiv::testing::TempDir logs;
  ASSERT_TRUE(log::redirect_for_tests(logs.path()));
  log::set_filter("warn");
  auto asker = std::make_shared<runtime::testing::ScriptedAsker>(
      std::vector<runtime::ApprovalDecision>{runtime::ApprovalDecision::allow_once});
  deps_.approvals = std::make_shared<runtime::Approvals>(asker);
  set_mode(ExecutionMode::manual);
  // The mode moves in another window while the turn runs.
  asker->before_answer = [this] {
    SessionRecord other = conversation_.record();
    other.execution_mode = ExecutionMode::auto_;
    ++other.execution_mode_revision;
    ASSERT_TRUE(store::store_session_put(*store_, "c1", project_.id, *other.write_json()));
  };
  model({reply("", {model::ToolCall{"m1", "mode.set", Json{{"mode", "plan"}}}}), reply("Done.")});
  auto r = turn("plan please");
  ASSERT_TRUE(r.outcome) << r.outcome.error().text();
  EXPECT_EQ(conversation_.record().execution_mode, ExecutionMode::auto_);
  log::flush();
  EXPECT_NE(qiv::testing::read_file(logs / "qiv.log").find("the mode the chat asked for was not applied"),
            std::string::npos);
}

TEST_F(GeneralTurn, WithoutAModelTheTurnFailsBeforeRecordingATurn) {
  auto r = turn("hello");
  ASSERT_FALSE(r.outcome);
  EXPECT_EQ(r.outcome.error().kind, TurnErrorKind::NoModel);
  EXPECT_FALSE(r.recorded);
  EXPECT_EQ(r.newest_index, UINT32_MAX);
  EXPECT_EQ(control_->live()->error, r.outcome.error().text());
  EXPECT_FALSE(trace(0));
}

TEST_F(GeneralTurn, AFailedSaveKeepsTheAnswerForThePerson) {
  model({reply("The answer is 42.")});
  // Saving the finished turn needs the conversation's turns table.
  deps_.tune_setup = [this](runtime::harness::HarnessSetup&) {
    store::testing::RawDb(store_->root() / "meta.db").exec("CREATE TRIGGER no_save BEFORE UPDATE ON sessions "
                                                           "BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  };
  auto r = turn("What is six times seven?");
  ASSERT_FALSE(r.outcome);
  EXPECT_EQ(r.outcome.error().kind, TurnErrorKind::ResultNotStored);
  EXPECT_EQ(r.outcome.error().answer, "The answer is 42.");
  EXPECT_TRUE(r.outcome.error().text().starts_with("the answer could not be saved: ")) << r.outcome.error().text();
}

TEST_F(GeneralTurn, AHarnessFailureRecordsAFailedTurn) {
  using runtime::harness::testing::ScriptedClient;
  std::vector<ScriptedClient::Step> steps(20, ScriptedClient::Step{model::refused_error("mock", "no such model"), {}});
  auto failing = std::make_shared<ScriptedClient>(std::move(steps));
  conversation_.models = runtime::ModelPair{failing, failing};
  auto r = turn("hello");
  ASSERT_FALSE(r.outcome);
  EXPECT_EQ(r.outcome.error().kind, TurnErrorKind::Runtime);
  EXPECT_EQ(r.outcome.error().text(), "provider: mock refused the request: no such model");
  EXPECT_TRUE(r.recorded);
  auto turns = store::store_session_turns_recent(*store_, "c1", 1);
  ASSERT_TRUE(turns && turns->size() == 1);
  EXPECT_EQ(turns->front()["incomplete"], true);
  EXPECT_EQ(turns->front()["error"], r.outcome.error().text());
  auto stored = trace(0);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["error"], r.outcome.error().text());
}

TEST_F(GeneralTurn, AnUnfinishedTurnIsResumedWithItsGoal) {
  model({reply("Resumed.")});
  Turn unfinished = Turn::make(0, "Write the report");
  unfinished.incomplete = true;
  unfinished.error = "interrupted: the app stopped before this turn finished";
  earlier({unfinished});
  write_call(0, "report.md", InvocationStatus::ok);
  auto r = turn("  and add   a summary ");
  ASSERT_TRUE(r.outcome) << r.outcome.error().text();
  auto requests = mock_->requests();
  ASSERT_FALSE(requests.empty());
  bool seen = false;
  for (const auto& m : requests.front().messages)
    seen = seen || m.content.find("Write the report\nThen they said, newest last (follow the newest where they "
                                  "differ):\n  - and add a summary") != std::string::npos;
  EXPECT_TRUE(seen);
  auto turns = store::store_session_turns_recent(*store_, "c1", 1);
  ASSERT_TRUE(turns && turns->size() == 1);
  EXPECT_EQ(turns->front()["goal"]["request"], "Write the report");
  EXPECT_EQ(turns->front()["goal"]["follow_ups"], Json::array({"and add a summary"}));
}

// The system text of the turn's first request, and one of its sections.
std::string system_text(const model::MockClient& mock) {
  auto requests = mock.requests();
  if (requests.empty() || requests.front().messages.empty()) return {};
  return requests.front().messages.front().content;
}

std::string section_of(const std::string& text, std::string_view heading) {
  const auto at = text.find(heading);
  if (at == std::string::npos) return {};
  const auto start = at + heading.size();
  const auto end = text.find("\n== ", start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST_F(GeneralTurn, TheWholeRunOfUnfinishedTurnsReachesTheRequestNotJustTheNewest) {
  model({reply("Carried on.")});
  Turn interrupted = Turn::make(1, "Write the report");
  interrupted.error = "interrupted: the app stopped before this turn finished";
  Turn stopped = Turn::make(2, "Write the report");
  stopped.incomplete = false;
  stopped.cancelled = true;
  stopped.goal = Goal{.request = "Write the report", .follow_ups = {"in markdown"}, .earlier = 0};
  earlier({answered(0, "Say hello", "Hello."), interrupted, stopped});
  // Only the earlier of the two unfinished turns made calls: one finished,
  // one the process stop cut short.
  write_call(1, "intro.md", InvocationStatus::ok);
  write_call(1, "body.md", InvocationStatus::failed, std::string(runtime::session::kInterruptedCallError));

  auto r = turn("add a summary");
  ASSERT_TRUE(r.outcome) << r.outcome.error().text();
  const std::string system = system_text(*mock_);
  const std::string earlier = section_of(system, "== EARLIER IN THIS CONVERSATION ==\n");
  EXPECT_NE(earlier.find("Most recent exchanges:\n  [user] Say hello\n  [you] Hello.\n"), std::string::npos)
      << earlier;
  // The note follows the transcript: the person's stop, then the calls of
  // the earlier turn with their state words.
  EXPECT_NE(earlier.find("\nYour last turn stopped before it finished."), std::string::npos) << earlier;
  EXPECT_NE(earlier.find("\nThe person stopped it.\n  - done: files.write(path=\"intro.md\")\n  - cut short (it may "
                         "or may not have happened): files.write(path=\"body.md\")"),
            std::string::npos)
      << earlier;
  const std::string task = section_of(system, "== TASK ==\n");
  EXPECT_NE(task.find("The person asked for this (it is not finished yet):\nWrite the report\nThen they said, newest "
                      "last (follow the newest where they differ):\n  - in markdown\n  - add a summary"),
            std::string::npos)
      << task;
  auto turns = store::store_session_turns_recent(*store_, "c1", 1);
  ASSERT_TRUE(turns && turns->size() == 1);
  EXPECT_EQ(turns->front()["goal"]["follow_ups"], Json::array({"in markdown", "add a summary"}));
}

TEST_F(GeneralTurn, AfterAFinishedTurnNothingIsResumed) {
  model({reply("Fine.")});
  earlier({Turn::make(0, "Write the report"), answered(1, "Never mind, say hello", "Hello.")});
  auto r = turn("thanks");
  ASSERT_TRUE(r.outcome) << r.outcome.error().text();
  const std::string system = system_text(*mock_);
  EXPECT_EQ(system.find("Your last turn stopped"), std::string::npos);
  EXPECT_EQ(section_of(system, "== TASK ==\n").find("thanks"), 0u) << system;
  auto turns = store::store_session_turns_recent(*store_, "c1", 1);
  ASSERT_TRUE(turns && turns->size() == 1);
  EXPECT_FALSE(turns->front().contains("goal"));
}

TEST_F(GeneralTurn, ThePreviewWeighsTheRequestTheTurnThenSends) {
  model({reply("Carried on.")});
  Turn stopped = Turn::make(1, "Write the report");
  stopped.error = "interrupted: the app stopped before this turn finished";
  earlier({answered(0, "Say hello", "Hello."), stopped});
  write_call(1, "intro.md", InvocationStatus::ok);

  auto preview = general_context_preview("add a summary", conversation_, deps_);
  ASSERT_TRUE(preview) << preview.error().text();
  EXPECT_TRUE(mock_->requests().empty());
  EXPECT_EQ(conversation_.record().turn_count, 2u);
  auto stored = store::store_session_turns_recent(*store_, "c1", 5);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 2u);

  auto r = turn("add a summary");
  ASSERT_TRUE(r.outcome) << r.outcome.error().text();
  const runtime::event::Context* first = nullptr;
  for (const auto& e : forwarded_)
    if (!first) first = std::get_if<runtime::event::Context>(&e);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->report, *preview);
  EXPECT_GT(preview->total, 0u);
}

TEST_F(GeneralTurn, AnEmptyPreviewStillWeighsTheEarlierTurnsAndTheSystemText) {
  model({});
  earlier({answered(0, "Say hello", "Hello.")});
  auto preview = general_context_preview("", conversation_, deps_);
  ASSERT_TRUE(preview) << preview.error().text();
  EXPECT_GT(preview->conversation, 0u);
  EXPECT_GT(preview->instructions, 0u);
  EXPECT_TRUE(mock_->requests().empty());
}

TEST_F(GeneralTurn, ThePreviewFailsAsTheTurnWould) {
  model({});
  conversation_.models = {};
  auto preview = general_context_preview("hello", conversation_, deps_);
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error().kind, TurnErrorKind::NoModel);

  model({});
  conversation_.record().work_item = "w-1";
  conversation_.record().execution_scope = "elsewhere";
  ASSERT_TRUE(store::store_session_put(*store_, "c1", project_.id, *conversation_.record().write_json()));
  preview = general_context_preview("hello", conversation_, deps_);
  ASSERT_FALSE(preview);
  auto work = runtime::session::session_work_context(*store_, conversation_.record());
  ASSERT_FALSE(work);
  EXPECT_EQ(preview.error().text(), work.error().message());
}

// Everything the turn's first request offers the model, as one text.
std::string request_text(const model::MockClient& mock) {
  auto requests = mock.requests();
  if (requests.empty()) return {};
  std::string out = requests.front().system;
  for (const auto& m : requests.front().messages) out += "\n" + m.content;
  for (const auto& t : requests.front().tools) out += "\n" + t.name + " " + t.description + " " + t.parameters.dump();
  return out;
}

TEST_F(GeneralTurn, RecallOfOtherChatsComesOnceAnotherChatOfTheProjectHasTurns) {
  auto other = runtime::session::session_record_insert(*store_, "c2", project_.id, CarryPolicy{}, "mock:m1");
  ASSERT_TRUE(other);
  model({reply("One.")});
  ASSERT_TRUE(turn("first").outcome);
  EXPECT_EQ(request_text(*mock_).find("conversations.search"), std::string::npos);

  ASSERT_TRUE(runtime::session::session_turn_record_append(*store_, *other, answered(0, "plan the launch", "Planned.")));
  model({reply("Two.")});
  ASSERT_TRUE(turn("second").outcome);
  EXPECT_NE(request_text(*mock_).find("conversations.search"), std::string::npos);
}

// A skills layer with one skill; its adapter answers skills.read.
class OneSkill final : public runtime::harness::SkillReader {
 public:
  class Adapter final : public runtime::ToolAdapter {
   public:
    std::string namespace_name() const override { return "skills"; }
    std::vector<runtime::ActionDescriptor> descriptors() const override {
      return {runtime::ActionDescriptor::make("skills.read", "read a skill's instructions by its name",
                                              RiskTier::read)};
    }
    runtime::ToolResult call(std::string_view, const Json&, const runtime::CallContext&) const override {
      runtime::ToolOutput out;
      out.value = Json{{"skill", "deploy"}, {"instructions", "Run make."}, {"files", Json::array()}};
      return out;
    }
  };
  std::expected<std::optional<runtime::harness::TurnSkills>, RuntimeError> turn_skills(
      std::string_view project) const override {
    asked.push_back(std::string(project));
    if (none) return std::nullopt;
    return runtime::harness::TurnSkills{.text = "- deploy: ship the site", .adapter = std::make_shared<Adapter>()};
  }
  bool none = false;
  mutable std::vector<std::string> asked;
};

TEST_F(GeneralTurn, TheProjectsSkillsGiveTheSkillsSectionAndTheirReader) {
  auto skills = std::make_shared<OneSkill>();
  deps_.skills = skills;
  model({reply("Done.")});
  ASSERT_TRUE(turn("deploy it").outcome);
  EXPECT_EQ(skills->asked, std::vector<std::string>{project_.id});
  const std::string offered = request_text(*mock_);
  EXPECT_NE(offered.find("== SKILLS ==\n- deploy: ship the site"), std::string::npos) << offered;
  EXPECT_NE(offered.find("skills.read"), std::string::npos);

  skills->none = true;
  model({reply("Done.")});
  ASSERT_TRUE(turn("deploy it").outcome);
  EXPECT_EQ(request_text(*mock_).find("skills.read"), std::string::npos);
  EXPECT_EQ(request_text(*mock_).find("== SKILLS =="), std::string::npos);
}

TEST_F(GeneralTurn, AProjectSkillIsListedAndItsInstructionsReachTheModel) {
  dir_.write("site/.agents/skills/deploy/SKILL.md",
             "---\nname: deploy\ndescription: Ship the site to the server.\n---\nRun make deploy, then check the page.\n");
  dir_.write("site/.agents/skills/deploy/references/hosts.md", "web-1");
  dir_.write("builtin/tidy/SKILL.md", "---\ndescription: Tidy the notes.\n---\nSort them.\n");
  deps_.skills = std::make_shared<runtime::skills::CatalogueSkillReader>(
      deps_.engine, std::vector<std::filesystem::path>{dir_ / "builtin"}, std::vector<std::string>{"*"},
      runtime::skills::kTurnSkillTokens);
  model({reply("", {model::ToolCall{"c1", "skills.read", Json{{"name", "deploy"}}}}), reply("Deployed.")});
  auto r = turn("deploy the site");
  ASSERT_TRUE(r.outcome) << r.outcome.error().text();
  const auto requests = mock_->requests();
  ASSERT_GE(requests.size(), 2u);
  std::string first;
  for (const auto& message : requests.front().messages) first += message.content + "\n";
  EXPECT_NE(first.find("- deploy: Ship the site to the server.\n- tidy: Tidy the notes.\n"), std::string::npos)
      << first;
  std::string seen;
  for (const auto& message : requests.back().messages) seen += message.content + "\n";
  EXPECT_NE(seen.find("Run make deploy, then check the page."), std::string::npos) << seen;
  EXPECT_NE(seen.find("references/hosts.md"), std::string::npos) << seen;

  // A list naming one skill offers only that one.
  deps_.skills = std::make_shared<runtime::skills::CatalogueSkillReader>(
      deps_.engine, std::vector<std::filesystem::path>{dir_ / "builtin"}, std::vector<std::string>{"tidy"},
      runtime::skills::kTurnSkillTokens);
  model({reply("Fine.")});
  ASSERT_TRUE(turn("tidy up").outcome);
  const std::string offered = request_text(*mock_);
  EXPECT_NE(offered.find("- tidy: Tidy the notes."), std::string::npos);
  EXPECT_EQ(offered.find("- deploy:"), std::string::npos);
}

TEST_F(GeneralTurn, ABoundConversationWithoutAWorkPathIsRefused) {
  model({reply("never")});
  conversation_.record().work_item = "w-1";
  ASSERT_TRUE(store::store_session_put(*store_, "c1", project_.id, *conversation_.record().write_json()));
  auto r = turn("hello");
  ASSERT_FALSE(r.outcome);
  EXPECT_EQ(r.outcome.error().text(), "this conversation's work cannot run in this application");
  EXPECT_TRUE(mock_->requests().empty());
  EXPECT_EQ(control_->live()->error, "this conversation's work cannot run in this application");
  ASSERT_EQ(conversation_.turns.size(), 1u);
  EXPECT_FALSE(conversation_.turns.back().recorded);
}

class BoundTurn : public GeneralTurn {
 protected:
  void SetUp() override {
    GeneralTurn::SetUp();
    conversation_.record().work_item = "w-1";
    ASSERT_TRUE(store::store_session_put(*store_, "c1", project_.id, *conversation_.record().write_json()));
    work_ = std::make_shared<ScriptedWorkPath>();
    deps_.work = work_;
  }
  std::shared_ptr<ScriptedWorkPath> work_;
};

TEST_F(BoundTurn, RunsOnTheAdmittedModelAndFinishes) {
  auto admitted = mock_of({reply("From the admitted model.")});
  work_->models = runtime::ModelPair{admitted, admitted};
  model({});
  auto r = turn("hello");
  ASSERT_TRUE(r.outcome) << r.outcome.error().text();
  EXPECT_EQ(r.outcome->answer, "From the admitted model.");
  EXPECT_EQ(conversation_.record().model, "mock:admitted");
  EXPECT_EQ(work_->calls, (std::vector<std::string>{"begin hello", "prepare", "state", "finish wr-1"}));
}

TEST_F(BoundTurn, RefusalsCallNoModel) {
  model({reply("never")});
  work_->begin_refusal = "this work is busy; wait for its answer";
  auto r = turn("hello");
  ASSERT_FALSE(r.outcome);
  EXPECT_EQ(r.outcome.error().kind, TurnErrorKind::AdmissionRejected);
  EXPECT_EQ(r.outcome.error().text(), "this work is busy; wait for its answer");
  EXPECT_EQ(work_->calls, (std::vector<std::string>{"begin hello"}));  // nothing to finish

  work_->calls.clear();
  work_->begin_refusal.reset();
  work_->prepare_refusal = "the admitted model selection is unavailable";
  r = turn("hello");
  EXPECT_EQ(r.outcome.error().text(), "the admitted model selection is unavailable");
  EXPECT_EQ(work_->calls, (std::vector<std::string>{"begin hello", "prepare", "state", "finish wr-1"}));
  EXPECT_TRUE(mock_->requests().empty());
}

TEST_F(BoundTurn, AMessageCancelledBeforeItStartedIsNotRun) {
  auto admitted = mock_of({reply("never")});
  work_->models = runtime::ModelPair{admitted, admitted};
  work_->work_state = orchestrate::GeneralWorkState::cancelled;
  model({});
  auto r = turn("hello");
  ASSERT_FALSE(r.outcome);
  EXPECT_EQ(r.outcome.error().text(), "this message was cancelled before starting");
  EXPECT_TRUE(admitted->requests().empty());
  EXPECT_EQ(work_->calls.back(), "finish wr-1");
}

}  // namespace
}  // namespace qiv::interact

namespace qiv::interact {
namespace {

TEST_F(GeneralTurn, SwitchingTheModelInstallsThePairAndNamesIt) {
  auto one = mock_of({});
  auto other = mock_of({});
  conversation_.model_ready = false;
  auto same = conversation_switch_model(conversation_, "mock:one", runtime::ModelPair{one, one});
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, "mock mock-script");
  EXPECT_TRUE(conversation_.model_ready);
  EXPECT_EQ(conversation_.record().model, "mock:one");
  auto two = conversation_switch_model(conversation_, "mock:two", runtime::ModelPair{one, other});
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, "mock mock-script \u00b7 mock mock-script");
  EXPECT_EQ(conversation_.models.strong, other);
}

TEST_F(GeneralTurn, TheArtifactIndexIsEmptiedWhenTheStoreCannotList) {
  conversation_.artifacts = {{"a1", "old.md"}};
  store::testing::RawDb(store_->root() / "meta.db").exec("DROP TABLE artifacts");
  load_project_artifacts(conversation_);
  EXPECT_TRUE(conversation_.artifacts.empty());
}

}  // namespace
}  // namespace qiv::interact
