// The state of the repository that holds a folder, read through `git` and
// `gh` into the one object the Changes panel shows and the changing methods
// check before they act:
//
//   {"available": true, "root", "branch", "detached", "upstream", "ahead", "behind", "clean",
//    "conflicted", "files": [{"path", "index", "worktree", "kind", "staged"}],
//    "commits": [{"id", "short", "subject", "author", "time"}], "forge"}
//
// and {"available": false} alone for a folder outside any repository (or
// whose root cannot be read). `forge` is {"kind": "unsupported", "remote"},
// {"kind": "github", "cli", "authenticated": false, "remote"}, or, with a
// signed-in `gh`, {"kind": "github", "cli": true, "authenticated": true,
// "remote", "default_branch", "pull_request", "can_create"}.
//
// Every later command runs in the repository's root, so the listed paths
// (relative to it) are the ones a command there takes. A failed status
// listing is the state's error; a failed log, remote or GitHub query leaves
// its default. Nothing is kept between calls and no lock is taken.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/core/json.hpp"

namespace qiv::app::git {

struct GitSettings {
  // The code host whose remotes the GitHub tool serves; compared exactly
  // (ignoring case) with the host of the origin's address.
  std::string github_host = "github.com";
};

[[nodiscard]] std::expected<Json, std::string> git_state(const std::filesystem::path& folder,
                                                         const GitSettings& settings, std::stop_token stop);

// The number written right after the first `label` in `text`; 0 when there
// is none or it does not fit in 64 bits.
std::uint64_t count_after(std::string_view text, std::string_view label);

// One line of the log's five unit-separated fields as a commit; none for a
// line with any other count.
std::optional<Json> parse_commit_line(std::string_view line);

// What `git status --porcelain=v1 --branch -z` printed, as the state's
// branch, upstream, counts, `clean`, `conflicted` and `files`.
Json parse_status(std::string_view output);

// The host of a remote's address: a URL's (scheme://[user@]host[:port]/...)
// or an scp-like one's (user@host:path), in lower case; none for a local
// path.
std::optional<std::string> remote_host(std::string_view remote);

// The remote's address as the panel shows it: a URL without its user and
// password (a token is often kept there), anything else as it is.
std::string remote_shown(std::string_view remote);

}  // namespace qiv::app::git
