// Saving automations: every save appends one numbered, immutable revision and
// raises the definition to it, idempotently per request key. The same key
// with the same inputs answers the same receipt; with other inputs it is
// refused; a key cancelled before its save lands refuses that save.
//
//   auto receipt = save_automation(orch, {.request = key, .automation = id, .expected = 3, .draft = draft});
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "qiv/orchestrate/automation/adoption.hpp"
#include "qiv/orchestrate/records/automation_draft.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"

namespace qiv::orchestrate {

class Orchestrator;

// The save check: refuses only drafts past the hard limits, a name longer
// than a name may be or holding a control character among them (a blank one
// passes); a draft that fails the full validation otherwise is kept as it is
// (an unfinished draft may be saved), one that passes comes back normalised.
[[nodiscard]] std::expected<Draft, OrchError> automation_definition_check(Draft draft, std::uint64_t now_ms);

struct SaveRequest {
  std::string request;                     // the page's key of this save, 1 to 256 bytes
  std::optional<std::string> automation;   // none for a new automation
  std::optional<std::uint64_t> expected;   // the revision the person edited
  Draft draft;
  std::optional<LegacyAdoption> legacy = std::nullopt;  // a schedule this save adopts
};

// "v1:" over [automation or null, expected or null, checked draft], or "v2:"
// over the same and the adoption when one is given.
std::string save_request_digest(const std::optional<std::string>& automation, const std::optional<std::uint64_t>& expected,
                                const Draft& checked, const std::optional<LegacyAdoption>& adoption = std::nullopt);
// "as-" over [project, request]; a new automation's id is "a-" and the same
// digits.
std::string save_receipt_id(std::string_view project, std::string_view request);

// Saves under the state lock in one guarded transaction and announces the
// automation; a repeated request answers its receipt without a transaction.
[[nodiscard]] std::expected<SaveReceipt, OrchError> save_automation(Orchestrator& orch, SaveRequest request);

// Cancels a save that has not landed: none when it had not (or was cancelled
// already), the receipt when it had. Takes no orchestrator lock.
[[nodiscard]] std::expected<std::optional<SaveReceipt>, OrchError> cancel_automation_save(Orchestrator& orch,
                                                                                        SaveRequest request);

}  // namespace qiv::orchestrate
