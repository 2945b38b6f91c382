/*
 * Runs the blob store against real files in a temporary folder: a blob's file under `objects` is
 * inspected, damaged or replaced behind the store's back, and the next read, write or folder pass
 * is checked for its answer. Each test builds its own BlobFixture, so none depends on files
 * another left. expect_error compares the whole message, so the wording of those errors is pinned
 * along with their kind. The last test calls detail::write_blob directly because it has to supply
 * the numbers that temporary names are made from.
 */
#include "qiv/store/blobs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cctype>
#include <iterator>
#include <algorithm>
#include <stop_token>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qiv/core/digest.hpp"
#include "qiv/store/store.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::store {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// `dir` is declared first so that it is destroyed last, after this fixture has let go of the store
// inside it.
struct BlobFixture {
  qiv::testing::TempDir dir;
  std::shared_ptr<Store> store;
  fs::path objects;

  BlobFixture() {
    auto opened = store_open(dir / "store");
    EXPECT_TRUE(opened.has_value());
    store = *opened;
    objects = store->root() / "objects";
  }

  // Truncating leaves no tail of the old bytes when the new ones are shorter, and a name not there
  // yet is created. The stream is a temporary, so it is flushed and closed before the call
  // returns.
  void overwrite(const std::string& address, const std::string& bytes) const {
    std::ofstream(objects / address, std::ios::binary | std::ios::trunc) << bytes;
  }
};

// The `io: ` prefix is expected whatever the kind. A failed ASSERT leaves only this helper; the
// calling test goes on.
void expect_error(const std::expected<std::string, StoreError>& got, StoreErrorKind kind, const std::string& text) {
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, kind);
  EXPECT_EQ(got.error().message, "io: " + text);
}

TEST(Blobs, AddressIsTheBlake3OfTheBytesAsB3sumComputesIt) {
  BlobFixture fx;
  // No bytes, a few bytes, and 20000 bytes, which span 20 BLAKE3 chunks of 1024 and so reach its
  // tree hashing.
  for (const std::string& bytes : {std::string(), std::string("hello\n"), std::string(20000, 'x')}) {
    const fs::path input = fx.dir.write("input", bytes);
    const auto b3sum = qiv::testing::run_program("/usr/bin/b3sum", {"--no-names", input.string()});
    ASSERT_EQ(b3sum.exit_code, 0) << b3sum.err;
    const auto address = store_write_blob(*fx.store, bytes);
    ASSERT_TRUE(address.has_value()) << address.error().message;
    EXPECT_EQ(*address + "\n", b3sum.out);
    EXPECT_EQ(store_read_blob(*fx.store, *address), bytes);
  }
}

