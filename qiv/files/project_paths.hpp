// Project paths and file access: every touch of a project file goes through
// these. A path an agent or the page gives is resolved inside the canonical
// project folder (links that lead out are refused); files are then opened
// with openat2(RESOLVE_BENEATH) on a descriptor of that folder, so a link
// swapped in after the check cannot lead out either. Only regular files are
// read (opened O_NONBLOCK, so a FIFO is refused, never waited on), within a
// cap. A file is replaced whole: its bytes go to a fresh temporary sibling
// (".<name>.qiv-saving", created O_EXCL|O_NOFOLLOW), are flushed, renamed
// over the target and the folder flushed; the replaced file's permission
// bits are kept. Writers of one target take turns within the process.
//
//   auto at = QIV_TRY(resolve_project_path(root, "reports/q3.csv"));
//   std::string bytes = QIV_TRY(read_file_capped(at, "reports/q3.csv"));
//   std::string v = file_version(bytes);               // 16 hex digits
//   QIV_TRY(write_file_atomic(at, new_bytes));
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/files/file_kinds.hpp"
#include "qiv/files/limits.hpp"

namespace qiv::files {

// A path inside the project: the canonical project folder and the part below
// it (empty for the folder itself), as it was when resolved.
struct ResolvedPath {
  std::filesystem::path root;
  std::filesystem::path relative;
  std::filesystem::path full() const { return relative.empty() ? root : root / relative; }
};

// Trims, drops leading "./", refuses absolute paths, drive prefixes and "..";
// the part that exists is made canonical (it must stay below the root); the
// names that do not exist yet must pass windows_name_problem.
[[nodiscard]] FileResult<ResolvedPath> resolve_project_path(const std::filesystem::path& root,
                                                            std::string_view relative);

// The components below the root joined with "/"; "" for the root.
std::string project_relative_path(const ResolvedPath& path);

// The BLAKE3 hex of the bytes, first 16 digits.
std::string file_version(std::string_view bytes);

struct FileFacts {
  bool folder = false;
  bool regular = false;
  std::uint64_t size = 0;
};

// What is at the path (links below the root followed), or none when nothing
// is there.
[[nodiscard]] FileResult<std::optional<FileFacts>> file_facts(const ResolvedPath& path);

// The whole file: "there is no file {shown}", "`{shown}` is a folder",
// "`{shown}` is not a file" (a FIFO, a device...), "{shown} is {n} MiB; QIV
// opens files up to {cap} MiB". Any cap up to the largest count is taken.
[[nodiscard]] FileResult<std::string> read_file_capped(const ResolvedPath& path, std::string_view shown,
                                                       std::uint64_t cap = kReadCap);

struct FolderEntry {
  std::string name;
  bool folder = false;  // a directory, not a link to one
  std::uint64_t size = 0;  // of the entry itself (a link's own size)
};

// The entries of a folder below the root, opened beneath it; entries whose
// facts cannot be read are left out.
[[nodiscard]] FileResult<std::vector<FolderEntry>> list_folder(const ResolvedPath& folder);

// At most `limit` bytes from the start of a regular file (refusals as above
// but the size).
[[nodiscard]] FileResult<std::string> read_file_prefix(const ResolvedPath& path, std::string_view shown,
                                                       std::uint64_t limit);

// Creates the folders above the path that are missing.
[[nodiscard]] FileResult<void> create_parent_folders(const ResolvedPath& path);

// Sleeps for the time; false when the stop token ended the sleep.
using Sleeper = std::function<bool(std::chrono::milliseconds, std::stop_token)>;
bool sleep_for(std::chrono::milliseconds time, std::stop_token stop);

// Tries `attempt` (0 or an errno) again while it fails with a file-in-use
// error (EBUSY, ETXTBSY), sleeping 10, 20, 40, 80, 160, 250, 250... ms until
// the sleeps reach 2 seconds or the stop token ends a sleep. Returns 0 or the
// last error.
int rename_with_retries(const std::function<int()>& attempt, const Sleeper& sleeper = sleep_for,
                        std::stop_token stop = {});

[[nodiscard]] FileResult<void> write_file_atomic(const ResolvedPath& path, std::string_view bytes,
                                                 const Sleeper& sleeper = sleep_for, std::stop_token stop = {});

}  // namespace qiv::files
