/*
 * Checks the remote commands against the program's real parser and token command, so that both
 * sides of the exchange have to agree. Command lines go through scan_command_line, and tokens made
 * by token_cli_run are read by read_token and looked up in the access file of a temporary home.
 * The last test covers ExecutableBuild: its platform check, its kept digest and its error for an
 * unreadable file.
 */
#include "app/remote_program.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "app/command_line.hpp"
#include "app/token_command.hpp"
#include "qiv/core/digest.hpp"
#include "qiv/os/process.hpp"
#include "qiv/reach/program.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/access/access_file.hpp"

namespace qiv::app {
namespace {

TEST(ThisProgram, PassesReachsChecksAndSpeaksItsOwnCommandLine) {
  const ThisProgram program;
  auto name = reach::RemoteProgram::check(program, 2);
  ASSERT_TRUE(name) << name.error().message;
  EXPECT_EQ(*name, "qiv-desktop");
  auto store = reach::remote_store_check(*program.store_folder(), 6);
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_EQ(*store, ".local/share/dev.dulsa.devirir");
  EXPECT_EQ(program.serve_arguments("/h/.local/state/qiv-desktop/sock/serve.sock"),
            (std::vector<std::string>{"--serve", "unix:/h/.local/state/qiv-desktop/sock/serve.sock", "--tokens"}));

  // Each command line, read as the program's own entry reads it.
  auto serve = scan_command_line(program.serve_arguments("/s/serve.sock"));
  ASSERT_TRUE(serve && std::holds_alternative<CommandLine>(*serve));
  // The parser keeps the "unix:" prefix in the value.
  EXPECT_EQ(std::get<CommandLine>(*serve).serve, "unix:/s/serve.sock");
  EXPECT_TRUE(std::get<CommandLine>(*serve).tokens);
  auto version = scan_command_line(program.version_arguments());
  // The version flag parses to an EarlyExit rather than a CommandLine, so the variant is checked
  // before std::get.
  ASSERT_TRUE(version && std::holds_alternative<EarlyExit>(*version));
  EXPECT_EQ(std::get<EarlyExit>(*version), EarlyExit::version);
  // Ties the prefix that read_version expects to the text the program prints: changing one without
  // the other fails here.
  EXPECT_EQ(program.read_version(std::string(kVersionText) + "\n"), QIV_VERSION);
}

TEST(ThisProgram, ReadsWhatItsCommandsPrint) {
  const ThisProgram program;
  struct Case {
    std::string_view output;
    std::optional<std::string> version;
  };
  // Spaces around the line are accepted. Refused are a prefix with no version, another program's
  // name, two lines, and empty output.
  const Case versions[] = {
      {"qiv-desktop 1.2.3\n", "1.2.3"},
      {"  qiv-desktop 1.2.3  ", "1.2.3"},
      {"qiv-desktop \n", std::nullopt},
      {"other 1.2.3\n", std::nullopt},
      {"qiv-desktop 1\nqiv-desktop 2\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : versions) EXPECT_EQ(program.read_version(c.output), c.version) << c.output;

  // The token `token create` really prints is the one the access file takes.
  qiv::testing::TempDir home;
  // The lookup reports every variable as unset, so the result does not depend on the environment
  // the tests run in.
  const auto made = token_cli_run(home.path(), {"create", "qiv-1a2b3c4d"}, [](std::string_view) {
    return std::optional<std::string>();
  });
  ASSERT_EQ(made.kind, TokenCommandOutcome::Kind::output) << made.text;
  const auto token = program.read_token(made.text);
  ASSERT_TRUE(token) << made.text;
  ui::AccessFile access(home / "access.json");
  EXPECT_TRUE(access.lookup_scoped(*token, ui::CredentialScope::owner));
  // In order: no output, a blank first line, the prefix alone, the reply of another command, and a
  // space inside the token.
  for (std::string_view refused : {"", "\n", "qiv_\n", "revoked `x`\n", "qiv_a b\n"}) {
    EXPECT_FALSE(program.read_token(refused)) << refused;
  }
}

// The token `token create` makes when run with the program's environment,
// as the set-up runs it there, is the link of a computer; one made by hand
// for a script is not, and a variable that asks for anything else is refused.
TEST(ThisProgram, ItsSetUpsTokenIsAComputersLinkAndOneMadeByHandIsNot) {
  const ThisProgram program;
  qiv::testing::TempDir home;
  const auto environment = program.environment();
  const auto with = [](std::vector<std::pair<std::string, std::string>> pairs) -> EnvLookup {
    // The lookup owns its pairs, so it stays valid after the argument passed to with is gone.
    return [pairs = std::move(pairs)](std::string_view name) -> std::optional<std::string> {
      for (const auto& [variable, value] : pairs) {
        if (variable == name) return value;
      }
      return std::nullopt;
    };
  };
  // Opened before any token exists, so the lookups below also show that entries written later by
  // token_cli_run are seen.
  ui::AccessFile access(home / "access.json");
  // The first case uses the environment ThisProgram supplies, the second has no variable at all,
  // and the third shows that an empty value counts as unset.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    bool computer;
  } made[] = {
      {"qiv-1a2b3c4d", environment, true},
      {"script", {}, false},
      {"blank", {{"QIV_TOKEN_FOR", ""}}, false},
  };
  for (const auto& c : made) {
    const auto outcome = token_cli_run(home.path(), {"create", c.name}, with(c.env));
    ASSERT_EQ(outcome.kind, TokenCommandOutcome::Kind::output) << outcome.text;
    const auto token = program.read_token(outcome.text);
    ASSERT_TRUE(token) << outcome.text;
    const auto info = access.lookup_scoped(*token, ui::CredentialScope::owner);
    ASSERT_TRUE(info) << c.name;
    EXPECT_EQ(info->computer, c.computer) << c.name;
    EXPECT_FALSE(info->browser) << c.name;
  }
  // "browser" is refused outright instead of falling back to a script's token.
  const auto refused = token_cli_run(home.path(), {"create", "posing"}, with({{"QIV_TOKEN_FOR", "browser"}}));
  EXPECT_EQ(refused.kind, TokenCommandOutcome::Kind::failure);
  EXPECT_EQ(refused.text, "QIV_TOKEN_FOR is `computer` or unset");
  auto names = access.live_entries();
  ASSERT_TRUE(names);
  // The three are the entries from the table; "posing" would have been the fourth.
  EXPECT_EQ(names->size(), 3u) << "the refusal made nothing";

  // The runtime served there carries it too, and hands it to none of its
  // children (an agent's process, the Terminal), not even one that asks for
  // it: a token the person makes there by hand stays a script's.
  for (const auto& [variable, value] : environment) {
    ::setenv(variable.c_str(), value.c_str(), 1);
    // Three ways the variable could reach a child: inherited by default, passed by name into an
    // otherwise empty environment, and set explicitly. The variable is really set in this process
    // meanwhile, so the first two have something to leak, and it is removed afterwards because
    // later tests share the process.
    const os::Command children[] = {
        {.program = "sh"},
        {.program = "sh", .env_base = os::EnvironmentBase::empty, .env_pass = {variable}},
        {.program = "sh", .env = {{variable, value}}},
    };
    for (const os::Command& child : children) {
      for (const std::string& entry : os::child_environment(child)) {
        // The "=" keeps a longer variable name that merely begins the same way from matching.
        EXPECT_FALSE(entry.starts_with(variable + "=")) << entry;
      }
    }
    ::unsetenv(variable.c_str());
  }
}

TEST(ExecutableBuild, LinuxOnX86OnlyWithTheDigestReadOnce) {
  qiv::testing::TempDir dir;
  const auto file = dir.write("qiv-desktop", "build one");
  ExecutableBuild builds(file, "1.2.3");
  reach::ProbeReport probe;
  probe.os = "linux";
  probe.arch = "x86_64";
  auto build = builds.build_for(probe);
  ASSERT_TRUE(build) << build.error();
  EXPECT_EQ(build->path, file);
  EXPECT_EQ(build->digest, sha256_hex("build one"));
  EXPECT_EQ(build->version, "1.2.3");
  // Read once: a later change of the file is not read again.
  dir.write("qiv-desktop", "build two");
  // The file now holds "build two", yet the digest is still that of "build one", so a replaced
  // executable needs a new ExecutableBuild to be noticed.
  EXPECT_EQ(builds.build_for(probe)->digest, sha256_hex("build one"));

  struct Case {
    std::string os, arch;
  };
  // The first case has the right system and fails on the architecture alone. All three are refused
  // although the digest is already known, because the platform is checked on each call.
  for (const auto& c : {Case{"linux", "aarch64"}, Case{"macos", "aarch64"}, Case{"freebsd", "amd64"}}) {
    probe.os = c.os;
    probe.arch = c.arch;
    auto refused = builds.build_for(probe);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "there is no QIV build for " + c.os + " " + c.arch + " here");
  }

  probe.os = "linux";
  probe.arch = "x86_64";
  // Needs its own object, since builds already has a digest and would not read the file again. The
  // constructor does not open the file, so the error appears only at build_for.
  ExecutableBuild missing(dir / "none", "1.2.3");
  auto unread = missing.build_for(probe);
  ASSERT_FALSE(unread);
  EXPECT_TRUE(unread.error().message.starts_with("Could not read the build ")) << unread.error();
}

}  // namespace
}  // namespace qiv::app
