/*
 * Drives the owned-file functions against real files in temporary folders and checks three things:
 * the outcome, the error kind and text, and what is left on disk. Most refusals are set up by
 * planting something at a path first, calling the function, then looking at the planted thing
 * again, since a refusal must also leave it unchanged. Modes are compared bit for bit, with the
 * process umask set where the result might depend on it. The lock tests let go of a lock by moving
 * it into a short inner block, and hold the order of threads fixed with a promise and a count of
 * waiters.
 */
#include "qiv/core/owned_file.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "qiv/testing/eventually.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using qiv::testing::TempDir;

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// but keeps the set-id and sticky bits, so comparing with 0700 or 0600 also proves those are
// clear.
mode_t mode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the umask for one test and puts the old one back.
class UmaskScope {
 public:
  // umask() sets the new mask and returns the old one in one call. The mask belongs to the whole
  // process, so files made by any thread are affected while this object lives.
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

struct HostileCase {
  const char* name;
  // Gets the folder as well as the path, so a link's target can be placed beside the link. It
  // returns void because gtest's ASSERT macros need that; a failed one leaves only this function,
  // not the test.
  std::function<void(const TempDir&, const fs::path&)> plant;  // puts something at the path
  // Expected from open_owned_file and read_owned_file alike.
  FileErrorKind kind;
  // A part of the message, searched for and not compared whole.
  const char* says;
};

// What may sit where a file of ours belongs: each is refused at once, with
// the path in the message, and nothing behind it is touched.
const HostileCase kHostile[] = {
    {"link to a file",
     [](const TempDir& dir, const fs::path& at) { fs::create_symlink(dir.write("target", "keep"), at); },
     FileErrorKind::refused, "a symbolic link"},
    {"link to /dev/zero", [](const TempDir&, const fs::path& at) { fs::create_symlink("/dev/zero", at); },
     FileErrorKind::refused, "a symbolic link"},
    {"dangling link", [](const TempDir& dir, const fs::path& at) { fs::create_symlink(dir / "nowhere", at); },
     FileErrorKind::refused, "a symbolic link"},
    {"FIFO", [](const TempDir&, const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
     FileErrorKind::refused, "a FIFO"},
    {"folder", [](const TempDir&, const fs::path& at) { fs::create_directory(at); }, FileErrorKind::refused,
     "a folder"},
    {"large file",
     [](const TempDir&, const fs::path& at) {
       // The temporary stream closes at the end of this statement, so the byte is written before
       // the resize. The file then ends one byte past the cap, at 1048577.
       std::ofstream(at).put('x');
       fs::resize_file(at, kSettingsFileMaxBytes + 1);
     },
     FileErrorKind::too_large, "larger than 1048576 bytes"},
};

// The access decides which check catches a case. A FIFO opened for reading opens at once and is
// refused by fstat, while for append the open itself fails with ENXIO and lstat then tells what is
// there. A folder likewise opens for reading but gives EISDIR for writing. The caller must see the
// same error on both ways.
TEST(OwnedFile, HostileFilesAreRefusedForEveryAccessAndLeftAlone) {
  const FileAccess accesses[] = {FileAccess::read, FileAccess::read_write, FileAccess::append};
  for (const auto& c : kHostile) {
    for (const FileAccess access : accesses) {
      for (const bool create : {false, true}) {
        // A new folder for each combination, because planting needs the name to be free.
        TempDir dir;
        const fs::path at = dir / "settings.json";
        c.plant(dir, at);
        auto opened = open_owned_file(at, {.access = access, .create = create, .max_bytes = kSettingsFileMaxBytes});
        ASSERT_FALSE(opened) << c.name;
        EXPECT_EQ(opened.error().kind, c.kind) << c.name;
        EXPECT_NE(opened.error().message.find(at.string()), std::string::npos) << opened.error().message;
        EXPECT_NE(opened.error().message.find(c.says), std::string::npos) << opened.error().message;
        if (fs::exists(dir / "target")) {
          EXPECT_EQ(qiv::testing::read_file(dir / "target"), "keep") << c.name;
        }
        // With create set, a plain O_CREAT would make the dangling link's target. The exclusive
        // open fails with EEXIST instead, and the second open has no O_CREAT.
        EXPECT_FALSE(fs::exists(dir / "nowhere")) << c.name;
      }
    }
    TempDir dir;
    const fs::path at = dir / "settings.json";
    c.plant(dir, at);
    auto read = read_owned_file(at, kSettingsFileMaxBytes);
    // A missing file reads as a success holding nullopt, so this also shows that a dangling link
    // is not taken for a missing file.
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().kind, c.kind) << c.name;
  }
}

TEST(OwnedFile, ReadGivesTheTextWithoutAByteOrderMark) {
  TempDir dir;
  struct Case {
    const char* bytes;
    const char* text;
  };
  // The mark is dropped only at the start: the three bytes alone give an empty text, while the
  // same bytes after "a" stay.
  const Case cases[] = {{"{}", "{}"}, {"\xEF\xBB\xBF{}", "{}"}, {"\xEF\xBB\xBF", ""}, {"", ""}, {"a\xEF\xBB\xBF", "a\xEF\xBB\xBF"}};
  for (const auto& c : cases) {
    auto read = read_owned_file(dir.write("f", c.bytes), kSettingsFileMaxBytes);
    // Two levels are checked: the read succeeded, and the file exists. An empty file passes both
    // and gives "", unlike a missing one.
    ASSERT_TRUE(read && *read) << c.bytes;
    EXPECT_EQ(**read, c.text);
  }
  auto missing = read_owned_file(dir / "missing", kSettingsFileMaxBytes);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // Exactly at the cap is still a settings file.
  fs::resize_file(dir.write("cap", ""), kSettingsFileMaxBytes);
  // Both size checks use "greater than", so 1048576 bytes pass and one more would not.
  EXPECT_TRUE(read_owned_file(dir / "cap", kSettingsFileMaxBytes));
}

TEST(OwnedFile, CreatedFilesAndFoldersArePrivateUnderAnyUmask) {
  // Mask 0 takes no bits away, so there the private modes must come from the code alone.
  for (const mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}}) {
    UmaskScope umask(mask);
    TempDir dir;
    ASSERT_TRUE(make_private_folder(dir / "a/b/home"));
    EXPECT_EQ(mode_of(dir / "a"), 0700u);
    EXPECT_EQ(mode_of(dir / "a/b/home"), 0700u);
    EXPECT_FALSE(folder_open_to_others(dir / "a/b/home"));

    auto opened = open_owned_file(dir / "a/b/home/qiv.log", {.access = FileAccess::append, .create = true, .max_bytes = std::nullopt});
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(mode_of(dir / "a/b/home/qiv.log"), 0600u);

    ASSERT_TRUE(write_file_whole(dir / "a/b/home/devirir.json", "{}"));
    EXPECT_EQ(mode_of(dir / "a/b/home/devirir.json"), 0600u);
    auto lock = FileLock::acquire(lock_path_for(dir / "a/b/home/devirir.json"));
    ASSERT_TRUE(lock) << lock.error().message;
    EXPECT_EQ(mode_of(dir / "a/b/home/devirir.json.lock"), 0600u);
  }
}

