/*
 * Runs path resolution, capped reads, whole-file replacement, rename retries and version strings
 * against real folders on disk. Most tests build a fresh temporary project, resolve a relative
 * path first and hand that result to a read or a write, so a test can change the disk between the
 * two steps. Table tests turn success and refusal into one string, which pins the exact error text
 * along with the outcome. Files and links outside the project show whether anything leaked across
 * its border. The retry test needs no disk: it passes in the attempt and, in most cases, a sleeper
 * that only records.
 */
#include "qiv/files/project_paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <thread>

#include "qiv/files/test_support.hpp"

namespace qiv::files {
namespace {

namespace fs = std::filesystem;

// Folds both outcomes into one string, so a table row can expect either a cleaned path or an exact
// refusal.
std::string resolve_text(const testing::Project& p, std::string_view path) {
  auto r = resolve_project_path(p.root, path);
  return r ? "ok:" + project_relative_path(*r) : "error:" + r.error().text();
}

// Creates the file first because resize_file needs an existing one, then extends it without
// writing data, so large sizes cost little time to set up.
void make_sparse(const fs::path& file, std::uint64_t size) {
  std::ofstream(file).close();
  fs::resize_file(file, size);
}

TEST(ProjectPathsTest, ResolveTable) {
  testing::Project p;
  p.write("reports/q3.xlsx", "x");
  qiv::testing::TempDir outside;
  fs::create_directory_symlink(outside.path(), p.root / "out");
  struct Case {
    std::string path, expect;
  };
  // The longer message marks paths refused by their text alone: `a/../b` is refused although it
  // would land inside the project. The shorter one marks `out`, whose text is harmless but whose
  // link leads elsewhere. The rows under `new/` name nothing that exists, so they reach the checks
  // on new names.
  const std::vector<Case> cases = {
      {"  ./reports/q3.xlsx ", "ok:reports/q3.xlsx"},
      {"././a/b.txt", "ok:a/b.txt"},
      {"", "ok:"},
      {".", "ok:"},
      {"reports/./q3.xlsx", "ok:reports/q3.xlsx"},
      {"new/sub/file.txt", "ok:new/sub/file.txt"},
      {"new/./sub//file.txt", "ok:new/sub/file.txt"},
      {"../x", "error:`../x` is outside the project folder; use a path relative to it"},
      {"a/../b", "error:`a/../b` is outside the project folder; use a path relative to it"},
      {"/etc/passwd", "error:`/etc/passwd` is outside the project folder; use a path relative to it"},
      {"\\share\\x", "error:`\\share\\x` is outside the project folder; use a path relative to it"},
      {"C:/x", "error:`C:/x` is outside the project folder; use a path relative to it"},
      {"new/CON.txt", "error:`CON.txt`: that name is reserved by Windows"},
      {"new/name.", "error:`name.`: names cannot end with a dot or a space"},
      {"new/a:b/c.txt", "error:`a:b`: names cannot hold < > : \" / \\ | ? * or control characters"},
      {"out/x.txt", "error:`out/x.txt` is outside the project folder"},
      {"out", "error:`out` is outside the project folder"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_text(p, c.path), c.expect) << c.path;
}

TEST(ProjectPathsTest, ReadingRefusesWhatIsNotARegularFileWithinTheCap) {
  testing::Project p;
  p.write("notes.txt", "hello");
  fs::create_directory(p.root / "reports");
  // Nothing ever opens the writing end, so an ordinary blocking open for reading would hang the
  // test here.
  ASSERT_EQ(::mkfifo((p.root / "pipe").c_str(), 0600), 0);
  // The cap is inclusive: 26214400 bytes pass and one more is refused. The message shows whole
  // MiB, so 26214401 bytes still read as "25 MiB" beside a cap of 25.
  make_sparse(p.root / "exact.bin", kReadCap);
  make_sparse(p.root / "over.bin", kReadCap + 1);
  make_sparse(p.root / "huge.bin", 30ull * 1'048'576);
  struct Case {
    std::string path, expect;
  };
  const std::vector<Case> cases = {
      {"notes.txt", "ok:5"},
      {"missing.txt", "there is no file missing.txt"},
      {"reports", "`reports` is a folder"},
      {"pipe", "`pipe` is not a file"},  // refused at once, never waited on
      {"exact.bin", "ok:26214400"},
      {"over.bin", "over.bin is 25 MiB; QIV opens files up to 25 MiB"},
      {"huge.bin", "huge.bin is 30 MiB; QIV opens files up to 25 MiB"},
  };
  for (const auto& c : cases) {
    auto at = resolve_project_path(p.root, c.path);
    ASSERT_TRUE(at.has_value()) << c.path;
    auto bytes = read_file_capped(*at, c.path);
    EXPECT_EQ(bytes ? "ok:" + std::to_string(bytes->size()) : bytes.error().text(), c.expect) << c.path;
  }
}

// The reader looks one byte past its cap; the largest caps must still read
// the whole file, not wrap round to reading nothing.
TEST(ProjectPathsTest, EveryCapUpToTheLargestReadsAFileWithinIt) {
  testing::Project p;
  p.write("notes.txt", "hello");
  auto at = resolve_project_path(p.root, "notes.txt");
  ASSERT_TRUE(at.has_value());
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t cap;
    std::string expect;
  };
  // One past kMax wraps to 0, while one past kMax - 1 is still kMax, so these rows sit on both
  // sides of the overflow. The 5-byte file fits a cap of 5 and not 4, and both of those sizes
  // print as 0 MiB.
  const std::vector<Case> cases = {
      {kMax, "ok:hello"},
      {kMax - 1, "ok:hello"},
      {5, "ok:hello"},
      {4, "notes.txt is 0 MiB; QIV opens files up to 0 MiB"},
  };
  for (const auto& c : cases) {
    auto bytes = read_file_capped(*at, "notes.txt", c.cap);
    EXPECT_EQ(bytes ? "ok:" + *bytes : bytes.error().text(), c.expect) << c.cap;
  }
}

TEST(ProjectPathsTest, ALinkSwappedInAfterResolutionCannotLeadOut) {
  testing::Project p;
  p.write("sub/secret.txt", "inside");
  qiv::testing::TempDir outside;
  outside.write("secret.txt", "outside");
  auto at = resolve_project_path(p.root, "sub/secret.txt");
  ASSERT_TRUE(at.has_value());

  // The swap must come after resolution: `at` was accepted while `sub` was a real folder, so only
  // the check made at opening can refuse it now.
  fs::rename(p.root / "sub", p.root / "sub-old");
  fs::create_directory_symlink(outside.path(), p.root / "sub");

  auto read = read_file_capped(*at, "sub/secret.txt");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().text(), "`sub/secret.txt` is outside the project folder");
  auto write = write_file_atomic(*at, "changed");
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().text(), "`sub/secret.txt` is outside the project folder");
  // The refused write must also have left the file behind the link as it was.
  EXPECT_EQ(qiv::testing::read_file(outside / "secret.txt"), "outside");

