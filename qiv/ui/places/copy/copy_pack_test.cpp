/*
 * Checks both ends of a project copy: packs built from scratch folders are listed with the
 * system's tar tools and compared with a fresh scan, then packs built here or written by
 * `python_pack` are applied to other folders, and the files there are compared with the lists the
 * apply returns. Many refusals are matched by their exact text, so a reworded message must be
 * changed here too. A hook that records paths shows which versions were about to be replaced or
 * removed. The later tests kill an apply midway, plant stages and a journal by hand and cut a pack
 * short, to see the folder put back or left as it was.
 */
#include "qiv/ui/places/copy/copy_pack.hpp"

#include <sys/resource.h>

#include <csignal>
#include <cstring>

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "qiv/core/digest.hpp"
#include "qiv/core/json.hpp"
#include "qiv/os/process_tree.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/places/copy/copy_origin_test_support.hpp"
#include "qiv/ui/places/copy/copy_paths.hpp"
#include "qiv/ui/places/copy/copy_scan.hpp"

namespace qiv::ui {
namespace {

using testing::python_pack;

// Gives back what the command writes to standard output, read in pieces of up to 4096 bytes until
// `fread` returns 0. The exit status is dropped, so a tool that is absent or fails shows up as
// text that differs from the expected listing. Error output is not caught unless the command
// redirects it. A pipe that cannot be opened gives an empty string.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buffer{};
  while (auto n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  ::pclose(pipe);
  return out;
}

// Reads the pack with outside tools, so that a mistake shared by the packer and the unpacker
// cannot hide. The listing must follow the order of `paths`.
TEST(CopyPack, RealTarsListOursMarkerFirstWithALongNameAndAPlainEnd) {
  qiv::testing::TempDir dir;
  qiv::testing::TempDir out;
  // 154 characters, more than the 100 bytes of a tar header's name field, so the name has to
  // travel in a long-name record.
  const std::string long_name = std::string(150, 'n') + ".txt";
  dir.write(long_name, "long");
  dir.write("a.txt", "alpha");
  dir.write("sub/folder.txt", "f");
  std::filesystem::create_symlink("a.txt", dir / "ln");
  // `missing` does not exist and `sub` is a folder: both are passed over without an error, and
  // listing `sub` does not bring in `sub/folder.txt`.
  const std::vector<std::string> paths = {"a.txt", long_name, "ln", "missing", "sub"};
  const std::vector<std::string> deleted = {"old.txt"};
  const auto pack = out / "p.tar";
  auto built = build_copy_pack(dir.path(), paths, deleted, false, pack);
  ASSERT_TRUE(built) << built.error().message;

  EXPECT_EQ(run("tar -tf '" + pack.string() + "'"), ".qiv-copy.json\na.txt\n" + long_name + "\nln\n");
  EXPECT_EQ(run("bsdtar -tf '" + pack.string() + "'"), ".qiv-copy.json\na.txt\n" + long_name + "\nln\n");
  EXPECT_EQ(run("tar -xOf '" + pack.string() + "' .qiv-copy.json"), R"({"deleted":["old.txt"],"version":1})");
  const std::string verbose = run("tar -tvf '" + pack.string() + "'");
  // The marker's entry has fixed owner, mode and time, so the whole line can be compared. 35 is
  // the byte length of `{"deleted":["old.txt"],"version":1}`.
  EXPECT_NE(verbose.find("-rw-r--r-- 0/0              35 1970-01-01 00:00 .qiv-copy.json"), std::string::npos)
      << verbose;
  EXPECT_NE(verbose.find("lrwxrwxrwx"), std::string::npos) << verbose;
  // GNU magic in the first header, and nothing after the two zero blocks.
  const std::string bytes = qiv::testing::read_file(pack);
  // The length 8 is given because the magic ends in a zero byte, at which a string made from the
  // bare literal would stop, one byte short.
  EXPECT_EQ(bytes.substr(257, 8), std::string("ustar  \0", 8));
  // Stops the test before the unsigned subtraction below could wrap round on a shorter pack.
  ASSERT_GE(bytes.size(), 1024U);
  EXPECT_EQ(bytes.substr(bytes.size() - 1024), std::string(1024, '\0'));
  // The block before the two zero ones must hold something (here the header of `ln`, a link
  // without data), so the pack is not padded to a larger tar record.
  EXPECT_NE(bytes.substr(bytes.size() - 1536, 512), std::string(512, '\0'));
}

// Compares what the packer noted on the way with two independent sources: a scan of the same paths
// for the manifest, and a digest of the finished file for `sha256`.
TEST(CopyPack, WhatAPackLearntAsItWasWrittenIsWhatAScanOfItsFilesAndItsBytesGive) {
  qiv::testing::TempDir dir;
  qiv::testing::TempDir out;
  dir.write("a.txt", "alpha");
  // Several MiB of bytes that differ from place to place: the pack's digest
  // is taken in pieces, and a piece lost, doubled or out of order shows.
  std::string b(4'500'000, '\0');
  // `i * 131` alone repeats every 256 bytes, which would make all 512-byte blocks alike; the
  // division adds 1 every 4,099 bytes to break that. Byte 3 is 393 & 0xFF = 137, while byte 4,099,
  // which would also be 137, is 138. The size is no multiple of 512 either: 8,789 full blocks and
  // 32 bytes that need padding.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 131 + i / 4099) & 0xFF);
  dir.write("sub/b.bin", b);
  dir.write("ro.txt", "read only");
  std::filesystem::permissions(dir / "ro.txt", std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::remove);
  std::filesystem::create_symlink("a.txt", dir / "ln");
  const std::vector<std::string> paths = {"a.txt", "sub/b.bin", "ro.txt", "ln", "missing", "sub"};
  const auto pack = out / "p.tar";
  auto built = build_copy_pack(dir.path(), paths, std::vector<std::string>{"old.txt"}, false, pack);
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(built->manifest, manifest_of_paths(dir.path(), paths).value());
  // Six paths are listed, but `missing` and the folder `sub` give no entry, in the pack as in the
  // scan. The count keeps two equally empty manifests from passing.
  EXPECT_EQ(built->manifest.entries.size(), 4u);
  EXPECT_EQ(built->sha256, sha256_hex(qiv::testing::read_file(pack)));
  EXPECT_TRUE(copy_pack_sources_unchanged(dir.path(), *built));
}

// Each case makes one change after the pack was built and expects the check to turn false, whether
// the change touches a file, a link or a path that the pack deletes.
TEST(CopyPack, APackedFileChangedAfterwardsOrADeletionMadeAgainIsSeen) {
  struct Case {
    std::string what;
    std::function<void(const qiv::testing::TempDir&)> change;
  };
  const Case cases[] = {
      {"grown", [](const auto& dir) { dir.write("a.txt", "alpha and more"); }},
      {"removed", [](const auto& dir) { std::filesystem::remove(dir / "a.txt"); }},
      {"replaced by another file", [](const auto& dir) {
         // The new file holds the same five bytes, so the size cannot tell them apart. Both files
         // exist at once and so have different inodes, and the rename brings the new inode to
         // `a.txt`.
         dir.write("other", "alpha");
         std::filesystem::rename(dir / "other", dir / "a.txt");
       }},
      {"a link retargeted", [](const auto& dir) {
         // `remove` acts on the link and not on its target, so `a.txt` keeps its stamp and the
         // link's own stamp has to give the change away.
         std::filesystem::remove(dir / "ln");
         std::filesystem::create_symlink("other.txt", dir / "ln");
       }},
      {"a deleted path made again", [](const auto& dir) { dir.write("old.txt", "back"); }},
  };
  for (const auto& c : cases) {
    // Fresh folders for each case, so that a change made by one cannot be what the next one
    // detects.
    qiv::testing::TempDir dir;
    qiv::testing::TempDir out;
    dir.write("a.txt", "alpha");
    std::filesystem::create_symlink("a.txt", dir / "ln");
    const std::vector<std::string> paths = {"a.txt", "ln"};
    auto built = build_copy_pack(dir.path(), paths, std::vector<std::string>{"old.txt"}, false, out / "p.tar");
    ASSERT_TRUE(built) << c.what;
    // The check has to hold before the change; otherwise the false below would prove nothing.
    ASSERT_TRUE(copy_pack_sources_unchanged(dir.path(), *built)) << c.what;
    c.change(dir);
    EXPECT_FALSE(copy_pack_sources_unchanged(dir.path(), *built)) << c.what;
  }
}

// The `.git` entries follow the listed files although `.git` sorts before `z.txt`. Among
// themselves they are in byte order, where `HEAD` comes before `config` because capitals sort
// first, and each folder precedes what is in it.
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
  // Written over the longer pack at the same path, which must be replaced and not added to.
  ASSERT_TRUE(build_copy_pack(dir.path(), paths, {}, false, pack));
  EXPECT_EQ(run("tar -tf '" + pack.string() + "'"), ".qiv-copy.json\nz.txt\n");
}

// Unlike a path that is merely gone, these stop the pack. No `a` exists here, so the last two
// cases also show that the path check comes before the look at the disk.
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

using testing::python_pack;

// A hook that accepts every path and notes it in the order of the calls. It holds `kept` by
// reference, so the vector must outlive the hook.
CopyKeepHook counting_keep(std::vector<std::string>& kept) {
  return [&kept](const std::string& path) -> std::expected<void, std::string> {
    kept.push_back(path);
    return {};
  };
}

// Faults in the marker end the apply with an error, whereas a fault in a single entry would land
// in `refused`.
TEST(CopyApply, PacksThatAreNotCopiesStopTheApply) {
  qiv::testing::TempDir dir;
  qiv::testing::TempDir out;
  std::vector<std::string> kept;
  out.write("empty.tar", "");
  python_pack(out / "other.tar", "", {{{"readme", "f", "x"}}});
  python_pack(out / "v2.tar", R"({"deleted":[],"version":2})", {});
  // A marker that names no version is reported as version 0, not as a marker that cannot be read.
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
  // Kept out of the table because its message is not fixed here: it is enough that a marker of
  // broken JSON is refused.
  EXPECT_FALSE(apply_copy_pack(dir / "p", out / "bad.tar", false, counting_keep(kept)));
}

// One pack carries eleven entries that must each be refused and, last, a good one. That `ok.txt`
// is still written shows that no refusal ends the apply.
TEST(CopyApply, EntriesRefusedWithTheirReasonWhileTheRestApplies) {
  qiv::testing::TempDir dir;
  qiv::testing::TempDir out;
  // Stands in the way of the entry `a/b.txt`, which needs `a` to be a folder.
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
  // Compares order as well as text: refusals are listed as the entries come in the pack.
  EXPECT_EQ(applied->refused, refused);
  EXPECT_EQ(applied->written, (std::vector<std::string>{"ok.txt"}));
  EXPECT_EQ(qiv::testing::read_file(dir / "p/ok.txt"), "fine");
  // `ok.txt` is new here and the other entries were refused, so there was no version to keep.
  EXPECT_TRUE(kept.empty());
}

// Makes writing fail through a limit on file size: with 65,536 bytes allowed, `mid.bin` (100,000)
// and `big.bin` (2,000,000) fail, while the two small files fit. The two large sizes take the two
// different ways of writing a staged file, and both must report the failure for that entry alone.
TEST(CopyApply, AFileTheStageCannotWriteIsRefusedAloneWhateverItsSize) {
  qiv::testing::TempDir dir;
  qiv::testing::TempDir out;
  dir.write("src/tiny.txt", "tiny");
  dir.write("src/mid.bin", std::string(100'000, 'm'));        // written beside the reading
  dir.write("src/big.bin", std::string(2'000'000, 'b'));      // written by the reader itself
  dir.write("src/last.txt", "after them");
  const std::vector<std::string> paths = {"big.bin", "last.txt", "mid.bin", "tiny.txt"};
  // Built before the limit is set, since the pack itself is larger than 64 KiB.
  ASSERT_TRUE(build_copy_pack(dir / "src", paths, {}, false, out / "p.tar"));
  dir.write("p/mid.bin", "the version here");
  std::vector<std::string> kept;
  // Declared outside the block so that the checks run after the limit is lifted. It starts as an
  // error because a default `expected` would hold a value and count as a success.
  std::expected<Applied, UiError> applied = std::unexpected(ui_refusal("not applied"));
  {
    // No file of this process grows past 64 KiB while the pack applies.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit was{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
    rlimit small = was;
    // Lowers the soft limit alone. The hard limit stays, so the process can raise its own limit
    // again afterwards without special rights.
    small.rlim_cur = 65'536;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG; the signal's default action
    // would end the test program.
    applied = apply_copy_pack(dir / "p", out / "p.tar", false, counting_keep(kept));
    ::setrlimit(RLIMIT_FSIZE, &was);
    // Put back after the limit, so that at no moment are the small limit and the deadly default in
    // force together.
    std::signal(SIGXFSZ, old_handler);
  }
  ASSERT_TRUE(applied) << applied.error().message;
  // The text comes from the system's own table, so it is asked for here and not spelled out.
  const std::string too_large = std::strerror(EFBIG);
  EXPECT_EQ(applied->refused,
            (std::vector<std::pair<std::string, std::string>>{{"big.bin", too_large}, {"mid.bin", too_large}}));
  EXPECT_EQ(applied->written, (std::vector<std::string>{"last.txt", "tiny.txt"}));
  EXPECT_EQ(qiv::testing::read_file(dir / "p/mid.bin"), "the version here");
  EXPECT_FALSE(std::filesystem::exists(dir / "p/big.bin"));
  EXPECT_EQ(qiv::testing::read_file(dir / "p/last.txt"), "after them");
  // A refused file's version here is not kept: nothing replaces it.
  EXPECT_TRUE(kept.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "p" / kCopyStageFolder));
}

// `allow_git` is true here, which admits the `.git` at the top of the project and no other: one
// below `sub` and one nested inside `.git` are refused, each with its own reason.
TEST(CopyApply, GitRulesWithTheFirstCopy) {
  qiv::testing::TempDir dir;
  qiv::testing::TempDir out;
  python_pack(out / "p.tar", R"({"deleted":[],"version":1})",
              {{{".git", "d", ""}}, {{".git/config", "f", "c"}}, {{"sub/.git/x", "f", "x"}}, {{".git/x/.git/y", "f", "y"}}});
  std::vector<std::string> kept;
  auto applied = apply_copy_pack(dir / "p", out / "p.tar", true, counting_keep(kept));
  ASSERT_TRUE(applied) << applied.error().message;
  // The folder entry `.git` is neither refused nor counted as written; the list names files.
  EXPECT_EQ(applied->written, (std::vector<std::string>{".git/config"}));
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"sub/.git/x", "`.git` is taken only with the first copy"},
      {".git/x/.git/y", "a `.git` folder inside the project is not taken"}};
  EXPECT_EQ(applied->refused, refused);
}

