// How much material a conversation's next request draws on: its stored
// turns and gists, the work project's calls, evidence and artifacts, and
// the research text. Read-only.
//
//   auto summary = QIV_TRY(research_context_summary_build(store, session));
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "qiv/core/records/runtime_error.hpp"
#include "qiv/runtime/limits.hpp"
#include "qiv/runtime/session/session.hpp"
#include "qiv/store/store.hpp"

namespace qiv::runtime::session {

struct ConversationContextSummary {
  std::uint64_t turn_text = 0;          // stored bytes of the counted turns
  std::uint64_t gists = 0;
  std::uint64_t invocations = 0;        // of the work-context project
  std::uint64_t invocation_output = 0;  // their summed output bytes
  std::uint64_t evidence_text = 0;
  std::uint64_t evidence_cards = 0;
  std::uint64_t artifacts = 0;
  std::uint64_t research_left_out = 0;  // items the research text leaves out at 6 a section
  std::uint32_t turns = 0;
  std::uint32_t transcript_tokens = 0;
  std::uint32_t dropped_turns = 0;
  std::uint32_t compactions = 0;
  friend bool operator==(const ConversationContextSummary&, const ConversationContextSummary&) = default;
};

// `transcript_tokens`: the tokens of the session's transcript when the
// caller counted them already; none: counted here.
[[nodiscard]] std::expected<ConversationContextSummary, RuntimeError> research_context_summary_build(
    store::Store& store, const OpenSession& session, std::optional<std::uint32_t> transcript_tokens = std::nullopt);

}  // namespace qiv::runtime::session
