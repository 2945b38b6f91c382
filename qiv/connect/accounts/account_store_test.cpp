/*
 * Runs ModelAccountStore over a temporary folder with a SecretStore behind it, and checks results,
 * exact refusal messages and the bytes of accounts.json. The fixture's store() makes a new store
 * object on each call, all over the same folder, so what one object saves another must read back
 * from the file. store_outcome() turns a result into "ok" or its message, so one comparison covers
 * both. Some tests write the list by hand or swap a folder for a link, to reach states the store's
 * own methods do not produce.
 */
#include "qiv/connect/accounts/account_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "qiv/connect/secrets/secret_store.hpp"
#include "qiv/core/records/uuid.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::connect {
namespace {

using model::AccountState;
using model::ModelAccount;

std::string text_of(const ConnectError& error) { return error.message; }

template <typename T>
std::string store_outcome(const std::expected<T, ConnectError>& result) {
  return result ? "ok" : text_of(result.error());
}

class AccountStore : public ::testing::Test {
 protected:
  AccountStore() {
    env_.set("QIV_SECRETS_KEY", "h7Hu7Rl9nDe6y9T1Ux1d7u9NW0k8Dk6p2l9w1a2q4Bs=");
    secrets_ = SecretStore::open(dir_ / "secrets", env_).value();
  }
  ModelAccountStore store() { return ModelAccountStore::open(dir_.path(), secrets_); }
  std::filesystem::path list_path() { return store().folder() / "accounts.json"; }
  // The folder is made here because opening a store creates nothing. The temporary ofstream closes
  // at the end of its statement, so the text is in the file before a test reads it.
  void write_list(std::string_view text) {
    std::filesystem::create_directories(store().folder());
    std::ofstream(list_path()) << text;
  }

