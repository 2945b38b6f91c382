/*
 * Builds real folders, links, pipes and git repositories in temporary directories and checks
 * scanning, listing and change detection against them. The list tests compare whole path vectors,
 * so an extra path, a missing one and a wrong order all fail. The change tests take a manifest
 * first, alter the folder and then compare the two. Some tests set environment variables of the
 * whole process, so they must not run beside other tests in threads of the same process.
 */
#include "qiv/ui/places/copy/copy_scan.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "qiv/core/digest.hpp"
#include "qiv/core/json.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/limits.hpp"
#include "qiv/ui/places/copy/copy_origin.hpp"

namespace qiv::ui {
namespace {

// The manifest is compared as printed JSON, so an extra entry fails as well as a wrong field. Four
// of the eight paths yield entries: `sub` is a folder, `missing` does not exist, `plain/x` lies
// under a file and `.git/config` is left out.
TEST(CopyScan, FilesLinksAndWhatHasNoEntry) {
  qiv::testing::TempDir dir;
  dir.write("a.txt", "hello");
  dir.write("ro.txt", "fixed");
  // The file's mode becomes 0440, yet its entry below expects 292, which is 0444: only the owner's
  // write permission counts.
  std::filesystem::permissions(dir / "ro.txt", std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
  dir.write("sub/.keep", "");
  dir.write("plain", "p");
  std::filesystem::create_symlink("a.txt", dir / "link");
  std::filesystem::create_symlink("/etc/passwd", dir / "far");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);

  const std::vector<std::string> paths = {"a.txt", "ro.txt", "sub", "link", "far", "missing", "plain/x", ".git/config"};
  auto manifest = manifest_of_paths(dir.path(), paths);
  ASSERT_TRUE(manifest) << manifest.error().message;
  Json expected = Json::object();
  expected["entries"]["a.txt"] = {{"size", 5}, {"mode", 420}, {"sha256", sha256_hex("hello")}, {"link", nullptr}};
  // The digest is that of the text `/etc/passwd`, not of the file there, which shows that the link
  // was not read through.
  expected["entries"]["far"] = {{"size", 0}, {"mode", 0}, {"sha256", sha256_hex("/etc/passwd")}, {"link", "/etc/passwd"}};
  expected["entries"]["link"] = {{"size", 0}, {"mode", 0}, {"sha256", sha256_hex("a.txt")}, {"link", "a.txt"}};
  expected["entries"]["ro.txt"] = {{"size", 5}, {"mode", 292}, {"sha256", sha256_hex("fixed")}, {"link", nullptr}};
  EXPECT_EQ(print_json(manifest->serialize()), print_json(expected));

  // A pipe is refused at once rather than waited on.
  auto fifo = scan_copy_entry(dir.path(), "fifo");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message, "`fifo`: not a file or a link");

  // A path that fails the check refuses the whole manifest, while `.git/config` above was left out
  // without an error.
  auto odd = manifest_of_paths(dir.path(), std::vector<std::string>{"a/../b"});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message, "`a/../b`: the path leads out of the folder (`..`)");
}

// The target file exists, so following `out` would give an entry. The first check is that the scan
// succeeded, the second that it found nothing.
TEST(CopyScan, AFileUnderALinkedFolderIsNotReadThroughTheLink) {
  qiv::testing::TempDir dir;
  qiv::testing::TempDir outside;
  outside.write("secret.txt", "s");
  std::filesystem::create_directory_symlink(outside.path(), dir / "out");
  auto entry = scan_copy_entry(dir.path(), "out/secret.txt");
  ASSERT_TRUE(entry) << entry.error().message;
  EXPECT_FALSE(*entry);
}

