#include "app/git/state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/git/git_test_support.hpp"

namespace qiv::app::git {
namespace {

using testing::GitHome;

Json state_of(const std::filesystem::path& folder, const GitSettings& settings = {}) {
  auto state = git_state(folder, settings, {});
  EXPECT_TRUE(state) << state.error();
  return state ? *state : Json();
}

Json file(const std::string& path, const std::string& x, const std::string& y, const std::string& kind) {
  return Json{{"path", path}, {"index", x}, {"worktree", y}, {"kind", kind}, {"staged", x != "?" && x != " "}};
}

TEST(GitState, AFolderOutsideARepositoryIsUnavailable) {
  GitHome home;
  std::filesystem::create_directories(home.dir() / "plain");
  EXPECT_EQ(state_of(home.dir() / "plain"), (Json{{"available", false}}));
}

TEST(GitState, AFreshRepositoryHasItsBranchAndNoCommits) {
  GitHome home;
  const auto repo = home.repo("fresh");
  home.write(repo / "b.txt", "b\n");
  const Json state = state_of(repo);
  const Json want = {{"available", true},
                     {"root", repo.string()},
                     {"branch", "main"},
                     {"detached", false},
                     {"upstream", ""},
                     {"ahead", 0},
                     {"behind", 0},
                     {"clean", false},
                     {"conflicted", false},
                     {"files", Json::array({file("b.txt", "?", "?", "untracked")})},
                     {"commits", Json::array()},
                     {"forge", Json{{"kind", "unsupported"}, {"remote", ""}}}};
  EXPECT_EQ(state.dump(), want.dump()) << "every key, in order";
}

TEST(GitState, ReadsTheBranchAgainstItsUpstream) {
  GitHome home;
  const auto origin = home.dir() / "origin.git";
  home.git(home.dir().path(), {"init", "-q", "--bare", "-b", "main", origin.string()});
  const auto mine = home.repo("mine");
  home.git(mine, {"remote", "add", "origin", origin.string()});
  home.commit_file(mine, "a.txt", "a\n", "first");
  home.git(mine, {"push", "-q", "-u", "origin", "main"});
  home.git(home.dir().path(), {"clone", "-q", origin.string(), (home.dir() / "theirs").string()});
  home.commit_file(home.dir() / "theirs", "t.txt", "t\n", "theirs");
  home.git(home.dir() / "theirs", {"push", "-q"});
  home.commit_file(mine, "b.txt", "b\n", "second");
  home.commit_file(mine, "c.txt", "c\n", "a\x1f" "b");  // a subject holding the separator
  home.git(mine, {"fetch", "-q"});

  Json state = state_of(mine);
  EXPECT_EQ(state["branch"], "main");
  EXPECT_EQ(state["upstream"], "origin/main");
  EXPECT_EQ(state["ahead"], 2);
  EXPECT_EQ(state["behind"], 1);
  EXPECT_EQ(state["clean"], true);
  ASSERT_EQ(state["commits"].size(), 2u) << state["commits"].dump();
  EXPECT_EQ(state["commits"][0]["subject"], "second") << "newest first, the separated subject left out";
  EXPECT_EQ(state["commits"][1]["subject"], "first");
  EXPECT_EQ(state["commits"][0]["author"], "Ada");
  EXPECT_EQ(state["commits"][0]["id"].get<std::string>().size(), 40u);
  EXPECT_THAT(state["commits"][0]["time"].get<std::string>(), ::testing::MatchesRegex("[0-9]{4}-.*T.*"));

  // An upstream branch that is gone from the remote.
  home.git(mine, {"push", "-q", "-u", "origin", "main:feature"});
  home.git(mine, {"checkout", "-q", "-b", "feature", "--track", "origin/feature"});
  home.git(mine, {"push", "-q", "origin", "--delete", "feature"});
  home.git(mine, {"fetch", "-q", "--prune"});
  state = state_of(mine);
  EXPECT_EQ(state["branch"], "feature");
  EXPECT_EQ(state["upstream"], "origin/feature");
  EXPECT_EQ(state["ahead"], 0);
  EXPECT_EQ(state["behind"], 0);

  home.git(mine, {"checkout", "-q", "--detach"});
  state = state_of(mine);
  EXPECT_EQ(state["detached"], true);
  EXPECT_EQ(state["branch"], "HEAD (no branch)");
  EXPECT_EQ(state["upstream"], "");
}

TEST(GitState, ListsEachKindOfChange) {
  GitHome home;
  const auto repo = home.repo("changes");
  home.commit_file(repo, "a.txt", "a\n", "a");
  home.commit_file(repo, "e.txt", "e\n", "e");
  home.commit_file(repo, "old.txt", "old\n", "old");
  home.commit_file(repo, "c.txt", "base\n", "c");
  home.git(repo, {"checkout", "-q", "-b", "other"});
  home.commit_file(repo, "c.txt", "theirs\n", "theirs");
  home.git(repo, {"checkout", "-q", "main"});
  home.commit_file(repo, "c.txt", "ours\n", "ours");
  auto merge = qiv::testing::run_program("/usr/bin/git", {"-C", repo.string(), "merge", "-q", "other"});
  EXPECT_NE(merge.exit_code, 0) << "the two branches conflict";
  home.write(repo / "a.txt", "changed\n");
  home.write(repo / "e.txt", "staged\n");
  home.git(repo, {"add", "e.txt"});
  home.write(repo / "b.txt", "new\n");
  home.write(repo / "d.txt", "added\n");
  home.git(repo, {"add", "d.txt"});
  std::filesystem::remove(repo / "d.txt");
  home.git(repo, {"mv", "old.txt", "new.txt"});

  const Json state = state_of(repo);
  EXPECT_EQ(state["conflicted"], true);
  EXPECT_EQ(state["clean"], false);
  EXPECT_EQ(state["files"], Json::array({file("a.txt", " ", "M", "modified"), file("c.txt", "U", "U", "conflict"),
                                         file("d.txt", "A", "D", "deleted"), file("e.txt", "M", " ", "modified"),
                                         file("new.txt", "R", " ", "renamed"), file("b.txt", "?", "?", "untracked")}))
      << state["files"].dump();
}

TEST(GitState, OnlyAnOriginOnTheGitHubHostAsksTheGitHubTool) {
  GitHome home;
  const auto repo = home.repo("remotes");
  home.commit_file(repo, "a.txt", "a\n", "a");
  for (const char* remote : {"https://notgithub.com/x/y", "git@github.com.example.org:x/y",
                             "https://github.com.evil.example/x/y.git", "/srv/git/github.com/x.git"}) {
    SCOPED_TRACE(remote);
    qiv::testing::run_program("/usr/bin/git", {"-C", repo.string(), "remote", "remove", "origin"});
    home.git(repo, {"remote", "add", "origin", remote});
    EXPECT_EQ(state_of(repo)["forge"], (Json{{"kind", "unsupported"}, {"remote", remote}}));
  }
  // A token kept in the address is not shown.
  home.git(repo, {"remote", "set-url", "origin", "https://me:tok3n@notgithub.com/x/y"});
  EXPECT_EQ(state_of(repo)["forge"], (Json{{"kind", "unsupported"}, {"remote", "https://notgithub.com/x/y"}}));
  // The public host with a `gh` that has never signed in.
  if (!os::find_program("gh")) GTEST_SKIP() << "gh is not installed (scripts/install-deps)";
  home.git(repo, {"remote", "set-url", "origin", "git@GitHub.com:x/y.git"});
  EXPECT_EQ(state_of(repo)["forge"],
            (Json{{"kind", "github"}, {"cli", true}, {"authenticated", false}, {"remote", "git@GitHub.com:x/y.git"}}));
  // Another host named in the setting is the one compared.
  EXPECT_EQ(state_of(repo, {.github_host = "example.org"})["forge"]["kind"], "unsupported");
  {
    // No `gh` at all.
    std::filesystem::create_directories(home.dir() / "only-git");
    std::filesystem::create_symlink("/usr/bin/git", home.dir() / "only-git" / "git");
    const model::cli::ScopedEnv path{{"PATH", (home.dir() / "only-git").string()}};
    EXPECT_EQ(state_of(repo)["forge"],
              (Json{{"kind", "github"}, {"cli", false}, {"authenticated", false}, {"remote", "git@GitHub.com:x/y.git"}}));
  }
}

TEST(GitState, ReadsTheRemoteHostAndTheCounts) {
  const struct {
    std::string remote;
    std::optional<std::string> host;
  } remotes[] = {
      {"https://github.com/x/y.git", "github.com"},
      {"https://user:secret@GitHub.COM:443/x/y", "github.com"},
      {"ssh://git@github.com/x/y", "github.com"},
      {"git@github.com:x/y.git", "github.com"},
      {"github.com:x/y", "github.com"},
      {"https://notgithub.com/x/y", "notgithub.com"},
      {"git@github.com.example.org:x/y", "github.com.example.org"},
      {"ssh://[::1]:22/x", "::1"},
      {"/srv/git/x.git", std::nullopt},
      {"./github.com:x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : remotes) EXPECT_EQ(remote_host(r.remote), r.host) << r.remote;

  const struct {
    std::string remote;
    std::string shown;
  } shown[] = {
      {"https://user:secret@GitHub.COM:443/x/y", "https://GitHub.COM:443/x/y"},
      {"https://x-access-token:ghs_abc@github.com/x/y.git", "https://github.com/x/y.git"},
      {"https://a@b:c@github.com/x", "https://github.com/x"},
      {"ssh://git@github.com/x/y", "ssh://github.com/x/y"},
      {"https://github.com/x/y@2", "https://github.com/x/y@2"},
      {"https://github.com?u=a@b", "https://github.com?u=a@b"},
      {"git@github.com:x/y.git", "git@github.com:x/y.git"},
      {"/srv/git/x.git", "/srv/git/x.git"},
      {"", ""},
  };
  for (const auto& r : shown) EXPECT_EQ(remote_shown(r.remote), r.shown) << r.remote;

  EXPECT_EQ(count_after("[ahead 12, behind 3]", "ahead "), 12u);
  EXPECT_EQ(count_after("[ahead 12, behind 3]", "behind "), 3u);
  EXPECT_EQ(count_after("[gone]", "ahead "), 0u);
  EXPECT_EQ(count_after("ahead x", "ahead "), 0u);
  EXPECT_EQ(count_after("ahead 99999999999999999999", "ahead "), 0u) << "past 64 bits";

  EXPECT_EQ(parse_status("")["branch"], "");
  EXPECT_EQ(parse_status("#")["branch"], "");
  EXPECT_EQ(parse_commit_line("a\x1f" "b\x1f" "c\x1f" "d\x1f" "e\r"),
            (Json{{"id", "a"}, {"short", "b"}, {"subject", "c"}, {"author", "d"}, {"time", "e"}}));
  EXPECT_EQ(parse_commit_line("a\x1f" "b"), std::nullopt);
}

}  // namespace
}  // namespace qiv::app::git
