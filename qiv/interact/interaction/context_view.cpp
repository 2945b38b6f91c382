#include "qiv/interact/interaction/context_view.hpp"

#include <fmt/format.h>

namespace qiv::interact {

namespace {

struct ContextRow {
  const char* key;
  const char* label;
  const char* about;
  std::uint32_t runtime::ContextReport::*tokens;
};

constexpr ContextRow kRows[] = {
    {"instructions", "Instructions", "The agent's persona and method, from its profile.",
     &runtime::ContextReport::instructions},
    {"project", "Project", "The project name, the artifact list and the approval rule.",
     &runtime::ContextReport::project},
    {"capabilities", "Capabilities", "A one-line index of what the tools can do. Schemas load on demand.",
     &runtime::ContextReport::capability_index},
    {"working_state", "Working state", "Goal, findings, hypotheses and open work, capped per section.",
     &runtime::ContextReport::working_state},
    {"conversation", "Conversation", "The last few exchanges, clipped, and one-line gists of older turns.",
     &runtime::ContextReport::conversation},
    {"workspace", "Workspace", "What you are looking at and evidence near it.", &runtime::ContextReport::workspace},
    {"memory", "Project memory", "Reviewed corrections selected for this project and task.",
     &runtime::ContextReport::memory},
    {"task", "Task", "Your message for this turn.", &runtime::ContextReport::task},
    {"tool_results", "Tool results", "This turn's tool calls and their distilled results.",
     &runtime::ContextReport::tool_rounds},
    {"retrieved", "Retrieved context", "Stored evidence and knowledge the agent looked up this turn.",
     &runtime::ContextReport::retrieved},
};

std::string counted(std::uint64_t n, std::string_view unit) {
  return fmt::format("{} {}{}", n, unit, n == 1 ? "" : "s");
}

}  // namespace

ContextCounts session_context_counts(const SessionRecord& record, std::uint32_t conversation_tokens,
                                     std::size_t artifacts) {
  ContextCounts counts;
  counts.turns_stored = record.turn_count;
  counts.conversation_tokens = conversation_tokens;
  counts.gist_turns = record.gists.size();
  counts.merged_turns = record.dropped_turns;
  counts.artifact_count = artifacts;
  counts.compaction_count = record.compactions;
  return counts;
}

std::string format_token_count(std::uint64_t count) {
  if (count < 1'000) return std::to_string(count);
  if (count < 10'000) return fmt::format("{:.1f}k", static_cast<double>(count) / 1000.0);
  return fmt::format("{:.0f}k", static_cast<double>(count) / 1000.0);
}

ContextView context_view_build(const runtime::ContextReport& report, bool preview,
                               std::optional<std::uint32_t> next_turn, const ContextCounts& counts) {
  ContextView view;
  view.source = preview ? ContextSource::preview : ContextSource::last_request;
  view.step = report.step;
  view.total = report.total;
  view.budget = report.budget;
  for (const ContextRow& row : kRows) view.included.push_back({row.key, row.label, report.*row.tokens, row.about});
  view.tool_schemas = report.tool_schemas;
  view.loaded_actions = report.loaded_actions;
  view.compressed_rounds = report.compressed_rounds;

  const std::uint64_t transcript_tokens = counts.transcript_bytes / 4;
  view.excluded.push_back({"Transcript",
                           fmt::format("{} stored; {} tokens of it carried as conversation",
                                       counted(counts.turns_stored, "turn"),
                                       format_token_count(counts.conversation_tokens)),
                           transcript_tokens > counts.conversation_tokens
                               ? transcript_tokens - counts.conversation_tokens
                               : 0});
  view.excluded.push_back(
      {"Raw tool output",
       fmt::format("{}; the model sees {} distilled evidence cards (~{} tokens) and can fetch exact rows",
                   counted(counts.raw_tool_calls, "call"), counts.evidence_card_count,
                   format_token_count(counts.evidence_bytes / 4)),
       counts.raw_tool_output_bytes / 4});
  if (counts.gist_turns != 0 || counts.merged_turns != 0) {
    view.excluded.push_back({"Older turns",
                             fmt::format("{} as one-line gists, {} merged into working state", counts.gist_turns,
                                         counts.merged_turns),
                             std::nullopt});
  }
  if (report.compressed_rounds != 0) {
    view.excluded.push_back(
        {"Earlier steps",
         fmt::format("{} dropped from this request; their evidence stays retrievable",
                     counted(report.compressed_rounds, "round")),
         std::nullopt});
  }
  if (counts.working_state_over_cap != 0) {
    view.excluded.push_back({"Older working-state items",
                             fmt::format("{} beyond the per-section cap (stored, not sent)",
                                         counts.working_state_over_cap),
                             std::nullopt});
  }
  if (counts.artifact_count != 0) {
    view.excluded.push_back({"Artifact contents",
                             fmt::format("{}; the prompt lists names and ids, tools read the bytes",
                                         counted(counts.artifact_count, "artifact")),
                             std::nullopt});
  }
  if (counts.compaction_count != 0) {
    view.excluded.push_back(
        {"Compactions", fmt::format("{} so far this session", counts.compaction_count), std::nullopt});
  }
  view.next_turn = next_turn;
  view.report = report;
  return view;
}

}  // namespace qiv::interact
