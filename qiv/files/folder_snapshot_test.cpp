// Snapshots of a real project folder in a temporary directory: what is
// listed, what is copied, and what a comparison reports.
#include "qiv/files/folder_snapshot.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <set>

#include "qiv/testing/temp_dir.hpp"

namespace qiv::files {
namespace {

namespace fs = std::filesystem;

// Builds real file trees in a temporary directory, snapshots them, changes them and checks what
// the comparison reports. The fixture tests share one order: write the project, call
// folder_take_before, alter files, then pass the same Before to folder_compare_before. Two tests
// also install a process-wide copy hook around the snapshot to disturb copies while they are being
// made, and clear it before they look at the result. The record tests at the end touch no files;
// they check the JSON text against the struct in both directions.
void write(const fs::path& path, std::string_view text) {
  // An ofstream does not create missing folders, so the parents come first; for a parent that
  // already exists this does nothing.
  fs::create_directories(path.parent_path());
  // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
  // before a snapshot reads it. An existing file is truncated, which is how the tests edit one.
  std::ofstream(path, std::ios::binary) << text;
}

// Moves the file's last-write time on, so that its listing differs.
void touch_later(const fs::path& path) { fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(5)); }

// Sorted because the listing comes in walk order, which depends on the file system; the tests can
// then compare against a fixed list.
std::vector<std::string> paths(const folder::Listing& listing) {
  std::vector<std::string> out;
  for (const auto& [path, seen] : listing) out.push_back(path);
  std::ranges::sort(out);
  return out;
}

class FolderSnapshot : public ::testing::Test {
 protected:
  // The project and the copies folder are siblings below the temporary directory. If one lay
  // inside the other, nothing would be copied and most tests here would lose their earlier
  // versions.
  fs::path project() const { return dir_ / "project"; }
  fs::path copies() const { return dir_ / "work" / "before"; }
  qiv::testing::TempDir dir_;
};

// Names starting with a dot are skipped only for folders: ".env" is listed while ".git/HEAD" is
// not.
TEST_F(FolderSnapshot, TheListingSkipsHiddenAndToolFoldersAndLinks) {
  write(project() / ".env", "top-level dot files are listed");
  write(project() / "src" / "main.cpp", "int main() {}");
  write(project() / ".git" / "HEAD", "ref");
  write(project() / "node_modules" / "x" / "index.js", "");
  write(project() / "venv" / "bin" / "python", "");
  write(dir_ / "outside" / "secret.txt", "not ours");
  // Both links lead to the same outside file, one through a folder and one directly, so following
  // either kind would add an entry to the list compared below.
  fs::create_directory_symlink(dir_ / "outside", project() / "linked");
  fs::create_symlink(dir_ / "outside" / "secret.txt", project() / "secret-link.txt");
  auto listed = folder_list_files(project());
  EXPECT_EQ(paths(listed), (std::vector<std::string>{".env", "src/main.cpp"}));
  for (const auto& [path, seen] : listed) {
    if (path == "src/main.cpp") {
      // "int main() {}" is 13 bytes long.
      EXPECT_EQ(seen.len, 13u);
    }
  }
}

TEST_F(FolderSnapshot, OnlyRegularFilesAreListedCopiedAndCompared) {
  // A FIFO a program made must neither be listed nor opened: opening one
  // for reading would wait for a writer that never comes.
  write(project() / "data.csv", "a,b\n");
  // An assertion that stops the test: without the pipe, the checks below would pass and prove
  // nothing.
  ASSERT_EQ(::mkfifo((project() / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(paths(folder_list_files(project())), std::vector<std::string>{"data.csv"});
  const auto before = folder_take_before(project(), copies());
  EXPECT_EQ(before.copied, std::set<std::string>{"data.csv"});
  EXPECT_EQ(qiv::testing::read_file(copies() / "data.csv"), "a,b\n");
  // This pipe appears after the snapshot, so a listing that took it in would report it as written.
  ASSERT_EQ(::mkfifo((project() / "made-later").c_str(), 0600), 0);
  const auto changes = folder_compare_before(before, project());
  EXPECT_TRUE(changes.written.empty());
  // Asks for the pipe by name, past the listing: the read itself must refuse what is no regular
  // file, and must return instead of waiting.
  EXPECT_EQ(folder_read_file(project(), "pipe", 100), std::nullopt);
}

TEST_F(FolderSnapshot, AComparisonReportsWrittenRemovedAndEarlierVersions) {
  write(project() / "kept.txt", "unchanged");
  write(project() / "edited.txt", "old text");
  write(project() / "same.txt", "same bytes");
  write(project() / "gone.txt", "deleted later");
  const folder::Before before = folder_take_before(project(), copies());
  // All four files are small and get a copy, which the byte comparison and the earlier versions
  // below depend on.
  EXPECT_EQ(before.copied.size(), 4u);

  write(project() / "edited.txt", "new text, longer");
  touch_later(project() / "edited.txt");
  // The same bytes with a later time: the listing differs, so only the comparison with the copy
  // keeps this file out of `written`. The five seconds added make the time differ even where the
  // file system's clock is coarse.
  write(project() / "same.txt", "same bytes");
  touch_later(project() / "same.txt");
  fs::remove(project() / "gone.txt");
  write(project() / "new" / "added.txt", "fresh");

  const folder::Changes changes = folder_compare_before(before, project());
  EXPECT_EQ(changes.written, (std::vector<std::string>{"edited.txt", "new/added.txt"}));
  EXPECT_EQ(changes.removed, std::vector<std::string>{"gone.txt"});
  // Both files that need an earlier version, the edited and the removed one, had a copy to take it
  // from.
  EXPECT_TRUE(changes.no_copy.empty());
  ASSERT_EQ(changes.before_versions.size(), 2u);
  std::vector<std::pair<std::string, std::string>> versions;
  for (const auto& v : changes.before_versions) versions.emplace_back(v.path, v.content);
  // Sorted because the order of the earlier versions is not promised, unlike that of `written` and
  // `removed`.
  std::ranges::sort(versions);
  EXPECT_EQ(versions, (std::vector<std::pair<std::string, std::string>>{{"edited.txt", "old text"},
                                                                          {"gone.txt", "deleted later"}}));
}

TEST_F(FolderSnapshot, CopiesInsideTheProjectCopyNothing) {
  write(project() / "a.txt", "one");
  // Stands where the copies would go. Emptying that folder, the usual first step, would delete a
  // file of the project.
  write(project() / "work" / "before" / "mine.txt", "left alone");
  const folder::Before before = folder_take_before(project(), project() / "work" / "before");
  EXPECT_TRUE(before.copied.empty());
  EXPECT_TRUE(fs::exists(project() / "work" / "before" / "mine.txt"));
  write(project() / "a.txt", "two!");
  touch_later(project() / "a.txt");
  const folder::Changes changes = folder_compare_before(before, project());
  EXPECT_EQ(changes.written, std::vector<std::string>{"a.txt"});
  // Without a copy the change is still found from length and time, but there are no earlier bytes
  // to give, so the path lands in `no_copy`.
  EXPECT_EQ(changes.no_copy, std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(changes.before_versions.empty());
}

TEST_F(FolderSnapshot, AFileOverTheCopyLimitIsListedButNotCopied) {
  write(project() / "small.txt", "s");
  write(project() / "huge.bin", "");
  // 300 MiB is over the 256 MiB allowed for one file.
  fs::resize_file(project() / "huge.bin", 300ull << 20);  // sparse: nothing is written
  const folder::Before before = folder_take_before(project(), copies());
  EXPECT_EQ(before.copied, std::set<std::string>{"small.txt"});
  // One MiB more changes the length, so the file counts as changed whatever its time says.
  fs::resize_file(project() / "huge.bin", 301ull << 20);
  const folder::Changes changes = folder_compare_before(before, project());
  EXPECT_EQ(changes.written, std::vector<std::string>{"huge.bin"});
  EXPECT_EQ(changes.no_copy, std::vector<std::string>{"huge.bin"});
}

// A copy goes only where nothing is yet, holds the whole file within the
// limit, and leaves nothing behind when it fails. While one file is copied
// the hook acts on the other, not yet copied: that one is then not copied.
TEST_F(FolderSnapshot, ACopyNeverReplacesAFileAndFitsItsLimit) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& file, const fs::path& copy)> meanwhile;
    std::optional<std::string> left;  // what the other's copy place holds after; none: nothing
  };
  const std::vector<Case> cases = {
      {"a file put at its copy's place", [](const fs::path&, const fs::path& copy) { write(copy, "keep me"); },
       "keep me"},
      {"grown past the copy limit",
       [](const fs::path& file, const fs::path&) { fs::resize_file(file, 300ull << 20); },  // sparse
       std::nullopt},
  };
  // Each case starts from a fresh project; the copies folder needs no clearing here because
  // folder_take_before empties it.
  for (const auto& c : cases) {
    fs::remove_all(project());
    write(project() / "a.txt", "fresh a");
    write(project() / "b.txt", "fresh b");
    set_snapshot_copy_hook([&](const fs::path& destination) {
      // Which file is copied first depends on the walk, so the hook works out the other one from
      // the destination it is given.
      const std::string other = destination.filename() == "a.txt" ? "b.txt" : "a.txt";
      // symlink_status looks at the entry itself, so even a dangling link would count as present.
      // The test keeps the hook from acting on a file whose copy is already made.
      if (!fs::exists(fs::symlink_status(copies() / other))) c.meanwhile(project() / other, copies() / other);
    });
    const folder::Before before = folder_take_before(project(), copies());
    // The hook is global and refers to the loop's `c`, so it must be gone before this round ends.
    set_snapshot_copy_hook(nullptr);
    // Stops the test on any other count, because the next lines take the first element of the set.
    ASSERT_EQ(before.copied.size(), 1u) << c.name;
    const std::string copied = *before.copied.begin();
    const std::string other = copied == "a.txt" ? "b.txt" : "a.txt";
    std::ifstream copy(copies() / copied, std::ios::binary);
    // The expected text follows the file's first letter: "a.txt" must hold "fresh a".
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), "fresh " + copied.substr(0, 1)) << c.name;
    if (c.left) {
      std::ifstream in(copies() / other, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), *c.left) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(copies() / other))) << c.name;
    }
  }
}

