/*
 * Starts a Codex app server for one question, models or e-mail, and turns the answer into plain
 * options or text. Listings meant to be remembered pass through codex_models_for, which finds the
 * tool, counts the account's use, asks under a time limit and stores the efforts by model id; the
 * other listing calls wrap it. A failure on the way returns none before a table is touched.
 */
#include "qiv/model/catalog/codex_models.hpp"

#include "qiv/core/limited_stop.hpp"
#include "qiv/model/accounts.hpp"
#include "qiv/model/backends/cli_tools.hpp"
#include "qiv/model/cli/codex_app/server.hpp"
#include "qiv/model/cli/model_spec.hpp"

namespace qiv::model {

namespace {

// Runs one question against a server of its own. The return type is that of ask, which must be an
// optional because a failed start or a stop returns nullopt.
template <typename Ask>
auto with_app_server(const std::filesystem::path& program, const std::optional<ModelAccount>& account,
                     std::stop_token stop, const Environment& env, Ask ask) -> decltype(ask(
    std::declval<cli::CodexAppServer&>(), stop)) {
  auto server = cli::CodexAppServer::start(program, account, stop, cli::AppServerTimes{},
                                           cli::kAppServerClientVersion, env);
  if (!server) return std::nullopt;
  // The token is copied in so that it can be looked at again afterwards: an answer that arrives as
  // the stop is requested is dropped.
  auto answer = ask(**server, stop);
  // An abandoned call ends its server at once (dropping it kills the
  // child); only a question that finished waits for the orderly stop.
  if (stop.stop_requested()) return std::nullopt;
  // Reached after a failed answer too, so a server that replied with an error is still stopped in
  // order.
  cli::CodexAppServer::shutdown(std::move(*server));
  return answer;
}

}  // namespace

// An entry without a display name is labelled by its id: {"id":"a"} gives the label "a".
ModelOption codex_model_option(const cli::CodexModelEntry& entry) {
  return ModelOption{.id = entry.id,
                     .label = entry.display_name.empty() ? entry.id : entry.display_name,
                     .efforts = entry.efforts,
                     .default_effort = entry.default_effort};
}

std::optional<std::vector<ModelOption>> codex_app_server_models(const std::filesystem::path& program,
                                                                const std::optional<ModelAccount>& account,
                                                                std::stop_token stop, const Environment& env) {
  return with_app_server(program, account, stop, env,
                         [](cli::CodexAppServer& server, std::stop_token s) -> std::optional<std::vector<ModelOption>> {
                           auto entries = server.list_models(std::move(s));
                           // One failed page fails the whole listing. An empty listing is not a
                           // failure here: it returns an empty vector, which codex_models_for
                           // turns into none.
                           if (!entries) return std::nullopt;
                           std::vector<ModelOption> options;
                           options.reserve(entries->size());
                           for (const auto& entry : *entries) options.push_back(codex_model_option(entry));
                           return options;
                         });
}

std::optional<std::string> codex_account_email(const std::filesystem::path& program,
                                               const std::optional<ModelAccount>& account, std::stop_token stop,
                                               const Environment& env) {
  return with_app_server(program, account, stop, env,
                         [](cli::CodexAppServer& server, std::stop_token s) -> std::optional<std::string> {
                           auto result = server.request("account/read", Json{{"refreshToken", false}}, std::move(s));
                           // Each level's type is checked before it is read, so {"account":null}
                           // and {"email":3} both end as none.
                           if (!result || !result->is_object()) return std::nullopt;
                           const auto found = result->find("account");
                           if (found == result->end() || !found->is_object()) return std::nullopt;
                           const auto email = found->find("email");
                           if (email == found->end() || !email->is_string()) return std::nullopt;
                           return email->get<std::string>();
                         });
}

std::optional<std::vector<ModelOption>> codex_models_for(const std::optional<ModelAccount>& account,
                                                         std::stop_token stop, const CodexListingOptions& options) {
  const Environment& env = options.env ? *options.env : process_environment();
  const auto program = cli_tool_locate(CliTool::codex, env);
  if (!program) return std::nullopt;
  // Declared outside the if so that the use lasts until the function returns, past the server's
  // end and the storing of the map.
  std::optional<AccountUse> use;
  if (account) {
    auto begun = account_use_begin(*account);
    if (!begun) return std::nullopt;
    use.emplace(std::move(*begun));
  }
  LimitedStop limited(std::move(stop), options.limit);
  auto listed = codex_app_server_models(*program, account, limited.token(), env);
  // The orderly stop comes after the last look at the token in with_app_server, so a full list can
  // return although the limit has passed by then. Checking passed() keeps such a late list out of
  // the tables.
  if (limited.passed() || !listed || listed->empty()) return std::nullopt;
  cli::CodexModelMap map;
  // When an id is listed twice the last entry wins in the map, while the returned list keeps both:
  // "a" with {"low"}, then "a" with no efforts, stores "a" with none.
  for (const auto& option : *listed) map[option.id] = option.efforts;
  if (account) {
    cli::codex_account_model_table_put(*account, std::move(map));
  } else {
    cli::codex_model_table_replace(std::move(map));
  }
  return listed;
}

std::optional<std::vector<ModelOption>> codex_models(std::stop_token stop, const CodexListingOptions& options) {
  return codex_models_for(std::nullopt, std::move(stop), options);
}

// The empty token never requests a stop, so the default limit is what ends a server that does not
// answer.
std::optional<std::vector<ModelOption>> codex_models_blocking(const Environment& env) {
  return codex_models_for(std::nullopt, {}, {.env = &env});
}

std::optional<std::vector<ModelOption>> codex_models_for_blocking(const ModelAccount& account, const Environment& env) {
  return codex_models_for(account, {}, {.env = &env});
}

// Both callbacks hold env by reference, so it must outlive the installed listing. They report only
// whether a listing succeeded; the models themselves reach the back end through the tables filled
// on the way.
void codex_model_listing_install(const Environment& env) {
  cli::set_codex_model_listing({.without_account = [&env] { return codex_models_blocking(env).has_value(); },
                                .for_account = [&env](const ModelAccount& account) {
                                  return codex_models_for_blocking(account, env).has_value();
                                }});
}

}  // namespace qiv::model
