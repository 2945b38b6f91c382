/*
 * Writes a project's files, links and deletions into a tar archive and applies such an archive to
 * another folder. On the way out, build_copy_pack writes a JSON marker, then one header plus data
 * per path, and closes the archive so that the end blocks reach the disk. On the way in,
 * apply_copy_pack checks the marker and its version before it handles an entry, hands the entries
 * in archive order to one PackApply, and runs the marker's deletions last. Both directions pass
 * one libarchive handle along, whose position ties each header to the data that follows it.
 * Replaced and deleted regular files first go through the caller's keep hook.
 */
#include "qiv/ui/copy/copy_pack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "qiv/core/digest.hpp"
#include "qiv/core/json.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/ui/copy/copy_paths.hpp"
#include "qiv/ui/copy/copy_scan.hpp"

namespace qiv::ui {

namespace {

UiError pack_failure(std::string_view path, std::string_view reason) {
  return ui_refusal("`" + std::string(path) + "`: " + std::string(reason));
}

// archive_write_free also closes an archive that is still open, which can write to its descriptor,
// so the descriptor must outlive the Writer.
struct ArchiveDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using Writer = std::unique_ptr<archive, ArchiveDeleter>;
using Header = std::unique_ptr<archive_entry, EntryDeleter>;

UiError archive_failure(archive* a) {
  // libarchive gives null when it has recorded no message, hence the fallback text.
  const char* text = archive_error_string(a);
  return ui_refusal(text != nullptr ? text : "the pack could not be written");
}

// Starts a new entry; for a regular file the caller must then write exactly `size` bytes of data.
// `target` is non-null for links alone. libarchive copies the strings it is given, so the entry
// can be freed on return. Even a libarchive warning counts as failure here, because anything but
// ARCHIVE_OK is refused.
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

// One file or link found at `path` from the folder's descriptor; folders and
// what is missing are passed over.
std::expected<void, UiError> pack_one(archive* a, int dir, const std::string& path) {
  // This first look does not follow links and just sorts out folders, links and missing paths. The
  // file may be swapped before it is opened, so the facts that go into its header come from the
  // second stat, made on the open descriptor.
  struct stat st {};
  if (::fstatat(dir, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // ENOTDIR means that a parent of the path is no longer a folder, which counts as missing just
    // as ENOENT does.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return std::unexpected(pack_failure(path, std::strerror(errno)));
  }
  if (S_ISDIR(st.st_mode)) return {};
  if (S_ISLNK(st.st_mode)) {
    auto target = read_copy_link(dir, path, st.st_size);
    if (!target) return std::unexpected(pack_failure(path, std::strerror(target.error())));
    return write_header(a, path, AE_IFLNK, 0777, 0, 0, &*target);
  }
  // O_NOFOLLOW makes the open fail if the file has become a link since the first look. O_NONBLOCK
  // keeps a named pipe from hanging the open until a writer turns up; the S_ISREG check below then
  // refuses the pipe.
  const UniqueFd file(::openat(dir, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(pack_failure(path, std::strerror(errno)));
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return std::unexpected(pack_failure(path, std::strerror(errno)));
  if (!S_ISREG(opened.st_mode)) return std::unexpected(pack_failure(path, "not a file or a link"));
  // The owner's write bit alone decides the mode: 0755 and 0600 both become 0644, while 0555
  // becomes 0444. present_mode folds modes the same way on the reading side.
  const unsigned perm = (opened.st_mode & S_IWUSR) ? 0644 : 0444;
  // Times before 1970 are negative and are stored as 0; fractions of a second are dropped.
  const std::int64_t mtime = opened.st_mtim.tv_sec > 0 ? opened.st_mtim.tv_sec : 0;
  if (auto header = write_header(a, path, AE_IFREG, perm, opened.st_size, mtime, nullptr); !header) return header;
  std::array<char, 65'536> buffer{};
  // Counts down from the size already promised in the header. A file of 100,000 bytes is read as
  // 65,536 and then 34,464, and bytes appended after the fstat are left out, so the data cannot
  // outgrow the header.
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
    left -= n;
  }
  return {};
}

// The `.git` folder: a folder entry, then its children in byte order of
// their names, sub-folders each followed by their own.
std::expected<void, UiError> pack_folder(archive* a, int top, const std::string& path) {
  // The folder's own entry goes out before the listing, so an empty folder is carried too. Child
  // paths stay relative to `top`, which is why the recursion hands on the same descriptor and a
  // longer path.
  if (auto header = write_header(a, path, AE_IFDIR, 0755, 0, 0, nullptr); !header) return header;
  const int fd = ::openat(top, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(pack_failure(path, std::strerror(errno)));
  // On success the stream owns `fd` and closedir closes it; on failure the descriptor is still
  // ours to close.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return std::unexpected(pack_failure(path, std::strerror(errno)));
  }
  // The whole listing is collected and the stream closed before any child is packed, so nested
  // folders do not each hold a descriptor open.
  std::vector<std::pair<std::string, bool>> children;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // A child whose stat fails is taken as no folder and goes to pack_one, which looks again and
    // either passes over a vanished name or reports the error.
    const bool folder = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    children.emplace_back(std::string(name), folder);
  }
  ::closedir(dir);
  // Pairs compare by name first, and names within one folder are unique, so the folder flag never
  // decides the order. Sorting makes the entry order independent of what readdir happens to
  // return.
  std::sort(children.begin(), children.end());
  for (const auto& [name, folder] : children) {
    const std::string child = path + "/" + name;
    auto packed = folder ? pack_folder(a, top, child) : pack_one(a, top, child);
    if (!packed) return packed;
  }
  return {};
}

}  // namespace

std::expected<void, UiError> build_copy_pack(const std::filesystem::path& folder, std::span<const std::string> paths,
                                             std::span<const std::string> deleted, bool with_git,
                                             const std::filesystem::path& output) {
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(ui_refusal(folder.string() + ": " + std::strerror(errno)));
  // Opened after the source folder, so a bad folder path does not truncate an existing output.
  // Later errors leave a partial file behind, and the caller has to treat it as unusable.
  const UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.get() < 0) return std::unexpected(ui_refusal(output.string() + ": " + std::strerror(errno)));
  // Declared after `out` so that it is destroyed first: on an early return, freeing the writer may
  // still write to that descriptor.
  const Writer writer(archive_write_new());
  archive* a = writer.get();
  // 8 KiB blocks are the write buffer; a last block of one byte leaves the
  // archive ending in its 1,024 zero bytes, unpadded.
  if (archive_write_set_format_gnutar(a) != ARCHIVE_OK || archive_write_set_bytes_per_block(a, 8192) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK || archive_write_open_fd(a, out.get()) != ARCHIVE_OK) {
    return std::unexpected(archive_failure(a));
  }
  // Starting from an array makes an empty deletion list print as `[]`, which parse_marker insists
  // on. With one deleted path `a.txt` the marker holds the list `["a.txt"]` and version 1.
  Json list = Json::array();
  for (const auto& path : deleted) list.push_back(path);
  const std::string marker = print_json(Json::object({{"deleted", std::move(list)}, {"version", 1}}));
  if (auto header = write_header(a, std::string(kCopyMarker), AE_IFREG, 0644,
                                 static_cast<std::int64_t>(marker.size()), 0, nullptr);
      !header) {
    return header;
  }
  if (archive_write_data(a, marker.data(), marker.size()) < 0) return std::unexpected(archive_failure(a));
  for (const auto& path : paths) {
    // Tested ahead of the general path check so that a `.git` path gets this specific reason.
    if (copy_path_has_git(path)) return std::unexpected(pack_failure(path, "`.git` goes only with the first send"));
    if (auto reason = check_copy_path(path)) return std::unexpected(pack_failure(path, *reason));
    if (check_parents_are_folders(folder, path)) continue;
    if (auto packed = pack_one(a, dir.get(), path); !packed) return packed;
  }
  // Without following links, a `.git` that is a link or a plain file is not a folder here and is
  // left out without an error.
  struct stat git {};
  if (with_git && ::fstatat(dir.get(), ".git", &git, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(git.st_mode)) {
    if (auto packed = pack_folder(a, dir.get(), ".git"); !packed) return packed;
  }
  // Closing writes the last buffered blocks and can fail, for instance on a full disk. The deleter
  // ignores such an error, so success is reported only after this explicit close.
  if (archive_write_close(a) != ARCHIVE_OK) return std::unexpected(archive_failure(a));
  return {};
}

}  // namespace qiv::ui

namespace qiv::ui {

namespace {

// 64 MiB (64 × 1,024 × 1,024 bytes), the most marker text that is held in memory.
constexpr std::size_t kMarkerCap = 67'108'864;
constexpr std::uint32_t kPackVersion = 1;

struct ReaderDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderDeleter>;

UiError read_failure(archive* a) {
  const char* text = archive_error_string(a);
  return ui_refusal(text != nullptr ? text : "the copy could not be read");
}

// `version` stays 0 when the marker does not give one, and 0 never equals kPackVersion, so a
// marker without a version is refused by apply_copy_pack.
struct Marker {
  std::vector<std::string> deleted;
  std::uint32_t version = 0;
};

std::expected<Marker, UiError> parse_marker(std::string_view text) {
  // Duplicate keys are kept by the parser so that the loop below can see and refuse them, instead
  // of one value silently winning.
  auto json = parse_json(text, {.keep_duplicate_keys = true});
  if (!json) return std::unexpected(ui_error(std::move(json).error()));
  if (!json->is_object()) return std::unexpected(ui_refusal("the copy's marker is not an object"));
  Marker marker;
  std::vector<std::string> seen;
  // Keys other than `deleted` and `version` are ignored, though giving one of them twice is still
  // an error.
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
      // The range is tested on 64 bits before narrowing: 4,294,967,297 cut to 32 bits would be 1
      // and would pass for the current version. Negative numbers fail the unsigned test.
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

// `unchanged` entries appear in no list of the result; folder entries report it even when the
// folder was just created.
enum class EntryResult { written, unchanged };

// Applies entries one at a time to the folder it was built with. One object serves a whole pack,
// so the counter behind the temporary names keeps rising from entry to entry.
class PackApply {
 public:
  PackApply(std::filesystem::path folder, bool allow_git, const CopyKeepHook& keep)
      : folder_(std::move(folder)), allow_git_(allow_git), keep_(keep) {}

  // An error refuses this entry alone. It may return before the entry's data is read, since the
  // next archive_read_next_header skips whatever is left.
  std::expected<EntryResult, std::string> apply(archive* a, archive_entry* entry, const std::string& path) {
    // Must come before the type checks, because a hard link can carry the type of a regular file
    // and would otherwise be handled as one.
    if (archive_entry_hardlink(entry) != nullptr) return std::unexpected("hard links are not taken");
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFCHR || type == AE_IFBLK) return std::unexpected("devices are not taken");
    if (type == AE_IFIFO) return std::unexpected("pipes are not taken");
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return std::unexpected("this kind of entry is not taken");
    }
    auto target = resolve_copy_target(folder_, path, allow_git_);
    if (!target) return std::unexpected(std::move(target.error()));
    struct stat here {};
    // lstat describes a link itself, not what it points to, which the next check relies on. A
    // failed lstat counts as nothing present.
    const bool present = ::lstat(target->c_str(), &here) == 0;
    if (present && S_ISLNK(here.st_mode) && type != AE_IFLNK) {
      return std::unexpected("it is a link here; nothing is written through a link");
    }
    if (present && S_ISDIR(here.st_mode) && type != AE_IFDIR) return std::unexpected("it is a folder here");
    if (present && S_ISREG(here.st_mode) && type == AE_IFDIR) return std::unexpected("it is a file here, not a folder");
    std::error_code ec;
    if (type == AE_IFDIR) {
      // Succeeds when the folder already exists, so applying the same pack again is no error.
      std::filesystem::create_directories(*target, ec);
      if (ec) return std::unexpected(ec.message());
      return EntryResult::unchanged;
    }
    const auto parent = target->parent_path();
    if (parent.empty()) return std::unexpected("no folder for it");
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(ec.message());
    // False for an absent target and for anything but a regular file; the content comparison and
    // the keep hook both depend on it.
    const bool file_here = present && S_ISREG(here.st_mode);
    if (type == AE_IFLNK) {
      const char* link = archive_entry_symlink(entry);
      if (link == nullptr) return std::unexpected("a link with no target");
      if (!utf8::is_valid(link)) return std::unexpected("the link's target is not text");
      if (auto reason = check_link_target(folder_, path, link)) return std::unexpected(std::move(*reason));
      if (file_here) {
        if (auto kept = keep_(path); !kept) return std::unexpected(kept_failure(kept.error()));
      }
      return std::unexpected("links are not taken on this system");
    }
    const std::uint32_t mode = static_cast<std::uint32_t>(archive_entry_perm(entry)) & 0777;
    // The temporary file sits beside its target so that the rename stays within one filesystem and
    // swaps the content in one step. With process id 4321 the first name is
    // `.qiv-copy-4321-1.tmp`.
    const auto temp = parent / (".qiv-copy-" + std::to_string(::getpid()) + "-" + std::to_string(++counter_) + ".tmp");
    // O_EXCL makes the open fail if the name already exists, so a leftover file or a planted link
    // of that name is never written to.
    const UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.get() < 0) return std::unexpected(std::string(std::strerror(errno)));
    // From here on a temporary file exists, so error returns go through this helper, which removes
    // it first.
    auto fail = [&](std::string text) -> std::expected<EntryResult, std::string> {
      ::unlink(temp.c_str());
      return std::unexpected(std::move(text));
    };
    Sha256 hash;
    // Counted from the bytes that really arrive, not taken from the entry's header, and compared
    // with the present file below.
    std::uint64_t size = 0;
    std::array<char, 65'536> buffer{};
    while (true) {
      const auto n = archive_read_data(a, buffer.data(), buffer.size());
      if (n < 0) {
        const char* text = archive_error_string(a);
        return fail(text != nullptr ? text : "the copy could not be read");
      }
      if (n == 0) break;
      const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
      hash.update(piece);
      size += piece.size();
      std::size_t done = 0;
      // write may take fewer bytes than offered. If it takes 4,096 of 65,536, the next round
      // offers the remaining 61,440 from that offset.
      while (done < piece.size()) {
        const auto w = ::write(out.get(), piece.data() + done, piece.size() - done);
        if (w < 0) {
          if (errno == EINTR) continue;
          return fail(std::strerror(errno));
        }
        done += static_cast<std::size_t>(w);
      }
    }
    const std::string digest = hash.finish_hex();
    // A present file that cannot be read counts as different.
    auto now = file_here && static_cast<std::uint64_t>(here.st_size) == size ? scan_copy_entry(folder_, path)
                                                                              : std::optional<Entry>{};
    if (now && *now && (*now)->sha256 == digest && !(*now)->link) {
      ::unlink(temp.c_str());
      return present_mode(here) == mode ? EntryResult::unchanged : EntryResult::written;
    }
    // Has to run before the rename, after which the old content is gone from this path. When the
    // hook fails, the target is left as it was.
    if (file_here) {
      if (auto kept = keep_(path); !kept) return fail(kept_failure(kept.error()));
    }
    if (::rename(temp.c_str(), target->c_str()) != 0) return fail(std::strerror(errno));
    return EntryResult::written;
  }

