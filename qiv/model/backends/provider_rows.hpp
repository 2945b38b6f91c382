// The list of the Models view: one row for every way of reaching a model.
//
//   std::vector<Backend> rows = api_key_provider_rows({}, stop);
//   answer(backends_json(rows));
//
// Order: claude, codex (the subscription rows), ollama, anthropic, openai,
// opencode-go, the named endpoints in endpoint order, then the model
// accounts whose provider has a row: those of a command-line tool or a
// named endpoint (which wait for a check) at most four at a time, in the
// order they finish, the others at once in account order; last, every model a server
// reported retired is dropped. Nothing fails: a failing piece becomes its
// row's detail, a failing account listing a warning and no account rows.
//
// What the model catalog knows (the command-line tools' state, the Codex
// model options, the accounts and their rows) comes through the
// ModelCatalogSource seam; until one is installed, the subscription rows
// report only whether the tool is installed, and there are no account rows.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "qiv/model/accounts.hpp"
#include "qiv/model/backends/endpoints.hpp"
#include "qiv/model/backends/model_rows.hpp"
#include "qiv/model/backends/opencode_go.hpp"
#include "qiv/model/backends/wire_tools.hpp"
#include "qiv/model/settings.hpp"

namespace qiv::model {

// The state of a command-line tool.
struct CliState {
  CliTool tool = CliTool::claude;
  std::string detail{};
  std::optional<std::string> identity{};
  bool installed = false;
  bool signed_in = false;
  friend bool operator==(const CliState&, const CliState&) = default;
};

class ModelCatalogSource {
 public:
  virtual ~ModelCatalogSource() = default;
  virtual CliState cli_status(CliTool tool, std::stop_token stop) const = 0;
  // The models the Codex app server reports, or none.
  virtual std::optional<std::vector<ModelOption>> codex_model_options(std::stop_token stop) const = 0;
  // A tool's own options, used when none are reported.
  virtual std::vector<ModelOption> builtin_options(CliTool tool) const = 0;
  // The saved model accounts in order, or the listing's error text.
  [[nodiscard]] virtual std::expected<std::vector<ModelAccount>, std::string> accounts_list() const = 0;
  // An account's row, from a copy of its provider's row; none without one.
  virtual std::optional<Backend> account_row(const ModelAccount& account, const std::optional<Backend>& provider_row,
                                             std::stop_token stop) const = 0;
};

void set_model_catalog_source(std::shared_ptr<const ModelCatalogSource> source);
std::shared_ptr<const ModelCatalogSource> model_catalog_source();

// A tool's subscription row: ready when installed and signed in; fix and
// step "install" when not installed, the sign-in command and "sign_in" when
// not signed in; the given options, else the built-in ones.
Backend cli_provider_descriptor(const CliState& state, const std::optional<std::vector<ModelOption>>& options,
                                const std::vector<ModelOption>& builtin);

// What the rows are built from; every member has the program's default.
struct ProviderRowsContext {
  const Environment* env = nullptr;                     // the process environment
  SavedKeyLookup saved{};                               // no saved keys
  const OpenCodeGoModelList* opencode_go = nullptr;     // opencode_go_model_list()
  const EndpointModelLists* endpoint_lists = nullptr;   // endpoint_model_lists()
  std::shared_ptr<const ModelCatalogSource> catalog{};  // model_catalog_source(), else the located tools
  std::chrono::milliseconds ollama_timeout = std::chrono::seconds(2);
};

std::vector<Backend> api_key_provider_rows(const ProviderRowsContext& context = {}, std::stop_token stop = {});

}  // namespace qiv::model
