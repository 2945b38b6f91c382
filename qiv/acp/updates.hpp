// What an agent program reports while it works, in the system's own terms:
// its session updates folded into the run's state (message text, cost, the
// tool calls it announces, which become the turn's tool events), and the
// tool call of a permission request described as an approval request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/acp/worker.hpp"
#include "qiv/core/json.hpp"
#include "qiv/runtime/engine/approvals.hpp"

namespace qiv::acp {

struct PendingToolCall {
  std::string kind{};
  std::string title{};
};

// One run's state; owned by the run's thread.
struct AcpUpdateState {
  std::filesystem::path folder{};
  std::string session_id{};
  std::string title{};
  bool is_grok = false;
  std::optional<std::uint64_t> cost_micro_usd;
  std::string text{};
  std::string final_text{};  // since the last tool call the agent announced
  std::map<std::string, PendingToolCall, std::less<>> tool_calls{};

  AcpUpdateState(std::filesystem::path folder, std::string title, bool is_grok)
      : folder(std::move(folder)), title(std::move(title)), is_grok(is_grok) {}

  // The answer: final_text trimmed, else all the text trimmed.
  std::string answer() const;
};

// Folds one update (the "update" of a session/update's params) into the
// state; a tool call or its end goes to `events` as a harness event.
void acp_session_update_apply(AcpUpdateState& state, const Json& update, const EventSink& events);

// The approval request for the tool call of a permission request.
runtime::ApprovalRequest acp_tool_call_describe(const Json& tool_call, const std::filesystem::path& folder,
                                                std::string_view title);

// The path relative to the folder, "/" between its parts; none when it lies
// outside, is a link, or is the folder itself.
std::optional<std::string> project_relative_path(std::string_view path, const std::filesystem::path& folder);

// Each word as a POSIX shell reads it back, joined by single blanks.
std::string shell_quote_args(const std::vector<std::string>& words);

}  // namespace qiv::acp
