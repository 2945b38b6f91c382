/*
 * Exercises how a chat engine is opened on a project and a session, and how it then moves between
 * projects, sessions and models. The fixture holds one runtime over a temporary store, so engines
 * opened in the same test see each other's projects and sessions. Tests go through
 * Interaction::open or, for further sessions of a running interaction, through for_session on the
 * first engine's base. Refusals are forced from outside, by SQL triggers or a renamed table in the
 * store's database, and then checked by error text and by what the engine still holds. Two
 * table-like tests cover the parsing of prices and model choices without a store.
 */
#include "qiv/interact/interaction/engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <vector>

#include "qiv/interact/commands/builtin.hpp"
#include "qiv/interact/interaction/approval_route.hpp"
#include "qiv/interact/interaction/interaction_test_support.hpp"
#include "qiv/model/mock.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/runtime/session/session.hpp"
#include "qiv/store/test_support.hpp"
#include "qiv/testing/expected.hpp"

namespace qiv::interact {
namespace {

using namespace qiv::interact::testing;

// Opens a project with a fixed name whatever the configuration says, so a test can tell the
// chooser's project from the one named after the configuration. A runtime error is passed on as a
// refusal that keeps its message.
class Personal final : public ProjectChooser {
 public:
  std::expected<Project, InteractError> open(const sdk::AgentRuntime& runtime) override {
    auto p = runtime.open_project("Personal");
    if (!p) return std::unexpected(interact_refusal(p.error().message()));
    return *p;
  }
};

class EngineTest : public ::testing::Test {
 protected:
  // Sets neither a chooser nor an orchestrator opener, so by default an opening lands in project
  // "qiv", the lower-case form of the name, and has no orchestrator. The runtime is the fixture's
  // own: a second call gives a configuration over the same store.
  InteractionConfig config() {
    InteractionConfig c;
    c.name = "QIV";
    c.runtime = runtime_;
    c.price = Price{std::nullopt, 1, 2};
    c.builtins = builtin_commands();
    return c;
  }

  std::expected<Interaction::Opened, InteractError> open(InteractionConfig c, OpenOptions options = {}) {
    return Interaction::open(std::move(c), std::move(options), route_);
  }

  // Writes a session straight into the store, past the engine. The project id need not belong to a
  // stored project, which is how tests get sessions whose project is gone.
  SessionRecord stored_session(std::string id, std::string project) {
    auto s = runtime::session::session_record_insert(*runtime_.store(), std::move(id), std::move(project),
                                                     CarryPolicy{}, std::nullopt);
    EXPECT_TRUE(s.has_value());
    return s->record;
  }

