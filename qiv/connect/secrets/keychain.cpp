/*
 * Passes each secret operation straight to the system keyring under one service name and turns the
 * keyring's errors into ConnectError. Apart from that, connection_token_entry works out the name
 * of an entry from a home folder and touches no keyring.
 */
#include "qiv/connect/secrets/keychain.hpp"

#include <stdlib.h>

#include <memory>

#include "qiv/core/digest.hpp"
#include "qiv/core/scrub.hpp"
#include "qiv/os/keyring.hpp"

namespace qiv::connect {

std::expected<std::optional<std::string>, ConnectError> KeychainSecrets::get(std::string_view name) {
  auto value = os::keyring_lookup(kKeychainService, name);
  if (!value) return std::unexpected(secrets_error(value.error()));
  if (*value) hold_secret(**value);
  // A missing entry travels on as an empty optional inside a success, so callers can tell it from
  // a keyring that failed.
  return std::move(*value);
}

std::expected<void, ConnectError> KeychainSecrets::put(std::string_view name, std::string_view value) {
  if (auto stored = os::keyring_store(kKeychainService, name, value); !stored) {
    return std::unexpected(secrets_error(stored.error()));
  }
  return {};
}

std::expected<void, ConnectError> KeychainSecrets::remove(std::string_view name) {
  if (auto removed = os::keyring_remove(kKeychainService, name); !removed) {
    return std::unexpected(secrets_error(removed.error()));
  }
  return {};
}

std::string KeychainSecrets::where() { return "Keys are kept in the system keyring."; }

namespace {

// realpath resolves links but needs the folder to exist. For one not made yet, the path is only
// made absolute and tidied as text: "/a/./b/../home" becomes "/a/home".
std::filesystem::path canonical_form(const std::filesystem::path& folder) {
  struct FreeDeleter {
    void operator()(char* p) const { ::free(p); }
  };
  if (std::unique_ptr<char, FreeDeleter> real(::realpath(folder.c_str(), nullptr)); real) return real.get();
  std::error_code ec;
  if (auto absolute = std::filesystem::absolute(folder, ec); !ec) return absolute.lexically_normal();
  return folder;
}

}  // namespace

std::string connection_token_entry(const std::filesystem::path& home,
                                   const std::optional<std::filesystem::path>& default_home) {
  constexpr std::string_view kEntry = "qiv-devirir.connection";
  const auto canonical = canonical_form(home);
  // Both sides take the same canonical form, so two spellings of one folder match. Without a
  // default_home, each home gets the longer name.
  if (default_home && canonical_form(*default_home) == canonical) return std::string(kEntry);
  const auto digest = sha256_bytes(canonical.string());
  return std::string(kEntry) + "." + to_hex(std::span(digest).first(8));
}

}  // namespace qiv::connect
