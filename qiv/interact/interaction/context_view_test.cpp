// Context views built from a report and the session's counts, pinned as JSON.
#include "qiv/interact/interaction/context_view.hpp"

#include <gtest/gtest.h>

namespace qiv::interact {
namespace {

// Flattens the excluded entries to one string each, so a whole list compares at once. The
// bracketed number is written only when the entry has a token count: a line without brackets means
// no count at all, which differs from "[0]".
std::vector<std::string> excluded_lines(const ContextView& view) {
  std::vector<std::string> lines;
  for (const auto& e : view.excluded) {
    lines.push_back(e.label + ": " + e.detail + (e.tokens ? " [" + std::to_string(*e.tokens) + "]" : ""));
  }
  return lines;
}

// Pins the full JSON of a view built from defaults. With every count at zero only the transcript
// and raw tool output entries are listed as excluded; the next test shows the further entries that
// nonzero counts bring.
TEST(ContextViewBuild, AllZeroGolden) {
  const ContextView view = context_view_build(runtime::ContextReport{}, true, std::nullopt, ContextCounts{});
  // The nested report is written by the same writer and spliced into the expected text, so a new
  // report field does not break this golden, while a change to the view's own fields or wording
  // does.
  const std::string report = rec::write_text(runtime::ContextReport{});
  EXPECT_EQ(rec::write_text(view),
            R"({"source":"preview","step":0,"total":0,"budget":0,"included":[)"
            R"({"key":"instructions","label":"Instructions","tokens":0,"about":"The agent's persona and method, from its profile."},)"
            R"({"key":"project","label":"Project","tokens":0,"about":"The project name, the artifact list and the approval rule."},)"
            R"({"key":"capabilities","label":"Capabilities","tokens":0,"about":"A one-line index of what the tools can do. Schemas load on demand."},)"
            R"({"key":"working_state","label":"Working state","tokens":0,"about":"Goal, findings, hypotheses and open work, capped per section."},)"
            R"({"key":"conversation","label":"Conversation","tokens":0,"about":"The last few exchanges, clipped, and one-line gists of older turns."},)"
            R"({"key":"workspace","label":"Workspace","tokens":0,"about":"What you are looking at and evidence near it."},)"
            R"({"key":"memory","label":"Project memory","tokens":0,"about":"Reviewed corrections selected for this project and task."},)"
            R"({"key":"task","label":"Task","tokens":0,"about":"Your message for this turn."},)"
            R"({"key":"tool_results","label":"Tool results","tokens":0,"about":"This turn's tool calls and their distilled results."},)"
            R"({"key":"retrieved","label":"Retrieved context","tokens":0,"about":"Stored evidence and knowledge the agent looked up this turn."}],)"
            R"("tool_schemas":0,"loaded_actions":0,"compressed_rounds":0,"excluded":[)"
            R"({"label":"Transcript","detail":"0 turns stored; 0 tokens of it carried as conversation","tokens":0},)"
            R"({"label":"Raw tool output","detail":"0 calls; the model sees 0 distilled evidence cards (~0 tokens) and can fetch exact rows","tokens":0}],)"
            R"("report":)" + report + "}");
}

// The bracketed numbers come from four bytes to a token. The transcript's 40'000 bytes make 10'000
// tokens, less the 2'345 carried as conversation gives 7655; the 8'000 bytes of raw output give
// 2000. Counts of one also pin the singular wording of turn, call, round and artifact.
TEST(ContextViewBuild, CountsFillTheExcludedLines) {
  runtime::ContextReport report;
  report.role = "reason";
  report.step = 3;
  report.total = 12'000;
  report.budget = 64'000;
  report.conversation = 900;
  report.tool_rounds = 40;
  report.compressed_rounds = 1;
  ContextCounts counts;
  counts.transcript_bytes = 40'000;
  counts.turns_stored = 1;
  counts.conversation_tokens = 2'345;
  counts.merged_turns = 2;
  counts.raw_tool_calls = 1;
  counts.raw_tool_output_bytes = 8'000;
  counts.evidence_card_count = 4;
  counts.evidence_bytes = 50'000;  // 12,500 tokens: an exact half, to the even 12k
  counts.artifact_count = 1;
  counts.working_state_over_cap = 5;
  counts.compaction_count = 2;
  const ContextView view = context_view_build(report, false, 15'000, counts);
  EXPECT_EQ(view.source, ContextSource::last_request);
  // The entries are reached by position: index 4 is the conversation and index 8 the tool results,
  // in the order the golden above pins. Reordering the included list breaks these two lines.
  EXPECT_EQ(view.included[4].tokens, 900u);
  EXPECT_EQ(view.included[8].tokens, 40u);
  EXPECT_EQ(excluded_lines(view),
            (std::vector<std::string>{
                "Transcript: 1 turn stored; 2.3k tokens of it carried as conversation [7655]",
                "Raw tool output: 1 call; the model sees 4 distilled evidence cards (~12k tokens) and can fetch exact "
                "rows [2000]",
                "Older turns: 0 as one-line gists, 2 merged into working state",
                "Earlier steps: 1 round dropped from this request; their evidence stays retrievable",
                "Older working-state items: 5 beyond the per-section cap (stored, not sent)",
                "Artifact contents: 1 artifact; the prompt lists names and ids, tools read the bytes",
                "Compactions: 2 so far this session",
            }));
  const Json json = rec::write_value(view);
  EXPECT_EQ(json["next_turn"], 15'000);
  EXPECT_EQ(json["report"]["role"], "reason");
  // Index 2 is the older turns entry, which has no token count, so its key is left out of the JSON
  // instead of being written as null.
  EXPECT_FALSE(json["excluded"][2].contains("tokens"));

  // The transcript is still 10'000 tokens, so taking away 20'000 would go below zero; the entry
  // must stop at 0 and not wrap round.
  counts.conversation_tokens = 20'000;  // more than a quarter of the transcript
  EXPECT_EQ(context_view_build(report, false, std::nullopt, counts).excluded[0].tokens, 0u);
  EXPECT_FALSE(rec::write_value(context_view_build(report, false, std::nullopt, counts)).contains("next_turn"));
}

// Below 1'000 the number is written plainly, below 10'000 with one decimal, and from there in
// whole thousands. The form follows the number before rounding, which is why 9'999 reads "10.0k"
// but 10'000 reads "10k". There is no larger unit than k.
TEST(ContextViewBuild, ShortTokenNumbers) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0"}, {999, "999"}, {1'000, "1.0k"}, {2'345, "2.3k"}, {9'949, "9.9k"}, {9'999, "10.0k"}, {10'000, "10k"},
      {10'500, "10k"},  // an exact half goes to the even digit
      {11'500, "12k"}, {12'600, "13k"}, {1'500'000, "1500k"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(format_token_count(n), want) << n;
}

}  // namespace
}  // namespace qiv::interact
