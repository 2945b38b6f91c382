// The seven host calls of the Models view's saved accounts, as the
// dispatcher and the chat calls answer them (the chat forms are the same
// names after "chat_"):
//
//   model_accounts                            [ModelAccount...] not removed, in order
//   model_account_add {provider, request, name, key}
//                                             the new account, or the one that request made
//   model_account_key {account, key}          the account once its new key is kept
//   model_account_usage {account}             SubscriptionUsage of "codex" or a codex account, or null
//   model_account_rename {account, name}      the renamed account
//   model_account_remove {account}            {}
//   model_account_reconnect {account}         the account, now reconnecting
//
// Every parameter is read as trimmed text ("" when absent or not a string).
// Without a store every call but usage answers "This computer cannot save
// accounts."; any other method "Unknown account action". A key check, the
// release of an account's live sessions, a subscription account's sign-out
// through its tool (15 s at most) and the usage refresh (6 s at most) run on
// the calling thread and end with its stop token. No answer holds a key.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/connect/accounts/account_store.hpp"
#include "qiv/connect/keys/api_key_store.hpp"
#include "qiv/core/json.hpp"

namespace qiv::connect {

struct AccountActionServices {
  std::shared_ptr<ModelAccountStore> store{};  // none: this computer keeps no accounts
  const model::Environment* env = &model::process_environment();
  KeyCheckSettings checks = default_key_check_settings();
  std::chrono::milliseconds sign_out_limit{15'000};
  std::chrono::milliseconds usage_limit{6'000};
};

[[nodiscard]] std::expected<Json, std::string> model_account_action(const AccountActionServices& services,
                                                                    std::string_view method, const Json& params,
                                                                    std::stop_token stop);

// Ends the live sessions of the account's clients, one holder after the
// other; the unavailable error while the account is in use.
[[nodiscard]] std::expected<void, model::ModelError> account_holders_release(const model::ModelAccount& account,
                                                                            std::stop_token stop);

}  // namespace qiv::connect
