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
#include <string_view>
#include <vector>

#include "qiv/ui/copy/copy_records.hpp"
#include "qiv/ui/error.hpp"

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

// A project's files as a copy sends them: byte-ordered paths with no
// duplicates, the sum of the regular files' sizes, and whether the list came
// from `git ls-files` (cached and untracked, ignored ones left out).
struct ProjectFiles {
  std::vector<std::string> paths;
  std::uint64_t bytes = 0;
  std::uint64_t count = 0;
  bool from_git = false;
};

// Git when the folder holds a `.git` and git answers, else a walk that skips
// `.git` and the build and dependency folders. Only paths that pass the copy
// checks and stand as a file or a link under real folders are kept.
[[nodiscard]] std::expected<ProjectFiles, UiError> list_project_files(const std::filesystem::path& folder);

// The folder against a manifest: manifest paths changed, deleted or with
// only their mode changed (in path order), listed paths the manifest lacks
// (in listing order), and the bytes of what changed or was added.
[[nodiscard]] std::expected<Changes, UiError> compute_copy_changes(const std::filesystem::path& folder,
                                                                   const Manifest& manifest);

}  // namespace qiv::ui
