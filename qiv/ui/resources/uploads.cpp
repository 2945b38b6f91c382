#include "qiv/ui/resources/uploads.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "qiv/core/base64.hpp"
#include "qiv/core/digest.hpp"
#include "qiv/core/errno_text.hpp"
#include "qiv/core/owned_file.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/files/project_paths.hpp"
#include "qiv/orchestrate/records/bounded_text.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/ui/chat/held_origin.hpp"
#include "qiv/ui/error.hpp"

namespace qiv::ui {
namespace fs = std::filesystem;

namespace {

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
std::function<void(const fs::path&)>& rename_hook() {
  static std::function<void(const fs::path&)> hook;
  return hook;
}
std::function<void()>& checked_hook() {
  static std::function<void()> hook;
  return hook;
}

CancellableMutex& upload_lock() {
  static CancellableMutex lock;
  return lock;
}

bool valid_id(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// A part's place in the call's buffer of decoded bytes.
struct DecodedPart {
  std::string path;
  std::uint64_t offset = 0;
  std::size_t from = 0;
  std::size_t size = 0;
};

// The buffer a call's parts are decoded into, kept for the next call: an
// upload comes as call after call of up to a call's limit, and fresh pages
// for every call's bytes cost about half as much as decoding them. One is
// kept (an upload sent beside it decodes into one of its own), and only one
// no larger than a call may carry.
class PartBuffer {
 public:
  PartBuffer() {
    std::lock_guard lock(spare_mutex());
    bytes.swap(spare());
  }
  PartBuffer(const PartBuffer&) = delete;
  PartBuffer& operator=(const PartBuffer&) = delete;
  ~PartBuffer() {
    if (bytes.capacity() > kUploadCallBytes) return;
    bytes.clear();
    std::lock_guard lock(spare_mutex());
    if (spare().capacity() < bytes.capacity()) bytes.swap(spare());
  }

  std::vector<std::uint8_t> bytes;

 private:
  static std::mutex& spare_mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::uint8_t>& spare() {
    static std::vector<std::uint8_t> kept;
    return kept;
  }
};

[[nodiscard]] std::expected<void, UiError> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ui_refusal(errno_text(errno)));
    if (n == 0) return std::unexpected(ui_refusal("failed to write whole buffer"));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// The completion marker of the upload in `dir`: beside the folder, not in
// it, so that no file of the upload can be taken for it. An upload id holds
// no ".", so the name is no other upload's folder either.
fs::path marker_path(const fs::path& dir) { return fs::path(dir).concat(".done"); }

// The whole text of one of the upload's own small files (its marker, a
// part's record); none when it cannot be read.
std::optional<std::string> read_text(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::optional<std::string> read_marker(const fs::path& dir) { return read_text(marker_path(dir)); }

// The parts of the upload in `dir` that are not whole yet, beside its folder
// as its marker is: one record a part, made before the part's first byte is
// written, and for a part refused or cut off on its way (no room for it, a
// gap before it, another part of its file being written, a sender gone), and
// removed once the file holds the part's bytes. A part that a kill cut short
// leaves its record too, and the upload is not added while one is there.
fs::path parts_folder(const fs::path& dir) { return fs::path(dir).concat(".parts"); }

std::string record_prefix(std::string_view path) { return sha256_hex(path) + "-"; }

fs::path part_record(const fs::path& dir, std::string_view path, std::uint64_t offset) {
  return parts_folder(dir) / (record_prefix(path) + std::to_string(offset));
}

// What a record says: the part's file, offset and length (none in a record
// kept before lengths were).
struct PartRecord {
  std::string path;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> length;
};

std::optional<PartRecord> read_record(const fs::path& file) {
  const Json record = parse_json(read_text(file).value_or("")).value_or(Json());
  if (!record.is_object()) return std::nullopt;
  const Json path = record.value("path", Json());
  const Json offset = record.value("offset", Json());
  const Json length = record.value("length", Json());
  if (!path.is_string() || !offset.is_number_unsigned()) return std::nullopt;
  PartRecord out{path.get<std::string>(), offset.get<std::uint64_t>(), std::nullopt};
  if (length.is_number_unsigned()) out.length = length.get<std::uint64_t>();
  return out;
}

// The files that a part is being written to in this process, each with that
// part's offset: another part of the same file waits until it has ended,
// and an unfinished part is told from one being written.
std::mutex& writing_mutex() {
  static std::mutex m;
  return m;
}
std::map<fs::path, std::uint64_t>& writing() {
  static std::map<fs::path, std::uint64_t> files;
  return files;
}
// Under writing_mutex: the records that could not be written whole (no room
// even for them), by the record's file, so that this process still names
// the part; a record left torn on disk stands for it after a restart. Each
// goes with its part or its upload.
std::map<fs::path, PartRecord>& unwritten() {
  static std::map<fs::path, PartRecord> records;
  return records;
}
// Under writing_mutex: the uploads being moved into a project or made one,
// to which no part is taken meanwhile.
std::set<fs::path>& closing() {
  static std::set<fs::path> dirs;
  return dirs;
}

// Under writing_mutex: what the record file holds, or what this process
// kept of it when it could not be written.
std::optional<PartRecord> record_at(const fs::path& file) {
  if (auto read = read_record(file)) return read;
  if (const auto it = unwritten().find(file); it != unwritten().end()) return it->second;
  return std::nullopt;
}

// Under writing_mutex: keeps the part (path, offset, length) on record, the
// longest length asked at that offset. Answers the errno when the record
// could not be written whole; this process then holds it in memory.
[[nodiscard]] std::expected<void, int> remember_part(const fs::path& dir, const std::string& path,
                                                     std::uint64_t offset, std::uint64_t length) {
  const fs::path record = part_record(dir, path, offset);
  if (const auto held = read_record(record); held && (!held->length || *held->length >= length)) return {};
  int failed = 0;
  std::error_code ec;
  fs::create_directories(parts_folder(dir), ec);
  if (ec) failed = ec.value();
  if (failed == 0) {
    const int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      failed = errno;
    } else {
      const std::string text = print_json(Json{{"path", path}, {"offset", offset}, {"length", length}});
      errno = 0;
      if (!write_all(fd, reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) {
        failed = errno != 0 ? errno : EIO;
      }
      ::close(fd);
    }
  }
  if (failed == 0) {
    unwritten().erase(record);
    return {};
  }
  PartRecord& kept = unwritten()[record];
  kept.path = path;
  kept.offset = offset;
  kept.length = std::max(kept.length.value_or(0), length);
  return std::unexpected(failed);
}

void forget_record(const fs::path& record) {
  ::unlink(record.c_str());
  unwritten().erase(record);
}

// Under writing_mutex: the file `path` of the upload holds its bytes up to
// `end` (a part of it ending there arrived whole): every record of that file
// whose range lies within them goes. The record of the part itself goes
// also when it tells no length.
void settle_parts(const fs::path& dir, const std::string& path, std::uint64_t end, const fs::path& own) {
  const std::string prefix = record_prefix(path);
  std::vector<fs::path> records;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(parts_folder(dir), ec)) {
    if (entry.path().filename().string().starts_with(prefix)) records.push_back(entry.path());
  }
  for (const auto& [file, record] : unwritten()) {
    if (file.parent_path() == parts_folder(dir) && file.filename().string().starts_with(prefix)) {
      records.push_back(file);
    }
  }
  for (const fs::path& file : records) {
    const auto record = record_at(file);
    const bool within = record && record->path == path && record->length && record->offset <= end &&
                        *record->length <= end - record->offset;
    if (within || (file == own && (!record || !record->length))) forget_record(file);
  }
}

// Under writing_mutex: every record the upload in `dir` keeps in memory goes
// with the upload.
void forget_upload(const fs::path& dir) {
  std::erase_if(unwritten(), [&](const auto& item) { return item.first.parent_path() == parts_folder(dir); });
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& items) {
  if (items.size() < 2) return items.empty() ? std::string() : items.front();
  return join_texts(std::span(items).first(items.size() - 1), ", ") + " and " + items.back();
}

// Under writing_mutex: why the upload in `dir` cannot be added or finished
// yet, naming every part that is not whole: the ranges of each file that
// did not arrive and the parts still being written; none when every part is
// whole.
std::optional<std::string> unfinished_parts(const fs::path& dir) {
  struct Range {
    std::uint64_t from = 0;
    std::optional<std::uint64_t> end;  // none: from `from` on, its length untold
  };
  std::map<std::string, std::vector<Range>> missing;
  std::map<std::string, std::uint64_t> being_written;
  bool nameless = false;
  std::set<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(parts_folder(dir), ec)) files.insert(entry.path());
  for (const auto& [file, record] : unwritten()) {
    if (file.parent_path() == parts_folder(dir)) files.insert(file);
  }
  for (const fs::path& file : files) {
    const auto record = record_at(file);
    // A record cut off as it was written names no file, and its part is no
    // more whole for that.
    if (!record) {
      nameless = true;
      continue;
    }
    const auto target = files::resolve_project_path(dir, record->path);
    const auto live = target ? writing().find(target->full()) : writing().end();
    if (live != writing().end() && live->second == record->offset) {
      being_written[record->path] = record->offset;
      continue;
    }
    Range range{record->offset, std::nullopt};
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - record->offset;
    if (record->length && *record->length > 0 && room > 0) range.end = record->offset + std::min(*record->length, room);
    missing[record->path].push_back(range);
  }
  std::vector<std::string> said;
  if (nameless) said.push_back("a part of the upload did not arrive whole; send the upload again from the start");
  std::vector<std::string> lacks;
  std::size_t parts = 0;
  for (auto& [path, ranges] : missing) {
    // Overlapping and touching ranges are one stretch to send again.
    std::ranges::sort(ranges, {}, &Range::from);
    std::vector<Range> merged;
    for (const Range& r : ranges) {
      if (!merged.empty() && merged.back().end && r.end && r.from <= *merged.back().end) {
        merged.back().end = std::max(*merged.back().end, *r.end);
      } else {
        merged.push_back(r);
      }
    }
    std::vector<std::string> stretches;
    for (const Range& r : merged) {
      stretches.push_back(r.end ? "bytes " + std::to_string(r.from) + " to " + std::to_string(*r.end - 1)
                                : "its part from byte " + std::to_string(r.from));
    }
    parts += merged.size();
    lacks.push_back("`" + path + "` lacks " + listed(stretches));
  }
  if (!lacks.empty()) {
    said.push_back(listed(lacks) + ", which did not arrive whole; send " + (parts == 1 ? "that part" : "those parts") +
                   " again");
  }
  std::vector<std::string> writes;
  for (const auto& [path, offset] : being_written) {
    writes.push_back("`" + path + "` is still being written from byte " + std::to_string(offset));
  }
  if (!writes.empty()) {
    said.push_back(listed(writes) + "; wait until " + (writes.size() == 1 ? "that part has" : "those parts have") +
                   " arrived");
  }
  if (said.empty()) return std::nullopt;
  return join_texts(said, "; ");
}

// Closes the upload in `dir` to new parts while it is moved into a project
// or made one, once no part of it is missing or being written (`check`);
// reopens it when it ends. A part taken before it closed is on record, so
// the check sees it; one sent after is refused.
class ClosedUpload {
 public:
  [[nodiscard]] static std::expected<ClosedUpload, std::string> close(const fs::path& dir, bool check) {
    std::lock_guard lock(writing_mutex());
    if (check) {
      if (auto missing = unfinished_parts(dir)) return std::unexpected(std::move(*missing));
    }
    closing().insert(dir);
    return ClosedUpload(dir);
  }
  ClosedUpload(ClosedUpload&& other) noexcept : dir_(std::exchange(other.dir_, {})) {}
  ClosedUpload& operator=(ClosedUpload&&) = delete;
  ~ClosedUpload() {
    if (dir_.empty()) return;
    std::lock_guard lock(writing_mutex());
    closing().erase(dir_);
  }
  // The upload has gone (moved or made a project): its records go with it.
  void forget() {
    std::lock_guard lock(writing_mutex());
    std::error_code ec;
    fs::remove_all(parts_folder(dir_), ec);
    forget_upload(dir_);
  }