// Runs git in the folder for the test's own setup.
void git(const std::filesystem::path& folder, const std::string& args) {
  // The identity is passed on the command line so that a commit works where git has no user
  // configured. A failed assertion leaves only this helper, not the test that called it.
  const std::string command = "git -C '" + folder.string() + "' -c user.email=t@t -c user.name=t " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

TEST(CopyList, WalkSkipsBuildFoldersAndGitButListsFilesOfThoseNames) {
  qiv::testing::TempDir dir;
  dir.write("b.txt", "bb");
  dir.write("a/x.txt", "xyz");
  dir.write("dist", "a file named dist");
  dir.write("node_modules/m.js", "m");
  dir.write("build/out.o", "o");
  dir.write(".venv/bin/py", "p");
  dir.write("sub/.git", "gitdir: elsewhere");
  dir.write(".Git/hooks/pre-commit", "a repository to a file system that ignores case");
  dir.write("sub/.GIT", "gitdir: elsewhere");
  dir.write(".hidden", "h");
  std::filesystem::create_symlink("b.txt", dir / "ln");
  // The walk leaves a pipe out and still succeeds, while `scan_copy_entry` refuses one when asked
  // for it by name.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  auto files = list_project_files(dir.path(), {});
  ASSERT_TRUE(files) << files.error().message;
  EXPECT_FALSE(files->from_git);
  EXPECT_EQ(files->paths, (std::vector<std::string>{".hidden", "a/x.txt", "b.txt", "dist", "ln"}));
  EXPECT_EQ(files->count, 5U);
  EXPECT_EQ(files->bytes, 1U + 3U + 2U + 17U);  // the link adds nothing
}

TEST(CopyList, GitListsCachedAndUntrackedButNotIgnored) {
  qiv::testing::TempDir dir;
  git(dir.path(), "init -q");
  dir.write(".gitignore", "ignored.txt\nnode_modules/\n");
  dir.write("tracked.txt", "t");
  dir.write("ignored.txt", "i");
  dir.write("build/kept.txt", "k");  // git decides, not the walk's skip list
  dir.write("node_modules/m.js", "m");
  git(dir.path(), "add .gitignore tracked.txt");
  git(dir.path(), "commit -q -m one");
  dir.write("untracked.txt", "u");
  // A `.git` from another computer names a program for git to start.
  qiv::testing::TempDir elsewhere;
  const auto ran = elsewhere / "ran";
  elsewhere.write("monitor.sh", "#!/bin/sh\ntouch '" + ran.string() + "'\n");
  std::filesystem::permissions(elsewhere / "monitor.sh", std::filesystem::perms::owner_all);
  // Set after the last setup command, because `add` and `commit` could start the monitor
  // themselves and create the `ran` file that must not exist at the end.
  git(dir.path(), "config core.fsmonitor '" + (elsewhere / "monitor.sh").string() + "'");
  // A variable of this process naming another repository is not obeyed.
  ::setenv("GIT_DIR", "/nonexistent", 1);
  // If git obeyed `GIT_DIR` it would fail, and the walk that takes over would give `from_git`
  // false and miss `build/kept.txt`.
  auto files = list_project_files(dir.path(), {});
  ::unsetenv("GIT_DIR");
  ASSERT_TRUE(files) << files.error().message;
  EXPECT_TRUE(files->from_git);
  EXPECT_EQ(files->paths, (std::vector<std::string>{".gitignore", "build/kept.txt", "tracked.txt", "untracked.txt"}));
  EXPECT_FALSE(std::filesystem::exists(ran));
}

TEST(CopyList, AGitThatCannotAnswerFallsBackToTheWalk) {
  qiv::testing::TempDir dir;
  // A `.git` folder is there, so git is tried; it finds no repository in it and the walk lists the
  // files instead.
  dir.write(".git/garbage", "not a repository");
  dir.write("a.txt", "a");
  auto files = list_project_files(dir.path(), {});
  ASSERT_TRUE(files) << files.error().message;
  EXPECT_FALSE(files->from_git);
  EXPECT_EQ(files->paths, (std::vector<std::string>{"a.txt"}));
}

// A `git` on the search path that never answers.
class HangingGit {
 public:
  HangingGit() : path_(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "") {
    // `PATH` will hold only this folder, so `sleep` is named by its full path. With `exec` it
    // replaces the shell, and ending the started process ends the sleep as well.
    bin_.write("git", "#!/bin/sh\nexec /bin/sleep 1000\n");
    std::filesystem::permissions(bin_ / "git", std::filesystem::perms::owner_all);
    ::setenv("PATH", bin_.path().c_str(), 1);
  }
  // The body runs before the members are destroyed, so `PATH` is back before `bin_` goes.
  ~HangingGit() { ::setenv("PATH", path_.c_str(), 1); }

 private:
  std::string path_;
  qiv::testing::TempDir bin_;
};

TEST(CopyList, AStopOrADeadlineEndsTheListing) {
  qiv::testing::TempDir walked;
  walked.write("a.txt", "a");
  qiv::testing::TempDir repo;
  repo.write(".git/HEAD", "ref: refs/heads/main\n");
  repo.write("a.txt", "a");
  std::stop_source stopped;
  stopped.request_stop();
  const auto passed = std::chrono::steady_clock::now();
  struct Case {
    const char* name;
    std::filesystem::path folder;
    CopyListBounds bounds;
    const char* error;
  };
  // Deadlines are points in time, not durations. In the last case the listing uses up the 300 ms,
  // so `compute_copy_changes` then starts with a deadline that has already passed and must give
  // the same error.
  const Case cases[] = {
      {"walk, stopped", walked.path(), {stopped.get_token(), std::nullopt}, "the call was stopped"},
      {"walk, deadline passed", walked.path(), {{}, passed}, "listing the project's files took too long"},
      {"git that never answers", repo.path(), {{}, std::chrono::steady_clock::now() + std::chrono::milliseconds(300)},
       "listing the project's files took too long"},
  };
  const HangingGit git;
  for (const auto& c : cases) {
    auto files = list_project_files(c.folder, c.bounds);
    ASSERT_FALSE(files) << c.name;
    EXPECT_EQ(files.error().message, c.error) << c.name;
    auto changes = compute_copy_changes(c.folder, Manifest{}, c.bounds);
    ASSERT_FALSE(changes) << c.name;
    EXPECT_EQ(changes.error().message, c.error) << c.name;
  }
}

TEST(CopyList, FoldersPastTheDepthLimitRefuseTheListing) {
  qiv::testing::TempDir dir;
  std::string deepest;
  // Builds a path exactly at the limit, which must pass; one more `d` must fail. With a limit of
  // 3, `d/d/d/f.txt` is listed and the folder `d/d/d/d` refuses the listing.
  for (std::size_t i = 0; i < kCopyListDepth; ++i) deepest += "d/";
  dir.write(deepest + "f.txt", "f");
  auto files = list_project_files(dir.path(), {});
  ASSERT_TRUE(files) << files.error().message;
  EXPECT_EQ(files->paths, std::vector<std::string>{deepest + "f.txt"});

  dir.write(deepest + "d/f.txt", "one folder deeper");
  files = list_project_files(dir.path(), {});
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().message, "`" + deepest + "d` lies more than " + std::to_string(kCopyListDepth) +
                                       " folders deep; a copy goes no deeper");
}

