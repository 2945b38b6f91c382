#include "qiv/model/backends/endpoints.hpp"

#include <algorithm>
#include <shared_mutex>
#include <utility>

#include "qiv/core/digest.hpp"
#include "qiv/core/log.hpp"
#include "qiv/core/scrub.hpp"
#include "qiv/core/text.hpp"
#include "qiv/model/backends/openai.hpp"
#include "qiv/model/backends/retry.hpp"

namespace qiv::model {

namespace {

constexpr std::string_view kBuiltIns[] = {"mock", "codex", "ollama", "openai", "claude", "anthropic", "opencode-go"};

struct Registry {
  std::shared_mutex mutex;
  std::vector<NamedEndpoint> entries;
};

Registry& registry() {
  static Registry value;
  return value;
}

bool has_content(const std::optional<std::string>& text) { return text && !trim_unicode_whitespace(*text).empty(); }

// One endpoint as the factory sees it.
class EndpointEntry final : public EndpointHandle {
 public:
  EndpointEntry(NamedEndpoint endpoint, const Environment& env, SavedKeyLookup saved)
      : endpoint_(std::move(endpoint)), env_(env), saved_(std::move(saved)) {}

  std::expected<std::string, std::string> key() const override {
    if (auto key = named_endpoint_key(endpoint_, env_, saved_)) return std::move(*key);
    return std::unexpected(named_endpoint_key_env(endpoint_));
  }

  ClientResult client(std::string_view provider, std::string_view model, std::string credential) const override {
    OpenAiConfig config = OpenAiClient::config_for(endpoint_.base_url, std::string(model), std::move(credential), env_);
    config.provider = std::string(provider);
    config.service_name.clear();
    config.context_window = endpoint_.context_window;
    // A saved key is asked for again at each request, as the OpenAI client
    // does, so a key forgotten or replaced in Models holds from the next one;
    // without it a request fails as making the client would have.
    const std::string variable = named_endpoint_key_env(endpoint_);
    if (!has_content(endpoint_.api_key) && !api_key_in_environment(env_, variable)) {
      config.api_key.clear();
      config.saved_key = [variable, read = saved_key_reader(variable, saved_)]()
          -> std::expected<std::string, ModelError> {
        auto key = read();
        if (!key) return std::unexpected(missing_credential(variable));
        return key;
      };
    }
    return std::unique_ptr<ModelClient>(std::make_unique<OpenAiClient>(std::move(config)));
  }

 private:
  NamedEndpoint endpoint_;
  const Environment& env_;
  SavedKeyLookup saved_;
};

class EndpointsSeam final : public NamedEndpoints {
 public:
  EndpointsSeam(const Environment& env, SavedKeyLookup saved) : env_(env), saved_(std::move(saved)) {}
  std::shared_ptr<const EndpointHandle> take(std::string_view name) const override {
    auto found = named_endpoint_find(name, env_);
    if (!found) return nullptr;
    return std::make_shared<EndpointEntry>(std::move(*found), env_, saved_);
  }

 private:
  const Environment& env_;
  SavedKeyLookup saved_;
};

}  // namespace

NamedEndpoint named_endpoint_new(std::string name, std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  NamedEndpoint endpoint{.name = name, .label = name, .base_url = std::string(base_url)};
  return endpoint;
}

std::expected<void, ModelError> named_endpoint_validate(const NamedEndpoint& endpoint) {
  const auto& name = endpoint.name;
  const bool name_ok = !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (!name_ok) return std::unexpected(provider_error(name, "an endpoint name is lowercase letters, digits, - and _"));
  if (std::ranges::find(kBuiltIns, name) != std::end(kBuiltIns)) {
    return std::unexpected(
        provider_error(name, "`" + name + "` is a built-in provider; give the endpoint another name"));
  }
  if (!endpoint.base_url.starts_with("http://") && !endpoint.base_url.starts_with("https://")) {
    return std::unexpected(provider_error(name, "not an http(s) URL: " + endpoint.base_url));
  }
  return {};
}

std::expected<void, ModelError> named_endpoint_upsert(NamedEndpoint endpoint) {
  QIV_TRY(named_endpoint_validate(endpoint));
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  std::erase_if(r.entries, [&](const NamedEndpoint& e) { return e.name == endpoint.name; });
  r.entries.push_back(std::move(endpoint));
  return {};
}

bool named_endpoint_remove(std::string_view name) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  return std::erase_if(r.entries, [&](const NamedEndpoint& e) { return e.name == name; }) > 0;
}

std::optional<NamedEndpoint> named_endpoint_from_env_entry(std::string_view entry) {
  const auto equals = entry.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  NamedEndpoint endpoint = named_endpoint_new(std::string(trim_unicode_whitespace(entry.substr(0, equals))),
                                              trim_unicode_whitespace(entry.substr(equals + 1)));
  if (auto valid = named_endpoint_validate(endpoint); !valid) {
    // The entry may carry a URL's password or a key: it is logged scrubbed.
    log::warn("qiv_model::endpoints", "QIV_ENDPOINTS: entry skipped",
              {{"entry", scrub_secrets(entry)}, {"error", scrub_secrets(valid.error().message)}});
    return std::nullopt;
  }
  return endpoint;
}

