// The Git panel's methods on the served program: the page's `extension`
// operation on its project, real `git` behind a recording wrapper, a bare
// repository as origin and a `gh` that answers as GitHub's tool documents.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/git/git_test_support.hpp"
#include "qiv/core/text.hpp"
#include "qiv/ui/serve/program_test_support.hpp"

namespace qiv::app::git {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr std::string_view kRecordingGit = R"(#!/bin/sh
printf '%s\n' "$*" >> "$GIT_RECORD"
exec /usr/bin/git "$@"
)";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (auto line : split_lines(text)) lines.emplace_back(line);
  return lines;
}

TEST(GitServed, ThePanelsMethodsAnswerThroughTheExtensionOperation) {
  testing::GitHome home;
  const auto bin = home.dir() / "bin";
  for (auto [name, text] : {std::pair{"git", kRecordingGit}, std::pair{"gh", testing::kFakeGh}}) {
    const auto program = home.dir().write("bin/" + std::string(name), text);
    ::chmod(program.c_str(), 0755);
  }
  std::filesystem::create_directories(home.dir() / "gh");
  const auto record = home.dir() / "git-record";
  const ui::served::Env env = {{"PATH", bin.string() + ":/usr/bin:/bin"},
                               {"GIT_RECORD", record.string()},
                               {"GH_STATE", (home.dir() / "gh").string()},
                               {"GIT_CONFIG_NOSYSTEM", "1"},
                               {"GIT_AUTHOR_NAME", "Ada"},
                               {"GIT_AUTHOR_EMAIL", "ada@example.org"},
                               {"GIT_COMMITTER_NAME", "Ada"},
                               {"GIT_COMMITTER_EMAIL", "ada@example.org"}};
  ui::served::Program served = ui::served::start(home.dir().path(), "0", env);
  const ui::served::StopOnExit stop{served};
  const auto at = ui::served::address_of(ui::served::Program::read_line(served.out, 60s));
  ASSERT_NE(at.port, 0) << ui::served::Program::read_line(served.err, 1s);
  const Json hello = ui::served::rpc(at, "hello", Json::object())["result"];
  const Json location{{"runtime", hello["runtime"]},
                      {"project", hello["summary"]["project"]["id"]},
                      {"session", hello["summary"]["session"]["id"]}};
  auto operation = [&](const Json& ref, std::string_view kind, Json input) {
    return ui::served::rpc(at, "resource",
                           Json{{"ref", ref}, {"operation", Json{{"kind", std::string(kind)}, {"input", std::move(input)}}}});
  };
  auto method = [&](std::string_view name, Json params = Json::object()) {
    return operation(Json{{"location", location}, {"kind", "extension"}, {"id", std::string(name)}}, "extension",
                     Json{{"name", std::string(name)}, {"params", std::move(params)}});
  };
  const Json project_ref{{"location", location}, {"kind", "project"}, {"id", ""}};
  const Json workspace = operation(project_ref, "workspace", Json::object());
  ASSERT_EQ(workspace["ok"], true) << workspace.dump();
  const std::filesystem::path folder = workspace["result"]["path"].get<std::string>();

  EXPECT_EQ(method("devirir.git_state"), (Json{{"ok", true}, {"result", Json{{"available", false}}}}));

  // The project's folder becomes a clone's working tree; origin is bare.
  const auto origin = home.dir() / "origin.git";
  home.git(home.dir().path(), {"init", "-q", "--bare", "-b", "main", origin.string()});
  home.git(folder, {"init", "-q", "-b", "main"});
  home.git(folder, {"remote", "add", "origin", origin.string()});
  home.commit_file(folder, "a.txt", "a\n", "first");
  home.git(folder, {"push", "-q", "-u", "origin", "main"});
  home.write(folder / "a.txt", "changed\n");
  home.write(folder / "b.txt", "new\n");
  std::filesystem::remove(record);

  const Json committed = method("devirir.git_commit", {{"message", "a and b"}, {"paths", {"a.txt", "b.txt"}}});
  ASSERT_EQ(committed["ok"], true) << committed.dump();
  EXPECT_EQ(committed["result"]["ahead"], 1);
  EXPECT_EQ(committed["result"]["clean"], true);
  {
    const auto calls = lines_of(qiv::testing::read_file(record));
    const auto add = std::find(calls.begin(), calls.end(), "add --intent-to-add -- :(literal)b.txt");
    const auto commit =
        std::find(calls.begin(), calls.end(), "commit --only -m a and b -- :(literal)a.txt :(literal)b.txt");
    EXPECT_TRUE(add != calls.end() && commit != calls.end() && add < commit) << ::testing::PrintToString(calls);
    for (const auto& call : calls) {
      // Only the changing commands run without the read-only settings.
      if (!call.starts_with("add ") && !call.starts_with("commit ")) {
        EXPECT_THAT(call, ::testing::StartsWith("-c "));
      }
    }
  }
  EXPECT_EQ(method("devirir.git_pull")["error"], "push local commits before pulling");

  const Json pushed = method("devirir.git_push");
  ASSERT_EQ(pushed["ok"], true) << pushed.dump();
  EXPECT_EQ(pushed["result"]["ahead"], 0);
  EXPECT_EQ(home.git(origin, {"log", "-1", "--format=%s", "main"}), "a and b\n");

  // Someone else's commit comes in by fast-forward.
  home.git(home.dir().path(), {"clone", "-q", origin.string(), (home.dir() / "theirs").string()});
  home.commit_file(home.dir() / "theirs", "t.txt", "t\n", "theirs");
  home.git(home.dir() / "theirs", {"push", "-q"});
  const Json pulled = method("devirir.git_pull");
  ASSERT_EQ(pulled["ok"], true) << pulled.dump();
  EXPECT_EQ(pulled["result"]["commits"][0]["subject"], "theirs");
  EXPECT_TRUE(std::filesystem::exists(folder / "t.txt"));
  EXPECT_EQ(method("devirir.git_commit", {{"message", "m"}, {"paths", {"a.txt"}}})["error"],
            "the file changed since the view was refreshed");

  // A pushed branch on a GitHub origin, with a signed-in `gh`.
  home.git(folder, {"checkout", "-q", "-b", "feature"});
  home.commit_file(folder, "f.txt", "f\n", "feature");
  home.git(folder, {"push", "-q", "-u", "origin", "feature"});
  home.git(folder, {"remote", "set-url", "origin", "https://github.com/x/y.git"});
  home.write(home.dir() / "gh" / "signed-out", "");
  EXPECT_EQ(method("devirir.pr_create")["error"], "sign in with GitHub CLI first");
  std::filesystem::remove(home.dir() / "gh" / "signed-out");
  // Ahead of its upstream, a branch may not have one yet.
  home.commit_file(folder, "g.txt", "g\n", "more");
  EXPECT_EQ(method("devirir.git_state")["result"]["forge"]["can_create"], false);
  home.git(folder, {"push", "-q", origin.string(), "feature"});
  home.git(folder, {"update-ref", "refs/remotes/origin/feature", "HEAD"});
  const Json before = method("devirir.git_state")["result"];
  EXPECT_EQ(before["forge"], (Json{{"kind", "github"},
                                   {"cli", true},
                                   {"authenticated", true},
                                   {"remote", "https://github.com/x/y.git"},
                                   {"default_branch", "main"},
                                   {"pull_request", nullptr},
                                   {"can_create", true}}));
  const Json created = method("devirir.pr_create");
  ASSERT_EQ(created["ok"], true) << created.dump();
  EXPECT_EQ(created["result"]["forge"]["pull_request"]["number"], 7);
  EXPECT_EQ(created["result"]["forge"]["pull_request"]["headRefName"], "feature");
  EXPECT_EQ(created["result"]["forge"]["can_create"], false);
  EXPECT_THAT(qiv::testing::read_file(home.dir() / "gh" / "calls"),
              HasSubstr("pr create --fill --head feature --base main\n"));
  EXPECT_EQ(method("devirir.pr_create")["error"], "this branch already has a pull request");
  home.git(folder, {"remote", "set-url", "origin", "https://notgithub.com/x/y.git"});
  EXPECT_EQ(method("devirir.pr_create")["error"], "this remote does not support pull requests yet");

  // A folder that cannot be had is the method's error, as the lookup words it.
  const auto lost = home.dir() / "lost";
  std::filesystem::create_directories(lost);
  ASSERT_EQ(operation(project_ref, "workspace", Json{{"path", lost.string()}})["ok"], true);
  std::filesystem::remove(lost);
  home.write(lost, "a file where the folder was");
  const Json looked_up = operation(project_ref, "workspace", Json::object());
  ASSERT_EQ(looked_up["ok"], false) << looked_up.dump();
  EXPECT_EQ(method("devirir.git_state"), looked_up);
}

}  // namespace
}  // namespace qiv::app::git
