#include "qiv/connect/signin/child.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "qiv/connect/signin/status.hpp"
#include "qiv/testing/fake_cli_tool.hpp"
#include "qiv/testing/group_members.hpp"

namespace qiv::connect {
namespace {

using namespace std::chrono_literals;
using qiv::testing::FakeCliTool;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto feed = text.find('\n', start);
    out.push_back(text.substr(start, feed - start));
    if (feed == std::string::npos) break;
    start = feed + 1;
  }
  return out;
}

// The tool sees the allow-list and nothing of the program's keys or secrets.
TEST(SignInChild, TheToolSeesOnlyTheAllowListAndDisableUpdates) {
  ::setenv("ANTHROPIC_API_KEY", "sk-ant-api03-held-by-the-program", 1);
  ::setenv("OPENAI_API_KEY", "sk-proj-held-by-the-program", 1);
  ::setenv("QIV_SECRETS_KEY", "0123456789abcdef", 1);
  ::setenv("HTTPS_PROXY", "http://proxy.invalid:3128", 1);
  ::setenv("LANG", "C.UTF-8", 1);
  ::unsetenv("LC_ALL");
  ::unsetenv("SSL_CERT_DIR");
  const auto ran = sign_in_status_run("/usr/bin/env", {}, SignInSettings{});
  for (const char* name : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "QIV_SECRETS_KEY", "HTTPS_PROXY"}) ::unsetenv(name);
  ASSERT_TRUE(ran);
  std::vector<std::string> expected;
  for (const char* name : {"HOME", "PATH", "TMPDIR", "LANG", "LC_ALL", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    if (const char* value = std::getenv(name)) expected.push_back(std::string(name) + "=" + value);
  }
  expected.push_back("DISABLE_UPDATES=1");
  EXPECT_EQ(lines_of(ran->out), expected) << "unset names are absent, not empty";
}

TEST(SignInChild, WhatTheToolLeftRunningEndsWithACleanStop) {
  FakeCliTool tool("claude", "sleep 30 &\necho started");
  auto child = SignInChild::start(sign_in_command(tool.program(), {}));
  ASSERT_TRUE(child) << child.error().message;
  const pid_t group = child->pid();
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (true) {
    auto exited = child->exited();
    ASSERT_TRUE(exited);
    if (*exited) break;
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the script never ended";
    (void)child->read(std::chrono::steady_clock::now() + 25ms, {});
  }
  ASSERT_GT(qiv::testing::live_group_members(group), 0) << "the sleep is still there before the stop";
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(child->stop());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(qiv::testing::live_group_members(group), 0);
}

TEST(SignInChild, AGroupThatCannotBeAskedStopsUncleanly) {
  FakeCliTool tool("codex", "sleep 30");
  const os::GroupEmptyCheck broken = [](const os::ProcessGroup&) -> std::expected<bool, os::ProcessError> {
    return std::unexpected(os::ProcessError{os::ProcessErrorKind::Wait, "no /proc"});
  };
  auto child = SignInChild::start(sign_in_command(tool.program(), {}), broken);
  ASSERT_TRUE(child) << child.error().message;
  const pid_t group = child->pid();
  EXPECT_FALSE(child->stop());
  // The group is still ended and closed: nothing is left running.
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (qiv::testing::live_group_members(group) > 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(qiv::testing::live_group_members(group), 0);
}

}  // namespace
}  // namespace qiv::connect
