#include "qiv/orchestrate/automation/authority_services.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "qiv/model/mock.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/records/record_test_support.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"

namespace qiv::orchestrate {
namespace {

using testing::add_agent;
using testing::agent_of;

using testing::ClientModels;

// A named agent's step, a General step on its own model, and the granted
// actions.
Revision revision_with(std::string_view actions, std::string_view general_model = R"("mock:general")") {
  // The general model is spliced in as raw JSON, which is why the default carries its own quotes
  // and a caller can pass null for a step without a model. Doubled braces are fmt's escape for
  // literal ones. The digest is computed last, once the other fields are set.
  Revision revision;
  revision.automation = "a-1";
  revision.number = 1;
  revision.draft = testing::parse_and_read<Draft>(fmt::format(
      R"({{"name":"n","trigger":{{"kind":"manual"}},"inputs":[],
      "steps":[{{"id":"s1","name":"Write","action":{{"kind":"agent","target":{{"kind":"agent","name":"writer"}},"prompt":"go","inputs":[]}}}},
               {{"id":"s2","name":"Check","action":{{"kind":"agent","target":{{"kind":"general","model":{}}},"prompt":"check","inputs":[]}}}}],
      "authority":{{"actions":{},"max_calls":10,"max_mutations":1}}}})",
      general_model, actions));
  revision.digest = revision_content_digest(revision);
  return revision;
}

std::string granted(std::string_view action) {
  // The grant is attended, with no input bounds and one call per run, so a refusal in these tests
  // comes from the action itself and not from a missing live approval.
  return fmt::format(R"({{"action":"{}","inputs":{{}},"unattended":false,"per_run":1,"quota":{{"count":1,"window_ms":1000}}}})",
                     action);
}

// The model source and the orchestrator are replaced together, so lanes() covers just the time
// since the last reopen.
class AuthorityServicesOfTheProgram : public testing::OrchFixture {
 protected:
  void SetUp() override {
    OrchFixture::SetUp();
    // The agent is added after opening because add_agent writes through the orchestrator. It lands
    // in the store, so later reopens still find writer.
    reopen();
    auto writer = agent_of("writer");
    writer.spec.model = "mock:writer";
    add_agent(*orch_, writer);
  }

  // The orchestrator again over the same store, on a fresh model source.
  void reopen(std::shared_ptr<AgentPrograms> programs = {}) {
    models_ = std::make_shared<ClientModels>();
    auto c = config();
    c.models = models_;
    c.programs = std::move(programs);
    auto opened = Orchestrator::open(std::move(c));
    ASSERT_TRUE(opened) << opened.error().full_text();
    orch_ = std::move(*opened);
  }

  std::expected<PreparedActivation, OrchError> prepare(const Revision& revision,
                                                       runtime::harness::PermissionCheck routes = {}) {
    // The services are built for each call and bound to the current orchestrator; a set kept
    // across a reopen would refer to the one that was replaced.
    return prepare_authority(*orch_, orchestrator_authority_services(*orch_, {.routes = std::move(routes), .programs = {}, .stop = {}}),
                             revision);
  }

  // The keys bound and the keys released, in order.
  std::vector<std::string> lanes() const { return models_->lanes(); }

  std::shared_ptr<ClientModels> models_;
  std::shared_ptr<Orchestrator> orch_;
};

// Two preflights are expected, the named agent first and the General step second. The agent's key
// ends in agent/writer and the step's in step/s2, both under the id of the activation being
// prepared. A bind of s2 before the release of writer would mean that a source with a single free
// place could block its own preparation.
TEST_F(AuthorityServicesOfTheProgram, EachPreflightIsLeasedOnceAndReleasedBeforeTheNext) {
  auto prepared = prepare(revision_with("[]"));
  ASSERT_TRUE(prepared) << prepared.error().full_text();
  const Activation& activation = prepared->value;
  const std::string base = "p1/automation/preflight/" + activation.id + "/";
  EXPECT_EQ(lanes(), (std::vector<std::string>{"bind " + base + "agent/writer mock:writer",
                                               "release " + base + "agent/writer",
                                               "bind " + base + "step/s2 mock:general",
                                               "release " + base + "step/s2"}));
  // The frozen models are the leased ones.
  EXPECT_EQ(activation.selections.at("s1").model, "mock:writer");
  EXPECT_EQ(activation.selections.at("s2").model, "mock:general");
  // A General step without a model is leased on the source's default.
  reopen();
  auto defaulted = prepare(revision_with("[]", "null"));
  ASSERT_TRUE(defaulted) << defaulted.error().full_text();
  EXPECT_EQ(defaulted->value.selections.at("s2").model, "mock:default");
}

// A client that runs the actions it chooses itself.
class ActsOnItsOwn final : public model::ModelClient {
 public:
  // With no routing check from the caller this answer decides, and false makes the routing check
  // refuse the lease.
  bool enforces_permissions() const override { return false; }
  model::ReplyResult ask(std::string_view, model::Messages, model::Tools, std::stop_token) const override {
    return std::unexpected(model::plain_error("own", "not asked here"));
  }
  std::string label() const override { return "own model"; }
  std::string spec() const override { return "own:model"; }
};

