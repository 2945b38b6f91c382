// The saved model accounts of a home folder: the list in
// "model-accounts/accounts.json" (the JSON array of ModelAccount records,
// compact, in the order added, tombstones kept so an id is never used again),
// each account's isolated home folder "model-accounts/<id>" (0700), and the
// key of an API-key account as the secret "model-account:<id>".
//
// Every change reads, changes and writes the whole list under two locks: one
// mutex per canonical store folder shared by every store object of this
// process, then the list's FileLock for other processes. The list is written
// whole (write_file_whole: unique temporary, flushed, renamed), so after a
// crash it is the old list or the new one, never an empty file. Reads take
// no lock. Folders are looked at without following a link.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/connect/error.hpp"
#include "qiv/connect/limits.hpp"
#include "qiv/connect/secrets/backend.hpp"
#include "qiv/core/owned_file.hpp"
#include "qiv/model/accounts.hpp"

namespace qiv::connect {

// A sign-in that cannot say who signed in does not finish: the person is
// told this, and the account stays as it was.
inline constexpr std::string_view kSignInUnverified = "Could not verify this account. Try signing in again.";

class ModelAccountStore {
 public:
  struct Held {
    std::unique_lock<std::mutex> process;
    FileLock file;
  };

  // Over `<home>/model-accounts` (the home in canonical form when it has
  // one). Creates nothing.
  static ModelAccountStore open(const std::filesystem::path& home, SharedSecrets secrets);

  // The accounts that are not removed, in file order.
  [[nodiscard]] std::expected<std::vector<model::ModelAccount>, ConnectError> list() const;
  // Removed: "This account was removed. Choose an account in Models.".
  [[nodiscard]] std::expected<model::ModelAccount, ConnectError> get(std::string_view id) const;

  // The account "<provider>~<request>", made with its home (and the set-up
  // marker ".qiv-setup-unused" without a key; the key's secret with one), or
  // the one already made with that request. A blank name gives
  // "Account <n>", n counting the provider's records, tombstones too, plus 2.
  [[nodiscard]] std::expected<model::ModelAccount, ConnectError> add(std::string_view provider, std::string_view request,
                                                                     std::string_view name,
                                                                     std::optional<std::string_view> key);
  [[nodiscard]] std::expected<model::ModelAccount, ConnectError> rename(std::string_view id, std::string_view name);
  [[nodiscard]] std::expected<model::ModelAccount, ConnectError> begin_reconnect(std::string_view id);
  [[nodiscard]] std::expected<model::ModelAccount, ConnectError> save_key(std::string_view id, std::string_view key);
  [[nodiscard]] std::expected<model::ModelAccount, ConnectError> finish_sign_in(const model::ModelAccount& snapshot,
                                                                                std::optional<std::string_view> identity);
  [[nodiscard]] std::expected<model::ModelAccount, ConnectError> begin_removal(std::string_view id);
  [[nodiscard]] std::expected<void, ConnectError> finish_removal(std::string_view id);

  [[nodiscard]] std::expected<std::filesystem::path, ConnectError> account_home(std::string_view id) const;
  // The key of an active account, or none.
  [[nodiscard]] std::expected<std::optional<std::string>, ConnectError> account_key(std::string_view id) const;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  ModelAccountStore(std::filesystem::path folder, SharedSecrets secrets, std::shared_ptr<std::mutex> lock)
      : folder_(std::move(folder)), secrets_(std::move(secrets)), lock_(std::move(lock)) {}

  [[nodiscard]] std::expected<std::vector<model::ModelAccount>, ConnectError> load() const;
  [[nodiscard]] std::expected<void, ConnectError> save(const std::vector<model::ModelAccount>& accounts) const;
  // Under both locks: loads the list, runs `change` on the live account of
  // that id ("This account was removed." when there is none) and saves.
  template <typename Change>
  [[nodiscard]] std::expected<model::ModelAccount, ConnectError> change_live(std::string_view id, Change&& change);
  // Both locks, the process's first.
  [[nodiscard]] std::expected<Held, ConnectError> hold() const;

  std::filesystem::path folder_;
  SharedSecrets secrets_;
  std::shared_ptr<std::mutex> lock_;
};

// The name of an account's key secret: "model-account:<id>".
std::string account_secret_name(std::string_view id);

}  // namespace qiv::connect
