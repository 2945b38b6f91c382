// What the model layer needs of model accounts (the accounts and secrets a
// person saves in Models), as a seam: the accounts subsystem implements
// ModelAccounts and installs it once at start-up; until then no account
// exists, so account ids are refused as unknown and account-bound usage
// reports stay hidden.
//
//   qiv::model::set_model_accounts(std::make_shared<MyAccounts>(...));
//
// The provider factory and the usage table read the installed seam at every
// call unless they were built with their own (tests pass a double).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/model/client.hpp"
#include "qiv/model/error.hpp"
#include "qiv/model/session_backend.hpp"

namespace qiv::model {

// A model account as the model layer sees it. Its id contains "~"
// ("claude~work").
struct ModelAccount {
  std::string id;
  std::string provider;
  std::uint64_t revision = 0;
  bool removed = false;
  friend bool operator==(const ModelAccount&, const ModelAccount&) = default;
};

class ModelAccounts {
 public:
  virtual ~ModelAccounts() = default;

  // The account with that id, none when there is no such account, or the
  // lookup's error.
  [[nodiscard]] virtual std::expected<std::optional<ModelAccount>, ModelError> find(std::string_view id) const = 0;
  // Succeeds when an account with that id still exists, belongs to the same
  // provider, has the same revision and is not removed.
  [[nodiscard]] virtual std::expected<void, ModelError> resolve(const ModelAccount& account) const = 0;
  // The model client bound to the account; `model` is empty when none was
  // given.
  [[nodiscard]] virtual std::expected<std::unique_ptr<ModelClient>, ModelError> client_create(const ModelAccount& account,
                                                                                std::string_view model) const = 0;
  // The session back end that serves (provider, model): the command-line
  // tools "claude" and "codex" unbound, or bound to the account a provider
  // containing "~" names; null for anything else. Never fails.
  virtual SharedBackend backend_for(std::string_view provider, std::string_view model) const = 0;
};

// Installs the process-wide accounts (null removes them).
void set_model_accounts(std::shared_ptr<const ModelAccounts> accounts);
// The installed accounts, or null.
std::shared_ptr<const ModelAccounts> model_accounts();

}  // namespace qiv::model
