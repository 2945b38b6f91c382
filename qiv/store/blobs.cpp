/*
 * Stores byte strings as files named by their BLAKE3 digest and checks them against that name when
 * reading. A write first looks for an intact copy; failing that, it fills and flushes a temporary
 * file, renames it over the address and flushes the folder, in that order, so that a crash leaves
 * no half-written blob under a valid name. Reads go through one opening routine that refuses
 * anything but a regular file, then hash the content before handing out bytes. The damage scan
 * reuses the window reader with an empty window, so both judge a blob alike. The public functions
 * mostly bind the store's folder to the routines in detail; the only state shared between calls is
 * a process-wide counter for temporary names.
 */
#include "qiv/store/blobs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "qiv/core/digest.hpp"
#include "qiv/store/limits.hpp"
#include "qiv/store/store.hpp"
#include "qiv/core/unique_fd.hpp"

namespace qiv::store {
namespace {

constexpr std::size_t kChunk = 8192;

// Shared by all stores of the process. Together with the process id it keeps temporary names
// apart; a name left over from an earlier process with the same id is met by the retry in
// write_blob.
std::atomic<std::uint64_t> g_blob_counter{0};

StoreError errno_error(int err, std::string_view what) {
  return io_error(std::error_code(err, std::generic_category()), what);
}

StoreError not_regular() { return io_error(StoreErrorKind::InvalidData, "blob is not a regular file"); }
StoreError too_large() { return io_error(StoreErrorKind::InvalidData, "blob exceeds the size limit"); }

// The text of an io error without its "io: " prefix.
std::string_view bare(const StoreError& error) {
  std::string_view text = error.message;
  if (text.starts_with("io: ")) text.remove_prefix(4);
  return text;
}

// Has to run before an address is joined to a path: the accepted digits leave no room for a slash
// or a dot.
std::expected<void, StoreError> check_address(std::string_view address) {
  if (blob_address_valid(address)) return {};
  return std::unexpected(
      io_error(StoreErrorKind::InvalidInput, "blob address must be 64 lower-case hexadecimal digits"));
}

// Opens an existing blob without following a link and without blocking on
// a FIFO; anything but a regular file is refused. Errno errors pass as they
// are (ENOENT stays NotFound).
std::expected<UniqueFd, StoreError> open_existing(const std::filesystem::path& path, struct stat& info) {
  // O_NOFOLLOW makes a link as the last path component fail with ELOOP, which is reported below as
  // not a regular file. O_NONBLOCK lets a FIFO open at once, so that the type check can refuse it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    if (err == ELOOP) return std::unexpected(not_regular());
    return std::unexpected(errno_error(err, "cannot open blob " + path.filename().string()));
  }
  // Inspects the open descriptor rather than the path, so type and size belong to the very file
  // that is read, even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(errno_error(errno, "cannot inspect blob"));
  if (!S_ISREG(info.st_mode)) return std::unexpected(not_regular());
  return UniqueFd(fd.release());
}

// Reads up to `want` bytes (all of them unless the file ends first),
// repeating reads interrupted by a signal.
std::expected<std::size_t, StoreError> read_some(int fd, char* out, std::size_t want) {
  // A single read may deliver less than asked, so the loop goes on until `want` is met. A result
  // below `want` therefore means the end of the file, and zero means nothing was left.
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd, out + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error(errno, "cannot read blob"));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Whether the existing file at `path` already holds exactly `bytes` (then
// flushed). False sends the writer on to write a fresh copy.
std::expected<bool, StoreError> already_stored(const std::filesystem::path& path, std::string_view bytes) {
  struct stat info {};
  auto opened = open_existing(path, info);
  if (!opened) {
    // Only a missing file counts as "not stored". A link or folder in the blob's place is an error
    // that stops the write, so it is not replaced.
    if (opened.error().kind == StoreErrorKind::NotFound) return false;
    return std::unexpected(std::move(opened).error());
  }
  const int fd = opened->get();
  // A different length settles the matter without reading; the writer then replaces the damaged
  // file.
  if (static_cast<std::uint64_t>(info.st_size) != bytes.size()) return false;
  char buffer[kChunk];
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    // For 10000 bytes the passes compare 8192 and then 1808. A short read means the file shrank
    // after it was inspected, and counts as a mismatch.
    const std::size_t want = std::min(kChunk, bytes.size() - offset);
    const std::size_t got = QIV_TRY(read_some(fd, buffer, want));
    if (got < want || std::memcmp(buffer, bytes.data() + offset, got) != 0) return false;
    offset += got;
  }
  // Asks for one byte past the expected end, to catch a file that has grown since its size was
  // taken.
  if (QIV_TRY(read_some(fd, buffer, 1)) != 0) return false;
  // The bytes may come from a writer that has not flushed them yet. Flushing here lets the caller
  // rely on them as on a fresh write.
  if (::fsync(fd) != 0) {
    const int err = errno;
    if (err == ENOENT) return false;
    return std::unexpected(errno_error(err, "cannot flush blob"));
  }
  return true;
}

std::expected<void, StoreError> write_all(int fd, std::string_view bytes) {
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    // A write may take only part of the bytes; the next pass goes on from where it stopped.
    const ssize_t n = ::write(fd, bytes.data() + offset, bytes.size() - offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error(errno, "cannot write blob temporary file"));
    }
    // Taken as an error because no progress was made and the loop might otherwise never end.
    if (n == 0) return std::unexpected(io_error(StoreErrorKind::Io, "cannot write blob temporary file: write zero"));
    offset += static_cast<std::size_t>(n);
  }
  return {};
}

