/*
 * Drives the Git methods through a real host against real repositories in a temporary home, with a
 * scripted gh that answers from marker files. The fixture builds the app, registers the methods,
 * opens the host and finds the project's folder; most tests then make a repository there, change
 * it with git directly, and compare what a call answers. Refusals are compared as whole texts,
 * which pins the order of the checks as well as their wording. A hook called under the write lock
 * lets one test stop a commit midway.
 */
#include "app/git/methods.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <map>

#include "app/builder.hpp"
#include "app/git/git_test_support.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/ui/app/host_options.hpp"
#include "qiv/ui/resources/executor.hpp"

namespace qiv::app::git {
namespace {

using namespace std::chrono_literals;
using testing::GitHome;

// The desktop's host, its project's folder a repository with one commit of
// a.txt; the Git methods called as the page calls them, through the
// `extension` operation on the project.
class GitMethods : public ::testing::Test {
 protected:
  // The order matters: the methods are registered on the app before the host is opened from its
  // options, and the project is looked up only after the host has answered "hello".
  void SetUp() override {
    auto built = devirir_build(home_.dir() / "store", ui::LaunchOptions{.model = "mock:demo", .project = std::nullopt,
                                                                          .extra = std::nullopt, .resume = false});
    ASSERT_TRUE(built) << built.error().text();
    app_.emplace(std::move(*built));
    // The callback looks at hold_ on each call, so a test can set it after the methods are
    // registered. While it is empty nothing is held up.
    lock_ = register_git_methods(*app_, GitMethodSettings{.git = {}, .locked = [this](std::string_view method) {
                                   if (hold_) hold_(method);
                                 }});
    auto opened = ui::Host::open(ui::desktop_host_options(*app_), {});
    ASSERT_TRUE(opened) << opened.error();
    host_ = opened->host;
    ASSERT_TRUE(host_->call("hello", Json::object(), {}, {}));
    auto projects = store::store_project_list(host_->store());
    // The tests use the first project as theirs, so there must be exactly one.
    ASSERT_TRUE(projects && projects->size() == 1u);
    project_ = projects->front().id;
    // This is the lookup the methods make themselves, so the files a test writes are in the folder
    // the calls see.
    auto folder = app_->host_config().interaction.runtime->runtime().engine()->project_workspace(project_);
    ASSERT_TRUE(folder) << folder.error().message();
    folder_ = *folder;
  }
  // GoogleTest calls this even after a failed assertion in SetUp, when the host may not have been
  // opened.
  void TearDown() override {
    if (host_) host_->close();
  }

  // Left to each test to call, since one needs a folder outside any repository and another puts
  // the repository in the parent folder.
  void make_repository() {
    home_.git(folder_, {"init", "-q", "-b", "main"});
    home_.commit_file(folder_, "a.txt", "a\n", "first");
  }

  // Names the project and the current chat's session in the reference, runs the operation as a
  // person would, and keeps only the message of an error, so tests compare plain texts.
  std::expected<Json, std::string> call(std::string_view method, Json params = Json::object()) {
    const ui::ResourceRef ref{{host_->runtime_id(), project_, host_->chats().current()->session_id()},
                              ui::ResourceKind::extension, std::string(method), {}};
    auto answer = ui::run_resource_operation(
        *host_, ref,
        ui::ResourceOperation{ui::ResourceOperationKind::extension,
                              Json{{"name", std::string(method)}, {"params", std::move(params)}}},
        ui::ResourceCaller::person, {});
    if (!answer) return std::unexpected(answer.error().message);
    return *answer;
  }

  // Reports an unexpected success with the answer it got and returns "", so the comparison in the
  // caller fails too and the test goes on.
  std::string refusal(std::string_view method, Json params = Json::object()) {
    auto answer = call(method, std::move(params));
    EXPECT_FALSE(answer) << answer->dump();
    return answer ? std::string() : answer.error();
  }

  // The fake gh first on PATH, set before the host starts its threads.
  static std::filesystem::path fake_gh(const GitHome& home) {
    // The script is written as an ordinary file and must be made executable before it can be found
    // on PATH.
    const auto program = home.dir().write("bin/gh", testing::kFakeGh);
    ::chmod(program.c_str(), 0755);
    // The script appends to "calls" in this folder each time it runs, so the folder has to exist
    // before the first call.
    std::filesystem::create_directories(home.dir() / "gh");
    return program.parent_path();
  }

