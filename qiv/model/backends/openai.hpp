// The model client of every service that speaks the OpenAI chat-completions
// protocol: OpenAI itself, named endpoints, model accounts and OpenCode Go.
//
//   auto client = QIV_TRY(OpenAiClient::from_env("gpt-4o-mini"));         // provider "openai"
//   OpenAiConfig lab{.provider = "lab", .base_url = url, .model = "qwen3", .api_key = key};
//   auto endpoint = std::make_unique<OpenAiClient>(std::move(lab));      // a named endpoint
//   ModelReply reply = QIV_TRY(client->ask(system, messages, tools, stop));
//
// Every ask sends the whole conversation as one POST to the base URL
// followed by "/chat/completions", with the extra headers and then
// "authorization: Bearer <key>". Tool names go out with "__" for "." and
// come back the other way. A failed reply becomes the ModelError of
// response_error (402 Plain, 410 Retired, else Returned) for the client's
// provider; a client with hide_key reads it with its key hidden and without
// the 402/410 meanings. The client never retries.
//
// The streamed ask reads the service's server-sent events, hands each piece
// of text to the sink as soon as its line is complete, and assembles tool
// calls from their fragments; errors of the stream itself name the provider
// "openai" whatever the client's provider. Text handed on is never
// withdrawn. The client is immutable and may be used from many threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/model/backends/line_reader.hpp"
#include "qiv/model/backends/retry.hpp"
#include "qiv/model/backends/wire_tools.hpp"
#include "qiv/model/client.hpp"
#include "qiv/model/error.hpp"
#include "qiv/model/factory.hpp"
#include "qiv/model/http/http_client.hpp"
#include "qiv/model/limits.hpp"
#include "qiv/model/settings.hpp"

namespace qiv::model {

inline constexpr std::string_view kOpenAiDefaultBaseUrl = "https://api.openai.com/v1";

struct OpenAiConfig {
  http::Headers extra_headers{};  // sent before the authorization header
  std::string provider = "openai";
  std::string base_url{kOpenAiDefaultBaseUrl};
  std::string model{};
  std::string api_key{};                             // sent as a bearer token, also when empty
  KeyReader saved_key{};                             // when set, read for each request in place of api_key
  std::optional<std::uint32_t> max_output_tokens{};  // none: no cap
  HttpTimeouts timeouts{};
  std::optional<std::uint32_t> context_window{};
  bool accepts_pictures = false;
  bool hide_key = false;  // failed replies: the key redacted, no 402/410 meanings
  // How a person is told of the service when it does not answer; empty for
  // a named endpoint, told of by its provider name.
  std::string service_name = "OpenAI";
};

class OpenAiClient final : public ModelClient {
 public:
  explicit OpenAiClient(OpenAiConfig config) : config_(std::move(config)) {}

  // A client of provider "openai" for a base URL, model and key, with the
  // HTTP settings of the environment; the caller may change the config's
  // other fields before building the client.
  static OpenAiConfig config_for(std::string base_url, std::string model, std::string api_key,
                                 const Environment& env = process_environment());

  // The "openai" client: the key from OPENAI_API_KEY (else the saved key,
  // through `saved_key`, read again for each request; none: "missing
  // credential: OPENAI_API_KEY"), the base URL from OPENAI_BASE_URL when set
  // (verbatim), the context window of the model.
  [[nodiscard]] static std::expected<std::unique_ptr<OpenAiClient>, ModelError> from_env(
      std::string model, const Environment& env = process_environment(), const SavedKeyLookup& saved_key = {});

  [[nodiscard]] ReplyResult ask(std::string_view system, Messages messages, Tools tools, std::stop_token stop) const override;
  [[nodiscard]] ReplyResult ask_streamed(std::string_view system, Messages messages, Tools tools, const TextSink& sink,
                           std::stop_token stop) const override;
  // Image generation: only an "openai" client of generation 5 or later
  // (is_openai_gen5) makes pictures; every other answers none, sending
  // nothing.
  bool generates_images() const override { return is_openai_gen5(); }
  [[nodiscard]] ImageResult generate_image(std::string_view prompt, std::stop_token stop) const override;
  bool accepts_pictures() const override { return config_.accepts_pictures; }
  std::optional<std::uint32_t> context_window() const override { return config_.context_window; }
  std::string label() const override { return config_.provider + " " + config_.model; }
  std::string spec() const override;