TEST(Blobs, SameBytesTwiceLeaveTheFileUntouched) {
  BlobFixture fx;
  const std::string address = *store_write_blob(*fx.store, "content");
  struct stat first {};
  ASSERT_EQ(::stat((fx.objects / address).c_str(), &first), 0);
  ASSERT_EQ(store_write_blob(*fx.store, "content"), address);
  struct stat second {};
  ASSERT_EQ(::stat((fx.objects / address).c_str(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino);  // not replaced by a rename
  // Directory order is unspecified, so this check needs the count below: together they show the
  // blob is the sole entry, with no temporary file left behind.
  EXPECT_EQ(fs::directory_iterator(fx.objects)->path().filename(), address);
  EXPECT_EQ(std::distance(fs::directory_iterator(fx.objects), fs::directory_iterator()), 1);
}

TEST(Blobs, ADamagedBlobIsRefusedOnReadAndRepairedByTheNextWrite) {
  BlobFixture fx;
  const std::string address = *store_write_blob(*fx.store, "abcdef");
  // One byte changed at equal length, a shorter file and a longer one: comparing sizes would miss
  // the first, comparing only the leading bytes the last.
  for (const std::string& damage : {std::string("abcdeX"), std::string("abc"), std::string("abcdefg")}) {
    fx.overwrite(address, damage);
    expect_error(store_read_blob(*fx.store, address), StoreErrorKind::InvalidData,
                 "blob does not match its content address");
    // A file already standing at the address is not enough for the write to skip its work; the
    // damaged content has to be replaced.
    ASSERT_EQ(store_write_blob(*fx.store, "abcdef"), address);
    EXPECT_EQ(store_read_blob(*fx.store, address), "abcdef");
  }
}

// Blobs whose files were damaged in every way a file can be, beside whole
// ones and a temporary file: the pass names the damaged ones alone, by
// address, with why.
TEST(Blobs, ThePassOverTheFolderNamesEachDamagedBlob) {
  BlobFixture fx;
  // The lambda returns a string, so a fatal ASSERT, which returns void, cannot be used in it; a
  // failed write is recorded and yields an empty address.
  const auto put = [&](const std::string& bytes) {
    auto address = store_write_blob(*fx.store, bytes);
    EXPECT_TRUE(address) << address.error().message;
    return address.value_or("");
  };
  const std::string whole = put("kept whole");
  const std::string flipped = put("one byte flips");
  const std::string cut = put("cut off at the end");
  const std::string emptied = put("emptied");
  const std::string linked = put("a link now");
  fx.overwrite(flipped, "One byte flips");
  fx.overwrite(cut, "cut off");
  fx.overwrite(emptied, "");
  // create_symlink fails on an existing path, so the blob's own file goes first. The link's target
  // is an intact blob, yet the link is still reported.
  fs::remove(fx.objects / linked);
  fs::create_symlink(fx.objects / whole, fx.objects / linked);
  fx.overwrite(whole + ".tmp1-1", "half a write");

  auto damaged = store_damaged_blobs(*fx.store);
  ASSERT_TRUE(damaged) << damaged.error().message;
  std::vector<DamagedBlob> expected = {
      {flipped, "blob does not match its content address"},
      {cut, "blob does not match its content address"},
      {emptied, "blob does not match its content address"},
      {linked, "blob is not a regular file"},
  };
  // The comparison depends on order, and the pass is expected to answer sorted by address, which
  // bears no relation to the order of writing.
  std::ranges::sort(expected, {}, &DamagedBlob::address);
  EXPECT_EQ(*damaged, expected);

  // With the stop requested beforehand, the pass answers success with an empty list, although four
  // damaged blobs are still there.
  std::stop_source stopped;
  stopped.request_stop();
  auto none = store_damaged_blobs(*fx.store, stopped.get_token());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(Blobs, LimitedReadRefusesALargerBlob) {
  BlobFixture fx;
  const std::string address = *store_write_blob(*fx.store, "eleven byte");
  // The content is 11 bytes long: a limit of 10 refuses it and 11 lets it through, so the limit is
  // inclusive.
  expect_error(store_read_blob_limited(*fx.store, address, 10), StoreErrorKind::InvalidData,
               "blob exceeds the size limit");
  EXPECT_EQ(store_read_blob_limited(*fx.store, address, 11), "eleven byte");
}

TEST(Blobs, AFolderOrALinkAtThePathIsNotARegularFile) {
  BlobFixture fx;
  const std::string bytes = "named thing";
  // Computed without a write, so that something else can occupy the blob's path first.
  const std::string address = blake3_hex(bytes);
  fs::create_directory(fx.objects / address);
  expect_error(store_write_blob(*fx.store, bytes), StoreErrorKind::InvalidData, "blob is not a regular file");
  expect_error(store_read_blob(*fx.store, address), StoreErrorKind::InvalidData, "blob is not a regular file");
  fs::remove(fx.objects / address);

  // A link to a file holding the right bytes is still refused.
  const fs::path outside = fx.dir.write("outside", bytes);
  fs::create_symlink(outside, fx.objects / address);
  expect_error(store_write_blob(*fx.store, bytes), StoreErrorKind::InvalidData, "blob is not a regular file");
  expect_error(store_read_blob(*fx.store, address), StoreErrorKind::InvalidData, "blob is not a regular file");
}

TEST(Blobs, AMissingBlobIsNotFound) {
  BlobFixture fx;
  // 64 times `a` is a well-formed address, so the answer is NotFound rather than InvalidInput.
  auto got = store_read_blob(*fx.store, std::string(64, 'a'));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, StoreErrorKind::NotFound);
}

TEST(Blobs, AddressesThatAreNot64LowerCaseHexDigitsAreRefusedBeforeAPathIsFormed) {
  BlobFixture fx;
  fx.dir.write("x", "outside");
  const std::string valid = *store_write_blob(*fx.store, "v");
  std::string upper = valid;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Besides wrong lengths, upper case and a non-hex letter, the last case has the right length of
  // 64 but starts with a slash: joining an absolute path with `/` would discard the `objects`
  // folder.
  for (const std::string& address : {std::string("../x"), std::string("../../x"), upper, valid.substr(1),
                                    valid + "0", std::string(), std::string(64, 'g'), "/" + valid.substr(1)}) {
    SCOPED_TRACE(address);
    expect_error(store_read_blob(*fx.store, address), StoreErrorKind::InvalidInput,
                 "blob address must be 64 lower-case hexadecimal digits");
    auto path = store_blob_path(*fx.store, address);
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().kind, StoreErrorKind::InvalidInput);
  }
  EXPECT_EQ(store_blob_path(*fx.store, valid), fx.objects / valid);
}

TEST(Blobs, TakenTemporaryNamesAreSkippedUpTo128) {
  BlobFixture fx;
  const std::string bytes = "temporary";
  const std::string address = blake3_hex(bytes);
  const std::string prefix = address + ".tmp" + std::to_string(::getpid()) + "-";
  // Takes the names numbered 0 to 127, the very ones the counter below hands out first.
  for (int i = 0; i < 128; ++i) std::ofstream(fx.objects / (prefix + std::to_string(i))) << "stale";

  std::uint64_t counter = 0;
  auto next = [&] { return counter++; };
  expect_error(detail::write_blob(fx.objects, bytes, next), StoreErrorKind::Io, "cannot allocate blob temporary file");
  // Exactly 128 names were tried before giving up. The counter keeps its value, so the next write
  // starts at 128.
  EXPECT_EQ(counter, 128U);
  EXPECT_FALSE(fs::exists(fx.objects / address));

  // The 129th name is free: the write goes through and the stale files
  // neither hide nor replace the blob.
  ASSERT_EQ(detail::write_blob(fx.objects, bytes, next), address);
  EXPECT_EQ(store_read_blob(*fx.store, address), bytes);
  EXPECT_EQ(qiv::testing::read_file(fx.objects / (prefix + "0")), "stale");
}

}  // namespace
}  // namespace qiv::store
