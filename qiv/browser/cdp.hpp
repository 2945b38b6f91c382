// One running Chromium-family browser driven over the DevTools protocol.
//
// The browser is started with --remote-debugging-pipe: it reads commands on
// its descriptor 3 and writes replies and events on its descriptor 4, each
// message one JSON text ending in a NUL byte. No port is opened, so no other
// process of this computer can drive the browser.
//
//   auto pipe = QIV_TRY(browser_launch({.program = chromium, .profile = folder, .headless = true}, stop));
//   auto version = pipe->run("Browser.getVersion", Json::object(), std::nullopt, stop);
//   // version: the reply's result, or "Browser.getVersion: <the browser's error>"
//
// A writer and a reader thread per browser hold only the parts they share
// with the pipe; the last holder of the pipe ends the browser's process
// group, sweeps what is left of it, then joins both threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qiv/browser/limits.hpp"
#include "qiv/core/json.hpp"
#include "qiv/os/process_group.hpp"

namespace qiv::browser {

class GuardProxy;

// The text of a DevTools message with every escaped lone surrogate
// (\ud800 without its partner, a \udc00 alone) written as \ufffd: the
// browser escapes page strings so, and a strict reader refuses them.
std::string cdp_mend_surrogates(std::string_view text);

class CdpPipe {
 public:
  struct Shared;

  // Takes the two descriptors (ours: the one we write commands to, the one
  // we read messages from), the browser's group and the web guard its
  // requests pass (kept until the browser has ended); starts both threads.
  static std::shared_ptr<CdpPipe> attach(int write_fd, int read_fd, os::ProcessGroup group,
                                         std::shared_ptr<GuardProxy> proxy = nullptr);

  CdpPipe(const CdpPipe&) = delete;
  CdpPipe& operator=(const CdpPipe&) = delete;
  ~CdpPipe();

  // Sends one command (to a page session when one is given) and waits for
  // its reply: the reply's result, or "{method}: {error}", "{method}: the
  // browser closed", "{method}: the browser did not answer" (after `wait`),
  // "the browser closed" (the writer has stopped), "{method}: cancelled".
  [[nodiscard]] std::expected<Json, std::string> run(std::string_view method, Json params,
                                                     const std::optional<std::string>& session, std::stop_token stop,
                                                     std::chrono::milliseconds wait = kReplyWait) const;

  // The page `opener` opened in `context`, newest announcement first; the
  // announcement is taken out.
  std::optional<std::string> take_opened_target(std::string_view context, std::string_view opener) const;

  // Usable: the process runs and both threads do.
  bool is_alive() const;
  pid_t pid() const { return pid_; }

 private:
  CdpPipe() = default;
  std::shared_ptr<Shared> shared_;
  os::ProcessGroup group_;
  pid_t pid_ = -1;
  std::thread writer_;
  std::thread reader_;
  std::shared_ptr<GuardProxy> proxy_;  // released after the browser ended
};

struct LaunchSettings {
  std::filesystem::path program;
  std::filesystem::path profile;
  bool headless = true;
  bool signed_in = false;  // keeps its saved passwords in the system's keyring
  std::chrono::milliseconds start_wait{10'000};
  // Whether the browser runs for the root user; none: as this process does.
  std::optional<bool> as_root = std::nullopt;
  // The web guard every request of the browser goes through; none: direct.
  std::shared_ptr<GuardProxy> proxy = nullptr;
};

// The browser's arguments, in order: 10, or 12 when headless; with a proxy,
// "--proxy-server={server}" and "--proxy-bypass-list=<-loopback>" come
// before the last, "about:blank".
std::vector<std::string> browser_launch_arguments(const LaunchSettings& settings);

// Makes the profile folder, starts the browser in a process group of its
// own, and waits for its answer to Browser.getVersion. Errors: "profile
// folder {}: {}", "could not start {}: {}", "could not connect to the
// browser: the browser closed" (for root, followed by why: Chromium refuses
// root with its sandbox on, and the sandbox is kept), "the browser did not
// start within 10 s", "cancelled". Whatever was started is ended on every failure.
[[nodiscard]] std::expected<std::shared_ptr<CdpPipe>, std::string> browser_launch(const LaunchSettings& settings,
                                                                                   std::stop_token stop);

}  // namespace qiv::browser
