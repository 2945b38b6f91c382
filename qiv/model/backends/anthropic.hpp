// The model client of the Anthropic Messages service.
//
//   auto client = QIV_TRY(AnthropicClient::from_env("claude-sonnet-5-5"));
//   ModelReply reply = QIV_TRY(client->ask(system, messages, tools, stop));
//   ModelReply streamed = QIV_TRY(client->ask_streamed(system, messages, tools, sink, stop));
//   auto hits = QIV_TRY(client->web_search("query", 5, stop));   // the service's web search
//
// Every ask sends the whole conversation as one POST to the base URL
// followed by "/messages" with the headers "x-api-key" and
// "anthropic-version: 2023-06-01", and carries up to three prompt-cache
// breakpoints: on the system block, on the last tool and on the
// second-to-last content block of the conversation. Tool names go out with
// "__" for "." and come back the other way. A failed reply becomes the
// ModelError of response_error (retry.hpp); the client never retries.
//
// The streamed ask reads the service's server-sent events and hands each
// piece of text to the sink as soon as its line is complete; text handed on
// is never withdrawn, even when the ask then fails. The client is immutable
// and may be used from many threads at once.
//
// The free functions below are the request and reply forms on their own,
// for the client and its tests.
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

inline constexpr std::string_view kAnthropicDefaultBaseUrl = "https://api.anthropic.com/v1";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

struct AnthropicConfig {
  std::string base_url{kAnthropicDefaultBaseUrl};  // requests go to base_url + "/messages"
  std::string model{};
  std::string api_key{};
  KeyReader saved_key{};                             // when set, read for each request in place of api_key
  std::optional<std::uint32_t> max_output_tokens{};  // none: no cap
  HttpTimeouts timeouts{};
};

class AnthropicClient final : public ModelClient {
 public:
  explicit AnthropicClient(AnthropicConfig config) : config_(std::move(config)) {}

  // The key from ANTHROPIC_API_KEY (else the saved key, through `saved_key`,
  // read again for each request; none: "missing credential:
  // ANTHROPIC_API_KEY"), the base URL from
  // ANTHROPIC_BASE_URL when set (verbatim), the HTTP settings of the
  // environment.
  [[nodiscard]] static std::expected<std::unique_ptr<AnthropicClient>, ModelError> from_env(
      std::string model, const Environment& env = process_environment(), const SavedKeyLookup& saved_key = {});

  [[nodiscard]] ReplyResult ask(std::string_view system, Messages messages, Tools tools, std::stop_token stop) const override;
  [[nodiscard]] ReplyResult ask_streamed(std::string_view system, Messages messages, Tools tools, const TextSink& sink,
                           std::stop_token stop) const override;
  [[nodiscard]] SearchResult web_search(std::string_view query, std::size_t max_results, std::stop_token stop) const override;
  bool accepts_pictures() const override { return true; }
  std::optional<std::uint32_t> context_window() const override { return kAnthropicContextWindow; }
  std::string label() const override { return "anthropic " + config_.model; }
  std::string spec() const override { return config_.model; }

  const AnthropicConfig& config() const { return config_; }
  // Where every request goes: the base URL followed by "/messages".
  std::string messages_url() const { return config_.base_url + "/messages"; }

  // Sends a body; a status outside 200-299 fails with response_error for
  // "anthropic" and the client's model.
  [[nodiscard]] std::expected<http::StreamedResponse, ModelError> send(const Json& body, bool streamed, std::stop_token stop) const;

 private:
  AnthropicConfig config_;
};

// Registers the Anthropic back end with the factory (the provider
// "anthropic"), reading its settings from `env` at every creation.
void register_anthropic_back_end(ProviderFactory& factory = provider_factory(),
                                 const Environment& env = process_environment(), SavedKeyLookup saved_key = {});

// ---- Request ----

// The whole request body: "model", "max_tokens" (the output cap, else 8192),
// "system" (one text block with a breakpoint), "messages", "tools" (the last
// with a breakpoint; [] when none) and "stream". The messages: system and
// user texts as user text blocks, assistant texts and calls as text and
// tool-use blocks, tool results as tool-result blocks; empty messages
// dropped, neighbours of one role merged; a breakpoint on the second-to-last
// block.
Json anthropic_request_body(const AnthropicConfig& config, std::string_view system, Messages messages, Tools tools,
                            bool stream);

// The body of a web search: the search prompt and the service's web search
// tool, used once.
Json anthropic_search_body(const AnthropicConfig& config, std::string_view query, std::size_t max_results);

// ---- Replies ----

// Usage from a reply's "usage" object; `output_tokens`, when given, stands for
// its "output_tokens". Without an unsigned "input_tokens" (or output count):
// the empty usage.
Usage anthropic_usage(const Json* usage, std::optional<std::uint64_t> output_tokens = std::nullopt);

// Text, calls and usage of a whole reply. A reply that stopped at the
// output cap with calls in it is Malformed.
[[nodiscard]] std::expected<ModelReply, ModelError> anthropic_read_reply(const Json& reply);

// The hits of a web-search reply: one per distinct result url, in order,
// with the first citation of its url as snippet; at most max_results.
std::vector<WebHit> anthropic_read_search(const Json& reply, std::size_t max_results);

// ---- Streamed replies ----

struct AnthropicStreamState {
  std::optional<std::uint64_t> output_tokens{};  // the last "message_delta" count
  std::string text{};
  std::vector<PendingToolCall> pending{};
  Json usage{};                     // the "usage" of "message_start"; null before it
  std::size_t collected_bytes = 0;  // text and argument bytes, against kMaxCollectedBytes
};

// Applies one line of the event stream; text deltas go to the sink.
[[nodiscard]] std::expected<void, ModelError> anthropic_stream_line(AnthropicStreamState& state, const TextSink& sink,
                                                      std::string_view line);

// The reply once the stream has ended.
[[nodiscard]] std::expected<ModelReply, ModelError> anthropic_finish_stream(AnthropicStreamState state);

}  // namespace qiv::model
