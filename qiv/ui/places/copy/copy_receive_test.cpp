/*
 * Runs apply_received_copy end to end against a real store and temporary folders. The fixture
 * packs files from an origin folder into a stream, and each test applies that stream to the place
 * folder, then checks the files, the stored manifest, the epoch and the receipt. The epoch a test
 * packs with must match the stored one for the apply to succeed. The keep hook collects the paths
 * handed to it, so a test can tell which old files were offered for keeping before they were
 * replaced or deleted.
 */
#include "qiv/ui/places/copy/copy_receive.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "qiv/store/records.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/places/copy/copy_paths.hpp"
#include "qiv/ui/places/copy/copy_scan.hpp"

namespace qiv::ui {
namespace {

constexpr std::string_view kKey = "rt-a:p-1";

class CopyReceive : public ::testing::Test {
 protected:
  // The store opens in its own temporary folder, so every test starts with no manifest, an epoch
  // that reads 0 and no receipts. A failed ASSERT here stops the test body from running on a null
  // store_.
  void SetUp() override {
    auto opened = store::store_open(home_.path());
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = *opened;
  }

  // A pack of the origin's listed files, its manifest, and the stream file
  // it lies in.
  ReceivedCopy pack(const std::vector<std::string>& files, const std::vector<std::string>& deleted,
                    std::uint64_t epoch, bool with_git = false) {
    // The stream name is fixed, so a second pack in one test writes to the same path. That works
    // because an apply removes its stream.
    const auto stream = uploads_ / "copy-0123456789.tar";
    std::filesystem::create_directories(uploads_.path());
    auto built = build_copy_pack(origin_.path(), files, deleted, with_git, stream);
    EXPECT_TRUE(built) << built.error().message;
    // The manifest is built from `files` alone, so `.git` content packed through with_git has no
    // entry in it.
    auto manifest = manifest_of_paths(origin_.path(), files);
    EXPECT_TRUE(manifest);
    sent_ = *manifest;
    // The result holds a pointer to sent_, not a copy: it is valid only while the fixture lives,
    // and the next pack changes what an earlier result points at. With epoch 3 the receipt id
    // reads "rt-a:p-1:3:0123456789".
    return ReceivedCopy{.stream = stream,
                        .folder = place_.path(),
                        .first = with_git,
                        .manifest = &sent_,
                        .copy_key = std::string(kKey),
                        .epoch = epoch,
                        .receipt_id = std::string(kKey) + ":" + std::to_string(epoch) + ":0123456789"};
  }

  // The hook accepts every path, so no apply in these tests fails because an old file could not be
  // kept. It captures the fixture, whose kept_ gathers the paths in call order.
  CopyKeepHook keep() {
    return [this](const std::string& path) -> std::expected<void, std::string> {
      kept_.push_back(path);
      return {};
    };
  }