// Three cases fail after the binding was opened and one fails while opening it. Both kinds must
// end with a release of the same key.
TEST_F(AuthorityServicesOfTheProgram, AFailedPreflightStillReleasesItsLease) {
  struct Case {
    std::string name;
    std::function<void(ClientModels&)> arrange;
    runtime::harness::PermissionCheck routes;
    std::string error;
  };
  // The first case fails through the caller's routing check, although the client is the source's
  // usual one. The next two pass no check, so the client's own answer counts, and a missing client
  // is refused like one that runs actions itself.
  const std::vector<Case> cases{
      {"the model runs actions on its own", [](ClientModels&) {}, [](const model::ModelClient&) { return false; },
       std::string(kUnroutedModel)},
      {"the client says it runs actions itself", [](ClientModels& m) { m.client_ = std::make_shared<ActsOnItsOwn>(); },
       {}, std::string(kUnroutedModel)},
      {"the lease has no client", [](ClientModels& m) { m.client_ = nullptr; }, {}, std::string(kUnroutedModel)},
      {"the lane does not open", [](ClientModels& m) { m.fail_lanes("no account serves it"); }, {},
       "no account serves it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh source for each case keeps the arranged failure and the log from leaking into the
    // next.
    reopen();
    c.arrange(*models_);
    auto prepared = prepare(revision_with("[]"), c.routes);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().full_text(), c.error);
    // The first preflight failed and was released; none came after it.
    const auto seen = lanes();
    ASSERT_FALSE(seen.empty());
    // Only the suffix is compared, since the activation id in the middle of the key is new for
    // each preparation and a failed one does not return it.
    EXPECT_TRUE(seen.back().starts_with("release ") && seen.back().ends_with("/agent/writer")) << seen.back();
    // A lane that did not open logs no bind, so that case expects 0 and the others 1. A count of 2
    // would mean that the General step was still tried after the agent's preflight had failed.
    EXPECT_EQ(std::ranges::count_if(seen, [](const std::string& l) { return l.starts_with("bind "); }),
              c.error == "no account serves it" ? 0 : 1);
  }
}

// Holds every lease until its stop comes, as a source out of capacity does.
class FullModels final : public testing::ScriptedModels {
 public:
  std::expected<ModelBinding, OrchError> open_binding(std::string_view key, const std::optional<std::string>& model,
                                                      std::optional<std::uint64_t> token, std::stop_token stop) override {
    // The mutex and condition variable are local, so nothing outside can notify them. With a
    // predicate that is always false, the stop token is the one thing that ends this wait.
    std::mutex m;
    std::unique_lock lock(m);
    std::condition_variable_any never;
    never.wait(lock, stop, [] { return false; });
    if (stop.stop_requested()) return std::unexpected(orch_refusal("the lease wait was stopped"));
    return ScriptedModels::open_binding(key, model, token, stop);
  }
};

TEST_F(AuthorityServicesOfTheProgram, APreflightWaitingForCapacityEndsWithItsStop) {
  auto c = config("p2");
  auto models = std::make_shared<FullModels>();
  c.models = models;
  auto opened = Orchestrator::open(std::move(c));
  ASSERT_TRUE(opened) << opened.error().full_text();
  std::stop_source stop;
  // The token is handed over when the set is built; the preflight call itself takes no stop.
  const auto services = orchestrator_authority_services(**opened, {.routes = {}, .programs = {}, .stop = stop.get_token()});
  std::expected<std::string, OrchError> leased = std::string();
  // The thread writes leased and the test reads it only after the join, so the two need no lock.
  std::thread waiting([&] { leased = services.preflight_model("p2/automation/preflight/ag-1/agent/writer", "mock:writer"); });
  // The request may come before or after the thread reaches its wait. Both orders end it, because
  // a wait on a token that is already stopped returns at once.
  stop.request_stop();
  waiting.join();
  // The wait ended with its stop, and its lease was released.
  ASSERT_FALSE(leased);
  EXPECT_EQ(leased.error().message, "the lease wait was stopped");
  // There is a release without a bind: the source returned before its base class opened anything,
  // and the preflight releases the key regardless.
  EXPECT_EQ(models->lanes(), (std::vector<std::string>{"release p2/automation/preflight/ag-1/agent/writer"}));
}

// The orchestrator's registry is the one automations resolve programs with,
// as task turns do: without one a program is a name nothing runs; a known
// one is refused as what an automation cannot contain.
TEST_F(AuthorityServicesOfTheProgram, AnAgentProgramIsRefusedAsTaskTurnsRefuseIt) {
  const std::pair<std::shared_ptr<AgentPrograms>, std::string_view> cases[] = {
      {nullptr, "`agent:outside` names nothing this app can run"},
      {std::make_shared<testing::KnownPrograms>(std::set<std::string, std::less<>>{"outside"}),
       "this agent program has no verified automation containment contract"},
  };
  for (const auto& [programs, refusal] : cases) {
    reopen(programs);
    // The reopened store already holds writer on an ordinary model; adding the agent again under
    // the same name puts the program in its place.
    auto outsider = agent_of("writer");
    outsider.spec.model = "agent:outside";
    add_agent(*orch_, outsider);
    auto prepared = prepare(revision_with("[]"));
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().full_text(), refusal);
    // The program is refused before any model is leased, so not even a release is logged.
    EXPECT_TRUE(lanes().empty());
  }
}

TEST_F(AuthorityServicesOfTheProgram, TheAgentToolsAreGrantedInTheirAutomationForm) {
  auto prepared = prepare(revision_with(fmt::format("[{},{}]", granted("agents.delegate"), granted("agents.wait"))));
  ASSERT_TRUE(prepared) << prepared.error().full_text();
  const auto& descriptors = prepared->value.descriptors;
  ASSERT_TRUE(descriptors.contains("agents.delegate"));
  ASSERT_TRUE(descriptors.contains("agents.wait"));
  // A delegation of an automation always waits for its task.
  EXPECT_EQ(descriptors.at("agents.delegate").input_schema.at("properties").at("wait").value("const", false), true);
  // The orchestrator here has no engine: no other action is available.
  auto other = prepare(revision_with(fmt::format("[{}]", granted("files.write"))));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().full_text(), "files.write is not an available action");
}

}  // namespace
}  // namespace qiv::orchestrate
