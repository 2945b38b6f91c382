/*
 * Starts from a copy of the provider's row and lets the account overrule it. A tool status, an
 * endpoint's listing or a saved key sets readiness first; the id, name and state are written last,
 * so a reconnecting or removing account is not ready whatever the checks found.
 */
#include "qiv/model/catalog/account_rows.hpp"

#include "qiv/model/accounts.hpp"
#include "qiv/model/cli/model_spec.hpp"

namespace qiv::model {

std::optional<Backend> account_row(const ModelAccount& account, const std::optional<Backend>& provider_row,
                                   std::stop_token stop, const AccountRowOptions& options) {
  if (!provider_row) return std::nullopt;
  const Environment& env = options.env ? *options.env : process_environment();
  Backend row = *provider_row;
  if (const auto tool = cli_tool_from_name(account.provider)) {
    const CliState status = cli_status_check(*tool, account, stop, {.env = &env, .limit = options.status_limit});
    std::optional<std::vector<ModelOption>> models;
    // A tool that is signed out is not asked for models. Without a listing, the descriptor still
    // gets the tool's built-in options to fall back on.
    if (*tool == CliTool::codex && status.signed_in) {
      models = codex_models_for(account, stop, {.env = &env, .limit = options.listing_limit});
    }
    row = cli_provider_descriptor(status, models, builtin_cli_options(*tool));
  } else {
    // For a plain key account the key is not read: readiness follows the state alone.
    row.ready = account.state == AccountState::active;
    row.detail = "key saved";
    row.fix.reset();
    row.step.reset();
    if (auto endpoint = named_endpoint_find(account.provider, env)) {
      auto credential = model_account_credential(account);
      if (credential) {
        // The endpoint's model lists are kept by name, address and key, so
        // every account and revision asks with its own key.
        endpoint->api_key = std::move(*credential);
        endpoint->name = cli::codex_account_model_key(account);
        const auto& lists = options.endpoint_lists ? *options.endpoint_lists : endpoint_model_lists();
        row = lists.row(*endpoint, stop, env);
      } else {
        // The models stay those of the copied provider row, since nothing was asked.
        row.ready = false;
        row.detail = credential.error().message;
      }
    }
  }
  // This must come after the branches: the tool descriptor and the endpoint listing each replace
  // the row whole.
  row.provider = account.id;
  row.label = account.name;
  if (account.state == AccountState::reconnecting) {
    row.ready = false;
    row.detail = "Reconnect required";
  } else if (account.state == AccountState::removing) {
    row.ready = false;
    row.detail = "Removing account";
  }
  return row;
}

}  // namespace qiv::model
