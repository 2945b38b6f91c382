/*
 * Connects chat requests to OpenCode Go through a general OpenAI-style client, and fetches the
 * list of supported models. A client from create has no session, so it must go through bind before
 * ask or ask_streamed can work; bind leaves the original untouched and returns a copy tied to one
 * conversation. Each request then builds a short-lived OpenAiClient with a freshly resolved key,
 * and failures pass through opencode_go_relabel on the way out. The model list is separate from
 * this path: it keeps its own mutex-guarded cache and sends no key.
 */
#include "qiv/model/backends/opencode_go.hpp"

#include <algorithm>
#include <utility>

#include "qiv/core/digest.hpp"

namespace qiv::model {

namespace {

constexpr std::string_view kOpenCodeGoProvider = "opencode-go";

// Copies the text between matches and puts a marker in place of each match. With key "abc", "bad
// abc!" becomes "bad [redacted]!".
std::string redact(std::string text, std::string_view key) {
  // An empty key would match at every position without moving forward, so the loop below would
  // never end.
  if (key.empty()) return text;
  std::string out;
  std::size_t at = 0;
  while (true) {
    const auto found = text.find(key, at);
    if (found == std::string::npos) break;
    out.append(text, at, found - at);
    out += "[redacted]";
    // Resuming after the match in the source text means the inserted marker is never searched
    // itself.
    at = found + key.size();
  }
  out.append(text, at, std::string::npos);
  return out;
}

// Accepts tab, 0x20 to 0x7E and 0x80 to 0xFF, so CR, LF and NUL are rejected because they could
// break up a header. An empty value passes.
bool header_value_allowed(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    // Plain char may be signed; without the cast a byte such as 0xC3 would be negative and fail
    // the lower bound.
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b != 0x7F);
  });
}

}  // namespace

// Hashes a fixed prefix, a NUL and the id, so the same conversation yields the same value and the
// raw id is not sent. Changing the prefix or separator changes the value for every existing
// conversation.
std::string opencode_go_session_value(std::string_view conversation_id) {
  std::string bytes = "qiv-conversation-v1";
  // Added separately because building a string from a literal stops at the first NUL.
  bytes.push_back('\0');
  bytes.append(conversation_id);
  return blake3_hex(bytes);
}

// Rebuilds the error under this provider's name with the key cut out of its detail. Kinds not
// listed in the switch are returned unchanged.
ModelError opencode_go_relabel(ModelError error, std::string_view key) {
  const std::string provider(kOpenCodeGoProvider);
  switch (error.kind) {
    case ModelErrorKind::Provider:
      return provider_error(provider, redact(std::move(error.detail), key));
    case ModelErrorKind::Overloaded:
      return overloaded_error(provider, redact(std::move(error.detail), key));
    case ModelErrorKind::Malformed:
      return malformed_error(provider, redact(std::move(error.detail), key));
    case ModelErrorKind::Refused:
      return refused_error(provider, redact(std::move(error.detail), key));
    case ModelErrorKind::Returned:
      // Status and retry_after are carried over so callers can still act on the HTTP result and
      // the requested wait.
      return returned_error(provider, error.status, redact(std::move(error.detail), key), error.retry_after);
    default:
      return error;
  }
}

std::expected<std::unique_ptr<OpenCodeGoClient>, ModelError> OpenCodeGoClient::create(std::string model,
                                                                                      OpenCodeGoSettings settings,
                                                                                      const Environment& env,
                                                                                      SavedKeyLookup saved_key) {
  if (std::ranges::find(kOpenCodeGoModels, model) == kOpenCodeGoModels.end()) {
    return std::unexpected(
        provider_error(std::string(kOpenCodeGoProvider), "This OpenCode Go model is not supported. Choose a listed model."));
  }
  std::unique_ptr<OpenCodeGoClient> client(new OpenCodeGoClient());
  client->model_ = std::move(model);
  client->settings_ = std::move(settings);
  client->http_ = ModelHttpSettings::from_env(env);
  // Only the address is kept, so env must outlive this client and every copy made by bind.
  client->env_ = &env;
  client->saved_key_ = std::move(saved_key);
  return client;
}

