// Setting a computer up over ssh, in the background: computer_add with a
// target that is not an address starts it and answers at once; the pages
// follow it through computer_setup events, one per step, and one last event
// that tells the computer's name or what failed.
//
//   connect  the ssh program, the "ssh" folder and the target's session
//   look     ssh's settings of the target, the probe of the computer
//   then Reach's own steps connect, look, install, start, pair (0 to 4)
//   tunnel   the record and token kept, the link through the tunnel,
//            answering a hello
//   done     with the computer's name
//
// The task is a thread of the host ("qiv-setup"), stopped with it: every
// ssh it runs ends with its process group. While it runs, its target text
// is busy: a second set-up of it is refused ("<target> is being set up").
// Its failure carries a command when ssh needs the person (a new host key,
// a password); computer_terminal then opens it.
//
// SshSetup is also where linked computers get their tunnels (tunnel.hpp).
#pragma once

#include <atomic>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/reach/failure.hpp"
#include "qiv/ui/host/page_events.hpp"
#include "qiv/ui/limits.hpp"
#include "qiv/ui/places/computers/computers.hpp"

namespace qiv::ui {

class Host;

// A failure of Reach's as the person reads it: its step, its message (and
// ": " and its last log line), a command for the Terminal when it has one.
ComputerSetupFailure setup_failure_from_error(const reach::SshFailure& error);

// The set-up task alone, on the calling thread, for a target already marked
// busy; it takes the mark away before its last event.
void computer_setup_run(const std::shared_ptr<Computers>& computers, const reach::SshTarget& target,
                        const std::string& token_name, std::stop_token stop);

class SshSetup final : public SshComputers {
 public:
  // The host whose tasks the set-ups run as.
  explicit SshSetup(std::weak_ptr<Host> host) : host_(std::move(host)) {}

  [[nodiscard]] std::expected<void, UiError> setup_start(const std::shared_ptr<Computers>& computers,
                                                         std::string_view target, std::string token_name) override;
  [[nodiscard]] std::expected<std::string, UiError> tunnel_open(Computers& computers,
                                                                const reach::ComputerRecord& record,
                                                                const reach::SshProgram& ssh,
                                                                const reach::SshTarget& target,
                                                                const std::filesystem::path& tunnels) override;

 private:
  std::weak_ptr<Host> host_;
  // Whether the host task that closes the tunnels as the host closes runs.
  std::atomic<bool> closer_started_{false};
};

}  // namespace qiv::ui
