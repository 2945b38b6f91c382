/*
 * Tests the capture at three levels: the parser on fixed strings, real shells started with a
 * prepared home directory, and the sharing of one capture between threads with a fake capture
 * function. Several tests change the process's own environment variables, which the shells they
 * start inherit, so these tests must not run at the same time within one process.
 */
#include "qiv/proc/shell.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <latch>
#include <thread>

#include "qiv/testing/log_capture.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::proc {
namespace {

using namespace std::chrono_literals;

// Goes through the whole list so that the last pair of a name wins, the rule Environment itself
// follows.
std::optional<std::string> value_of(const Environment& env, std::string_view name) {
  std::optional<std::string> found;
  for (const auto& [k, v] : env) {
    if (k == name) found = v;
  }
  return found;
}

// A temporary HOME whose start-up files (every shell's) run `script`.
class ShellHome {
 public:
  explicit ShellHome(const std::string& script) {
    // Shells differ in which of these they read, and one shell may read more than one, so a script
    // can run twice and must bear it.
    for (const char* file : {".profile", ".bash_profile", ".zprofile", ".zshrc", ".bashrc"}) home_.write(file, script);
    const char* old = std::getenv("HOME");
    // Copied, because the setenv that follows may invalidate the pointer getenv gave.
    if (old != nullptr) old_home_ = old;
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("ENV", (home_.path() / ".profile").c_str(), 1);  // dash's interactive file
  }
  // This body runs before home_ is destroyed, so an earlier HOME is back in place by then.
  ~ShellHome() {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    ::unsetenv("ENV");
  }