  // Must stay declared before runtime_: members are initialized in declaration order and the
  // runtime's workspace path is taken from here. Destruction runs in reverse, so the runtime goes
  // before its directory.
  qiv::testing::TempDir dir_;
  sdk::AgentRuntime runtime_{runtime_in(dir_.path() / "ws")};
  std::shared_ptr<ApprovalRoute> route_ = ApprovalRoute::open().first;
};

TEST_F(EngineTest, AChooserOpensItsProjectAndWithoutOneTheNameInLowerCase) {
  auto c = config();
  c.project_chooser = std::make_shared<Personal>();
  auto chosen = open(std::move(c));
  ASSERT_TRUE(chosen.has_value()) << chosen.error().message;
  EXPECT_EQ(chosen->engine->project().name, "Personal");
  EXPECT_FALSE(chosen->resumed);
  EXPECT_EQ(chosen->engine->session().project, chosen->engine->project().id);

  auto named = open(config());
  ASSERT_TRUE(named.has_value()) << named.error().message;
  EXPECT_EQ(named->engine->project().name, "qiv");
}

// A new store's first opening makes its project and its session one after
// the other: they are committed together, one sync of the log for both, and
// read back as written. A session the store refuses still fails the opening
// with the store's words.
TEST_F(EngineTest, TheFirstProjectAndSessionAreCommittedTogether) {
  auto c = config();
  c.project_chooser = std::make_shared<Personal>();
  // Read after the runtime exists, so that only the commits of the opening itself are counted in
  // the difference.
  const std::uint64_t before = runtime_.store()->commit_count();
  auto opened = open(std::move(c));
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ(runtime_.store()->commit_count() - before, 1U);
  const auto project = runtime_.read_project(opened->engine->project().id);
  ASSERT_TRUE(project.has_value() && *project);
  EXPECT_EQ((*project)->name, "Personal");
  const auto session = runtime_.find_session(opened->engine->session().id);
  ASSERT_TRUE(session.has_value() && *session);
  EXPECT_EQ((*session)->project, (*project)->id);

  // A second connection to the store's own database file. The trigger aborts each later insert of
  // a session, and since this opening does not ask to resume, it needs a new session and must
  // fail.
  store::testing::RawDb db(runtime_.store()->root() / "meta.db");
  db.exec("CREATE TRIGGER refuse_new BEFORE INSERT ON sessions BEGIN SELECT RAISE(ABORT, 'no room'); END;");
  auto refused = open(config());
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message, ::testing::HasSubstr("no room"));
}

TEST_F(EngineTest, ResumeTakesUpTheLatestSessionOrMakesANewOne) {
  OpenOptions resume;
  resume.resume = true;
  resume.project = "Work";
  auto first = open(config(), resume);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  // Asking to resume is no error when the project has no session yet: one is made, and the flag
  // reports that nothing was taken up.
  EXPECT_FALSE(first->resumed);
  auto again = open(config(), resume);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_TRUE(again->resumed);
  EXPECT_EQ(again->engine->session().id, first->engine->session().id);
}

TEST_F(EngineTest, ASessionOptionMustMatchExactlyOneSession) {
  const Project p = stored_project(runtime_, "P");
  stored_session("x-1", p.id);
  stored_session("x-2", p.id);
  // "x" begins both stored ids and "nothing" begins neither. Too many matches and no match give
  // the same message, which quotes the text as typed.
  for (std::string text : {"x", "nothing"}) {
    OpenOptions options;
    options.session = text;
    auto refused = open(config(), options);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "no session matches `" + text + "`");
  }
  OpenOptions one;
  one.session = "x-2";
  auto found = open(config(), one);
  ASSERT_TRUE(found.has_value()) << found.error().message;
  EXPECT_TRUE(found->resumed);
  EXPECT_EQ(found->engine->session().id, "x-2");
}

TEST_F(EngineTest, ASessionOfAnotherProjectSwitchesUnlessThatProjectIsGone) {
  const Project other = stored_project(runtime_, "Other");
  stored_session("s-other", other.id);
  stored_session("s-gone", "deleted-project");
  OpenOptions options;
  // The session outranks the named project: "Mine" is asked for, but s-other belongs to "Other",
  // so the engine ends up there.
  options.project = "Mine";
  options.session = "s-other";
  auto switched = open(config(), options);
  ASSERT_TRUE(switched.has_value()) << switched.error().message;
  EXPECT_EQ(switched->engine->project().id, other.id);

  // The project id of s-gone was never stored, so there is nothing to switch to. The named project
  // stays current and the session is still taken up instead of being refused.
  options.session = "s-gone";
  auto kept = open(config(), options);
  ASSERT_TRUE(kept.has_value()) << kept.error().message;
  EXPECT_EQ(kept->engine->project().name, "Mine");
  EXPECT_EQ(kept->engine->session().id, "s-gone");
}

TEST_F(EngineTest, WithoutARuntimeItBuildsOneFromTheSettings) {
  // Static, so the environment outlives the builders and both engines opened below.
  static const model::MapEnvironment env;
  InteractionConfig c;
  c.name = "QIV";
  sdk::QivBuilder settings(env);
  settings.workspace(dir_.path() / "own").provider(std::make_shared<model::MockClient>(model::MockSetup{}));
  c.runtime_settings = std::move(settings);
  auto opened = open(std::move(c));
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  // The store reports its root with symbolic links resolved, and a temporary directory may be
  // reached through one. canonical also throws for a path that does not exist, so the workspace
  // must have been created by now.
  EXPECT_EQ(opened->engine->runtime().store()->root(), std::filesystem::canonical(dir_.path() / "own"));

  // Computer use turned on without a Computer state offers nothing and
  // refuses nothing: the runtime opens as it would without it.
  InteractionConfig dormant;
  sdk::QivBuilder computer(env);
  computer.workspace(dir_.path() / "computer")
      .provider(std::make_shared<model::MockClient>(model::MockSetup{}))
      .computer(true);
  dormant.runtime_settings = std::move(computer);
  auto opened_on = open(std::move(dormant));
  ASSERT_TRUE(opened_on.has_value()) << opened_on.error().message;
}