std::vector<NamedEndpoint> named_endpoints_all(const Environment& env) {
  std::vector<NamedEndpoint> out;
  {
    auto& r = registry();
    std::shared_lock lock(r.mutex);
    out = r.entries;
  }
  const auto value = env.text("QIV_ENDPOINTS");
  if (!value) return out;
  std::string_view rest = *value;
  while (true) {
    const auto comma = rest.find(',');
    if (auto endpoint = named_endpoint_from_env_entry(rest.substr(0, comma))) {
      const bool taken = std::ranges::any_of(out, [&](const NamedEndpoint& e) { return e.name == endpoint->name; });
      if (!taken) out.push_back(std::move(*endpoint));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::optional<NamedEndpoint> named_endpoint_find(std::string_view name, const Environment& env) {
  auto all = named_endpoints_all(env);
  auto it = std::ranges::find_if(all, [&](const NamedEndpoint& e) { return e.name == name; });
  if (it == all.end()) return std::nullopt;
  return std::move(*it);
}

std::string named_endpoint_key_env(const NamedEndpoint& endpoint) {
  std::string out;
  for (char c : endpoint.name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == '-') c = '_';
    out.push_back(c);
  }
  return out + "_API_KEY";
}

std::optional<std::string> named_endpoint_key(const NamedEndpoint& endpoint, const Environment& env,
                                              const SavedKeyLookup& saved) {
  if (has_content(endpoint.api_key)) {
    hold_secret(*endpoint.api_key);
    return endpoint.api_key;
  }
  return api_key_lookup(env, named_endpoint_key_env(endpoint), saved);
}

bool named_endpoint_has_key(const NamedEndpoint& endpoint, const Environment& env, const SavedKeyLookup& saved) {
  if (has_content(endpoint.api_key)) return true;
  return api_key_present(env, named_endpoint_key_env(endpoint), saved);
}

std::shared_ptr<const NamedEndpoints> named_endpoints_seam(const Environment& env, SavedKeyLookup saved) {
  return std::make_shared<EndpointsSeam>(env, std::move(saved));
}

void install_named_endpoints(ProviderFactory& factory, const Environment& env, SavedKeyLookup saved) {
  factory.set_named_endpoints(named_endpoints_seam(env, std::move(saved)));
}

std::vector<std::string> endpoint_model_ids(const Json& reply) {
  std::vector<std::string> out;
  const Json* data = json_member(&reply, "data");
  if (data == nullptr || !data->is_array()) return out;
  for (const Json& element : *data) {
    if (const std::string* id = json_string(json_member(&element, "id"))) out.push_back(*id);
  }
  return out;
}

EndpointModelLists::EndpointModelLists(std::shared_ptr<const Clock> clock, std::chrono::milliseconds timeout)
    : clock_(std::move(clock)), timeout_(timeout) {}

EndpointModelLists::ListResult EndpointModelLists::fetch(const NamedEndpoint& endpoint,
                                                         const std::optional<std::string>& key,
                                                         std::stop_token stop) const {
  http::Request request{.method = "GET", .url = endpoint.base_url + "/models", .headers = {}, .body = {}};
  if (key) request.headers.add("Authorization", "Bearer " + *key);
  http::Options options;
  options.total_timeout = timeout_;
  auto response = http::open(request, options, std::move(stop));
  if (!response) return std::unexpected(std::string("not reachable"));
  if (!is_success(response->status())) return std::unexpected("models: HTTP " + std::to_string(response->status()));
  auto body = read_body_capped(*response, kEndpointListBytes);
  auto parsed = body ? parse_json(*body) : std::unexpected(JsonParseError{});
  if (!parsed) return std::unexpected(std::string("models: not a model list"));
  return endpoint_model_ids(*parsed);
}

Backend EndpointModelLists::row(const NamedEndpoint& endpoint, std::stop_token stop, const Environment& env,
                                const SavedKeyLookup& saved) const {
  const bool has_key = named_endpoint_has_key(endpoint, env, saved);
  const auto key = named_endpoint_key(endpoint, env, saved);
  const std::string cache_key =
      endpoint.name + "|" + endpoint.base_url + "|" + (key ? blake3_hex(*key) : std::string());

  std::optional<ListResult> result;
  {
    std::lock_guard lock(mutex_);
    if (auto it = cache_.find(cache_key); it != cache_.end()) {
      const auto age = std::chrono::floor<std::chrono::seconds>(clock_->now() - it->second.first);
      if (age < (it->second.second ? kEndpointListFresh : kEndpointFailureFresh)) result = it->second.second;
    }
  }
  if (!result) {
    result = fetch(endpoint, key, std::move(stop));
    std::lock_guard lock(mutex_);
    cache_.insert_or_assign(cache_key, std::pair{clock_->now(), *result});
  }

  Backend row{.provider = endpoint.name, .label = endpoint.label, .kind = BackendKind::endpoint};
  if (!has_key) {
    row.detail = "no key (" + named_endpoint_key_env(endpoint) + ")";
  } else if (!*result) {
    row.detail = result->error();
  } else if (result->value().empty()) {
    row.detail = "no models";
  } else {
    row.detail = "connected";
    row.models = result->value();
    row.ready = true;
  }
  return row;
}

const EndpointModelLists& endpoint_model_lists() {
  static const EndpointModelLists lists;
  return lists;
}

}  // namespace qiv::model