 private:
  qiv::testing::TempDir home_;
  std::optional<std::string> old_home_;
};

std::vector<std::string> real_shells() {
  std::vector<std::string> out;
  for (const char* shell : {"/bin/bash", "/bin/dash", "/bin/zsh", "/usr/bin/zsh"}) {
    // Shells missing from the machine are left out, so the tests using this list cover whatever is
    // installed.
    if (std::filesystem::exists(shell)) out.emplace_back(shell);
  }
  return out;
}

TEST(ShellEnvironment, TheCaptureCommandIsFixed) {
  EXPECT_EQ(environment_capture_command(), "printf '\\n__QIV_ENV__\\n'; /usr/bin/env -0");
  // 8 for printf, space and quote, 2 for \n, 11 for the marker, 2 for \n, 3 for the closing quote,
  // semicolon and space, and 15 for the env call make 41.
  EXPECT_EQ(environment_capture_command().size(), 41U);
}

TEST(ShellEnvironment, RealShellsGiveTheirLoginEnvironmentPastABannerAndWithoutSecrets) {
  // The banner holds an "=" on purpose: read as an entry, it would yield the name "Welcome A",
  // which the loop below looks for. One secret comes from the profile, the other is inherited from
  // this process.
  ShellHome home("echo 'Welcome A=B banner'\nexport QIV_PROBE=from-profile\nexport QIV_SECRETS_KEY=leaked\n");
  ::setenv("QIV_TOKEN", "program-secret", 1);
  const auto shells = real_shells();
  // Without a shell the loop would check nothing and still pass.
  ASSERT_FALSE(shells.empty());
  for (const auto& shell : shells) {
    const auto env = capture_login_environment(shell, 10s);
    ASSERT_TRUE(env) << shell;
    EXPECT_EQ(value_of(*env, "QIV_PROBE"), "from-profile") << shell;
    EXPECT_TRUE(value_of(*env, "PATH")) << shell;
    for (const char* gone : {"QIV_SECRETS_KEY", "QIV_TOKEN", "_", "PWD", "SHLVL", "OLDPWD", "Welcome A"}) {
      EXPECT_FALSE(value_of(*env, gone)) << shell << " " << gone;
    }
  }
  ::unsetenv("QIV_TOKEN");
}

TEST(ShellEnvironment, AShellThatHangsIsKilledAndTheProgramsOwnEnvironmentServesWithoutSecrets) {
  ShellHome home("sleep 600\n");
  ::setenv("QIV_OWN_MARK", "own", 1);
  ::setenv("QIV_CLIENT_SECRET", "never", 1);
  qiv::testing::LogCapture log("warn");
  // The start-up file sleeps for 600 seconds, so the 300 ms limit is what ends this capture.
  ShellEnvironment shell("/bin/bash", capture_login_environment, 300ms);
  // A default stop token can't be stopped, so this call waits for the fallback. The warning is
  // logged before the result is published and is therefore there to be read below.
  const auto env = shell.environment({});
  ASSERT_TRUE(env);
  EXPECT_EQ(value_of(*env, "QIV_OWN_MARK"), "own");
  EXPECT_FALSE(value_of(*env, "QIV_CLIENT_SECRET"));
  EXPECT_NE(log.text().find("could not read the environment of /bin/bash; processes get QIV's own"),
            std::string::npos)
      << log.text();
  ::unsetenv("QIV_OWN_MARK");
  ::unsetenv("QIV_CLIENT_SECRET");
}

TEST(ShellEnvironment, OutputIsReadAfterTheFirstMarker) {
  using namespace std::string_literals;
  struct Case {
    std::string output;
    std::optional<Environment> env;
  };
  // The s suffix keeps the NUL bytes inside the strings. In the second case a repeated marker is
  // no new start but part of the next name. The last case has no final NUL, yet its entry counts,
  // and its invalid byte becomes U+FFFD, the bytes EF BF BD.
  const Case cases[] = {
      {"banner x=y\n\n__QIV_ENV__\nPATH=/bin\0A=b=c\0=x\0nothing\0_=1\0PWD=/\0SHLVL=2\0OLDPWD=/\0"s,
       Environment{{"PATH", "/bin"}, {"A", "b=c"}}},
      {"\n__QIV_ENV__\nPATH=/a\0\n__QIV_ENV__\nB=2\0"s, Environment{{"PATH", "/a"}, {"\n__QIV_ENV__\nB", "2"}}},
      {"no marker PATH=/bin\0"s, std::nullopt},
      {"\n__QIV_ENV__\nA=1\0"s, std::nullopt},  // no PATH
      {"\n__QIV_ENV__\n"s, std::nullopt},
      {"\n__QIV_ENV__\nPATH=/bin\0V=\xff"s, Environment{{"PATH", "/bin"}, {"V", "\xef\xbf\xbd"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_environment_output(c.output), c.env) << c.output;
}

TEST(ShellEnvironment, TwoCallersStartOneCaptureAndForgetCapturesAnew) {
  std::atomic<int> captures{0};
  std::latch release(1);
  // The fake blocks until the latch opens, which holds the capture in progress for as long as the
  // test needs. The running count goes into PATH, so a result tells which capture made it: /p1,
  // then /p2.
  ShellEnvironment shell("/bin/sh", [&](const std::filesystem::path&, std::chrono::milliseconds) {
    ++captures;
    release.wait();
    return std::optional<Environment>(Environment{{"PATH", "/p" + std::to_string(captures.load())}});
  });
  std::optional<Environment> first;
  std::optional<Environment> second;
  std::thread a([&] { first = shell.environment({}); });
  std::thread b([&] { second = shell.environment({}); });
  // Both wait for the one capture; a third caller that gives up gets nothing.
  std::stop_source gave_up;
  gave_up.request_stop();
  // The latch is still closed, so no capture can have finished and the requested stop decides the
  // outcome. This holds in whatever order the three callers arrive, even if this one starts the
  // capture.
  EXPECT_FALSE(shell.environment(gave_up.get_token()));
  release.count_down();
  // The joins come before the results are read, since the threads write them.
  a.join();
  b.join();
  EXPECT_EQ(captures.load(), 1);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  shell.forget();
  // The latch stays open once counted down, so the second capture runs straight through.
  const auto again = shell.environment({});
  EXPECT_EQ(captures.load(), 2);
  ASSERT_TRUE(again);
  EXPECT_EQ(value_of(*again, "PATH"), "/p2");
}

TEST(ShellEnvironment, TheShellComesFromShellWhenItIsAbsolute) {
  struct Case {
    const char* value;  // null: unset
    const char* shell;
  };
  const Case cases[] = {{"/bin/zsh", "/bin/zsh"}, {"bash", "/bin/sh"}, {"", "/bin/sh"}, {nullptr, "/bin/sh"}};
  const char* old = std::getenv("SHELL");
  const std::optional<std::string> kept = old ? std::optional<std::string>(old) : std::nullopt;
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("SHELL", c.value, 1);
    } else {
      ::unsetenv("SHELL");
    }
    EXPECT_EQ(shell_from_environment(), c.shell);
  }
  // If SHELL was unset at first, nothing is needed: the last case has just unset it.
  if (kept) ::setenv("SHELL", kept->c_str(), 1);
}

}  // namespace
}  // namespace qiv::proc