// Three applies to one folder: the first makes new files, the second finds the same content and
// writes nothing, the third replaces one file and deletes another. `kept` runs through all three,
// so its final content also shows that the first two added nothing.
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
  // `nowhere.txt` is absent in the target: it is passed over and appears neither in `deleted` nor
  // in `refused`.
  const std::vector<std::string> deleted = {"x/y/z.txt", "nowhere.txt"};
  ASSERT_TRUE(build_copy_pack(src.path(), only_a, deleted, false, out / "q.tar"));
  auto third = apply_copy_pack(dst.path(), out / "q.tar", false, counting_keep(kept));
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_EQ(third->written, only_a);
  EXPECT_EQ(third->deleted, (std::vector<std::string>{"x/y/z.txt"}));
  EXPECT_TRUE(third->refused.empty());
  // The order is that of the calls: the replaced file first, then the deleted one.
  EXPECT_EQ(kept, (std::vector<std::string>{"a.txt", "x/y/z.txt"}));
  EXPECT_EQ(qiv::testing::read_file(dst / "a.txt"), "changed");
  // `y` was left empty by the deletion, and `x` by the removal of `y`, so both go.
  EXPECT_FALSE(std::filesystem::exists(dst / "x"));
  EXPECT_TRUE(std::filesystem::exists(dst.path()));
}