TEST(OwnedFile, AnExistingWideFolderIsLeftAsItIs) {
  TempDir dir;
  fs::create_directory(dir / "home");
  ::chmod((dir / "home").c_str(), 0755);
  // The existing folder is found by lstat and accepted before any chmod is reached.
  ASSERT_TRUE(make_private_folder(dir / "home"));
  EXPECT_EQ(mode_of(dir / "home"), 0755u);
  EXPECT_TRUE(folder_open_to_others(dir / "home"));

  dir.write("file", "x");
  auto not_folder = make_private_folder(dir / "file");
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error().kind, FileErrorKind::refused);
}

// A folder taken as private is ours alone: a wide one is closed or refused as
// asked, and a link, a file or a folder of another user is refused and kept.
TEST(OwnedFile, ATakenPrivateFolderIsClosedOrRefusedAndNeverFollowed) {
  UmaskScope umask(022);
  TempDir dir;
  // The parents come from make_private_folder and the last folder from take_private_folder's own
  // mkdir. The new folder then passes the same checks as one found there, so even refuse accepts
  // it.
  ASSERT_TRUE(take_private_folder(dir / "a/b/new", OpenFolder::refuse));
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a/b/new"), 0700u);

  fs::create_directory(dir / "wide");
  ::chmod((dir / "wide").c_str(), 0755);
  auto refused = take_private_folder(dir / "wide", OpenFolder::refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FileErrorKind::refused);
  // The mode is printed in octal without a leading zero, so 0755 reads as 755.
  EXPECT_EQ(refused.error().message, (dir / "wide").string() + " is open to other users (mode 755); it is left as it is");
  EXPECT_EQ(mode_of(dir / "wide"), 0755u);
  ASSERT_TRUE(take_private_folder(dir / "wide", OpenFolder::close));
  EXPECT_EQ(mode_of(dir / "wide"), 0700u);

  fs::create_directory(dir / "elsewhere");
  ::chmod((dir / "elsewhere").c_str(), 0755);
  // The target is left wide on purpose: had close followed the link, its chmod would turn 0755
  // into 0700, which the check at the end would show.
  fs::create_directory_symlink(dir / "elsewhere", dir / "linked");
  dir.write("file", "x");
  struct Case {
    const char* name;
    std::string error;
  };
  const Case cases[] = {
      {"linked", (dir / "linked").string() + " is a link; it is left as it is"},
      {"file", (dir / "file").string() + " is not a folder"},
  };
  for (const auto& c : cases) {
    // The link and type checks come before the open argument is looked at, so both values give the
    // same text.
    for (const OpenFolder open : {OpenFolder::refuse, OpenFolder::close}) {
      auto taken = take_private_folder(dir / c.name, open);
      ASSERT_FALSE(taken) << c.name;
      EXPECT_EQ(taken.error().kind, FileErrorKind::refused);
      EXPECT_EQ(taken.error().message, c.error);
    }
  }
  EXPECT_EQ(mode_of(dir / "elsewhere"), 0755u);
  EXPECT_TRUE(fs::is_symlink(dir / "linked"));
}