BindResult OpenCodeGoClient::bind(std::string_view conversation_id) const {
  if (conversation_id.empty()) {
    return std::unexpected(
        provider_error(std::string(kOpenCodeGoProvider), "OpenCode Go needs a nonempty conversation identifier."));
  }
  std::string value = opencode_go_session_value(conversation_id);
  if (!header_value_allowed(value)) {
    return std::unexpected(provider_error(std::string(kOpenCodeGoProvider), "Could not encode the conversation identifier."));
  }
  // Each field is copied by hand, so a field added to the class must be added here too or bound
  // clients will lack it.
  std::shared_ptr<OpenCodeGoClient> copy(new OpenCodeGoClient());
  copy->model_ = model_;
  copy->settings_ = settings_;
  copy->account_ = account_;
  copy->http_ = http_;
  copy->env_ = env_;
  copy->saved_key_ = saved_key_;
  copy->session_ = std::move(value);
  return SharedClient(std::move(copy));
}

// Returns the key beside the client because the callers need it afterwards to redact error
// details.
std::expected<std::pair<std::unique_ptr<OpenAiClient>, std::string>, ModelError> OpenCodeGoClient::chat_client() const {
  if (!session_) {
    return std::unexpected(
        provider_error(std::string(kOpenCodeGoProvider),
                       "OpenCode Go needs a conversation. Use ask_session, ask, or harness_for_conversation."));
  }
  std::string key;
  // An account takes precedence: when one is set, a failure to get its credential ends the call
  // and the API key lookup is not tried.
  if (account_) {
    auto accounts = model_accounts();
    if (!accounts) return std::unexpected(model_account_unavailable_error(account_->id));
    key = QIV_TRY(accounts->credential(*account_));
  } else {
    auto found = api_key_lookup(env_ ? *env_ : process_environment(), "OPENCODE_GO_API_KEY", saved_key_);
    if (!found) return std::unexpected(missing_api_key("OPENCODE_GO_API_KEY"));
    key = std::move(*found);
  }
  OpenAiConfig config;
  config.provider = std::string(kOpenCodeGoProvider);
  config.service_name = "OpenCode Go";
  config.base_url = settings_.chat_base_url();
  config.model = model_;
  // Copied, not moved, since the key is also returned below.
  config.api_key = key;
  config.max_output_tokens = http_.max_output_tokens;
  config.timeouts = HttpTimeouts::from(http_);
  config.hide_key = true;
  config.extra_headers.add("User-Agent", std::string(kOpenCodeGoUserAgent));
  config.extra_headers.add("x-opencode-session", *session_);
  return std::pair{std::make_unique<OpenAiClient>(std::move(config)), std::move(key)};
}

ReplyResult OpenCodeGoClient::ask(std::string_view system, Messages messages, Tools tools, std::stop_token stop) const {
  auto made = QIV_TRY(chat_client());
  auto reply = made.first->ask(system, messages, tools, std::move(stop));
  if (!reply) return std::unexpected(opencode_go_relabel(std::move(reply).error(), made.second));
  return reply;
}

ReplyResult OpenCodeGoClient::ask_streamed(std::string_view system, Messages messages, Tools tools,
                                           const TextSink& sink, std::stop_token stop) const {
  auto made = QIV_TRY(chat_client());
  auto reply = made.first->ask_streamed(system, messages, tools, sink, std::move(stop));
  if (!reply) return std::unexpected(opencode_go_relabel(std::move(reply).error(), made.second));
  return reply;
}