 private:
  std::filesystem::path folder_;
  bool allow_git_;
  // A reference, so the caller's hook must outlive this object.
  const CopyKeepHook& keep_;
  std::uint64_t counter_ = 0;
};

}  // namespace

std::expected<bool, std::string> delete_copied_path(const std::filesystem::path& folder, std::string_view path,
                                                    const CopyKeepHook& keep) {
  // The false stands where PackApply passes allow_git_, so a deletion gets no `.git` permission
  // even when the pack was applied with it.
  auto target = resolve_copy_target(folder, path, false);
  if (!target) return std::unexpected(std::move(target.error()));
  struct stat here {};
  if (::lstat(target->c_str(), &here) != 0) {
    // A path that is already gone is no error, so the same deletions can be applied twice; the
    // second time they are not reported as deleted.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::unexpected(std::string(std::strerror(errno)));
  }
  if (S_ISDIR(here.st_mode)) return std::unexpected("it is a folder here");
  // The hook sees regular files only. A link is removed without it, and unlink takes away the link
  // itself, not its target.
  if (S_ISREG(here.st_mode)) {
    if (auto kept = keep(std::string(path)); !kept) return std::unexpected(kept_failure(kept.error()));
  }
  if (::unlink(target->c_str()) != 0) return std::unexpected(std::string(std::strerror(errno)));
  const auto top = folder.lexically_normal();
  // Climbs from the deleted path towards the project folder. For `a/b/c.txt` it tries `a/b`, then
  // `a`, and stops at the folder itself; the second condition ends the climb at the filesystem
  // root, whose parent is itself.
  for (auto parent = target->parent_path(); parent.lexically_normal() != top && parent != parent.parent_path();
       parent = parent.parent_path()) {
    // rmdir refuses a folder that still has content, which is what protects the siblings. Its
    // failure just ends the climb, because the delete itself has already succeeded.
    if (::rmdir(parent.c_str()) != 0) break;
  }
  return true;
}

