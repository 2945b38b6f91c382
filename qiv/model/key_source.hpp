// Where the model layer finds the API keys a person saved: one process-wide
// slot for the credential source the host registers while it builds the
// runtime (the saved-key store of qiv/connect). The stores themselves belong
// to a layer above this one; the model layer asks only through here.
//
// A key in the environment always wins (api_key_lookup in
// qiv/model/backends/wire_tools.hpp); only then is the registered source
// asked, at the moment of each request, so a key saved in the Models view
// serves the next request.
//
//   qiv::model::model_key_source_register(std::make_shared<ApiKeyStore>(...));
//   if (auto source = qiv::model::model_key_source_get()) source->key("OPENAI_API_KEY");
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/model/accounts.hpp"
#include "qiv/model/error.hpp"

namespace qiv::model {

// Key names are the environment variables that can supply a key
// ("ANTHROPIC_API_KEY", "OPENAI_API_KEY", "OPENCODE_GO_API_KEY").
class ModelKeySource {
 public:
  virtual ~ModelKeySource() = default;
  // The saved key for that name; none when nothing is saved or the name is unknown.
  virtual std::optional<std::string> key(std::string_view name) const = 0;
  // Whether a saved key is recorded for that name, without reading it.
  virtual bool has_key(std::string_view name) const = 0;
  // The saved accounts that are not removed, in stored order; a failing
  // store is the provider error of "accounts" with the store's text.
  [[nodiscard]] virtual std::expected<std::vector<ModelAccount>, ModelError> accounts() const = 0;
  // The account's isolated home; none when it is unknown, removed or has none.
  virtual std::optional<std::filesystem::path> account_home(std::string_view id) const = 0;
  // Makes the account active again after a sign-in that began from
  // `account` and saw `identity`; a refusal is the provider error of the
  // account's provider with the store's text.
  [[nodiscard]] virtual std::expected<void, ModelError> finish_sign_in(const ModelAccount& account,
                                                                       std::optional<std::string_view> identity) const = 0;
  // The key of an active account; none when missing, not active or failing.
  virtual std::optional<std::string> account_key(std::string_view id) const = 0;
};

// Replaces the registered source (there is no emptying it).
void model_key_source_register(std::shared_ptr<const ModelKeySource> source);
// A copy of the registered source, or null; the slot is not held afterwards.
std::shared_ptr<const ModelKeySource> model_key_source_get();

}  // namespace qiv::model
