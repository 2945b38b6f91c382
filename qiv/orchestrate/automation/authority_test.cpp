/*
 * Tests authority preparation on its own, with hand-written services in place of a program's: the
 * preflight answers its model text with a frozen prefix and records the key, and the descriptors
 * come from a small fixed table. Agents are real records in the fixture's store, so reachability,
 * termination and profiles are read as they would be in use. Each test turns a short JSON draft
 * into a revision, prepares it and compares either the activation or the refusal text. Later cases
 * within a test build on agents and services changed by earlier ones, so their order matters.
 */
#include "qiv/orchestrate/automation/authority.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "qiv/orchestrate/records/record_test_support.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"

namespace qiv::orchestrate {
namespace {

using testing::add_agent;
using testing::agent_of;
using testing::json;

// Gives the draft the fixed identity a-1, number 1, and computes the digest last, when the content
// it is taken from is in place.
Revision revision_of(std::string_view draft) {
  Revision revision;
  revision.automation = "a-1";
  revision.number = 1;
  revision.draft = testing::parse_and_read<Draft>(draft);
  revision.digest = revision_content_digest(revision);
  return revision;
}

// The target and the actions are inserted as raw JSON, so a caller can pass an agent target or a
// General one and keep the rest of the draft the same. Differences between two outcomes then come
// from those two parts.
Revision one_step(std::string_view target, std::string_view actions = "[]") {
  return revision_of(fmt::format(R"({{"name":"n","trigger":{{"kind":"manual"}},"inputs":[],
      "steps":[{{"id":"s1","name":"Go","action":{{"kind":"agent","target":{},"prompt":"go","inputs":[]}}}}],
      "authority":{{"actions":{},"max_calls":10,"max_mutations":1}}}})",
                                 target, actions));
}

// The bounds go in as a JSON object keyed by input name; the default leaves the inputs unbounded.
// The flag formats as true or false, which is valid JSON as it stands.
std::string granted_action(std::string_view action, bool unattended = false, std::string_view bounds = "{}") {
  return fmt::format(R"({{"action":"{}","inputs":{},"unattended":{},"per_run":1,"quota":{{"count":1,"window_ms":1000}}}})",
                     action, bounds, unattended);
}

class Authority : public testing::OrchFixture {
 protected:
  void SetUp() override {
    OrchFixture::SetUp();
    orch_ = open();
    auto writer = agent_of("writer");
    writer.spec.model = "mock:small";
    add_agent(*orch_, writer);
    // The prefix makes a leased model text differ from the one asked for, so a test can tell
    // whether a value came from the preflight or straight from the agent's record. A missing model
    // becomes frozen:default.
    services_.preflight_model = [this](const std::string& key, const std::optional<std::string>& model)
        -> std::expected<std::string, OrchError> {
      preflights_.push_back(key);
      return "frozen:" + model.value_or("default");
    };
    services_.find_descriptor = [](std::string_view action) -> std::optional<runtime::ActionDescriptor> {
      if (action == "files.write") return runtime::ActionDescriptor::make("files.write", "write", RiskTier::mutate);
      if (action == "files.read") return runtime::ActionDescriptor::make("files.read", "read", RiskTier::read);
      // Eligible for automatic approval yet asking each time: the pair shows that the second flag
      // wins when a grant is unattended.
      if (action == "files.ask") {
        auto d = runtime::ActionDescriptor::make("files.ask", "ask", RiskTier::mutate);
        d.auto_eligible = true;
        d.ask_each_time = true;
        return d;
      }
      // A read-tier action, so its refusal can only come from the person-only flag and not from
      // its risk.
      if (action == "people.pick") {
        auto d = runtime::ActionDescriptor::make("people.pick", "pick", RiskTier::read);
        d.person_only = true;
        return d;
      }
      // Names outside the table are unknown, which is how files.nope comes to be unavailable.
      return std::nullopt;
    };
    services_.agent_tool_descriptor = [](std::string_view action, const std::map<std::string, AgentSpec>&)
        -> std::optional<runtime::ActionDescriptor> {
      // Answers any name it is asked for, so a refused agent tool in these tests was refused by
      // preparation itself. The summary marks a descriptor that came from here and not from
      // find_descriptor.
      return runtime::ActionDescriptor::make(std::string(action), "agent tool", RiskTier::observe);
    };
  }

