#include "qiv/ui/copy/copy_scan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qiv/core/digest.hpp"
#include "qiv/core/json.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::ui {
namespace {

TEST(CopyScan, FilesLinksAndWhatHasNoEntry) {
  testing::TempDir dir;
  dir.write("a.txt", "hello");
  dir.write("ro.txt", "fixed");
  std::filesystem::permissions(dir / "ro.txt", std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
  dir.write("sub/.keep", "");
  dir.write("plain", "p");
  std::filesystem::create_symlink("a.txt", dir / "link");
  std::filesystem::create_symlink("/etc/passwd", dir / "far");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);

  const std::vector<std::string> paths = {"a.txt", "ro.txt", "sub", "link", "far", "missing", "plain/x", ".git/config"};
  auto manifest = manifest_of_paths(dir.path(), paths);
  ASSERT_TRUE(manifest) << manifest.error().message;
  Json expected = Json::object();
  expected["entries"]["a.txt"] = {{"size", 5}, {"mode", 420}, {"sha256", sha256_hex("hello")}, {"link", nullptr}};
  expected["entries"]["far"] = {{"size", 0}, {"mode", 0}, {"sha256", sha256_hex("/etc/passwd")}, {"link", "/etc/passwd"}};
  expected["entries"]["link"] = {{"size", 0}, {"mode", 0}, {"sha256", sha256_hex("a.txt")}, {"link", "a.txt"}};
  expected["entries"]["ro.txt"] = {{"size", 5}, {"mode", 292}, {"sha256", sha256_hex("fixed")}, {"link", nullptr}};
  EXPECT_EQ(print_json(manifest->serialize()), print_json(expected));

  // A pipe is refused at once rather than waited on.
  auto fifo = scan_copy_entry(dir.path(), "fifo");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message, "`fifo`: not a file or a link");

  auto odd = manifest_of_paths(dir.path(), std::vector<std::string>{"a/../b"});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message, "`a/../b`: the path leads out of the folder (`..`)");
}

TEST(CopyScan, AFileUnderALinkedFolderIsNotReadThroughTheLink) {
  testing::TempDir dir;
  testing::TempDir outside;
  outside.write("secret.txt", "s");
  std::filesystem::create_directory_symlink(outside.path(), dir / "out");
  auto entry = scan_copy_entry(dir.path(), "out/secret.txt");
  ASSERT_TRUE(entry) << entry.error().message;
  EXPECT_FALSE(*entry);
}

}  // namespace
}  // namespace qiv::ui
