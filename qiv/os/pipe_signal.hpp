// Writing into a child's pipe without the risk of SIGPIPE.
//
// A write to a pipe whose reader has gone raises SIGPIPE, which would end
// the program: while a PipeSignalHold lives, the signal is held back on this
// thread, and one the write raised (the caller says so with broke() after
// EPIPE) is taken off again before the mask is restored.
//
//   PipeSignalHold hold;
//   if (!write_all(fd, line) && errno == EPIPE) hold.broke();
#pragma once

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>

namespace qiv::os {

class PipeSignalHold {
 public:
  PipeSignalHold() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~PipeSignalHold() {
    if (broke_) {
      const timespec zero{};
      while (::sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  PipeSignalHold(const PipeSignalHold&) = delete;
  PipeSignalHold& operator=(const PipeSignalHold&) = delete;
  void broke() { broke_ = true; }

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool broke_ = false;
};

}  // namespace qiv::os
