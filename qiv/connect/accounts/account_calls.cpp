#include "qiv/connect/accounts/account_calls.hpp"

#include <algorithm>

#include "qiv/core/record.hpp"
#include "qiv/core/text.hpp"
#include "qiv/model/backends/cli_tools.hpp"
#include "qiv/model/cli/codex_app/usage_refresh.hpp"
#include "qiv/model/cli/errors.hpp"
#include "qiv/model/usage_table.hpp"
#include "qiv/os/process.hpp"

namespace qiv::connect {

namespace {

using model::AccountState;
using model::ModelAccount;
using Answer = std::expected<Json, std::string>;

constexpr std::string_view kNoStore = "This computer cannot save accounts.";

std::string text_param(const Json& params, std::string_view key) {
  if (!params.is_object()) return {};
  const auto found = params.find(key);
  if (found == params.end() || !found->is_string()) return {};
  return std::string(trim_unicode_whitespace(found->get_ref<const std::string&>()));
}

std::unexpected<std::string> fail(const ConnectError& error) { return std::unexpected(error.message); }
std::unexpected<std::string> fail(const model::ModelError& error) { return std::unexpected(error.message); }

Json account_json(const ModelAccount& account) { return model::model_account_json(account); }

Answer list(ModelAccountStore& store) {
  auto accounts = store.list();
  if (!accounts) return fail(accounts.error());
  return model::model_accounts_json(*accounts);
}

Answer add(const AccountActionServices& services, ModelAccountStore& store, const Json& params, std::stop_token stop) {
  const auto provider = text_param(params, "provider");
  const auto request = text_param(params, "request");
  const auto name = text_param(params, "name");
  const auto key = text_param(params, "key");
  auto accounts = store.list();
  if (!accounts) return fail(accounts.error());
  const std::string id = provider + "~" + request;
  // The same request again: the account it made, with nothing checked.
  if (const auto made = std::ranges::find(*accounts, id, &ModelAccount::id); made != accounts->end()) {
    return account_json(*made);
  }
  const bool subscription = model::cli_tool_from_name(provider).has_value();
  if (auto checked = api_key_check(provider, key, *services.env, services.checks, stop); !checked) {
    return fail(checked.error());
  }
  auto added = store.add(provider, request, name,
                         subscription ? std::nullopt : std::optional<std::string_view>(trim_unicode_whitespace(key)));
  if (!added) return fail(added.error());
  return account_json(*added);
}

Answer key(const AccountActionServices& services, ModelAccountStore& store, const Json& params, std::stop_token stop) {
  const auto id = text_param(params, "account");
  auto account = store.get(id);
  if (!account) return fail(account.error());
  // A subscription gets its credentials only from its tool's sign-in.
  if (model::cli_tool_from_name(account->provider)) return std::unexpected("Use Sign in for this account.");
  const auto key = text_param(params, "key");
  if (auto checked = api_key_check(account->provider, key, *services.env, services.checks, stop); !checked) {
    return fail(checked.error());
  }
  auto reconnecting = store.begin_reconnect(id);
  if (!reconnecting) return fail(reconnecting.error());
  model::usage_remove(id);
  if (model::account_use_count(id) != 0) {
    return std::unexpected("This account is finishing a request. Try again when it finishes.");
  }
  auto saved = store.save_key(id, trim_unicode_whitespace(key));
  if (!saved) return fail(saved.error());
  return account_json(*saved);
}

Answer rename(ModelAccountStore& store, const Json& params) {
  const auto id = text_param(params, "account");
  const auto name = text_param(params, "name");
  auto renamed = store.rename(id, name);
  if (!renamed) return fail(renamed.error());
  return account_json(*renamed);
}

Answer reconnect(ModelAccountStore& store, const Json& params, std::stop_token stop) {
  const auto id = text_param(params, "account");
  auto reconnecting = store.begin_reconnect(id);
  if (!reconnecting) return fail(reconnecting.error());
  model::usage_remove(id);
  if (model::account_use_count(id) != 0) {
    return std::unexpected("This account is busy. Try again when its request finishes.");
  }
  if (auto released = account_holders_release(*reconnecting, stop); !released) return fail(released.error());
  auto account = store.get(id);
  if (!account) return fail(account.error());
  return account_json(*account);
}

// Signs a subscription account out through its own tool, in its own home,
// so its sign-in is not left behind in the tool's keychain or files.
std::expected<void, model::ModelError> sign_out(const AccountActionServices& services, const ModelAccount& removal,
                                                std::stop_token stop) {
  const auto unavailable = [&] { return std::unexpected(model::model_account_unavailable_error(removal.id)); };
  const auto saved = model::model_account_find(removal.id);
  if (!saved) return std::unexpected(saved.error());
  if (!*saved || (*saved)->state != AccountState::removing || (*saved)->revision != removal.revision ||
      model::account_use_count(removal.id) != 0) {
    return unavailable();
  }
  const auto tool = model::cli_tool_from_name(removal.provider);
  if (!tool) return {};
  const auto home = model::model_accounts()->account_home(removal.id);
  const auto program = model::cli_tool_locate(*tool, *services.env);
  if (!program) {
    std::error_code error;
    const bool never_signed_in =
        home && std::filesystem::exists(*home / model::kSetupUnusedMarker, error) && !removal.identity;
    if (never_signed_in) return {};
    return std::unexpected(model::missing_credential("Install " + std::string(model::cli_tool_name(*tool)) +
                                                     " to remove its saved sign-in."));
  }
  if (!home) return unavailable();
  os::Command command = model::cli::cli_tool_command(*program, *services.env);
  const auto changes = QIV_TRY(model::cli_child_env_scrub(removal, *home));
  for (const auto& [name, value] : changes) command.env[name] = value;
  command.args = *tool == model::CliTool::codex ? std::vector<std::string>{"logout"}
                                                : std::vector<std::string>{"auth", "logout"};
  command.stdin_mode = os::Stdio::null;
  command.stdout_mode = os::Stdio::null;
  command.stderr_mode = os::Stdio::null;
  auto child = os::Child::start(command);
  if (!child) return unavailable();
  // Dropping the child on any early return ends its whole group.
  const auto status = child->wait(stop, std::chrono::steady_clock::now() + services.sign_out_limit);
  if (!status || !status->success()) return unavailable();
  return {};
}

Answer remove(const AccountActionServices& services, ModelAccountStore& store, const Json& params,
              std::stop_token stop) {
  const auto id = text_param(params, "account");
  auto removal = store.begin_removal(id);
  if (!removal) return fail(removal.error());
  if (model::account_use_count(id) != 0) {
    return std::unexpected("This account is finishing a request. Retry removal when it finishes.");
  }
  if (auto released = account_holders_release(*removal, stop); !released) return fail(released.error());
  if (auto signed_out = sign_out(services, *removal, stop); !signed_out) return fail(signed_out.error());
  if (auto finished = store.finish_removal(id); !finished) return fail(finished.error());
  model::usage_remove(id);
  return Json::object();
}

Answer usage(const AccountActionServices& services, const Json& params, std::stop_token stop) {
  const auto reference = text_param(params, "account");
  std::optional<ModelAccount> account;
  if (reference.find('~') != std::string::npos) {
    auto found = model::model_account_find(reference);
    if (!found) return fail(found.error());
    if (!*found) return std::unexpected("This account was removed.");
    account = **found;
  }
  if (reference.substr(0, reference.find('~')) != "codex") {
    return std::unexpected("This provider reports usage while it works.");
  }
  std::optional<model::AccountUse> use;
  if (account) {
    auto begun = model::account_use_begin(*account);
    if (!begun) return fail(begun.error());
    use.emplace(std::move(*begun));
  }
  const auto program = model::cli_tool_locate(model::CliTool::codex, *services.env);
  if (!program) return fail(model::missing_credential("Codex is not installed."));
  const std::string key = account ? account->id : std::string("codex");

  // A fresh report from the tool itself, within the limit.
  const auto held = model::usage_get(key);
  model::cli::UsageRefresh refresh{.program = *program,
                                   .account = account,
                                   .key = key,
                                   .seen_before = held ? std::optional(held->reported_ms) : std::nullopt,
                                   .env = services.env};
  if (auto refreshed = model::cli::codex_usage_refresh_within(std::move(refresh), services.usage_limit, stop);
      !refreshed) {
    return fail(refreshed.error());
  }
  const auto record = model::usage_get(key);
  if (!record) return Json(nullptr);
  auto written = rec::try_write_value(*record);
  if (!written) return std::unexpected(written.error().message);
  return std::move(*written);
}

}  // namespace

std::expected<void, model::ModelError> account_holders_release(const ModelAccount& account, std::stop_token stop) {
  return model::model_accounts()->holders_release(account, std::move(stop));
}

Answer model_account_action(const AccountActionServices& services, std::string_view method, const Json& params,
                            std::stop_token stop) {
  if (method == "model_account_usage") return usage(services, params, std::move(stop));
  static constexpr std::string_view kActions[] = {"model_accounts",       "model_account_add",
                                                  "model_account_key",    "model_account_rename",
                                                  "model_account_remove", "model_account_reconnect"};
  if (std::ranges::find(kActions, method) == std::end(kActions)) return std::unexpected("Unknown account action");
  const auto store = services.store;
  if (!store) return std::unexpected(std::string(kNoStore));
  if (method == "model_accounts") return list(*store);
  if (method == "model_account_add") return add(services, *store, params, std::move(stop));
  if (method == "model_account_key") return key(services, *store, params, std::move(stop));
  if (method == "model_account_rename") return rename(*store, params);
  if (method == "model_account_remove") return remove(services, *store, params, std::move(stop));
  return reconnect(*store, params, std::move(stop));
}

}  // namespace qiv::connect