// The hook's error refuses that entry, its text following a fixed opening, and the apply itself
// still succeeds. Replacing the file anyway would lose a version that was never kept.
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
  // The second round meets its own result from the first: same bytes, but still without the
  // execute bit that the entry asks for.
  for (int round = 0; round < 2; ++round) {
    auto applied = apply_copy_pack(dst.path(), out / "p.tar", false, counting_keep(kept));
    ASSERT_TRUE(applied) << applied.error().message;
    EXPECT_EQ(applied->written, (std::vector<std::string>{"run.sh"})) << round;
  }
  // In the second round the file is present but its content would not change, so the hook is not
  // called even though the path is listed as written.
  EXPECT_TRUE(kept.empty());
  EXPECT_EQ(std::filesystem::status(dst / "run.sh").permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::none);
}

// Nothing under the folder carries the stage's names.
std::vector<std::string> stray_stage_files(const std::filesystem::path& folder) {
  std::vector<std::string> stray;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    // The prefix stops before any dash, so it catches the stage folder and the staged files, and
    // also a `.qiv-copy.json` marker unpacked by mistake.
    if (name.starts_with(".qiv-copy")) stray.push_back(e.path().lexically_relative(folder).string());
  }
  return stray;
}

// A computer that answers with a pack of its own: whatever it holds beyond
// what was asked, the whole pack is refused before anything is written.
TEST(CopyApply, APackBeyondItsScopeIsRefusedWhole) {
  // Allows one file and one deletion. `manifest` stays null and `asked` true, so the path lists
  // alone decide here.
  const CopyPackScope scope{{"a.txt"}, {"old.txt"}};
  for (const auto& c : testing::hostile_packs()) {
    qiv::testing::TempDir dst;
    qiv::testing::TempDir out;
    // Two files outside the scope, which must keep their text through every refusal.
    dst.write("c.txt", "mine");
    dst.write("b.txt", "here");
    python_pack(out / "p.tar", c.marker, c.entries);
    std::vector<std::string> kept;
    auto applied = apply_copy_pack(dst.path(), out / "p.tar", false, counting_keep(kept), &scope);
    ASSERT_FALSE(applied) << c.name;
    EXPECT_EQ(applied.error().message, c.error) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dst / "a.txt")) << c.name;
    EXPECT_EQ(qiv::testing::read_file(dst / "c.txt"), "mine") << c.name;
    EXPECT_EQ(qiv::testing::read_file(dst / "b.txt"), "here") << c.name;
    EXPECT_FALSE(std::filesystem::exists(dst / "evil.txt")) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dst / ".GIT")) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dst / "sub")) << c.name;
    EXPECT_TRUE(kept.empty()) << c.name;
    EXPECT_TRUE(stray_stage_files(dst.path()).empty()) << c.name;
  }
  // What was asked for, and no more, is taken.
  qiv::testing::TempDir dst;
  qiv::testing::TempDir out;
  dst.write("old.txt", "old");
  // The counterpart to the loop: the same scope lets a fitting pack through, so the refusals above
  // do not come from a scope that refuses everything.
  python_pack(out / "p.tar", R"({"deleted":["old.txt"],"version":1})", {{{"a.txt", "f", "asked"}}});
  std::vector<std::string> kept;
  auto applied = apply_copy_pack(dst.path(), out / "p.tar", false, counting_keep(kept), &scope);
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(applied->written, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(applied->deleted, std::vector<std::string>{"old.txt"});
}

