// The settings and limits of the tools' sign-in and status children: the
// addresses the pinned tools print, and every time limit, so tests can
// shorten them and move an injected clock.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "qiv/core/clock.hpp"
#include "qiv/model/settings.hpp"
#include "qiv/os/process_group.hpp"

namespace qiv::connect {

struct SignInSettings {
  // Where `claude auth login --claudeai` sends the person, and the page that
  // shows the code they paste back.
  std::string claude_sign_in_host = "claude.com";
  std::string claude_code_callback = "https://platform.claude.com/oauth/code/callback";
  // The page `codex login --device-auth` names for its one-time code.
  std::string codex_device_page = "https://auth.openai.com/codex/device";
  // The `authMethod` by which `claude auth status` marks a subscription.
  std::string claude_subscription_method = "claude.ai";

  std::chrono::nanoseconds attempt_lifetime = std::chrono::seconds(600);
  std::chrono::nanoseconds prompt_limit = std::chrono::seconds(15);
  std::chrono::nanoseconds visible_wait = std::chrono::seconds(16);
  std::chrono::nanoseconds cancel_wait = std::chrono::seconds(5);
  std::chrono::nanoseconds status_limit = std::chrono::seconds(5);
  std::chrono::nanoseconds status_fresh = std::chrono::seconds(5);
  std::chrono::nanoseconds retention = std::chrono::seconds(60);
  std::chrono::nanoseconds status_collect = std::chrono::milliseconds(250);

  // Monotonic time and the wall clock of expiries and cache ages.
  std::shared_ptr<const Clock> clock = system_clock();
  // Where cli_tool_locate looks (QIV_CLAUDE_BIN, PATH, ...); none: the
  // program's environment.
  std::shared_ptr<const model::Environment> env{};
  // Whether a child's group still has a live member; none: the /proc scan.
  os::GroupEmptyCheck group_empty{};
};

}  // namespace qiv::connect