 private:
  explicit ClosedUpload(fs::path dir) : dir_(std::move(dir)) {}
  fs::path dir_;
};

// Whether `error`, from making a part's file or its folder, says that no
// file can have that name in the upload (too long, a file where a folder
// must be), as a path that leaves the upload is refused for its form,
// rather than that there was no room for it.
bool names_no_file(int error) {
  return error == ENAMETOOLONG || error == EISDIR || error == ENOTDIR || error == EEXIST || error == ELOOP ||
         error == EINVAL || error == EILSEQ;
}

bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

// "notes.txt" -> ("notes", ".txt"); ".env" and "README" keep the whole name
// as their stem.
std::pair<std::string, std::string> split_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string numbered(const std::string& stem, const std::string& ext, unsigned n) {
  return n < 2 ? stem + ext : stem + " " + std::to_string(n) + ext;
}

// Copies `from` to `to`, which must not exist yet: the file is created with
// O_EXCL and a folder with mkdir, so nothing made meanwhile is replaced.
// Answers EEXIST (as an errno) when `to` appeared after all.
[[nodiscard]] std::expected<void, int> copy_no_replace(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return std::unexpected(errno);
  if (S_ISDIR(st.st_mode)) {
    if (::mkdir(to.c_str(), 0755) != 0) return std::unexpected(errno);
    std::error_code ec;
    fs::directory_iterator it(from, ec);
    if (ec) return {};  // a folder that cannot be listed is left out
    for (const auto& entry : it) {
      auto copied = copy_no_replace(entry.path(), to / entry.path().filename());
      if (!copied) return copied;
    }
    return {};
  }
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return std::unexpected(errno);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return std::unexpected(e);
  }
  std::vector<std::uint8_t> buf(1 << 16);
  int failed = 0;
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = errno;
      break;
    }
    if (n == 0) break;
    if (!write_all(out, buf.data(), static_cast<std::size_t>(n))) {
      failed = errno ? errno : EIO;
      break;
    }
  }
  ::close(in);
  ::close(out);
  if (failed != 0) return std::unexpected(failed);
  return {};
}

