// A project folder read into copy entries: one path scanned, or the
// manifest of listed paths as they are now. Paths pass check_copy_path;
// every look and read starts from a descriptor of the folder and never
// follows a final link, so a link is recorded as a link, never read through.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <stop_token>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/os/process.hpp"
#include "qiv/ui/error.hpp"
#include "qiv/ui/places/copy/copy_records.hpp"

namespace qiv::ui {

// A file: its size, 0o444 when the owner may not write it (else 0o644) and
// the SHA-256 of its bytes; a link: size and mode 0 and the digest of its
// target text. None for a missing path, a folder, or a path under a parent
// that is no folder.
[[nodiscard]] std::expected<std::optional<Entry>, UiError> scan_copy_entry(const std::filesystem::path& folder,
                                                                           std::string_view path);

// The listed paths that exist as files or links, `.git` paths left out.
[[nodiscard]] std::expected<Manifest, UiError> manifest_of_paths(const std::filesystem::path& folder,
                                                                 std::span<const std::string> paths);

// What ends a listing early: the caller's stop, and a deadline past which
// the listing is refused (none: no deadline).
struct CopyListBounds {
  std::stop_token stop;
  os::Deadline deadline;
};

// Paths below the project folder that a walk could not read, each with the
// system's reason: what a copy leaves out without having seen it.
using CopyUnread = std::vector<std::pair<std::string, std::string>>;

// A project's files as a copy sends them: byte-ordered paths with no
// duplicates, the sum of the regular files' sizes, and whether the list came
// from `git ls-files` (cached and untracked, ignored ones left out).
struct ProjectFiles {
  std::vector<std::string> paths;
  std::uint64_t bytes = 0;
  std::uint64_t count = 0;
  bool from_git = false;
  CopyUnread unread;
};

// Git when the folder holds a `.git` and git answers, else a walk that skips
// `.git`, the folder of copies being applied and the build and dependency
// folders. Only paths that pass the copy checks and stand as a file or a
// link under real folders are kept. More than kCopyListEntries paths or
// folders deeper than kCopyListDepth refuse the listing, as do the stop and
// the deadline.
[[nodiscard]] std::expected<ProjectFiles, UiError> list_project_files(const std::filesystem::path& folder,
                                                                    const CopyListBounds& bounds);

// The folder against a manifest: manifest paths changed, deleted or with
// only their mode changed (in path order), listed paths the manifest lacks
// (in listing order), and the bytes of what changed or was added. What the
// listing could not read goes to `unread` when one is given.
[[nodiscard]] std::expected<Changes, UiError> compute_copy_changes(const std::filesystem::path& folder,
                                                                   const Manifest& manifest,
                                                                   const CopyListBounds& bounds,
                                                                   CopyUnread* unread = nullptr);

}  // namespace qiv::ui
