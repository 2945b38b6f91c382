#include "qiv/ui/copy/copy_pack.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "qiv/core/json.hpp"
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
  qiv::testing::TempDir dir;
  qiv::testing::TempDir out;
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
  const std::string bytes = qiv::testing::read_file(pack);
  EXPECT_EQ(bytes.substr(257, 8), std::string("ustar  \0", 8));
  ASSERT_GE(bytes.size(), 1024U);
  EXPECT_EQ(bytes.substr(bytes.size() - 1024), std::string(1024, '\0'));
  EXPECT_NE(bytes.substr(bytes.size() - 1536, 512), std::string(512, '\0'));
}

TEST(CopyPack, GitGoesOnlyWhenAskedAndThenSortedAfterTheFiles) {
  qiv::testing::TempDir dir;
  qiv::testing::TempDir out;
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
  qiv::testing::TempDir dir;
  qiv::testing::TempDir out;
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

namespace qiv::ui {
namespace {

// A pack made by Python's tarfile in GNU form, with entries a pack of ours
// never holds: (name, kind, content) where kind is f, d, l (symlink), h
// (hard link) or p (fifo), content the data or the link's target.
void python_pack(const std::filesystem::path& out, const std::string& marker,
                 const std::vector<std::array<std::string, 3>>& entries) {
  std::string script = "import tarfile,io,sys\nt=tarfile.open(sys.argv[1],'w',format=tarfile.GNU_FORMAT)\n";
  auto add = [&](const std::string& name, const std::string& kind, const std::string& data) {
    script += "i=tarfile.TarInfo(" + Json(name).dump() + ");d=" + Json(data).dump() + ".encode()\n";
    if (kind == "f") script += "i.size=len(d);i.mode=0o644;t.addfile(i,io.BytesIO(d))\n";
    if (kind == "x") script += "i.size=len(d);i.mode=0o755;t.addfile(i,io.BytesIO(d))\n";
    if (kind == "d") script += "i.type=tarfile.DIRTYPE;t.addfile(i)\n";
    if (kind == "l") script += "i.type=tarfile.SYMTYPE;i.linkname=d.decode();t.addfile(i)\n";
    if (kind == "h") script += "i.type=tarfile.LNKTYPE;i.linkname=d.decode();t.addfile(i)\n";
    if (kind == "p") script += "i.type=tarfile.FIFOTYPE;t.addfile(i)\n";
  };
  if (!marker.empty()) add(".qiv-copy.json", "f", marker);
  for (const auto& [name, kind, data] : entries) add(name, kind, data);
  script += "t.close()\n";
  qiv::testing::TempDir tmp;
  tmp.write("make.py", script);
  ASSERT_EQ(std::system(("python3 '" + (tmp / "make.py").string() + "' '" + out.string() + "'").c_str()), 0);
}

CopyKeepHook counting_keep(std::vector<std::string>& kept) {
  return [&kept](const std::string& path) -> std::expected<void, std::string> {
    kept.push_back(path);
    return {};
  };
}

TEST(CopyApply, PacksThatAreNotCopiesStopTheApply) {
  qiv::testing::TempDir dir;
  qiv::testing::TempDir out;
  std::vector<std::string> kept;
  out.write("empty.tar", "");
  python_pack(out / "other.tar", "", {{{"readme", "f", "x"}}});
  python_pack(out / "v2.tar", R"({"deleted":[],"version":2})", {});
  python_pack(out / "v0.tar", R"({"deleted":[]})", {});
  python_pack(out / "bad.tar", "{", {});
  python_pack(out / "twice.tar", R"({"version":1,"version":1})", {});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty.tar", "the copy is empty"},
      {"other.tar", "this is not a project copy: it does not start with `.qiv-copy.json`"},
      {"v2.tar", "this copy is version 2; this QIV reads version 1"},
      {"v0.tar", "this copy is version 0; this QIV reads version 1"},
      {"twice.tar", "the copy's marker gives `version` twice"},
  };
  for (const auto& [file, message] : cases) {
    auto applied = apply_copy_pack(dir / "p", out / file, false, counting_keep(kept));
    ASSERT_FALSE(applied) << file;
    EXPECT_EQ(applied.error().message, message);
  }
  EXPECT_FALSE(apply_copy_pack(dir / "p", out / "bad.tar", false, counting_keep(kept)));
}

TEST(CopyApply, EntriesRefusedWithTheirReasonWhileTheRestApplies) {
  qiv::testing::TempDir dir;
  qiv::testing::TempDir out;
  dir.write("p/a", "a file where a folder is wanted");
  python_pack(out / "p.tar", R"({"deleted":[],"version":1})",
              {{{"a/../b", "f", "x"}},
               {{"C:x", "f", "x"}},
               {{"a\\b", "f", "x"}},
               {{"a//b", "f", "x"}},
               {{"a/./b", "f", "x"}},
               {{" lead", "f", "x"}},
               {{".git/config", "f", "x"}},
               {{"a/b.txt", "f", "x"}},
               {{"hard", "h", "ok.txt"}},
               {{"fifo", "p", ""}},
               {{"ln", "l", "ok.txt"}},
               {{"ok.txt", "f", "fine"}}});
  std::vector<std::string> kept;
  auto applied = apply_copy_pack(dir / "p", out / "p.tar", false, counting_keep(kept));
  ASSERT_TRUE(applied) << applied.error().message;
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"a/../b", "the path leads out of the folder (`..`)"},
      {"C:x", "an absolute path"},
      {"a\\b", "an odd path"},
      {"a//b", "an odd path"},
      {"a/./b", "an odd path"},
      {" lead", "an odd path"},
      {".git/config", "`.git` is taken only with the first copy"},
      {"a/b.txt", "`a` is a file here, not a folder"},
      {"hard", "hard links are not taken"},
      {"fifo", "pipes are not taken"},
      {"ln", "links are not taken on this system"},
  };
  EXPECT_EQ(applied->refused, refused);
  EXPECT_EQ(applied->written, (std::vector<std::string>{"ok.txt"}));
  EXPECT_EQ(qiv::testing::read_file(dir / "p/ok.txt"), "fine");
  EXPECT_TRUE(kept.empty());
}

