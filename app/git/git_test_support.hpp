// Repositories the Git tests make with the real `git`, in a home of their
// own (no system or global settings, a fixed author), and a `gh` that has
// never signed in; and a `gh` of the tests' own that answers from the files
// in $GH_STATE.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qiv/model/cli/real_tools.hpp"
#include "qiv/os/process.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::app::git::testing {

// gh's --json and exit codes: `pr view` without a pull request fails with
// its sentence, and takes an option-like word before "--" as the option it
// names ("--web" opens the browser); `pr create` prints the new request's
// address.
inline constexpr std::string_view kFakeGh = R"(#!/bin/sh
printf '%s\n' "$*" >> "$GH_STATE/calls"
for last; do :; done
if [ "$1 $2" = "pr view" ]; then
  for word; do
    [ "$word" = "--" ] && break
    [ "$word" = "--web" ] && { echo "Opening in your browser." >&2; touch "$GH_STATE/browser"; exit 0; }
  done
fi
case "$1 $2" in
  "auth status")
    if [ -e "$GH_STATE/signed-out" ]; then echo "You are not logged into any GitHub hosts." >&2; exit 1; fi
    echo "github.com: Logged in to github.com as ada" >&2 ;;
  "repo view")
    if [ -e "$GH_STATE/no-default" ]; then echo "HTTP 404: Not Found" >&2; exit 1; fi
    echo main ;;
  "pr view")
    if [ -e "$GH_STATE/pr" ]; then cat "$GH_STATE/pr"; else echo "no pull requests found for branch \"$last\"" >&2; exit 1; fi ;;
  "pr create")
    printf '{"number":7,"title":"feature","state":"OPEN","url":"https://github.com/x/y/pull/7","headRefName":"%s","baseRefName":"%s","isDraft":false}\n' "$5" "$7" > "$GH_STATE/pr"
    echo "https://github.com/x/y/pull/7" ;;
  *) echo "unknown command" >&2; exit 1 ;;
esac
)";

class GitHome {
 public:
  GitHome() = default;

  // git in `folder` with `args`; fails the test when it fails.
  std::string git(const std::filesystem::path& folder, std::vector<std::string> args) const {
    args.insert(args.begin(), {"-C", folder.string()});
    auto run = qiv::testing::run_program("/usr/bin/git", args, {.env = {}, .stdin_text = {}, .cwd = {}, .timeout = {}});
    EXPECT_EQ(run.exit_code, 0) << "git " << ::testing::PrintToString(args) << ": " << run.err;
    return run.out;
  }

  // A new repository on main at dir/name.
  std::filesystem::path repo(const std::string& name) const {
    const auto folder = dir_ / name;
    std::filesystem::create_directories(folder);
    git(folder, {"init", "-q", "-b", "main"});
    return folder;
  }

  void write(const std::filesystem::path& file, const std::string& text) const {
    std::filesystem::create_directories(file.parent_path());
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }

  void commit_file(const std::filesystem::path& repo, const std::string& name, const std::string& text,
                   const std::string& message) const {
    write(repo / name, text);
    git(repo, {"add", "--", name});
    git(repo, {"commit", "-q", "-m", message});
  }

  const qiv::testing::TempDir& dir() const { return dir_; }

 private:
  qiv::testing::TempDir dir_;
  model::cli::ScopedEnv env_{{"HOME", (dir_ / "home").string()},
                             {"XDG_CONFIG_HOME", (dir_ / "home" / ".config").string()},
                             {"GH_CONFIG_DIR", (dir_ / "home" / "gh").string()},
                             {"GIT_CONFIG_NOSYSTEM", "1"},
                             {"GIT_AUTHOR_NAME", "Ada"},
                             {"GIT_AUTHOR_EMAIL", "ada@example.org"},
                             {"GIT_COMMITTER_NAME", "Ada"},
                             {"GIT_COMMITTER_EMAIL", "ada@example.org"},
                             {"GH_TOKEN", ""},
                             {"GITHUB_TOKEN", ""}};
};

}  // namespace qiv::app::git::testing
