/*
 * Keeps the list of model accounts in one JSON file and moves each account through its states.
 * Changes to a live account go through change_live(), which edits one record of the loaded list
 * and saves it; add() and finish_removal() do their own load and save, because they also meet new,
 * unknown or removed records. An account with a key starts active, one without starts
 * reconnecting, and save_key() or finish_sign_in() makes it active. Removal takes begin_removal()
 * and then finish_removal(). The revision ties a sign-in to the record it started from, so a
 * change made meanwhile can void it.
 */
#include "qiv/connect/accounts/account_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "qiv/connect/limits.hpp"
#include "qiv/core/ascii_case.hpp"
#include "qiv/core/owned_file.hpp"
#include "qiv/core/record.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"

namespace qiv::connect {

namespace {

using model::AccountState;
using model::ModelAccount;
using Accounts = std::vector<ModelAccount>;

// The highest revision load() accepts. The 64-bit limit is 3 higher, so the single ++ that follows
// a load cannot wrap round to 0.
constexpr std::uint64_t kMaxRevision = 18446744073709551612ULL;  // 2^64 - 4

ConnectError removed_error() { return connect_error(ConnectErrorKind::NotConnected, "This account was removed."); }
ConnectError gone_error() {
  return connect_error(ConnectErrorKind::NotConnected, "This account was removed. Choose an account in Models.");
}
ConnectError file_error(const FileError& error) { return io_error(error.full_text()); }

// One lock per store folder for every store object of this process, held
// weakly so a folder no store uses any more keeps none.
std::shared_ptr<std::mutex> folder_lock(const std::filesystem::path& folder) {
  static std::mutex table_mutex;
  static std::map<std::filesystem::path, std::weak_ptr<std::mutex>> table;
  std::lock_guard guard(table_mutex);
  std::erase_if(table, [](const auto& entry) { return entry.second.expired(); });
  // A folder seen for the first time gets an empty weak_ptr here, whose lock() is null, so a new
  // mutex is made. While a store of the folder lives, its mutex is shared.
  auto& slot = table[folder];
  if (auto lock = slot.lock()) return lock;
  auto lock = std::make_shared<std::mutex>();
  slot = lock;
  return lock;
}

enum class Look { missing, folder, link, other, failed };

// Uses lstat, so a link is reported as a link whatever it points to. When given, code receives
// errno for a missing path as well as for other failures.
Look look_at(const std::filesystem::path& path, int* code = nullptr) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) {
    if (code != nullptr) *code = errno;
    return errno == ENOENT ? Look::missing : Look::failed;
  }
  if (S_ISLNK(info.st_mode)) return Look::link;
  return S_ISDIR(info.st_mode) ? Look::folder : Look::other;
}

// The folder as a private directory of ours: refused when something else
// (a file, a link) stands there.
std::expected<void, ConnectError> folder_ensure(const std::filesystem::path& folder) {
  const Look look = look_at(folder);
  if (look == Look::link || look == Look::other) return std::unexpected(refused("The account folder is not a directory."));
  if (auto made = make_private_folder(folder); !made) return std::unexpected(file_error(made.error()));
  return {};
}

// Returns the trimmed text, so outer blanks neither count nor get stored: "  Work  " becomes
// "Work", 4 characters. The length is in characters, not bytes. Control characters (up to 0x1F,
// and 0x7F to 0x9F) are refused with the same message as a wrong length.
std::expected<std::string, ConnectError> name_check(std::string_view name) {
  const auto trimmed = trim_unicode_whitespace(name);
  const auto size = utf8::char_count(trimmed);
  bool control = false;
  utf8::for_each_char(trimmed, [&](const utf8::Char& c) {
    control = control || c.cp <= 0x1F || (c.cp >= 0x7F && c.cp <= 0x9F);
  });
  if (size < 1 || size > 80 || control) return std::unexpected(refused("Use a name of 1 to 80 characters."));
  return std::string(trimmed);
}


// The pointer goes into accounts itself, so an edit through it is what save() writes. Adding or
// erasing records can invalidate it.
ModelAccount* find_live(Accounts& accounts, std::string_view id) {
  const auto found = std::ranges::find_if(accounts, [&](const ModelAccount& a) { return a.id == id && !a.removed; });
  return found == accounts.end() ? nullptr : &*found;
}

}  // namespace

