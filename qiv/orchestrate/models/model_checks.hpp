// Whether a model spec ("provider:model", optionally "@effort") may be given
// to a new agent: a spec the configuration lists, or one a ready model back
// end offers (with the effort, when one is given, among the model's). Every
// capacity source answers it as check_spec (state/model_source.hpp);
// the runtime's reads the rows of the Models view.
//
//   auto rows = std::make_shared<ModelsViewRows>();
//   QIV_TRY(model_spec_check({"mock:m"}, rows.get(), "anthropic:claude@high", stop));
#pragma once

#include <expected>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/model/backends/model_rows.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"

namespace qiv::orchestrate {

// The current rows of the model back ends; reading them may wait for the
// back ends' answers.
class ModelBackendRows {
 public:
  virtual ~ModelBackendRows() = default;
  virtual std::vector<model::Backend> rows(std::stop_token stop) = 0;
};

// The rows the Models view shows (model::api_key_provider_rows).
class ModelsViewRows final : public ModelBackendRows {
 public:
  std::vector<model::Backend> rows(std::stop_token stop) override;
};

using ConfiguredSpecs = std::set<std::string, std::less<>>;

// Success for a configured spec, without reading rows; else the rows are
// read anew (none without `rows`) and a spec no ready row offers is refused
// with kModelUnavailable (records/orch_error.hpp).
[[nodiscard]] std::expected<void, OrchError> model_spec_check(const ConfiguredSpecs& configured,
                                                              ModelBackendRows* rows, std::string_view spec,
                                                              std::stop_token stop = {});

// The check against given rows: the text splits at its first ":" (provider)
// and the rest at its first "@" (model, effort); comparisons are exact.
bool backend_rows_offer(std::span<const model::Backend> rows, std::string_view spec);

}  // namespace qiv::orchestrate
