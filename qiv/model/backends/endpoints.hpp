// Named endpoints: OpenAI-compatible services known by a short name that
// stands where a provider stands in a model spec ("lab:qwen3").
//
// Two sources, read afresh by every listing: the registry, which other parts
// of the program fill at run time (in memory only, in order of registration;
// registering a name again replaces it and moves it last), then the entries
// of QIV_ENDPOINTS ("name=url,name=url"). Registry entries win over
// environment entries of the same name, and an earlier environment entry over
// a later one. An environment entry that fails validation is skipped with a
// warning that quotes it with its secrets scrubbed.
//
//   QIV_TRY(named_endpoint_upsert(named_endpoint_new("lab", "https://lab.example/v1/")));
//   auto lab = named_endpoint_find("lab");                 // registry, then QIV_ENDPOINTS
//   install_named_endpoints();                            // the factory builds "lab:<model>"
//   Backend row = endpoint_model_lists().row(*lab, stop); // the Models view's row
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/clock.hpp"
#include "qiv/model/backends/model_rows.hpp"
#include "qiv/model/backends/wire_tools.hpp"
#include "qiv/model/error.hpp"
#include "qiv/model/factory.hpp"
#include "qiv/model/limits.hpp"
#include "qiv/model/settings.hpp"

namespace qiv::model {

struct NamedEndpoint {
  std::string name;
  std::string label;
  std::string base_url;  // "http://" or "https://", without a trailing "/"
  std::optional<std::string> api_key{};
  std::optional<std::uint32_t> context_window{};
  friend bool operator==(const NamedEndpoint&, const NamedEndpoint&) = default;
};

// The name as label, every trailing "/" of the URL removed; checks nothing.
NamedEndpoint named_endpoint_new(std::string name, std::string_view base_url);

// Provider error of the endpoint's name: "an endpoint name is lowercase
// letters, digits, - and _", "`<name>` is a built-in provider; give the
// endpoint another name", "not an http(s) URL: <url>".
[[nodiscard]] std::expected<void, ModelError> named_endpoint_validate(const NamedEndpoint& endpoint);

// Registry operations.
[[nodiscard]] std::expected<void, ModelError> named_endpoint_upsert(NamedEndpoint endpoint);
bool named_endpoint_remove(std::string_view name);

// One piece of QIV_ENDPOINTS ("name = url"); none for a piece without "=" or
// one that fails validation (logged).
std::optional<NamedEndpoint> named_endpoint_from_env_entry(std::string_view entry);

// The registry's entries, then those of QIV_ENDPOINTS.
std::vector<NamedEndpoint> named_endpoints_all(const Environment& env = process_environment());
std::optional<NamedEndpoint> named_endpoint_find(std::string_view name, const Environment& env = process_environment());

// "MY_LAB_API_KEY" for "my-lab".
std::string named_endpoint_key_env(const NamedEndpoint& endpoint);
// The endpoint's own key when it holds more than white space, else
// api_key_lookup of its key variable; either way the key is held as a secret.
std::optional<std::string> named_endpoint_key(const NamedEndpoint& endpoint,
                                              const Environment& env = process_environment(),
                                              const SavedKeyLookup& saved = {});
// The same test without giving out a key (the saved key only for the
// providers that have one).
bool named_endpoint_has_key(const NamedEndpoint& endpoint, const Environment& env = process_environment(),
                            const SavedKeyLookup& saved = {});

// The factory's view of the endpoints: named_endpoint_find over `env`, and
// each endpoint's OpenAI-compatible client (its name as provider, its
// context window).
std::shared_ptr<const NamedEndpoints> named_endpoints_seam(const Environment& env = process_environment(),
                                                           SavedKeyLookup saved = {});
void install_named_endpoints(ProviderFactory& factory = provider_factory(),
                             const Environment& env = process_environment(), SavedKeyLookup saved = {});

// The ids of a model-list reply: each string "id" of "data", in order,
// repeats kept; empty when "data" is not an array.
std::vector<std::string> endpoint_model_ids(const Json& reply);

// The Models-view rows of endpoints, their model lists asked of the services
// (GET <base_url>/models, 3 seconds) and kept per endpoint name, address and
// key digest: 300 seconds after a list, 20 seconds after a failure.
class EndpointModelLists {
 public:

  explicit EndpointModelLists(std::shared_ptr<const Clock> clock = system_clock(),
                              std::chrono::milliseconds timeout = std::chrono::seconds(3));

  // Never fails: "no key (<VAR>)", "not reachable", "models: HTTP <status>",
  // "models: not a model list", "no models" or "connected".
  Backend row(const NamedEndpoint& endpoint, std::stop_token stop, const Environment& env = process_environment(),
              const SavedKeyLookup& saved = {}) const;

 private:
  using ListResult = std::expected<std::vector<std::string>, std::string>;
  [[nodiscard]] ListResult fetch(const NamedEndpoint& endpoint, const std::optional<std::string>& key, std::stop_token stop) const;

  std::shared_ptr<const Clock> clock_;
  std::chrono::milliseconds timeout_;
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::pair<Clock::Instant, ListResult>, std::less<>> cache_;
};

// The program's lists, over the system clock.
const EndpointModelLists& endpoint_model_lists();

}  // namespace qiv::model