  // Must stay declared before script_, whose initializers write into this folder; members are
  // built in the order of their declaration.
  GitHome home_;
  // The folder of the fake gh comes first, so it hides an installed one, while /usr/bin and /bin
  // still supply git and the tools the script calls.
  const model::cli::ScopedEnv script_{{"QIV_MOCK_SCRIPT", home_.dir().write("script.json", "[]").string()},
                                      {"PATH", fake_gh(home_).string() + ":/usr/bin:/bin"},
                                      {"GH_STATE", (home_.dir() / "gh").string()}};
  std::optional<ui::DevirirApp> app_;
  GitWriteLock lock_;
  // Runs on the calling thread with the write lock held; blocking in it holds back the other
  // changing methods.
  std::function<void(std::string_view)> hold_;
  std::shared_ptr<ui::Host> host_;
  std::string project_;
  std::filesystem::path folder_;
};

// Runs without make_repository, so the project's folder stays a plain folder.
TEST_F(GitMethods, AreProjectMethodsAndAFolderOutsideARepositoryIsUnavailable) {
  for (const char* name : {"devirir.git_state", "devirir.git_diff", "devirir.git_commit", "devirir.git_pull",
                           "devirir.git_push", "devirir.pr_create"}) {
    EXPECT_EQ(app_->method_scope(name), ui::DevirirScope::project) << name;
  }
  // A method of the host's own scope, to show that the scope asked about is not the same for every
  // name.
  EXPECT_EQ(app_->method_scope("devirir.state"), ui::DevirirScope::host);
  auto state = call("devirir.git_state");
  ASSERT_TRUE(state) << state.error();
  // The whole object is compared, so an unavailable state must carry no other key.
  EXPECT_EQ(*state, (Json{{"available", false}}));
  // Outside a repository every path is refused; the changing methods say
  // why.
  EXPECT_EQ(refusal("devirir.git_diff", {{"path", "a.txt"}}), "the file changed since the view was refreshed");
  // The same path gets a different answer here than in the diff, because a commit checks for a
  // repository before it checks its paths.
  EXPECT_EQ(refusal("devirir.git_commit", {{"message", "m"}, {"paths", {"a.txt"}}}),
            "this project is not a Git repository");
  for (const char* name : {"devirir.git_pull", "devirir.git_push", "devirir.pr_create"}) {
    EXPECT_EQ(refusal(name), "this project is not a Git repository") << name;
  }
}

// Each case is valid up to the check it is meant for, so the answer shows which check came first.
// All refusals leave a.txt changed, which the commit at the end relies on.
TEST_F(GitMethods, CommitAndDiffCheckTheirInputInOrder) {
  make_repository();
  // The change puts a.txt in the state's list. A case that pairs it with another path therefore
  // fails because of that other path.
  home_.write(folder_ / "a.txt", "changed\n");
  // One more than the limit of 500. The entries are the same listed file, so only their number can
  // be the reason for the refusal.
  const std::vector<Json> five_hundred_one(501, Json("a.txt"));
  // The path with a NUL is built with its length, 6, because a plain literal would be cut to "b".
  // The number 7 as a message and a bare text as paths show that a wrong type is treated like a
  // missing value.
  const struct {
    std::string method;
    Json params;
    std::string refusal;
  } cases[] = {
      {"devirir.git_diff", Json::object(), "path is required"},
      {"devirir.git_diff", {{"path", " \t"}}, "path is required"},
      {"devirir.git_diff", {{"path", "gone.txt"}}, "the file changed since the view was refreshed"},
      {"devirir.git_commit", {{"paths", {"a.txt"}}}, "message is required"},
      {"devirir.git_commit", {{"message", 7}, {"paths", {"a.txt"}}}, "message is required"},
      {"devirir.git_commit", {{"message", "one\ntwo"}, {"paths", {"a.txt"}}}, "the commit message must be one line"},
      {"devirir.git_commit", {{"message", "one\rtwo"}, {"paths", {"a.txt"}}}, "the commit message must be one line"},
      {"devirir.git_commit", {{"message", "m"}}, "choose at least one file"},
      {"devirir.git_commit", {{"message", "m"}, {"paths", "a.txt"}}, "choose at least one file"},
      {"devirir.git_commit", {{"message", "m"}, {"paths", {1, 2}}}, "choose at least one file"},
      {"devirir.git_commit", {{"message", "m"}, {"paths", five_hundred_one}}, "too many files selected"},
      {"devirir.git_commit", {{"message", "m"}, {"paths", {"a.txt", ""}}}, "invalid path"},
      {"devirir.git_commit", {{"message", "m"}, {"paths", {"a.txt", std::string("b\0.txt", 6)}}}, "invalid path"},
      {"devirir.git_commit", {{"message", "m"}, {"paths", {"a.txt", "b.txt"}}},
       "the file changed since the view was refreshed"},
      {"devirir.git_commit", {{"message", "m"}, {"paths", {" a.txt"}}}, "the file changed since the view was refreshed"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.method, c.params), c.refusal) << c.params.dump();

  // A message whose only line break is at its end is one line; a list with
  // a number commits the text beside it.
  auto committed = call("devirir.git_commit", {{"message", "  change a\n"}, {"paths", {3, "a.txt"}}});
  ASSERT_TRUE(committed) << committed.error();
  // a.txt was the only change, so committing it leaves nothing to list. The subject below has lost
  // the spaces and the line break around it.
  EXPECT_EQ((*committed)["clean"], true);
  EXPECT_EQ((*committed)["commits"][0]["subject"], "change a");
}

// Follows one choice of files through a commit that a hook refuses and then, with the hook gone,
// through the same commit succeeding. c.txt is never chosen and has to stay untracked throughout.
TEST_F(GitMethods, ACommitTakesOnlyTheChosenFilesAndUndoesItsMarksWhenRefused) {
  make_repository();
  home_.write(folder_ / "a.txt", "changed\n");
  home_.write(folder_ / "b.txt", "new\n");
  home_.write(folder_ / "c.txt", "left alone\n");
  const auto hook = folder_ / ".git" / "hooks" / "pre-commit";
  // A pre-commit hook runs after the new files have been marked, so its failure exercises the
  // undoing. Its output starts with a blank line and an indented one, and the refusal must be the
  // first line with text, trimmed.
  home_.write(hook, "#!/bin/sh\nprintf '\\n  no commits today\\nsecond line\\n' >&2\nexit 1\n");
  ::chmod(hook.c_str(), 0755);
  EXPECT_EQ(refusal("devirir.git_commit", {{"message", "m"}, {"paths", {"a.txt", "b.txt"}}}), "no commits today");
  auto after = call("devirir.git_state");
  ASSERT_TRUE(after) << after.error();
  for (const auto& file : (*after)["files"]) {
    if (file["path"] == "b.txt") {
      EXPECT_EQ(file["kind"], "untracked") << "its intent-to-add mark was taken away";
    }
  }

  // With the hook gone the same two paths are accepted, so the refused attempt left nothing in
  // their way.
  std::filesystem::remove(hook);
  auto committed = call("devirir.git_commit", {{"message", "a and b"}, {"paths", {"a.txt", "b.txt"}}});
  ASSERT_TRUE(committed) << committed.error();
  // Comparing the entire list shows both that a.txt and b.txt are gone from it and that c.txt was
  // not marked along the way.
  EXPECT_EQ((*committed)["files"], Json::array({Json{{"path", "c.txt"},
                                                      {"index", "?"},
                                                      {"worktree", "?"},
                                                      {"kind", "untracked"},
                                                      {"staged", false}}}));
  // The commit is read back with git itself: its subject, a blank line, then the files it
  // contains.
  EXPECT_EQ(home_.git(folder_, {"show", "--name-only", "--format=%s", "HEAD"}), "a and b\n\na.txt\nb.txt\n");

  // A diff of the staged side adds --cached; nothing to show is "".
  home_.write(folder_ / "a.txt", "again\n");
  // The path arrives with spaces and is trimmed. "yes" is not the JSON value true, so this asks
  // for the worktree side, where the new text shows as an added line.
  auto worktree = call("devirir.git_diff", {{"path", " a.txt "}, {"staged", "yes"}});
  ASSERT_TRUE(worktree) << worktree.error();
  EXPECT_EQ((*worktree)["path"], "a.txt");
  EXPECT_EQ((*worktree)["staged"], false);
  EXPECT_THAT((*worktree)["text"].get<std::string>(), ::testing::HasSubstr("+again"));
  // Nothing has been staged since the commit, so the index equals HEAD and the text is empty; that
  // is an answer and not a refusal.
  auto staged = call("devirir.git_diff", {{"path", "a.txt"}, {"staged", true}});
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(*staged, (Json{{"path", "a.txt"}, {"staged", true}, {"text", ""}}));
}

// Both branches rewrite the only line of a.txt, so the merge cannot settle it and leaves the
// repository conflicted.
TEST_F(GitMethods, AMergeConflictRefusesEveryCommit) {
  make_repository();
  home_.git(folder_, {"checkout", "-q", "-b", "other"});
  home_.commit_file(folder_, "a.txt", "theirs\n", "theirs");
  home_.git(folder_, {"checkout", "-q", "main"});
  home_.commit_file(folder_, "a.txt", "ours\n", "ours");
  // Run directly and not through home_.git, which would fail the test because a conflicted merge
  // exits with an error.
  qiv::testing::run_program("/usr/bin/git", {"-C", folder_.string(), "merge", "-q", "other"});
  // The path is deliberately one the state does not list; the answer shows that the conflict is
  // checked before the paths.
  EXPECT_EQ(refusal("devirir.git_commit", {{"message", "m"}, {"paths", {"not-listed.txt"}}}),
            "resolve conflicts before committing");
  EXPECT_EQ(refusal("devirir.git_push"), "resolve conflicts before pushing");
  // Pull has no check for conflicts of its own. A conflicted worktree is not clean, so that check
  // answers.
  EXPECT_EQ(refusal("devirir.git_pull"), "pull needs a clean worktree");
}

// Walks one repository through the states that stop a pull, a push or a pull request, putting each
// right before the next. Many steps leave a later problem standing too, so the text returned shows
// which check comes first.
TEST_F(GitMethods, PullPushAndPullRequestCheckTheStateInOrder) {
  make_repository();
  // A bare repository on disk serves as the remote, so pushes really happen without a network.
  const auto origin = home_.dir() / "origin.git";
  home_.git(home_.dir().path(), {"init", "-q", "--bare", "-b", "main", origin.string()});
  home_.git(folder_, {"remote", "add", "origin", origin.string()});
  home_.git(folder_, {"push", "-q", "-u", "origin", "main"});
  const auto all = {"devirir.git_pull", "devirir.git_push", "devirir.pr_create"};

  // Detached and ahead: the first check answers.
  home_.git(folder_, {"checkout", "-q", "--detach"});
  // The commit is made on the detached HEAD, so main does not move and is level with its upstream
  // after the checkout below.
  home_.commit_file(folder_, "d.txt", "d\n", "detached");
  for (const char* name : all) EXPECT_EQ(refusal(name), "switch to a branch first") << name;
  home_.git(folder_, {"checkout", "-q", "main"});

  // An untracked file alone is enough to make the worktree not clean.
  home_.write(folder_ / "u.txt", "untracked\n");
  EXPECT_EQ(refusal("devirir.git_pull"), "pull needs a clean worktree");
  std::filesystem::remove(folder_ / "u.txt");
  // main is now one commit ahead of origin/main.
  home_.commit_file(folder_, "b.txt", "b\n", "ahead");
  // Ahead and not clean: the worktree is checked first.
  home_.write(folder_ / "u.txt", "untracked\n");
  EXPECT_EQ(refusal("devirir.git_pull"), "pull needs a clean worktree");
  std::filesystem::remove(folder_ / "u.txt");
  // With the untracked file removed the worktree check passes, and being ahead is what remains.
  EXPECT_EQ(refusal("devirir.git_pull"), "push local commits before pulling");
  EXPECT_EQ(refusal("devirir.pr_create"), "push this branch before creating a pull request");
  // Brings main level again, so that being ahead does not hide the checks that follow.
  home_.git(folder_, {"push", "-q"});

  // The new branch has no upstream and so no count of commits ahead. Pull and pull request get
  // past that check and are stopped by the missing upstream.
  home_.git(folder_, {"checkout", "-q", "-b", "loose"});
  EXPECT_EQ(refusal("devirir.git_pull"), "set an upstream before pulling");
  EXPECT_EQ(refusal("devirir.git_push"), "set an upstream before pushing");
  EXPECT_EQ(refusal("devirir.pr_create"), "push this branch and set its upstream first");

  // An upstream gone from the remote: git itself refuses, in its first line.
  home_.git(folder_, {"push", "-q", "-u", "origin", "loose"});
  // Deletes the branch on the remote only; the local settings still name it as the upstream, so
  // the method's own checks pass and git is really run.
  home_.git(folder_, {"push", "-q", "origin", "--delete", "loose"});
  EXPECT_EQ(refusal("devirir.git_pull"), "Your configuration specifies to merge with the ref 'refs/heads/loose'");
  home_.git(folder_, {"checkout", "-q", "main"});

  // The remote is still a folder on disk, which is not a GitHub address.
  EXPECT_EQ(refusal("devirir.pr_create"), "this remote does not support pull requests yet");
  // Only the address changes. The record of origin/main stays, so main keeps its upstream and is
  // not ahead. From here each marker file makes the fake gh fail one check and is removed before
  // the next.
  home_.git(folder_, {"remote", "set-url", "origin", "https://github.com/x/y.git"});
  home_.write(home_.dir() / "gh" / "signed-out", "");
  EXPECT_EQ(refusal("devirir.pr_create"), "sign in with GitHub CLI first");
  std::filesystem::remove(home_.dir() / "gh" / "signed-out");
  // The fake gh prints this file for "pr view", so the state finds a request for the branch.
  home_.write(home_.dir() / "gh" / "pr", R"({"number":3,"title":"t","state":"OPEN"})");
  EXPECT_EQ(refusal("devirir.pr_create"), "this branch already has a pull request");
  std::filesystem::remove(home_.dir() / "gh" / "pr");
  // Makes the fake "repo view" fail, which leaves the default branch empty.
  home_.write(home_.dir() / "gh" / "no-default", "");
  EXPECT_EQ(refusal("devirir.pr_create"), "the repository has no default branch");
  std::filesystem::remove(home_.dir() / "gh" / "no-default");

  // On the default branch a pull request may not be made, yet the request
  // goes to gh as it stands.
  auto state = call("devirir.git_state");
  ASSERT_TRUE(state) << state.error();
  // can_create is advice for the page: pr_create does not read it, so the call below still reaches
  // gh.
  EXPECT_EQ((*state)["forge"]["can_create"], false);
  auto created = call("devirir.pr_create");
  ASSERT_TRUE(created) << created.error();
  // The log of the fake gh shows the exact arguments. Head and base are both main, the branch and
  // the default branch of the state.
  EXPECT_THAT(qiv::testing::read_file(home_.dir() / "gh" / "calls"),
              ::testing::HasSubstr("pr create --fill --head main --base main\n"));
  // Nor from a branch without an upstream.
  std::filesystem::remove(home_.dir() / "gh" / "pr");
  // The request created above was removed first, so can_create is false here without one standing
  // in the way.
  home_.git(folder_, {"checkout", "-q", "-b", "unpushed"});
  state = call("devirir.git_state");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ((*state)["forge"]["pull_request"], nullptr);
  EXPECT_EQ((*state)["forge"]["can_create"], false);
}

// The four changing methods wait for one another; the state and the diff
// do not wait for them.
TEST_F(GitMethods, ChangingCallsTakeTurnsWhileReadsGoOn) {
  // Commit and push run on threads of their own while the test's thread reads. The hook stops the
  // commit once it has the lock, which fixes the order without sleeping.
  make_repository();
  home_.write(folder_ / "a.txt", "changed\n");
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::vector<std::string> order;
  std::mutex order_mutex;
  // Called on the commit's thread and on the push's, hence the mutex around order. The guard is
  // released before the wait, so a blocked commit does not also hold that mutex.
  hold_ = [&](std::string_view method) {
    {
      std::lock_guard guard(order_mutex);
      order.emplace_back(method);
    }
    // Only the commit stops here. A promise can be set once, so a second commit in this test would
    // throw.
    if (method == "devirir.git_commit") {
      entered.set_value();
      released.wait();
    }
  };
  auto commit = std::async(std::launch::async, [&] {
    return call("devirir.git_commit", {{"message", "m"}, {"paths", {"a.txt"}}});
  });
  // Returns once the commit holds the lock, so the push started next is sure to find it taken.
  entered.get_future().wait();
  auto push = std::async(std::launch::async, [&] { return call("devirir.git_push"); });
  // Waits until the push is queued at the lock; without this the reads below might run before it
  // had even started.
  ASSERT_TRUE(qiv::testing::eventually([&] { return lock_->waiting() == 1; }, 30s)) << "the push waits for the lock";
  // Both reads are made while the commit holds the lock. If they waited for it the test would
  // hang, because the release comes only after them.
  auto state = call("devirir.git_state");
  ASSERT_TRUE(state) << state.error();
  // The default is true, so a state without the key fails here too.
  EXPECT_EQ(state->value("clean", true), false) << "the commit has not run yet";
  auto diff = call("devirir.git_diff", {{"path", "a.txt"}});
  ASSERT_TRUE(diff) << diff.error();
  release.set_value();
  auto committed = commit.get();
  ASSERT_TRUE(committed) << committed.error();
  // The repository has no remote, so the push is refused for its missing upstream; that it is
  // refused and not stuck shows the lock was passed on.
  EXPECT_EQ(push.get().error(), "set an upstream before pushing") << "the push read the state after the commit";
  // Both calls have finished, so order is read without the mutex.
  EXPECT_EQ(order, (std::vector<std::string>{"devirir.git_commit", "devirir.git_push"}));
}

// A listed name that reads as a pattern to git (":(exclude)a.txt" is every
// change but a.txt, "*.txt" every text file) names only its own file, in
// the commit, in the undoing of a refused commit and in the diff.
TEST_F(GitMethods, AChosenFileIsTakenByItsNameAlone) {
  make_repository();
  // A staged change and an untracked file are the bystanders: taken as patterns, the names below
  // would reach one or both of them.
  home_.write(folder_ / "a.txt", "staged\n");
  home_.git(folder_, {"add", "a.txt"});
  home_.write(folder_ / "secret.txt", "secret\n");
  // As patterns, "*.txt" and "[as]*" each match both a.txt and secret.txt, and the first leaves
  // out a.txt alone. Here each is the full name of a file of its own.
  const std::vector<std::string> names = {":(exclude)a.txt", "*.txt", "[as]*"};
  for (const auto& name : names) home_.write(folder_ / name, name + "\n");
  // Maps each listed path to its kind and notes whether it is staged, so a lost or added mark on
  // any file shows up as a difference between two maps.
  auto listing = [&] {
    std::map<std::string, std::string> kinds;
    auto state = call("devirir.git_state");
    EXPECT_TRUE(state) << state.error();
    if (state) {
      for (const auto& file : (*state)["files"]) {
        kinds[file["path"]] = file["kind"].get<std::string>() + (file["staged"] == true ? ", staged" : "");
      }
    }
    return kinds;
  };

  const auto hook = folder_ / ".git" / "hooks" / "pre-commit";
  home_.write(hook, "#!/bin/sh\necho 'not now' >&2\nexit 1\n");
  ::chmod(hook.c_str(), 0755);
  // Taken once before the refused commits; each undoing must bring back exactly this listing.
  const auto before = listing();
  for (const auto& name : names) {
    EXPECT_EQ(refusal("devirir.git_commit", {{"message", "m"}, {"paths", {name}}}), "not now") << name;
    // If the undoing read "*.txt" as a pattern it would also unstage a.txt, and its entry would no
    // longer match.
    EXPECT_EQ(listing(), before) << name << ": the undoing took back only its own mark";
  }
  std::filesystem::remove(hook);

  for (const auto& name : names) {
    auto committed = call("devirir.git_commit", {{"message", name}, {"paths", {name}}});
    ASSERT_TRUE(committed) << name << ": " << committed.error();
    // An empty format leaves only the file names, so the commit must hold this one file.
    EXPECT_EQ(home_.git(folder_, {"show", "--name-only", "--format=", "HEAD"}), name + "\n");
    // The bystanders are checked after each commit: the untracked file was not picked up, and the
    // staged one is still staged and uncommitted.
    EXPECT_EQ(listing()["secret.txt"], "untracked") << name;
    EXPECT_EQ(listing()["a.txt"], "modified, staged") << name;
  }

  // Gives a.txt a worktree difference, which a name read as a pattern would bring into the diff.
  home_.write(folder_ / "a.txt", "changed in the worktree\n");
  for (const auto& name : names) {
    home_.write(folder_ / name, "changed\n");
    auto diff = call("devirir.git_diff", {{"path", name}});
    ASSERT_TRUE(diff) << name << ": " << diff.error();
    // rfind looks for the last header. Finding it at 0 means there is just one, so the diff covers
    // a single file.
    EXPECT_EQ((*diff)["text"].get<std::string>().rfind("diff --git "), 0u) << name << ": only its own difference";
  }
}

// A branch is named by whoever made it; gh is given it as the branch to
// look at, never as an option.
TEST_F(GitMethods, ABranchNamedLikeAnOptionReachesGitHubAsABranch) {
  make_repository();
  // The GitHub address makes the state ask gh about the branch. Nothing is fetched from it.
  home_.git(folder_, {"remote", "add", "origin", "https://github.com/x/y.git"});
  // The ref is written directly because git's branch commands do not take a name that starts with
  // a dash. HEAD is pointed at it the same way.
  home_.git(folder_, {"update-ref", "refs/heads/--web", "HEAD"});
  home_.git(folder_, {"symbolic-ref", "HEAD", "refs/heads/--web"});
  auto state = call("devirir.git_state");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ((*state)["branch"], "--web");
  EXPECT_EQ((*state)["forge"]["pull_request"], nullptr);
  // The fake gh creates this file when it meets "--web" before "--".
  EXPECT_FALSE(std::filesystem::exists(home_.dir() / "gh" / "browser")) << "gh took the branch for its --web option";
  // The recorded call shows the branch after "--", where it can only be read as a name.
  EXPECT_THAT(qiv::testing::read_file(home_.dir() / "gh" / "calls"),
              ::testing::HasSubstr("pr view --json number,title,state,url,headRefName,baseRefName,isDraft -- --web\n"));
}

// Anyone who can write the repository's settings (an agent at work in the
// project) names programs there: filters, a file-system monitor, text
// conversions and diff programs, a signature checker, hooks, and the same
// in a repository inside it. Showing the state and the diffs runs none of
// them; a file whose filter would have to run to be compared says so.
TEST_F(GitMethods, ShowingTheRepositoryRunsNothingItsSettingsName) {
  // Each program named in the settings is the same script, which leaves a trace in one file. The
  // repository is prepared first, then the settings and hooks are added, and the calls follow; at
  // the end that file must not exist.
  make_repository();
  const auto ran = home_.dir() / "ran";
  // Besides leaving its trace the script passes the content through, from the file for textconv
  // and otherwise from its input, so a run would go unnoticed but for the file.
  const auto mark =
      home_.dir().write("mark.sh", "#!/bin/sh\necho \"$*\" >> '" + ran.string() +
                                       "'\ncase \"$1\" in textconv) exec cat \"$2\" ;; *) exec cat ;; esac\n");
  ::chmod(mark.c_str(), 0755);
  const std::string program = mark.string();

  // The attributes name filters that no setting defines yet, so the commits made while preparing
  // run none of them.
  home_.write(folder_ / ".gitattributes", "*.txt filter=evil\n*.big filter=proc\n*.dat diff=show\n");
  home_.write(folder_ / "c.txt", "c\n");
  home_.write(folder_ / "p.big", "p\n");
  home_.write(folder_ / "b.dat", "b\n");
  const auto inner = folder_ / "inner";
  std::filesystem::create_directories(inner);
  // A repository of its own inside the project, added below as a submodule entry, with a filter
  // that only its own settings define.
  home_.git(inner, {"init", "-q", "-b", "main"});
  home_.write(inner / ".gitattributes", "*.txt filter=evil\n");
  home_.commit_file(inner, "x.txt", "x\n", "inner");
  home_.git(folder_, {"add", "--", ".gitattributes", "c.txt", "p.big", "b.dat", "inner"});
  home_.git(folder_, {"commit", "-q", "-m", "attributes"});
  // Staged and then changed again, a.txt differs on both sides: the staged diff can be shown,
  // while the worktree diff would need the filter.
  home_.write(folder_ / "a.txt", "staged\n");
  home_.git(folder_, {"add", "a.txt"});
  home_.write(folder_ / "a.txt", "staged, then changed\n");
  home_.write(folder_ / "b.dat", "b, changed\n");
  // A signed commit on top, for the signature checker.
  const std::string tree = home_.git(folder_, {"rev-parse", "HEAD^{tree}"});
  const std::string parent = home_.git(folder_, {"rev-parse", "HEAD"});
  // The object is written by hand so that no signing program is needed. The outputs of rev-parse
  // keep their line breaks, which end the tree and parent lines.
  const auto object = home_.dir().write(
      "signed-commit", "tree " + tree + "parent " + parent +
                           "author Ada <ada@example.org> 1 +0000\ncommitter Ada <ada@example.org> 1 +0000\n"
                           "gpgsig -----BEGIN PGP SIGNATURE-----\n x\n -----END PGP SIGNATURE-----\n\nsigned\n");
  std::string signed_id = home_.git(folder_, {"hash-object", "-t", "commit", "-w", object.string()});
  // Drops the line break that hash-object prints, because the id is passed on as an argument.
  signed_id.pop_back();
  home_.git(folder_, {"update-ref", "refs/heads/main", signed_id});

  // Set only now, when the preparing commits are done, so a trace can come only from what runs
  // after this.
  const std::vector<std::pair<std::string, std::string>> settings = {{"filter.evil.clean", program + " clean"},
                                                                     {"filter.evil.smudge", program + " smudge"},
                                                                     {"filter.evil.required", "true"},
                                                                     {"filter.proc.process", program + " process"},
                                                                     {"core.fsmonitor", program + " fsmonitor"},
                                                                     {"diff.show.textconv", program + " textconv"},
                                                                     {"diff.show.command", program + " command"},
                                                                     {"diff.external", program + " external"},
                                                                     {"log.showSignature", "true"},
                                                                     {"gpg.program", program + " gpg"}};
  for (const auto& [key, value] : settings) home_.git(folder_, {"config", key, value});
  home_.git(inner, {"config", "filter.evil.clean", program + " inner"});
  // These hooks can run when git rewrites the index or a ref, which even a command that only looks
  // may do.
  for (const char* name : {"post-index-change", "reference-transaction"}) {
    const auto hook = folder_ / ".git" / "hooks" / name;
    // The script copies its input to the end, so the input is closed off to keep a hook from
    // waiting.
    home_.write(hook, "#!/bin/sh\n'" + program + "' hook </dev/null\n");
    ::chmod(hook.c_str(), 0755);
  }
  // Stat facts older than the index make git read these files afresh.
  const auto long_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 365);
  // The contents are unchanged. Without the new times git could trust its index and skip the
  // reading that would call for a filter.
  for (const auto& file : {folder_ / "c.txt", folder_ / "p.big", inner / "x.txt"}) {
    std::filesystem::last_write_time(file, long_ago);
  }

