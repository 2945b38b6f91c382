/*
 * Checks the path rules through tables of a path and the exact sentence expected, with "ok"
 * standing for a pass. The first tests need only text; the later ones lay out real files and links
 * in temporary folders, since the walk of the parents and the full resolution depend on what is on
 * disk. Where a target is granted, the tests also compare the path that comes back.
 */
#include "qiv/ui/places/copy/copy_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "qiv/testing/temp_dir.hpp"

namespace qiv::ui {
namespace {

// Lets a pass and a refusal be compared as one kind of string, so a failing row prints the
// sentence it got.
std::string verdict(const std::optional<std::string>& reason) { return reason ? *reason : "ok"; }

TEST(CopyPaths, PathTable) {
  struct Case {
    std::string path;
    const char* expected;
  };
  // The literals with a hex escape are split before "a" and "b" because these are hex digits too:
  // unsplit, "\xA0a" would be read as one longer escape. The row "a b/c d" shows that white space
  // within a name passes, and "..a/b.." that only a component of exactly two dots leads out.
  const Case cases[] = {
      {"a/b.txt", "ok"},
      {"", "an empty path"},
      {"/etc/passwd", "an absolute path"},
      {"C:x", "an absolute path"},
      {"a\\b", "an odd path"},
      {"a//b", "an odd path"},
      {"a/./b", "an odd path"},
      {"a/", "an odd path"},
      {" a", "an odd path"},
      {"a\t", "an odd path"},
      {"\xC2\xA0" "a", "an odd path"},   // no-break space
      {"a\xE3\x80\x80", "an odd path"},  // ideographic space
      {"a\x7F" "b", "an odd path"},
      {"a\xC2\x85" "b", "an odd path"},  // a C1 control
      {"a b/c d", "ok"},
      {"a/../b", "the path leads out of the folder (`..`)"},
      {"../a", "the path leads out of the folder (`..`)"},
      {"..a/b..", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(check_copy_path(c.path)), c.expected) << c.path;
}

// The folder stays empty, so every parent is missing and the rows turn on the name and `allow_git`
// alone.
TEST(CopyPaths, GitIsTakenOnlyAtTheTopOfAFirstCopy) {
  qiv::testing::TempDir dir;
  struct Case {
    const char* path;
    bool allow_git;
    const char* expected;
  };
  // The two sentences come from two steps: "sub/.git/x" fails because its first component is not
  // `.git`, while ".git/x/.git/y" passes that step and fails on the later component.
  const Case cases[] = {
      {".git/config", true, "ok"},
      {".git/config", false, "`.git` is taken only with the first copy"},
      {"sub/.git/x", true, "`.git` is taken only with the first copy"},
      {".git/x/.git/y", true, "a `.git` folder inside the project is not taken"},
      {".gitignore", false, "ok"},
      // A file system that ignores case takes these for the repository.
      {".GIT/hooks/x", false, "`.git` is taken only with the first copy"},
      {".GIT/hooks/x", true, "`.git` is taken only with the first copy"},
      {".Git/config", false, "`.git` is taken only with the first copy"},
      {"sub/.gIt/x", true, "`.git` is taken only with the first copy"},
      {".git/x/.GIT/y", true, "a `.git` folder inside the project is not taken"},
      {".gitx/a", false, "ok"},
      {"a.git/b", false, "ok"},
  };
  for (const auto& c : cases) {
    auto target = resolve_copy_target(dir.path(), c.path, c.allow_git);
    EXPECT_EQ(target ? std::string("ok") : target.error(), c.expected) << c.path;
    if (target) {
      // The granted target is the folder joined with the path as given.
      EXPECT_EQ(*target, dir / c.path);
    }
  }
}

// Looks at every component, not just the first, and at whole names: "..git" and ".git2" have five
// characters and cannot match.
TEST(CopyPaths, GitInAnyCaseIsAGitPath) {
  const std::pair<const char*, bool> cases[] = {
      {".git", true},        {".GIT/hooks/x", true}, {".Git/config", true}, {"a/.gIT", true},
      {"a/.GiT/b", true},    {".gitignore", false},  {"git/a", false},      {"a/.git2", false},
      {"a.git/b", false},    {"..git", false},
  };
  for (const auto& [path, git] : cases) EXPECT_EQ(copy_path_has_git(path), git) << path;
}

// Only the first component is reserved; the same name deeper down is an ordinary one.
TEST(CopyPaths, TheStageFolderTakesNoCopiedPath) {
  EXPECT_EQ(verdict(check_copy_path(".qiv-copy-stage/1-1/.qiv-copy-1-1.tmp")),
            "`.qiv-copy-stage` holds the copies being applied here");
  EXPECT_EQ(verdict(check_copy_path("a/.qiv-copy-stage")), "ok");
}

// Both checks are asked for each row because they share one walk and must give the same sentence.
// `inner` points at a folder of the same project and is still refused: as a parent, a link is
// refused wherever it leads.
TEST(CopyPaths, ParentsMustBeFoldersAndAreNeverFollowedThroughALink) {
  qiv::testing::TempDir dir;
  qiv::testing::TempDir outside;
  dir.write("a", "a file");
  dir.write("real/x.txt", "x");
  std::filesystem::create_directory_symlink(outside.path(), dir / "out");
  std::filesystem::create_directory_symlink(dir / "real", dir / "inner");
  struct Case {
    const char* path;
    const char* expected;
  };
  // In the rows with missing folders the walk ends at the first one, "new" or "missing", and
  // passes.
  const Case cases[] = {
      {"a/b.txt", "`a` is a file here, not a folder"},
      {"out/x.txt", "`out` is a link here; nothing is written through a link"},
      {"inner/x.txt", "`inner` is a link here; nothing is written through a link"},
      {"real/x.txt", "ok"},
      {"real/new/deeper/y", "ok"},
      {"missing/y", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict(check_parents_are_folders(dir.path(), c.path)), c.expected) << c.path;
    auto target = resolve_copy_target(dir.path(), c.path, false);
    EXPECT_EQ(target ? std::string("ok") : target.error(), c.expected) << c.path;
  }
  // Checking alone must leave nothing behind on the far side of the link.
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
}

// Covers the cases the quick look hands on to the full resolution, beside plain ones that it
// settles itself.
TEST(CopyPaths, ATargetThatIsALinkOrANewNameWindowsRefusesIsResolvedInFull) {
  qiv::testing::TempDir dir;
  qiv::testing::TempDir outside;
  dir.write("real/x.txt", "x");
  dir.write("real/aux.txt", "a name made here before");
  std::filesystem::create_symlink(outside.path(), dir / "real" / "away");
  std::filesystem::create_symlink(dir / "real" / "x.txt", dir / "real" / "near");
  struct Case {
    const char* path;
    std::string expected;
  };
  // "real/away" and "real/near" are both links as the last component, and only where they lead
  // tells them apart. "real/aux.txt" passes because it exists already, while the equally reserved
  // "real/CON.txt" would be new. "new/LPT1/y.txt" shows that missing parents are judged as well as
  // the last name.
  const Case cases[] = {
      {"real/away", "`real/away` is outside the project folder"},
      {"real/near", "ok"},
      {"real/x.txt", "ok"},
      {"real/CON.txt", "`CON.txt`: that name is reserved by Windows"},
      {"new/LPT1/y.txt", "`LPT1`: that name is reserved by Windows"},
      {"real/aux.txt", "ok"},
      {"new/deeper/y.txt", "ok"},
  };
  for (const auto& c : cases) {
    auto target = resolve_copy_target(dir.path(), c.path, false);
    EXPECT_EQ(target ? std::string("ok") : target.error(), c.expected) << c.path;
    if (target) {
      // For "real/near" this holds the path of the link itself, not of "real/x.txt" behind it.
      EXPECT_EQ(*target, dir / c.path);
    }
  }
}

// The same target can pass or fail depending on the link's folder, so each row names both.
TEST(CopyPaths, LinkTargetsStayInsideTheProject) {
  qiv::testing::TempDir dir;
  dir.write("docs/readme.md", "r");
  struct Case {
    const char* path;
    const char* target;
    const char* expected;
  };
  // From "docs/link", "../.." uses up "docs" with its first `..` and has nothing left for the
  // second. The empty component in "docs//readme.md" is skipped here, although a copied path with
  // one is refused.
  const Case cases[] = {
      {"docs/link", "readme.md", "ok"},
      {"docs/link", "../docs/./readme.md", "ok"},
      {"link", "docs//readme.md", "ok"},
      {"docs/link", "../..", "the link points outside the project"},
      {"link", "..", "the link points outside the project"},
      {"link", "/etc/passwd", "the link points outside the project"},
      {"link", "a\\b", "the link points outside the project"},
      {"link", "", "the link points outside the project"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict(check_link_target(dir.path(), c.path, c.target)), c.expected) << c.path << " -> " << c.target;
  }
}

}  // namespace
}  // namespace qiv::ui
