// The Computer as a capability an agent acquires with acquire_capability and
// the need "computer", the tool provider a runtime with a Computer state
// registers, and the two texts the turn asks of it: the line that tells the
// model how to get the Computer while it is off, and whether a stated need
// calls for it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/runtime/engine/acquire.hpp"
#include "qiv/runtime/engine/adapter.hpp"

namespace qiv::computer {

class ComputerState;

inline constexpr std::string_view kComputerHint =
    "Off until the person turns it on. When the task needs it, call acquire_capability with its name; the person "
    "allows it in a click:\n- computer: use the apps on this computer (open one, read its window, click and type in "
    "it). When the person names an app, use the app, not its website";

// The hint while the Computer is off; none while it is on.
std::optional<std::string_view> computer_capability_prompt(bool on);

// Whether the text asks for the person's own applications: a word (a run of
// letters, digits, "." and "*", lower-cased) that is app, apps, native,
// screen, devirir, computer, application or applications, or that is at
// least 9 characters and begins with "computer.".
bool computer_capability_wanted(std::string_view text);

class ComputerCapability final : public runtime::CapabilitySource {
 public:
  ComputerCapability(std::string owner, std::shared_ptr<ComputerState> state)
      : owner_(std::move(owner)), state_(std::move(state)) {}

  std::string find(std::string_view name, std::stop_token stop) override;
  std::string propose(std::string_view name, std::stop_token stop) override;
  // Turns the Computer on when the person allowed it and the platform lets
  // the program use apps; the new tool source is the turn's.
  runtime::AcquireOutcome acquire(std::string_view name, bool allowed, std::stop_token stop) override;
  bool has_connectable() const override;
  std::optional<std::string> connectable_note() const override;
  bool knows(std::string_view name) const override;
  bool asks_first(std::string_view name) const override { return knows(name); }

 private:
  std::string owner_;
  std::shared_ptr<ComputerState> state_;
};

// What a runtime holding a Computer state registers: tool sources (the
// unowned one lists the actions always, an owner's only while on) and the
// capability, offered only where the state keeps the on/off choice.
class ComputerProvider {
 public:
  explicit ComputerProvider(std::shared_ptr<ComputerState> state) : state_(std::move(state)) {}

  std::shared_ptr<runtime::ToolAdapter> unowned_source() const;
  std::shared_ptr<runtime::ToolAdapter> source_for(std::string_view owner) const;
  std::shared_ptr<runtime::CapabilitySource> capability_for(std::string_view owner) const;
  const std::shared_ptr<ComputerState>& state() const { return state_; }

 private:
  std::shared_ptr<ComputerState> state_;
};

}  // namespace qiv::computer
