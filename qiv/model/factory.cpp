/*
 * Resolves provider names to model clients and parses the texts that name them.
 * ProviderFactory::create lets the first match decide, so an endpoint cannot take over an earlier
 * kind of name. Parsing is separate: split_model_spec asks known_provider whether a text starts
 * with a provider, and unserved tells whether a back end exists for the result without making a
 * client. Makers, endpoints and accounts share one mutex; the create methods copy what they need
 * under a shared lock and call out after releasing it.
 */
#include "qiv/model/factory.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <vector>

#include "qiv/core/text.hpp"
#include "qiv/model/mock.hpp"

namespace qiv::model {

namespace {

struct BuiltIn {
  std::string_view name;
  BackEnd back_end;
  // Empty means there is no default to fill in: create then refuses an absent model for
  // opencode_go and passes it on as absent for claude and codex.
  std::optional<std::string_view> default_model;
};

// A name added here must also go into the list in known_provider and into kUnknownProvider.
// Otherwise create would serve it, but split_model_spec would treat "name:model" as a bare model.
constexpr BuiltIn kBuiltIns[] = {
    {"ollama", BackEnd::ollama, "qwen3:4b-instruct"},
    {"openai", BackEnd::openai, "gpt-4o-mini"},
    {"anthropic", BackEnd::anthropic, "claude-sonnet-5-5"},
    {"opencode-go", BackEnd::opencode_go, std::nullopt},
    {"claude", BackEnd::claude, std::nullopt},
    {"codex", BackEnd::codex, std::nullopt},
};

constexpr std::string_view kUnknownProvider =
    "unknown provider (use ollama|openai|anthropic|opencode-go|claude|codex|mock, or a named endpoint)";

}  // namespace

std::string_view provider_name(BackEnd back_end) {
  for (const auto& b : kBuiltIns)
    if (b.back_end == back_end) return b.name;
  // Reached only for a value that has no row in kBuiltIns.
  return "?";
}

SpecParts split_spec(std::string_view spec) {
  // Only the first colon splits, so "ollama:qwen3:4b" is cut at index 6 and the model keeps its
  // own colon. Unlike split_model_spec, any text before the colon is accepted as the provider.
  const auto colon = spec.find(':');
  if (colon == std::string_view::npos) return {std::string(trim_unicode_whitespace(spec)), {}};
  return {std::string(trim_unicode_whitespace(spec.substr(0, colon))),
          std::string(trim_unicode_whitespace(spec.substr(colon + 1)))};
}

namespace {

bool is_hex(std::string_view text) {
  // The cast matters because isxdigit is undefined for negative values, which a non-ASCII byte can
  // be when char is signed. An empty text would pass, so the caller tests the length first.
  return std::ranges::all_of(text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

bool is_hyphenated_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Groups of 8, 4, 4, 4 and 12 digits put the hyphens at these indexes; 32 digits and 4 hyphens
    // make the length 36.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The standard text forms of a UUID: 32 hex digits, the hyphenated form, the
// braced form and the URN form.
bool is_uuid(std::string_view text) {
  if (text.size() == 32) return is_hex(text);
  // Two braces around 36 characters make 38, and the nine characters of "urn:uuid:" before them
  // make 45. With the length tested first, front and back never see an empty view.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return is_hyphenated_uuid(text.substr(1, 36));
  if (text.size() == 45 && text.starts_with("urn:uuid:")) return is_hyphenated_uuid(text.substr(9));
  return is_hyphenated_uuid(text);
}

bool is_account_id(std::string_view name) {
  const auto tilde = name.find('~');
  // A "~" at index 0 would leave the part before it empty, which is no account id.
  if (tilde == 0 || tilde == std::string_view::npos) return false;
  for (const char c : name.substr(0, tilde)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  }
  return is_uuid(name.substr(tilde + 1));
}

}  // namespace

bool known_provider(std::string_view name, const NamedEndpoints* endpoints) {
  for (std::string_view built_in : {"mock", "codex", "ollama", "openai", "claude", "anthropic", "opencode-go"}) {
    if (name == built_in) return true;
  }
  if (is_account_id(name)) return true;
  // A null `endpoints` means that no named endpoints exist; the built-in names and account ids are
  // settled before it is asked.
  return endpoints && endpoints->take(name) != nullptr;
}

SpecParts split_model_spec(std::string_view text, std::string_view current_label, const NamedEndpoints* endpoints,
                           const Environment& env) {
  text = trim_unicode_whitespace(text);
  if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    // Without this test a model tag would be cut: in "qwen3:4b" the text "qwen3" is no provider,
    // so the whole text goes on to the steps below.
    if (known_provider(text.substr(0, colon), endpoints)) {
      return {std::string(text.substr(0, colon)), std::string(trim_unicode_whitespace(text.substr(colon + 1)))};
    }
  }
  const auto words = split_unicode_whitespace(text);
  // Words after the second are dropped. A single word is never taken as a provider here, so
  // "ollama" alone becomes a model name.
  if (words.size() >= 2 && known_provider(words[0], endpoints)) return {std::string(words[0]), std::string(words[1])};
  const auto label_words = split_unicode_whitespace(current_label);
  if (!label_words.empty() && known_provider(label_words[0], endpoints)) {
    return {std::string(label_words[0]), std::string(text)};
  }
  // The variable's value is not checked against known_provider; an unknown name is passed on and
  // refused later by unserved or create.
  if (auto provider = env.raw("QIV_PROVIDER")) return {std::move(*provider), std::string(text)};
  return {"ollama", std::string(text)};
}

ProviderFactory::ProviderFactory(const Environment& env, std::shared_ptr<const Clock> clock)
    : env_(env), clock_(std::move(clock)) {}

void ProviderFactory::register_back_end(BackEnd back_end, BackEndMaker maker) {
  std::unique_lock lock(mutex_);
  // A create call that has already copied the old maker still finishes with it.
  makers_.insert_or_assign(back_end, std::move(maker));
}

void ProviderFactory::set_named_endpoints(std::shared_ptr<const NamedEndpoints> endpoints) {
  std::unique_lock lock(mutex_);
  endpoints_ = std::move(endpoints);
}

std::shared_ptr<const NamedEndpoints> ProviderFactory::named_endpoints() const {
  std::shared_lock lock(mutex_);
  return endpoints_;
}

void ProviderFactory::set_accounts(std::shared_ptr<const ModelAccounts> accounts) {
  std::unique_lock lock(mutex_);
  accounts_ = std::move(accounts);
}

ClientResult ProviderFactory::create(std::string_view provider, const std::optional<std::string>& model) const {
  // Any "~" selects this branch, even where is_account_id would say no: "claude~work" has no UUID
  // but is still looked up as an account.
  if (provider.find('~') != std::string_view::npos) {
    std::shared_ptr<const ModelAccounts> accounts;
    {
      std::shared_lock lock(mutex_);
      accounts = accounts_;
    }
    // Read at each call, so accounts installed after the factory was built are still found.
    if (!accounts) accounts = model_accounts();
    if (!accounts) return std::unexpected(missing_credential("Choose an account in Models."));
    auto found = accounts->find(provider);
    // The result has two layers: an error means the lookup itself failed, while an empty optional
    // means it worked and found no such account.
    if (!found) return std::unexpected(std::move(found).error());
    if (!*found) return std::unexpected(missing_credential("Choose an account in Models."));
    return accounts->client_create(**found, model.value_or(std::string()));
  }

  if (provider == "mock") {
    auto script = env_.text("QIV_MOCK_SCRIPT");
    if (!script) return std::unexpected(missing_credential("QIV_MOCK_SCRIPT"));
    auto mock = MockClient::from_script(*script, env_, clock_);
    if (!mock) return std::unexpected(std::move(mock).error());
    return std::unique_ptr<ModelClient>(std::move(*mock));
  }

  for (const auto& built_in : kBuiltIns) {
    if (provider != built_in.name) continue;
    // Only an absent model is refused; an empty string counts as given and reaches the maker.
    if (built_in.back_end == BackEnd::opencode_go && !model)
      return std::unexpected(provider_error("opencode-go", "choose an OpenCode Go model"));
    if (!model && built_in.default_model) return create_built_in(built_in.back_end, std::string(*built_in.default_model));
    return create_built_in(built_in.back_end, model);
  }

  return create_named(provider, model);
}

ClientResult ProviderFactory::create_built_in(BackEnd back_end, const std::optional<std::string>& model) const {
  BackEndMaker maker;
  {
    std::shared_lock lock(mutex_);
    // The maker is copied so that it runs without the lock; a slow one does not hold up
    // register_back_end. It stays empty when the map has no entry.
    if (auto it = makers_.find(back_end); it != makers_.end()) maker = it->second;
  }
  const std::string name(provider_name(back_end));
  if (!maker) return std::unexpected(provider_error(name, "the " + name + " back end is not built yet"));
  return maker(model);
}

ClientResult ProviderFactory::create_named(std::string_view provider, const std::optional<std::string>& model) const {
  std::shared_ptr<const NamedEndpoints> endpoints;
  {
    std::shared_lock lock(mutex_);
    endpoints = endpoints_;
  }
  auto endpoint = endpoints ? endpoints->take(provider) : nullptr;
  if (!endpoint) return std::unexpected(provider_error(std::string(provider), std::string(kUnknownProvider)));
  // Trimming serves only this blank test. The endpoint's client gets the model as given, outer
  // spaces included, and the credential is asked for only once a model is there.
  if (!model || trim_unicode_whitespace(*model).empty()) {
    return std::unexpected(
        provider_error(std::string(provider), "say which model: " + std::string(provider) + ":<model>"));
  }
  auto credential = endpoint->key();
  if (!credential) return std::unexpected(missing_credential(std::move(credential).error()));
  return endpoint->client(provider, *model, std::move(*credential));
}

std::optional<ModelError> ProviderFactory::unserved(std::string_view provider) const {
  // Accounts are looked up, and their failures worded, when the client is made.
  if (provider == "mock" || provider.find('~') != std::string_view::npos) return std::nullopt;
  // The lock is held across the call to take below, so an implementation of take must not call
  // back into a method of this factory that locks.
  std::shared_lock lock(mutex_);
  for (const auto& built_in : kBuiltIns) {
    if (provider != built_in.name) continue;
    if (makers_.contains(built_in.back_end)) return std::nullopt;
    const std::string name(built_in.name);
    return provider_error(name, "the " + name + " back end is not built yet");
  }
  if (endpoints_ && endpoints_->take(provider)) return std::nullopt;
  return provider_error(std::string(provider), std::string(kUnknownProvider));
}

SpecParts ProviderFactory::split(std::string_view text, std::string_view current_label) const {
  // The local shared_ptr keeps the endpoints alive while split_model_spec uses the raw pointer,
  // even if another thread replaces them meanwhile.
  const auto endpoints = named_endpoints();
  return split_model_spec(text, current_label, endpoints.get(), env_);
}

std::optional<ModelError> ProviderFactory::named_spec_refusal(std::string_view spec,
                                                              std::string_view current_label) const {
  return unserved(split(spec, current_label).provider);
}

std::expected<SharedClient, ModelError> ProviderFactory::from_env() const {
  const std::string provider = env_.text("QIV_PROVIDER").value_or("ollama");
  auto client = create(provider, env_.text("QIV_MODEL"));
  if (!client) return std::unexpected(std::move(client).error());
  return SharedClient(std::move(*client));
}

ProviderFactory& provider_factory() {
  // Built on the first call; the language makes this initialisation happen once even when several
  // threads arrive together.
  static ProviderFactory factory;
  return factory;
}

ClientResult model_client_create(std::string_view provider, const std::optional<std::string>& model) {
  return provider_factory().create(provider, model);
}

std::optional<ModelError> named_model_refusal(std::string_view spec) {
  // With an empty label, a spec that names no provider falls straight to QIV_PROVIDER, then to
  // "ollama".
  return provider_factory().named_spec_refusal(spec, "");
}

}  // namespace qiv::model
