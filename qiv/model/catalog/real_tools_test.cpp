// The pinned `claude` and `codex` of qiv/testing/cli_tools, offline, with
// their homes in a fresh folder outside the system's temporary folder
// (under it `codex` prints a warning line before its answer).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

#include "qiv/model/backends/cli_tools.hpp"
#include "qiv/model/catalog/codex_models.hpp"
#include "qiv/model/catalog/status.hpp"
#include "qiv/model/cli/real_tools.hpp"

namespace qiv::model {
namespace {

// A folder of its own below the build folder, removed afterwards.
class BuildFolderHome {
 public:
  BuildFolderHome() {
    const char* binary = std::getenv("QIV_BINARY_DIR");
    std::string pattern = (binary ? std::filesystem::path(binary) : std::filesystem::current_path()).string() +
                          "/catalog-home-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    std::error_code ec;
    std::filesystem::create_directories(path_ / "claude", ec);
    std::filesystem::create_directories(path_ / "codex", ec);
  }
  ~BuildFolderHome() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(RealCliStatus, SignedOutToolsSayHowToSignIn) {
  const auto claude = cli::pinned_tool("claude");
  const auto codex = cli::pinned_tool("codex");
  if (!claude || !codex) GTEST_SKIP() << "the tools of qiv/testing/cli_tools are not installed";
  BuildFolderHome home;
  ASSERT_FALSE(home.path().empty());
  cli::ScopedEnv scoped{{"HOME", home.path().string()},
                        {"CLAUDE_CONFIG_DIR", (home.path() / "claude").string()},
                        {"CODEX_HOME", (home.path() / "codex").string()}};
  const char* path = std::getenv("PATH");
  const MapEnvironment env{{"QIV_CLAUDE_BIN", claude->string()},
                           {"QIV_CODEX_BIN", codex->string()},
                           {"PATH", path ? path : "/usr/bin:/bin"}};
  for (const CliTool tool : {CliTool::claude, CliTool::codex}) {
    SCOPED_TRACE(cli_tool_name(tool));
    const CliState state = cli_status_check(tool, std::nullopt, {}, {.env = &env});
    EXPECT_EQ(state, (CliState{.tool = tool, .detail = "not signed in", .installed = true}));
    const Backend row = cli_provider_descriptor(state, std::nullopt, builtin_cli_options(tool));
    EXPECT_EQ(row.fix, std::string(cli_sign_in_command(tool)));
    EXPECT_EQ(row.step, "sign_in");
  }
  EXPECT_EQ(cli_sign_in_command(CliTool::claude), "claude auth login");
  EXPECT_EQ(cli_sign_in_command(CliTool::codex), "codex login");

  // The real app server started with our arguments lists its models, with
  // efforts, and reads no account.
  const auto models = codex_app_server_models(*codex, std::nullopt, {}, env);
  ASSERT_TRUE(models);
  ASSERT_FALSE(models->empty());
  EXPECT_TRUE(std::ranges::any_of(*models, [](const ModelOption& option) { return !option.efforts.empty(); }));
  EXPECT_EQ(codex_account_email(*codex, std::nullopt, {}, env), std::nullopt);
}

}  // namespace
}  // namespace qiv::model