// Whether both are regular files with the same bytes.
bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  if (::lstat(a.c_str(), &sa) != 0 || ::lstat(b.c_str(), &sb) != 0) return false;
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
  const int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  const int fb = fa < 0 ? -1 : ::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  bool same = fa >= 0 && fb >= 0;
  std::vector<std::uint8_t> one(1 << 16), other(1 << 16);
  for (std::uint64_t at = 0; same && at < static_cast<std::uint64_t>(sa.st_size);) {
    const ssize_t n = ::pread(fa, one.data(), one.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      same = false;
      break;
    }
    std::size_t got = 0;
    while (got < static_cast<std::size_t>(n)) {
      const ssize_t m = ::pread(fb, other.data() + got, static_cast<std::size_t>(n) - got, static_cast<off_t>(at + got));
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) break;
      got += static_cast<std::size_t>(m);
    }
    same = got == static_cast<std::size_t>(n) && std::equal(one.begin(), one.begin() + n, other.begin());
    at += static_cast<std::uint64_t>(n);
  }
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  return same;
}

// Under the upload lock: the answer a completion marker holds when it has
// `key`, an error when it is another's marker, none when there is no marker.
// A marker that does not read as JSON is one a kill cut off as it was being
// written (before markers were written whole): it tells nothing, so it is
// swept and the upload taken as not yet used.
[[nodiscard]] std::expected<std::optional<Json>, UiError> marker_answer(const fs::path& dir, std::string_view id,
                                                                      std::string_view key,
                                                                      std::string_view refusal) {
  auto marker = read_marker(dir);
  if (!marker) return std::optional<Json>();
  auto answer = parse_json(*marker);
  if (!answer) {
    std::error_code ec;
    fs::remove(marker_path(dir), ec);
    if (ec) return std::unexpected(ui_refusal(ec.message()));
    return std::optional<Json>();
  }
  if (answer->is_object() && answer->contains(key)) return std::optional<Json>(std::move(*answer));
  return std::unexpected(ui_refusal("upload `" + std::string(id) + "` " + std::string(refusal)));
}

