// Booking a turn's model calls into its Metrics (qiv/core/records/turn.hpp),
// and what a failed model call ends the step with.
//
// The turn loop owns the Metrics: Metrics::start() when the turn begins,
// finish() when it ends (a second finish keeps the first elapsed_ms). The
// model-call step books each successful call:
//
//   count_model_call(metrics, ModelRole::reason, client->spec(), reply.usage);
//   std::uint32_t calls = metrics_total(metrics.model_calls);
//
// A failed model call becomes a RuntimeError by its kind:
//   Plain      the provider failure that shows its message alone (OutOfCredit)
//   Malformed  "the model's reply could not be used: <detail>"
//   any other  "provider: <the model error's text>"
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "qiv/core/records/runtime_error.hpp"
#include "qiv/core/records/turn.hpp"
#include "qiv/model/client.hpp"
#include "qiv/model/error.hpp"
#include "qiv/runtime/harness/records.hpp"

namespace qiv::runtime::harness {

// One model call under the role's name and the client's spec
// ("provider:model"), with the reply's token usage.
void count_model_call(Metrics& metrics, ModelRole role, std::string_view model_spec, const model::Usage& usage);

// The sum of a count map (model_calls or calls_by_model), wrapping in 32
// bits.
std::uint32_t metrics_total(const std::map<std::string, std::uint32_t>& counts);

RuntimeError model_error_to_turn_error(const model::ModelError& error);

}  // namespace qiv::runtime::harness