  // The number is padded to two digits, as in helper-00, and each helper gets the same delegation
  // list.
  void agents(int n, std::vector<std::string> delegates = {}) {
    for (int i = 0; i < n; ++i) {
      auto agent = agent_of(fmt::format("helper-{:02}", i));
      agent.spec.delegates_to = delegates;
      add_agent(*orch_, agent);
    }
  }

  // Folds success and refusal into one string, so a table can expect ok beside the refusal texts.
  std::string outcome(const Revision& revision) {
    auto prepared = prepare_authority(*orch_, services_, revision);
    return prepared ? "ok" : prepared.error().message;
  }

  std::shared_ptr<Orchestrator> orch_;
  AuthorityServices services_;
  std::vector<std::string> preflights_;
};

TEST_F(Authority, OneAgentStepFreezesItsAgentAndModel) {
  auto prepared = prepare_authority(*orch_, services_, one_step(R"({"kind":"agent","name":"writer"})"));
  ASSERT_TRUE(prepared) << prepared.error().message;
  const Activation& activation = prepared->value;
  EXPECT_TRUE(activation.id.starts_with("ag-"));
  // The prefix ag- takes 3 characters and leaves 32 for the unique part.
  EXPECT_EQ(activation.id.size(), 35u);
  // One key for one agent: the step that uses writer causes no second preflight.
  EXPECT_EQ(preflights_, std::vector<std::string>{"p1/automation/preflight/" + activation.id + "/agent/writer"});
  // The activation keeps the leased text, while observed keeps what the store said when it was
  // read. Both are needed to notice later that the agent's record has changed.
  EXPECT_EQ(activation.agents.at("writer").model, "frozen:mock:small");
  EXPECT_EQ(prepared->observed.at("writer").model, "mock:small");
  EXPECT_EQ(activation.selections.at("s1").model, "frozen:mock:small");
  EXPECT_EQ(activation.selections.at("s1").agent->name, "writer");
  EXPECT_EQ(activation.phase, ActivationPhase::prepared);

  // Prepared again: another id, the same grant.
  auto again = prepare_authority(*orch_, services_, one_step(R"({"kind":"agent","name":"writer"})"));
  ASSERT_TRUE(again);
  EXPECT_NE(again->value.id, activation.id);
  // The digest therefore cannot cover the id; it stands for what is granted, and equal grants
  // compare equal.
  EXPECT_EQ(again->value.digest, activation.digest);
}

TEST_F(Authority, ReachableAgentsThroughDelegation) {
  const std::string delegate = "[" + granted_action("agents.delegate") + "]";
  auto writer = agent_of("writer");
  // The list names writer itself, a cycle that must neither loop nor add the agent twice. critic
  // is reached only through editor, so the walk has to follow more than one level.
  writer.spec.delegates_to = {"editor", "writer"};
  add_agent(*orch_, writer);
  auto editor = agent_of("editor");
  editor.spec.delegates_to = {"critic"};
  add_agent(*orch_, editor);
  add_agent(*orch_, agent_of("critic"));
  add_agent(*orch_, agent_of("gone", AgentState::terminated));
  add_agent(*orch_, agent_of("idle"));
  auto prepared = prepare_authority(*orch_, services_, one_step(R"({"kind":"agent","name":"writer"})", delegate));
  ASSERT_TRUE(prepared) << prepared.error().message;
  std::vector<std::string> names;
  for (const auto& [name, spec] : prepared->value.agents) names.push_back(name);
  // The names come out sorted because the agents sit in an ordered map. idle is live but nobody
  // reachable delegates to it, so it is left out.
  EXPECT_EQ(names, (std::vector<std::string>{"critic", "editor", "writer"}));
  EXPECT_EQ(prepared->value.descriptors.at("agents.delegate").summary, "agent tool");

  // A General step reaches every live agent; terminated ones are left out.
  auto general = prepare_authority(*orch_, services_, one_step(R"({"kind":"general","model":null})", delegate));
  ASSERT_TRUE(general) << general.error().message;
  EXPECT_FALSE(general->value.agents.contains("gone"));
  EXPECT_TRUE(general->value.agents.contains("idle"));
  // A General step has no agent to freeze, just a model, and here that is the default because the
  // draft gives null.
  EXPECT_FALSE(general->value.selections.at("s1").agent);
  EXPECT_EQ(general->value.selections.at("s1").model, "frozen:default");

  // The star lets helper-00 delegate to any live agent, so one step now reaches past the limit of
  // 32.
  agents(29, {"*"});  // 34 live agents now
  EXPECT_EQ(outcome(one_step(R"({"kind":"agent","name":"helper-00"})", delegate)),
            "one automation can authorize at most 32 reachable agents");
}

