// The secret backend over the system's credential store (qiv/os/keyring.hpp):
// one entry per secret, addressed by the service "qiv" and the secret's name
// as the account. It holds no state, so it can be made freely and shared.
// Every failure is Secrets with the credential store's own text (no session
// bus, no keyring); a missing entry is none, and removing one is success.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "qiv/connect/secrets/backend.hpp"

namespace qiv::connect {

inline constexpr std::string_view kKeychainService = "qiv";

class KeychainSecrets final : public SecretBackend {
 public:
  [[nodiscard]] std::expected<std::optional<std::string>, ConnectError> get(std::string_view name) override;
  [[nodiscard]] std::expected<void, ConnectError> put(std::string_view name, std::string_view value) override;
  [[nodiscard]] std::expected<void, ConnectError> remove(std::string_view name) override;
  std::string where() override;
};

// The entry that keeps the token of a runtime reached with --connect, named
// after the home folder: "qiv-devirir.connection" for the default home,
// otherwise followed by "." and the first 16 hex digits of the SHA-256 of the
// home's canonical path (realpath; else the absolute path; else as given).
std::string connection_token_entry(const std::filesystem::path& home,
                                   const std::optional<std::filesystem::path>& default_home);

}  // namespace qiv::connect
