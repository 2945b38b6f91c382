// The one way the Git panel runs `git` and `gh`: a child in a folder, with
// its arguments as given (never a shell), standard input on /dev/null, its
// own session (no controlling terminal, so ssh and credential helpers cannot
// prompt and hang), a time-out and a cap on the output. The answer is the
// standard output, or one plain sentence the page shows unchanged.
//
//   auto top = QIV_TRY(git_read(folder, {"rev-parse", "--show-toplevel"}, 5s, stop));
//
//   entry      leading arguments                            environment added
//   git_read   -c core.fsmonitor=false -c diff.external=    GIT_PAGER=cat GIT_TERMINAL_PROMPT=0 GIT_OPTIONAL_LOCKS=0,
//                                                           the viewing settings below
//   git_write  none                                         GIT_PAGER=cat GIT_TERMINAL_PROMPT=0
//   gh_run     none                                         GH_PROMPT_DISABLED=1 PAGER=cat, and the
//                                                           program's GH_TOKEN, GITHUB_TOKEN,
//                                                           GH_ENTERPRISE_TOKEN, GITHUB_ENTERPRISE_TOKEN
//
// Both `git` entries remove GIT_LITERAL_PATHSPECS, GIT_GLOB_PATHSPECS,
// GIT_NOGLOB_PATHSPECS and GIT_ICASE_PATHSPECS, so a path given as
// ":(literal)<path>" names that one file whatever the program was started
// with.
//
// Looking runs no program that the repository's settings name: besides the
// leading arguments, git_read first lists the configuration seen in the
// folder (`git config -z --list`, which runs nothing) and sets, as
// GIT_CONFIG_COUNT settings in place of any of the program's own,
// core.hooksPath=/dev/null, log.showSignature=false and, for every filter
// named there, filter.<name>.clean, .smudge and .process empty and
// .required=false. A failed listing is the read's failure. The callers
// pass --no-ext-diff and --no-textconv to "diff" and keep "status" and
// "diff" out of submodules' working trees.
//
// Failures, in this order: the system's text when the program could not be
// started or waited for (a missing program's reads "... No such file or
// directory"); "Git took too long" ("GitHub took too long") at the deadline,
// when the child's whole group is ended first, so a slow push cannot land
// after its caller was told it failed; the first line of the trimmed
// standard error on a non-zero exit, or "Git stopped with an error"
// ("GitHub stopped with an error") when that is blank; "the Git result is too
// large to show" ("the GitHub result ...") past kGitOutputLimit bytes of
// standard output. Output is decoded as UTF-8 with invalid bytes replaced.
// A stop request ends the group too and answers "the call was stopped".
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace qiv::app::git {

// Standard output beyond this many bytes is refused; the rest is drained.
inline constexpr std::size_t kGitOutputLimit = 524'288;
// Standard error kept for the message; the rest is drained.
inline constexpr std::size_t kGitErrorKept = 64 * 1024;

using GitArgs = std::vector<std::string>;
using GitAnswer = std::expected<std::string, std::string>;

[[nodiscard]] GitAnswer git_read(const std::filesystem::path& folder, const GitArgs& args,
                                 std::chrono::seconds timeout, std::stop_token stop);
[[nodiscard]] GitAnswer git_write(const std::filesystem::path& folder, const GitArgs& args,
                                  std::chrono::seconds timeout, std::stop_token stop);
// The names of the filters (filter.<name>.clean, .smudge or .process set
// to a command) in the configuration that `git` sees in `folder`.
[[nodiscard]] std::expected<std::set<std::string>, std::string> configured_filters(const std::filesystem::path& folder,
                                                                                   std::chrono::seconds timeout,
                                                                                   std::stop_token stop);

[[nodiscard]] GitAnswer gh_run(const std::filesystem::path& folder, const GitArgs& args,
                               std::chrono::seconds timeout, std::stop_token stop);

}  // namespace qiv::app::git
