/*
 * Decides whether a model spec may be used, first by exact lookup in the configured set and then
 * against rows read for this one check. model_spec_check gets the rows through ModelBackendRows
 * and passes them to backend_rows_offer, which only compares text and keeps no state.
 */
#include "qiv/orchestrate/models/model_checks.hpp"

#include <algorithm>

#include "qiv/model/backends/provider_rows.hpp"

namespace qiv::orchestrate {

std::vector<model::Backend> ModelsViewRows::rows(std::stop_token stop) {
  return model::api_key_provider_rows({}, std::move(stop));
}

bool backend_rows_offer(std::span<const model::Backend> rows, std::string_view spec) {
  const auto colon = spec.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view provider = spec.substr(0, colon);
  const std::string_view rest = spec.substr(colon + 1);
  const auto at = rest.find('@');
  const std::string_view model = rest.substr(0, at);
  // A trailing at sign counts as an effort: "p:m@" asks for the empty effort, which a row must
  // list, and is not read as "p:m".
  const bool has_effort = at != std::string_view::npos;
  const std::string_view effort = has_effort ? rest.substr(at + 1) : std::string_view{};
  return std::ranges::any_of(rows, [&](const model::Backend& row) {
    if (row.provider != provider || !row.ready || std::ranges::find(row.models, model) == row.models.end()) return false;
    if (!has_effort) return true;
    // Model and effort must be offered by the same row; another row of the provider may still
    // match as a whole.
    return std::ranges::any_of(row.model_options, [&](const model::ModelOption& o) {
      return o.id == model && std::ranges::find(o.efforts, effort) != o.efforts.end();
    });
  });
}

std::expected<void, OrchError> model_spec_check(const ConfiguredSpecs& configured, ModelBackendRows* rows,
                                                std::string_view spec, std::stop_token stop) {
  if (configured.contains(spec)) return {};
  if (rows && backend_rows_offer(rows->rows(std::move(stop)), spec)) return {};
  return std::unexpected(orch_refusal(std::string(kModelUnavailable)));
}

}  // namespace qiv::orchestrate
