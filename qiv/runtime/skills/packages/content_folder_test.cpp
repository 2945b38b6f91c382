/*
 * Runs the content folder functions against real temporary directories, with one small package of
 * two files as the sample. The tests write the package, then alter the folder, swap it for a link
 * or make a write fail, and compare the exact error strings. The fixture's helpers build on one
 * another: written() materializes into packages(), which creates the packages folder on first use
 * and returns the same one afterwards. They unwrap results with value(), so a failed setup throws
 * and ends the test.
 */
#include "qiv/runtime/skills/packages/content_folder.hpp"

#include <signal.h>
#include <sys/resource.h>

#include <fstream>

#include <gtest/gtest.h>

#include "qiv/testing/temp_dir.hpp"

namespace qiv::runtime::skills {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// Has one file at the top of the skill and one in a subfolder, so both the direct write and the
// folder loop of materialize run.
SkillPackage sample() {
  return SkillPackage{.id = "qiv.notes",
                      .name = "Notes",
                      .summary = "",
                      .publisher = "QIV",
                      .version = "1",
                      .skills = {PackagedSkill{"notes",
                                               {{"SKILL.md", "---\nname: notes\ndescription: take notes\n---\nDo.\n"},
                                                {"references/a.md", "alpha"}}}}};
}

class ContentFolders : public ::testing::Test {
 protected:
  fs::path packages() const { return skill_package_dir_ensure(dir_.path(), kPackagesFolder).value(); }
  fs::path written() const {
    const std::string digest = skill_package_materialize(sample(), packages()).value();
    return packages() / digest;
  }
  // Lists what unfinished writes left; a successful materialize renames its staging folder away
  // and adds nothing here.
  std::vector<std::string> staging_left() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(packages())) {
      if (e.path().filename().string().starts_with(".stage-")) out.push_back(e.path().filename().string());
    }
    return out;
  }
  qiv::testing::TempDir dir_;
};

TEST_F(ContentFolders, MaterializeWritesExactlyThePackageAndReusesIt) {
  const fs::path folder = written();
  EXPECT_EQ(folder.filename().string(), package_digest(sample()).value());
  EXPECT_EQ(qiv::testing::read_file(folder / "notes" / "references" / "a.md"), "alpha");
  EXPECT_TRUE(skill_package_verify(sample(), folder));
  EXPECT_TRUE(staging_left().empty());
  // A second write finds the folder, verifies it and changes nothing.
  const auto before = fs::last_write_time(folder / "notes" / "SKILL.md");
  EXPECT_EQ(skill_package_materialize(sample(), packages()).value(), folder.filename().string());
  // An unchanged write time shows that the second call took the verify path and did not write the
  // file again.
  EXPECT_EQ(fs::last_write_time(folder / "notes" / "SKILL.md"), before);
}

TEST_F(ContentFolders, VerifyNamesWhatChanged) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas below capture nothing and work only on the folder
    // they are given.
    void (*change)(const fs::path& folder);
    const char* message;
  };
  const Case cases[] = {
      {"extra empty folder", [](const fs::path& f) { fs::create_directory(f / "notes" / "more"); },
       "Skill package has unowned directories; local data was preserved"},
      {"extra hidden file", [](const fs::path& f) { put(f / "notes" / ".x", ""); },
       "Skill package has unowned files; local data was preserved"},
      {"one byte changed", [](const fs::path& f) { put(f / "notes/references/a.md", "alphA"); },
       "Skill package files changed; local data was preserved"},
      {"a file made a link",
       [](const fs::path& f) {
         fs::remove(f / "notes/references/a.md");
         // The link leads to a readable file inside the package, yet it is refused for being a
         // link before any content is compared.
         fs::create_symlink(f / "notes/SKILL.md", f / "notes/references/a.md");
       },
       "Skill package files changed; local data was preserved"},
      {"a file deleted", [](const fs::path& f) { fs::remove(f / "notes/references/a.md"); },
       "Skill package is incomplete; existing data was preserved"},
  };
  for (const Case& c : cases) {
    // Each case gets its own root, so one change cannot cause the message expected of the next.
    qiv::testing::TempDir root;
    const fs::path packages = skill_package_dir_ensure(root.path(), kPackagesFolder).value();
    const fs::path folder = packages / skill_package_materialize(sample(), packages).value();
    c.change(folder);
    const auto got = skill_package_verify(sample(), folder);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.message) << c.what;
    // The changed folder is reported again, never rewritten.
    EXPECT_EQ(skill_package_materialize(sample(), packages).error(), c.message) << c.what;
  }
}

TEST_F(ContentFolders, AFolderThatIsALinkIsRedirected) {
  const fs::path folder = written();
  const fs::path link = packages() / "link";
  // The link leads to an intact content folder, so only the link itself can cause the error.
  fs::create_directory_symlink(folder, link);
  EXPECT_EQ(skill_package_verify(sample(), link).error(), "Skill package directory is redirected or invalid");
  const fs::path moved = dir_ / "elsewhere";
  fs::rename(packages(), moved);
  // The whole packages folder now sits behind a link. The digest folder under it is still real, so
  // the error must come from the check one level up.
  fs::create_directory_symlink(moved, dir_ / std::string(kPackagesFolder));
  EXPECT_EQ(skill_package_folder(dir_.path(), folder.filename().string()).error(),
            "Skill package directory is redirected or invalid");
  // mkdir reports EEXIST for the link, and the check after it turns that into the redirect error.
  EXPECT_EQ(skill_package_dir_ensure(dir_.path(), kPackagesFolder).error(),
            "Skill package directory is redirected or invalid");
}

TEST_F(ContentFolders, AFailedWriteLeavesOnlyItsStagingFolder) {
  // The local hides the method of the same name even in its own initializer, hence `this->`.
  const fs::path packages = this->packages();
  // A file-size limit makes the first write fail, even for the superuser.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // Past the limit the kernel sends SIGXFSZ, which ends the process by default; ignored, it lets
  // write return EFBIG.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit tight = before;
  // SKILL.md comes first in byte order and is longer than 4 bytes, so it is cut short after 4 and
  // the next write call fails. Only the soft limit drops, which leaves the process free to raise
  // it again.
  tight.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  const auto failed = skill_package_materialize(sample(), packages);
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, old_handler);
  // Asserted after the limit and handler are restored, so a failure here cannot leave them changed
  // for later tests.
  ASSERT_FALSE(failed);
  const std::string digest = package_digest(sample()).value();
  // The rename was never reached, so the digest name does not exist.
  EXPECT_FALSE(fs::exists(packages / digest));
  EXPECT_EQ(staging_left().size(), 1U);
  // The staging folder stays; the next write makes its own and lands.
  EXPECT_EQ(skill_package_materialize(sample(), packages).value(), digest);
  EXPECT_TRUE(skill_package_verify(sample(), packages / digest));
  // Still one: the folder of the failed call remains, and that of the second call was renamed to
  // the digest.
  EXPECT_EQ(staging_left().size(), 1U);
}

}  // namespace
}  // namespace qiv::runtime::skills
