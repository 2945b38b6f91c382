// The provider factory: a provider name and an optional model become a model
// client. Every place that builds a client from a person's choice (a chat's
// model, an agent's model, the environment's default, a lane reopened for
// another model, a re-bound account) goes through it.
//
//   auto client = QIV_TRY(model_client_create("ollama", std::nullopt));  // qwen3:4b-instruct
//   SharedClient fallback = QIV_TRY(provider_factory().from_env());      // QIV_PROVIDER, QIV_MODEL
//   auto [provider, model] = split_spec(" ollama : qwen3:4b ");          // "ollama", "qwen3:4b"
//
// Decisions, in this order:
//   1. A provider containing "~" is a model-account id: the account's client,
//      "missing credential: Choose an account in Models." when there is no
//      such account, or the lookup's error. Never a built-in or an endpoint.
//   2. Built-in names, matched exactly: "mock" (the script in QIV_MOCK_SCRIPT,
//      else "missing credential: QIV_MOCK_SCRIPT"; the model is ignored),
//      "ollama" (default model "qwen3:4b-instruct"), "openai"
//      ("gpt-4o-mini"), "anthropic" ("claude-sonnet-5-5"), "opencode-go" (an
//      absent model is refused: "choose an OpenCode Go model"), "claude" and
//      "codex" (the command-line tools; an absent model stays absent).
//   3. Named endpoints, by exact name: the endpoint's client when a model is
//      given that is not blank, "say which model: <name>:<model>" otherwise.
//   4. Anything else: "unknown provider (use
//      ollama|openai|anthropic|opencode-go|claude|codex|mock, or a named endpoint)".
//
// The back ends other than the mock live in their own modules and plug in
// through register_back_end; a built-in name whose back end is not registered
// is refused ("the anthropic back end is not built yet"), never served by
// another back end. Named endpoints and model accounts come through their
// seams (NamedEndpoints here, ModelAccounts in accounts.hpp). Nothing is
// cached: every call builds a new client.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "qiv/model/accounts.hpp"
#include "qiv/model/client.hpp"
#include "qiv/core/clock.hpp"
#include "qiv/model/settings.hpp"

namespace qiv::model {

using ClientResult = std::expected<std::unique_ptr<ModelClient>, ModelError>;

// The built-in providers whose back ends register themselves.
enum class BackEnd { ollama, openai, anthropic, opencode_go, claude, codex };

// The provider name of a back end ("opencode-go" for BackEnd::opencode_go).
std::string_view provider_name(BackEnd back_end);

// Builds a back end's client. The HTTP back ends always receive a model (the
// default filled in); the command-line tools receive it as given. A failure
// is returned by the factory unchanged.
using BackEndMaker = std::function<ClientResult(const std::optional<std::string>& model)>;

// One named endpoint (an OpenAI-compatible service the person added).
class EndpointHandle {
 public:
  virtual ~EndpointHandle() = default;
  // The endpoint's credential, or the text that names what is missing.
  [[nodiscard]] virtual std::expected<std::string, std::string> key() const = 0;
  // The OpenAI-compatible client of the endpoint, named `provider` (for label
  // and spec), with the model as given.
  [[nodiscard]] virtual ClientResult client(std::string_view provider, std::string_view model, std::string credential) const = 0;
};

// The saved named endpoints and those of QIV_ENDPOINTS.
class NamedEndpoints {
 public:
  virtual ~NamedEndpoints() = default;
  // The first endpoint whose name equals `name` exactly, or null.
  virtual std::shared_ptr<const EndpointHandle> take(std::string_view name) const = 0;
};

struct SpecParts {
  std::string provider;
  std::string model;
  friend bool operator==(const SpecParts&, const SpecParts&) = default;
};

// Splits "provider:model" at the first ":", each part trimmed of Unicode
// white space; without ":" the trimmed whole is the provider and the model is
// empty.
SpecParts split_spec(std::string_view spec);

// Whether the model layer knows `name` as a provider: a built-in name
// ("mock", "codex", "ollama", "openai", "claude", "anthropic",
// "opencode-go"), a named endpoint, or a model account id (lower-case
// letters, digits, "_" and "-", then "~" and a UUID).
bool known_provider(std::string_view name, const NamedEndpoints* endpoints);

// Splits a stored model choice (trimmed first): at its first ":" when the
// text before it is a known provider (the model is the rest, trimmed); else
// at white space when the first of two or more words is a known provider
// (the model is the second word); else the whole text is the model and the
// provider is the first word of `current_label` when known, else
// QIV_PROVIDER when set, else "ollama".
SpecParts split_model_spec(std::string_view text, std::string_view current_label, const NamedEndpoints* endpoints,
                           const Environment& env = process_environment());

class ProviderFactory {
 public:
  // The environment must outlive the factory.
  explicit ProviderFactory(const Environment& env = process_environment(),
                           std::shared_ptr<const Clock> clock = system_clock());
  ProviderFactory(const ProviderFactory&) = delete;
  ProviderFactory& operator=(const ProviderFactory&) = delete;

  // Replaces the maker of a back end. Safe while other threads create clients.
  void register_back_end(BackEnd back_end, BackEndMaker maker);
  void set_named_endpoints(std::shared_ptr<const NamedEndpoints> endpoints);
  // The endpoints set last, or null.
  std::shared_ptr<const NamedEndpoints> named_endpoints() const;
  // Null (the default): the accounts installed with set_model_accounts.
  void set_accounts(std::shared_ptr<const ModelAccounts> accounts);

  [[nodiscard]] ClientResult create(std::string_view provider, const std::optional<std::string>& model) const;
  // The refusal `create` gives a provider that no back end serves (an unknown
  // name, or a built-in whose back end is not registered); none for a served
  // one, whatever its model or credential turn out to be.
  [[nodiscard]] std::optional<ModelError> unserved(std::string_view provider) const;
  // split_model_spec over this factory's named endpoints and environment.
  [[nodiscard]] SpecParts split(std::string_view text, std::string_view current_label) const;
  // A model the person names is refused where it is named only when the
  // provider split() gives it is one no back end serves (a built-in whose
  // back end is not registered, or a QIV_PROVIDER nobody serves). Its shape
  // is not judged: "qwen3:4b" is a model of the present provider.
  [[nodiscard]] std::optional<ModelError> named_spec_refusal(std::string_view spec,
                                                             std::string_view current_label) const;
  // Provider from QIV_PROVIDER (else "ollama"), model from QIV_MODEL (else
  // none); values are not trimmed.
  [[nodiscard]] std::expected<SharedClient, ModelError> from_env() const;

 private:
  [[nodiscard]] ClientResult create_built_in(BackEnd back_end, const std::optional<std::string>& model) const;
  [[nodiscard]] ClientResult create_named(std::string_view provider, const std::optional<std::string>& model) const;

  const Environment& env_;
  std::shared_ptr<const Clock> clock_;
  mutable std::shared_mutex mutex_;
  std::map<BackEnd, BackEndMaker> makers_;
  std::shared_ptr<const NamedEndpoints> endpoints_;
  std::shared_ptr<const ModelAccounts> accounts_;
};

// The program's factory, over the process environment and the system clock.
ProviderFactory& provider_factory();

// provider_factory().create(provider, model).
[[nodiscard]] ClientResult model_client_create(std::string_view provider, const std::optional<std::string>& model);
// provider_factory().named_spec_refusal(spec, ""), as at start, before
// any client is made.
[[nodiscard]] std::optional<ModelError> named_model_refusal(std::string_view spec);

}  // namespace qiv::model
