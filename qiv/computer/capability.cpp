#include "qiv/computer/capability.hpp"

#include <array>

#include "qiv/computer/gate.hpp"
#include "qiv/computer/host_calls.hpp"
#include "qiv/computer/state.hpp"
#include "qiv/computer/tool_source.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/runtime/harness/turn_text.hpp"

namespace qiv::computer {

namespace {

bool is_computer_word(std::string_view word) {
  static constexpr std::array<std::string_view, 8> kWords = {"app",    "apps",     "native",      "screen",
                                                             "devirir", "computer", "application", "applications"};
  for (auto w : kWords) {
    if (word == w) return true;
  }
  return utf8::char_count(word) >= 9 && word.starts_with("computer.");
}

constexpr std::string_view kOnMessage = "The Computer is on. Its tools are ready to call: computer.*.";

}  // namespace

std::optional<std::string_view> computer_capability_prompt(bool on) {
  if (on) return std::nullopt;
  return kComputerHint;
}

bool computer_capability_wanted(std::string_view text) {
  const std::string lower = to_lower_full(text);
  const std::string_view view = lower;
  std::size_t start = 0;
  bool in_word = false;
  bool found = false;
  auto end_word = [&](std::size_t end) {
    if (in_word && is_computer_word(view.substr(start, end - start))) found = true;
    in_word = false;
  };
  utf8::for_each_char(view, [&](const utf8::Char& c) {
    const bool part = c.cp == U'.' || c.cp == U'*' || runtime::harness::turn_text::is_alnum(c.cp);
    if (part && !in_word) {
      start = c.offset;
      in_word = true;
    } else if (!part) {
      end_word(c.offset);
    }
    return !found;
  });
  if (!found) end_word(view.size());
  return found;
}

std::string ComputerCapability::find(std::string_view, std::stop_token) {
  if (state_->on()) return "The Computer is on: its tools are computer.*";
  return "The Computer (use the apps on this computer) is off. acquire_capability with need \"computer\" asks the "
         "person to turn it on.";
}

std::string ComputerCapability::propose(std::string_view, std::stop_token) {
  return "Turning on the Computer lets you open the apps on this computer, read their windows, click and type in "
         "them. The person allows it once, and still allows each step.";
}

runtime::AcquireOutcome ComputerCapability::acquire(std::string_view, bool allowed, std::stop_token stop) {
  auto granted = [&] {
    return runtime::AcquireOutcome{std::string(kOnMessage), {std::make_shared<ComputerToolSource>(owner_, state_, false)},
                                   true};
  };
  if (state_->on()) return granted();
  if (!allowed) {
    return {"The person did not turn on the Computer. Do what you can without it and say what is missing.", {}, false};
  }
  if (auto waited = permission_wait(*state_, stop); !waited) {
    return {"The Computer stays off: " + waited.error() + " Tell the person, then do what you can without it.", {},
            false};
  }
  if (auto on = computer_set_on(*state_, true); !on) return {"The Computer could not be turned on: " + on.error(), {}, false};
  return granted();
}

bool ComputerCapability::has_connectable() const { return !state_->on(); }

std::optional<std::string> ComputerCapability::connectable_note() const {
  auto prompt = computer_capability_prompt(state_->on());
  if (!prompt) return std::nullopt;
  return std::string(*prompt);
}

bool ComputerCapability::knows(std::string_view name) const {
  return to_lower_full(trim_unicode_whitespace(name)) == "computer";
}

std::shared_ptr<runtime::ToolAdapter> ComputerProvider::unowned_source() const {
  return std::make_shared<ComputerToolSource>("", state_, true);
}

std::shared_ptr<runtime::ToolAdapter> ComputerProvider::source_for(std::string_view owner) const {
  return std::make_shared<ComputerToolSource>(std::string(owner), state_, false);
}

std::shared_ptr<runtime::CapabilitySource> ComputerProvider::capability_for(std::string_view owner) const {
  if (!state_->settings().settings_path) return nullptr;
  return std::make_shared<ComputerCapability>(std::string(owner), state_);
}

}  // namespace qiv::computer