TEST(PriceFromEnv, Table) {
  // Items that are not numbers are dropped before places are counted: "3,x,15" reads as 3 and 15.
  // At least two numbers are needed, a third fills the optional first field of Price, and a fourth
  // is ignored, so "3,15,0.3,9" gives 0.3, 3 and 15.
  const std::pair<std::optional<std::string>, std::optional<Price>> cases[] = {
      {"3, 15", Price{std::nullopt, 3, 15}},
      {"3,x,15", Price{std::nullopt, 3, 15}},
      {"3", std::nullopt},
      {"3,15,0.3,9", Price{0.3, 3, 15}},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [text, price] : cases) {
    model::MapEnvironment env;
    // A null text leaves the variable unset, which keeps that case apart from a variable set to an
    // empty text.
    if (text) env.set("QIV_PRICE", *text);
    EXPECT_EQ(price_from_env(env), price) << text.value_or("(unset)");
  }
}

TEST_F(EngineTest, AMissingAccountOrAnUnservedModelOpensAndItsFirstAskSaysWhy) {
  OpenOptions options;
  options.model = "acme~6f1c2a9e-1d2b-4c3d-8e4f-5a6b7c8d9e0f:big";
  auto opened = open(config(), options);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  const auto& client = opened->engine->runtime().model();
  EXPECT_EQ(client->spec(), "acme~6f1c2a9e-1d2b-4c3d-8e4f-5a6b7c8d9e0f:big");
  // Builds the same client outright, with the text before the colon as provider and "big" as
  // model, to obtain the error to compare with. The opened client must repeat that message: behind
  // "acme error: " when asked, bare when bound.
  auto direct = model::model_client_create("acme~6f1c2a9e-1d2b-4c3d-8e4f-5a6b7c8d9e0f", std::string("big"));
  ASSERT_FALSE(direct.has_value());
  auto asked = client->ask("", {}, {}, {});
  ASSERT_FALSE(asked.has_value());
  EXPECT_EQ(asked.error().message, "acme error: " + direct.error().message);
  auto bound = client->bind("conversation-1");  // the build is tried again, and fails again
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error().message, direct.error().message);

  // Any other choice no client serves yet (here a model of the present
  // provider, the mock, which has no script) opens the same way and says
  // why at each turn; choosing it for an open chat is refused.
  OpenOptions plain;
  plain.model = "no-such-provider:m";
  auto unserved = open(config(), plain);
  ASSERT_TRUE(unserved.has_value()) << unserved.error().message;
  auto unbound = unserved->engine->runtime().model()->bind("conversation-2");
  ASSERT_FALSE(unbound.has_value());
  // Holds only while QIV_MOCK_SCRIPT is unset in the process; the later test that sets it removes
  // it again straight after use.
  EXPECT_EQ(unbound.error().message, "missing credential: QIV_MOCK_SCRIPT");
  auto refused = unserved->engine->change_model("no-such-provider:m");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, InteractErrorKind::Model);
  EXPECT_EQ(refused.error().message, "missing credential: QIV_MOCK_SCRIPT");
}

TEST_F(EngineTest, BuiltInCommandsFollowTheConfigurationsAndAnOpenerAddsTheOrchestrationOnes) {
  auto plain = open(config());
  ASSERT_TRUE(plain.has_value());
  // The totals are exact: an opener adds six commands to the 27 built-in ones, making 33. Adding
  // or removing a command means changing these numbers.
  EXPECT_EQ(plain->engine->commands().size(), 27u);
  EXPECT_EQ(plain->engine->registry(), nullptr);
  EXPECT_EQ(plain->engine->orchestrator(), nullptr);

  auto c = config();
  c.orchestrator_opener = std::make_shared<CountingOpener>();
  auto orchestrated = open(std::move(c));
  ASSERT_TRUE(orchestrated.has_value()) << orchestrated.error().message;
  EXPECT_EQ(orchestrated->engine->commands().size(), 33u);
  ASSERT_NE(orchestrated->engine->orchestrator(), nullptr);
  EXPECT_EQ(orchestrated->engine->orchestrator()->project_id(), orchestrated->engine->project().id);
}

