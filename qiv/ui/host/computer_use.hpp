// The host's side of the Computer: what the page's rows, the greeting, the
// resource operation `computer_picture` and the window's controls ask of the
// runtime's Computer state. A runtime without one has no ComputerUse at all,
// and every caller gives its own answer for that case.
//
//   auto use = ComputerUse::of(runtime.computer);          // nullptr without a state
//   Json hazard = use->hazard_value();                      // the greeting's computer_hazard
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/computer/host_calls.hpp"
#include "qiv/core/json.hpp"
#include "qiv/ui/error.hpp"

namespace qiv::computer {
class ComputerState;
}

namespace qiv::ui {

class ComputerUse {
 public:
  explicit ComputerUse(std::shared_ptr<computer::ComputerState> state) : state_(std::move(state)) {}
  static std::shared_ptr<ComputerUse> of(std::shared_ptr<computer::ComputerState> state);

  const std::shared_ptr<computer::ComputerState>& state() const { return state_; }

  // The greeting's computer_hazard: a failed safety load {"error": text},
  // then null or {kind, app}.
  Json hazard_value() const;
  // Who holds the Computer: null, or {owner, who, session}.
  Json view() const;
  Json context() const;
  [[nodiscard]] std::expected<Json, UiError> review();
  // Needs the person's explicit `accepted_unverified` true before anything is read.
  [[nodiscard]] std::expected<Json, UiError> acknowledge(const Json& params);
  // {"stopped": the owner that held the Computer, or null}.
  Json stop();
  [[nodiscard]] std::expected<Json, UiError> check(std::stop_token stop);
  std::optional<computer::NewestPicture> picture(std::string_view app) const;
  // Turns the Computer on or off where its state keeps the choice; after
  // turning on, asks the platform for access when it lacks it.
  // The Computer's own errors are refusals, in its words.
  [[nodiscard]] std::expected<void, UiError> turn(std::string_view id, bool on);

 private:
  std::shared_ptr<computer::ComputerState> state_;
};

// capability_turn's switch: only "computer", only with a Computer (none:
// this runtime has none) whose state keeps the choice.
[[nodiscard]] std::expected<void, UiError> computer_switch(ComputerUse* computer, std::string_view id, bool on);

// The computer user status of a holder's owner text: {owner, who, session},
// "session:{id}" being QIV's own chat.
Json computer_user_json(const std::optional<std::string>& owner);

}  // namespace qiv::ui
