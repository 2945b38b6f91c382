// The system's credential store: entries addressed by a service and an
// account name, each holding one text. On Linux this is the Secret Service
// (gnome-keyring, KWallet) on the session bus, reached through libsecret's
// synchronous calls; entries are stored in the default collection.
//
// Every failure is the credential store's own text (no session bus, no
// keyring, a locked keyring the person did not unlock). A missing entry is
// never a failure: none for a lookup, success for a removal.
//
//   QIV_TRY(os::keyring_store("qiv", "api-key:openai", key));
//   auto value = QIV_TRY(os::keyring_lookup("qiv", "api-key:openai"));
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::os {

[[nodiscard]] std::expected<std::optional<std::string>, std::string> keyring_lookup(std::string_view service,
                                                                                    std::string_view account);
// Creates the entry or replaces its text.
[[nodiscard]] std::expected<void, std::string> keyring_store(std::string_view service, std::string_view account,
                                                             std::string_view secret);
[[nodiscard]] std::expected<void, std::string> keyring_remove(std::string_view service, std::string_view account);

}  // namespace qiv::os
