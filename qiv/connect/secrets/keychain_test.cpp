/*
 * Checks the keyring backend against a real keyring, with secret-tool as the second program that
 * reads and writes the same entries, and against a session bus that does not exist.
 * QIV_TEST_KEYRING decides which of those two tests runs and which is skipped. The naming of
 * connection entries needs no keyring and is tested in either case.
 */
#include "qiv/connect/secrets/keychain.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qiv/connect/secrets/secrets_test_support.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::connect {
namespace {

using testing::got;
using testing::stdin_of;

// Set by the ctest entry that runs these tests in their own session bus with
// an unlocked gnome-keyring (scripts/keyring-session).
bool keychain_keyring_session() { return ::getenv("QIV_TEST_KEYRING") != nullptr; }

// Expects exit code 0, so it serves only for calls that must succeed.
std::string secret_tool(const std::vector<std::string>& args, const std::string& input = {}) {
  const auto run = qiv::testing::run_program("/usr/bin/secret-tool", args, stdin_of(input));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return run.out;
}

TEST(KeychainSecrets, KeepsEntriesOtherProgramsRead) {
  if (!keychain_keyring_session()) GTEST_SKIP() << "runs in its own keyring session (ctest connect_keyring)";
  KeychainSecrets secrets;
  const std::string name = "api-key:openai";
  EXPECT_EQ(got(secrets, name), "<none>");
  // Nothing is stored yet: removing an absent name must still be a success.
  EXPECT_TRUE(secrets.remove(name));
  ASSERT_TRUE(secrets.put(name, "sk-first"));
  ASSERT_TRUE(secrets.put(name, "sk-second"));
  EXPECT_EQ(got(secrets, name), "sk-second");
  EXPECT_EQ(secret_tool({"lookup", "service", "qiv", "account", name}), "sk-second");

  // The other direction: an entry written by another program under the same two attributes, with a
  // label of its own, is found by get.
  secret_tool({"store", "--label=other", "service", "qiv", "account", "model-account:openai~1"}, "stored by hand");
  EXPECT_EQ(got(secrets, "model-account:openai~1"), "stored by hand");

  ASSERT_TRUE(secrets.remove(name));
  EXPECT_EQ(got(secrets, name), "<none>");
  // Run directly and not through secret_tool, because the lookup of a removed entry has to fail.
  const auto gone = qiv::testing::run_program("/usr/bin/secret-tool", {"lookup", "service", "qiv", "account", name});
  EXPECT_NE(gone.exit_code, 0);
}

// Without a session bus every operation fails with the store's own text.
TEST(KeychainSecrets, WithoutABusSaysSo) {
  if (keychain_keyring_session()) GTEST_SKIP() << "a keyring is running";
  qiv::testing::TempDir dir;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
  KeychainSecrets secrets;
  auto read = secrets.get("api-key:openai");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, ConnectErrorKind::Secrets);
  EXPECT_TRUE(read.error().message.starts_with("secret store: ")) << read.error().message;
  // Longer than the prefix alone: the keyring's own reason must follow it.
  EXPECT_GT(read.error().message.size(), std::string_view("secret store: ").size());
  auto put = secrets.put("api-key:openai", "sk");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind, ConnectErrorKind::Secrets);
}

TEST(ConnectionTokenEntry, NamesTheHomeByItsCanonicalPath) {
  qiv::testing::TempDir dir;
  const auto home = dir / "home";
  std::filesystem::create_directories(home);
  const auto real = std::filesystem::canonical(home);
  // The expected digest comes from sha256sum and not from the code under test. The path is handed
  // over as $0, so the shell does not interpret it, and printf adds no newline, which would change
  // the digest.
  const auto digest = qiv::testing::run_program("/bin/sh", {"-c", "printf %s \"$0\" | sha256sum", real.string()});
  ASSERT_EQ(digest.exit_code, 0);
  const std::string expected = "qiv-devirir.connection." + digest.out.substr(0, 16);

  EXPECT_EQ(connection_token_entry(home, std::nullopt), expected);
  EXPECT_EQ(connection_token_entry(home, dir / "elsewhere"), expected);
  // The default home is spelled in a roundabout way, yet names the same folder, so the short name
  // is due.
  EXPECT_EQ(connection_token_entry(home, home / "." / ".." / "home"), "qiv-devirir.connection");

  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const auto relative = connection_token_entry("home", std::nullopt);
  const auto dotted = connection_token_entry("./home/", std::nullopt);
  // The working directory belongs to the whole process, so it is put back before the results are
  // checked and before the temporary folder goes away.
  std::filesystem::current_path(cwd);
  EXPECT_EQ(relative, expected);
  EXPECT_EQ(dotted, expected);
}

}  // namespace
}  // namespace qiv::connect
