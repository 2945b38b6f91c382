// The texts of an agent's turn: contacts, the approval sentence, the
// instructions and the actions always offered.
#include "qiv/orchestrate/execution/turn_instructions.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"

namespace qiv::orchestrate {
namespace {

using testing::agent_of;

using TurnContacts = testing::OrchFixture;

// The agents are added out of name order, with one terminated and one being the asking agent, so
// sorting and both exclusions show in a single result.
TEST_F(TurnContacts, DelegatesToNamesThemSortedWithoutSelfOrTerminated) {
  auto orch = open();
  std::vector<AgentRecord> agents;
  // Only the first entry spells out std::tuple; the loop takes its element type from it and the
  // other braces convert to that.
  for (auto [name, st, role] : {std::tuple{"zed", AgentState::idle, "reviews"}, {"amy", AgentState::running, ""},
                                {"gone", AgentState::terminated, "left"}, {"me", AgentState::idle, "leads"}}) {
    auto agent = agent_of(name, st);
    agent.spec.role = role;
    agents.push_back(agent);
    testing::add_agent(*orch, agent);
  }
  // "me" was added last, so `back()` is its record. `delegates_to` is changed on this copy only:
  // the contacts follow the record passed in, not the one the orchestrator holds.
  auto me = agents.back();
  me.spec.delegates_to = {"*"};
  // "*" matches all four names. "me" and "gone" fall out, and "amy" comes before "zed" although it
  // was added after.
  EXPECT_EQ(turn_contacts(*orch, me), (std::vector<TurnContact>{{"amy", ""}, {"zed", "reviews"}}));
  // A terminated agent and a name that no agent has are both left out without an error.
  me.spec.delegates_to = {"zed", "gone", "nobody"};
  EXPECT_EQ(turn_contacts(*orch, me), (std::vector<TurnContact>{{"zed", "reviews"}}));
  // An empty list means no contacts, not all of them.
  me.spec.delegates_to = {};
  EXPECT_TRUE(turn_contacts(*orch, me).empty());
}

TEST(TurnApprovalText, AutomationStepsAndRoutesAskOthersMayChangeWithoutAsking) {
  // `text` and `without_asking` are checked separately because they can disagree, as in the first
  // case, where the turn is told that changes ask while the flag is true.
  struct Case {
    ApprovalFacts facts;
    std::optional<std::string_view> text;
    bool without_asking;
  };
  const Case cases[] = {
      // An automation step asks even for an agent allowed to change things.
      {{.automation_step = true, .approval_route = false, .allow_mutate = true, .changes_need_asking = false},
       kAsksForApproval, true},
      {{.automation_step = false, .approval_route = true, .allow_mutate = false, .changes_need_asking = true},
       kAsksForApproval, false},
      {{.automation_step = false, .approval_route = false, .allow_mutate = true, .changes_need_asking = false},
       kChangesWithoutAsking, true},
      // Changes reached through a group-only contact need asking.
      {{.automation_step = false, .approval_route = false, .allow_mutate = true, .changes_need_asking = true},
       std::nullopt, false},
      {{.automation_step = false, .approval_route = false, .allow_mutate = false, .changes_need_asking = false},
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto got = turn_approval_text(c.facts);
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.changes_without_asking, c.without_asking);
  }
}

// One full text is compared, so a change to the order of the parts, their line breaks or their
// wording shows up here.
TEST(TurnInstructions, BaseIdentityApprovalContactsAndStandingInOrder) {
  AgentSpec spec;
  spec.name = "writer";
  spec.role = "drafts notes";
  // The surrounding spaces must not reach the text, which ends in "Keep it short."
  spec.standing = "  Keep it short.  ";
  // "scout" has no role and is listed with "-" in its place.
  const std::vector<TurnContact> contacts{{"editor", "improves drafts"}, {"scout", ""}};
  EXPECT_EQ(turn_instructions("Be helpful.", spec, contacts, kAsksForApproval),
            "Be helpful.\n\nYou are the agent \"writer\" (drafts notes). Each request is one task; its brief names "
            "the requester.\n"
            "Some changes ask for approval first: call the action, it runs or the person decides. You are not "
            "read-only.\n"
            "Your contacts:\n- editor: improves drafts\n- scout: -\n"
            "Colleagues receive your brief and artifacts, never this conversation. Use agents.start for an independent "
            "conversation and return immediately. Use agents.delegate only when this turn needs its result; delegate "
            "independent subtasks together.\n\n"
            "The person set your role:\nKeep it short.");

  // A role of spaces drops the parentheses and a standing of spaces drops its section. With no
  // contacts and no approval either, the text ends right after the identity sentence, without a
  // trailing newline.
  spec.role = "  ";
  spec.standing = " ";
  EXPECT_EQ(turn_instructions("Base.", spec, {}, std::nullopt),
            "Base.\n\nYou are the agent \"writer\". Each request is one task; its brief names the requester.");
}

TEST(TurnInstructions, TheAgentsOwnThenItsProfilesThenTheDefault) {
  // "coordinator" has instructions of its own, while "plain" exists but has none, which separates
  // a missing text from a missing profile.
  const std::vector<AgentProfile> profiles{{"coordinator", "", AgentSettings{"Coordinate.", std::nullopt}},
                                           {"plain", "", AgentSettings{}}};
  AgentSpec spec;
  EXPECT_EQ(turn_base_instructions(spec, profiles, "Default."), "Default.");
  spec.profile_name = "coordinator";
  EXPECT_EQ(turn_base_instructions(spec, profiles, "Default."), "Coordinate.");
  // The profile is found, but its instructions are blank, so the default is used.
  spec.profile_name = "plain";
  EXPECT_EQ(turn_base_instructions(spec, profiles, "Default."), "Default.");
  // Whitespace alone does not count as the agent's own instructions, so the search goes on through
  // "plain" to the default.
  spec.instructions = " \n ";
  EXPECT_EQ(turn_base_instructions(spec, profiles, "Default."), "Default.");
  // The profile is still named here; the agent's own text is taken before it is looked at.
  spec.instructions = "Mine.";
  EXPECT_EQ(turn_base_instructions(spec, profiles, "Default."), "Mine.");
}

TEST(TurnInstructions, AProfileNarrowsTheToolsWhenItListsThem) {
  // Only "coordinator" sets its tools; those of "plain" stay unset, which must read as no
  // narrowing rather than as no tools.
  const std::vector<AgentProfile> profiles{
      {"coordinator", "", AgentSettings{"", std::vector<std::string>{"files.*"}}}, {"plain", "", AgentSettings{}}};
  AgentSpec spec;
  EXPECT_EQ(profile_tool_patterns(spec, profiles), std::nullopt);
  spec.profile_name = "coordinator";
  EXPECT_EQ(profile_tool_patterns(spec, profiles), std::vector<std::string>{"files.*"});
  spec.profile_name = "plain";
  EXPECT_EQ(profile_tool_patterns(spec, profiles), std::nullopt);
  // A profile name that matches nothing gives the same answer as naming no profile.
  spec.profile_name = "gone";
  EXPECT_EQ(profile_tool_patterns(spec, profiles), std::nullopt);
}

TEST(TurnInstructions, ContactsAndDiagramsAddTheirActionsOnce) {
  // "agents.wait" is already offered, so it must stay second and not appear again, while the two
  // missing names follow in the order they are added.
  std::vector<std::string> offered{"files.read", "agents.wait"};
  add_always_offered(offered, true, true);
  EXPECT_EQ(offered, (std::vector<std::string>{"files.read", "agents.wait", "agents.delegate", "diagram.create"}));
  // With neither contacts nor diagrams the list is left as it was.
  std::vector<std::string> none;
  add_always_offered(none, false, false);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace qiv::orchestrate
