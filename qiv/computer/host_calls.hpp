// What the host, the desktop window and the page's resource operations ask
// of the Computer state: its status, the on switch, Stop, the review and
// acknowledgement of a message block, the app the person came from and the
// newest picture of an app. All are quick; none waits on an app.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/computer/hazard.hpp"
#include "qiv/computer/records.hpp"
#include "qiv/core/json.hpp"

namespace qiv::computer {

class ComputerState;

inline constexpr std::string_view kNoComputer = "this app does not use the computer";

struct MessageRecoveryReview {
  std::string app;
  HazardKind kind = HazardKind::draft_present;
  std::string token;
};
Json review_to_json(const MessageRecoveryReview& review);

struct ComputerContext {
  bool on = false;
  std::optional<std::string> app;
  bool allowed = true;
  std::optional<std::string> permission_help;
  bool sample_failed = false;
};
Json context_to_json(const ComputerContext& context);

struct NewestPicture {
  std::vector<std::uint8_t> png;
  Frame frame;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

std::optional<HazardStatus> hazard_status(ComputerState& state);
// The front app that is not this program, remembered for computer.active_window.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> remember_front_app(ComputerState& state);
[[nodiscard]] std::expected<MessageRecoveryReview, std::string> message_review_prepare(ComputerState& state);
[[nodiscard]] std::expected<HazardStatus, std::string> message_review_acknowledge(ComputerState& state,
                                                                                  std::string_view token);
// Keeps the choice in the settings file before the flag changes; turning off
// also stops whoever holds the Computer.
[[nodiscard]] std::expected<void, std::string> computer_set_on(ComputerState& state, bool on);
ComputerContext computer_context_read(ComputerState& state);
std::optional<NewestPicture> app_picture_read(ComputerState& state, std::string_view app);
// The person takes the computer back; answers whom from.
std::optional<std::string> stop_computer_use(ComputerState& state);

// The page's hazard value: null, {"error": ...} or {kind, app}.
Json page_hazard_value(ComputerState& state);

}  // namespace qiv::computer