// The copy is read back by its path: one that another program changes
// before it is checked is dropped.
TEST_F(FolderSnapshot, ACopyChangedBeforeItIsCheckedIsDropped) {
  write(project() / "a.txt", "fresh");
  write(project() / "b.txt", "other");
  // Appending turns the copy of "fresh" into "freshmore", which no longer matches what was
  // written.
  set_snapshot_copy_hook([](const fs::path& destination) {
    if (destination.filename() == "a.txt") std::ofstream(destination, std::ios::app) << "more";
  });
  const folder::Before before = folder_take_before(project(), copies());
  set_snapshot_copy_hook(nullptr);
  EXPECT_EQ(before.copied, std::set<std::string>{"b.txt"});
  // A dropped copy leaves the disk as well as the set, so no altered bytes can later pass for an
  // earlier version.
  EXPECT_FALSE(fs::exists(copies() / "a.txt"));
  EXPECT_TRUE(fs::exists(copies() / "b.txt"));
}

TEST_F(FolderSnapshot, SixtyChangedFilesGiveFiftyEarlierVersions) {
  for (int i = 0; i < 60; ++i) write(project() / ("f" + std::to_string(i) + ".txt"), "v1");
  const folder::Before before = folder_take_before(project(), copies());
  // The text grows from 2 to 10 bytes, so every file differs by length and no time has to be moved
  // on.
  for (int i = 0; i < 60; ++i) write(project() / ("f" + std::to_string(i) + ".txt"), "v2, longer");
  const folder::Changes changes = folder_compare_before(before, project());
  EXPECT_EQ(changes.written.size(), 60u);
  EXPECT_EQ(changes.before_versions.size(), 50u);
  // The 50 versions use up the count limit, and the other 60 - 50 = 10 changed files are named
  // here.
  EXPECT_EQ(changes.no_copy.size(), 10u);
}

