// Copy to Cloud into a stand-in runtime that records every upload call.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "app/cloud/cloud_runtime.hpp"
#include "app/cloud/cloud_test_support.hpp"

namespace qiv::app {
namespace {

using namespace cloud_test;

// 1,300,000 bytes are cut at 524288: two full parts end at 1048576 and the last holds the
// remaining 251424. A full part leaves no room beside it, so three upload calls follow the opening
// call, which carries no parts.
TEST_F(CloudCopy, ALargeFileGoesInPartsOfAHalfMebibyteEachInABatchOfItsOwn) {
  write_bytes("big.bin", 1'300'000);
  auto copied = copy();
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, Json({{"id", "p-9"}, {"name", "Site"}}));
  EXPECT_EQ(calls(), (std::vector<std::string>{"upload_project_parts", "upload_project_parts big.bin@0+524288",
                                               "upload_project_parts big.bin@524288+524288",
                                               "upload_project_parts big.bin@1048576+251424",
                                               "upload_project_finish"}));
  EXPECT_EQ(runtime.requests().at(0).header("Authorization"), "Bearer rt-token");
  const Json finish = Json::parse(runtime.requests().back().body);
  EXPECT_EQ(finish["params"]["name"], "Site");
  // The whole list is compared, so an additional progress report between the batches would fail
  // here too. The one progress entry has nothing sent yet: 0 of 1 file and 0 of 1,300,000 bytes.
  EXPECT_EQ(statuses(), (std::vector<Json>{Json{{"phase", "starting"}, {"name", "Site"}},
                                           cloud_copy_progress_status("Site", 0, 0, 1, 1'300'000),
                                           Json{{"phase", "done"}, {"name", "Site"}, {"cloud", *copied}}}));
  EXPECT_FALSE(cloud_copy_running(cloud));
}

// The 250 files hold only 2500 bytes together, so the count of parts closes the first batch, not
// its size: 200 parts, then 50. With the opening and finishing calls that makes four.
TEST_F(CloudCopy, SmallFilesGoTwoHundredPartsABatchAndLinksAndEmptyFoldersStayBehind) {
  // Zero padding makes byte order equal number order. Unpadded, "f99" would sort after "f249" and
  // the checks on the first and last names below would fail.
  for (int i = 0; i < 250; ++i) project.write(fmt::format("f{:03}", i), "0123456789");
  std::filesystem::create_directories(project.path() / "nothing" / "here");
  std::filesystem::create_symlink(project.path() / "f000", project.path() / "link");
  std::filesystem::create_directory_symlink(project.path() / "nothing", project.path() / "dir-link");
  ASSERT_TRUE(copy());
  const auto sent = calls();
  ASSERT_EQ(sent.size(), 4u);
  // A recorded line holds one "@" per part, and no file name here contains one, so counting them
  // counts the parts.
  const auto parts = [](const std::string& line) { return std::count(line.begin(), line.end(), '@'); };
  EXPECT_EQ(parts(sent[1]), 200);
  EXPECT_EQ(parts(sent[2]), 50);
  EXPECT_TRUE(sent[1].starts_with("upload_project_parts f000@0+10 f001@0+10"));
  EXPECT_TRUE(sent[2].ends_with("f249@0+10"));
  // Searching for "link" also finds "dir-link", so one search per batch covers both the file link
  // and the folder link.
  EXPECT_EQ(sent[1].find("link"), std::string::npos);
  EXPECT_EQ(sent[2].find("link"), std::string::npos);
}

// There are no bytes to cut, yet one part at offset 0 must go out. Cutting only while bytes remain
// would leave the file out of the copy.
TEST_F(CloudCopy, AnEmptyFileIsOnePartWithNoData) {
  project.write("empty", "");
  ASSERT_TRUE(copy());
  EXPECT_EQ(calls(), (std::vector<std::string>{"upload_project_parts", "upload_project_parts empty@0+0",
                                               "upload_project_finish"}));
  EXPECT_EQ(Json::parse(runtime.requests().at(1).body)["params"]["parts"],
            Json::parse(R"([{"path":"empty","offset":0,"data":""}])"));
}

// Each limit is tried from both sides: one over is refused, exactly at it passes. The limits are
// inclusive.
TEST_F(CloudCopy, AFolderOverEitherLimitIsRefusedBeforeTheCloudIsAsked) {
  const std::string refused =
      "\u201cSite\u201d is larger than Copy to Cloud takes (1 GB or 50000 files). Folders such as .git or node_modules "
      "count too.";
  {
    // Creates the file and closes it at the end of the block, since resize_file needs an existing
    // file.
    std::ofstream big(project.path() / "huge.bin");
  }
  std::filesystem::resize_file(project.path() / "huge.bin", kCloudCopyMaxBytes + 1);
  EXPECT_EQ(copy(), Copied(std::unexpected(refused)));
  std::filesystem::resize_file(project.path() / "huge.bin", kCloudCopyMaxBytes);
  // At the limit the scan is called directly, because copy() would go on to upload the whole file.
  auto exactly = cloud_copy_scan_folder(project.path(), kCloudCopyMaxFiles, kCloudCopyMaxBytes);
  ASSERT_TRUE(exactly && std::holds_alternative<CloudCopyScan>(*exactly));
  // Left in place, this file would be one too many in the scan at the file limit below.
  std::filesystem::remove(project.path() / "huge.bin");

  std::filesystem::create_directories(project.path() / ".git");
  // The inclusive bound makes one file more than the limit. They are empty, so only their number
  // can cause the refusal.
  for (std::uint64_t i = 0; i <= kCloudCopyMaxFiles; ++i) {
    std::ofstream(project.path() / ".git" / std::to_string(i));
  }
  EXPECT_EQ(copy(), Copied(std::unexpected(refused)));
  EXPECT_EQ(statuses().back(), Json({{"phase", "failed"}, {"name", "Site"}, {"error", refused}}));
  std::filesystem::remove(project.path() / ".git" / "0");
  auto at_limit = cloud_copy_scan_folder(project.path(), kCloudCopyMaxFiles, kCloudCopyMaxBytes);
  ASSERT_TRUE(at_limit && std::holds_alternative<CloudCopyScan>(*at_limit));
  EXPECT_EQ(std::get<CloudCopyScan>(*at_limit).files.size(), kCloudCopyMaxFiles);

  // Checked last, so it covers both refused copies: neither looked up the runtime nor sent it a
  // request.
  EXPECT_EQ(asked("GET", "/v1/runtime"), 0u);
  EXPECT_TRUE(runtime.requests().empty());
}

// Capitals come first in byte order, so "B" precedes "a.txt", which precedes "b/z". Three files of
// 2, 3 and 1 bytes meet the limits of 3 files and 6 bytes exactly, and the link "c" adds nothing
// to either.
TEST_F(CloudCopy, TheScanListsFilesInByteOrderAndRefusesWhatIsNoFolder) {
  project.write("b/z", "1");
  project.write("B", "22");
  project.write("a.txt", "333");
  std::filesystem::create_symlink(project.path() / "b", project.path() / "c");
  auto scanned = cloud_copy_scan_folder(project.path(), 3, 6);
  ASSERT_TRUE(scanned && std::holds_alternative<CloudCopyScan>(*scanned));
  EXPECT_EQ(std::get<CloudCopyScan>(*scanned).files,
            (std::vector<CloudCopyFile>{{"B", 2}, {"a.txt", 3}, {"b/z", 1}}));
  // Each limit is lowered by one in turn while the other still fits, so each refusal has a single
  // cause.
  auto over = cloud_copy_scan_folder(project.path(), 2, 6);
  EXPECT_TRUE(over && std::holds_alternative<CloudCopyTooLarge>(*over));
  over = cloud_copy_scan_folder(project.path(), 3, 5);
  EXPECT_TRUE(over && std::holds_alternative<CloudCopyTooLarge>(*over));
  // "c" leads to a real folder, but a link is refused as the starting point as well.
  EXPECT_EQ(cloud_copy_scan_folder(project.path() / "c", 3, 6).error(), (project.path() / "c").string() + " is not a folder");
  EXPECT_EQ(cloud_copy_scan_folder(project.path() / "a.txt", 3, 6).error(),
            (project.path() / "a.txt").string() + " is not a folder");
}

TEST_F(CloudCopy, AStopDuringTheScanEndsTheCopyOnceTheScanEnds) {
  project.write("a", "1");
  // The hook raises the stop flag through the page's own method, which takes the copy-state lock,
  // so the hook has to run with that lock free.
  seams->copy_scanned = [this] { (void)devirir_cloud_copy_stop(cloud); };
  EXPECT_EQ(copy(), Copied(std::unexpected(std::string(kCloudCopyStopped))));
  // A stop is an error to the caller but has its own phase, "stopped", with no "error" member as
  // "failed" has.
  EXPECT_EQ(statuses(), (std::vector<Json>{Json{{"phase", "starting"}, {"name", "Site"}},
                                           Json{{"phase", "stopped"}, {"name", "Site"}}}));
  EXPECT_EQ(asked("GET", "/v1/runtime"), 0u);
  EXPECT_FALSE(cloud_copy_running(cloud));
  // Without this the next copy would be stopped by the same hook.
  seams->copy_scanned = nullptr;
  EXPECT_TRUE(copy());  // the stop was that copy's alone
}

TEST_F(CloudCopy, ASecondCopyWhileOneRunsIsRefusedAndTheFirstGoesOn) {
  project.write("a", "1");
  std::optional<std::expected<Json, std::string>> second;
  seams->copy_scanned = [this, &second] {
    // Starts the second copy from inside the first, so the overlap doesn't depend on timing. The
    // guard keeps the first answer should the hook run again.
    if (!second) second = cloud_copy_project(cloud, hub.get(), "Other", project.path());
  };
  auto first = copy();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, Copied(std::unexpected(std::string(kCloudCopyRunning))));
  ASSERT_TRUE(first) << first.error();
  // A status from the refused copy would carry the name "Other", so this also shows that it
  // reported nothing.
  for (const auto& status : statuses()) EXPECT_EQ(status["name"], "Site");
}

TEST_F(CloudCopy, ARefusedTokenFailsAfterOneAttemptAndTheUploadIsCancelled) {
  project.write("a", "1");
  refuse = true;
  ::testing::internal::CaptureStderr();
  auto copied = copy();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The same reason appears twice: wrapped in a sentence for the page, and bare after the
  // program's prefix on standard error.
  const std::string why = "the QIV runtime at " + runtime.url("") + " refused the access token";
  EXPECT_EQ(copied, Copied(std::unexpected("The copy stopped: " + why + ". Try again in a moment.")));
  // A single parts call shows there was no second attempt. The cancel call is still made after the
  // refusal.
  EXPECT_EQ(calls(), (std::vector<std::string>{"upload_project_parts", "upload_project_cancel"}));
  EXPECT_EQ(err, "qiv-desktop: copy to cloud: " + why + "\n");
  EXPECT_EQ(statuses().back()["phase"], "failed");
}


}  // namespace
}  // namespace qiv::app