std::string account_secret_name(std::string_view id) { return "model-account:" + std::string(id); }

ModelAccountStore ModelAccountStore::open(const std::filesystem::path& home, SharedSecrets secrets) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(home, ec);
  // canonical() fails when the home does not exist, and the path is then used as given. Otherwise
  // two spellings of one home give the same folder and so the same mutex.
  const auto folder = (ec ? home : canonical) / "model-accounts";
  return ModelAccountStore(folder, std::move(secrets), folder_lock(folder));
}

std::expected<ModelAccountStore::Held, ConnectError> ModelAccountStore::hold() const {
  std::unique_lock process(*lock_);
  QIV_TRY(folder_ensure(folder_));
  auto file = FileLock::acquire(lock_path_for(folder_ / "accounts.json"));
  if (!file) return std::unexpected(file_error(file.error()));
  // Held declares the mutex's lock before the file lock, so the file lock is destroyed first and
  // the mutex is let go last.
  return Held{std::move(process), std::move(*file)};
}

// The edit is made in memory: when change returns an error nothing is saved and the file keeps its
// old content. A change must not call a method that takes hold() again, since this thread already
// has the mutex and it is not recursive.
template <typename Change>
std::expected<ModelAccount, ConnectError> ModelAccountStore::change_live(std::string_view id, Change&& change) {
  const auto held = QIV_TRY(hold());
  auto accounts = QIV_TRY(load());
  auto* account = find_live(accounts, id);
  if (account == nullptr) return std::unexpected(removed_error());
  QIV_TRY(change(*account));
  QIV_TRY(save(accounts));
  return *account;
}

// Checks the whole list, tombstones included, so one bad record fails every read and also stops a
// change before it reaches save().
std::expected<Accounts, ConnectError> ModelAccountStore::load() const {
  auto read = read_owned_file(folder_ / "accounts.json", kAccountsFileMaxBytes);
  if (!read) {
    // No file yet is a normal empty list. A file with empty text is not: it goes on to read_text()
    // and is refused.
    if (read.error().kind == FileErrorKind::not_found) return Accounts{};
    return std::unexpected(file_error(read.error()));
  }
  if (!*read) return Accounts{};
  auto accounts = rec::read_text<Accounts>(**read);
  if (!accounts) return std::unexpected(refused("Could not read model accounts."));
  for (std::size_t i = 0; i < accounts->size(); ++i) {
    const auto& account = (*accounts)[i];
    // The id becomes a folder name under folder_ and part of a secret's name, so it is checked
    // before anything uses it.
    if (!model::account_id_check(account.id, account.provider)) return std::unexpected(refused("Invalid account identity."));
    const bool twice = std::any_of(accounts->begin(), accounts->begin() + static_cast<std::ptrdiff_t>(i),
                                   [&](const ModelAccount& earlier) { return earlier.id == account.id; });
    if (account.revision > kMaxRevision || twice) return std::unexpected(refused("Duplicate model account record."));
  }
  return std::move(*accounts);
}

std::expected<void, ConnectError> ModelAccountStore::save(const Accounts& accounts) const {
  QIV_TRY(folder_ensure(folder_));
  if (auto written = write_file_whole(folder_ / "accounts.json", rec::write_text(accounts)); !written) {
    return std::unexpected(file_error(written.error()));
  }
  return {};
}

std::expected<Accounts, ConnectError> ModelAccountStore::list() const {
  auto accounts = QIV_TRY(load());
  std::erase_if(accounts, [](const ModelAccount& a) { return a.removed; });
  return accounts;
}

std::expected<ModelAccount, ConnectError> ModelAccountStore::get(std::string_view id) const {
  auto accounts = QIV_TRY(load());
  const auto* found = find_live(accounts, id);
  if (found == nullptr) return std::unexpected(gone_error());
  return *found;
}

