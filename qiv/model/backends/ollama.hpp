// The model client of a local Ollama server, and the server's model list.
//
//   auto client = OllamaClient::from_env("qwen3:4b-instruct");   // OLLAMA_HOST, else http://localhost:11434
//   ModelReply reply = QIV_TRY(client->ask(system, messages, tools, stop));
//   auto names = ollama_status(env, stop);   // the pulled models, or "not running"
//
// Every ask sends the whole conversation as one POST to the base URL followed
// by "/api/chat" (plain concatenation: OLLAMA_HOST is taken verbatim), with
// "stream" false for ask and true for ask_streamed, whose reply is one JSON
// document per line. The client numbers the calls of one reply itself
// ("call_0", "call_1", ... across all lines), needs no key, never lists
// models and never retries; a failed reply is response_error with the
// provider "ollama" and the message at "error" of its body. Immutable; may
// be used from many threads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/model/backends/retry.hpp"
#include "qiv/model/client.hpp"
#include "qiv/model/error.hpp"
#include "qiv/model/factory.hpp"
#include "qiv/model/settings.hpp"

namespace qiv::model {

inline constexpr std::string_view kOllamaDefaultBaseUrl = "http://localhost:11434";
inline constexpr std::string_view kOllamaDefaultModel = "qwen3:4b-instruct";
// What ollama_status answers when no server answers, and the command that
// starts one.
inline constexpr std::string_view kOllamaNotRunning = kServiceNotRunning;
inline constexpr std::string_view kOllamaServe = "ollama serve";

// The one reader of OLLAMA_HOST: its value verbatim when it is set and valid
// UTF-8 (an empty value included), else kOllamaDefaultBaseUrl.
std::string ollama_base_url(const Environment& env = process_environment());

struct OllamaConfig {
  std::string base_url{kOllamaDefaultBaseUrl};
  std::string model{};
  std::optional<std::uint32_t> max_output_tokens{};  // "num_predict"; none: 4096
  HttpTimeouts timeouts{};
};

class OllamaClient final : public ModelClient {
 public:
  explicit OllamaClient(OllamaConfig config) : config_(std::move(config)) {}
  // Base URL from OLLAMA_HOST, HTTP settings from the environment. Never fails.
  static std::unique_ptr<OllamaClient> from_env(std::string model, const Environment& env = process_environment());

  [[nodiscard]] ReplyResult ask(std::string_view system, Messages messages, Tools tools,
                                std::stop_token stop) const override;
  [[nodiscard]] ReplyResult ask_streamed(std::string_view system, Messages messages, Tools tools, const TextSink& sink,
                                         std::stop_token stop) const override;
  std::string label() const override { return "ollama " + config_.model; }
  std::string spec() const override { return config_.model; }

  const OllamaConfig& config() const { return config_; }
  std::string chat_url() const { return config_.base_url + "/api/chat"; }

 private:
  [[nodiscard]] std::expected<http::StreamedResponse, ModelError> send(const Json& body, bool streamed,
                                                                       std::stop_token stop) const;
  OllamaConfig config_;
};

// "model", "messages" (the system message first, always), "tools" ([] when
// none), "stream", "options" {"temperature": 0.1, "num_predict": cap or 4096}.
Json ollama_request_body(const OllamaConfig& config, std::string_view system, Messages messages, Tools tools,
                         bool stream);

// Text, calls (ids by position) and usage of a whole reply.
[[nodiscard]] std::expected<ModelReply, ModelError> ollama_read_reply(const Json& reply);

struct OllamaStreamState {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> usage{};  // (prompt, completion)
  std::string text{};
  std::vector<ToolCall> calls{};
};

// Applies one line's JSON value: a string at "error" stops with Provider
// {"ollama", that string}; content goes to the text and the sink; calls get
// the next "call_" numbers; a "done" line with both counts sets the usage.
[[nodiscard]] std::expected<void, ModelError> ollama_stream_line(OllamaStreamState& state, const TextSink& sink,
                                                                 const Json& line);

// Usage when both counts are non-negative JSON integers (each kept in its
// low 32 bits); the empty usage otherwise.
Usage ollama_usage(const Json* prompt_eval_count, const Json* eval_count);

// The names of the server's models in byte order (duplicates kept): a GET
// of the base URL followed by "/api/tags", bounded by `timeout` (2
// seconds), whatever status it answers. "not running" when no answer comes;
// a body that is not JSON is the reader's text; a JSON value without a
// "models" array is no models.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> ollama_status(
    const Environment& env = process_environment(), std::stop_token stop = {},
    std::chrono::milliseconds timeout = std::chrono::seconds(2));

// What the person is told on choosing a model of `parts` when its provider
// is "ollama": "Ollama is not running here; `ollama serve` starts it" when
// no server answers, and when the server answers without that model among
// its tags "Ollama here has no model `qwen3:4b`; `ollama pull qwen3:4b`
// fetches it". A name without a tag is its ":latest"; an empty model is the
// default one. None for any other provider, a listed model or an answer that
// is not a model list. The choice itself stands.
[[nodiscard]] std::optional<std::string> ollama_model_notice(const SpecParts& parts,
                                                             const Environment& env = process_environment(),
                                                             std::stop_token stop = {});

// Registers the "ollama" back end with the factory.
void register_ollama_back_end(ProviderFactory& factory = provider_factory(),
                              const Environment& env = process_environment());

}  // namespace qiv::model
