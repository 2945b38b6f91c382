// A forked child process that lives until a test ends it, for tests of
// process liveness: it can be ended and reaped (its id free again) or ended
// and left unreaped (a zombie).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace qiv::testing {

// Whether the process of that id has ended: gone, or a zombie no one has
// reaped yet. A process that ends while it is being looked at counts as
// ended (reading its /proc entry then fails, which a stream would throw on).
bool process_ended(std::uint32_t pid);

// The command line of the process of that id as /proc keeps it, each
// argument ended by a NUL; empty when it cannot be read, as once the process
// is gone or when it ends while it is read.
std::string process_command_line(std::uint32_t pid);

class WaitingChild {
 public:
  WaitingChild();  // a failed fork fails the calling test; pid() is then 0
  ~WaitingChild();
  WaitingChild(const WaitingChild&) = delete;
  WaitingChild& operator=(const WaitingChild&) = delete;

  std::uint32_t pid() const { return pid_ > 0 ? static_cast<std::uint32_t>(pid_) : 0; }

  // Ends the child and waits until it has exited, leaving it unreaped: a
  // zombie, whose /proc entry still shows its id and start time.
  void end_unreaped();
  // Ends the child and reaps it, so its id is free again.
  void end();

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
};

}  // namespace qiv::testing