std::expected<ModelAccount, ConnectError> ModelAccountStore::add(std::string_view provider, std::string_view request,
                                                                 std::string_view name,
                                                                 std::optional<std::string_view> key) {
  // The id comes from the caller's request, not from a number made here, which lets a repeated
  // call find its account again.
  const std::string id = std::string(provider) + "~" + std::string(request);
  if (!model::account_id_check(id, provider)) return std::unexpected(refused("Invalid account identity."));
  const auto held = QIV_TRY(hold());
  auto accounts = QIV_TRY(load());
  if (const auto found = std::ranges::find(accounts, id, &ModelAccount::id); found != accounts.end()) {
    if (found->removed) {
      return std::unexpected(connect_error(ConnectErrorKind::Cancelled, "This setup was removed. Start Add account again."));
    }
    return *found;
  }
  if (std::ranges::count(accounts, false, &ModelAccount::removed) >= static_cast<std::ptrdiff_t>(kMaxModelAccounts)) {
    return std::unexpected(refused("Remove an account before adding another."));
  }
  const auto home = folder_ / id;
  QIV_TRY(folder_ensure(home));
  if (!key) {
    auto marker = open_owned_file(home / model::kSetupUnusedMarker, {.access = FileAccess::read_write, .create = true, .max_bytes = std::nullopt});
    if (!marker) return std::unexpected(file_error(marker.error()));
  }
  std::string chosen;
  // A blank name is no error here, unlike in rename(). The provider's first account is "Account 2"
  // (0 + 2), the next "Account 3"; counting tombstones keeps a removed account's number from being
  // given out again.
  if (trim_unicode_whitespace(name).empty()) {
    chosen = "Account " + std::to_string(std::ranges::count(accounts, provider, &ModelAccount::provider) + 2);
  } else {
    chosen = QIV_TRY(name_check(name));
  }
  ModelAccount account{.id = id,
                       .provider = std::string(provider),
                       .name = std::move(chosen),
                       .identity = std::nullopt,
                       .revision = 1,
                       .state = key ? AccountState::active : AccountState::reconnecting,
                       .removed = false};
  // The secret goes in before the record, so an account listed as active already has its key. If
  // the save fails, the key is taken out again.
  if (key) QIV_TRY(secrets_->put(account_secret_name(id), *key));
  accounts.push_back(account);
  if (auto saved = save(accounts); !saved) {
    if (key) QIV_TRY(secrets_->remove(account_secret_name(id)));
    return std::unexpected(saved.error());
  }
  return account;
}

// Leaves the revision alone, so a sign-in under way can still finish after a rename.
std::expected<ModelAccount, ConnectError> ModelAccountStore::rename(std::string_view id, std::string_view name) {
  const auto checked = QIV_TRY(name_check(name));
  return change_live(id, [&](ModelAccount& account) -> std::expected<void, ConnectError> {
    account.name = checked;
    return {};
  });
}

std::expected<ModelAccount, ConnectError> ModelAccountStore::begin_reconnect(std::string_view id) {
  return change_live(id, [](ModelAccount& account) -> std::expected<void, ConnectError> {
    if (account.state == AccountState::removing) return std::unexpected(refused("Finish removing this account first."));
    // Only an active account moves, say from revision 1 to 2, which makes earlier snapshots stale.
    // One already reconnecting keeps its revision, so a sign-in under way stays valid.
    if (account.state == AccountState::active) {
      account.state = AccountState::reconnecting;
      ++account.revision;
    }
    return {};
  });
}

std::expected<ModelAccount, ConnectError> ModelAccountStore::save_key(std::string_view id, std::string_view key) {
  return change_live(id, [&](ModelAccount& account) -> std::expected<void, ConnectError> {
    if (account.state != AccountState::reconnecting || model::account_use_count(id) != 0) {
      return std::unexpected(refused("This account is busy. Try again when its request finishes."));
    }
    // Stored before the state changes: if only the save fails, the record on disk is still
    // reconnecting and account_key() gives no key for it.
    QIV_TRY(secrets_->put(account_secret_name(id), key));
    ++account.revision;
    account.state = AccountState::active;
    return {};
  });
}