// Takes ownership of the descriptor, so it is closed on each way out. The flush comes before the
// caller's rename, so the final name does not point at bytes that are still only in memory.
std::expected<void, StoreError> fill_and_close(UniqueFd fd, std::string_view bytes) {
  QIV_TRY(write_all(fd.get(), bytes));
  if (::fsync(fd.get()) != 0) return std::unexpected(errno_error(errno, "cannot flush blob temporary file"));
  // Ownership is released first so the destructor does not close the same number again, and a
  // failure reported by close still reaches the caller.
  if (::close(fd.release()) != 0) return std::unexpected(errno_error(errno, "cannot close blob temporary file"));
  return {};
}

// Renames, retrying for up to two seconds while the target is busy.
std::expected<void, StoreError> rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The pauses are 10, 20, 40, 80 and 160 ms, then 250 ms each. Only requested time is counted:
  // after 1810 ms one more pause is allowed, so the last attempt comes at 2060 ms. An error other
  // than EBUSY ends the loop at once.
  auto wait = std::chrono::milliseconds(10);
  std::chrono::milliseconds slept{0};
  while (true) {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    const int err = errno;
    if (err != EBUSY || slept >= std::chrono::seconds(2)) {
      return std::unexpected(errno_error(err, "cannot move blob into place"));
    }
    std::this_thread::sleep_for(wait);
    slept += wait;
    wait = std::min(wait * 2, std::chrono::milliseconds(250));
  }
}

}  // namespace

// Upper-case digits are refused although they would denote the same digest, so that a blob has
// just one spelling and one file name.
bool blob_address_valid(std::string_view address) {
  if (address.size() != 64) return false;
  for (const char c : address) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

namespace detail {

// Flushing a file does not by itself make its directory entry durable; the folder needs a flush of
// its own.
std::expected<void, StoreError> sync_folder(const std::filesystem::path& folder, std::string_view what) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno_error(errno, "cannot open " + std::string(what)));
  if (::fsync(fd.get()) != 0) return std::unexpected(errno_error(errno, "cannot flush " + std::string(what)));
  return {};
}

std::expected<std::string, StoreError> write_blob(const std::filesystem::path& objects, std::string_view bytes,
                                                  const BlobCounter& next_counter) {
  const std::string address = blake3_hex(bytes);
  const std::filesystem::path path = objects / address;
  if (QIV_TRY(already_stored(path, bytes))) return address;

  // The added suffix means the name can never pass as a blob address, so leftovers are skipped by
  // the damage scan and cannot be read as blobs.
  const std::string prefix = address + ".tmp" + std::to_string(::getpid()) + "-";
  std::filesystem::path temporary;
  int fd = -1;
  for (int attempt = 0; attempt < kTemporaryAttempts && fd < 0; ++attempt) {
    temporary = objects / (prefix + std::to_string(next_counter()));
    // O_EXCL ensures that this call created the file, so another writer's temporary file is never
    // reused. A taken name moves on to the next counter value; other errors end the write.
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return std::unexpected(errno_error(errno, "cannot create blob temporary file"));
  }
  if (fd < 0) return std::unexpected(io_error(StoreErrorKind::Io, "cannot allocate blob temporary file"));

  // The descriptor is handed over and closed inside, whether or not filling succeeds, so the
  // rename and the unlink below work on a closed file.
  auto written = fill_and_close(UniqueFd(fd), bytes);
  if (written) written = rename_over(temporary, path);
  if (!written) {
    // Reached when filling or renaming failed; in both cases the temporary name still exists. If
    // it can be removed, the caller gets the original error unchanged.
    if (::unlink(temporary.c_str()) == 0) return std::unexpected(std::move(written).error());
    const StoreError cleanup = errno_error(errno, "cannot delete " + temporary.filename().string());
    StoreError first = std::move(written).error();
    // Both errors are joined under the kind of the first. Their own "io: " prefixes are stripped
    // so that the prefix does not appear again in the middle of the text.
    return std::unexpected(io_error(is_io(first.kind) ? first.kind : StoreErrorKind::Io,
                                    "blob write failed: " + std::string(bare(first)) +
                                        "; temporary file cleanup failed: " + std::string(bare(cleanup))));
  }
  // The rename has already happened here, so a failure leaves a complete blob in place but tells
  // the caller that its name may not survive a crash.
  QIV_TRY(detail::sync_folder(objects, "the blob folder"));
  return address;
}