TEST(FolderBeforeRecord, WritesAndReadsBackExactly) {
  // A time past 2^64 nanoseconds (after the year 2554) is no float: its
  // digits come back as they went.
  const JsonU128 late = (JsonU128{3} << 64) + 5;
  folder::Before before{{{"a.txt", {3, 1'700'000'000'123'456'789}}, {"d/b.txt", {0, late}}},
                        "/tmp/w/before",
                        {"z.txt", "a.txt", "m/b.txt"}};
  auto text = folder_before_write_text(before);
  ASSERT_TRUE(text) << text.error();
  // The copied set is written sorted, whatever order the copies were made in.
  EXPECT_EQ(*text,
            R"({"files":[["a.txt",{"len":3,"modified_ns":1700000000123456789}],)"
            R"(["d/b.txt",{"len":0,"modified_ns":55340232221128654853}]],)"
            R"("copies":"/tmp/w/before","copied":["a.txt","m/b.txt","z.txt"]})");
  auto back = folder_before_read_text(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->files, before.files);
  EXPECT_EQ(back->copies, before.copies);
  EXPECT_EQ(back->copied, before.copied);

  // The byte 0xff occurs in no valid UTF-8. The write must fail as a whole, since an altered path
  // would no longer name the file.
  before.files.push_back({std::string("bad\xff"), {}});
  EXPECT_EQ(folder_before_write_text(before).error(), "path contains invalid UTF-8 characters");
}