  // OpenAI models of generation 5 and later: provider "openai" and a model
  // "gpt-<n>..." with n >= 5 (any letter case).
  bool is_openai_gen5() const;

  const OpenAiConfig& config() const { return config_; }
  // Where every chat request goes: the base URL followed by "/chat/completions".
  std::string chat_url() const { return config_.base_url + "/chat/completions"; }

  // Sends a body; a status outside 200-299 fails with response_failure.
  [[nodiscard]] std::expected<http::StreamedResponse, ModelError> send(const Json& body, bool streamed, std::stop_token stop) const;
  // The error of a reply whose status is outside 200-299.
  ModelError response_failure(http::StreamedResponse& response) const;

 private:
  OpenAiConfig config_;
};

// Registers the "openai" back end with the factory, reading its settings
// from `env` at every creation.
void register_openai_back_end(ProviderFactory& factory = provider_factory(),
                              const Environment& env = process_environment(), SavedKeyLookup saved_key = {});

// The context window the "openai" client reports for a model (by prefix,
// ignoring ASCII case): gpt-5 272,000; gpt-4.1 1,000,000; gpt-4o and
// gpt-4-turbo 128,000; o1, o3, o4 200,000; none otherwise.
std::optional<std::uint32_t> openai_context_window(std::string_view model);

// ---- Image generation ----
//
// One POST of {"model", "prompt", "n": 1, "response_format": "b64_json",
// "output_format": "png"} to the base URL followed by
// "/images/generations", with the bearer key and none of the extra headers.
// The picture model is QIV_IMAGE_MODEL when set (an empty value included),
// read at each call, else kDefaultImageModel. The reply's "data"[0].b64_json
// is the PNG picture.

inline constexpr std::string_view kDefaultImageModel = "gpt-image-2.5-flare";

// Provider error "image generation response exceeds the 25 MB image limit".
ModelError image_limit_error(std::string_view provider);
// Strict standard Base64 (canonical "=" padding, no white space); Provider
// error "image generation returned invalid base64" otherwise.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ModelError> decode_image_base64(std::string_view text,
                                                                                      std::string_view provider);

// ---- Request ----

// "model", "messages" (the system message first), "tools" ([] when none),
// "temperature" 0.1, "max_tokens" when the output cap is set, and for a
// streamed ask "stream": true and "stream_options": {"include_usage": true}.
Json openai_request_body(const OpenAiConfig& config, std::string_view system, Messages messages, Tools tools,
                         bool stream);

// ---- Replies ----

// Usage when "prompt_tokens" and "completion_tokens" are both non-negative
// integers (cached tokens from prompt_tokens_details.cached_tokens); none
// otherwise.
std::optional<Usage> openai_usage(const Json* usage);

// Text, calls and usage of a whole reply; `provider` names a call whose
// arguments are not JSON.
[[nodiscard]] std::expected<ModelReply, ModelError> openai_read_reply(std::string_view provider, const Json& reply);

// ---- Streamed replies ----

struct OpenAiStreamState {
  std::string text{};
  std::vector<PendingToolCall> pending{};  // in the order their index was first seen
  std::optional<Usage> usage{};            // the last usage reported
  std::size_t collected_bytes = 0;         // against kMaxCollectedBytes
};

// Applies one parsed chunk; content pieces go to the sink.
[[nodiscard]] std::expected<void, ModelError> openai_stream_chunk(OpenAiStreamState& state, const Json& chunk, const TextSink& sink);

// One line of the event stream: the "data:" convention, then the chunk.
[[nodiscard]] std::expected<void, ModelError> openai_stream_line(OpenAiStreamState& state, const TextSink& sink,
                                                   std::string_view line);

// The reply once the stream has ended.
[[nodiscard]] std::expected<ModelReply, ModelError> openai_finish_stream(OpenAiStreamState state);

}  // namespace qiv::model