// Returns nullopt when "data" is missing or not an array, but an empty vector when the reply is
// well formed and names no supported model. The outer loop runs over the built-in table, so
// results follow its order and repeats collapse: with a table of A, B, C and a reply of C, X, A,
// C, the result is A, C.
std::optional<std::vector<std::string>> supported_models_in_reply(const Json& reply) {
  const Json* data = json_member(&reply, "data");
  if (data == nullptr || !data->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (std::string_view id : kOpenCodeGoModels) {
    const bool listed = std::ranges::any_of(*data, [&](const Json& element) {
      const std::string* given = json_string(json_member(&element, "id"));
      return given != nullptr && *given == id;
    });
    if (listed) out.emplace_back(id);
  }
  return out;
}

OpenCodeGoModelList::OpenCodeGoModelList(OpenCodeGoSettings settings, std::shared_ptr<const Clock> clock,
                                         std::chrono::milliseconds timeout)
    : settings_(std::move(settings)), clock_(std::move(clock)), timeout_(timeout) {}

// Serves the cached list while it is fresh, otherwise fetches. A failed fetch returns its error
// and leaves the cache as it was; the expired list is not used as a fallback.
std::expected<std::vector<std::string>, std::string> OpenCodeGoModelList::models(std::stop_token stop) const {
  {
    std::lock_guard lock(mutex_);
    // The age is rounded down to whole seconds before comparing, so 9.9 s counts as 9 s.
    if (cached_ && std::chrono::floor<std::chrono::seconds>(clock_->now() - cached_->first) < kOpenCodeGoListFresh) {
      return cached_->second;
    }
  }
  // The lock is released during the network call so other callers are not held up. Two callers may
  // therefore fetch at once, and the later one to finish sets the cache.
  auto fetched = QIV_TRY(fetch(std::move(stop)));
  std::lock_guard lock(mutex_);
  cached_ = std::pair{clock_->now(), fetched};
  return fetched;
}

std::expected<std::vector<std::string>, std::string> OpenCodeGoModelList::fetch(std::stop_token stop) const {
  http::Request request{.method = "GET", .url = settings_.models_url(), .headers = {}, .body = {}};
  request.headers.add("user-agent", std::string(kOpenCodeGoUserAgent));
  http::Options options;
  options.total_timeout = timeout_;
  auto response = http::open(request, options, std::move(stop));
  if (!response) {
    // A bad URL or header would fail the same way again, so these get a message that does not
    // suggest retrying.
    if (response.error().kind == http::HttpErrorKind::InvalidUrl ||
        response.error().kind == http::HttpErrorKind::InvalidHeader) {
      return std::unexpected(std::string("Could not create the model client."));
    }
    return std::unexpected(std::string("Models unavailable. Try again."));
  }
  if (!is_success(response->status())) return std::unexpected("Models: HTTP " + std::to_string(response->status()));
  // The size cap keeps an oversized reply from being held in memory whole.
  auto body = read_body_capped(*response, kOpenCodeGoListBytes);
  if (!body) {
    return std::unexpected(std::string(body.error() == BodyReadFailure::too_large ? "Model list is too large."
                                                                                  : "Could not read the model list."));
  }
  auto parsed = parse_json(*body);
  if (!parsed) return std::unexpected(std::string("Invalid model list."));
  auto models = supported_models_in_reply(*parsed);
  if (!models) return std::unexpected(std::string("Invalid model list."));
  return std::move(*models);
}

// One instance serves the whole process, so all callers share its cache. Initialization of a local
// static is thread-safe.
const OpenCodeGoModelList& opencode_go_model_list() {
  static const OpenCodeGoModelList list;
  return list;
}

// The factory keeps the callback, which holds env by reference, so env must outlive the factory as
// well as the clients it makes.
void register_opencode_go_back_end(ProviderFactory& factory, OpenCodeGoSettings settings, const Environment& env,
                                   SavedKeyLookup saved_key) {
  factory.register_back_end(BackEnd::opencode_go,
                            [settings = std::move(settings), &env, saved_key = std::move(saved_key)](
                                const std::optional<std::string>& model) -> ClientResult {
                              auto client =
                                  QIV_TRY(OpenCodeGoClient::create(model.value_or(""), settings, env, saved_key));
                              return std::unique_ptr<ModelClient>(std::move(client));
                            });
}

}  // namespace qiv::model