TEST_F(EngineTest, SessionEnginesShareOneOrchestratorPerProjectAndTheTimeZone) {
  auto c = config();
  auto opener = std::make_shared<CountingOpener>();
  c.orchestrator_opener = opener;
  auto first = open(std::move(c));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  first->engine->set_debug(true);
  // Taken after debug was switched on, yet the engines made from it start with debug off: the flag
  // belongs to one engine and does not travel with the base.
  const InteractionBase base = first->engine->base();

  const Project other = stored_project(runtime_, "Other");
  auto same = Interaction::for_session(base, base.runtime, stored_session("s-a", first->engine->project().id),
                                       ApprovalRoute::open().first);
  auto elsewhere = Interaction::for_session(base, base.runtime, stored_session("s-b", other.id),
                                            ApprovalRoute::open().first);
  ASSERT_TRUE(same.has_value() && elsewhere.has_value());
  // The same object, not an equal one: engines of one project share its orchestrator, while
  // another project gets its own, opened once.
  EXPECT_EQ((*same)->orchestrator(), first->engine->orchestrator());
  EXPECT_NE((*elsewhere)->orchestrator(), first->engine->orchestrator());
  EXPECT_EQ(opener->opened(other.id), 1);
  EXPECT_FALSE((*same)->debug());

  auto gone = Interaction::for_session(base, base.runtime, stored_session("s-c", "deleted"),
                                       ApprovalRoute::open().first);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message, "the session's project is gone");
  // A stand-in project takes the gone one's place; a gone stand-in does not.
  auto standing = Interaction::for_session(base, base.runtime, stored_session("s-d", "deleted"),
                                           ApprovalRoute::open().first, other.id);
  ASSERT_TRUE(standing.has_value()) << standing.error().message;
  EXPECT_EQ((*standing)->project().id, other.id);
  EXPECT_EQ((*standing)->session().project, "deleted");
  auto both_gone = Interaction::for_session(base, base.runtime, stored_session("s-e", "deleted"),
                                            ApprovalRoute::open().first, "also-deleted");
  ASSERT_FALSE(both_gone.has_value());

  // Works on a const base and reaches engines built earlier, because the zone is state they share
  // and not a copy made at opening.
  base.set_time_zone("Europe/Paris");
  EXPECT_EQ(first->engine->time_zone(), "Europe/Paris");
  EXPECT_EQ((*elsewhere)->time_zone(), "Europe/Paris");
  // An unknown zone name clears the setting for all of them; Europe/Paris is not kept.
  base.set_time_zone("Mars/Olympus");
  EXPECT_EQ(first->engine->time_zone(), std::nullopt);
  EXPECT_EQ((*same)->time_zone(), std::nullopt);
}

// A session the store will not write, or projects it cannot read, fail as
// the store's failure in the store's words, and the chat keeps its model.
TEST_F(EngineTest, AStoreThatRefusesTheSessionOrCannotListProjectsFailsAsTheStore) {
  auto opened = open(config());
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  Interaction& engine = *opened->engine;
  // Copies, taken before the refused change, so the later comparison is with the old values and
  // not with whatever the engine holds by then.
  const std::optional<std::string> model = engine.session().model;
  const std::string label = engine.runtime().model()->label();
  store::testing::RawDb db(runtime_.store()->root() / "meta.db");
  // Both inserts and updates of sessions are refused, so the change of model fails whichever way
  // it is written. The triggers come after the opening, which itself has to store a session.
  db.exec("CREATE TRIGGER refuse_new BEFORE INSERT ON sessions BEGIN SELECT RAISE(ABORT, 'no room'); END;"
          "CREATE TRIGGER refuse_change BEFORE UPDATE ON sessions BEGIN SELECT RAISE(ABORT, 'no room'); END;");

  // The mock plays a script of replies named by the environment.
  const auto script = dir_.path() / "script.json";
  // The temporary stream is destroyed at the end of this statement, so the script is flushed and
  // closed before the mock reads it. With the script in place the mock can be built, and the
  // failure comes from the store, not from a missing credential.
  std::ofstream(script) << "[]";
  ::setenv("QIV_MOCK_SCRIPT", script.c_str(), 1);
  const auto changed = engine.change_model("mock:m2");
  ::unsetenv("QIV_MOCK_SCRIPT");
  EXPECT_THAT(changed, qiv::testing::FailsWith(InteractErrorKind::Store));
  // EXPECT_THAT does not end the test, and error() may not be called on a result that holds a
  // value, hence the guard.
  if (!changed) {
    EXPECT_THAT(changed.error().message, ::testing::HasSubstr("no room"));
  }
  EXPECT_EQ(engine.session().model, model);
  EXPECT_EQ(engine.runtime().model()->label(), label);

  // With its table renamed, looking a project up by name fails inside the store. That must surface
  // as a store error and not pass for a project that does not exist yet.
  db.exec("ALTER TABLE projects RENAME TO projects_gone");
  const auto other = engine.open_project_by_name("Work");
  EXPECT_THAT(other, qiv::testing::FailsWith(InteractErrorKind::Store));
  if (!other) {
    EXPECT_THAT(other.error().message, ::testing::HasSubstr("projects"));
  }
}

