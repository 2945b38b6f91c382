#include "qiv/testing/fifo_witness.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qiv::testing {

FifoWitness::FifoWitness(std::filesystem::path path) : path_(std::move(path)) {
  EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0) << path_;
  fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(fd_, 0) << path_;
}

FifoWitness::~FifoWitness() {
  if (fd_ >= 0) ::close(fd_);
}

bool FifoWitness::all_gone(std::chrono::milliseconds within) const {
  pollfd p{fd_, POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    p.revents = 0;
    if (::poll(&p, 1, 100) > 0) {
      if (p.revents & POLLHUP) return true;
      char buf[64];
      [[maybe_unused]] auto n = ::read(fd_, buf, sizeof buf);
    }
  }
  return false;
}

bool FifoWitness::writers_left() const {
  pollfd p{fd_, POLLIN, 0};
  return !(::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP));
}

std::string FifoWitness::read_line(std::chrono::milliseconds within) const {
  std::string line;
  pollfd p{fd_, POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until && !line.ends_with('\n')) {
    p.revents = 0;
    if (::poll(&p, 1, 100) > 0 && (p.revents & POLLIN)) {
      char c = 0;
      if (::read(fd_, &c, 1) == 1) line.push_back(c);
    }
  }
  if (line.ends_with('\n')) line.pop_back();
  return line;
}

}  // namespace qiv::testing
