// Pictures read beneath a real project folder.
#include "qiv/ui/chat/pictures.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "qiv/ui/error_test_support.hpp"

#include "qiv/testing/temp_dir.hpp"

namespace qiv::ui {
namespace {

TEST(Pictures, OnlyStringItemsName) {
  EXPECT_EQ(picture_names(Json::parse(R"(["a.png", 3, null, "b.png"])")), (std::vector<std::string>{"a.png", "b.png"}));
  // A bare string is not an array, so it names nothing.
  EXPECT_TRUE(picture_names(Json("a.png")).empty());
}

TEST(Pictures, NamesLeavingTheProjectFolderAreRefused) {
  qiv::testing::TempDir dir;
  const auto folder = dir.path() / "project";
  // Only the eight signature bytes are real PNG; the text after them is no image data, yet
  // image/png is expected below.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "shot";
  std::filesystem::create_directories(folder / "shots");
  std::ofstream(folder / "shots" / "a.png") << png;
  std::ofstream(dir.path() / "secret.png") << png;
  // Neither link's name holds "..", so only following the link shows that it leads out of the
  // folder.
  std::filesystem::create_symlink(dir.path() / "secret.png", folder / "link.png");
  std::filesystem::create_directory_symlink(dir.path(), folder / "up");

  // Two spellings of one file give two entries, neither merged nor normalised.
  const auto inside = read_pictures(folder, {"shots/a.png", "./shots/a.png"});
  ASSERT_TRUE(inside) << inside.error();
  ASSERT_EQ(inside->size(), 2u);
  EXPECT_EQ((*inside)[1].name, "./shots/a.png");
  EXPECT_EQ((*inside)[1].media_type, "image/png");
  EXPECT_EQ(*(*inside)[1].bytes, png);

  const std::string absolute = (dir.path() / "secret.png").string();
  struct Case {
    std::string name;
    std::string error;
  };
  // The first three are refused for their spelling: `shots/../shots/a.png` would end at a file
  // inside the folder, but its ".." is enough. The last two look relative and fail through a link,
  // with the shorter message.
  const Case cases[] = {
      {"../secret.png", "`../secret.png` is outside the project folder; use a path relative to it"},
      {"shots/../shots/a.png", "`shots/../shots/a.png` is outside the project folder; use a path relative to it"},
      {absolute, "`" + absolute + "` is outside the project folder; use a path relative to it"},
      {"link.png", "`link.png` is outside the project folder"},
      {"up/secret.png", "`up/secret.png` is outside the project folder"},
  };
  for (const auto& c : cases) {
    // The readable picture comes first to show that a later bad name still refuses the whole list.
    auto refused = read_pictures(folder, {"shots/a.png", c.name});
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), c.error);
  }
}

}  // namespace
}  // namespace qiv::ui