// What the person allowed for the session does not follow them into another
// project; moving within the project keeps it, and each project's lasting
// grants are found again once it is current.
TEST_F(EngineTest, EveryChangeOfSessionEmptiesTheSessionGrants) {
  const auto grant = [](std::string class_) {
    runtime::ApprovalRequest request;
    // The copy has to come before the move on the next line; the other way round the action would
    // be read from a moved-from string.
    request.action = class_;
    request.class_ = std::move(class_);
    return request;
  };
  struct Case {
    const char* name;
    std::function<bool(Interaction&)> move;  // whether the move succeeded
    bool stays;                              // in the project it started in
    bool kept;                               // the session's grants
  };
  const Project other = stored_project(runtime_, "Other");
  stored_session("s-other", other.id);
  const std::vector<Case> cases = {
      {"the same project by name", [](Interaction& e) { return e.open_project_by_name("qiv").has_value(); }, true,
       true},
      {"a new session", [](Interaction& e) { return e.new_session().has_value(); }, true, false},
      {"a session of the same project",
       [this](Interaction& e) {
         // Stored inside the move because the id of the starting project is known only once the
         // case's engine is open.
         stored_session("s-same", e.project().id);
         return e.resume_session("s-same").value_or(false);
       },
       true, false},
      {"another project by name", [](Interaction& e) { return e.open_project_by_name("Work").has_value(); }, false,
       false},
      {"a session of another project", [](Interaction& e) { return e.resume_session("s-other").value_or(false); },
       false, false},
  };
  // Each case opens its own engine with a new session in "qiv", so a session grant saved in one
  // case cannot show up in the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open(config());
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    Interaction& engine = *opened->engine;
    // A copy of the id, since the engine's project may be a different one after the move.
    const std::string home = engine.project().id;
    engine.approvals()->save_grant(grant("files.write"), runtime::ApprovalDecision::allow_session);
    ASSERT_TRUE(c.move(engine));
    EXPECT_EQ(engine.project().id == home, c.stays);
    EXPECT_EQ(engine.approvals()->list_grants(),
              c.kept ? std::vector<std::string>{"files.write"} : std::vector<std::string>{});
  }

  auto opened = open(config());
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  Interaction& engine = *opened->engine;
  // A lasting grant belongs to the project it was given in: not found in "Other", found again back
  // in "qiv". The last check shows that list_grants leaves it out, so an empty list there does not
  // mean nothing is allowed.
  engine.approvals()->save_grant(grant("shell.run"), runtime::ApprovalDecision::allow_always);
  ASSERT_TRUE(engine.resume_session("s-other").value_or(false));
  EXPECT_FALSE(engine.approvals()->find_grant("shell.run"));
  ASSERT_TRUE(engine.open_project_by_name("qiv").has_value());
  EXPECT_TRUE(engine.approvals()->find_grant("shell.run"));
  EXPECT_TRUE(engine.approvals()->list_grants().empty());
}

TEST(ParseModelChoice, ProviderBeforeAColonOrAsTheFirstWord) {
  model::MapEnvironment env;
  EXPECT_EQ(parse_model_choice("openai:gpt-5", "", env), (model::SpecParts{"openai", "gpt-5"}));
  EXPECT_EQ(parse_model_choice("  claude sonnet ", "", env), (model::SpecParts{"claude", "sonnet"}));
  // The text before a colon counts as a provider only if it is a known one. "qwen3" is not, so the
  // whole "qwen3:4b" is the model, and the provider is the first word of the second argument,
  // "openai".
  EXPECT_EQ(parse_model_choice("qwen3:4b", "openai gpt-5", env), (model::SpecParts{"openai", "qwen3:4b"}));
  // With no provider in either text, QIV_PROVIDER decides, and without that the provider is
  // ollama.
  EXPECT_EQ(parse_model_choice("qwen3", "", env), (model::SpecParts{"ollama", "qwen3"}));
  model::MapEnvironment with_provider{{"QIV_PROVIDER", "mock"}};
  EXPECT_EQ(parse_model_choice("qwen3", "", with_provider), (model::SpecParts{"mock", "qwen3"}));
}

}  // namespace
}  // namespace qiv::interact
