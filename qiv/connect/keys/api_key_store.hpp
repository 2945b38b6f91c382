// The API keys a person saves for the HTTP model providers that take one
// (Anthropic, OpenAI, OpenCode Go) instead of setting the provider's
// variable. Each key is a secret "api-key:<provider>" of the runtime's
// SecretBackend; `api-keys.json` in the home folder lists the providers that
// have one (a compact JSON array of ids, in the order first saved), so the
// presence of a key is answered without reading secrets. Anthropic and
// OpenAI keys are proved with the provider (its model list, 15 s, redirects
// not followed) before they are kept; OpenCode Go keys by their form alone.
//
// The store is also the model layer's key source (qiv/model/key_source.hpp):
// registered once, it answers saved keys by their variable's name (a key
// saved here serves the next request) and the accounts of the model account
// store of the same home and secrets, which it carries. Changes of api-keys.json are made
// under its FileLock, read, changed and written whole, so two saves at once
// keep both providers.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/connect/accounts/account_store.hpp"
#include "qiv/connect/secrets/backend.hpp"
#include "qiv/model/key_source.hpp"
#include "qiv/model/settings.hpp"

namespace qiv::connect {

struct ApiKeyProvider {
  std::string_view id;
  std::string_view label;
  std::string_view variable;  // the environment variable that can supply the key
};

inline constexpr std::array<ApiKeyProvider, 3> kApiKeyProviders{{
    {"anthropic", "Anthropic", "ANTHROPIC_API_KEY"},
    {"openai", "OpenAI", "OPENAI_API_KEY"},
    {"opencode-go", "OpenCode Go", "OPENCODE_GO_API_KEY"},
}};

// The provider of exactly that id (case matters), else Unknown naming the id.
[[nodiscard]] std::expected<ApiKeyProvider, ConnectError> api_key_provider_lookup(std::string_view id);
// "api-key:" and the provider id.
std::string api_key_secret_name(std::string_view provider);

// Where and how long a key check asks.
struct KeyCheckSettings {
  std::string openai_default_base;     // the public OpenAI API base (…/v1)
  std::string anthropic_default_base;  // the public Anthropic API base (…/v1)
  std::chrono::milliseconds time_limit{15'000};
};
KeyCheckSettings default_key_check_settings();

// The base from `variable` when it is set and not blank (trimmed, trailing
// "/" removed), else `default_base`; followed by "/models".
std::string provider_models_url(const model::Environment& env, std::string_view variable,
                                std::string_view default_base);

// Asks the provider ("anthropic" or "openai") for its model list with the
// key. 2xx: accepted. 401 and 403: Refused "That key was not accepted.".
// Another status: Refused "The provider answered <status>. Try again in a
// moment.". No answer in time or no connection: Refused "Could not reach the
// provider. Check the connection.". Stop requested: Cancelled.
[[nodiscard]] std::expected<void, ConnectError> api_key_verify(std::string_view provider, std::string_view key,
                                                               const model::Environment& env,
                                                               const KeyCheckSettings& settings,
                                                               std::stop_token stop);

// The check of a model account's key for its provider: none for "claude"
// and "codex"; "Paste a valid key first." for a key that is empty when
// trimmed, over 8,192 bytes or not printable ASCII without the space; a
// named endpoint of that name is asked for its model list (2xx accepted,
// else "That key was not accepted."; no answer: the HTTP client's text);
// "opencode-go" by its form alone; "anthropic" and "openai" by
// api_key_verify; any other name: Unknown.
[[nodiscard]] std::expected<void, ConnectError> api_key_check(std::string_view provider, std::string_view key,
                                                              const model::Environment& env,
                                                              const KeyCheckSettings& settings, std::stop_token stop);

class ApiKeyStore final : public model::ModelKeySource {
 public:
  ApiKeyStore(std::filesystem::path home, SharedSecrets secrets,
              const model::Environment& env = model::process_environment(),
              KeyCheckSettings checks = default_key_check_settings());

  // Checks the trimmed key ("Paste the key first." when nothing is left;
  // OpenCode Go: at most 8,192 bytes of printable ASCII without the space,
  // else "That key contains invalid characters."), keeps it as the
  // provider's secret and lists the provider. Blocks while the provider is
  // asked; stop abandons the check and saves nothing.
  [[nodiscard]] std::expected<void, ConnectError> save(std::string_view provider, std::string_view key,
                                                       std::stop_token stop);
  // Deletes the secret and the provider's entries of the list (the list is
  // written also when it did not hold the provider).
  [[nodiscard]] std::expected<void, ConnectError> forget(std::string_view provider);
  // The saved key (remembered, else read from the secrets), whether or not
  // the list names it; none for an unknown id or a failing backend.
  std::optional<std::string> saved_key(std::string_view provider) const;
  // The providers listed in api-keys.json; a missing, unreadable or
  // malformed file is the empty list.
  std::vector<std::string> read_list() const;
  // Where the secrets backend keeps the keys, as one sentence.
  std::string kept_where() const { return secrets_->where(); }

  // The key source: names are the providers' variables.
  std::optional<std::string> key(std::string_view name) const override;
  bool has_key(std::string_view name) const override;
  [[nodiscard]] std::expected<std::vector<model::ModelAccount>, model::ModelError> accounts() const override;
  std::optional<std::filesystem::path> account_home(std::string_view id) const override;
  [[nodiscard]] std::expected<void, model::ModelError> finish_sign_in(
      const model::ModelAccount& account, std::optional<std::string_view> identity) const override;
  std::optional<std::string> account_key(std::string_view id) const override;

  // The model account store of the same home folder and secrets.
  const ModelAccountStore& account_store() const { return accounts_; }
  ModelAccountStore& account_store() { return accounts_; }

  const std::filesystem::path& list_path() const { return list_path_; }

 private:
  [[nodiscard]] std::expected<void, ConnectError> change_list(bool add, std::string_view provider) const;
  std::optional<std::string> cached(std::string_view provider) const;

  std::filesystem::path home_;
  std::filesystem::path list_path_;
  SharedSecrets secrets_;
  const model::Environment& env_;
  KeyCheckSettings checks_;
  // Changes lock themselves; the object is shared as it is.
  mutable ModelAccountStore accounts_;
  // Keys saved or read in this process, never written anywhere. The lock is
  // held for one lookup, insertion or removal.
  mutable std::mutex cache_mutex_;
  mutable std::map<std::string, std::string, std::less<>> cache_;
  // Counts forgets, under the cache's lock: a key read from the secrets
  // while one ran is neither kept nor handed out.
  mutable std::uint64_t forgets_ = 0;
};

}  // namespace qiv::connect