// The program killed while it puts a 300-file pack in place: the project is
// found half old, half new, and whatever looks at it next puts it back as it
// was before the pack, with no staged file left; the next apply then takes
// the pack whole.
TEST(CopyApply, AnApplyKilledMidwayIsUndoneByWhatLooksNext) {
  // The "fast" style forks and runs the statement in the child directly, on the `dst` the parent
  // made. The "threadsafe" style would start the test anew in another process with other temporary
  // folders, and the parent would then inspect a `dst` that nobody had touched.
  GTEST_FLAG_SET(death_test_style, "fast");
  // Spreads the files over three folders and pads the number to three digits: 7 gives
  // `d1/f007.txt`. Numbers must stay below 1000, or the count of zeros would wrap.
  const auto name = [](int i) {
    std::string n = std::to_string(i);
    return "d" + std::to_string(i % 3) + "/f" + std::string(3 - n.size(), '0') + n + ".txt";
  };
  qiv::testing::TempDir src;
  qiv::testing::TempDir out;
  std::vector<std::string> paths;
  for (int i = 0; i < 300; ++i) {
    paths.push_back(name(i));
    src.write(name(i), "new " + std::to_string(i));
  }
  const std::vector<std::string> deleted = {"gone/g.txt"};
  ASSERT_TRUE(build_copy_pack(src.path(), paths, deleted, false, out / "p.tar"));
  // Steps: 150 files replaced, 150 new ones, then the deletion.
  for (const std::size_t kill_after : {std::size_t{1}, std::size_t{150}, std::size_t{200}, std::size_t{301}}) {
    // The kill falls after the first replacement (1), after the last one (150), amid the new files
    // (200) and after the deletion (150 + 150 + 1 = 301). At 301 every step is done, yet the apply
    // has not finished, so it too is undone.
    qiv::testing::TempDir dst;
    std::vector<std::string> before;
    for (int i = 0; i < 150; ++i) {
      dst.write(name(i), "old " + std::to_string(i));
      before.push_back(name(i));
    }
    dst.write("gone/g.txt", "g");
    // Part of the old state as well, so the manifest would show a deletion that was not undone.
    before.push_back("gone/g.txt");
    const Manifest old = manifest_of_paths(dst.path(), before).value();
    std::vector<std::string> kept;
    const auto killed = [&] {
      const CopyApplyHooks hooks{.committed = [&](std::size_t done) {
        // SIGKILL cannot be caught, so no destructor or clean-up runs in the child and its stage
        // and journal stay on disk. What the child added to `kept` is lost with it; the parent's
        // vector is unchanged.
        if (done == kill_after) ::kill(::getpid(), SIGKILL);
      }};
      (void)apply_copy_pack(dst.path(), out / "p.tar", false, counting_keep(kept), nullptr, hooks);
    };
    EXPECT_EXIT(killed(), ::testing::KilledBySignal(SIGKILL), "") << kill_after;
    // Left half applied, as the program was killed.
    EXPECT_EQ(qiv::testing::read_file(dst / name(0)), "new 0") << kill_after;
    EXPECT_FALSE(stray_stage_files(dst.path()).empty()) << kill_after;

    // The first call to look at the folder after the kill, and the one that undoes the apply. No
    // changes against `old` means that replaced and deleted files are back and the new ones are
    // gone.
    auto changes = compute_copy_changes(dst.path(), old, {});
    ASSERT_TRUE(changes) << changes.error().message;
    EXPECT_EQ(changes->serialize(), Changes{}.serialize()) << kill_after;
    EXPECT_TRUE(stray_stage_files(dst.path()).empty()) << kill_after;
    for (int i = 0; i < 150; ++i) EXPECT_EQ(qiv::testing::read_file(dst / name(i)), "old " + std::to_string(i));
    EXPECT_EQ(qiv::testing::read_file(dst / "gone/g.txt"), "g");

    // The undone apply leaves nothing that hinders a second try: all 300 files are written, in
    // pack order.
    auto applied = apply_copy_pack(dst.path(), out / "p.tar", false, counting_keep(kept));
    ASSERT_TRUE(applied) << applied.error().message;
    EXPECT_EQ(applied->written, paths);
    EXPECT_EQ(applied->deleted, deleted);
    for (int i = 0; i < 300; ++i) EXPECT_EQ(qiv::testing::read_file(dst / name(i)), "new " + std::to_string(i));
    EXPECT_FALSE(std::filesystem::exists(dst / "gone"));
    EXPECT_TRUE(stray_stage_files(dst.path()).empty());
  }
}

