// Evidence cards: the short account of a finished call that the model sees
// instead of the call's raw output, and that the store keeps per project
// and invocation.
//
//   EvidenceCard card = distill_evidence_card(invocation, DistillConfig::from_env());
//   QIV_TRY(store_put_evidence_card(store, project, card));
//   std::string text = evidence_card_text(card);
//   // "[inv:1a2b3c4d] files.read: read notes.md (12 lines)\n  identifiers: notes.md\n
//   //   (get_evidence("inv:1a2b3c4d") reads exact rows; add match to filter)"
//
// The summary comes from the first that applies: "failed: <error>" for a call
// that did not end ok; the turn's handlers in order; the rule and diagram
// tools' own forms; the structured summary by verb (list, run, read, grep,
// edit, diff ...); the whole compact output when whole_result_tokens is set
// and the output fits; else a row summary of the output's first six
// entries. Summaries stay bounded whatever the output's size.
//
// QIV_WHOLE_RESULT_TOKENS (DistillConfig::from_env) shows small outputs whole;
// QIV_INLINE_ROWS "0" keeps arrays out of row summaries (read at each use).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/records/evidence.hpp"
#include "qiv/core/records/invocation.hpp"
#include "qiv/model/settings.hpp"
#include "qiv/runtime/engine/engine.hpp"
#include "qiv/store/error.hpp"
#include "qiv/store/research.hpp"
#include "qiv/store/store.hpp"

namespace qiv::runtime::harness {

struct Summary {
  std::string text;
  std::vector<std::string> identifiers;
  friend bool operator==(const Summary&, const Summary&) = default;
};

// A handler added to one turn: it knows how to show the results of some
// actions to the model better than the turn's own forms, and is asked
// first. It keeps no state; none means the action is not its.
class TurnHandler {
 public:
  virtual ~TurnHandler() = default;
  virtual std::optional<Summary> present(std::string_view action, const Json& output) const = 0;
};

// Handed to a turn together with a tool source, asked after each of the
// turn's calls that ended ok: the short reply with which the turn ends, or
// none when the action is not its.
using ReplyHook = std::function<std::optional<std::string>(std::string_view action, const Json& output)>;

struct DistillConfig {
  std::vector<std::shared_ptr<const TurnHandler>> handlers;  // the turn's handlers, asked in order
  std::uint32_t whole_result_tokens = 0;
  bool structured = true;

  // No handlers, whole_result_tokens from QIV_WHOLE_RESULT_TOKENS, structured
  // summaries on.
  static DistillConfig from_env(const model::Environment& env = model::process_environment());
};

// QIV_WHOLE_RESULT_TOKENS: an unsigned 32-bit decimal with an optional "+";
// 0 when unset, empty or anything else.
std::uint32_t whole_result_tokens_from_env(const model::Environment& env = model::process_environment());
// False only when QIV_INLINE_ROWS is exactly "0".
bool inline_rows_from_env(const model::Environment& env = model::process_environment());

EvidenceCard distill_evidence_card(const Invocation& invocation, const DistillConfig& config);

// The summary by the verb of the action name (after its first "."), or none
// for another verb or an output without the field the verb needs.
std::optional<Summary> distill_structured_summary(std::string_view action, const Json& output);

// The row summary of an output (identifiers always empty).
Summary distill_rows_summary(const Json& output, bool inline_rows);

std::string evidence_card_text(const EvidenceCard& card);

// How many of the terms occur in the line, lower-cased in full, each counted
// once (an empty term always occurs; terms are compared as given, so pass
// them lower-cased), with the line unchanged; none when no term occurs or
// there are no terms.
std::optional<std::pair<std::size_t, std::string>> harness_line_term_hits(std::string line,
                                                                          std::span<const std::string> terms);

// At most two lines of the artifact's stored text that share the most words
// (runs of word characters longer than two) with the query, best first,
// trimmed and cut at 200 characters. Nothing when the blob cannot be read,
// is over 8 MiB or is not UTF-8.
std::vector<std::string> evidence_matching_lines(const Engine& engine, std::string_view artifact_id,
                                                 std::string_view query);

// Cards are stored through the store (qiv/store/research.hpp).
using store::store_put_evidence_card;

}  // namespace qiv::runtime::harness
