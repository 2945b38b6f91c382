// The Codex model listing behind the effort check: an app server of its own
// for each listing, started, asked for its models and ended again.
#include "qiv/model/cli/client.hpp"
#include "qiv/model/cli/errors.hpp"

namespace qiv::model::cli {

namespace {

// The catalog's callers give a listing six seconds; each wait here is
// bounded by that.
constexpr AppServerTimes kListingTimes{.request = std::chrono::seconds(6), .turn = std::chrono::seconds(6),
                                       .shutdown = std::chrono::seconds(5)};

std::optional<CodexModelMap> listed_models(const std::optional<ModelAccount>& account, const Environment& env) {
  const auto program = cli_tool_path(CliTool::codex, env);
  if (!program) return std::nullopt;
  auto server = CodexAppServer::start(*program, account, {}, kListingTimes, kAppServerClientVersion, env);
  if (!server) return std::nullopt;
  auto entries = (*server)->list_models({});
  CodexAppServer::shutdown(std::move(*server));
  if (!entries) return std::nullopt;
  CodexModelMap models;
  codex_model_efforts_by_id(*entries, models);
  return models;
}

}  // namespace

bool codex_models_list(const Environment& env) {
  auto models = listed_models(std::nullopt, env);
  if (!models) return false;
  codex_model_table_replace(std::move(*models));
  return true;
}

bool codex_models_list_for_account(const ModelAccount& account, const Environment& env) {
  auto models = listed_models(account, env);
  if (!models) return false;
  codex_account_model_table_put(account, std::move(*models));
  return true;
}

}  // namespace qiv::model::cli
