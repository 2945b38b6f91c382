// OpenCode Go: a service of three models behind an OpenAI-compatible chat
// interface, whose requests are tagged with the conversation they belong to,
// and its model list.
//
//   auto client = QIV_TRY(OpenCodeGoClient::create("glm-5.3-flash", settings));
//   SharedClient bound = QIV_TRY(client->bind(conversation_id));   // x-opencode-session
//   ModelReply reply = QIV_TRY(bound->ask(system, messages, tools, stop));
//
//   auto listed = opencode_go_model_list().models(stop);   // cached 300 s
//
// A client asks only once bound to a conversation. Each ask looks the key
// up again (OPENCODE_GO_API_KEY, else the saved key; an attached account's
// credential instead), lets an OpenAiClient aimed at the service do the
// exchange with the key hidden from failed replies, and relabels its errors
// to "opencode-go" with every occurrence of the key "[redacted]".
#pragma once

#include <array>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/clock.hpp"
#include "qiv/model/accounts.hpp"
#include "qiv/model/backends/openai.hpp"
#include "qiv/model/backends/wire_tools.hpp"
#include "qiv/model/limits.hpp"

namespace qiv::model {

// The supported models, in the order lists show them.
inline constexpr std::array<std::string_view, 3> kOpenCodeGoModels = {"glm-5.3-flash", "kimi-k2.7-code",
                                                                      "deepseek-v4.1-flash"};
inline constexpr std::string_view kOpenCodeGoUserAgent = "qiv/0.55.0";

// Where the service is: its HTTPS address, a setting (tests point it at a
// loopback server).
struct OpenCodeGoSettings {
  std::string service_url = "https://opencode.ai";
  std::string chat_base_url() const { return service_url + "/inference/go/openai/v1"; }
  std::string models_url() const { return service_url + "/inference/go/v1/models"; }
};

// The 64 lower-case hex digits of BLAKE3("qiv-conversation-v1", NUL, id).
std::string opencode_go_session_value(std::string_view conversation_id);

// Provider, Returned, Overloaded, Malformed and Refused become the
// provider "opencode-go" with every occurrence of `key` in their detail
// replaced by "[redacted]"; every other error is returned unchanged.
ModelError opencode_go_relabel(ModelError error, std::string_view key);

class OpenCodeGoClient final : public ModelClient {
 public:
  // Refuses a model that is not one of kOpenCodeGoModels (exact bytes).
  [[nodiscard]] static std::expected<std::unique_ptr<OpenCodeGoClient>, ModelError> create(
      std::string model, OpenCodeGoSettings settings = {}, const Environment& env = process_environment(),
      SavedKeyLookup saved_key = {});
  // The same client taking its key from the account's credential.
  void attach_account(ModelAccount account) { account_ = std::move(account); }

  [[nodiscard]] BindResult bind(std::string_view conversation_id) const override;
  [[nodiscard]] ReplyResult ask(std::string_view system, Messages messages, Tools tools,
                                std::stop_token stop) const override;
  [[nodiscard]] ReplyResult ask_streamed(std::string_view system, Messages messages, Tools tools, const TextSink& sink,
                                         std::stop_token stop) const override;
  std::string label() const override { return "opencode-go " + model_; }
  std::string spec() const override { return "opencode-go:" + model_; }

  const std::optional<std::string>& session_value() const { return session_; }
  // The client of one ask and its key.
  [[nodiscard]] std::expected<std::pair<std::unique_ptr<OpenAiClient>, std::string>, ModelError> chat_client() const;

 private:
  OpenCodeGoClient() = default;
  std::string model_;
  OpenCodeGoSettings settings_;
  std::optional<ModelAccount> account_;
  ModelHttpSettings http_;
  std::optional<std::string> session_;
  const Environment* env_ = nullptr;
  SavedKeyLookup saved_key_;
};

// The supported models a model-list reply names, in kOpenCodeGoModels order:
// those with an element {"id": <exactly that id>} in "data"; none when the
// value is not an object with a "data" array.
std::optional<std::vector<std::string>> supported_models_in_reply(const Json& reply);

// The service's list of the supported models, kept for 300 seconds after a
// successful fetch (an empty list included; failures are not kept). The
// request carries no key and follows no redirect. Failure texts:
// "Models unavailable. Try again.", "Models: HTTP <status>",
// "Model list is too large.", "Could not read the model list.",
// "Invalid model list.".
class OpenCodeGoModelList {
 public:

  explicit OpenCodeGoModelList(OpenCodeGoSettings settings = {}, std::shared_ptr<const Clock> clock = system_clock(),
                               std::chrono::milliseconds timeout = std::chrono::seconds(3));

  [[nodiscard]] std::expected<std::vector<std::string>, std::string> models(std::stop_token stop = {}) const;

 private:
  [[nodiscard]] std::expected<std::vector<std::string>, std::string> fetch(std::stop_token stop) const;

  OpenCodeGoSettings settings_;
  std::shared_ptr<const Clock> clock_;
  std::chrono::milliseconds timeout_;
  mutable std::mutex mutex_;
  mutable std::optional<std::pair<Clock::Instant, std::vector<std::string>>> cached_;
};

// The program's list, over the built-in address and the system clock.
const OpenCodeGoModelList& opencode_go_model_list();

// Registers the "opencode-go" back end with the factory.
void register_opencode_go_back_end(ProviderFactory& factory = provider_factory(), OpenCodeGoSettings settings = {},
                                   const Environment& env = process_environment(), SavedKeyLookup saved_key = {});

}  // namespace qiv::model