[[nodiscard]] std::expected<void, UiError> no_upload_unless_folder(const fs::path& dir, std::string_view id) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  return std::unexpected(ui_not_found("there is no upload `" + std::string(id) + "`; start it again"));
}

// Writes the marker whole (a temporary file flushed and renamed over it), so
// that a kill leaves the earlier marker or the new one, never a torn one.
// The upload lock makes this the marker's one writer.
[[nodiscard]] std::expected<void, UiError> keep_marker(const fs::path& dir, const Json& answer) {
  if (auto written = write_file_whole(marker_path(dir), print_json(answer)); !written) {
    return std::unexpected(ui_refusal(written.error().full_text()));
  }
  return {};
}

// The names of a move's entries, each with the project name it is to take:
// {name: project name}, a JSON object and so in the names' byte order.
using MovePlan = Json;

// Whether a kept answer reads as a move's own: `added` a list of texts and
// `as` an object of as many texts, each of its names one entry of the upload
// folder (a move takes up nothing from elsewhere, whatever a marker says).
bool readable_plan(const Json& answer) {
  const auto added = answer.find("added");
  const auto as = answer.find("as");
  const auto entry_name = [](std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
  };
  return added != answer.end() && added->is_array() && as != answer.end() && as->is_object() &&
         added->size() == as->size() && std::ranges::all_of(*added, [](const Json& v) { return v.is_string(); }) &&
         std::ranges::all_of(as->items(), [&](const auto& item) {
           return entry_name(item.key()) && item.value().is_string();
         });
}

// The project name for the upload's entry `name`: the first of its own and
// its numbered names that nothing in the project has and no other entry
// takes, or that holds this file whole already (a move stopped after a copy
// and before the copied file left the upload is answered there, not copied
// again under another name).
std::string free_name(const fs::path& from, const fs::path& project_folder, const std::string& name,
                      const std::set<std::string>& taken) {
  const auto [stem, ext] = split_extension(name);
  for (unsigned n = 1;; n = n < 2 ? 2 : n + 1) {
    const std::string candidate = numbered(stem, ext, n);
    if (taken.contains(candidate)) continue;
    if (!exists_no_follow(project_folder / candidate) || same_file(from, project_folder / candidate)) {
      return candidate;
    }
  }
}

