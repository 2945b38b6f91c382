// Windows of a blob: only the window is held, the whole content is checked,
// and what stands in a blob's place is refused without waiting on it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "qiv/core/digest.hpp"
#include "qiv/store/blobs.hpp"
#include "qiv/store/store.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::store {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh store and the path of its blob folder, so that a test can plant files
// there without going through the writer.
class BlobWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store_open(dir_ / "store");
    ASSERT_TRUE(opened.has_value());
    store_ = *opened;
    objects_ = store_->root() / "objects";
    // Some tests put files here before any blob is written; an existing folder is no error.
    fs::create_directories(objects_);
  }

  // Folds a result into one string, "ok <offset>+<bytes>" or the error message, so that one
  // comparison covers success and failure alike.
  std::string text(const std::expected<BlobWindow, StoreError>& r) {
    return r ? "ok " + std::to_string(r->offset) + "+" + std::to_string(r->bytes.size()) : r.error().message;
  }

  qiv::testing::TempDir dir_;
  std::shared_ptr<Store> store_;
  fs::path objects_;
};

TEST_F(BlobWindowTest, AManyWindowReadOfALargeBlobNeverAsksForMoreThanOneWindow) {
  constexpr std::uint64_t kSize = 64ull << 20;
  constexpr std::uint64_t kWindow = 256 << 10;
  std::string bytes(kSize, '\0');
  // The pattern repeats every 251 bytes, a prime that divides no power of two, so the last window
  // differs from one read at the start and a wrong offset shows up.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  auto address = store_write_blob(*store_, bytes);
  ASSERT_TRUE(address) << address.error().message;
  const std::string expected_tail = bytes.substr(kSize - kWindow);
  bytes = std::string();

  std::size_t largest = 0;
  std::uint64_t read_total = 0;
  // Notes the largest single request, and adds up the bytes delivered rather than those asked for.
  const detail::BlobPread counting = [&](int fd, char* out, std::size_t n, std::uint64_t at) -> long {
    largest = std::max(largest, n);
    const long got = static_cast<long>(::pread(fd, out, n, static_cast<off_t>(at)));
    if (got > 0) read_total += static_cast<std::uint64_t>(got);
    return got;
  };
  // The first, a middle and the last window: each checks the whole content.
  for (const std::uint64_t at : {std::uint64_t{0}, kSize / 2, kSize - kWindow}) {
    read_total = 0;
    auto window = detail::read_blob_window(objects_, *address, kSize, at, kWindow, counting);
    ASSERT_TRUE(window) << window.error().message;
    EXPECT_EQ(window->bytes.size(), kWindow);
    EXPECT_EQ(window->total, kSize);
    // The hash pass reads all 67108864 bytes and the window is then read again, adding 262144.
    EXPECT_EQ(read_total, kSize + kWindow);
    if (at == kSize - kWindow) {
      EXPECT_EQ(window->bytes, expected_tail);
    }
  }
  // The hash pass asks for less at a time than this window, so the limit is set by the window's
  // own read.
  EXPECT_LE(largest, kWindow);
}

TEST_F(BlobWindowTest, RefusesAnotherSizeOtherContentALinkAndAFifo) {
  auto address = store_write_blob(*store_, "hello world");
  ASSERT_TRUE(address);
  // The length is cut at the end: 11 - 6 leaves 5 of the 100 bytes asked for. An offset of 99 is
  // pulled back to 11, with nothing left to read.
  EXPECT_EQ(text(store_read_blob_window(*store_, *address, 11, 6, 100)), "ok 6+5");
  EXPECT_EQ(text(store_read_blob_window(*store_, *address, 11, 99, 5)), "ok 11+0");
  EXPECT_EQ(text(store_read_blob_window(*store_, *address, 12, 0, 5)), "io: blob does not match its record");
  EXPECT_EQ(text(store_read_blob_window(*store_, "ABC", 11, 0, 5)),
            "io: blob address must be 64 lower-case hexadecimal digits");

  const std::string other = blake3_hex("other bytes");
  // Both texts are 11 bytes long, so the size check passes and only the digest can tell them
  // apart.
  std::ofstream(objects_ / other, std::ios::binary) << "other byteZ";
  EXPECT_EQ(text(store_read_blob_window(*store_, other, 11, 0, 5)), "io: blob does not match its content address");

  const std::string linked = blake3_hex("linked");
  // The target holds exactly the bytes the address promises, so the refusal can come only from the
  // link itself.
  std::ofstream(dir_ / "target", std::ios::binary) << "linked";
  fs::create_symlink(dir_ / "target", objects_ / linked);
  EXPECT_EQ(text(store_read_blob_window(*store_, linked, 6, 0, 6)), "io: blob is not a regular file");

  // Opening a FIFO for reading would wait for a writer that never comes.
  const std::string piped = blake3_hex("piped");
  // The reader opens without blocking and then looks at the file type, so this returns at once.
  ASSERT_EQ(::mkfifo((objects_ / piped).c_str(), 0600), 0);
  EXPECT_EQ(text(store_read_blob_window(*store_, piped, 5, 0, 5)), "io: blob is not a regular file");
}

}  // namespace
}  // namespace qiv::store
