#include "qiv/ui/copy/copy_scan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "qiv/core/digest.hpp"
#include "qiv/core/json.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::ui {
namespace {

TEST(CopyScan, FilesLinksAndWhatHasNoEntry) {
  qiv::testing::TempDir dir;
  dir.write("a.txt", "hello");
  dir.write("ro.txt", "fixed");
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
  expected["entries"]["far"] = {{"size", 0}, {"mode", 0}, {"sha256", sha256_hex("/etc/passwd")}, {"link", "/etc/passwd"}};
  expected["entries"]["link"] = {{"size", 0}, {"mode", 0}, {"sha256", sha256_hex("a.txt")}, {"link", "a.txt"}};
  expected["entries"]["ro.txt"] = {{"size", 5}, {"mode", 292}, {"sha256", sha256_hex("fixed")}, {"link", nullptr}};
  EXPECT_EQ(print_json(manifest->serialize()), print_json(expected));

  // A pipe is refused at once rather than waited on.
  auto fifo = scan_copy_entry(dir.path(), "fifo");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message, "`fifo`: not a file or a link");

  auto odd = manifest_of_paths(dir.path(), std::vector<std::string>{"a/../b"});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message, "`a/../b`: the path leads out of the folder (`..`)");
}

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
  dir.write(".hidden", "h");
  std::filesystem::create_symlink("b.txt", dir / "ln");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  auto files = list_project_files(dir.path());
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
  git(dir.path(), "config core.fsmonitor '" + (elsewhere / "monitor.sh").string() + "'");
  // A variable of this process naming another repository is not obeyed.
  ::setenv("GIT_DIR", "/nonexistent", 1);
  auto files = list_project_files(dir.path());
  ::unsetenv("GIT_DIR");
  ASSERT_TRUE(files) << files.error().message;
  EXPECT_TRUE(files->from_git);
  EXPECT_EQ(files->paths, (std::vector<std::string>{".gitignore", "build/kept.txt", "tracked.txt", "untracked.txt"}));
  EXPECT_FALSE(std::filesystem::exists(ran));
}

TEST(CopyList, AGitThatCannotAnswerFallsBackToTheWalk) {
  qiv::testing::TempDir dir;
  dir.write(".git/garbage", "not a repository");
  dir.write("a.txt", "a");
  auto files = list_project_files(dir.path());
  ASSERT_TRUE(files) << files.error().message;
  EXPECT_FALSE(files->from_git);
  EXPECT_EQ(files->paths, (std::vector<std::string>{"a.txt"}));
}

TEST(CopyList, AMissingFolderIsAnError) {
  qiv::testing::TempDir dir;
  EXPECT_FALSE(list_project_files(dir / "gone"));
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
  manifest->entries[".git/config"] = Entry{1, 0644, "x", std::nullopt};  // never compared

  dir.write("edit.txt", "newer");
  std::filesystem::remove(dir / "gone.txt");
  std::filesystem::permissions(dir / "mode.txt", std::filesystem::perms::owner_read);
  dir.write("z_new.txt", "1234");
  dir.write("a_new.txt", "12");

  auto changes = compute_copy_changes(dir.path(), *manifest);
  ASSERT_TRUE(changes) << changes.error().message;
  EXPECT_EQ(changes->changed, (std::vector<std::string>{"edit.txt"}));
  EXPECT_EQ(changes->deleted, (std::vector<std::string>{"gone.txt"}));
  EXPECT_EQ(changes->modes, (std::vector<std::string>{"mode.txt"}));
  EXPECT_EQ(changes->added, (std::vector<std::string>{"a_new.txt", "z_new.txt"}));
  EXPECT_EQ(changes->bytes, 5U + 4U + 2U);
}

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
  auto changes = compute_copy_changes(dir.path(), *manifest);
  ASSERT_TRUE(changes) << changes.error().message;
  EXPECT_EQ(changes->changed, (std::vector<std::string>{"ln"}));
  EXPECT_EQ(changes->bytes, 0U);
}

}  // namespace
}  // namespace qiv::ui
