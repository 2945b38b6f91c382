/*
 * Checks sweep_uploads on real files whose write times are set by hand, on both sides of the
 * one-day limit, and on a root that has no uploads folder.
 */
#include "qiv/ui/host/housekeeping.hpp"

#include <gtest/gtest.h>

#include "qiv/testing/temp_dir.hpp"

namespace qiv::ui {
namespace {

namespace fs = std::filesystem;

TEST(SweepUploads, RemovesEntriesOlderThanADayAndNothingElse) {
  qiv::testing::TempDir dir;
  // One clock reading serves both the ages and the sweep; a later reading would make the entry
  // that is exactly a day old too old.
  const auto now = fs::file_time_type::clock::now();
  struct Case {
    const char* name;
    std::chrono::seconds age;
    bool folder;
    bool stays;
  };
  const Case cases[] = {{"older", std::chrono::seconds(86'401), false, false},
                        {"younger", std::chrono::seconds(86'399), false, true},
                        {"exactly", std::chrono::seconds(86'400), false, true},
                        {"future", std::chrono::seconds(-3'600), false, true},
                        {"old-folder", std::chrono::seconds(200'000), true, false}};
  for (const Case& c : cases) {
    // For a folder, two parent_path steps lead from uploads/old-folder/inner/part back to
    // uploads/old-folder, the entry whose time the sweep reads.
    const fs::path path = c.folder ? dir.write(std::string("uploads/") + c.name + "/inner/part", "x").parent_path().parent_path()
                                   : dir.write(std::string("uploads/") + c.name, "x");
    fs::last_write_time(path, now - c.age);
  }
  sweep_uploads(dir.path(), now);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(dir / "uploads" / c.name), c.stays) << c.name;
}

TEST(SweepUploads, AMissingFolderIsNoFault) {
  qiv::testing::TempDir dir;
  sweep_uploads(dir.path());
  EXPECT_FALSE(fs::exists(dir / "uploads"));
}

}  // namespace
}  // namespace qiv::ui