// An apply cut off before it commits has changed nothing in the project:
// its stage alone goes. One of a program still running is left alone, and
// one of a program gone whose id a later one took goes too.
TEST(CopyApply, StagesOfRunningProgramsStayAndOthersGo) {
  qiv::testing::TempDir dst;
  dst.write("a.txt", "a");
  // The opening of a stage's name: the process id and the time that process started. The id alone
  // would not do, as the system gives ids out again.
  const auto started = [](pid_t pid) { return std::to_string(pid) + "-" + std::to_string(os::process_stat(pid)->start_ticks); };
  // The parent process serves as the running program: it is alive during the test and is not this
  // process.
  const std::string alive = started(::getppid()) + "-1";
  // This process's id with a start time one tick off: a process with that id runs, but not the one
  // that made the stage.
  const std::string same_id = std::to_string(::getpid()) + "-" +
                              std::to_string(os::process_stat(::getpid())->start_ticks + 1) + "-1";
  const std::string gone = "2147483646-1-1";  // an id far above any the system gives out
  // None of the stages has a journal, so there is nothing to undo and removal is all that can
  // happen to them.
  for (const auto& stage : {alive, same_id, gone}) dst.write(".qiv-copy-stage/" + stage + "/.qiv-copy-1-1.tmp", "x");
  ASSERT_TRUE(recover_copy_stages(dst.path()));
  EXPECT_TRUE(std::filesystem::exists(dst / ".qiv-copy-stage" / alive));
  EXPECT_FALSE(std::filesystem::exists(dst / ".qiv-copy-stage" / same_id));
  EXPECT_FALSE(std::filesystem::exists(dst / ".qiv-copy-stage" / gone));
  EXPECT_EQ(qiv::testing::read_file(dst / "a.txt"), "a");
}

