// A FIFO a test reads to know exactly when processes have ended: every
// process that holds it open for writing (a script's `exec 3>"$FIFO"`,
// inherited by what it starts) keeps it from hanging up. No sleeps: the
// waits end as soon as the last writer is gone.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace qiv::testing {

class FifoWitness {
 public:
  explicit FifoWitness(std::filesystem::path path);  // creates the FIFO
  ~FifoWitness();
  FifoWitness(const FifoWitness&) = delete;
  FifoWitness& operator=(const FifoWitness&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // True once every writer has gone (waits at most `within`). Only a FIFO
  // that had a writer once can hang up.
  bool all_gone(std::chrono::milliseconds within = std::chrono::seconds(10)) const;
  // True while some writer holds it open (does not wait).
  bool writers_left() const;
  // The first line a writer sends, without its line feed (waits at most `within`).
  std::string read_line(std::chrono::milliseconds within = std::chrono::seconds(10)) const;

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace qiv::testing
