#include "qiv/connect/secrets/kept_secrets.hpp"

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "qiv/connect/secrets/secrets_test_support.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::connect {
namespace {

using testing::got;
using testing::NoBus;

bool keyring_session() { return ::getenv("QIV_TEST_KEYRING") != nullptr; }

// A computer without a Secret Service still keeps what is saved: in the
// sealed file of the home folder, where the next run finds it.
TEST(KeptSecrets, WithoutAKeyringKeepsSecretsSealedInTheHome) {
  if (keyring_session()) GTEST_SKIP() << "a keyring is running";
  qiv::testing::TempDir dir;
  NoBus no_bus(dir.path());
  model::MapEnvironment env;
  const auto home = dir / "home";
  {
    KeptSecrets secrets(home, env);
    ASSERT_TRUE(secrets.put("api-key:openai", "sk-kept"));
    EXPECT_EQ(got(secrets, "api-key:openai"), "sk-kept");
    const std::string where = secrets.where();
    EXPECT_TRUE(where.starts_with("No keyring answers on this computer (")) << where;
    EXPECT_TRUE(where.ends_with("): keys are kept sealed in " + (home / "secrets.enc").string() + ".")) << where;
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(home / "secrets.enc"));
  EXPECT_TRUE(std::filesystem::is_regular_file(home / "secrets.key"));

  // The next run: the first thing asked is a lookup.
  KeptSecrets again(home, env);
  EXPECT_EQ(got(again, "api-key:openai"), "sk-kept");
  ASSERT_TRUE(again.remove("api-key:openai"));
  EXPECT_EQ(got(again, "api-key:openai"), "<none>");
}

// A sealed file that this key cannot open is said, not replaced.
TEST(KeptSecrets, WithoutAKeyringASealedFileOfAnotherKeyIsRefused) {
  if (keyring_session()) GTEST_SKIP() << "a keyring is running";
  qiv::testing::TempDir dir;
  NoBus no_bus(dir.path());
  const auto home = dir / "home";
  std::filesystem::create_directories(home);
  {
    model::MapEnvironment env;
    KeptSecrets first(home, env);
    ASSERT_TRUE(first.put("api-key:openai", "sk-kept"));
  }
  std::filesystem::remove(home / "secrets.key");
  model::MapEnvironment env;
  KeptSecrets secrets(home, env);
  auto put = secrets.put("api-key:anthropic", "sk-other");
  ASSERT_FALSE(put);
  EXPECT_NE(put.error().message.find("exists but its key does not"), std::string::npos) << put.error().message;
  EXPECT_FALSE(std::filesystem::exists(home / "secrets.key"));
}

// Where a keyring answers, it keeps the secrets and no file is made.
TEST(KeychainSecrets, KeptSecretsUseAKeyringThatAnswers) {
  if (!keyring_session()) GTEST_SKIP() << "runs in its own keyring session (ctest connect_keyring)";
  qiv::testing::TempDir dir;
  model::MapEnvironment env;
  KeptSecrets secrets(dir / "home", env);
  ASSERT_TRUE(secrets.put("api-key:anthropic", "sk-in-keyring"));
  EXPECT_EQ(got(secrets, "api-key:anthropic"), "sk-in-keyring");
  EXPECT_EQ(secrets.where(), "Keys are kept in the system keyring.");
  EXPECT_FALSE(std::filesystem::exists(dir / "home" / "secrets.enc"));
  ASSERT_TRUE(secrets.remove("api-key:anthropic"));
}

}  // namespace
}  // namespace qiv::connect
