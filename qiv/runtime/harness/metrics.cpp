/*
 * Carries model-layer records over into the turn's own types: token usage is copied field by field
 * and booked into Metrics under the role's name and the client's spec, and a model error's kind
 * picks the RuntimeError.
 */
#include "qiv/runtime/harness/metrics.hpp"

namespace qiv::runtime::harness {

void count_model_call(Metrics& metrics, ModelRole role, std::string_view model_spec, const model::Usage& usage) {
  ModelCallTokens tokens;
  tokens.prompt = usage.prompt_tokens;
  tokens.completion = usage.completion_tokens;
  tokens.cached = usage.cached_tokens;
  tokens.cache_write = usage.cache_write_tokens;
  tokens.measured = usage.measured;
  metrics.count_model_call(model_role_name(role), model_spec, tokens);
}

std::uint32_t metrics_total(const std::map<std::string, std::uint32_t>& counts) {
  // An empty map yields 0; 4294967295 and 2 would wrap to 1.
  std::uint32_t total = 0;
  for (const auto& [key, count] : counts) total += count;
  return total;
}

RuntimeError model_error_to_turn_error(const model::ModelError& error) {
  switch (error.kind) {
    case model::ModelErrorKind::Plain:
      return RuntimeError::out_of_credit(error.provider, error.detail);
    case model::ModelErrorKind::Malformed:
      return RuntimeError::unusable_reply(error.provider, error.detail);
    // A kind without its own case lands here and keeps its message, but not its provider as a
    // separate value.
    default:
      return RuntimeError::from_provider(error.message);
  }
}

}  // namespace qiv::runtime::harness