// A journal is a file in the project folder: the names it gives reach no
// further than its own stage.
TEST(CopyApply, AJournalReachesNoFurtherThanItsStage) {
  qiv::testing::TempDir dir;
  dir.write("outside.txt", "not the project's");
  // The id belongs to no running process, so recovery treats the stage as left behind and acts on
  // its journal.
  const std::string stage = "p/.qiv-copy-stage/2147483646-1-1/";
  dir.write(stage + ".qiv-copy-1-1.old", "staged");
  // From the stage, three steps up pass `.qiv-copy-stage` and `p` and end at `outside.txt` beside
  // the project. Obeying the first step would move that file into the project as `stolen.txt`. The
  // second step names a file in the stage itself and must still be carried out.
  dir.write(stage + "journal.json",
            R"({"steps":[{"path":"stolen.txt","fresh":"","aside":"../../../outside.txt"},)"
            R"({"path":"taken.txt","fresh":"","aside":".qiv-copy-1-1.old"}]})");
  ASSERT_TRUE(recover_copy_stages(dir / "p"));
  EXPECT_EQ(qiv::testing::read_file(dir / "outside.txt"), "not the project's");
  EXPECT_FALSE(std::filesystem::exists(dir / "p/stolen.txt"));
  EXPECT_EQ(qiv::testing::read_file(dir / "p/taken.txt"), "staged");
  // The stage goes even though one of its steps was not followed.
  EXPECT_FALSE(std::filesystem::exists(dir / "p/.qiv-copy-stage"));
}

