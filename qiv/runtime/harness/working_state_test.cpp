/*
 * Drives working-state updates through research_state_apply and checks both places they land, the
 * plain lists and the investigation graph. Each test starts from a fresh state and applies updates
 * in sequence, so later expectations count what earlier calls left behind. The remaining tests
 * cover the JSON round trip, the name parsers and the text of the message shown to the model.
 */
#include "qiv/runtime/harness/working_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qiv::runtime::harness {
namespace {

using ::testing::ElementsAre;

// Dereferences the parse result unchecked, so the text passed in must be valid JSON.
Json j(const char* text) { return *parse_json(text); }

TEST(WorkingState, FindingsKeepTextCitesAndLinkEvidence) {
  ResearchState s;
  // The number 5 among the cites is skipped as a non-string, and "FACT" matches regardless of
  // case.
  research_state_apply(s, "finding", "port is 8080", j(R"({"cites":["inv:1",5],"claim_type":"FACT"})"));
  ASSERT_EQ(s.findings.size(), 1U);
  EXPECT_EQ(s.findings[0].claim_type, ClaimType::fact);
  EXPECT_THAT(s.findings[0].cites, ElementsAre("inv:1"));
  ASSERT_EQ(s.graph.edges.size(), 1U);
  EXPECT_EQ(s.graph.edges[0].rel, EdgeRel::supports);
  // The finding's node is made before its evidence, hence the numbers 1 and 2. The edge points
  // from evidence to finding.
  EXPECT_EQ(s.graph.edges[0].from, "e2");
  EXPECT_EQ(s.graph.edges[0].to, "f1");
  // Differs from the first finding only in case: the list grows to two, but the graph reuses the
  // node and stays at two nodes.
  research_state_apply(s, "finding", "Port is 8080", j("{}"));
  EXPECT_EQ(s.findings.size(), 2U);
  EXPECT_EQ(s.findings[1].claim_type, ClaimType::inference);
  EXPECT_EQ(s.graph.nodes.size(), 2U);
  research_state_apply(s, "finding", "x", j(R"({"claim_type":"guess"})"));
  EXPECT_EQ(s.findings[2].claim_type, ClaimType::unknown);
  EXPECT_TRUE(s.updated_at.has_value());
}

TEST(WorkingState, RejectRemovesTheHypothesisAndLinksOnce) {
  ResearchState s;
  research_state_apply(s, "hypothesis", "disk full", j("{}"));
  // The repeat adds a second claim to the list, so the rejection below has two to remove.
  research_state_apply(s, "hypothesis", "disk full", j("{}"));
  research_state_apply(s, "reject", "disk full", j("{}"));
  EXPECT_TRUE(s.hypotheses.empty());
  EXPECT_THAT(s.rejected, ElementsAre("disk full"));
  ASSERT_EQ(s.graph.edges.size(), 1U);
  EXPECT_EQ(s.graph.edges[0].rel, EdgeRel::contradicts);
  // The node is matched without regard to case, and linking it again adds no second edge. The
  // rejected list still grows.
  research_state_apply(s, "reject", "Disk Full", j("{}"));
  EXPECT_EQ(s.graph.edges.size(), 1U);
  // No hypothesis node has this label, so the text is only listed as rejected.
  research_state_apply(s, "reject", "not a hypothesis", j("{}"));
  EXPECT_EQ(s.graph.edges.size(), 1U);
  EXPECT_EQ(s.rejected.size(), 3U);
}

TEST(WorkingState, OtherKinds) {
  ResearchState s;
  // With neither "from" nor "to" given, the text names the start and the edge loops back to the
  // same node.
  research_state_apply(s, "link", "lonely", j(R"({"rel":"derived_from"})"));
  ASSERT_EQ(s.graph.edges.size(), 1U);
  EXPECT_EQ(s.graph.edges[0].from, s.graph.edges[0].to);
  EXPECT_EQ(s.graph.edges[0].rel, EdgeRel::derived_from);
  research_state_apply(s, "note", "lands in questions", j("{}"));
  research_state_apply(s, "question", "why?", j("{}"));
  EXPECT_THAT(s.questions, ElementsAre("lands in questions", "why?"));
  research_state_apply(s, "interesting", "odd header", j("{}"));
  // An empty claim type is kept as given; "item" replaces only an absent one.
  research_state_apply(s, "interesting", "odd footer", j(R"({"claim_type":""})"));
  EXPECT_EQ(s.interesting[0].kind, "item");
  EXPECT_EQ(s.interesting[1].kind, "");
  research_state_apply(s, "experiment", "restart it", j(R"({"tests":"it hangs","cites":["inv:9"]})"));
  research_state_apply(s, "next_action", "check logs", j("{}"));
  EXPECT_THAT(s.next_actions, ElementsAre("check logs"));
  // By now the state holds links, questions, points, an experiment and a next action, so the round
  // trip covers both the lists and the graph.
  auto back = research_state_from_json(research_state_to_json(s));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(rec::equal(*back, s));
}

TEST(WorkingState, ReadsTheEmptyFormOfATurn) {
  auto s = research_state_from_json(j(R"({"goal":"g","hypotheses":[],"findings":[],"rejected":[],"interesting":[],
      "questions":[],"next_actions":[],"graph":{"nodes":[],"edges":[],"seq":0},"updated_at":null})"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->goal, "g");
  EXPECT_FALSE(s->updated_at.has_value());
}

TEST(WorkingState, Labels) {
  EXPECT_EQ(claim_type_from_name(" Fact "), ClaimType::fact);
  EXPECT_EQ(claim_type_from_name("facts"), ClaimType::unknown);
  EXPECT_EQ(edge_rel_from_name("Derived_From"), std::optional<EdgeRel>(EdgeRel::derived_from));
  // Underscores are read as hyphens but spaces are not.
  EXPECT_EQ(edge_rel_from_name("derived from"), std::nullopt);
  EXPECT_EQ(edge_rel_from_name("supported"), std::nullopt);
  EXPECT_EQ(edge_rel_from_name("open"), std::optional<EdgeRel>(EdgeRel::unresolved));
  // Note kinds, unlike claim types, must match in exact case.
  EXPECT_EQ(note_kind_from_name("Fact"), NoteKind::note);
  EXPECT_EQ(note_kind_from_name("evidence"), NoteKind::note);
  EXPECT_EQ(note_kind_from_name("next_step"), NoteKind::next_step);
}

TEST(WorkingState, MessageShowsTheLastFiveThingsThePersonSaid) {
  EXPECT_EQ(working_state_message("GOAL: x", {}).content, "== WORKING STATE ==\nGOAL: x");
  std::vector<std::string> said;
  for (int i = 1; i <= 7; ++i) said.push_back("m" + std::to_string(i));
  // One character over the limit, so the last line shows 300 z and the mark.
  said.back() = std::string(301, 'z');
  const ChatMessage m = working_state_message("S", said);
  EXPECT_EQ(m.role, ChatRole::user);
  EXPECT_EQ(m.content, "== WORKING STATE ==\nS\nThe person also said while you worked (newest last):\n  (+2 earlier)\n  - m3\n"
                       "  - m4\n  - m5\n  - m6\n  - " + std::string(300, 'z') + "\u2026");
}

}  // namespace
}  // namespace qiv::runtime::harness