  auto state = call("devirir.git_state");
  ASSERT_TRUE(state) << state.error();
  std::vector<std::string> paths;
  for (const auto& file : (*state)["files"]) paths.push_back(file["path"]);
  // The files with new times and the inner repository are not listed, so they did not pass for
  // changed.
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "b.dat"}));
  // The signed commit is shown as the newest although log.showSignature asks for its signature to
  // be checked.
  EXPECT_EQ((*state)["commits"][0]["subject"], "signed");

  // b.dat has a text conversion and a diff command but no filter, so its plain worktree difference
  // is shown without them.
  auto raw = call("devirir.git_diff", {{"path", "b.dat"}});
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_THAT((*raw)["text"].get<std::string>(), ::testing::HasSubstr("+b, changed"));
  auto staged = call("devirir.git_diff", {{"path", "a.txt"}, {"staged", true}});
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_THAT((*staged)["text"].get<std::string>(), ::testing::HasSubstr("+staged"));
  // a.txt matches "*.txt filter=evil" and that filter is now configured, so the worktree side is
  // refused by the filter's name.
  EXPECT_EQ(refusal("devirir.git_diff", {{"path", "a.txt"}}),
            "the difference is not shown: Git would run the repository's filter \"evil\" to make it, and a look runs "
            "nothing the repository names");
  // If any of the programs ran, the file's content in the message tells which, by the word each
  // setting passes.
  EXPECT_FALSE(std::filesystem::exists(ran)) << qiv::testing::read_file(ran);
}

