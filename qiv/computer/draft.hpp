// Staged drafts: computer.draft puts a message into a messaging app's
// composer and never sends it, and only after the app's message evidence
// proved the window, conversation and empty focused composer. The hazard is
// on disk before the text reaches the app, so no staged draft exists without
// it; the text read back must be exactly the one placed.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "qiv/computer/evidence.hpp"
#include "qiv/computer/guarded_call.hpp"
#include "qiv/computer/observe.hpp"

namespace qiv::computer {

// The draft of `input` {recipient, conversation_ref, conversation_name,
// composer_ref, composer_name, text} in `app`, the name as the caller gave it.
[[nodiscard]] std::expected<ToolOutput, ToolError> computer_draft(const ComputerCaller& caller, std::string_view app,
                                                                  const Json& input);

// The provider's evidence for a read; its bad inputs name computer.draft
// whichever action asked.
[[nodiscard]] std::expected<MessageEvidence, ToolError> read_message_evidence(const ComputerCaller& caller,
                                                                              const Observation& read,
                                                                              std::string_view recipient,
                                                                              std::string_view text);

// computer.cancel's clearing of the composer, through a guarded call.
[[nodiscard]] std::expected<void, ToolError> clear_staged_draft(const ComputerCaller& caller, const StagedDraft& draft,
                                                                ElementHandleRef composer, std::string_view app);

// A required text member, trimmed; "`key` cannot be empty" otherwise.
[[nodiscard]] std::expected<std::string, ToolError> message_argument(std::string_view action, const Json& input,
                                                                     std::string_view key);

inline constexpr std::string_view kDraftAction = "computer.draft";

}  // namespace qiv::computer
