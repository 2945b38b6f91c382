// Picture names resolved beneath a real project folder.
#include "qiv/ui/chat/pictures.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "qiv/ui/error_test_support.hpp"

#include "qiv/testing/temp_dir.hpp"

namespace qiv::ui {
namespace {

TEST(Pictures, OnlyStringItemsName) {
  EXPECT_EQ(picture_names(Json::parse(R"(["a.png", 3, null, "b.png"])")), (std::vector<std::string>{"a.png", "b.png"}));
  EXPECT_TRUE(picture_names(Json("a.png")).empty());
}

TEST(Pictures, NamesLeavingTheProjectFolderAreRefused) {
  qiv::testing::TempDir dir;
  const auto folder = dir.path() / "project";
  std::filesystem::create_directories(folder / "shots");
  std::ofstream(folder / "shots" / "a.png") << "png";
  std::ofstream(dir.path() / "secret.txt") << "secret";
  std::filesystem::create_symlink(dir.path() / "secret.txt", folder / "link.png");
  std::filesystem::create_directory_symlink(dir.path(), folder / "up");

  const auto inside = resolve_picture_paths(folder, {"shots/a.png", (folder / "shots" / "a.png").string(), "shots/../shots/a.png"});
  ASSERT_TRUE(inside) << inside.error();
  for (const auto& p : *inside) EXPECT_EQ(p, std::filesystem::canonical(folder / "shots" / "a.png"));

  for (const std::string& name : std::vector<std::string>{"../secret.txt", (dir.path() / "secret.txt").string(), "link.png", "up/secret.txt", "/etc/passwd"}) {
    auto refused = resolve_picture_paths(folder, {"shots/a.png", name});
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), "`" + name + "` is outside the project folder");
  }
}

}  // namespace
}  // namespace qiv::ui
