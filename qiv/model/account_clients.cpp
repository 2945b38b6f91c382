#include "qiv/model/account_clients.hpp"

#include <algorithm>

#include "qiv/core/error.hpp"
#include "qiv/model/backends/anthropic.hpp"
#include "qiv/model/backends/openai.hpp"
#include "qiv/model/backends/opencode_go.hpp"
#include "qiv/model/cli/client.hpp"
#include "qiv/model/factory.hpp"
#include "qiv/model/key_source.hpp"

namespace qiv::model {

namespace {

using MadeClient = std::expected<std::unique_ptr<ModelClient>, ModelError>;

// The provider's name picks the backend, and `key` is moved into the one chosen. A name that is
// neither of the two built in here is looked up among the named endpoints.
MadeClient http_client_for(const ModelAccount& account, std::string_view model, std::string key) {
  const Environment& env = process_environment();
  if (account.provider == "anthropic") {
    AnthropicConfig config;
    config.model = std::string(model);
    config.api_key = std::move(key);
    const auto settings = ModelHttpSettings::from_env(env);
    config.max_output_tokens = settings.max_output_tokens;
    config.timeouts = HttpTimeouts::from(settings);
    // Without the variable the config keeps its own default address.
    if (auto base = env.text("ANTHROPIC_BASE_URL")) config.base_url = std::move(*base);
    return std::make_unique<AnthropicClient>(std::move(config));
  }
  if (account.provider == "openai") {
    auto config = OpenAiClient::config_for(env.text("OPENAI_BASE_URL").value_or(std::string(kOpenAiDefaultBaseUrl)),
                                           std::string(model), std::move(key), env);
    // The window is derived from the model's name, so it is set while `config` still holds that
    // name, before the move below.
    config.context_window = openai_context_window(config.model);
    return std::make_unique<OpenAiClient>(std::move(config));
  }
  const auto endpoints = provider_factory().named_endpoints();
  // A missing endpoint table and a missing name both end as null here, and so in the same
  // unavailable error.
  const auto endpoint = endpoints ? endpoints->take(account.provider) : nullptr;
  if (!endpoint) return std::unexpected(model_account_unavailable_error(account.id));
  return endpoint->client(account.provider, model, std::move(key));
}

}  // namespace

MadeClient account_model_client(const ModelAccounts& accounts, const ModelAccount& account, std::string_view model) {
  // Resolving comes before the choice of client because the tool's branch never asks for the
  // credential: without this line a stale or inactive account would still get a command-line
  // client.
  QIV_TRY(accounts.resolve(account));
  // The tool's client goes out unwrapped: it counts its own uses, and a wrapper would count each
  // request twice.
  if (const auto tool = cli_tool_from_name(account.provider)) {
    auto client = QIV_TRY(cli::CliClient::create(*tool, model, account));
    return std::unique_ptr<ModelClient>(std::move(client));
  }
  auto key = QIV_TRY(accounts.credential(account));
  SharedClient inner;
  if (account.provider == "opencode-go") {
    // The key only proves one is saved: the client asks for it again at
    // every request, so a new key serves at once.
    auto client = QIV_TRY(OpenCodeGoClient::create(std::string(model)));
    // The account is attached while the pointer still has its concrete type; `inner` knows only
    // the common client interface.
    client->attach_account(account);
    inner = std::move(client);
  } else {
    inner = QIV_TRY(http_client_for(account, model, std::move(key)));
  }
  return std::make_unique<AccountBoundClient>(account, std::string(model), std::move(inner));
}

// ---- AccountBoundClient ----

BindResult AccountBoundClient::bind(std::string_view conversation_id) const {
  const auto accounts = model_accounts();
  // Looked up by id, because `account_` is an old copy. With revision 1 in the copy and an active
  // revision 2 saved, resolving `*found` passes and the comparison below builds a client for
  // revision 2; resolving `account_` instead would refuse.
  const auto found = QIV_TRY(accounts->find(account_.id));
  if (!found) return std::unexpected(model_account_unavailable_error(account_.id));
  QIV_TRY(accounts->resolve(*found));
  if (found->revision != account_.revision) {
    // Reconnected: a client of the new revision takes over.
    SharedClient fresh = QIV_TRY(account_model_client(*accounts, *found, model_));
    auto bound = QIV_TRY(fresh->bind(conversation_id));
    // A null from bind means "go on with the client you have". The caller does not have `fresh`,
    // so it must be handed over instead of null.
    return bound ? bound : fresh;
  }
  auto bound = QIV_TRY(inner_->bind(conversation_id));
  // Null is passed on, and the caller keeps this wrapper. A bound inner client is wrapped again
  // below, since its requests would otherwise go uncounted.
  if (!bound) return SharedClient{};
  return std::make_shared<AccountBoundClient>(account_, model_, std::move(bound));
}

ReplyResult AccountBoundClient::ask(std::string_view system, Messages messages, Tools tools,
                                    std::stop_token stop) const {
  // `use` lives until the inner call has returned, so the count covers the whole request; a
  // refused use returns here and the inner client is never asked.
  const auto use = QIV_TRY(account_use_begin(account_));
  return inner_->ask(system, messages, tools, std::move(stop));
}

ReplyResult AccountBoundClient::ask_streamed(std::string_view system, Messages messages, Tools tools,
                                             const TextSink& sink, std::stop_token stop) const {
  // The use is held for the whole stream, not just for its start.
  const auto use = QIV_TRY(account_use_begin(account_));
  return inner_->ask_streamed(system, messages, tools, sink, std::move(stop));
}

SearchResult AccountBoundClient::web_search(std::string_view query, std::size_t max_results,
                                            std::stop_token stop) const {
  // Searches and pictures count as uses too, so `holders_release` refuses while one is running.
  const auto use = QIV_TRY(account_use_begin(account_));
  return inner_->web_search(query, max_results, std::move(stop));
}

ImageResult AccountBoundClient::generate_image(std::string_view prompt, std::stop_token stop) const {
  const auto use = QIV_TRY(account_use_begin(account_));
  return inner_->generate_image(prompt, std::move(stop));
}

// ---- UnavailableAccountClient ----

ModelError UnavailableAccountClient::error() const {
  // The provider is the part before the tilde: "claude~gone" gives "claude". Without a tilde
  // `find` gives `npos` and the whole name is kept.
  const std::string_view provider = provider_;
  return provider_error(std::string(provider.substr(0, provider.find('~'))), message_);
}

BindResult UnavailableAccountClient::bind(std::string_view conversation_id) const {
  // An empty model means none was named and goes to the factory as no value. If building fails
  // again, the caller gets the factory's new error, not the stored message.
  SharedClient real = QIV_TRY(model_client_create(provider_, model_.empty() ? std::nullopt : std::optional(model_)));
  auto bound = QIV_TRY(real->bind(conversation_id));
  return bound ? bound : real;
}

ReplyResult UnavailableAccountClient::ask(std::string_view, Messages, Tools, std::stop_token) const {
  return std::unexpected(error());
}

ReplyResult UnavailableAccountClient::ask_streamed(std::string_view, Messages, Tools, const TextSink&,
                                                   std::stop_token) const {
  return std::unexpected(error());
}

std::expected<SharedClient, ModelError> model_client_or_stand_in(std::string_view provider, const std::string& model,
                                                                 StandIn when) {
  auto built = model_client_create(provider, model.empty() ? std::nullopt : std::optional(model));
  if (built) return SharedClient(std::move(*built));
  const ModelError& error = built.error();
  if (when == StandIn::accounts && provider.find('~') == std::string_view::npos) {
    return std::unexpected(std::move(built).error());
  }
  // A provider error already names the provider: its message alone.
  return std::make_shared<UnavailableAccountClient>(
      std::string(provider), model, error.kind == ModelErrorKind::Provider ? error.detail : error.message);
}

// ---- SavedAccounts ----

std::expected<std::optional<ModelAccount>, ModelError> SavedAccounts::find(std::string_view id) const {
  const auto source = model_key_source_get();
  // No source means no account was found, which is not an error; a source that fails to list its
  // accounts is one, and is passed on below.
  if (!source) return std::nullopt;
  const auto accounts = QIV_TRY(source->accounts());
  const auto found = std::ranges::find(accounts, id, &ModelAccount::id);
  if (found == accounts.end()) return std::nullopt;
  return *found;
}

MadeClient SavedAccounts::client_create(const ModelAccount& account, std::string_view model) const {
  // Passing `*this` makes the resolving and the key lookup of the build go through these same
  // accounts.
  return account_model_client(*this, account, model);
}

std::optional<std::filesystem::path> SavedAccounts::account_home(std::string_view account_id) const {
  const auto source = model_key_source_get();
  if (!source) return std::nullopt;
  return source->account_home(account_id);
}

std::expected<std::string, ModelError> SavedAccounts::credential(const ModelAccount& account) const {
  // Resolved before the key is read, so a copy from before a reconnection cannot obtain the key
  // saved since.
  QIV_TRY(resolve(account));
  const auto source = model_key_source_get();
  auto key = source ? source->account_key(account.id) : std::nullopt;
  if (!key) return std::unexpected(model_account_unavailable_error(account.id));
  return std::move(*key);
}

}  // namespace qiv::model
