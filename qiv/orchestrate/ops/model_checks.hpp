// Whether a model spec ("provider:model", optionally "@effort") may be given
// to a new agent: a spec the configuration lists, or one a ready model back
// end offers (with the effort, when one is given, among the model's).
//
//   ModelSpecCheck check{{"mock:m"}, rows};
//   QIV_TRY(check.check_spec("anthropic:claude@high"));
#pragma once

#include <expected>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/orchestrate/records/orch_error.hpp"

namespace qiv::orchestrate {

inline constexpr std::string_view kModelUnavailable = "that model, account or reasoning effort is unavailable";

// One model back end as the Models view lists it.
struct ModelBackendRow {
  struct Option {
    std::string id;
    std::vector<std::string> efforts;
  };
  std::string provider;
  bool ready = false;
  std::vector<std::string> models;
  std::vector<Option> model_options;
};

// The current rows of the model back ends; may wait for their answers.
class ModelBackendRows {
 public:
  virtual ~ModelBackendRows() = default;
  virtual std::vector<ModelBackendRow> rows() = 0;
};

class ModelSpecCheck {
 public:
  ModelSpecCheck(std::set<std::string, std::less<>> configured, std::shared_ptr<ModelBackendRows> rows)
      : configured_(std::move(configured)), rows_(std::move(rows)) {}

  // Success, or the refusal kModelUnavailable. The rows are read anew on
  // every check of a spec the configuration does not list.
  [[nodiscard]] std::expected<void, OrchError> check_spec(std::string_view spec) const;

 private:
  const std::set<std::string, std::less<>> configured_;
  const std::shared_ptr<ModelBackendRows> rows_;
};

// The check against given rows: the text splits at its first ":" (provider)
// and the rest at its first "@" (model, effort); comparisons are exact.
bool backend_rows_offer(std::span<const ModelBackendRow> rows, std::string_view spec);

}  // namespace qiv::orchestrate
