// The model catalog the Models view is built from: each tool's status for
// its own home, the Codex models, the saved model accounts and each
// account's row, answered on this computer.
//
//   model_catalog_install();   // once, by the desktop builder
//   auto rows = api_key_provider_rows();
#pragma once

#include <memory>

#include "qiv/model/backends/provider_rows.hpp"
#include "qiv/model/catalog/account_rows.hpp"

namespace qiv::model {

class CatalogSource final : public ModelCatalogSource {
 public:
  explicit CatalogSource(AccountRowOptions options = {}) : options_(options) {}
  CliState cli_status(CliTool tool, std::stop_token stop) const override;
  std::optional<std::vector<ModelOption>> codex_model_options(std::stop_token stop) const override;
  std::vector<ModelOption> builtin_options(CliTool tool) const override;
  // The accounts the registered credential source keeps; none without one.
  [[nodiscard]] std::expected<std::vector<ModelAccount>, std::string> accounts_list() const override;
  std::optional<Backend> account_row(const ModelAccount& account, const std::optional<Backend>& provider_row,
                                     std::stop_token stop) const override;

 private:
  AccountRowOptions options_;
};

// Installs a CatalogSource for the Models view, and its Codex listing as
// the one the Codex back end runs.
void model_catalog_install();

}  // namespace qiv::model
