// The session commands' tests' fixture: an interaction on a real engine over
// a temporary store and the mock model, with a context previewer the test
// steers, and the commands' answers read as the page receives them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/interact/interaction/approval_route.hpp"
#include "qiv/interact/interaction/engine.hpp"
#include "qiv/interact/interaction/runtime_test_support.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::interact::testing {

class SessionCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // The reply's JSON, or "error <text>" as the entry would show it.
  std::string line(std::string_view word, std::string_view args = "");
  Json reply(std::string_view word, std::string_view args = "");
  // The "label=value" lines of the reply's fields blocks.
  static std::string fields(const Json& r);
  // A turn with these events as the engine's newest.
  void add_turn(std::vector<Timed> events, bool live = false);
  static Timed model_call(std::uint32_t prompt, std::uint32_t completion, bool measured, std::uint32_t cached = 0);

  qiv::testing::TempDir dir_;
  sdk::AgentRuntime runtime_{runtime_in(dir_.path() / "ws")};
  std::shared_ptr<ApprovalRoute> route_ = ApprovalRoute::open().first;
  std::unique_ptr<Interaction> engine_;
  std::vector<std::string> previewed_;
  std::optional<std::string> preview_error_;
};

}  // namespace qiv::interact::testing