  qiv::testing::TempDir home_, origin_, place_, uploads_;
  std::shared_ptr<store::Store> store_;
  Manifest sent_;
  std::vector<std::string> kept_;
};

// Covers the whole successful path: one file is overwritten, one is new in a new folder, one is
// deleted, and one in the place is not named by the copy at all.
TEST_F(CopyReceive, AnApplyAtTheCurrentEpochMergesRaisesAndReceiptsAndTheStreamGoes) {
  origin_.write("a.txt", "alpha");
  origin_.write("b/c.txt", "gamma");
  place_.write("a.txt", "old alpha");
  place_.write("gone/x.txt", "x");
  place_.write("unlisted.txt", "stays");
  // The stored manifest already knows gone/x.txt and a path no one touches.
  Manifest agreed;
  agreed.entries["gone/x.txt"] = Entry{1, 0644, "aa", std::nullopt};
  agreed.entries["other.txt"] = Entry{2, 0644, "bb", std::nullopt};
  ASSERT_TRUE(store_put_copy_manifest(agreed, *store_, kKey));
  // The bump writes the given number plus one, so passing 2 stores 3, the epoch the pack below is
  // made at.
  ASSERT_TRUE(store_bump_copy_epoch(*store_, kKey, 2));  // epoch 3

  const auto copy = pack({"a.txt", "b/c.txt"}, {"gone/x.txt"}, 3);
  auto applied = apply_received_copy(*store_, copy, keep());
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(applied->written, (std::vector<std::string>{"a.txt", "b/c.txt"}));
  EXPECT_EQ(applied->deleted, (std::vector<std::string>{"gone/x.txt"}));
  // Only paths that already existed in the place reach the hook: a.txt is overwritten and
  // gone/x.txt deleted, while b/c.txt is new and has nothing to keep.
  EXPECT_EQ(kept_, (std::vector<std::string>{"a.txt", "gone/x.txt"}));
  EXPECT_EQ(qiv::testing::read_file(place_ / "a.txt"), "alpha");
  // The folder goes too, since gone/x.txt was the only thing in it.
  EXPECT_FALSE(std::filesystem::exists(place_ / "gone"));
  EXPECT_FALSE(std::filesystem::exists(copy.stream));

  auto stored = store_get_copy_manifest(*store_, kKey);
  ASSERT_TRUE(stored);
  // The stored manifest must be a merge and not a replacement: other.txt is in neither list of the
  // pack and has to survive, while the deleted path leaves and the two sent paths take the sent
  // entries.
  Manifest expected = agreed;
  expected.entries.erase("gone/x.txt");
  expected.entries["a.txt"] = sent_.entries.at("a.txt");
  expected.entries["b/c.txt"] = sent_.entries.at("b/c.txt");
  EXPECT_EQ(*stored, expected);
  EXPECT_EQ(store_get_copy_epoch(*store_, kKey).value(), 4U);
  auto receipt = store::store_record_get(*store_, kCopyReceiptKind, copy.receipt_id);
  // Two checks in one: the outer value says the store could be read, the inner one that a receipt
  // exists.
  ASSERT_TRUE(receipt && *receipt);
  EXPECT_EQ(print_json(**receipt), print_json(applied->serialize()));
}

// The epoch is compared again at the end of an apply, so a mismatch shows up only after the files
// and the manifest are written. The error therefore does not mean that nothing happened in the
// folder.
TEST_F(CopyReceive, AnEpochThatMovedMeanwhileLeavesTheFilesAndManifestButNoRaiseOrReceipt) {
  origin_.write("a.txt", "alpha");
  // Stores 4 while the pack claims 3, which stands in for another transfer finishing in between.
  ASSERT_TRUE(store_bump_copy_epoch(*store_, kKey, 3));  // epoch 4
  const auto copy = pack({"a.txt"}, {}, 3);
  auto applied = apply_received_copy(*store_, copy, keep());
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message, kCopyChangedDuringApply);
  EXPECT_EQ(qiv::testing::read_file(place_ / "a.txt"), "alpha");
  EXPECT_EQ(store_get_copy_manifest(*store_, kKey).value().entries.count("a.txt"), 1U);
  EXPECT_EQ(store_get_copy_epoch(*store_, kKey).value(), 4U);
  EXPECT_FALSE(store::store_record_get(*store_, kCopyReceiptKind, copy.receipt_id).value());
  EXPECT_FALSE(std::filesystem::exists(copy.stream));
}

TEST_F(CopyReceive, AStreamThatIsNoPackFailsAndIsRemovedWhileAMissingOneIsAnError) {
  // 2048 bytes make four whole 512-byte tar blocks, so the stream fails for its content and not
  // for a broken length.
  const auto stream = uploads_.write("copy-0123456789.tar", std::string(2048, 'x'));
  ReceivedCopy copy{.stream = stream, .folder = place_.path(), .copy_key = std::string(kKey), .receipt_id = "r"};
  auto applied = apply_received_copy(*store_, copy, keep());
  ASSERT_FALSE(applied);
  EXPECT_FALSE(std::filesystem::exists(stream));
  EXPECT_EQ(store_get_copy_epoch(*store_, kKey).value(), 0U);

  // The first apply removed the stream, so the same copy now points at a missing file. The error
  // must name that file.
  auto missing = apply_received_copy(*store_, copy, keep());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find(stream.string()), std::string::npos) << missing.error().message;
}

// `first` from the caller is not enough for `.git`: a copy that has a
// stored manifest already takes none, whatever the caller says.
TEST_F(CopyReceive, GitArrivesOnlyWithAFirstCopyOfAKeyWithoutAManifest) {
  origin_.write("a.txt", "alpha");
  origin_.write(".git/config", "[core]\n");
  struct Case {
    bool stored_manifest;
    bool git_written;
  };
  // The order matters: the first case needs a key without a manifest, and its apply stores one.
  // Both cases pass with_git, so the caller claims a first copy each time.
  for (const Case c : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(c.stored_manifest);
    // Clears what the first case wrote, or the second would find a .git/config that its own apply
    // did not create.
    std::filesystem::remove_all(place_ / ".git");
    if (c.stored_manifest) {
      // An empty manifest is enough to refuse `.git`: what counts is that the record exists, not
      // that it lists a path.
      ASSERT_TRUE(store_put_copy_manifest(Manifest{}, *store_, kKey));
    }
    // Read anew in each round because the first apply raised it; a fixed 0 would make the second
    // one stale.
    const auto epoch = store_get_copy_epoch(*store_, kKey).value();
    const auto copy = pack({"a.txt"}, {}, epoch, true);
    auto applied = apply_received_copy(*store_, copy, keep());
    ASSERT_TRUE(applied) << applied.error().message;
    EXPECT_EQ(std::filesystem::exists(place_ / ".git/config"), c.git_written);
    if (!c.git_written) {
      const std::pair<std::string, std::string> refused{".git/config", std::string(kGitOnlyFirst)};
      EXPECT_NE(std::find(applied->refused.begin(), applied->refused.end(), refused), applied->refused.end());
    }
  }
}

}  // namespace
}  // namespace qiv::ui