TEST(CopyApply, GitRulesWithTheFirstCopy) {
  qiv::testing::TempDir dir;
  qiv::testing::TempDir out;
  python_pack(out / "p.tar", R"({"deleted":[],"version":1})",
              {{{".git", "d", ""}}, {{".git/config", "f", "c"}}, {{"sub/.git/x", "f", "x"}}, {{".git/x/.git/y", "f", "y"}}});
  std::vector<std::string> kept;
  auto applied = apply_copy_pack(dir / "p", out / "p.tar", true, counting_keep(kept));
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(applied->written, (std::vector<std::string>{".git/config"}));
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"sub/.git/x", "`.git` is taken only with the first copy"},
      {".git/x/.git/y", "a `.git` folder inside the project is not taken"}};
  EXPECT_EQ(applied->refused, refused);
}

TEST(CopyApply, OurOwnPackTwiceWritesNothingTheSecondTimeAndKeepsBeforeReplaceAndDelete) {
  qiv::testing::TempDir src;
  qiv::testing::TempDir dst;
  qiv::testing::TempDir out;
  src.write("a.txt", "one");
  src.write("b/c.txt", "two");
  const std::vector<std::string> paths = {"a.txt", "b/c.txt"};
  ASSERT_TRUE(build_copy_pack(src.path(), paths, {}, false, out / "p.tar"));
  std::vector<std::string> kept;
  auto first = apply_copy_pack(dst.path(), out / "p.tar", false, counting_keep(kept));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->written, paths);
  auto second = apply_copy_pack(dst.path(), out / "p.tar", false, counting_keep(kept));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_TRUE(second->written.empty());
  EXPECT_TRUE(kept.empty());  // new files and unchanged ones keep nothing
  for (const auto& e : std::filesystem::recursive_directory_iterator(dst.path())) {
    EXPECT_EQ(e.path().filename().string().find(".qiv-copy-"), std::string::npos) << e.path();
  }

  // A replace and a delete each keep the file first; emptied folders go.
  dst.write("x/y/z.txt", "z");
  src.write("a.txt", "changed");
  const std::vector<std::string> only_a = {"a.txt"};
  const std::vector<std::string> deleted = {"x/y/z.txt", "nowhere.txt"};
  ASSERT_TRUE(build_copy_pack(src.path(), only_a, deleted, false, out / "q.tar"));
  auto third = apply_copy_pack(dst.path(), out / "q.tar", false, counting_keep(kept));
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_EQ(third->written, only_a);
  EXPECT_EQ(third->deleted, (std::vector<std::string>{"x/y/z.txt"}));
  EXPECT_TRUE(third->refused.empty());
  EXPECT_EQ(kept, (std::vector<std::string>{"a.txt", "x/y/z.txt"}));
  EXPECT_EQ(qiv::testing::read_file(dst / "a.txt"), "changed");
  EXPECT_FALSE(std::filesystem::exists(dst / "x"));
  EXPECT_TRUE(std::filesystem::exists(dst.path()));
}

TEST(CopyApply, AKeepThatFailsLeavesTheFileAsItWas) {
  qiv::testing::TempDir dst;
  qiv::testing::TempDir out;
  dst.write("a.txt", "mine");
  python_pack(out / "p.tar", R"({"deleted":[],"version":1})", {{{"a.txt", "f", "theirs"}}});
  const CopyKeepHook refuse = [](const std::string&) -> std::expected<void, std::string> {
    return std::unexpected("the disk is full");
  };
  auto applied = apply_copy_pack(dst.path(), out / "p.tar", false, refuse);
  ASSERT_TRUE(applied) << applied.error().message;
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"a.txt", "its version here could not be kept: the disk is full"}};
  EXPECT_EQ(applied->refused, refused);
  EXPECT_EQ(qiv::testing::read_file(dst / "a.txt"), "mine");
}

// Modes are not applied here, so an entry whose mode differs from the
// file's counts as written at every apply while the file stays as it is.
TEST(CopyApply, AModeThatIsNotAppliedCountsAsWrittenEachTime) {
  qiv::testing::TempDir dst;
  qiv::testing::TempDir out;
  python_pack(out / "p.tar", R"({"deleted":[],"version":1})", {{{"run.sh", "x", "echo"}}});
  std::vector<std::string> kept;
  for (int round = 0; round < 2; ++round) {
    auto applied = apply_copy_pack(dst.path(), out / "p.tar", false, counting_keep(kept));
    ASSERT_TRUE(applied) << applied.error().message;
    EXPECT_EQ(applied->written, (std::vector<std::string>{"run.sh"})) << round;
  }
  EXPECT_TRUE(kept.empty());
  EXPECT_EQ(std::filesystem::status(dst / "run.sh").permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::none);
}

}  // namespace
}  // namespace qiv::ui