// Moves the upload's entry `name` into the project under `chosen`, or, when
// something else took that name meanwhile, under the next free one; answers
// the name it took.
[[nodiscard]] std::expected<std::string, UiError> move_entry(const fs::path& dir, const fs::path& project_folder,
                                                           const std::string& name, std::string chosen,
                                                           const std::set<std::string>& taken) {
  const fs::path from = dir / name;
  std::error_code ec;
  for (;;) {
    auto resolved = files::resolve_project_path(project_folder, chosen);
    if (!resolved) return std::unexpected(ui_refusal(resolved.error().text()));
    const fs::path target = resolved->full();
    if (exists_no_follow(target) && same_file(from, target)) {
      fs::remove(from, ec);
      if (ec) return std::unexpected(ui_refusal(ec.message()));
      return chosen;
    }
    {
      std::lock_guard lock(hook_mutex());
      if (rename_hook()) rename_hook()(target);
    }
    int failed = 0;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) failed = errno;
    if (failed != 0 && failed != EEXIST) {
      // Another file system, or renameat2 not offered by it: copy, never
      // over anything.
      auto copied = copy_no_replace(from, target);
      failed = copied ? 0 : copied.error();
      if (failed != 0 && failed != EEXIST) return std::unexpected(ui_refusal(errno_text(failed)));
      if (failed == 0) {
        fs::remove_all(from, ec);
        if (ec) return std::unexpected(ui_refusal(ec.message()));
      }
    }
    if (failed != EEXIST) return chosen;
    std::set<std::string> others = taken;
    others.insert(chosen);
    chosen = free_name(from, project_folder, name, others);
  }
}

// The plan of moving every entry of the upload folder into the project.
[[nodiscard]] std::expected<MovePlan, UiError> plan_move(const fs::path& dir, const fs::path& project_folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ui_refusal(ec.message()));
  for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) return std::unexpected(ui_refusal(ec.message()));
    std::string name = it->path().filename().string();
    std::error_code status_ec;
    (void)it->symlink_status(status_ec);
    if (status_ec || !utf8::is_valid(name)) continue;
    names.push_back(std::move(name));
  }
  std::ranges::sort(names);
  MovePlan plan = Json::object();
  std::set<std::string> taken;
  for (const std::string& name : names) {
    std::string chosen = free_name(dir / name, project_folder, name, taken);
    taken.insert(chosen);
    plan[name] = std::move(chosen);
  }
  return plan;
}

Json answer_of(const MovePlan& plan) {
  Json added = Json::array();
  for (const auto& item : plan.items()) added.push_back(item.value());
  return Json{{"added", std::move(added)}, {"as", plan}};
}

}  // namespace

void set_upload_rename_hook(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(hook_mutex());
  rename_hook() = std::move(hook);
}

void set_upload_checked_hook(std::function<void()> hook) {
  std::lock_guard lock(hook_mutex());
  checked_hook() = std::move(hook);
}

std::expected<fs::path, UiError> upload_dir(const fs::path& root, std::string_view id) {
  if (!valid_id(id)) return std::unexpected(ui_refusal("an upload id is 8 to 64 letters, digits or `-`"));
  return root / "uploads" / std::string(id);
}

std::expected<UploadPartWriter, UiError> UploadPartWriter::open(const fs::path& root, std::string_view id,
                                                              std::string_view path, std::uint64_t offset,
                                                              std::uint64_t length) {
  const fs::path dir = QIV_TRY(upload_dir(root, id));
  if (exists_no_follow(marker_path(dir))) {
    return std::unexpected(ui_refusal("upload `" + std::string(id) + "` is a project already"));
  }
  if (length > kUploadCallBytes) {
    return std::unexpected(ui_refusal("a call carries at most " + std::to_string(kUploadCallBytes) + " bytes"));
  }
  std::string trimmed(trim_unicode_whitespace(path));
  if (trimmed.empty()) return std::unexpected(ui_refusal("a file needs a path"));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ui_refusal(ec.message()));
  return in_folder(dir, std::move(trimmed), offset, length);
}