std::expected<ModelAccount, ConnectError> ModelAccountStore::finish_sign_in(const ModelAccount& snapshot,
                                                                            std::optional<std::string_view> identity) {
  return change_live(snapshot.id, [&](ModelAccount& account) -> std::expected<void, ConnectError> {
    // A begin_reconnect() that raised the revision since the snapshot ends this sign-in: a
    // snapshot at 1 no longer fits a record at 2.
    if (account.revision != snapshot.revision || account.state == AccountState::removing) {
      return std::unexpected(connect_error(ConnectErrorKind::Cancelled, "This sign-in is no longer active."));
    }
    // Without an identity there is nothing to compare with the recorded one. An account with none
    // recorded may still become active.
    if (!identity && account.identity) {
      return std::unexpected(refused(std::string(kSignInUnverified)));
    }
    if (identity) {
      if (account.identity && !ascii_iequals(*account.identity, *identity)) {
        return std::unexpected(refused("That is a different account. Add it with Add account."));
      }
      account.identity = std::string(*identity);
      // A default name gives way to who signed in; a name the person chose stays.
      if (account.name.starts_with("Account ")) account.name = std::string(*identity);
    }
    account.state = AccountState::active;
    return {};
  });
}

std::expected<ModelAccount, ConnectError> ModelAccountStore::begin_removal(std::string_view id) {
  return change_live(id, [](ModelAccount& account) -> std::expected<void, ConnectError> {
    // A second call changes nothing. The record stays live, so list() and get() still give it
    // until finish_removal() succeeds.
    if (account.state != AccountState::removing) {
      account.state = AccountState::removing;
      ++account.revision;
    }
    return {};
  });
}

// Does not use change_live(), because an unknown id or a tombstone counts as success here. The
// record is marked removed last: when an earlier step fails, the account stays in removing and the
// call can be repeated.
std::expected<void, ConnectError> ModelAccountStore::finish_removal(std::string_view id) {
  const auto held = QIV_TRY(hold());
  auto accounts = QIV_TRY(load());
  const auto found = std::ranges::find(accounts, id, &ModelAccount::id);
  if (found == accounts.end()) return {};
  // A tombstone keeps the state removing, so it passes this check and returns at the next.
  if (found->state != AccountState::removing) return std::unexpected(refused("Stop account access before removing it."));
  if (found->removed) return {};
  if (model::account_use_count(id) != 0) return std::unexpected(refused("This account is still in use."));
  QIV_TRY(secrets_->remove(account_secret_name(id)));
  const auto home = folder_ / found->id;
  int code = 0;
  switch (look_at(home, &code)) {
    case Look::missing:
      break;
    case Look::failed:
      return std::unexpected(io_error(code, "looking at " + home.string()));
    case Look::link:
      // Nothing is deleted through a link planted in the account's place.
      return std::unexpected(refused("The account folder is a link."));
    case Look::folder:
    case Look::other: {
      std::error_code ec;
      std::filesystem::remove_all(home, ec);  // remove_all does not follow links inside
      if (ec) return std::unexpected(io_error(ec.value(), "removing " + home.string()));
      break;
    }
  }
  found->removed = true;
  ++found->revision;
  found->name.clear();
  found->identity.reset();
  return save(accounts);
}

std::expected<std::filesystem::path, ConnectError> ModelAccountStore::account_home(std::string_view id) const {
  const auto account = QIV_TRY(get(id));
  if (!model::account_id_check(account.id, account.provider)) return std::unexpected(refused("Invalid account identity."));
  const auto home = folder_ / account.id;
  int code = 0;
  switch (look_at(home, &code)) {
    case Look::folder:
      return home;
    case Look::link:
      return std::unexpected(refused("The account folder is a link."));
    case Look::missing:
      return std::unexpected(io_error(ENOENT, "looking at " + home.string()));
    case Look::other:
      return std::unexpected(io_error(ENOTDIR, "looking at " + home.string()));
    case Look::failed:
      break;
  }
  return std::unexpected(io_error(code, "looking at " + home.string()));
}

std::expected<std::optional<std::string>, ConnectError> ModelAccountStore::account_key(std::string_view id) const {
  const auto account = QIV_TRY(get(id));
  // An account that is not active gives success without a key; a removed one gives an error.
  if (account.state != AccountState::active) return std::optional<std::string>{};
  return secrets_->get(account_secret_name(id));
}

}  // namespace qiv::connect
