// The hold of one store root by this process: an exclusive, non-waiting
// whole-file lock (flock) on `runtime.lock` in the root, which holds the
// holder's process id in decimal (for example "4711", no line end).
//
// A lock left by a process that has ended is no obstacle: the kernel drops
// the lock with the process, and the next taker rewrites the id. The file is
// never deleted.
//
// Store openings take it through the store registry (store.hpp), which
// shares one hold among all users of a root in this process; nothing else
// should take it directly.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "qiv/store/error.hpp"

namespace qiv::store {

class WriterLock {
 public:
  // Opens or creates runtime.lock in `canonical_root` (0600, never through a
  // link, only a regular file), locks it and writes this process's id. Busy
  // (with the holder's id when the file holds one) when another open file
  // holds the lock; InvalidData for a link or a FIFO in its place; Io on any
  // other failure.
  [[nodiscard]] static std::expected<WriterLock, StoreError> take(const std::filesystem::path& canonical_root);

  WriterLock(WriterLock&& other) noexcept;
  WriterLock& operator=(WriterLock&&) = delete;
  WriterLock(const WriterLock&) = delete;
  // Closes the file, which releases the lock.
  ~WriterLock();

 private:
  explicit WriterLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Reads runtime.lock's text as a process id: decimal digits with an optional
// leading "+", fitting 32 unsigned bits; anything else gives none.
std::optional<std::uint32_t> parse_holder_pid(std::string_view text);

}  // namespace qiv::store