TEST(WriteFileWhole, ReplacesTheFileAndSweepsOnlyStaleTemporaries) {
  TempDir dir;
  const fs::path path = dir.write("devirir.json", "old");
  const fs::path stale = dir.write("devirir.json.4242-0.tmp", "left by a killed writer");
  const fs::path fresh = dir.write("devirir.json.4243-0.tmp", "a writer at work");
  // As old as the stale one, but its name does not begin with "devirir.json.", so the sweep passes
  // it by.
  const fs::path other = dir.write("access.json.4242-0.tmp", "another file's");
  // Only files older than kStaleTemporaryAge are swept; the extra minute puts these clearly past
  // it.
  const auto long_ago = fs::file_time_type::clock::now() - kStaleTemporaryAge - std::chrono::minutes(1);
  fs::last_write_time(stale, long_ago);
  fs::last_write_time(other, long_ago);

  ASSERT_TRUE(write_file_whole(path, "new"));
  EXPECT_EQ(qiv::testing::read_file(path), "new");
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(other));
}

TEST(WriteFileWhole, RefusesALinkOrFifoAndLeavesIt) {
  TempDir dir;
  const fs::path target = dir.write("target", "keep");
  fs::create_symlink(target, dir / "link.json");
  // The target is looked at before a temporary file is written, so a refusal has nothing to clean
  // up.
  auto linked = write_file_whole(dir / "link.json", "new");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, FileErrorKind::refused);
  EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
  EXPECT_EQ(qiv::testing::read_file(target), "keep");

  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  auto fifo = write_file_whole(dir / "fifo.json", "new");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().kind, FileErrorKind::refused);

  // Nothing half-written stays behind.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
  }
}

