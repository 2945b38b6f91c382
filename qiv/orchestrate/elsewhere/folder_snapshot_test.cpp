// Snapshots of a real project folder in a temporary directory: what is
// listed, what is copied, and what a comparison reports.
#include "qiv/orchestrate/elsewhere/folder_snapshot.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "qiv/testing/temp_dir.hpp"

namespace qiv::orchestrate {
namespace {

namespace fs = std::filesystem;

// Parent folders are made first, since an ofstream does not create them. An existing file is
// truncated, so a second write replaces the content.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Moves the file's last-write time on, so that its listing differs.
void touch_later(const fs::path& path) { fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(5)); }

// Sorted, so that the expectations do not depend on the order of the listing.
std::vector<std::string> paths(const folder::Listing& listing) {
  std::vector<std::string> out;
  for (const auto& [path, seen] : listing) out.push_back(path);
  std::ranges::sort(out);
  return out;
}

// The copies go beside the project folder, not into it, so taking them adds nothing to what a
// later listing of the project sees.
class FolderSnapshot : public ::testing::Test {
 protected:
  fs::path project() const { return dir_ / "project"; }
  fs::path copies() const { return dir_ / "work" / "before"; }
  qiv::testing::TempDir dir_;
};

// The dot rule differs by kind: the file `.env` is listed while the folder `.git` is not. Both
// links point outside the project, one at a folder and one at a file, and neither may bring
// `secret.txt` in.
TEST_F(FolderSnapshot, TheListingSkipsHiddenAndToolFoldersAndLinks) {
  write(project() / ".env", "top-level dot files are listed");
  write(project() / "src" / "main.cpp", "int main() {}");
  write(project() / ".git" / "HEAD", "ref");
  write(project() / "node_modules" / "x" / "index.js", "");
  write(project() / "venv" / "bin" / "python", "");
  write(dir_ / "outside" / "secret.txt", "not ours");
  fs::create_directory_symlink(dir_ / "outside", project() / "linked");
  fs::create_symlink(dir_ / "outside" / "secret.txt", project() / "secret-link.txt");
  auto listed = folder_list_files(project());
  EXPECT_EQ(paths(listed), (std::vector<std::string>{".env", "src/main.cpp"}));
  for (const auto& [path, seen] : listed) {
    if (path == "src/main.cpp") {
      // The length is in bytes: "int main() {}" has 13.
      EXPECT_EQ(seen.len, 13u);
    }
  }
}

TEST_F(FolderSnapshot, OnlyRegularFilesAreListedCopiedAndCompared) {
  // A FIFO a program made must neither be listed nor opened: opening one
  // for reading would wait for a writer that never comes.
  write(project() / "data.csv", "a,b\n");
  ASSERT_EQ(::mkfifo((project() / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(paths(folder_list_files(project())), std::vector<std::string>{"data.csv"});
  const auto before = folder_take_before(project(), copies());
  EXPECT_EQ(before.copied, std::vector<std::string>{"data.csv"});
  EXPECT_EQ(qiv::testing::read_file(copies() / "data.csv"), "a,b\n");
  // A regular file made after the snapshot would be reported as written; a FIFO made at the same
  // point must not be.
  ASSERT_EQ(::mkfifo((project() / "made-later").c_str(), 0600), 0);
  const auto changes = folder_compare_before(before, project());
  EXPECT_TRUE(changes.written.empty());
  // Asked for by name, the FIFO gives no content instead of blocking the read.
  EXPECT_EQ(folder_read_file(project(), "pipe", 100), std::nullopt);
}

// One file for each outcome: unchanged, edited, rewritten with the same bytes, removed and added.
// Only the edited and the removed one have an earlier version to give back.
TEST_F(FolderSnapshot, AComparisonReportsWrittenRemovedAndEarlierVersions) {
  write(project() / "kept.txt", "unchanged");
  write(project() / "edited.txt", "old text");
  write(project() / "same.txt", "same bytes");
  write(project() / "gone.txt", "deleted later");
  const folder::Before before = folder_take_before(project(), copies());
  EXPECT_EQ(before.copied.size(), 4u);

  write(project() / "edited.txt", "new text, longer");
  touch_later(project() / "edited.txt");
  // Same length and same bytes, with only the time moved on. The listing alone would call this
  // file changed; comparing its content with the copy is what keeps it out of `written`.
  write(project() / "same.txt", "same bytes");
  touch_later(project() / "same.txt");
  fs::remove(project() / "gone.txt");
  write(project() / "new" / "added.txt", "fresh");

  const folder::Changes changes = folder_compare_before(before, project());
  EXPECT_EQ(changes.written, (std::vector<std::string>{"edited.txt", "new/added.txt"}));
  EXPECT_EQ(changes.removed, std::vector<std::string>{"gone.txt"});
  EXPECT_TRUE(changes.no_copy.empty());
  // Three paths changed but two versions are expected: `new/added.txt` did not exist before, so it
  // has no earlier content, and it does not count as lacking a copy either.
  ASSERT_EQ(changes.before_versions.size(), 2u);
  std::vector<std::pair<std::string, std::string>> versions;
  for (const auto& v : changes.before_versions) versions.emplace_back(v.path, v.content);
  std::ranges::sort(versions);
  EXPECT_EQ(versions, (std::vector<std::pair<std::string, std::string>>{{"edited.txt", "old text"},
                                                                          {"gone.txt", "deleted later"}}));
}

// With the copies folder inside the project no copy is made, and what already lies in that folder
// stays. The comparison still works from the recorded listing: `a.txt` goes from 3 to 4 bytes, is
// reported as written, and is named in `no_copy` because its old text cannot be given.
TEST_F(FolderSnapshot, CopiesInsideTheProjectCopyNothing) {
  write(project() / "a.txt", "one");
  write(project() / "work" / "before" / "mine.txt", "left alone");
  const folder::Before before = folder_take_before(project(), project() / "work" / "before");
  EXPECT_TRUE(before.copied.empty());
  EXPECT_TRUE(fs::exists(project() / "work" / "before" / "mine.txt"));
  write(project() / "a.txt", "two!");
  touch_later(project() / "a.txt");
  const folder::Changes changes = folder_compare_before(before, project());
  EXPECT_EQ(changes.written, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(changes.no_copy, std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(changes.before_versions.empty());
}

// The huge file is 300 MiB, that is 300 * 2^20 = 314572800 bytes. It is left out of the copies but
// must stay in the listing, or its later change would go unseen.
TEST_F(FolderSnapshot, AFileOverTheCopyLimitIsListedButNotCopied) {
  write(project() / "small.txt", "s");
  write(project() / "huge.bin", "");
  fs::resize_file(project() / "huge.bin", 300ull << 20);  // sparse: nothing is written
  const folder::Before before = folder_take_before(project(), copies());
  EXPECT_EQ(before.copied, std::vector<std::string>{"small.txt"});
  // One MiB more changes the recorded length, so the change shows without moving the time on.
  fs::resize_file(project() / "huge.bin", 301ull << 20);
  const folder::Changes changes = folder_compare_before(before, project());
  EXPECT_EQ(changes.written, std::vector<std::string>{"huge.bin"});
  EXPECT_EQ(changes.no_copy, std::vector<std::string>{"huge.bin"});
}

// The earlier versions in one comparison stop at 50. The other 10 of the 60 changed files are
// named in `no_copy`, although each was small enough to copy, so no change is dropped silently.
// The text grows from 2 to 10 bytes, so the length alone marks every file as changed.
TEST_F(FolderSnapshot, SixtyChangedFilesGiveFiftyEarlierVersions) {
  for (int i = 0; i < 60; ++i) write(project() / ("f" + std::to_string(i) + ".txt"), "v1");
  const folder::Before before = folder_take_before(project(), copies());
  for (int i = 0; i < 60; ++i) write(project() / ("f" + std::to_string(i) + ".txt"), "v2, longer");
  const folder::Changes changes = folder_compare_before(before, project());
  EXPECT_EQ(changes.written.size(), 60u);
  EXPECT_EQ(changes.before_versions.size(), 50u);
  EXPECT_EQ(changes.no_copy.size(), 10u);
}

TEST_F(FolderSnapshot, TheRecordReadsBackInBothForms) {
  // The time has 19 digits, beyond the 2^53 up to which a double holds every integer, so it must
  // pass through JSON as an integer to come back exact.
  folder::Before before{{{"a.txt", {3, 1'700'000'000'123'456'789}}, {"d/b.txt", {0, 0}}}, "/tmp/w/before", {"a.txt"}};
  auto json = folder_before_write_json(before);
  ASSERT_TRUE(json) << json.error();
  EXPECT_EQ(json->dump(),
            R"({"files":[["a.txt",{"len":3,"modified_ns":1700000000123456789}],["d/b.txt",{"len":0,"modified_ns":0}]],)"
            R"("copies":"/tmp/w/before","copied":["a.txt"]})");
  auto back = folder_before_read_json(*json);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->files, before.files);
  EXPECT_EQ(back->copies, before.copies);
  EXPECT_EQ(back->copied, before.copied);

  // The array form gives the fields by position: files, copies, copied, and within a file's entry
  // the length before the time, so `[3,7]` is length 3 and time 7.
  auto arrays = folder_before_read_json(Json::parse(R"([[["a.txt",[3,7]]],"/c",[]])"));
  ASSERT_TRUE(arrays) << arrays.error();
  EXPECT_EQ(arrays->files[0].second, (folder::Seen{3, 7}));
  // An array that is too short is refused as a whole, for the outer record and for an entry inside
  // it; missing elements are not filled with defaults.
  EXPECT_EQ(folder_before_read_json(Json::parse(R"([[],"/c"])")).error(), "struct Before with 3 elements");
  EXPECT_EQ(folder_before_read_json(Json::parse(R"([[["a",[3]]],"/c",[]])")).error(), "struct Seen with 2 elements");
  // The array forms hold exactly their elements.
  EXPECT_EQ(folder_before_read_json(Json::parse(R"([[],"/c",[],1])")).error(), "struct Before with 3 elements");
  EXPECT_EQ(folder_before_read_json(Json::parse(R"([[["a",[3,7,9]]],"/c",[]])")).error(),
            "struct Seen with 2 elements");

  // The copied set is written sorted, whatever order the copies were made in.
  folder::Before unordered{{}, "/c", {"z.txt", "a.txt", "m/b.txt"}};
  EXPECT_EQ(folder_before_write_json(unordered)->at("copied"), Json::array({"a.txt", "m/b.txt", "z.txt"}));

  // The byte 0xff never occurs in valid UTF-8, so this path has no JSON string form. Writing fails
  // instead of recording an altered path.
  before.files.push_back({std::string("bad\xff"), {}});
  EXPECT_EQ(folder_before_write_json(before).error(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace qiv::orchestrate