TEST(CopyList, EntriesPastTheLimitRefuseTheListing) {
  qiv::testing::TempDir dir;
  std::filesystem::create_directories(dir / "many");
  // With the folder `many`, one entry past the limit.
  for (std::uint64_t i = 0; i < kCopyListEntries; ++i) {
    // Each file is closed at once, so the loop never holds more than one descriptor however high
    // the limit is.
    const int fd = ::open((dir / "many" / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto files = list_project_files(dir.path(), {});
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().message, "the project holds more than " + std::to_string(kCopyListEntries) +
                                       " files and folders; a copy lists no more");
}

// A folder the walk cannot open is named with the reason. Permissions do
// not hold for root, so the listing then runs as `nobody` in a child.
TEST(CopyList, AFolderThatCannotBeReadIsNamed) {
  // The fast style forks and runs the statement in the child at once, so the child sees this same
  // `dir`. The threadsafe style would run the test again from its start in a new process.
  GTEST_FLAG_SET(death_test_style, "fast");
  qiv::testing::TempDir dir;
  dir.write("a.txt", "a");
  dir.write("closed/secret.txt", "s");
  // Opened to everyone so that `nobody` can enter the folder and read `a.txt`, which leaves
  // `closed` as the one thing it cannot read.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  std::filesystem::permissions(dir / "a.txt", std::filesystem::perms::all);
  std::filesystem::permissions(dir / "closed", std::filesystem::perms::none);
  // Runs in the child, where each exit code from 2 to 5 names the step that failed. `std::_Exit`
  // skips destructors, so the child does not clean up the folder that the parent still uses.
  const auto listed = [&] {
    // The group goes first: once the user is no longer root, the process may not change its group.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
    const CopyUnread unread = {{"closed", "Permission denied"}};
    auto files = list_project_files(dir.path(), {});
    if (!files || files->paths != std::vector<std::string>{"a.txt"} || files->unread != unread) std::_Exit(3);
    CopyUnread changed;
    if (!compute_copy_changes(dir.path(), Manifest{}, {}, &changed) || changed != unread) std::_Exit(4);
    // What a copy to another computer plans, first or of its changes.
    for (const bool first : {true, false}) {
      auto plan = plan_copy(dir.path(), {}, {}, first, false, {});
      if (!plan || plan->unread != unread) std::_Exit(5);
    }
    std::_Exit(0);
  };
  EXPECT_EXIT(listed(), ::testing::ExitedWithCode(0), "");
  // Gives the owner access again so that the temporary folder can be emptied.
  std::filesystem::permissions(dir / "closed", std::filesystem::perms::owner_all);
}

TEST(CopyList, TheStageFolderIsNeverListed) {
  // Both ways of listing must leave the stage folder out; git by itself would report the staged
  // file as untracked.
  for (const bool with_git : {false, true}) {
    qiv::testing::TempDir dir;
    if (with_git) git(dir.path(), "init -q");
    dir.write("a.txt", "a");
    dir.write(".qiv-copy-stage/1-1/.qiv-copy-1-1.tmp", "staged");
    dir.write("sub/.qiv-copy-stage", "a file of that name below the top is the project's");
    auto files = list_project_files(dir.path(), {});
    ASSERT_TRUE(files) << files.error().message;
    // Makes sure that each round went through the way of listing it is meant to test.
    EXPECT_EQ(files->from_git, with_git);
    EXPECT_EQ(files->paths, (std::vector<std::string>{"a.txt", "sub/.qiv-copy-stage"})) << with_git;
  }
}

// An empty listing here would make every file of a manifest look deleted, so a missing folder has
// to be an error.
TEST(CopyList, AMissingFolderIsAnError) {
  qiv::testing::TempDir dir;
  EXPECT_FALSE(list_project_files(dir / "gone", {}));
}

TEST(CopyChanges, ChangedAddedDeletedAndModes) {
  qiv::testing::TempDir dir;
  dir.write("same.txt", "s");
  dir.write("edit.txt", "old");
  dir.write("gone.txt", "g");
  dir.write("mode.txt", "m");
  const std::vector<std::string> paths = {"same.txt", "edit.txt", "gone.txt", "mode.txt"};
  auto manifest = manifest_of_paths(dir.path(), paths);
  ASSERT_TRUE(manifest) << manifest.error().message;
  // Added by hand because `manifest_of_paths` leaves `.git` paths out. No such file exists in the
  // folder, so comparing it would put it among the deleted paths.
  manifest->entries[".git/config"] = Entry{1, 0644, "x", std::nullopt};  // never compared

  dir.write("edit.txt", "newer");
  std::filesystem::remove(dir / "gone.txt");
  // The content stays the same while the entry's mode goes from 0644 to 0444, so the path belongs
  // in `modes` and not in `changed`.
  std::filesystem::permissions(dir / "mode.txt", std::filesystem::perms::owner_read);
  dir.write("z_new.txt", "1234");
  dir.write("a_new.txt", "12");

  auto changes = compute_copy_changes(dir.path(), *manifest, {});
  ASSERT_TRUE(changes) << changes.error().message;
  EXPECT_EQ(changes->changed, (std::vector<std::string>{"edit.txt"}));
  EXPECT_EQ(changes->deleted, (std::vector<std::string>{"gone.txt"}));
  EXPECT_EQ(changes->modes, (std::vector<std::string>{"mode.txt"}));
  EXPECT_EQ(changes->added, (std::vector<std::string>{"a_new.txt", "z_new.txt"}));
  // `newer` has 5 bytes, `z_new.txt` 4 and `a_new.txt` 2, which makes 11; the deleted file and the
  // mode change add nothing.
  EXPECT_EQ(changes->bytes, 5U + 4U + 2U);
}

// Both targets are one character long and a link's size and mode are 0, so only the target and its
// digest tell the two entries apart. The change counts 0 bytes for the same reason.
TEST(CopyChanges, ALinkRetargetedIsChanged) {
  qiv::testing::TempDir dir;
  dir.write("a", "a");
  dir.write("b", "b");
  std::filesystem::create_symlink("a", dir / "ln");
  const std::vector<std::string> paths = {"a", "b", "ln"};
  auto manifest = manifest_of_paths(dir.path(), paths);
  ASSERT_TRUE(manifest);
  std::filesystem::remove(dir / "ln");
  std::filesystem::create_symlink("b", dir / "ln");
  auto changes = compute_copy_changes(dir.path(), *manifest, {});
  ASSERT_TRUE(changes) << changes.error().message;
  EXPECT_EQ(changes->changed, (std::vector<std::string>{"ln"}));
  EXPECT_EQ(changes->bytes, 0U);
}

}  // namespace
}  // namespace qiv::ui
