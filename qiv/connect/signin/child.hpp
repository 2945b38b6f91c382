// The `claude` and `codex` tools run as short-lived children for a sign-in
// or a status check: started from an empty environment with only an
// allow-list, in a process group of their own, their output read by the
// owning thread's one poll loop, and stopped through the group before any
// outcome is told.
//
//   auto child = QIV_TRY(SignInChild::start(sign_in_command(program, {"auth", "status"})));
//   while (...) for (auto& chunk : child.read(next_tick, stop)) ...
//   const bool clean = child.stop();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "qiv/os/process.hpp"
#include "qiv/os/process_group.hpp"

namespace qiv::connect {

// How often a sign-in's wait looks at its child again.
inline constexpr std::chrono::milliseconds kSignInTick{25};

// Bytes read from a pipe at once, and how many such chunks may wait unread.
inline constexpr std::size_t kSignInChunkBytes = 4096;
inline constexpr std::size_t kSignInChunksQueued = 16;

// The program with the arguments; its environment holds only HOME, PATH,
// TMPDIR, LANG, LC_ALL, SSL_CERT_FILE and SSL_CERT_DIR (each when set) and
// DISABLE_UPDATES=1: no provider key, token, account home or proxy.
os::Command sign_in_command(const std::filesystem::path& program, std::vector<std::string> args);

struct SignInChunk {
  os::OutputStream stream = os::OutputStream::out;
  std::string bytes{};  // 1 to kSignInChunkBytes, as read
};

class SignInChild {
 public:
  // Starts the command (its stdin piped or null as it says) in a group of
  // its own. A start failure is the caller's.
  [[nodiscard]] static std::expected<SignInChild, os::ProcessError> start(os::Command command,
                                                                          os::GroupEmptyCheck empty = {});
  SignInChild(SignInChild&& other) noexcept;
  SignInChild& operator=(SignInChild&&) = delete;
  SignInChild(const SignInChild&) = delete;
  SignInChild& operator=(const SignInChild&) = delete;
  // Ends whatever still runs of the group.
  ~SignInChild();

  pid_t pid() const { return pid_; }
  // Waits until output arrives, `until` passes or stop is requested, and
  // gives the chunks read then, at most kSignInChunksQueued.
  std::vector<SignInChunk> read(std::chrono::steady_clock::time_point until, std::stop_token stop);
  // Whether either output pipe is still open.
  bool output_open() const { return out_ >= 0 || err_ >= 0; }
  // The exit code once the child has exited (a signal counts as -1), none
  // while it runs; the leader stays unreaped, so its group id stays ours.
  [[nodiscard]] std::expected<std::optional<int>, os::ProcessError> exited() const;
  // Writes all of `bytes` to the piped standard input; false when it fails
  // (also when the child reads nothing and closed it).
  bool write_input(std::string_view bytes);
  void close_input();

  // Ends the group and everything in it and waits for it (2 ms polls for
  // 2 s) while the child itself gets 1 s to exit; true when both held. An
  // exited child in an empty group stops cleanly at once.
  bool stop();

 private:
  SignInChild() = default;
  void read_one(int& fd, os::OutputStream stream, std::vector<SignInChunk>& chunks);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  os::ProcessGroup group_;
  os::GroupEmptyCheck empty_;
};

}  // namespace qiv::connect
