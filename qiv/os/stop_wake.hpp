// A descriptor a poll loop can watch to end its wait on a stop request.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <stop_token>

namespace qiv::os {

// An eventfd that becomes readable when stop is requested.
class StopWake {
 public:
  explicit StopWake(std::stop_token stop)
      : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), callback_(std::move(stop), [this] {
          const std::uint64_t one = 1;
          if (fd_ >= 0) [[maybe_unused]]
            auto w = ::write(fd_, &one, sizeof one);
        }) {}
  ~StopWake() {
    if (fd_ >= 0) ::close(fd_);
  }
  StopWake(const StopWake&) = delete;
  StopWake& operator=(const StopWake&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
  std::stop_callback<std::function<void()>> callback_;
};

}  // namespace qiv::os