std::expected<UploadPartWriter, UiError> UploadPartWriter::in_folder(const fs::path& dir, std::string path,
                                                                   std::uint64_t offset, std::uint64_t length) {
  auto resolved = files::resolve_project_path(dir, path);
  if (!resolved) return std::unexpected(ui_refusal(resolved.error().text()));
  UploadPartWriter part;
  part.dir_ = dir;
  part.target_ = resolved->full();
  part.path_ = std::move(path);
  part.offset_ = offset;
  part.length_ = length;
  // Held until the part is on record: two parts of one file at once would
  // write over each other (the part sent twice, or the file sent again from
  // its start while a part of it is on its way), and a move of the upload
  // checks its parts under it, so that a part is either on record for that
  // check or refused once the move has begun.
  std::unique_lock lock(writing_mutex());
  const std::string id = dir.filename().string();
  if (closing().contains(dir)) {
    return std::unexpected(ui_refusal("upload `" + id + "` is being moved into a project; no part is taken now"));
  }
  if (exists_no_follow(marker_path(dir))) return std::unexpected(ui_refusal("upload `" + id + "` is a project already"));
  std::error_code ec;
  if (fs::is_directory(part.target_, ec)) return std::unexpected(ui_refusal("`" + part.path_ + "` is a folder"));
  // A part refused here was asked for and has not arrived: it is kept on
  // record until it has, so that the upload is not added without it.
  const auto refused = [&](std::string why) {
    if (length > 0) (void)remember_part(dir, part.path_, offset, length);
    return std::unexpected(ui_refusal(std::move(why)));
  };
  fs::create_directories(part.target_.parent_path(), ec);
  if (ec) {
    // A file in the way of its folder is the name's own fault; a folder
    // that could not be made for want of room leaves the part missing.
    if (names_no_file(ec.value())) return std::unexpected(ui_refusal(ec.message()));
    return refused(ec.message());
  }
  if (const auto it = writing().find(part.target_); it != writing().end()) {
    return refused("`" + part.path_ + "` is being written from byte " + std::to_string(it->second) +
                   "; send this part once that one has ended");
  }
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
  if (offset != 0) {
    std::uint64_t current = 0;
    struct stat st {};
    if (::stat(part.target_.c_str(), &st) == 0) current = static_cast<std::uint64_t>(st.st_size);
    // Past the end is a gap, however large the offset: only then is the
    // part's end, below, sure not to wrap.
    if (offset <= current && offset + length == current) {
      // Skipped only when what is there is this part: a part that overlaps
      // another sent before was not written. Its bytes are compared as
      // they come.
      part.mode_ = Mode::compare;
      flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW;
    } else if (offset != current) {
      return refused("`" + part.path_ + "` has " + std::to_string(current) + " bytes here, not " +
                     std::to_string(offset) + "; send it again from the start");
    } else {
      part.mode_ = Mode::append;
      flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
    }
  }
  // A part already there that has a record was whole on disk when a kill
  // left its record: compared whole again, it is settled like one written.
  if (part.mode_ != Mode::compare || exists_no_follow(part_record(dir, part.path_, offset))) {
    QIV_TRY(part.begin_record());
  }
  lock.unlock();
  part.fd_ = ::open(part.target_.c_str(), flags, 0644);
  if (part.fd_ < 0) {
    const int failed = errno;
    // A name no file can have is refused for its form, as a path that
    // leaves the upload is, and nothing of it is missing; a file that could
    // not be made for want of room is.
    if (names_no_file(failed)) {
      std::lock_guard relock(writing_mutex());
      writing().erase(part.target_);
      part.live_ = false;
      forget_record(part_record(dir, part.path_, offset));
    } else {
      part.end_record(false);
    }
    return std::unexpected(ui_refusal(errno_text(failed)));
  }
  return part;
}

std::expected<void, UiError> UploadPartWriter::begin_record() {
  // The record of this part sent before and not whole is taken as it is.
  // One that cannot be written (no room left even for it) refuses the part,
  // which stays remembered.
  if (auto kept = remember_part(dir_, path_, offset_, length_); !kept) {
    return std::unexpected(ui_refusal("the part of `" + path_ + "` from byte " + std::to_string(offset_) +
                                      " cannot be taken: " + errno_text(kept.error())));
  }
  writing()[target_] = offset_;
  live_ = true;
  return {};
}

void UploadPartWriter::end_record(bool whole) {
  std::lock_guard lock(writing_mutex());
  if (live_) writing().erase(target_);
  live_ = false;
  if (whole) {
    settle_parts(dir_, path_, offset_ + length_, part_record(dir_, path_, offset_));
  } else if (length_ > 0) {
    // Not whole, it stays on record: the upload is not added until the
    // part is sent again.
    (void)remember_part(dir_, path_, offset_, length_);
  }
}

UploadPartWriter::UploadPartWriter(UploadPartWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      mode_(other.mode_),
      target_(std::move(other.target_)),
      path_(std::move(other.path_)),
      offset_(other.offset_),
      length_(other.length_),
      taken_(other.taken_),
      finished_(std::exchange(other.finished_, true)),
      live_(std::exchange(other.live_, false)),
      dir_(std::move(other.dir_)) {}

UploadPartWriter::~UploadPartWriter() { give_up(); }

void UploadPartWriter::give_up() {
  if (fd_ < 0) return;
  if (!finished_) {
    if (mode_ == Mode::start) {
      (void)::unlink(target_.c_str());
    } else if (mode_ == Mode::append) {
      (void)::ftruncate(fd_, static_cast<off_t>(offset_));
    }
  }
  ::close(fd_);
  fd_ = -1;
  end_record(finished_);
}

std::expected<void, UiError> UploadPartWriter::write(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0 || finished_) return std::unexpected(ui_refusal("`" + path_ + "` is written already"));
  if (bytes.size() > length_ - taken_) {
    give_up();
    return std::unexpected(
        ui_refusal("`" + path_ + "` was to have " + std::to_string(length_) + " bytes here, and more came"));
  }
  if (mode_ == Mode::compare) {
    std::array<std::uint8_t, 1 << 16> held{};
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t want = std::min(held.size(), bytes.size() - at);
      const ssize_t n = ::pread(fd_, held.data(), want, static_cast<off_t>(offset_ + taken_ + at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !std::equal(held.begin(), held.begin() + n, bytes.begin() + static_cast<std::ptrdiff_t>(at))) {
        give_up();
        return std::unexpected(ui_refusal("`" + path_ + "` holds other bytes at " + std::to_string(offset_) +
                                          "; send it again from the start"));
      }
      at += static_cast<std::size_t>(n);
    }
  } else if (auto wrote = write_all(fd_, bytes.data(), bytes.size()); !wrote) {
    give_up();
    return wrote;
  }
  taken_ += bytes.size();
  return {};
}

