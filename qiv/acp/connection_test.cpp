/*
 * Feeds the standard error reader through a real pipe and checks how much of a long stream it
 * keeps, then pins the wording of the stage texts, without starting a connector.
 */
#include "qiv/acp/connection.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "qiv/core/limited_stop.hpp"

namespace qiv::acp {
namespace {

TEST(StderrTail, KeepsTheEndOfALongStreamWithinItsBound) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto tail = stderr_tail_start(FileHandle(fds[0]));
  std::string said;
  // 10,000 bytes is well over kStderrKeepOver, so the tail has to cut.
  for (int i = 0; i < 10'000; ++i) said += static_cast<char>('a' + i % 26);
  ASSERT_TRUE(write_all(fds[1], said));
  ::close(fds[1]);
  // The tail ends only with its stream, so the write end is closed before this wait; the limit
  // turns a hang into a failure.
  LimitedStop wait(std::stop_token{}, std::chrono::seconds(30));
  auto text = tail->wait(wait.token());
  ASSERT_TRUE(text) << "the tail did not end with its stream";
  // The exact length depends on how the reads fall, so only the range is checked.
  EXPECT_GE(text->size(), kStderrKeptBytes);
  EXPECT_LE(text->size(), kStderrKeepOver);
  EXPECT_TRUE(said.ends_with(*text));
}

TEST(StageForMethod, NamesEachRequestsStage) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"initialize", "starting"},
      {"session/new", "opening its session"},
      {"session/load", "loading its earlier session"},
      {"session/prompt", "working"},
      {"session/set_mode", "setting the mode that asks before a change"},
      {"session/set_config_option", "choosing its model"},
      {"session/cancel", "talking to it"},
  };
  for (const auto& [method, stage] : cases) EXPECT_EQ(stage_for_method(method), stage) << method;
}

}  // namespace
}  // namespace qiv::acp
