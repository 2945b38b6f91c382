// The model clients of saved model accounts, and the model layer's own
// accounts over the credential source the host registers.
//
//   auto client = QIV_TRY(model_client_create("openai~1b4e28ba-2fa1-11d2-883f-0016d3cca427", "gpt-5"));
//   client->ask(...);   // one use of the account while it runs
//
// An account of the `claude` or `codex` tool gets the tool's command-line
// client, which counts its own uses. Every other account gets its provider's
// HTTP client with the account's saved key, wrapped in an AccountBoundClient:
// each request is one counted use of the account, refused once the account
// was reconnected, is being removed or is gone; binding it again follows a
// reconnected account to its new revision.
//
// UnavailableAccountClient stands for an account whose client could not be
// built (a missing or signed-out account), or for any choice a chat opens on
// whose client could not be built, so the chat still opens: every request
// answers the reason, and binding it builds the real client again.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "qiv/model/accounts.hpp"
#include "qiv/model/client.hpp"

namespace qiv::model {

// The client of an account, once it resolves: the tool's client for
// "claude" and "codex", else the HTTP client of "anthropic", "openai",
// "opencode-go" or the named endpoint of the provider's name (the
// unavailable error when there is none) with the account's key, wrapped.
// Anthropic and OpenAI take ANTHROPIC_BASE_URL and OPENAI_BASE_URL when set.
[[nodiscard]] std::expected<std::unique_ptr<ModelClient>, ModelError> account_model_client(
    const ModelAccounts& accounts, const ModelAccount& account, std::string_view model);

class AccountBoundClient final : public ModelClient {
 public:
  AccountBoundClient(ModelAccount account, std::string model, SharedClient inner)
      : account_(std::move(account)), model_(std::move(model)), inner_(std::move(inner)) {}

  bool enforces_permissions() const override { return inner_->enforces_permissions(); }
  bool streams_text() const override { return inner_->streams_text(); }
  [[nodiscard]] BindResult bind(std::string_view conversation_id) const override;
  [[nodiscard]] ReplyResult ask(std::string_view system, Messages messages, Tools tools,
                                std::stop_token stop) const override;
  [[nodiscard]] ReplyResult ask_streamed(std::string_view system, Messages messages, Tools tools, const TextSink& sink,
                                         std::stop_token stop) const override;
  [[nodiscard]] SearchResult web_search(std::string_view query, std::size_t max_results,
                                        std::stop_token stop) const override;
  bool generates_images() const override { return inner_->generates_images(); }
  [[nodiscard]] ImageResult generate_image(std::string_view prompt, std::stop_token stop) const override;
  bool accepts_pictures() const override { return inner_->accepts_pictures(); }
  std::optional<std::uint32_t> context_window() const override { return inner_->context_window(); }
  bool keeps_conversation() const override { return inner_->keeps_conversation(); }
  std::string label() const override { return account_.id + " " + model_; }
  std::string spec() const override { return account_.id + ":" + model_; }
  std::uint64_t account_revision() const override { return account_.revision; }

  const ModelAccount& account() const { return account_; }

 private:
  ModelAccount account_;  // as it was when the client was made
  std::string model_;
  SharedClient inner_;
};

class UnavailableAccountClient final : public ModelClient {
 public:
  // `provider` is the model choice's provider (an account id), `message` the
  // reason in its final wording.
  UnavailableAccountClient(std::string provider, std::string model, std::string message)
      : provider_(std::move(provider)), model_(std::move(model)), message_(std::move(message)) {}

  bool streams_text() const override { return false; }
  // The real client, built again (model_client_create) and bound.
  [[nodiscard]] BindResult bind(std::string_view conversation_id) const override;
  [[nodiscard]] ReplyResult ask(std::string_view system, Messages messages, Tools tools,
                                std::stop_token stop) const override;
  [[nodiscard]] ReplyResult ask_streamed(std::string_view system, Messages messages, Tools tools, const TextSink& sink,
                                         std::stop_token stop) const override;
  std::string label() const override { return provider_ + " " + model_; }
  std::string spec() const override { return provider_ + ":" + model_; }

  // What every request answers: the provider error of the id's provider.
  ModelError error() const;

 private:
  std::string provider_;
  std::string model_;
  std::string message_;
};

// When a choice whose client cannot be made yet still gets one, the stand-in
// above: for an account (missing, signed out) always, and for any choice
// where a chat or the runtime opens on it, so that no remembered or named
// model stops a start: each turn says what the choice lacks until it is given.
enum class StandIn { accounts, always };

// The factory's client of the choice, else the stand-in where `when` allows
// it (its message the failure's own words: a provider error's detail, any
// other its message), else the factory's failure.
[[nodiscard]] std::expected<SharedClient, ModelError> model_client_or_stand_in(std::string_view provider,
                                                                               const std::string& model, StandIn when);

// The model layer's own accounts: the saved accounts, homes and keys of the
// registered credential source (none registered: no account exists).
class SavedAccounts final : public ModelAccounts {
 public:
  [[nodiscard]] std::expected<std::optional<ModelAccount>, ModelError> find(std::string_view id) const override;
  [[nodiscard]] std::expected<std::unique_ptr<ModelClient>, ModelError> client_create(
      const ModelAccount& account, std::string_view model) const override;
  std::optional<std::filesystem::path> account_home(std::string_view account_id) const override;
  [[nodiscard]] std::expected<std::string, ModelError> credential(const ModelAccount& account) const override;
};

}  // namespace qiv::model