UploadResult UploadPartWriter::finish() {
  if (fd_ < 0 || finished_) return std::unexpected(ui_refusal("`" + path_ + "` is written already"));
  if (taken_ != length_) {
    give_up();
    return std::unexpected(ui_refusal("`" + path_ + "` was to have " + std::to_string(length_) +
                                      " bytes here and " + std::to_string(taken_) + " came"));
  }
  finished_ = true;
  give_up();
  return Json{{"written", length_}};
}

UploadResult upload_write_parts(const fs::path& root, std::string_view id, const Json& parts) {
  const fs::path dir = QIV_TRY(upload_dir(root, id));
  if (exists_no_follow(marker_path(dir))) {
    return std::unexpected(ui_refusal("upload `" + std::string(id) + "` is a project already"));
  }
  if (!parts.is_null() && !parts.is_array()) return std::unexpected(ui_refusal("`parts` is a list"));

  std::vector<DecodedPart> decoded;
  PartBuffer buffer;
  std::uint64_t total = 0;
  if (parts.is_array()) {
    const auto data_of = [](const Json& part) -> const std::string* {
      const Json* data = part.is_object() && part.contains("data") ? &part.at("data") : nullptr;
      return data != nullptr && data->is_string() ? &data->get_ref<const std::string&>() : nullptr;
    };
    // Room for every part at once, so that the buffer is not grown past
    // what a call may carry.
    std::size_t room = 0;
    for (const Json& part : parts) {
      if (const std::string* data = data_of(part)) room += data->size() / 4 * 3;
    }
    buffer.bytes.reserve(std::min<std::size_t>(room, kUploadCallBytes));
    for (const Json& part : parts) {
      DecodedPart d;
      d.from = buffer.bytes.size();
      if (const std::string* data = data_of(part)) {
        if (!base64_decode_append(*data, buffer.bytes)) {
          return std::unexpected(ui_refusal("the data of a part is not Base64"));
        }
        d.size = buffer.bytes.size() - d.from;
      }
      total += d.size;
      if (total > kUploadCallBytes) {
        return std::unexpected(ui_refusal("a call carries at most " + std::to_string(kUploadCallBytes) + " bytes"));
      }
      const Json* path = part.is_object() && part.contains("path") ? &part.at("path") : nullptr;
      if (path != nullptr && path->is_string()) {
        d.path = std::string(trim_unicode_whitespace(path->get_ref<const std::string&>()));
      }
      if (d.path.empty()) return std::unexpected(ui_refusal("a file needs a path"));
      // A missing offset is the file's start; any other that is no byte
      // position (-1, 0.5, "8", null, true, 2^64) is refused, where reading
      // it as 0 would have emptied the file for this part.
      const Json* offset = part.is_object() && part.contains("offset") ? &part.at("offset") : nullptr;
      if (offset != nullptr) {
        if (!offset->is_number_unsigned()) {
          return std::unexpected(
              ui_refusal("`" + d.path + "` needs an offset that is a whole number of bytes, 0 or more"));
        }
        d.offset = offset->get<std::uint64_t>();
      }
      decoded.push_back(std::move(d));
    }
  }

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ui_refusal(ec.message()));
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    const DecodedPart& part = decoded[i];
    auto written = [&]() -> std::expected<void, UiError> {
      auto writer = QIV_TRY(UploadPartWriter::in_folder(dir, part.path, part.offset, part.size));
      QIV_TRY(writer.write(std::span(buffer.bytes).subspan(part.from, part.size)));
      QIV_TRY(writer.finish());
      return {};
    }();
    if (!written) {
      // The parts after it were asked for too, and the call stops here.
      std::lock_guard lock(writing_mutex());
      for (const DecodedPart& rest : std::span(decoded).subspan(i + 1)) {
        if (rest.size > 0 && files::resolve_project_path(dir, rest.path)) {
          (void)remember_part(dir, rest.path, rest.offset, rest.size);
        }
      }
      return std::unexpected(std::move(written).error());
    }
  }
  return Json{{"written", total}};
}

