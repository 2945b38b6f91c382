#include "qiv/ui/places/copy/copy_pack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qiv/core/channel.hpp"
#include "qiv/core/digest.hpp"
#include "qiv/core/json.hpp"
#include "qiv/core/threads.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/os/process_tree.hpp"
#include "qiv/ui/places/copy/copy_paths.hpp"
#include "qiv/ui/places/copy/copy_scan.hpp"

namespace qiv::ui {

namespace {

// Jobs run on a few threads beside the one that hands them over; what was
// handed over and has not run is bounded by the bytes each job holds. Jobs
// go over in batches of about a megabyte: one wake-up of a worker for
// every small file cost more than the file's own work on a busy machine.
class BoundedWork {
 public:
  BoundedWork() {
    for (std::size_t i = 0; i < kThreads; ++i) {
      threads_.emplace_back("qiv-copy-work", [this](std::stop_token) {
        while (auto batch = jobs_.recv({})) {
          for (auto& run : batch->runs) run();
          {
            std::lock_guard lock(mutex_);
            pending_ -= batch->bytes;
          }
          room_.notify_all();
        }
      });
    }
  }
  BoundedWork(const BoundedWork&) = delete;
  BoundedWork& operator=(const BoundedWork&) = delete;
  // Jobs handed over still run; the threads end after them.
  ~BoundedWork() {
    hand_over();
    jobs_.close();
  }

  void add(std::uint64_t bytes, std::function<void()> run) {
    filling_.bytes += bytes;
    filling_.runs.push_back(std::move(run));
    if (filling_.bytes >= kBatchBytes || filling_.runs.size() >= kBatchJobs) hand_over();
  }
  // Once every job handed over has run.
  void finish() {
    hand_over();
    jobs_.close();
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  static constexpr std::size_t kThreads = 4;
  static constexpr std::uint64_t kPendingBytes = 32 << 20;
  static constexpr std::uint64_t kBatchBytes = 1 << 20;
  static constexpr std::size_t kBatchJobs = 64;
  struct Batch {
    std::uint64_t bytes = 0;
    std::vector<std::function<void()>> runs;
  };

  void hand_over() {
    if (filling_.runs.empty()) return;
    {
      std::unique_lock lock(mutex_);
      room_.wait(lock, [&] { return pending_ < kPendingBytes; });
      pending_ += filling_.bytes;
    }
    jobs_.send(std::exchange(filling_, Batch{}));
  }

  Batch filling_;  // the jobs not handed over yet
  Channel<Batch> jobs_;
  std::mutex mutex_;
  std::condition_variable room_;
  std::uint64_t pending_ = 0;
  std::vector<Thread> threads_;  // last: joined before what they use goes
};

// The SHA-256 of each small file packed, taken beside the packing.
class FileDigests {
 public:
  static constexpr std::uint64_t kLargest = 1 << 20;  // larger files are hashed by the packing thread

