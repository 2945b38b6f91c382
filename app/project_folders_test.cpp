/*
 * Checks the naming rules, the search order for the Documents folder and the all-or-nothing move.
 * The naming cases run from tables; the other tests work on real files in a temporary folder, and
 * the Documents test replaces the environment with a map. Within a test the steps build on each
 * other, so their order matters.
 */
#include "app/project_folders.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

#include "qiv/testing/temp_dir.hpp"

namespace qiv::app {
namespace {

TEST(ProjectFolders, NamesFollowTheStrictestRules) {
  // The control character case is split into two literals because "\x01b" would be read as the
  // single hex escape 0x1B.
  const struct {
    const char* text;
    const char* safe;
  } safe_cases[] = {
      {"a:b", "a-b"},
      {"report. ", "report"},
      {"nul", "_nul"},
      {"com1.txt", "_com1.txt"},
      {"CONOUT$", "_CONOUT$"},
      {"LPT0", "LPT0"},
      {"  ", "untitled"},
      {"a\x01"
       "b",
       "a-b"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& c : safe_cases) EXPECT_EQ(safe_file_name(c.text), c.safe) << c.text;

  const struct {
    const char* name;
    // "Default" keeps its name because the comparison with "default" is case-sensitive.
    const char* folder;
  } folder_cases[] = {{"", "My project"},     {"...", "My project"},     {" . ", "My project"},
                      {"Default", "Default"}, {"default", "My project"}, {" .Tax 2025. ", "Tax 2025"}};
  for (const auto& c : folder_cases) EXPECT_EQ(project_folder_name(c.name), c.folder) << c.name;

  EXPECT_EQ(windows_name_problem("aux.txt"), "that name is reserved by Windows");
  EXPECT_EQ(windows_name_problem("a "), "names cannot end with a dot or a space");
  EXPECT_EQ(windows_name_problem("con .txt"), std::nullopt);
  EXPECT_EQ(windows_name_problem(".."), "a name is needed");
  EXPECT_EQ(windows_name_problem("a|b"), R"(names cannot hold < > : " / \ | ? * or control characters)");
}

TEST(ProjectFolders, FindTheDocumentsFolder) {
  qiv::testing::TempDir dir;
  std::map<std::string, std::string> vars;
  // Captures the map by reference, so each variable set below takes effect at the next
  // documents_folder call.
  auto env = [&](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::nullopt : std::optional(it->second);
  };
  EXPECT_EQ(documents_folder(env), std::nullopt) << "no home";
  vars["HOME"] = dir.path().string();
  EXPECT_EQ(documents_folder(env), dir / "Documents");
  dir.write(".config/user-dirs.dirs", "# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
  EXPECT_EQ(documents_folder(env), dir / "Docs");
  // The file from the previous step is still there, which shows that the variable wins over it.
  vars["XDG_DOCUMENTS_DIR"] = "/srv/papers";
  EXPECT_EQ(documents_folder(env), std::filesystem::path("/srv/papers"));
}

TEST(ProjectFolders, MoveAllOrNothing) {
  qiv::testing::TempDir dir;
  dir.write("old/a.txt", "a");
  dir.write("old/sub/b.txt", "b");
  auto moved = move_folder_contents(dir / "old", dir / "new/deep");
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, dir / "new/deep");
  EXPECT_TRUE(std::filesystem::exists(dir / "new/deep/sub/b.txt"));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "old"));

  dir.write("clash/a.txt", "mine");
  dir.write("clash/c.txt", "c");
  // "new/deep" already holds a.txt from the first move, so that name clashes. c.txt has to stay
  // whichever order the folder is listed in.
  auto kept = move_folder_contents(dir / "clash", dir / "new/deep");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, dir / "clash");
  EXPECT_TRUE(std::filesystem::exists(dir / "clash/c.txt")) << "nothing moves when one name is taken";

  // A missing source lists no entries, so the move succeeds with nothing to do and still makes the
  // target folder.
  auto absent = move_folder_contents(dir / "missing", dir / "fresh");
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, dir / "fresh");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "fresh"));
}

// The folders made for a moved project are the person's alone, whatever the
// umask; a folder that was there already keeps its mode.
TEST(ProjectFolders, FoldersMadeForAMovedProjectArePrivate) {
  namespace fs = std::filesystem;
  qiv::testing::TempDir dir;
  dir.write("old/a.txt", "a");
  fs::create_directories(dir / "Documents");
  fs::permissions(dir / "Documents", fs::perms(0755));
  // With 022 a folder created with mode 0777 would come out as 0755, so the 0700 expected below
  // cannot be the mask's doing. The old mask is put back because it belongs to the whole process.
  const ::mode_t mask = ::umask(022);
  auto moved = move_folder_contents(dir / "old", dir / "Documents/QIV/Tax 2025");
  ::umask(mask);
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(*moved, dir / "Documents/QIV/Tax 2025");
  for (const char* made : {"Documents/QIV", "Documents/QIV/Tax 2025"}) {
    EXPECT_EQ(fs::status(dir / made).permissions(), fs::perms::owner_all) << made;
  }
  EXPECT_EQ(fs::status(dir / "Documents").permissions(), fs::perms(0755));

  // A regular file stands where a parent folder is needed, so making the target fails. This is the
  // error result, unlike a name clash, which returns the old folder as a value.
  dir.write("file", "x");
  auto refused = move_folder_contents(dir / "old", dir / "file/inside");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find((dir / "file").string()), std::string::npos) << refused.error().message;
}

}  // namespace
}  // namespace qiv::app