  // The last component swapped for a link is refused too.
  auto leaf = resolve_project_path(p.root, "sub-old/secret.txt");
  ASSERT_TRUE(leaf.has_value());
  fs::remove(p.root / "sub-old" / "secret.txt");
  fs::create_symlink(outside / "secret.txt", p.root / "sub-old" / "secret.txt");
  EXPECT_FALSE(read_file_capped(*leaf, "sub-old/secret.txt").has_value());
}

TEST(ProjectPathsTest, ALinkPlantedAsTheTemporaryIsRemovedNotWrittenThrough) {
  testing::Project p;
  p.write("notes.md", "old");
  qiv::testing::TempDir outside;
  const auto victim = outside.write("victim.txt", "untouched");
  // The link sits at the exact name the writer uses for its temporary, so opening it without care
  // would overwrite the victim.
  fs::create_symlink(victim, p.root / ".notes.md.qiv-saving");
  auto at = resolve_project_path(p.root, "notes.md");
  ASSERT_TRUE(at.has_value());
  ASSERT_TRUE(write_file_atomic(*at, "new").has_value());
  EXPECT_EQ(p.read("notes.md"), "new");
  EXPECT_EQ(qiv::testing::read_file(victim), "untouched");
  // symlink_status looks at the link itself; a plain exists would follow it and miss a dangling
  // one.
  EXPECT_FALSE(fs::exists(fs::symlink_status(p.root / ".notes.md.qiv-saving")));
}