UploadResult upload_move_into_project(const fs::path& root, std::string_view id, const fs::path& project_folder,
                                      std::stop_token stop) {
  const fs::path dir = QIV_TRY(upload_dir(root, id));
  auto held = upload_lock().acquire(std::move(stop));
  if (!held) return std::unexpected(ui_refusal("the move was cancelled"));
  std::optional<Json> kept = QIV_TRY(marker_answer(dir, id, "added", "is a project already"));
  std::error_code ec;
  // The marker outlives the folder, so that a move whose answer was lost is
  // answered again: a kept answer without the folder is a finished move. One
  // that is no move's own is answered as it stands, for the caller to refuse.
  if (kept && (!fs::is_directory(dir, ec) || !readable_plan(*kept))) return *kept;
  QIV_TRY(no_upload_unless_folder(dir, id));
  auto closed = ClosedUpload::close(dir, !kept);
  if (!closed) return std::unexpected(ui_refusal("the upload is not added: " + closed.error()));
  {
    std::lock_guard lock(hook_mutex());
    if (checked_hook()) checked_hook()();
  }
  fs::create_directories(project_folder, ec);
  if (ec) return std::unexpected(ui_refusal(ec.message()));

  // The plan is kept in the marker before the first entry moves: a move a
  // kill cut short is taken up from it and answers what the whole move
  // would have, the entries moved before the kill included.
  MovePlan plan;
  if (kept) {
    plan = kept->at("as");
  } else {
    plan = QIV_TRY(plan_move(dir, project_folder));
    QIV_TRY(keep_marker(dir, answer_of(plan)));
  }
  const MovePlan planned = plan;
  std::set<std::string> taken;
  for (const auto& item : plan.items()) taken.insert(item.value().get<std::string>());
  for (auto& item : plan.items()) {
    // Moved before a kill.
    if (!exists_no_follow(dir / item.key())) continue;
    std::string chosen = item.value().get<std::string>();
    taken.erase(chosen);
    chosen = QIV_TRY(move_entry(dir, project_folder, item.key(), std::move(chosen), taken));
    taken.insert(chosen);
    item.value() = std::move(chosen);
  }
  Json answer = answer_of(plan);
  if (plan != planned) QIV_TRY(keep_marker(dir, answer));
  fs::remove_all(dir, ec);
  closed->forget();
  return answer;
}

UploadResult upload_finish(const fs::path& root, store::Store& store, std::string_view id, std::string_view name,
                           std::stop_token stop) {
  const fs::path dir = QIV_TRY(upload_dir(root, id));
  auto held = upload_lock().acquire(std::move(stop));
  if (!held) return std::unexpected(ui_refusal("the move was cancelled"));
  if (auto done = QIV_TRY(marker_answer(dir, id, "id", "went into a project already"))) return *done;
  QIV_TRY(no_upload_unless_folder(dir, id));
  auto closed = ClosedUpload::close(dir, true);
  if (!closed) return std::unexpected(ui_refusal("the upload is not made a project: " + closed.error()));
  std::error_code ec;
  const std::string trimmed(trim_unicode_whitespace(name));
  if (trimmed.empty()) return std::unexpected(ui_refusal("a project needs a name"));
  if (auto problem = orchestrate::project_name_problem(trimmed)) {
    return std::unexpected(ui_refusal(std::move(*problem)));
  }
  auto projects = store::store_project_list(store);
  if (!projects) return std::unexpected(ui_error_message(std::move(projects).error()));
  Project project = Project::make(unique_project_name(trimmed, *projects), "");

  fs::create_directories(root / "workspaces", ec);
  if (ec) return std::unexpected(ui_refusal(ec.message()));
  const fs::path folder = root / "workspaces" / project.id;
  // Never over a folder already there: a fresh id names none, and one that
  // does is kept.
  if (::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, folder.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(ui_refusal(errno_text(errno)));
  }
  if (auto put = store::store_project_put(store, project); !put) {
    (void)::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, dir.c_str(), RENAME_NOREPLACE);
    return std::unexpected(ui_error_message(std::move(put).error()));
  }
  closed->forget();
  return Json{{"id", project.id}, {"name", project.name}};
}

UploadResult upload_remove(const fs::path& root, std::string_view id) {
  const fs::path dir = QIV_TRY(upload_dir(root, id));
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ui_refusal(ec.message()));
  fs::remove(marker_path(dir), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ui_refusal(ec.message()));
  std::lock_guard lock(writing_mutex());
  fs::remove_all(parts_folder(dir), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ui_refusal(ec.message()));
  forget_upload(dir);
  return Json::object();
}

}  // namespace qiv::ui