// The table varies the granted action under one unchanged agent step. The cases after it vary the
// agent or the services, and each leaves its change in place for the next.
TEST_F(Authority, RefusalsOfAgentsAndActions) {
  const std::string writer = R"({"kind":"agent","name":"writer"})";
  struct Case {
    std::string actions;
    std::string answer;
  };
  const Case cases[] = {
      {"[" + granted_action("agents.create") + "]", "this agent operation cannot yet preserve automation authority"},
      {"[" + granted_action("agents.wait") + "]", "ok"},
      {"[" + granted_action("files.nope") + "]", "files.nope is not an available action"},
      {"[" + granted_action("people.pick") + "]", "a person-only action cannot be granted to an automation"},
      {"[" + granted_action("files.write", true) + "]", "files.write requires a live approval"},
      {"[" + granted_action("files.ask", true) + "]", "files.ask requires a live approval"},
      {"[" + granted_action("files.ask") + "]", "ok"},
      {"[" + granted_action("files.read", true) + "]", "ok"},
      {"[" + granted_action("files.read", false, R"({"path":{"kind":"workspace_path","prefix":"docs"}})") + "]",
       "files.read has no verified contract for the requested folder bound"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(one_step(writer, c.actions)), c.answer) << c.actions;

  // Until here the service was unset, and preparation worked without it. From now on model names
  // beginning with agent: count as programs.
  services_.names_agent_program = [](const std::optional<std::string>& model) -> std::expected<bool, OrchError> {
    return model && model->starts_with("agent:");
  };
  // The same kind of model is refused with different words for General and for a named agent, as
  // the next case shows.
  EXPECT_EQ(outcome(one_step(R"({"kind":"general","model":"agent:outside"})")),
            "an external program cannot replace General in an automation");
  auto outside = agent_of("outside");
  outside.spec.model = "agent:outside";
  add_agent(*orch_, outside);
  EXPECT_EQ(outcome(one_step(R"({"kind":"agent","name":"outside"})")),
            "this agent program has no verified automation containment contract");
  auto profiled = agent_of("profiled");
  profiled.spec.profile_name = "nobody";
  add_agent(*orch_, profiled);
  EXPECT_EQ(outcome(one_step(R"({"kind":"agent","name":"profiled"})")), "the agent profile is unavailable");
  add_agent(*orch_, agent_of("old", AgentState::terminated));
  EXPECT_EQ(outcome(one_step(R"({"kind":"agent","name":"old"})")), "agent `old` is terminated");
  EXPECT_EQ(outcome(one_step(R"({"kind":"agent","name":"ghost"})")), "no agent named `ghost`");

  // The issue is reported although the agent does not exist either: activation issues are judged
  // before agents are looked up, so the user sees the step's own message and not the one for
  // ghost.
  services_.activation_issues = [](store::StoreTxn&, const Draft&) -> std::expected<std::vector<ValidationIssue>, OrchError> {
    return std::vector<ValidationIssue>{{"s1", "Responsible", "Choose an available agent"}};
  };
  EXPECT_EQ(outcome(one_step(R"({"kind":"agent","name":"ghost"})")), "Choose an available agent");
}

}  // namespace
}  // namespace qiv::orchestrate
