#include "qiv/ui/copy/copy_pack.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "qiv/testing/temp_dir.hpp"

namespace qiv::ui {
namespace {

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buffer{};
  while (auto n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  ::pclose(pipe);
  return out;
}

TEST(CopyPack, RealTarsListOursMarkerFirstWithALongNameAndAPlainEnd) {
  testing::TempDir dir;
  testing::TempDir out;
  const std::string long_name = std::string(150, 'n') + ".txt";
  dir.write(long_name, "long");
  dir.write("a.txt", "alpha");
  dir.write("sub/folder.txt", "f");
  std::filesystem::create_symlink("a.txt", dir / "ln");
  const std::vector<std::string> paths = {"a.txt", long_name, "ln", "missing", "sub"};
  const std::vector<std::string> deleted = {"old.txt"};
  const auto pack = out / "p.tar";
  auto built = build_copy_pack(dir.path(), paths, deleted, false, pack);
  ASSERT_TRUE(built) << built.error().message;

  EXPECT_EQ(run("tar -tf '" + pack.string() + "'"), ".qiv-copy.json\na.txt\n" + long_name + "\nln\n");
  EXPECT_EQ(run("bsdtar -tf '" + pack.string() + "'"), ".qiv-copy.json\na.txt\n" + long_name + "\nln\n");
  EXPECT_EQ(run("tar -xOf '" + pack.string() + "' .qiv-copy.json"), R"({"deleted":["old.txt"],"version":1})");
  const std::string verbose = run("tar -tvf '" + pack.string() + "'");
  EXPECT_NE(verbose.find("-rw-r--r-- 0/0              35 1970-01-01 00:00 .qiv-copy.json"), std::string::npos)
      << verbose;
  EXPECT_NE(verbose.find("lrwxrwxrwx"), std::string::npos) << verbose;
  // GNU magic in the first header, and nothing after the two zero blocks.
  const std::string bytes = testing::read_file(pack);
  EXPECT_EQ(bytes.substr(257, 8), std::string("ustar  \0", 8));
  ASSERT_GE(bytes.size(), 1024U);
  EXPECT_EQ(bytes.substr(bytes.size() - 1024), std::string(1024, '\0'));
  EXPECT_NE(bytes.substr(bytes.size() - 1536, 512), std::string(512, '\0'));
}

TEST(CopyPack, GitGoesOnlyWhenAskedAndThenSortedAfterTheFiles) {
  testing::TempDir dir;
  testing::TempDir out;
  dir.write("z.txt", "z");
  dir.write(".git/objects/x", "x");
  dir.write(".git/HEAD", "ref");
  dir.write(".git/config", "c");
  const std::vector<std::string> paths = {"z.txt"};
  const auto pack = out / "p.tar";
  ASSERT_TRUE(build_copy_pack(dir.path(), paths, {}, true, pack));
  EXPECT_EQ(run("tar -tf '" + pack.string() + "'"),
            ".qiv-copy.json\nz.txt\n.git/\n.git/HEAD\n.git/config\n.git/objects/\n.git/objects/x\n");
  EXPECT_NE(run("tar -tvf '" + pack.string() + "'").find("drwxr-xr-x 0/0               0 1970-01-01 00:00 .git/\n"),
            std::string::npos);
  ASSERT_TRUE(build_copy_pack(dir.path(), paths, {}, false, pack));
  EXPECT_EQ(run("tar -tf '" + pack.string() + "'"), ".qiv-copy.json\nz.txt\n");
}

TEST(CopyPack, ListedPathsThatStopThePack) {
  testing::TempDir dir;
  testing::TempDir out;
  dir.write(".git/config", "c");
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {".git/config", "`.git/config`: `.git` goes only with the first send"},
      {"a/../b", "`a/../b`: the path leads out of the folder (`..`)"},
      {"a//b", "`a//b`: an odd path"},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> paths = {c.path};
    auto built = build_copy_pack(dir.path(), paths, {}, false, out / "p.tar");
    ASSERT_FALSE(built) << c.path;
    EXPECT_EQ(built.error().message, c.error);
  }
}

}  // namespace
}  // namespace qiv::ui