std::expected<std::string, StoreError> read_blob(const std::filesystem::path& objects, std::string_view address,
                                                 std::uint64_t limit) {
  QIV_TRY(check_address(address));
  struct stat info {};
  const UniqueFd fd = QIV_TRY(open_existing(objects / std::string(address), info));
  // Refuses by the recorded size before any content is loaded into memory.
  if (static_cast<std::uint64_t>(info.st_size) > limit) return std::unexpected(too_large());
  const bool capped = limit != std::numeric_limits<std::uint64_t>::max();
  std::string bytes;
  char buffer[kChunk];
  while (true) {
    const std::size_t got = QIV_TRY(read_some(fd.get(), buffer, kChunk));
    if (got == 0) break;
    bytes.append(buffer, got);
    // Checked again while reading, because the file may grow after its size was taken.
    if (capped && bytes.size() > limit) return std::unexpected(too_large());
  }
  // The digest covers the whole content, so the bytes are returned only once all of them have been
  // read and matched.
  if (blake3_hex(bytes) != address) {
    return std::unexpected(io_error(StoreErrorKind::InvalidData, "blob does not match its content address"));
  }
  return bytes;
}

std::expected<BlobWindow, StoreError> read_blob_window(const std::filesystem::path& objects, std::string_view address,
                                                      std::uint64_t size, std::uint64_t offset, std::uint64_t length,
                                                      const BlobPread& pread) {
  QIV_TRY(check_address(address));
  struct stat info {};
  const UniqueFd fd = QIV_TRY(open_existing(objects / std::string(address), info));
  const auto mismatch = [] { return io_error(StoreErrorKind::InvalidData, "blob does not match its record"); };
  // Compares with the caller's size before hashing, so a wrong size is refused without reading the
  // content.
  if (static_cast<std::uint64_t>(info.st_size) != size) return std::unexpected(mismatch());
  // An empty function selects the system call. The `::` is needed because the parameter `pread`
  // hides the global name.
  const BlobPread read_at = pread ? pread : [](int f, char* out, std::size_t n, std::uint64_t at) -> long {
    return static_cast<long>(::pread(f, out, n, static_cast<off_t>(at)));
  };
  // Fills `out` with `n` bytes at `at` unless the file ends first.
  const auto fill = [&](char* out, std::size_t n, std::uint64_t at) -> std::expected<std::size_t, StoreError> {
    std::size_t got = 0;
    while (got < n) {
      const long r = read_at(fd.get(), out + got, n - got, at + got);
      if (r < 0) {
        // Only an interrupted read is repeated. An injected reader can end the pass by returning
        // -1 with another errno, as the damage scan does with ECANCELED.
        if (errno == EINTR) continue;
        return std::unexpected(errno_error(errno, "cannot read blob"));
      }
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    return got;
  };

  // The whole content is hashed a chunk at a time: only the window is kept.
  constexpr std::size_t kPass = 64 * 1024;
  std::string chunk(kPass, '\0');
  Blake3 hasher;
  std::uint64_t seen = 0;
  while (true) {
    const std::size_t got = QIV_TRY(fill(chunk.data(), kPass, seen));
    if (got == 0) break;
    hasher.update(std::string_view(chunk.data(), got));
    seen += got;
    // Stops as soon as the file proves longer than expected, so one that keeps growing cannot hold
    // the loop forever.
    if (seen > size) return std::unexpected(mismatch());
  }
  // Catches a file that became shorter after its size was taken.
  if (seen != size) return std::unexpected(mismatch());
  if (hasher.finish_hex() != address) {
    return std::unexpected(io_error(StoreErrorKind::InvalidData, "blob does not match its content address"));
  }
  chunk = std::string();

  BlobWindow window;
  window.total = size;
  // An offset past the end becomes the size itself: with size 11, offset 99 gives 11 and an empty
  // window.
  window.offset = std::min(offset, size);
  // The length is capped by what remains before it is added, so a huge length cannot overflow.
  // With size 11, offset 6 and length 100, min(100, 5) puts the end at 11.
  const std::uint64_t end = window.offset + std::min(length, size - window.offset);
  window.bytes.resize(static_cast<std::size_t>(end - window.offset));
  const std::size_t got = QIV_TRY(fill(window.bytes.data(), window.bytes.size(), window.offset));
  // A file changed after the pass does not pass for the checked one.
  if (got != window.bytes.size()) return std::unexpected(mismatch());
  return window;
}

}  // namespace detail