std::expected<Applied, UiError> apply_copy_pack(const std::filesystem::path& folder, const std::filesystem::path& pack,
                                                bool allow_git, const CopyKeepHook& keep) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(ui_refusal(folder.string() + ": " + ec.message()));
  // canonical needs an existing path, so it follows the creation. Later steps use this resolved
  // root instead of the path as given.
  const auto root = std::filesystem::canonical(folder, ec);
  if (ec) return std::unexpected(ui_refusal(folder.string() + ": " + ec.message()));
  // The tar reader alone calls a zero-length file an unknown format.
  struct stat packed {};
  if (::stat(pack.c_str(), &packed) == 0 && packed.st_size == 0) return std::unexpected(ui_refusal("the copy is empty"));
  const Reader reader(archive_read_new());
  archive* a = reader.get();
  if (archive_read_support_format_tar(a) != ARCHIVE_OK ||
      archive_read_open_filename(a, pack.c_str(), 65'536) != ARCHIVE_OK) {
    return std::unexpected(read_failure(a));
  }
  archive_entry* entry = nullptr;
  const int first = archive_read_next_header(a, &entry);
  if (first == ARCHIVE_EOF) return std::unexpected(ui_refusal("the copy is empty"));
  // ARCHIVE_WARN still yields a usable entry, so reading goes on; the entry loop below applies the
  // same rule.
  if (first != ARCHIVE_OK && first != ARCHIVE_WARN) return std::unexpected(read_failure(a));
  const char* first_name = archive_entry_pathname(entry);
  // kCopyMarker is a string_view, so this compares the text and not the pointers. The null test
  // has to come first.
  if (first_name == nullptr || first_name != kCopyMarker || archive_entry_filetype(entry) != AE_IFREG) {
    return std::unexpected(
        ui_refusal("this is not a project copy: it does not start with `" + std::string(kCopyMarker) + "`"));
  }
  std::string text;
  std::array<char, 65'536> buffer{};
  while (text.size() < kMarkerCap) {
    // Each read is limited to the room left under the cap, so `text` cannot exceed it; a read of 0
    // marks the end of the entry.
    const auto n = archive_read_data(a, buffer.data(), std::min(buffer.size(), kMarkerCap - text.size()));
    if (n < 0) return std::unexpected(read_failure(a));
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  auto marker = parse_marker(text);
  if (!marker) return std::unexpected(std::move(marker.error()));
  // An exact match is required, so older and newer versions are both refused, and this happens
  // before any entry or deletion is applied.
  if (marker->version != kPackVersion) {
    return std::unexpected(ui_refusal("this copy is version " + std::to_string(marker->version) +
                                      "; this QIV reads version " + std::to_string(kPackVersion)));
  }
  Applied applied;
  PackApply apply(root, allow_git, keep);
  while (true) {
    const int next = archive_read_next_header(a, &entry);
    if (next == ARCHIVE_EOF) break;
    // Returning here skips the deletions below, so a pack that breaks off midway deletes nothing.
    // The lists gathered so far are not returned, though files already written stay.
    if (next != ARCHIVE_OK && next != ARCHIVE_WARN) return std::unexpected(read_failure(a));
    const char* raw = archive_entry_pathname(entry);
    std::string path = raw != nullptr ? raw : "";
    if (!utf8::is_valid(path)) {
      // The name is decoded lossily for the report, so that the refused list holds valid text.
      applied.refused.emplace_back(utf8::decode_lossy(path), "the name is not text");
      continue;
    }
    // Tar marks folders with a trailing slash, so `.git/` becomes `.git` before the path is
    // resolved. A bare `/` is left as it is instead of turning into an empty path.
    if (archive_entry_filetype(entry) == AE_IFDIR && path.size() > 1 && path.ends_with('/')) path.pop_back();
    auto result = apply.apply(a, entry, path);
    if (!result) {
      applied.refused.emplace_back(path, std::move(result.error()));
    } else if (*result == EntryResult::written) {
      applied.written.push_back(path);
    }
  }
  // Runs after the entries, so a path that is both packed and listed as deleted ends up deleted
  // and can appear in both lists. One refused deletion does not stop the others.
  for (const auto& path : marker->deleted) {
    auto deleted = delete_copied_path(root, path, keep);
    if (!deleted) {
      applied.refused.emplace_back(path, std::move(deleted.error()));
    } else if (*deleted) {
      applied.deleted.push_back(path);
    }
  }
  return applied;
}

}  // namespace qiv::ui