TEST(FolderBeforeRecord, ReadsBothFormsAndRefusesWhatIsNoRecord) {
  struct Case {
    const char* text;
    const char* error;  // none: read
  };
  // The messages are compared word for word, so a change in wording fails here too. The long time
  // in the second case is 2^128 - 1, the largest that fits.
  const Case cases[] = {
      {R"([[["a.txt",[3,7]]],"/c",[]])", nullptr},
      {R"({"files":[["a",{"len":1,"modified_ns":340282366920938463463374607431768211455}]],"copies":"/c","copied":[]})",
       nullptr},
      // The array forms hold exactly their elements.
      {R"([[],"/c"])", "invalid length 2, expected struct Before with 3 elements"},
      {R"([[],"/c",[],1])", "invalid length 4, expected fewer elements in array"},
      {R"([[["a",[3]]],"/c",[]])", "invalid length 1, expected struct Seen with 2 elements"},
      {R"([[["a",[3,7,9]]],"/c",[]])", "invalid length 3, expected fewer elements in array"},
      {R"([[["a"]],"/c",[]])", "invalid length 1, expected a tuple of size 2"},
      // A key given twice is refused, at any depth, even with the same value.
      {R"({"files":[],"copies":"/c","copied":[],"copies":"/c"})", "duplicate field `copies`"},
      {R"({"files":[["a",{"len":1,"len":1,"modified_ns":0}]],"copies":"/c","copied":[]})", "duplicate field `len`"},
      {R"({"files":[],"copies":"/c"})", "missing field `copied`"},
      {R"({"files":[],"later":{"x":1},"copies":"/c","copied":[]})", nullptr},  // an unknown key is skipped
      {R"([[["a",[3,7],1]],"/c",[]])", "invalid length 3, expected fewer elements in array"},
      {R"([[["a",[-1,7]]],"/c",[]])", "invalid value: integer `-1`, expected u64"},
      {R"("x")", "invalid type: string \"x\", expected struct Before"},
      {R"([[["a","x"]],"/c",[]])", "invalid type: string \"x\", expected struct Seen"},
      // Past 128 bits a time is a float, which no time is.
      {R"([[["a",[1,340282366920938463463374607431768211456]]],"/c",[]])",
       "invalid type: floating point `340282366920938500000000000000000000000.0`, expected u128"},
      {R"([[["a",[1,-1]]],"/c",[]])", "invalid value: integer `-1`, expected u128"},
  };
  for (const auto& c : cases) {
    auto read = folder_before_read_text(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(read) << c.text << ": " << read.error();
    } else {
      // Stops the test if the text was read after all, because error() may only be called when
      // there is no value.
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error(), c.error) << c.text;
    }
  }
  // `copied` is a set, so unlike a repeated key, a repeated path is accepted and kept once.
  EXPECT_EQ(folder_before_read_text(R"([[["a.txt",[3,7]]],"/c",["a.txt","a.txt"]])")->copied,
            std::set<std::string>{"a.txt"});
  // All 128 bits set is 2^128 - 1; reading it through a float would have lost the low digits.
  EXPECT_EQ(folder_before_read_text(cases[1].text)->files[0].second.modified_ns, ~JsonU128{0});
}

}  // namespace
}  // namespace qiv::files
