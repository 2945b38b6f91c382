/*
 * Stores the API keys of the providers in kApiKeyProviders and hands them out by environment
 * variable name. A key lives in up to three places: its text in the secret store, its provider's
 * id in api-keys.json, and a copy in cache_. Saving checks the key and then writes secret, cache
 * and list in that order; forgetting clears them in the same order. Lookups go from the cache to
 * the list to the secret store. cache_mutex_ guards cache_ and forgets_, and a file lock guards
 * changes to the list. The model account calls pass through to a ModelAccountStore on the same
 * folder and secrets.
 */
#include "qiv/connect/keys/api_key_store.hpp"

#include <algorithm>

#include "qiv/connect/limits.hpp"
#include "qiv/core/owned_file.hpp"
#include "qiv/core/record.hpp"
#include "qiv/core/scrub.hpp"
#include "qiv/core/text.hpp"
#include "qiv/model/accounts.hpp"
#include "qiv/model/backends/anthropic.hpp"
#include "qiv/model/backends/endpoints.hpp"
#include "qiv/model/backends/openai.hpp"
#include "qiv/model/error.hpp"
#include "qiv/model/http/http_client.hpp"

namespace qiv::connect {

namespace {


// The pointer leads into the kApiKeyProviders table and is null when no provider has that
// variable.
const ApiKeyProvider* provider_of_variable(std::string_view variable) {
  const auto found = std::ranges::find(kApiKeyProviders, variable, &ApiKeyProvider::variable);
  return found == kApiKeyProviders.end() ? nullptr : &*found;
}

// Accepts the visible ASCII characters, 33 to 126; a space (32) or a line break inside the key
// fails. An empty key passes, so callers have to test for that first.
bool printable_key(std::string_view key) {
  return key.size() <= kMaxOpenCodeGoKeyBytes &&
         std::ranges::all_of(key, [](char c) { return static_cast<unsigned char>(c) >= 33 && static_cast<unsigned char>(c) <= 126; });
}

// Text that does not parse as a list of strings counts as an empty list, not as an error.
std::vector<std::string> parse_list(std::string_view text) {
  auto list = rec::read_text<std::vector<std::string>>(text);
  return list ? std::move(*list) : std::vector<std::string>{};
}

std::vector<std::string> read_list_file(const std::filesystem::path& path) {
  auto read = read_owned_file(path, kApiKeysFileMaxBytes);
  if (!read || !*read) return {};
  return parse_list(**read);
}

}  // namespace

std::expected<ApiKeyProvider, ConnectError> api_key_provider_lookup(std::string_view id) {
  const auto found = std::ranges::find(kApiKeyProviders, id, &ApiKeyProvider::id);
  if (found == kApiKeyProviders.end()) return std::unexpected(unknown_capability(id));
  return *found;
}

// Saving, forgetting and reading all build the name here, as in "api-key:openai". Another form
// would leave keys already stored out of reach.
std::string api_key_secret_name(std::string_view provider) { return "api-key:" + std::string(provider); }

KeyCheckSettings default_key_check_settings() {
  return {.openai_default_base = std::string(model::kOpenAiDefaultBaseUrl),
          .anthropic_default_base = std::string(model::kAnthropicDefaultBaseUrl),
          .time_limit = std::chrono::milliseconds(15'000)};
}

// A blank variable counts as unset and keeps the default. Otherwise surrounding whitespace and
// slashes at the end are dropped, so "host/v1//" gives "host/v1/models". The default is used as it
// stands and must not end in a slash.
std::string provider_models_url(const model::Environment& env, std::string_view variable,
                                std::string_view default_base) {
  std::string base(default_base);
  if (const auto value = env.text(variable)) {
    std::string_view trimmed = trim_unicode_whitespace(*value);
    while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    if (!trim_unicode_whitespace(*value).empty()) base = std::string(trimmed);
  }
  return base + "/models";
}

// Asks for the provider's model list with the key and judges by the status alone. Nothing is
// stored here, so it serves both a plain check and save(), which must not write before this has
// succeeded.
std::expected<void, ConnectError> api_key_verify(std::string_view provider, std::string_view key,
                                                 const model::Environment& env, const KeyCheckSettings& settings,
                                                 std::stop_token stop) {
  const auto known = QIV_TRY(api_key_provider_lookup(provider));
  model::http::Request request;
  // The two providers take the key in different headers: one as a bearer token, the other as
  // x-api-key together with the version header its API requires.
  if (known.id == "openai") {
    request.url = provider_models_url(env, "OPENAI_BASE_URL", settings.openai_default_base);
    request.headers.add("Authorization", "Bearer " + std::string(key));
  } else if (known.id == "anthropic") {
    request.url = provider_models_url(env, "ANTHROPIC_BASE_URL", settings.anthropic_default_base);
    request.headers.add("x-api-key", std::string(key));
    request.headers.add("anthropic-version", "2023-06-01");
  } else {
    // An OpenCode Go key is accepted by its form alone and never checked here.
    return std::unexpected(unknown_capability(provider));
  }
  model::http::Options options;
  options.total_timeout = settings.time_limit;
  options.max_error_body_bytes = 0;  // only the status is read
  options.max_body_bytes = kApiKeysFileMaxBytes * 64;
  auto answer = model::http::send(request, options, stop);
  if (!answer) {
    // A stop is told apart from a failed connection, so that someone who cancels is not asked to
    // check the network.
    if (answer.error().kind == model::http::HttpErrorKind::Cancelled) {
      return std::unexpected(connect_error(ConnectErrorKind::Cancelled, "The key check was stopped."));
    }
    // The client's own text can name the address; the person needs only this.
    return std::unexpected(refused("Could not reach the provider. Check the connection."));
  }
  const auto status = answer->status;
  if (status >= 200 && status <= 299) return {};
  // These two statuses speak about the key itself. Others, such as 429 or 500, leave open whether
  // it is good, so the message gives the number and suggests another try.
  if (status == 401 || status == 403) return std::unexpected(refused("That key was not accepted."));
  return std::unexpected(refused("The provider answered " + std::to_string(status) + ". Try again in a moment."));
}

// Tries a key without saving it. The order of the cases matters: a command-line tool's name
// succeeds before the key is looked at, a named endpoint comes before a built-in provider of the
// same name, and a name that is neither fails before the key is examined.
std::expected<void, ConnectError> api_key_check(std::string_view provider, std::string_view key,
                                                const model::Environment& env, const KeyCheckSettings& settings,
                                                std::stop_token stop) {
  if (model::cli_tool_from_name(provider)) return {};
  const auto endpoint = model::named_endpoint_find(provider, env);
  if (!endpoint && !api_key_provider_lookup(provider)) return std::unexpected(unknown_capability(provider));
  const std::string trimmed(trim_unicode_whitespace(key));
  if (trimmed.empty() || !printable_key(trimmed)) return std::unexpected(refused("Paste a valid key first."));
  // Given the trimmed text, the same form that goes into the header, and before the first request
  // is made.
  hold_secret(trimmed);
  if (endpoint) {
    model::http::Request request;
    request.url = endpoint->base_url + "/models";
    request.headers.add("Authorization", "Bearer " + trimmed);
    model::http::Options options;
    options.total_timeout = settings.time_limit;
    options.max_error_body_bytes = 0;
    options.max_body_bytes = kApiKeysFileMaxBytes * 64;
    auto answer = model::http::send(request, options, stop);
    if (!answer) return std::unexpected(http_error(answer.error().message));
    if (answer->status >= 200 && answer->status <= 299) return {};
    return std::unexpected(refused("That key was not accepted."));
  }
  // For this provider the form test above is the whole check; api_key_verify would answer with an
  // unknown capability.
  if (provider == "opencode-go") return {};
  return api_key_verify(provider, trimmed, env, settings, std::move(stop));
}

// list_path_ and accounts_ are built from the members home_ and secrets_, because the parameters
// have been moved from by then. Those members must therefore be declared ahead of them.
ApiKeyStore::ApiKeyStore(std::filesystem::path home, SharedSecrets secrets, const model::Environment& env,
                         KeyCheckSettings checks)
    : home_(std::move(home)),
      list_path_(home_ / "api-keys.json"),
      secrets_(std::move(secrets)),
      env_(env),
      checks_(std::move(checks)),
      accounts_(ModelAccountStore::open(home_, secrets_)) {}

// Nothing is written until the key has passed. The list comes last, so a provider is not listed
// before its secret is stored. A failure of the secret store leaves cache and list untouched; a
// failure of the list is returned although the key is already stored and cached.
std::expected<void, ConnectError> ApiKeyStore::save(std::string_view provider, std::string_view key,
                                                    std::stop_token stop) {
  const auto known = QIV_TRY(api_key_provider_lookup(provider));
  const std::string trimmed(trim_unicode_whitespace(key));
  if (trimmed.empty()) return std::unexpected(refused("Paste the key first."));
  hold_secret(trimmed);
  if (known.id == "opencode-go") {
    if (!printable_key(trimmed)) return std::unexpected(refused("That key contains invalid characters."));
  } else {
    QIV_TRY(api_key_verify(known.id, trimmed, env_, checks_, stop));
  }
  // The last point at which a stop is heeded. It also covers the path without a request, and a
  // stop that came in just as the check succeeded.
  if (stop.stop_requested()) return std::unexpected(connect_error(ConnectErrorKind::Cancelled, "The key check was stopped."));
  QIV_TRY(secrets_->put(api_key_secret_name(known.id), trimmed));
  {
    std::lock_guard lock(cache_mutex_);
    cache_.insert_or_assign(std::string(known.id), trimmed);
  }
  return change_list(true, known.id);
}

std::expected<void, ConnectError> ApiKeyStore::forget(std::string_view provider) {
  const auto known = QIV_TRY(api_key_provider_lookup(provider));
  // If the secret cannot be removed, cache and list stay as they are and the key goes on being
  // served.
  QIV_TRY(secrets_->remove(api_key_secret_name(known.id)));
  {
    std::lock_guard lock(cache_mutex_);
    if (const auto found = cache_.find(known.id); found != cache_.end()) cache_.erase(found);
    // Counted under the same lock as the erase and even when nothing was cached, because a key()
    // call may be holding the old key it has just read. The changed count tells it not to put that
    // key back.
    ++forgets_;
  }
  return change_list(false, known.id);
}

std::expected<void, ConnectError> ApiKeyStore::change_list(bool add, std::string_view provider) const {
  const auto file_error = [](const FileError& error) { return io_error(error.full_text()); };
  // The folder comes first, since on a first save it may not exist yet.
  if (auto made = make_private_folder(home_); !made) return std::unexpected(file_error(made.error()));
  // Read, change and write under the file's lock: another save or forget,
  // here or in another process, waits and then sees this one's list.
  auto lock = FileLock::acquire(lock_path_for(list_path_));
  if (!lock) return std::unexpected(file_error(lock.error()));
  auto list = read_list_file(list_path_);
  if (add) {
    if (std::ranges::find(list, provider) != list.end()) return {};  // listed: the file stays as it is
    // New ids go to the end: saving "openai" and then "anthropic" gives the list in that order.
    list.emplace_back(provider);
  } else {
    std::erase(list, provider);
  }
  if (auto written = write_file_whole(list_path_, rec::write_text(list)); !written) {
    return std::unexpected(file_error(written.error()));
  }
  return {};
}

// Goes to the file each time and keeps no copy, so a change made by another process shows at the
// next call.
std::vector<std::string> ApiKeyStore::read_list() const { return read_list_file(list_path_); }

// Returns a copy made under the lock, so the caller's text outlives a forget that erases the
// entry.
std::optional<std::string> ApiKeyStore::cached(std::string_view provider) const {
  std::lock_guard lock(cache_mutex_);
  const auto found = cache_.find(provider);
  if (found == cache_.end()) return std::nullopt;
  return found->second;
}

// Takes the provider's id, where key() takes the variable's name. It does not consult the list and
// does not fill the cache. A failing secret store and an absent key both come back as nullopt.
std::optional<std::string> ApiKeyStore::saved_key(std::string_view provider) const {
  if (auto key = cached(provider)) return key;
  if (!api_key_provider_lookup(provider)) return std::nullopt;
  auto value = secrets_->get(api_key_secret_name(provider));
  if (!value || !*value) return std::nullopt;
  return std::move(**value);
}

std::optional<std::string> ApiKeyStore::key(std::string_view name) const {
  const auto* provider = provider_of_variable(name);
  if (provider == nullptr) return std::nullopt;
  // Traced: this call notes 4 forgets and lets go of the lock to read the secret. A forget in that
  // time removes the secret and counts 5. Back under the lock 5 differs from 4, so the text just
  // read is dropped instead of returning to the cache. The lock is not held during the read, which
  // keeps a slow secret store from blocking other lookups.
  std::uint64_t forgets_seen = 0;
  {
    std::lock_guard lock(cache_mutex_);
    if (const auto found = cache_.find(provider->id); found != cache_.end()) return found->second;
    forgets_seen = forgets_;
  }
  // Asking the list first means that the secret store is not touched for a provider without a
  // saved key.
  if (!has_key(name)) return std::nullopt;
  auto value = secrets_->get(api_key_secret_name(provider->id));
  if (!value || !*value) return std::nullopt;
  std::lock_guard lock(cache_mutex_);
  if (forgets_ != forgets_seen) {
    // Forgotten while it was read: only a key saved since then serves.
    const auto found = cache_.find(provider->id);
    if (found == cache_.end()) return std::nullopt;
    return found->second;
  }
  // A key saved while this one was read is the newer: it stays and serves.
  return cache_.try_emplace(std::string(provider->id), std::move(**value)).first->second;
}

// Answers from the list alone, without reading the key. A name that belongs to no provider is
// false.
bool ApiKeyStore::has_key(std::string_view name) const {
  const auto* provider = provider_of_variable(name);
  if (provider == nullptr) return false;
  const auto list = read_list();
  return std::ranges::find(list, provider->id) != list.end();
}

std::expected<std::vector<model::ModelAccount>, model::ModelError> ApiKeyStore::accounts() const {
  auto listed = accounts_.list();
  // Callers on the model side expect a ModelError, so the message is carried over under the name
  // "accounts".
  if (!listed) return std::unexpected(model::provider_error("accounts", listed.error().message));
  return std::move(*listed);
}

// An error also becomes nullopt here, so the caller cannot tell it from an account that has no
// folder.
std::optional<std::filesystem::path> ApiKeyStore::account_home(std::string_view id) const {
  auto home = accounts_.account_home(id);
  if (!home) return std::nullopt;
  return std::move(*home);
}

std::expected<void, model::ModelError> ApiKeyStore::finish_sign_in(const model::ModelAccount& account,
                                                                   std::optional<std::string_view> identity) const {
  if (auto done = accounts_.finish_sign_in(account, identity); !done) {
    return std::unexpected(model::provider_error(account.provider, done.error().message));
  }
  return {};
}

std::optional<std::string> ApiKeyStore::account_key(std::string_view id) const {
  // The outer test is for a failed lookup, the inner one for an account without a key; both give
  // nullopt.
  auto key = accounts_.account_key(id);
  if (!key || !*key) return std::nullopt;
  return std::move(**key);
}

}  // namespace qiv::connect