TEST(FileLock, WaitsABoundedTimeThenNamesTheFile) {
  TempDir dir;
  const fs::path lock_file = lock_path_for(dir / "devirir.json");
  auto held = FileLock::acquire(lock_file);
  ASSERT_TRUE(held);

  // The holder is in this same process, so this waits in the process's own line and gives up
  // there, without reaching flock.
  auto busy = FileLock::acquire(lock_file, {}, std::chrono::milliseconds(20));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, FileErrorKind::busy);
  EXPECT_NE(busy.error().message.find(lock_file.string()), std::string::npos) << busy.error().message;

  std::stop_source stop;
  stop.request_stop();
  // The long wait makes the stop request the only quick way out.
  auto cancelled = FileLock::acquire(lock_file, stop.get_token(), std::chrono::hours(1));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, FileErrorKind::cancelled);

  // Free again once the holder lets go.
  { auto moved = std::move(*held); }
  // A wait of zero still takes a free lock: both the line and the flock are tried once before the
  // deadline is looked at.
  EXPECT_TRUE(FileLock::acquire(lock_file, {}, std::chrono::milliseconds(0)));
}

// flock is not fair between threads: one that lets go and takes the lock
// again at once could starve another forever. Threads queue in arrival order.
TEST(FileLock, ThreadsOfOneProcessTakeTheLockInArrivalOrder) {
  TempDir dir;
  const fs::path lock_file = lock_path_for(dir / "devirir.json");
  auto first = FileLock::acquire(lock_file);
  ASSERT_TRUE(first);

  std::promise<void> let_go;
  // A plain bool is enough, as it is read only after join().
  bool second_got_it = false;
  std::thread waiter([&] {
    auto second = FileLock::acquire(lock_file, {}, std::chrono::hours(1));
    second_got_it = second.has_value();
    // Keeps the second lock alive until the main thread has made its checks.
    let_go.get_future().wait();
  });
  // The lock must not be let go before the waiter stands in line, or the main thread could take it
  // again first and the order would prove nothing.
  qiv::testing::until([&] { return FileLock::waiting(lock_file) > 0; });

  { auto released = std::move(*first); }
  auto again = FileLock::acquire(lock_file, {}, std::chrono::milliseconds(0));
  ASSERT_FALSE(again) << "taken again past a thread that waited first";
  EXPECT_EQ(again.error().kind, FileErrorKind::busy);
  // The wording tells where it failed: in the line of this process's threads, not at the flock,
  // which would name another process.
  EXPECT_EQ(again.error().message,
            "another writer of this program holds the lock " + lock_file.string() + "; gave up after 0 ms");
  let_go.set_value();
  waiter.join();
  EXPECT_TRUE(second_got_it);
  // With no holder or waiter left the line itself has expired, which counts as zero.
  EXPECT_EQ(FileLock::waiting(lock_file), 0u);
  EXPECT_TRUE(FileLock::acquire(lock_file, {}, std::chrono::milliseconds(0)));
}

TEST(FileLock, ALinkedLockFileIsRefusedAndItsTargetKept) {
  TempDir dir;
  const fs::path target = dir.write("target", "keep");
  fs::create_symlink(target, dir / "devirir.json.lock");
  // The lock file is opened by the same rules as other owned files, so the link is refused before
  // any waiting starts.
  auto lock = FileLock::acquire(dir / "devirir.json.lock");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind, FileErrorKind::refused);
  EXPECT_EQ(qiv::testing::read_file(target), "keep");
}

TEST(SetFileAside, MovesTheFileToTheFirstFreeName) {
  TempDir dir;
  dir.write("devirir.json.bad-1", "earlier");
  const fs::path path = dir.write("devirir.json", "not json");
  auto aside = set_file_aside(path);
  ASSERT_TRUE(aside) << aside.error().message;
  // The rename refuses to replace an existing name, so bad-1 gives EEXIST and the loop goes on to
  // 2.
  EXPECT_EQ(*aside, dir / "devirir.json.bad-2");
  EXPECT_EQ(qiv::testing::read_file(*aside), "not json");
  EXPECT_EQ(qiv::testing::read_file(dir / "devirir.json.bad-1"), "earlier");
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace qiv