  qiv::testing::TempDir dir_;
  model::MapEnvironment env_;
  std::shared_ptr<SecretStore> secrets_;
};

TEST_F(AccountStore, AddsAnAccountWithItsPrivateHome) {
  auto accounts = store();
  // The account folder does not exist yet, which reads as an empty list rather than an error.
  EXPECT_EQ(accounts.list().value(), std::vector<ModelAccount>{});
  const std::string request = new_uuid_v4();
  auto added = accounts.add("claude", request, "", std::nullopt);
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ(added->id, "claude~" + request);
  EXPECT_EQ(added->name, "Account 2");
  EXPECT_EQ(added->state, AccountState::reconnecting);
  EXPECT_EQ(added->revision, 1U);
  const auto home = accounts.account_home(added->id).value();
  EXPECT_TRUE(std::filesystem::exists(home / ".qiv-setup-unused"));
  struct stat info{};
  ASSERT_EQ(::stat(home.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700U);

  // The same request again answers the same account and changes nothing.
  const std::string before = qiv::testing::read_file(list_path());
  // The other name and the key are ignored: the result equals the first one, still reconnecting.
  EXPECT_EQ(accounts.add("claude", request, "Other name", "key").value(), *added);
  EXPECT_EQ(qiv::testing::read_file(list_path()), before);
  // Another store object sees it.
  EXPECT_EQ(store().get(added->id).value(), *added);

  // With a key: active, the key kept as the account's secret.
  auto keyed = accounts.add("openai", new_uuid_v4(), "  Work  ", "sk-account-key");
  ASSERT_TRUE(keyed);
  EXPECT_EQ(keyed->name, "Work");
  EXPECT_EQ(keyed->state, AccountState::active);
  EXPECT_EQ(accounts.account_key(keyed->id).value(), "sk-account-key");
  // No key is an empty success here, not an error, because the account is reconnecting.
  EXPECT_EQ(accounts.account_key(added->id).value(), std::nullopt);

  // Each row has one wrong part: a request that is not a UUID, a provider with a capital, an empty
  // provider. add() refuses them before it takes a lock, so the count below stays 2.
  for (const auto& [provider, req] : std::vector<std::pair<std::string, std::string>>{
           {"claude", "not-a-uuid"}, {"Claude", new_uuid_v4()}, {"", new_uuid_v4()}}) {
    EXPECT_EQ(store_outcome(accounts.add(provider, req, "", std::nullopt)), "Invalid account identity.") << provider;
  }
  EXPECT_EQ(accounts.list().value().size(), 2U);
}

TEST_F(AccountStore, NamesCountsAndTombstones) {
  auto accounts = store();
  const auto first = accounts.add("codex", new_uuid_v4(), "", std::nullopt).value();
  ASSERT_TRUE(accounts.begin_removal(first.id));
  ASSERT_TRUE(accounts.finish_removal(first.id));
  // The tombstone keeps its number: the next default name is "Account 3".
  EXPECT_EQ(accounts.add("codex", new_uuid_v4(), " ", std::nullopt).value().name, "Account 3");
  // substr(6) drops "codex~" and leaves the request, so this repeats the removed setup.
  EXPECT_EQ(store_outcome(accounts.add("codex", first.id.substr(6), "", std::nullopt)),
            "This setup was removed. Start Add account again.");
  EXPECT_EQ(store_outcome(accounts.get(first.id)), "This account was removed. Choose an account in Models.");
  EXPECT_TRUE(accounts.finish_removal(first.id));  // a tombstone: nothing to do
  EXPECT_TRUE(accounts.finish_removal("codex~" + new_uuid_v4()));

  const std::string eighty(80, 'n');
  auto second = accounts.list().value().front();
  EXPECT_EQ(accounts.rename(second.id, eighty).value().name, eighty);
  EXPECT_EQ(store_outcome(accounts.rename(second.id, eighty + "n")), "Use a name of 1 to 80 characters.");
  EXPECT_EQ(store_outcome(accounts.rename(second.id, "   ")), "Use a name of 1 to 80 characters.");
  EXPECT_EQ(store_outcome(accounts.add("codex", new_uuid_v4(), eighty + "n", std::nullopt)), "Use a name of 1 to 80 characters.");

  // 32 accounts that are not removed, and no more; the tombstone does not count.
  while (accounts.list().value().size() < kMaxModelAccounts) ASSERT_TRUE(accounts.add("claude", new_uuid_v4(), "", std::nullopt));
  // One codex and 31 claude accounts fill the limit, which all providers share.
  EXPECT_EQ(store_outcome(accounts.add("claude", new_uuid_v4(), "", std::nullopt)), "Remove an account before adding another.");
}

TEST_F(AccountStore, SignInChecksTheSnapshotAndTheIdentity) {
  auto accounts = store();
  const auto account = accounts.add("claude", new_uuid_v4(), "", std::nullopt).value();
  auto signed_in = accounts.finish_sign_in(account, "Me@Example.com");
  ASSERT_TRUE(signed_in);
  EXPECT_EQ(signed_in->state, AccountState::active);
  EXPECT_EQ(signed_in->name, "Me@Example.com");  // the default name gave way
  // The snapshot still fits, since finish_sign_in() does not raise the revision. The identity
  // matches without regard to case, and the new spelling is the one kept.
  EXPECT_EQ(accounts.finish_sign_in(account, "me@example.COM").value().identity, "me@example.COM");
  EXPECT_EQ(store_outcome(accounts.finish_sign_in(account, "other@example.com")),
            "That is a different account. Add it with Add account.");
  EXPECT_EQ(store_outcome(accounts.finish_sign_in(account, std::nullopt)),
            "Could not verify this account. Try signing in again.");

  const auto reconnecting = accounts.begin_reconnect(account.id).value();
  EXPECT_EQ(reconnecting.revision, account.revision + 1);
  // The snapshot has revision 1 and the record 2, so the old sign-in is refused although the
  // identity is right.
  EXPECT_EQ(store_outcome(accounts.finish_sign_in(account, "me@example.com")), "This sign-in is no longer active.");
  EXPECT_EQ(accounts.account_key(account.id).value(), std::nullopt);
  ASSERT_TRUE(accounts.save_key(account.id, "k"));
  // The first save_key() made the account active, so the second one fails on the state, not on a
  // use in progress.
  EXPECT_EQ(store_outcome(accounts.save_key(account.id, "k")), "This account is busy. Try again when its request finishes.");
  EXPECT_EQ(store_outcome(accounts.finish_removal(account.id)), "Stop account access before removing it.");
  ASSERT_TRUE(accounts.begin_removal(account.id));
  EXPECT_EQ(store_outcome(accounts.begin_reconnect(account.id)), "Finish removing this account first.");
}

TEST_F(AccountStore, AHomeReplacedByALinkIsNotFollowed) {
  auto accounts = store();
  const auto account = accounts.add("openai", new_uuid_v4(), "", "sk-key").value();
  const auto home = accounts.account_home(account.id).value();
  const auto target = dir_ / "elsewhere";
  std::filesystem::create_directories(target);
  std::ofstream(target / "keep.txt") << "kept";
  std::filesystem::remove_all(home);
  std::filesystem::create_directory_symlink(target, home);

  EXPECT_EQ(store_outcome(accounts.account_home(account.id)), "The account folder is a link.");
  ASSERT_TRUE(accounts.begin_removal(account.id));
  EXPECT_EQ(store_outcome(accounts.finish_removal(account.id)), "The account folder is a link.");
  EXPECT_TRUE(std::filesystem::exists(target / "keep.txt"));
  // The refusal came before the record was marked removed, so get() still finds it and the removal
  // can be tried again.
  EXPECT_EQ(accounts.get(account.id).value().state, AccountState::removing);
}

TEST_F(AccountStore, RefusesListsItCannotTrust) {
  const std::string id = "claude~1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  const auto record = [&](std::string extra) {
    return R"({"id":")" + id + R"(","provider":"claude","name":"n")" + extra + "}";
  };
  // The two revisions sit at kMaxRevision itself and one above it. The empty file is refused,
  // while a missing one would read as an empty list.
  const struct {
    const char* name;
    std::string list;
    std::string outcome;
  } cases[] = {
      {"revision too high", "[" + record(R"(,"revision":18446744073709551613)") + "]", "Duplicate model account record."},
      {"highest revision", "[" + record(R"(,"revision":18446744073709551612)") + "]", "ok"},
      {"one id twice", "[" + record("") + "," + record("") + "]", "Duplicate model account record."},
      {"an unknown key", "[" + record(R"(,"colour":"blue")") + "]", "ok"},
      {"a bad id", R"([{"id":"claude~x","provider":"claude","name":"n"}])", "Invalid account identity."},
      {"empty file", "", "Could not read model accounts."},
      {"not an array", "{}", "Could not read model accounts."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_list(c.list);
    EXPECT_EQ(store_outcome(store().list()), c.outcome);
    // A change must fail on the same list with the same message and leave the file byte for byte
    // as it was, because load() fails before add() can save.
    if (c.outcome != "ok") {
      EXPECT_EQ(store_outcome(store().add("claude", new_uuid_v4(), "", std::nullopt)), c.outcome);
      EXPECT_EQ(qiv::testing::read_file(list_path()), c.list);
    }
  }
  write_list("[" + record("") + "]");
  // A record without revision and state reads as revision 0 and active.
  const auto read = store().get(id).value();
  EXPECT_EQ(read.revision, 0U);
  EXPECT_EQ(read.state, AccountState::active);
}

// Adds from two store objects at once: every account stays in the list.
TEST_F(AccountStore, ChangesAtOnceLoseNothing) {
  // Each thread has its own store object, and the two share a mutex through folder_lock(). Without
  // locking, both could load the same list and the later save would drop the other's account. 2 x
  // 12 = 24 stays under the limit.
  const auto adder = [this] {
    auto accounts = store();
    for (int i = 0; i < 12; ++i) EXPECT_TRUE(accounts.add("claude", new_uuid_v4(), "", std::nullopt));
  };
  std::thread a(adder);
  std::thread b(adder);
  a.join();
  b.join();
  EXPECT_EQ(store().list().value().size(), 24U);
}

TEST_F(AccountStore, AFailedSaveLeavesTheListAsItWas) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only folder";
  auto accounts = store();
  ASSERT_TRUE(accounts.add("claude", new_uuid_v4(), "", std::nullopt));
  const std::string before = qiv::testing::read_file(list_path());
  // Mode 0500 still lets the list be read, but no file can be made or renamed in the folder, so
  // the change fails.
  ASSERT_EQ(::chmod(accounts.folder().c_str(), 0500), 0);
  EXPECT_FALSE(accounts.rename(accounts.list().value().front().id, "New"));
  ::chmod(accounts.folder().c_str(), 0700);
  EXPECT_EQ(qiv::testing::read_file(list_path()), before);
}

}  // namespace
}  // namespace qiv::connect
