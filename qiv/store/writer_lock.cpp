/*
 * Lets one holder at a time own a store root, through an exclusive flock on runtime.lock. The lock
 * itself decides ownership; the process id written in the file only lets a refused caller name the
 * holder. WriterLock owns the descriptor, and closing it gives the lock up.
 */
#include "qiv/store/writer_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>
#include <utility>

#include "qiv/core/owned_file.hpp"

namespace qiv::store {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Reads from offset 0 with pread, leaving the descriptor's position alone. An empty file gives an
// empty string, not nullopt.
std::optional<std::string> read_all(int fd) {
  std::string text;
  char buf[256];
  off_t offset = 0;
  while (true) {
    const ssize_t got = ::pread(fd, buf, sizeof buf, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) return text;
    text.append(buf, static_cast<std::size_t>(got));
    offset += got;
    // A process id is a few digits; a long file holds something else.
    if (text.size() > 64) return std::nullopt;
  }
}

}  // namespace

// Accepts digits with one optional plus: "+12" gives 12, while "", "-1", "12\n" and 4294967296,
// which overflows, give nullopt.
std::optional<std::uint32_t> parse_holder_pid(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return pid;
}

std::expected<WriterLock, StoreError> WriterLock::take(const std::filesystem::path& canonical_root) {
  const auto path = canonical_root / "runtime.lock";
  // A link or a FIFO planted here is refused before anything is truncated.
  auto file = open_owned_file(path, {.access = FileAccess::read_write, .create = true, .max_bytes = std::nullopt});
  if (!file) return std::unexpected(file_error(file.error()));
  const int fd = file->release();
  // Takes the descriptor at once, so each early return below closes it.
  WriterLock lock(fd);

  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      auto text = read_all(fd);
      return std::unexpected(busy_error(canonical_root, text ? parse_holder_pid(*text) : std::nullopt));
    }
    return std::unexpected(io_error(last_error(), "cannot lock " + path.string()));
  }
  // Truncation waits until the lock is held; otherwise a refused caller would wipe the holder's
  // id.
  if (::ftruncate(fd, 0) != 0) return std::unexpected(io_error(last_error(), "cannot truncate " + path.string()));
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(io_error(last_error(), "cannot seek " + path.string()));
  if (!write_all(fd, std::to_string(::getpid()))) {
    return std::unexpected(io_error(last_error(), "cannot write " + path.string()));
  }
  return lock;
}

// Leaves -1 behind, so only one object closes the descriptor.
WriterLock::WriterLock(WriterLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

WriterLock::~WriterLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace qiv::store
