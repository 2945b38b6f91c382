/*
 * Maintains a task's tool-call log in a vector the caller owns. A started call adds an entry
 * without a result, its finish fills that entry in, and a reuse adds one that is already complete.
 * Both additions go through one helper that applies the size limit, so a finish never changes the
 * log's length.
 */
#include "qiv/orchestrate/records/tool_call.hpp"

#include <utility>

#include "qiv/core/text.hpp"
#include "qiv/core/record_define.hpp"

namespace qiv::orchestrate {
namespace {

// Appends and keeps the newest kToolCallLogLimit entries, whatever kind.
void append(std::vector<ToolCallRecord>& log, ToolCallRecord entry) {
  log.push_back(std::move(entry));
  // New entries go to the back, so the surplus is taken from the front: at 51 entries, the first
  // one goes.
  if (log.size() > kToolCallLogLimit) {
    log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(log.size() - kToolCallLogLimit));
  }
}

}  // namespace

void tool_call_started(std::vector<ToolCallRecord>& log, std::string id, std::string action) {
  ToolCallRecord entry;
  entry.id = std::move(id);
  entry.action = std::move(action);
  append(log, std::move(entry));
}

bool tool_call_finished(std::vector<ToolCallRecord>& log, std::string_view id, bool ok, std::string_view summary,
                        std::string invocation, std::optional<std::int64_t> duration_ms) {
  // Searches from the back, so when an id occurs twice the later call gets the result. A call
  // whose entry has already been dropped ends in false.
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    if (it->id != id) continue;
    it->ok = ok;
    it->summary = clip_trimmed(summary, kToolCallSummaryChars);
    it->invocation = std::move(invocation);
    it->duration_ms = duration_ms;
    return true;
  }
  return false;
}

void tool_call_reused(std::vector<ToolCallRecord>& log, std::string action, std::string_view reused_text) {
  // The id stays empty, so a finish that carries a non-empty id passes this entry by.
  ToolCallRecord entry;
  entry.action = std::move(action);
  entry.ok = true;
  entry.summary = clip_trimmed(reused_text, kToolCallSummaryChars);
  entry.reused = true;
  append(log, std::move(entry));
}

}  // namespace qiv::orchestrate

QIV_RECORD_DEFINE(qiv::orchestrate::ToolCallRecord);
