// The short forms in which the page shows what happened in a turn:
//
//   format_call_summary_line  one line per harness event: a text, an
//                             optional second line, a kind and a tone
//                             ("step 2", "✓ wrote a.md · 12ms" ...)
//   stored_turn_note          the note under a stored turn that did not
//                             finish ("Did not finish.", "Interrupted before
//                             it finished.") with its usage phrases
//   turn_usage_phrases        the phrases under an answer: "2 tools",
//                             "1.2k tokens", "0.4s", "no evidence cited"
//
// Texts are measured in characters, never bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/records/turn.hpp"
#include "qiv/orchestrate/records/trace.hpp"
#include "qiv/runtime/events/harness_event.hpp"

namespace qiv::interact {

struct TraceLine {
  std::string text;
  std::optional<std::string> detail;
  orchestrate::EntryKind kind = orchestrate::EntryKind::note;
  orchestrate::Tone tone = orchestrate::Tone::normal;

  friend bool operator==(const TraceLine&, const TraceLine&) = default;
};

TraceLine format_call_summary_line(const runtime::HarnessEvent& event);

struct StoredTurnNote {
  std::optional<std::string> note;
  bool interrupted = false;
  std::vector<std::string> phrases;
};

StoredTurnNote stored_turn_note(const Turn& turn);

// `direct`: the turn was answered without a planning step.
std::vector<std::string> turn_usage_phrases(const Metrics& metrics, std::uint64_t elapsed_ms, bool has_citations,
                                            bool direct);

// 1500 gives "1.5s", 400 gives "400ms".
std::string duration_text(std::uint64_t ms);

}  // namespace qiv::interact
