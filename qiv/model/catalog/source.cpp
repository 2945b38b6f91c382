/*
 * Answers each catalog question by passing it to a free function or to the registered credential
 * source, adding the environment and time limit held in options_, the object's only state.
 */
#include "qiv/model/catalog/source.hpp"

#include "qiv/model/key_source.hpp"

namespace qiv::model {

CliState CatalogSource::cli_status(CliTool tool, std::stop_token stop) const {
  return cli_status_check(tool, std::nullopt, std::move(stop), {.env = options_.env, .limit = options_.status_limit});
}

std::optional<std::vector<ModelOption>> CatalogSource::codex_model_options(std::stop_token stop) const {
  return codex_models(std::move(stop), {.env = options_.env, .limit = options_.listing_limit});
}

std::vector<ModelOption> CatalogSource::builtin_options(CliTool tool) const { return builtin_cli_options(tool); }

std::expected<std::vector<ModelAccount>, std::string> CatalogSource::accounts_list() const {
  // Having no credential source is an empty list, not an error; a source that fails passes on its
  // message alone.
  const auto source = model_key_source_get();
  if (!source) return std::vector<ModelAccount>{};
  auto accounts = source->accounts();
  if (!accounts) return std::unexpected(accounts.error().message);
  return std::move(*accounts);
}

std::optional<Backend> CatalogSource::account_row(const ModelAccount& account,
                                                  const std::optional<Backend>& provider_row,
                                                  std::stop_token stop) const {
  // Qualified because the plain name would find this member function first and hide the free one.
  return model::account_row(account, provider_row, std::move(stop), options_);
}

void model_catalog_install() {
  // Built with default options, so a tool's status is checked in the process environment.
  set_model_catalog_source(std::make_shared<CatalogSource>());
  codex_model_listing_install();
}

}  // namespace qiv::model