TEST(ProjectPathsTest, AReplacedFileKeepsItsPermissionBits) {
  testing::Project p;
  const auto file = p.write("secret.txt", "old");
  // Mode 0600 is narrower than what a new file usually gets, so a replacement that took default
  // permissions would show up.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  auto at = resolve_project_path(p.root, "secret.txt");
  ASSERT_TRUE(at.has_value());
  ASSERT_TRUE(write_file_atomic(*at, "new").has_value());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(p.read("secret.txt"), "new");
}

TEST(ProjectPathsTest, EightWritersOfOneFileLeaveOneWritersWholeBytes) {
  testing::Project p;
  auto at = resolve_project_path(p.root, "shared.bin");
  ASSERT_TRUE(at.has_value());
  std::vector<std::string> contents;
  // Each writer owns 1 MiB of a single letter, so a file mixed from two writers equals none of the
  // eight strings.
  for (int i = 0; i < 8; ++i) contents.emplace_back(std::size_t{1} << 20, static_cast<char>('a' + i));
  {
    // The inner scope ends by joining the threads, so the file is read back only after the last
    // write.
    std::vector<std::jthread> writers;
    for (int i = 0; i < 8; ++i) {
      // `i` is copied because the loop goes on changing it while the thread runs; the rest is
      // shared and only read.
      writers.emplace_back([&, i] {
        for (int round = 0; round < 4; ++round) EXPECT_TRUE(write_file_atomic(*at, contents[i]).has_value());
      });
    }
  }
  const std::string result = p.read("shared.bin");
  EXPECT_NE(std::find(contents.begin(), contents.end(), result), contents.end());
  EXPECT_FALSE(fs::exists(p.root / ".shared.bin.qiv-saving"));
}

TEST(ProjectPathsTest, RenameRetriesOnlyWhileTheFileIsInUse) {
  std::vector<int> sleeps;
  // Records the requested time and returns true, as if the sleep had run in full, so the test
  // takes no real time.
  auto sleeper = [&](std::chrono::milliseconds ms, std::stop_token) {
    sleeps.push_back(static_cast<int>(ms.count()));
    return true;
  };
  int attempts = 0;
  // Attempts 1 and 2 report EBUSY and the third succeeds, which leaves two sleeps between them.
  EXPECT_EQ(rename_with_retries([&] { return ++attempts <= 2 ? EBUSY : 0; }, sleeper), 0);
  EXPECT_EQ(sleeps, (std::vector<int>{10, 20}));

  sleeps.clear();
  attempts = 0;
  EXPECT_EQ(rename_with_retries([&] { return ++attempts, ETXTBSY; }, sleeper), ETXTBSY);
  // The first five sleeps add up to 310 ms. Six more of 250 give 1810, still under 2000, so a
  // seventh follows and ends at 2060. That makes 12 sleeps and 13 attempts, as one attempt follows
  // the last sleep.
  EXPECT_EQ(sleeps, (std::vector<int>{10, 20, 40, 80, 160, 250, 250, 250, 250, 250, 250, 250}));
  EXPECT_EQ(attempts, 13);

  sleeps.clear();
  // ENOENT does not mean the file is in use, so it comes back after one attempt with no sleep.
  EXPECT_EQ(rename_with_retries([] { return ENOENT; }, sleeper), ENOENT);
  EXPECT_TRUE(sleeps.empty());

  // A stop ends the waiting at once, with the last error.
  std::stop_source stop;
  stop.request_stop();
  attempts = 0;
  // Uses the real sleep_for: with the stop already requested it returns false, so no second
  // attempt is made.
  EXPECT_EQ(rename_with_retries([&] { return ++attempts, EBUSY; }, sleep_for, stop.get_token()), EBUSY);
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(FileError::io(EBUSY).text().starts_with(
      "file is in use by another application; close it there and try again: "));
}

TEST(ProjectPathsTest, VersionsFollowTheBytes) {
  EXPECT_EQ(file_version("abc"), file_version("abc"));
  EXPECT_NE(file_version("abc"), file_version("abd"));
  EXPECT_EQ(file_version(""), "af1349b9f5f9a1a6");  // BLAKE3 of nothing
}

}  // namespace
}  // namespace qiv::files
