// The sealed secrets file of a home folder: every secret of a runtime in one
// file `secrets.enc`, sealed with AES-256-GCM under a 32-byte key from
// QIV_SECRETS_KEY (Base64) or from `secrets.key` beside it, which a new
// installation makes at random.
//
// secrets.enc is one compact JSON record {"version": 1, "nonce": Base64 of 12
// bytes, "data": Base64 of the ciphertext and its 16-byte tag}; the associated
// data is "qiv-secrets-v1" and the plaintext the compact JSON object of names
// to values, names in byte order. secrets.key is the Base64 key and a line
// feed (45 bytes).
//
// Writers exclude each other, across threads, store objects and processes,
// with the FileLock of secrets.enc; each change reads, changes and rewrites
// the whole file (write_file_whole: unique temporary, flushed, renamed), so a
// put never loses another's. secrets.key is made once: written beside it and
// moved into place only if no other start made one first (whose key is then
// taken). Both files are 0600 and the home folder is made 0700.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qiv/connect/secrets/backend.hpp"
#include "qiv/model/settings.hpp"

namespace qiv::connect {

// Fills `out` from the system's secure random source; false when it has none.
[[nodiscard]] bool secure_random(std::span<std::uint8_t> out);

using SecretMap = std::map<std::string, std::string>;

class SecretStore final : public SecretBackend {
 public:
  // Chooses or makes the key and proves that it opens secrets.enc (nothing is
  // created but the home folder and, on a new installation, secrets.key).
  [[nodiscard]] static std::expected<std::shared_ptr<SecretStore>, ConnectError> open(
      const std::filesystem::path& home, const model::Environment& env = model::process_environment());
  // Whether the home folder holds secrets.enc or secrets.key (anything by
  // those names), so that an opening would read them rather than make one.
  static bool present(const std::filesystem::path& home);

  SecretStore(const SecretStore&) = delete;
  SecretStore& operator=(const SecretStore&) = delete;
  ~SecretStore() override;

  [[nodiscard]] std::expected<std::optional<std::string>, ConnectError> get(std::string_view name) override;
  [[nodiscard]] std::expected<void, ConnectError> put(std::string_view name, std::string_view value) override;
  [[nodiscard]] std::expected<void, ConnectError> remove(std::string_view name) override;
  std::string where() override;

  // Every secret of the file (empty when there is no file yet).
  [[nodiscard]] std::expected<SecretMap, ConnectError> load() const;
  // Seals the map under a fresh nonce and replaces the file. The caller holds
  // the file's lock (put and remove do).
  [[nodiscard]] std::expected<void, ConnectError> save(const SecretMap& secrets) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  SecretStore(std::array<std::uint8_t, 32> key, std::filesystem::path path) : key_(key), path_(std::move(path)) {}
  template <typename Change>
  [[nodiscard]] std::expected<void, ConnectError> change(Change&& change);

  std::array<std::uint8_t, 32> key_;
  std::filesystem::path path_;
};

}  // namespace qiv::connect
