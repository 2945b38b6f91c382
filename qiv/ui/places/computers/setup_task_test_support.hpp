// The computer_setup events a set-up published, and the ssh processes it
// left, for the set-up and tunnel tests.
#pragma once

#include <sys/types.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/testing/child_process.hpp"
#include "qiv/ui/host/event_hub.hpp"

namespace qiv::ui::testing {

// What the hub carried so far of kind "computer_setup", without their numbers.
inline std::vector<Json> setup_events(BroadcastReceiver<HostEvent>& events) {
  std::vector<Json> out;
  for (;;) {
    auto got = events.try_recv();
    auto* event = std::get_if<0>(&got);
    if (!event) return out;
    if ((**event).value("kind", "") != "computer_setup") continue;
    Json copy = **event;
    copy.erase("seq");
    out.push_back(std::move(copy));
  }
}

// An ssh process whose command line holds `word`, found by its id.
inline std::optional<pid_t> ssh_with_argument(const std::string& word) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const std::string line = qiv::testing::process_command_line(static_cast<std::uint32_t>(std::stoul(name)));
    if (line.starts_with("/usr/bin/ssh") && line.find(word) != std::string::npos) return std::stoi(name);
  }
  return std::nullopt;
}

}  // namespace qiv::ui::testing