  void add(std::string path, std::string bytes) {
    const std::uint64_t size = bytes.size();
    work_.add(size, [this, path = std::move(path), bytes = std::move(bytes)] {
      std::string digest = sha256_hex(bytes);
      std::lock_guard lock(mutex_);
      digests_[path] = std::move(digest);
    });
  }
  std::map<std::string, std::string> finish() {
    work_.finish();
    std::lock_guard lock(mutex_);
    return std::move(digests_);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> digests_;
  BoundedWork work_;  // last: its jobs end before what they fill goes
};

UiError pack_failure(std::string_view path, std::string_view reason) {
  return ui_refusal("`" + std::string(path) + "`: " + std::string(reason));
}

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using Writer = std::unique_ptr<archive, ArchiveDeleter>;
using Header = std::unique_ptr<archive_entry, EntryDeleter>;

UiError archive_failure(archive* a) {
  const char* text = archive_error_string(a);
  return ui_refusal(text != nullptr ? text : "the pack could not be written");
}

std::expected<void, UiError> write_header(archive* a, const std::string& path, mode_t type, unsigned perm,
                                          std::int64_t size, std::int64_t mtime, const std::string* target) {
  const Header entry(archive_entry_new());
  archive_entry_set_pathname(entry.get(), path.c_str());
  archive_entry_set_filetype(entry.get(), type);
  archive_entry_set_perm(entry.get(), perm);
  archive_entry_set_size(entry.get(), size);
  archive_entry_set_mtime(entry.get(), mtime, 0);
  if (target != nullptr) archive_entry_set_symlink(entry.get(), target->c_str());
  if (archive_write_header(a, entry.get()) != ARCHIVE_OK) return std::unexpected(archive_failure(a));
  return {};
}

std::int64_t nanoseconds(const struct timespec& at) {
  return static_cast<std::int64_t>(at.tv_sec) * 1'000'000'000 + at.tv_nsec;
}

CopyStamp stamp_of(const std::string& path, const struct stat& st) {
  return {path, static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino), nanoseconds(st.st_mtim),
          nanoseconds(st.st_ctim)};
}

// With `out`, the entry and its stamp go there; else only the stamp, to
// `stamps` when given.
void note_packed(PackedCopy* out, std::vector<CopyStamp>* stamps, const std::string& path, const struct stat& st,
                 Entry entry) {
  if (out == nullptr) {
    if (stamps != nullptr) stamps->push_back(stamp_of(path, st));
    return;
  }
  out->stamps.push_back(stamp_of(path, st));
  out->manifest.entries.insert_or_assign(path, std::move(entry));
}

// One file or link found at `path` from the folder's descriptor; folders and
// what is missing are passed over. With `out`, its entry is hashed from the
// bytes as they go into the pack.
std::expected<void, UiError> pack_one(archive* a, int dir, const std::string& path, PackedCopy* out,
                                      FileDigests* digests, std::vector<CopyStamp>* stamps = nullptr) {
  struct stat st {};
  if (::fstatat(dir, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return std::unexpected(pack_failure(path, std::strerror(errno)));
  }
  if (S_ISDIR(st.st_mode)) return {};
  if (S_ISLNK(st.st_mode)) {
    auto target = read_copy_link(dir, path, st.st_size);
    if (!target) return std::unexpected(pack_failure(path, std::strerror(target.error())));
    QIV_TRY(write_header(a, path, AE_IFLNK, 0777, 0, 0, &*target));
    note_packed(out, stamps, path, st, Entry{0, 0, sha256_hex(*target), *target});
    return {};
  }
  const UniqueFd file(::openat(dir, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(pack_failure(path, std::strerror(errno)));
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return std::unexpected(pack_failure(path, std::strerror(errno)));
  if (!S_ISREG(opened.st_mode)) return std::unexpected(pack_failure(path, "not a file or a link"));
  const unsigned perm = (opened.st_mode & S_IWUSR) ? 0644 : 0444;
  const std::int64_t mtime = opened.st_mtim.tv_sec > 0 ? opened.st_mtim.tv_sec : 0;
  if (auto header = write_header(a, path, AE_IFREG, perm, opened.st_size, mtime, nullptr); !header) return header;
  // A small file is read whole, and hashed beside the packing.
  const bool beside = out != nullptr && digests != nullptr &&
                      static_cast<std::uint64_t>(opened.st_size) <= FileDigests::kLargest;
  if (beside) {
    std::string bytes(static_cast<std::size_t>(opened.st_size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
      const auto n = ::read(file.get(), bytes.data() + got, bytes.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(pack_failure(path, std::strerror(errno)));
      }
      if (n == 0) return std::unexpected(pack_failure(path, "the file changed while it was packed"));
      got += static_cast<std::size_t>(n);
    }
    if (!bytes.empty() && archive_write_data(a, bytes.data(), bytes.size()) < 0) {
      return std::unexpected(archive_failure(a));
    }
    digests->add(path, std::move(bytes));
    note_packed(out, stamps, path, opened, Entry{static_cast<std::uint64_t>(opened.st_size), perm, {}, std::nullopt});
    return {};
  }
  Sha256 hash;
  std::array<char, 65'536> buffer{};
  std::int64_t left = opened.st_size;
  while (left > 0) {
    const auto n = ::read(file.get(), buffer.data(), std::min<std::size_t>(buffer.size(), static_cast<std::size_t>(left)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(pack_failure(path, std::strerror(errno)));
    }
    // A file that shrank while packed would leave a header that lies.
    if (n == 0) return std::unexpected(pack_failure(path, "the file changed while it was packed"));
    if (archive_write_data(a, buffer.data(), static_cast<std::size_t>(n)) < 0) {
      return std::unexpected(archive_failure(a));
    }
    if (out != nullptr) hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    left -= n;
  }
  note_packed(out, stamps, path, opened,
              Entry{static_cast<std::uint64_t>(opened.st_size), perm, out != nullptr ? hash.finish_hex() : "",
                    std::nullopt});
  return {};
}

// A folder's children in byte order of their names, each with whether it
// is a folder itself.
std::expected<std::vector<std::pair<std::string, bool>>, UiError> folder_children(int top, const std::string& path) {
  const int fd = ::openat(top, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(pack_failure(path, std::strerror(errno)));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return std::unexpected(pack_failure(path, std::strerror(errno)));
  }
  std::vector<std::pair<std::string, bool>> children;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    const bool folder = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    children.emplace_back(std::string(name), folder);
  }
  ::closedir(dir);
  std::sort(children.begin(), children.end());
  return children;
}

// The `.git` folder: a folder entry, then its children in byte order of
// their names, sub-folders each followed by their own; the stamps of what
// went, in that order, to `stamps`.
std::expected<void, UiError> pack_folder(archive* a, int top, const std::string& path, std::vector<CopyStamp>& stamps,
                                         const std::stop_token& stop) {
  if (auto header = write_header(a, path, AE_IFDIR, 0755, 0, 0, nullptr); !header) return header;
  stamps.push_back(CopyStamp{.path = path});
  for (const auto& [name, folder] : QIV_TRY(folder_children(top, path))) {
    if (stop.stop_requested()) return std::unexpected(call_stopped());
    const std::string child = path + "/" + name;
    auto packed =
        folder ? pack_folder(a, top, child, stamps, stop) : pack_one(a, top, child, nullptr, nullptr, &stamps);
    if (!packed) return packed;
  }
  return {};
}

// What pack_one would stamp at `path`, without reading it.
std::expected<void, UiError> stamp_one(int dir, const std::string& path, std::vector<CopyStamp>& stamps) {
  struct stat st {};
  if (::fstatat(dir, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return std::unexpected(pack_failure(path, std::strerror(errno)));
  }
  if (S_ISDIR(st.st_mode)) return {};
  if (!S_ISLNK(st.st_mode) && !S_ISREG(st.st_mode)) return std::unexpected(pack_failure(path, "not a file or a link"));
  stamps.push_back(stamp_of(path, st));
  return {};
}

std::expected<void, UiError> stamp_folder(int top, const std::string& path, std::vector<CopyStamp>& stamps) {
  stamps.push_back(CopyStamp{.path = path});
  for (const auto& [name, folder] : QIV_TRY(folder_children(top, path))) {
    const std::string child = path + "/" + name;
    QIV_TRY(folder ? stamp_folder(top, child, stamps) : stamp_one(top, child, stamps));
  }
  return {};
}

// The pack's digest, taken on a thread of its own from the bytes as the
// writer hands them over, beside the packing thread's own hashing of each
// file. Four pieces of 1 MiB go round between the two: what waits to be
// hashed is bounded whatever the pack's size.
class PackDigest {
 public:
  PackDigest() {
    for (std::size_t i = 0; i < kPieces; ++i) {
      std::string piece;
      piece.reserve(kPiece);
      free_.send(std::move(piece));
    }
    filling_ = *free_.recv({});
    thread_ = Thread("qiv-pack-digest", [this](std::stop_token) {
      while (auto piece = full_.recv({})) {
        hash_.update(*piece);
        piece->clear();
        free_.send(std::move(*piece));
      }
    });
  }
  PackDigest(const PackDigest&) = delete;
  PackDigest& operator=(const PackDigest&) = delete;
  // A pack given up: what was handed over is hashed and the thread ends.
  ~PackDigest() { full_.close(); }

  void add(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t n = std::min(bytes.size(), kPiece - filling_.size());
      filling_.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      if (filling_.size() == kPiece) {
        full_.send(std::move(filling_));
        filling_ = *free_.recv({});
      }
    }
  }
  std::string finish_hex() {
    if (!filling_.empty()) full_.send(std::move(filling_));
    full_.close();
    thread_.join();
    return hash_.finish_hex();
  }

 private:
  static constexpr std::size_t kPieces = 4;
  static constexpr std::size_t kPiece = 1 << 20;
  Channel<std::string> free_;
  Channel<std::string> full_;
  std::string filling_;
  Sha256 hash_;
  Thread thread_;  // last: joined before what it uses goes
};

// Where the writer's blocks go: the pack's file or its writer, and its
// digest on the way when it is taken.
struct PackSink {
  int fd = -1;
  const std::function<bool(std::string_view)>* write = nullptr;
  std::optional<PackDigest> digest;
};

la_ssize_t sink_write(archive* a, void* data, const void* buffer, size_t length) {
  auto* sink = static_cast<PackSink*>(data);
  const auto* bytes = static_cast<const char*>(buffer);
  if (sink->digest) sink->digest->add(std::string_view(bytes, length));
  if (*sink->write) {
    if ((*sink->write)(std::string_view(bytes, length))) return static_cast<la_ssize_t>(length);
    archive_set_error(a, ECANCELED, "%s", "the pack's reader stopped");
    return -1;
  }
  std::size_t done = 0;
  while (done < length) {
    const auto n = ::write(sink->fd, bytes + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      archive_set_error(a, errno, "%s", std::strerror(errno));
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  return static_cast<la_ssize_t>(length);
}

}  // namespace

bool copy_pack_sources_unchanged(const std::filesystem::path& folder, const PackedCopy& packed) {
  const UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return false;
  for (const auto& stamp : packed.stamps) {
    struct stat st {};
    if (::fstatat(dir.get(), stamp.path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (stamp_of(stamp.path, st) != stamp) return false;
  }
  // `.git`'s folders stand in the pack by their names alone.
  for (const auto& stamp : packed.git_stamps) {
    struct stat st {};
    if (::fstatat(dir.get(), stamp.path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (stamp == CopyStamp{.path = stamp.path} ? !S_ISDIR(st.st_mode) : stamp_of(stamp.path, st) != stamp) return false;
  }
  for (const auto& path : packed.deleted) {
    struct stat st {};
    if (::fstatat(dir.get(), path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return false;
  }
  return true;
}

std::expected<std::vector<CopyStamp>, UiError> copy_pack_stamps(const std::filesystem::path& folder,
                                                                std::span<const std::string> paths, bool with_git) {
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(ui_refusal(folder.string() + ": " + std::strerror(errno)));
  std::vector<CopyStamp> stamps;
  for (const auto& path : paths) {
    if (copy_path_has_git(path)) return std::unexpected(pack_failure(path, "`.git` goes only with the first send"));
    if (auto reason = check_copy_path(path)) return std::unexpected(pack_failure(path, *reason));
    if (check_parents_are_folders(folder, path)) continue;
    QIV_TRY(stamp_one(dir.get(), path, stamps));
  }
  struct stat git {};
  if (with_git && ::fstatat(dir.get(), ".git", &git, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(git.st_mode)) {
    QIV_TRY(stamp_folder(dir.get(), ".git", stamps));
  }
  return stamps;
}

std::expected<PackedCopy, UiError> build_copy_pack(const std::filesystem::path& folder,
                                                   std::span<const std::string> paths,
                                                   std::span<const std::string> deleted, bool with_git,
                                                   const std::filesystem::path& output,
                                                   const CopyPackOptions& options) {
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(ui_refusal(folder.string() + ": " + std::strerror(errno)));
  UniqueFd out;
  if (!options.write) {
    out = UniqueFd(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (out.get() < 0) return std::unexpected(ui_refusal(output.string() + ": " + std::strerror(errno)));
  }
  PackSink sink;
  sink.fd = out.get();
  sink.write = &options.write;
  if (options.digest) sink.digest.emplace();
  const Writer writer(archive_write_new());
  archive* a = writer.get();
  // 1 MiB blocks are the write buffer, a write to the file each; a last
  // block of one byte leaves the archive ending in its 1,024 zero bytes,
  // unpadded.
  if (archive_write_set_format_gnutar(a) != ARCHIVE_OK || archive_write_set_bytes_per_block(a, 1 << 20) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK ||
      archive_write_open2(a, &sink, nullptr, sink_write, nullptr, nullptr) != ARCHIVE_OK) {
    return std::unexpected(archive_failure(a));
  }
  PackedCopy packed;
  FileDigests digests;
  Json list = Json::array();
  for (const auto& path : deleted) list.push_back(path);
  const std::string marker = print_json(Json::object({{"deleted", std::move(list)}, {"version", 1}}));
  QIV_TRY(write_header(a, std::string(kCopyMarker), AE_IFREG, 0644, static_cast<std::int64_t>(marker.size()), 0,
                       nullptr));
  if (archive_write_data(a, marker.data(), marker.size()) < 0) return std::unexpected(archive_failure(a));
  for (const auto& path : paths) {
    if (options.stop.stop_requested()) return std::unexpected(call_stopped());
    if (copy_path_has_git(path)) return std::unexpected(pack_failure(path, "`.git` goes only with the first send"));
    if (auto reason = check_copy_path(path)) return std::unexpected(pack_failure(path, *reason));
    if (check_parents_are_folders(folder, path)) continue;
    QIV_TRY(pack_one(a, dir.get(), path, &packed, &digests));
  }
  struct stat git {};
  if (with_git && ::fstatat(dir.get(), ".git", &git, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(git.st_mode)) {
    QIV_TRY(pack_folder(a, dir.get(), ".git", packed.git_stamps, options.stop));
  }
  if (archive_write_close(a) != ARCHIVE_OK) return std::unexpected(archive_failure(a));
  packed.deleted.assign(deleted.begin(), deleted.end());
  if (sink.digest) packed.sha256 = sink.digest->finish_hex();
  for (auto& [path, digest] : digests.finish()) packed.manifest.entries.at(path).sha256 = std::move(digest);
  return packed;
}

}  // namespace qiv::ui

namespace qiv::ui {

namespace {

constexpr std::size_t kMarkerCap = 67'108'864;
// A pack is read a megabyte at a time: its reader is the one thread all of
// its bytes pass.
constexpr std::size_t kPackReadBlock = 1'048'576;
constexpr std::uint32_t kPackVersion = 1;

struct ReaderDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderDeleter>;

UiError read_failure(archive* a) {
  const char* text = archive_error_string(a);
  return ui_refusal(text != nullptr ? text : "the copy could not be read");
}

struct Marker {
  std::vector<std::string> deleted;
  std::uint32_t version = 0;
};

std::expected<Marker, UiError> parse_marker(std::string_view text) {
  auto json = parse_json(text, {.keep_duplicate_keys = true});
  if (!json) return std::unexpected(ui_error(std::move(json).error()));
  if (!json->is_object()) return std::unexpected(ui_refusal("the copy's marker is not an object"));
  Marker marker;
  std::vector<std::string> seen;
  for (const auto& [key, value] : json->items()) {
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
      return std::unexpected(ui_refusal("the copy's marker gives `" + key + "` twice"));
    }
    seen.push_back(key);
    if (key == "deleted") {
      if (!value.is_array()) return std::unexpected(ui_refusal("the copy's `deleted` is not a list"));
      for (const auto& item : value) {
        if (!item.is_string()) return std::unexpected(ui_refusal("the copy's `deleted` holds a non-text path"));
        marker.deleted.push_back(item.get<std::string>());
      }
    } else if (key == "version") {
      if (!value.is_number_unsigned() || value.get<std::uint64_t>() > UINT32_MAX) {
        return std::unexpected(ui_refusal("the copy's `version` is not a version number"));
      }
      marker.version = value.get<std::uint32_t>();
    }
  }
  return marker;
}

std::uint32_t present_mode(const struct stat& st) { return (st.st_mode & S_IWUSR) ? 0644 : 0444; }

std::string kept_failure(const std::string& text) { return "its version here could not be kept: " + text; }

std::string errno_text() { return std::strerror(errno); }

constexpr std::string_view kJournal = "journal.json";
// An entry's reason when it is not what the expected manifest gives; the
// whole pack is refused then, in words that name it.
constexpr std::string_view kNotExpected = "it differs from the manifest it came with";

// One change the commit makes to the project: a folder made, a file put in
// place (the present one moved aside first, when there is one) or a path
// moved away. `fresh` and `aside` name files in the stage folder.
struct Step {
  enum class Kind { folder, write, remove } kind = Kind::write;
  std::string path{};
  std::string fresh{};
  std::string aside{};
  bool keep = false;  // a present file whose version is kept first
};

// An entry's outcome as the stage found it; a step's is known once the
// commit made it.
struct Outcome {
  std::string path{};
  enum class Is { written, unchanged, refused, step } is = Is::unchanged;
  std::string reason{};
  std::size_t step = 0;
  bool deletion = false;
};

bool present(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Removes each parent of `target` that is left empty, up to the folder.
void remove_empty_parents(const std::filesystem::path& folder, const std::filesystem::path& target) {
  const auto top = folder.lexically_normal();
  for (auto parent = target.parent_path(); parent.lexically_normal() != top && parent != parent.parent_path();
       parent = parent.parent_path()) {
    if (::rmdir(parent.c_str()) != 0) break;
  }
}

// The steps that change files, in commit order.
Json journal_of(const std::vector<Step>& steps, const std::vector<std::optional<std::string>>& refused) {
  Json list = Json::array();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].kind == Step::Kind::folder || refused[i]) continue;
    list.push_back(Json{{"path", steps[i].path}, {"fresh", steps[i].fresh}, {"aside", steps[i].aside}});
  }
  return Json{{"steps", std::move(list)}};
}

// Undoes the journaled steps of an apply that did not finish, last first:
// what was moved aside goes back, a file put where none was is removed.
std::expected<void, UiError> roll_back(const std::filesystem::path& folder, const std::filesystem::path& stage) {
  const std::string text = [&] {
    std::ifstream in(stage / kJournal, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  auto journal = parse_json(text);
  if (!journal || !journal->is_object() || !journal->value("steps", Json()).is_array()) {
    return std::unexpected(ui_refusal(stage.string() + ": the journal of an unfinished copy cannot be read"));
  }
  const Json steps = journal->value("steps", Json());
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (!it->is_object()) continue;
    const std::string path = it->value("path", "");
    const std::string fresh = it->value("fresh", "");
    const std::string aside = it->value("aside", "");
    // The stage's own names, a file of it or of one of its folders: a
    // journal is a file in the project folder, and reaches no further than
    // its stage.
    const auto own = [](const std::string& name) {
      const auto slash = name.find('/');
      const auto is_own = [](std::string_view part) {
        return part.starts_with(".qiv-copy-") && part.find('/') == std::string_view::npos;
      };
      if (slash == std::string::npos) return name.empty() || is_own(name);
      return is_own(std::string_view(name).substr(0, slash)) && is_own(std::string_view(name).substr(slash + 1));
    };
    if (!own(fresh) || !own(aside)) continue;
    auto target = resolve_copy_target(folder, path, true);
    if (!target) continue;
    std::error_code ec;
    if (!aside.empty() && present(stage / aside)) {
      std::filesystem::create_directories(target->parent_path(), ec);
      if (::rename((stage / aside).c_str(), target->c_str()) != 0) {
        return std::unexpected(ui_refusal("`" + path + "` could not be put back: " + errno_text()));
      }
    } else if (aside.empty() && !fresh.empty() && !present(stage / fresh)) {
      if (::unlink(target->c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(ui_refusal("`" + path + "` could not be taken back: " + errno_text()));
      }
      remove_empty_parents(folder, *target);
    }
  }
  return {};
}

std::filesystem::path stage_root(const std::filesystem::path& folder) { return folder / kCopyStageFolder; }

// "<pid>-<start>" of a process that runs: its id and when it started, as
// a process that took the id of one gone (a program started again in a
// fresh container, say) started at another time.
std::optional<std::string> running_process(pid_t pid) {
  const auto stat = os::process_stat(pid);
  if (!stat || stat->zombie()) return std::nullopt;
  return std::to_string(pid) + "-" + std::to_string(stat->start_ticks);
}

// The stage of one apply, "<pid>-<start>-<serial>" in the stage folder:
// its files and journal go with it whatever way the apply ends.
class Stage {
 public:
  static std::expected<Stage, UiError> open(const std::filesystem::path& folder) {
    static std::atomic<std::uint64_t> serial{0};
    const auto top = stage_root(folder);
    if (::mkdir(top.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(ui_refusal(top.string() + ": " + errno_text()));
    }
    struct stat st {};
    if (::lstat(top.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return std::unexpected(ui_refusal(top.string() + ": it is in the way of the copy, and not a folder"));
    }
    const std::string self = running_process(::getpid()).value_or(std::to_string(::getpid()) + "-0");
    auto path = top / (self + "-" + std::to_string(++serial));
    if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(ui_refusal(path.string() + ": " + errno_text()));
    return Stage(folder, std::move(path));
  }
  Stage(Stage&& other) noexcept : folder_(std::move(other.folder_)), path_(std::exchange(other.path_, {})) {}
  Stage& operator=(Stage&&) = delete;
  ~Stage() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    ::rmdir(stage_root(folder_).c_str());
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  Stage(std::filesystem::path folder, std::filesystem::path path) : folder_(std::move(folder)), path_(std::move(path)) {}
  std::filesystem::path folder_;
  std::filesystem::path path_;
};

// Writes all of `bytes` to the descriptor; the reason when it cannot.
std::optional<std::string> write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno_text();
    }
    done += static_cast<std::size_t>(w);
  }
  return std::nullopt;
}

// The stage's small files, written on a few threads while the pack is read
// on: making 20,000 files one after another kept the reader waiting on the
// file system. What waits to be written is bounded; a file that cannot be
// written is named with the reason, and nothing of it stays.
class StagedWrites {
 public:
  static constexpr std::uint64_t kLargest = 1 << 20;  // larger files are written by the reader itself

  void add(std::size_t step, std::filesystem::path temp, std::string bytes) {
    const std::uint64_t size = bytes.size();
    work_.add(size, [this, step, temp = std::move(temp), bytes = std::move(bytes)] {
      std::optional<std::string> failure;
      const UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
      if (out.get() < 0) {
        failure = errno_text();
      } else if ((failure = write_all(out.get(), bytes))) {
        ::unlink(temp.c_str());
      }
      if (!failure) return;
      std::lock_guard lock(mutex_);
      failed_[step] = std::move(*failure);
    });
  }

  // Once every write ended: the steps whose file was not written, and why.
  std::map<std::size_t, std::string> finish() {
    work_.finish();
    std::lock_guard lock(mutex_);
    return std::move(failed_);
  }

 private:
  std::mutex mutex_;
  std::map<std::size_t, std::string> failed_;
  BoundedWork work_;  // last: its writers end before what they fill goes
};

// Writes the journal beside its stage's files, whole or not at all; the
// system's reason when it cannot.
std::optional<std::string> write_journal(const std::filesystem::path& stage, std::string_view journal) {
  const auto part = stage / (std::string(kJournal) + ".part");
  {
    const UniqueFd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.get() < 0) return errno_text();
    if (auto failure = write_all(out.get(), journal)) return failure;
  }
  if (::rename(part.c_str(), (stage / kJournal).c_str()) != 0) return errno_text();
  return std::nullopt;
}

// Stages a pack's entries and deletions, then commits them to the folder
// under a journal: the project sees nothing of the pack until every file of
// it is staged, and an apply cut off while it commits is undone by the next.
class PackApply {
 public:
  PackApply(std::filesystem::path folder, const Stage& stage, bool allow_git, const CopyKeepHook& keep,
            const Manifest* expected)
      : folder_(std::move(folder)), stage_(stage), allow_git_(allow_git), keep_(keep), expected_(expected) {}

  // The first path whose entry in the pack is not what the expected
  // manifest says of it.
  const std::optional<std::string>& differs() const { return differs_; }

  void stage_entry(archive* a, archive_entry* entry, const std::string& path) {
    std::optional<std::string> deferred;
    auto staged = stage_one(a, entry, path, deferred);
    if (!staged) {
      outcomes_.push_back({path, Outcome::Is::refused, std::move(staged.error())});
    } else if (*staged) {
      if (deferred) writes_.add(steps_.size(), stage_.path() / (*staged)->fresh, std::move(*deferred));
      outcomes_.push_back({path, Outcome::Is::step, {}, steps_.size()});
      steps_.push_back(std::move(**staged));
    }
  }

  void stage_deletion(const std::string& path) {
    auto staged = stage_removal(path);
    if (!staged) {
      outcomes_.push_back({path, Outcome::Is::refused, std::move(staged.error()), 0, true});
    } else if (*staged) {
      outcomes_.push_back({path, Outcome::Is::step, {}, steps_.size(), true});
      steps_.push_back(std::move(**staged));
    }
  }

  std::expected<Applied, UiError> commit(const CopyApplyHooks& hooks) {
    std::vector<std::optional<std::string>> refused(steps_.size());
    for (auto& [step, reason] : writes_.finish()) refused[step] = std::move(reason);
    // Versions are kept only once the whole pack is staged.
    for (std::size_t i = 0; i < steps_.size(); ++i) {
      if (!steps_[i].keep || refused[i]) continue;
      if (auto kept = keep_(steps_[i].path); !kept) refused[i] = kept_failure(kept.error());
    }
    const std::string journal = print_json(journal_of(steps_, refused));
    if (auto failure = write_journal(stage_.path(), journal)) {
      return std::unexpected(ui_refusal((stage_.path() / kJournal).string() + ": the copy's journal cannot be written: " +
                                        *failure));
    }
    std::size_t done = 0;
    for (std::size_t i = 0; i < steps_.size(); ++i) {
      if (refused[i]) continue;
      if (auto reason = commit_step(steps_[i])) refused[i] = std::move(*reason);
      if (hooks.committed && steps_[i].kind != Step::Kind::folder) hooks.committed(++done);
    }
    // The apply holds from here on; what lay aside goes with the stage.
    ::unlink((stage_.path() / kJournal).c_str());
    Applied applied;
    for (auto& outcome : outcomes_) {
      if (outcome.is == Outcome::Is::step) {
        if (refused[outcome.step]) {
          outcome.is = Outcome::Is::refused;
          outcome.reason = std::move(*refused[outcome.step]);
        } else {
          outcome.is = steps_[outcome.step].kind == Step::Kind::folder ? Outcome::Is::unchanged : Outcome::Is::written;
        }
      }
      if (outcome.is == Outcome::Is::refused) {
        applied.refused.emplace_back(outcome.path, std::move(outcome.reason));
      } else if (outcome.is == Outcome::Is::written) {
        (outcome.deletion ? applied.deleted : applied.written).push_back(outcome.path);
      }
    }
    return applied;
  }

  void stage_refused(std::string path, std::string reason) {
    outcomes_.push_back({std::move(path), Outcome::Is::refused, std::move(reason)});
  }

  // An entry found written without a step (same content, other mode).
  void count_written(const std::string& path) { outcomes_.push_back({path, Outcome::Is::written}); }

 private:
  std::string stage_name(std::string_view suffix) {
    return ".qiv-copy-" + std::to_string(::getpid()) + "-" + std::to_string(++counter_) + std::string(suffix);
  }

  // A staged file's name, in one of a few folders of the stage taken in
  // turn: the stage's writers, making files in one folder, kept waiting on
  // each other for it. The reason when that folder cannot be made.
  std::expected<std::string, std::string> fresh_name() {
    const std::string name = stage_name(".tmp");
    const std::size_t which = counter_ % kStageFolders;
    const std::string folder = ".qiv-copy-" + std::to_string(which);
    if (!made_folders_[which]) {
      if (::mkdir((stage_.path() / folder).c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text());
      made_folders_[which] = true;
    }
    return folder + "/" + name;
  }

  // A small file's bytes are left in `deferred`, for the stage's writers.
  std::expected<std::optional<Step>, std::string> stage_one(archive* a, archive_entry* entry, const std::string& path,
                                                            std::optional<std::string>& deferred) {
    const auto type = archive_entry_filetype(entry);
    // Under a manifest, an entry of a kind it cannot give, a link it does
    // not give or a folder where it gives a file is a lie of the pack, and
    // refuses the whole of it, not the entry alone.
    if (auto refused = kind_refused(entry)) {
      if (lies_at(path)) return std::unexpected(std::string(kNotExpected));
      return std::unexpected(std::move(*refused));
    }
    if (type == AE_IFDIR && expected_ != nullptr && expected_->entries.contains(path) && lies_at(path)) {
      return std::unexpected(std::string(kNotExpected));
    }
    const char* link = type == AE_IFLNK ? archive_entry_symlink(entry) : nullptr;
    if (type == AE_IFLNK) {
      if (link == nullptr || !utf8::is_valid(link)) {
        if (lies_at(path)) return std::unexpected(std::string(kNotExpected));
        return std::unexpected(link == nullptr ? "a link with no target" : "the link's target is not text");
      }
      if (!as_expected(path, Entry{0, 0, sha256_hex(link), std::string(link)})) {
        return std::unexpected(std::string(kNotExpected));
      }
    }
    auto target = resolve_copy_target(folder_, path, allow_git_);
    if (!target) return std::unexpected(std::move(target.error()));
    struct stat here {};
    const bool there = ::lstat(target->c_str(), &here) == 0;
    if (there && S_ISLNK(here.st_mode) && type != AE_IFLNK) {
      return std::unexpected("it is a link here; nothing is written through a link");
    }
    if (there && S_ISDIR(here.st_mode) && type != AE_IFDIR) return std::unexpected("it is a folder here");
    if (there && S_ISREG(here.st_mode) && type == AE_IFDIR) return std::unexpected("it is a file here, not a folder");
    if (type == AE_IFDIR) return Step{Step::Kind::folder, path};
    if (target->parent_path().empty()) return std::unexpected("no folder for it");
    const bool file_here = there && S_ISREG(here.st_mode);
    if (type == AE_IFLNK) {
      if (auto reason = check_link_target(folder_, path, link)) return std::unexpected(std::move(*reason));
      if (file_here) {
        if (auto kept = keep_(path); !kept) return std::unexpected(kept_failure(kept.error()));
      }
      return std::unexpected("links are not taken on this system");
    }
    const std::uint32_t mode = static_cast<std::uint32_t>(archive_entry_perm(entry)) & 0777;
    auto named = fresh_name();
    if (!named) return std::unexpected(std::move(named.error()));
    std::string fresh = std::move(*named);
    const auto temp = stage_.path() / fresh;
    const bool small = archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) >= 0 &&
                       static_cast<std::uint64_t>(archive_entry_size(entry)) <= StagedWrites::kLargest;
    UniqueFd out;
    if (small) {
      deferred.emplace();
      deferred->reserve(static_cast<std::size_t>(archive_entry_size(entry)));
    } else {
      out = UniqueFd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
      if (out.get() < 0) return std::unexpected(errno_text());
    }
    auto fail = [&](std::string text) -> std::expected<std::optional<Step>, std::string> {
      if (!small) ::unlink(temp.c_str());
      deferred.reset();
      return std::unexpected(std::move(text));
    };
    // Only a file here of the same size may hold the same bytes: the others
    // are not hashed, unless the bytes must be what a manifest says.
    const bool may_match = file_here && archive_entry_size_is_set(entry) != 0 &&
                           archive_entry_size(entry) == static_cast<la_int64_t>(here.st_size);
    const bool hashing = may_match || expected_ != nullptr;
    Sha256 hash;
    std::uint64_t size = 0;
    const auto take = [&](std::string_view piece) -> std::optional<std::string> {
      if (hashing) hash.update(piece);
      size += piece.size();
      if (!small) return write_all(out.get(), piece);
      deferred->append(piece);
      return std::nullopt;
    };
    // The holes of a sparse entry, up to where its next bytes lie, are zeros.
    const auto zeros_to = [&](la_int64_t at) -> std::optional<std::string> {
      static constexpr std::array<char, 65'536> kZeros{};
      while (at > 0 && static_cast<std::uint64_t>(at) > size) {
        const auto gap = std::min<std::uint64_t>(static_cast<std::uint64_t>(at) - size, kZeros.size());
        if (auto failure = take(std::string_view(kZeros.data(), static_cast<std::size_t>(gap)))) return failure;
      }
      return std::nullopt;
    };
    // The bytes are taken where the reader holds them, with no copy first.
    while (true) {
      const void* block = nullptr;
      std::size_t length = 0;
      la_int64_t at = 0;
      const int read = archive_read_data_block(a, &block, &length, &at);
      if (read != ARCHIVE_OK && read != ARCHIVE_EOF) {
        const char* text = archive_error_string(a);
        return fail(text != nullptr ? text : "the copy could not be read");
      }
      if (read == ARCHIVE_EOF) {
        // A hole at its end, too.
        if (archive_entry_size_is_set(entry) == 0) break;
        if (auto failure = zeros_to(archive_entry_size(entry))) return fail(std::move(*failure));
        break;
      }
      if (auto failure = zeros_to(at)) return fail(std::move(*failure));
      if (auto failure = take(std::string_view(static_cast<const char*>(block), length))) {
        return fail(std::move(*failure));
      }
    }
    const std::string digest = hashing ? hash.finish_hex() : std::string();
    if (!as_expected(path, Entry{size, mode, digest, std::nullopt})) return fail(std::string(kNotExpected));
    // A present file that cannot be read counts as different.
    auto now = may_match && static_cast<std::uint64_t>(here.st_size) == size ? scan_copy_entry(folder_, path)
                                                                              : std::optional<Entry>{};
    if (now && *now && (*now)->sha256 == digest && !(*now)->link) {
      if (!small) ::unlink(temp.c_str());
      deferred.reset();
      if (present_mode(here) != mode) count_written(path);
      return std::nullopt;
    }
    return Step{Step::Kind::write, path, std::move(fresh), file_here ? stage_name(".old") : std::string(), file_here};
  }

  // Whether the pack's file or link at `path`, as read, is what the
  // expected manifest gives; the first that is not is noted. A link's
  // header mode is no part of its entry. `.git` of a first copy is in no
  // manifest.
  bool as_expected(const std::string& path, const Entry& read) {
    if (expected_ == nullptr) return true;
    const auto entry = expected_->entries.find(path);
    const bool same = entry != expected_->entries.end() && entry->second.link == read.link &&
                      entry->second.sha256 == read.sha256 &&
                      (read.link || (entry->second.size == read.size && entry->second.mode == read.mode));
    return same || !lies_at(path);
  }

  // Whether the pack's entry at `path` lies when it is not what the
  // expected manifest gives; the first that does is noted.
  bool lies_at(const std::string& path) {
    if (expected_ == nullptr) return false;
    if (allow_git_ && (path == ".git" || path.starts_with(".git/"))) return false;
    if (!differs_) differs_ = path;
    return true;
  }

  // The reason an entry of its kind is never taken, if it is not.
  static std::optional<std::string> kind_refused(archive_entry* entry) {
    if (archive_entry_hardlink(entry) != nullptr) return "hard links are not taken";
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFCHR || type == AE_IFBLK) return "devices are not taken";
    if (type == AE_IFIFO) return "pipes are not taken";
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) return "this kind of entry is not taken";
    return std::nullopt;
  }

  std::expected<std::optional<Step>, std::string> stage_removal(const std::string& path) {
    auto target = resolve_copy_target(folder_, path, false);
    if (!target) return std::unexpected(std::move(target.error()));
    struct stat here {};
    if (::lstat(target->c_str(), &here) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
      return std::unexpected(errno_text());
    }
    if (S_ISDIR(here.st_mode)) return std::unexpected("it is a folder here");
    return Step{Step::Kind::remove, path, {}, stage_name(".old"), S_ISREG(here.st_mode)};
  }

  // None when the step is made, else the reason it is not; a step that
  // fails halfway puts back what it moved.
  std::optional<std::string> commit_step(const Step& step) {
    const bool git = step.kind != Step::Kind::remove && allow_git_;
    auto target = resolve_copy_target(folder_, step.path, git);
    if (!target) return std::move(target.error());
    std::error_code ec;
    if (step.kind == Step::Kind::folder) {
      std::filesystem::create_directories(*target, ec);
      if (ec) return ec.message();
      return std::nullopt;
    }
    const auto aside = stage_.path() / step.aside;
    if (!step.aside.empty() && ::rename(target->c_str(), aside.c_str()) != 0) return errno_text();
    auto put_back = [&](std::string reason) -> std::optional<std::string> {
      if (!step.aside.empty()) ::rename(aside.c_str(), target->c_str());
      return reason;
    };
    if (step.kind == Step::Kind::remove) {
      remove_empty_parents(folder_, *target);
      return std::nullopt;
    }
    std::filesystem::create_directories(target->parent_path(), ec);
    if (ec) return put_back(ec.message());
    if (::rename((stage_.path() / step.fresh).c_str(), target->c_str()) != 0) return put_back(errno_text());
    return std::nullopt;
  }

  std::filesystem::path folder_;
  const Stage& stage_;
  bool allow_git_;
  const CopyKeepHook& keep_;
  const Manifest* expected_;
  std::optional<std::string> differs_;
  std::uint64_t counter_ = 0;
  static constexpr std::size_t kStageFolders = 8;
  std::array<bool, kStageFolders> made_folders_{};
  std::vector<Step> steps_;
  std::vector<Outcome> outcomes_;
  StagedWrites writes_;  // last: its writers end before the steps they fill go
};

std::string not_asked(std::string_view what, const std::string& path) {
  return "the copy " + std::string(what) + " `" + path + "`, which was not asked for; nothing of it was taken";
}

UiError not_as_sent(const std::string& path) {
  return ui_refusal("the copy's `" + path + "` differs from the manifest it came with; nothing of it was taken");
}

}  // namespace

std::expected<void, UiError> recover_copy_stages(const std::filesystem::path& folder) {
  const auto top = stage_root(folder);
  std::error_code ec;
  std::vector<std::filesystem::path> stages;
  for (const auto& entry : std::filesystem::directory_iterator(top, ec)) stages.push_back(entry.path());
  if (ec) return {};  // no stage folder: nothing was cut off
  for (const auto& stage : stages) {
    const std::string name = stage.filename().string();
    // An apply of a process still running (this one included) is no leftover.
    const long pid = std::strtol(name.c_str(), nullptr, 10);
    const auto owner = pid > 0 && pid <= std::numeric_limits<pid_t>::max() ? running_process(static_cast<pid_t>(pid))
                                                                            : std::nullopt;
    if (owner && name.starts_with(*owner + "-")) continue;
    if (present(stage / kJournal)) QIV_TRY(roll_back(folder, stage));
    std::filesystem::remove_all(stage, ec);
  }
  ::rmdir(top.c_str());
  return {};
}

std::expected<Applied, UiError> apply_copy_pack(const std::filesystem::path& folder, const std::filesystem::path& pack,
                                                bool allow_git, const CopyKeepHook& keep, const CopyPackScope* scope,
                                                const CopyApplyHooks& hooks) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(ui_refusal(folder.string() + ": " + ec.message()));
  const auto root = std::filesystem::canonical(folder, ec);
  if (ec) return std::unexpected(ui_refusal(folder.string() + ": " + ec.message()));
  // The tar reader alone calls a zero-length file an unknown format.
  struct stat packed {};
  if (::stat(pack.c_str(), &packed) == 0 && packed.st_size == 0) return std::unexpected(ui_refusal("the copy is empty"));
  const Reader reader(archive_read_new());
  archive* a = reader.get();
  if (archive_read_support_format_tar(a) != ARCHIVE_OK ||
      archive_read_open_filename(a, pack.c_str(), kPackReadBlock) != ARCHIVE_OK) {
    return std::unexpected(read_failure(a));
  }
  archive_entry* entry = nullptr;
  const int first = archive_read_next_header(a, &entry);
  if (first == ARCHIVE_EOF) return std::unexpected(ui_refusal("the copy is empty"));
  if (first != ARCHIVE_OK && first != ARCHIVE_WARN) return std::unexpected(read_failure(a));
  const char* first_name = archive_entry_pathname(entry);
  if (first_name == nullptr || first_name != kCopyMarker || archive_entry_filetype(entry) != AE_IFREG) {
    return std::unexpected(
        ui_refusal("this is not a project copy: it does not start with `" + std::string(kCopyMarker) + "`"));
  }
  std::string text;
  std::array<char, 65'536> buffer{};
  while (text.size() < kMarkerCap) {
    const auto n = archive_read_data(a, buffer.data(), std::min(buffer.size(), kMarkerCap - text.size()));
    if (n < 0) return std::unexpected(read_failure(a));
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  auto marker = parse_marker(text);
  if (!marker) return std::unexpected(std::move(marker.error()));
  if (marker->version != kPackVersion) {
    return std::unexpected(ui_refusal("this copy is version " + std::to_string(marker->version) +
                                      "; this QIV reads version " + std::to_string(kPackVersion)));
  }
  if (scope != nullptr && scope->asked) {
    for (const auto& path : marker->deleted) {
      if (!scope->deleted.contains(path)) return std::unexpected(ui_refusal(not_asked("deletes", path)));
    }
  }
  QIV_TRY(recover_copy_stages(root));
  const Stage stage = QIV_TRY(Stage::open(root));
  const Manifest* expected = scope != nullptr ? scope->manifest : nullptr;
  PackApply apply(root, stage, allow_git, keep, expected);
  std::set<std::string> carried;  // the paths of the pack's entries, when a manifest says what they are
  while (true) {
    const int next = archive_read_next_header(a, &entry);
    if (next == ARCHIVE_EOF) break;
    if (next != ARCHIVE_OK && next != ARCHIVE_WARN) return std::unexpected(read_failure(a));
    const char* raw = archive_entry_pathname(entry);
    std::string path = raw != nullptr ? raw : "";
    const bool folder_entry = archive_entry_filetype(entry) == AE_IFDIR;
    if (folder_entry && path.size() > 1 && path.ends_with('/')) path.pop_back();
    if (scope != nullptr && scope->asked && (folder_entry || !scope->files.contains(path))) {
      return std::unexpected(ui_refusal(not_asked("holds", utf8::decode_lossy(path))));
    }
    if (!utf8::is_valid(path)) {
      // Refused as it stands: recorded, never staged.
      apply.stage_refused(utf8::decode_lossy(path), "the name is not text");
      continue;
    }
    apply.stage_entry(a, entry, path);
    if (apply.differs()) return std::unexpected(not_as_sent(*apply.differs()));
    if (expected != nullptr) carried.insert(path);
  }
  if (expected != nullptr) {
    for (const auto& [path, entry] : expected->entries) {
      if (!carried.contains(path)) {
        return std::unexpected(ui_refusal("the copy lacks `" + path +
                                          "`, which the manifest it came with gives; nothing of it was taken"));
      }
    }
  }
  for (const auto& path : marker->deleted) apply.stage_deletion(path);
  return apply.commit(hooks);
}

}  // namespace qiv::ui