std::expected<BlobWindow, StoreError> store_read_blob_window(const Store& store, std::string_view address,
                                                             std::uint64_t size, std::uint64_t offset,
                                                             std::uint64_t length) {
  return detail::read_blob_window(store.root() / "objects", address, size, offset, length);
}

std::expected<std::string, StoreError> store_write_blob(const Store& store, std::string_view bytes) {
  return detail::write_blob(store.root() / "objects", bytes, [] { return g_blob_counter.fetch_add(1); });
}

std::expected<std::string, StoreError> store_read_blob(const Store& store, std::string_view address) {
  // The largest 64-bit value stands for "no limit" and switches off the cap in read_blob.
  return store_read_blob_limited(store, address, std::numeric_limits<std::uint64_t>::max());
}

std::expected<std::string, StoreError> store_read_blob_limited(const Store& store, std::string_view address,
                                                               std::uint64_t limit) {
  return detail::read_blob(store.root() / "objects", address, limit);
}

std::expected<std::vector<DamagedBlob>, StoreError> store_damaged_blobs(const Store& store, std::stop_token stop) {
  const std::filesystem::path objects = store.root() / "objects";
  // The names are gathered and sorted first, because a directory listing comes in no set order and
  // the report is ordered by address.
  std::vector<std::string> addresses;
  std::error_code ec;
  std::filesystem::directory_iterator it(objects, ec);
  if (ec) return std::unexpected(io_error(ec, "cannot list the blob folder"));
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(io_error(ec, "cannot list the blob folder"));
    std::string name = it->path().filename().string();
    if (blob_address_valid(name)) addresses.push_back(std::move(name));
  }
  std::ranges::sort(addresses);
  // A stop ends the pass within a blob too: a large one is hashed read by read.
  const detail::BlobPread stoppable = [&stop](int fd, char* out, std::size_t n, std::uint64_t offset) -> long {
    if (stop.stop_requested()) {
      errno = ECANCELED;
      return -1;
    }
    return static_cast<long>(::pread(fd, out, n, static_cast<off_t>(offset)));
  };
  std::vector<DamagedBlob> damaged;
  for (const std::string& address : addresses) {
    if (stop.stop_requested()) break;
    struct stat info {};
    // One removed meanwhile is no damage; another failure is read below and said.
    if (::lstat((objects / address).c_str(), &info) != 0 && errno == ENOENT) continue;
    // The size comes from the file itself, so a truncated blob passes the size check and is
    // reported by its digest instead. The 0 for other file types does not matter: they are refused
    // on opening, before sizes are compared.
    const auto size = S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0;
    // An empty window still has the whole content hashed, so nothing but the verdict is kept.
    auto checked = detail::read_blob_window(objects, address, size, 0, 0, stoppable);
    // Must come before the result is judged; otherwise the blob whose read was cancelled would be
    // listed as damaged.
    if (stop.stop_requested()) break;
    if (checked || checked.error().kind == StoreErrorKind::NotFound) continue;
    damaged.push_back(DamagedBlob{address, std::string(bare(checked.error()))});
  }
  return damaged;
}

std::expected<std::filesystem::path, StoreError> store_blob_path(const Store& store, std::string_view address) {
  // Only the form of the address is checked, so the returned path may name a file that does not
  // exist.
  QIV_TRY(check_address(address));
  return store.root() / "objects" / std::string(address);
}

}  // namespace qiv::store