// A pack that breaks off stops the apply with nothing of it in the folder,
// the files before the break included.
// Files with holes, packed by a tar that keeps them sparse: a hole at the
// start, between bytes and at the end, in a file small enough to be written
// beside the reading and in one written by the reader itself.
TEST(CopyApply, ASparseEntryComesOutWithItsHolesAsZeros) {
  qiv::testing::TempDir src;
  qiv::testing::TempDir dst;
  qiv::testing::TempDir out;
  // Written by hand, since an outside tar makes this pack; it is also named first on the command
  // line, because the marker must come first.
  src.write(".qiv-copy.json", R"({"deleted":[],"version":1})");
  const auto holey = [&](const std::string& name, const std::string& head, std::uintmax_t hole,
                         const std::string& tail) {
    src.write(name, head);
    // `hole` is the size the file grows to, not the length of the gap, and must not be less than
    // the head, which would be cut. `big.bin` becomes 3,145,728 bytes with its head, then
    // 3,145,732 with the tail. An empty head puts the hole at the start, an empty tail leaves it
    // at the end.
    std::filesystem::resize_file(src / name, hole);
    // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
    // before tar reads it.
    std::ofstream(src / name, std::ios::binary | std::ios::app) << tail;
  };
  holey("big.bin", "head", 3 << 20, "tail");
  holey("gap.bin", "", 200'000, "end");
  holey("end.bin", "x", 300'000, "");
  run("tar --sparse --format=gnu -cf '" + (out / "p.tar").string() + "' -C '" + src.path().string() +
      "' .qiv-copy.json big.bin gap.bin end.bin 2>&1");
  ASSERT_TRUE(std::filesystem::exists(out / "p.tar"));
  // The three files come to about 3.6 MB with their holes and to a few KB without. A pack above 1
  // MB therefore holds the zeros written out, and the test would not reach the sparse entries.
  if (std::filesystem::file_size(out / "p.tar") > 1'000'000) GTEST_SKIP() << "this file system keeps no holes";
  std::vector<std::string> kept;
  auto applied = apply_copy_pack(dst.path(), out / "p.tar", false, counting_keep(kept));
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_TRUE(applied->refused.empty());
  EXPECT_EQ(applied->written.size(), 3U);
  for (const char* name : {"big.bin", "gap.bin", "end.bin"}) {
    EXPECT_EQ(qiv::testing::read_file(dst / name), qiv::testing::read_file(src / name)) << name;
  }
}

// A file that came through whole must not be put in place while the rest of the pack is still
// unread.
TEST(CopyApply, APackThatBreaksOffLeavesTheFolderAsItWas) {
  qiv::testing::TempDir src;
  qiv::testing::TempDir dst;
  qiv::testing::TempDir out;
  src.write("a.txt", "new a");
  src.write("b.bin", std::string(200'000, 'b'));
  dst.write("a.txt", "old a");
  const std::vector<std::string> paths = {"a.txt", "b.bin"};
  ASSERT_TRUE(build_copy_pack(src.path(), paths, {}, false, out / "p.tar"));
  // The cut falls inside `b.bin`: the marker and `a.txt` take up the first few blocks, and less
  // than half of the 200,000 bytes that follow remain.
  std::filesystem::resize_file(out / "p.tar", 100'000);
  std::vector<std::string> kept;
  EXPECT_FALSE(apply_copy_pack(dst.path(), out / "p.tar", false, counting_keep(kept)));
  EXPECT_EQ(qiv::testing::read_file(dst / "a.txt"), "old a");
  EXPECT_FALSE(std::filesystem::exists(dst / "b.bin"));
  // The hook was not called for `a.txt` although its new content had been read in full, so keeping
  // starts after the whole pack has been read.
  EXPECT_TRUE(kept.empty());
  EXPECT_TRUE(stray_stage_files(dst.path()).empty());
}

}  // namespace
}  // namespace qiv::ui