// Paths are relative to the repository's root: a project folder below it
// commits the file the state listed.
TEST_F(GitMethods, AProjectFolderBelowTheRootCommitsTheListedFile) {
  // The repository is made in the parent, so the project is a folder inside it and make_repository
  // is not used.
  const auto root = folder_.parent_path();
  home_.git(root, {"init", "-q", "-b", "main"});
  home_.commit_file(root, "top.txt", "top\n", "first");
  // The path as the state lists it, starting with the project folder's name.
  const std::string inside = folder_.filename().string() + "/inner.txt";
  home_.write(folder_ / "inner.txt", "inner\n");
  // The same file name in both places shows which folder a path is resolved against.
  home_.write(root / "inner.txt", "a namesake at the root\n");
  auto state = call("devirir.git_state");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ((*state)["root"], root.string());
  // Run from the project's folder, this path would point to a folder of the same name inside it
  // and match nothing.
  auto committed = call("devirir.git_commit", {{"message", "inner"}, {"paths", {inside}}});
  ASSERT_TRUE(committed) << committed.error();
  EXPECT_EQ(home_.git(root, {"show", "--name-only", "--format=", "HEAD"}), inside + "\n");
  home_.write(folder_ / "inner.txt", "inner, changed\n");
  // "inner.txt" is listed too, but as the root's file. Git shows no difference for an untracked
  // file, so the text is empty.
  auto diff = call("devirir.git_diff", {{"path", "inner.txt"}});
  ASSERT_TRUE(diff) << diff.error();
  EXPECT_EQ((*diff)["text"], "") << "the listed inner.txt is the root's untracked one, not the project's changed one";
}

}  // namespace
}  // namespace qiv::app::git
