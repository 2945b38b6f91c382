/*
 * Checks DevirirChoice and its file text against real files in temporary folders. A typical test
 * writes a starting devirir.json, loads it, calls a setter and compares the bytes left on disk.
 * The expected bytes mostly come from choice_file_text, which the first test pins to literal text,
 * so a layout change shows up there first. Refused and failed calls are checked for what they
 * leave behind, in memory and on disk, and the last test runs two setters and a reader at once.
 */
#include "app/choice.hpp"

#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qiv/testing/eventually.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::app {
namespace {

using qiv::testing::TempDir;
using ::testing::HasSubstr;

// A nullopt already typed as an optional string, so it compares and prints like the values it
// stands beside.
std::optional<std::string> none() { return std::nullopt; }

// The file's bytes, or nullopt when there is none.
std::optional<std::string> file_bytes(const std::filesystem::path& path) {
  if (!std::filesystem::exists(path)) return std::nullopt;
  return qiv::testing::read_file(path);
}

// Sorted because a directory iterator gives no fixed order; the tests compare the whole list to
// show that no temporary file stays behind.
std::vector<std::string> folder_entries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ChoiceFile, IsWrittenInItsFixedLayout) {
  EXPECT_EQ(choice_file_text("a:b", none()), "{\n  \"model\": \"a:b\",\n  \"project\": null\n}");
  EXPECT_EQ(choice_file_text(none(), "P"), "{\n  \"model\": null,\n  \"project\": \"P\"\n}");
  // Quote, backslash and line feed must come out escaped: the five characters x"y\z become x\"y\\z
  // in the file.
  EXPECT_EQ(choice_file_text("x\"y\\z", "line\nbreak"),
            "{\n  \"model\": \"x\\\"y\\\\z\",\n  \"project\": \"line\\nbreak\"\n}");
}

TEST(ChoiceLoad, TakesOnlyNonBlankStringsOfAnObject) {
  struct Case {
    std::string name;
    std::optional<std::string> file;  // nullopt: no file
    std::optional<std::string> model, project;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, none(), none()},
      {"blank model, number project", R"({"model": "   ", "project": 5})", none(), none()},
      {"blanks kept as written", R"({"model": "  a:b  ", "project": "P"})", "  a:b  ", "P"},
      {"keys in any order, others skipped", R"({"extra": [1], "project": "x", "model": "m:1"})", "m:1", "x"},
      {"unicode blank", R"({"model": null, "project": "\u00a0\u3000"})", none(), none()},
      {"not an object", R"(["a:b", "P"])", none(), none()},
      {"a bare string", R"("a:b")", none(), none()},
      {"not JSON", "{\"model\": \"a:b\"", none(), none()},
      {"text after the value", R"({"model": "a:b"} x)", none(), none()},
      {"not UTF-8", "{\"model\": \"a:\xff\"}", none(), none()},
      {"empty", "", none(), none()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    // A nullopt leaves the folder without a file while "" writes an empty one; the two take
    // different paths through load().
    if (c.file) home.write("devirir.json", *c.file);
    auto choice = DevirirChoice::load(home.path());
    EXPECT_EQ(choice->model(), c.model);
    EXPECT_EQ(choice->project(), c.project);
    EXPECT_EQ(choice->path(), home / "devirir.json");
  }
}

TEST(ChoiceSetModel, SavesTheTrimmedSpecOrRefusesOneWithoutAColon) {
  struct Case {
    std::string spec;
    std::optional<std::string> saved;  // nullopt: refused
    std::string error;
  };
  const std::vector<Case> cases = {
      {"anthropic:claude", "anthropic:claude", ""},
      {"  a:b \t", "a:b", ""},
      {"\u3000x:y\u00a0", "x:y", ""},
      {":", ":", ""},
      {"name:", "name:", ""},
      {"a:b:c", "a:b:c", ""},
      {"  nocolon ", std::nullopt, "a model is `provider:model`, got `nocolon`"},
      {"", std::nullopt, "a model is `provider:model`, got ``"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    TempDir dir;
    // This folder does not exist yet. A refused spec must return before save() creates it, which
    // the last check of the refusal branch relies on.
    const auto home = dir / "home";
    auto choice = DevirirChoice::load(home);
    auto result = choice->set_model(c.spec);
    if (c.saved) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(choice->model(), c.saved);
      EXPECT_EQ(file_bytes(home / "devirir.json"), choice_file_text(c.saved, none()));
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, ChoiceErrorKind::model_form);
      EXPECT_EQ(result.error().message, c.error);
      EXPECT_EQ(choice->model(), none());
      EXPECT_FALSE(std::filesystem::exists(home));
    }
  }
}

TEST(ChoiceSetProject, SavesTheTrimmedNameOrRefusesABlankOne) {
  TempDir home;
  home.write("devirir.json", R"({"model": "a:b", "project": "Old"})");
  auto choice = DevirirChoice::load(home.path());
  for (std::string blank : {"", "   ", "\t\u2003"}) {
    auto refused = choice->set_project(blank);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ChoiceErrorKind::project_name);
    EXPECT_EQ(refused.error().message, "a project has a name");
  }
  EXPECT_EQ(choice->project(), "Old");
  // The file still has its one-line form. A save would have rewritten it in the fixed layout, so
  // equal bytes show that none took place.
  EXPECT_EQ(file_bytes(home / "devirir.json"), R"({"model": "a:b", "project": "Old"})");

  ASSERT_TRUE(choice->set_project("  New one ").has_value());
  EXPECT_EQ(file_bytes(home / "devirir.json"), choice_file_text("a:b", "New one"));
}

TEST(ChoiceSave, KeepsBothKeysAndDropsOthers) {
  TempDir home;
  // The number 7 loads as no model, while "P" is taken. Setting the model then saves both fields
  // from memory, so the project survives and "theme", which is not kept, disappears.
  home.write("devirir.json", R"({"theme": "dark", "project": "P", "model": 7})");
  auto choice = DevirirChoice::load(home.path());
  ASSERT_TRUE(choice->set_model("a:b").has_value());
  EXPECT_EQ(file_bytes(home / "devirir.json"), choice_file_text("a:b", "P"));
  // Read back as written.
  auto again = DevirirChoice::load(home.path());
  EXPECT_EQ(again->model(), "a:b");
  EXPECT_EQ(again->project(), "P");
}

// Every start names its model: a file that already holds the choice is
// left as it is (the same file, not a new one renamed over it), and a
// change, or a file that says something else, is written.
TEST(ChoiceSave, LeavesAFileThatAlreadyHoldsTheChoice) {
  TempDir home;
  const auto file = home / "devirir.json";
  // The inode number tells a replaced file from an untouched one: a write renames a new file into
  // place, which gives the path another inode even when the bytes are equal. Zero means that stat
  // failed.
  const auto inode = [&] {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  auto choice = DevirirChoice::load(home.path());
  ASSERT_TRUE(choice->set_model("mock:demo").has_value());
  const auto written = inode();
  ASSERT_NE(written, 0u);
  // A fresh object loads the same model and sets it again, as a restart would; save() finds equal
  // bytes and returns before writing.
  ASSERT_TRUE(DevirirChoice::load(home.path())->set_model("mock:demo").has_value());
  EXPECT_EQ(inode(), written);
  EXPECT_EQ(file_bytes(file), choice_file_text("mock:demo", none()));
  // The same values written another way are written again in the fixed layout.
  home.write("devirir.json", R"({"model": "mock:demo", "project": null})");
  // Taken again after the edit, so that the next comparison sees only what set_model did. Save
  // compares bytes and not parsed values, so this one-line form counts as different.
  const auto rewritten_by_hand = inode();
  ASSERT_TRUE(DevirirChoice::load(home.path())->set_model("mock:demo").has_value());
  EXPECT_NE(inode(), rewritten_by_hand);
  EXPECT_EQ(file_bytes(file), choice_file_text("mock:demo", none()));
  ASSERT_TRUE(choice->set_model("mock:other").has_value());
  EXPECT_EQ(file_bytes(file), choice_file_text("mock:other", none()));
}

TEST(ChoiceSave, CreatesAMissingHomeFolder) {
  TempDir dir;
  // Three levels are missing, so creating only the last folder would not be enough.
  const auto home = dir / "a" / "b" / "home";
  auto choice = DevirirChoice::load(home);
  ASSERT_TRUE(choice->set_project("P").has_value());
  EXPECT_EQ(file_bytes(home / "devirir.json"), choice_file_text(none(), "P"));
}

// A torn file is moved aside, never overwritten, and the person's change is
// saved: nothing is lost and the command that changed the choice works.
TEST(ChoiceSave, SetsAsideAFileThatIsNotJsonAndSaves) {
  TempDir home;
  const std::string garbage = "{\"model\": \"a:b\", \"project\": \"P\"";  // torn by hand
  home.write("devirir.json", garbage);
  // Occupies the first name, so the torn file has to go to bad-2 without replacing what is already
  // there.
  home.write("devirir.json.bad-1", "set aside before");
  auto choice = DevirirChoice::load(home.path());
  // Loading only reads: the torn file gives no choice and stays in place until the save. Its
  // project "P" is therefore saved as null and survives only in the copy set aside.
  EXPECT_EQ(choice->model(), none());

  ASSERT_TRUE(choice->set_model("c:d").has_value());
  EXPECT_EQ(file_bytes(home / "devirir.json"), choice_file_text("c:d", none()));
  EXPECT_EQ(file_bytes(home / "devirir.json.bad-2"), garbage);
  EXPECT_EQ(file_bytes(home / "devirir.json.bad-1"), "set aside before");
  // The lock file is expected to remain after the save; anything beyond these four names would be
  // a leftover.
  EXPECT_EQ(folder_entries(home.path()),
            (std::vector<std::string>{"devirir.json", "devirir.json.bad-1", "devirir.json.bad-2", "devirir.json.lock"}));
}

TEST(ChoiceSave, RefusesAFileThatIsNotOneAndLeavesIt) {
  namespace fs = std::filesystem;
  TempDir home;
  const auto target = home.write("elsewhere", "keep");
  // Load gives no choice for a link, and save() stops when it reads the current file, before
  // writing. Renaming over the path would have replaced the link, and writing through it would
  // have changed the target.
  fs::create_symlink(target, home / "devirir.json");
  auto choice = DevirirChoice::load(home.path());
  auto result = choice->set_model("a:b");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ChoiceErrorKind::io);
  EXPECT_THAT(result.error().message, HasSubstr((home / "devirir.json").string() + " is a symbolic link"));
  EXPECT_TRUE(fs::is_symlink(home / "devirir.json"));
  EXPECT_EQ(file_bytes(target), "keep");
}

TEST(ChoiceSave, ReplacesABlankFile) {
  TempDir home;
  // White space alone is not valid JSON either, but save() tests for blank text first and so does
  // not set the file aside.
  home.write("devirir.json", " \n\t");
  auto choice = DevirirChoice::load(home.path());
  ASSERT_TRUE(choice->set_model("a:b").has_value());
  EXPECT_EQ(file_bytes(home / "devirir.json"), choice_file_text("a:b", none()));
}

// The choice is the person's own: the file and the folder made for it are
// private whatever the umask, and a file written by an older build with
// wider access becomes private at the next save.
TEST(ChoiceSave, WritesAPrivateFileInAPrivateFolder) {
  namespace fs = std::filesystem;
  // Under this mask files and folders made with default modes would be 0644 and 0755, so the exact
  // 0600 and 0700 below must come from the code. The mask belongs to the whole process and is put
  // back at the end.
  const mode_t mask = ::umask(022);
  TempDir dir;
  auto fresh = DevirirChoice::load(dir / "home");
  ASSERT_TRUE(fresh->set_model("a:b").has_value());
  EXPECT_EQ(fs::status(dir / "home").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / "home/devirir.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);

  TempDir home;
  // The content has to differ from the text to be saved: with equal bytes save() returns before
  // the write that this check is about.
  home.write("devirir.json", "{}");
  fs::permissions(home / "devirir.json", static_cast<fs::perms>(0644));
  auto choice = DevirirChoice::load(home.path());
  ASSERT_TRUE(choice->set_model("a:b").has_value());
  EXPECT_EQ(fs::status(home / "devirir.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  ::umask(mask);
}

TEST(ChoiceSave, ReportsAFolderThatCannotBeMadeAndKeepsTheValue) {
  TempDir dir;
  // A plain file sits where the folder should be, so the save cannot succeed. The model is stored
  // in memory before save() runs, which is why it is still "a:b" after the error.
  dir.write("home", "a file where the home folder should be");
  auto choice = DevirirChoice::load(dir / "home");
  auto result = choice->set_model("a:b");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ChoiceErrorKind::io);
  EXPECT_THAT(result.error().message, HasSubstr((dir / "home").string()));
  EXPECT_EQ(choice->model(), "a:b");
}

// Setters on two threads with a reader beside them: the reader never sees a
// partial file, no temporary file is left, and the file ends with the newest
// values of both fields.
TEST(ChoiceSave, ConcurrentSettersLeaveAWholeFileWithTheNewestValues) {
  TempDir home;
  auto choice = DevirirChoice::load(home.path());
  const auto path = home / "devirir.json";
  // Creates the file before the reader starts, since the reader treats a missing file as a
  // failure.
  ASSERT_TRUE(choice->save().has_value());
  constexpr int kRounds = 150;

  std::atomic<bool> writing{true};
  std::atomic<bool> reading{false};
  std::thread reader([&] {
    reading = true;
    while (writing.load()) {
      auto text = file_bytes(path);
      ASSERT_TRUE(text.has_value()) << "the file vanished while being replaced";
      auto parsed = parse_json(*text);
      ASSERT_TRUE(parsed.has_value()) << "torn file: " << *text;
      // Valid JSON is not enough: rebuilding the text from the parsed values must give the same
      // bytes, so each read has to be one complete file in the fixed layout.
      ASSERT_EQ(*text, choice_file_text(json_nonblank_text(*parsed, "model"), json_nonblank_text(*parsed, "project")));
    }
  });
  // Without this wait the setters could finish before the reader's first look, and nothing would
  // be tested side by side.
  qiv::testing::until([&] { return reading.load(); }, "the reader to start");

  std::thread models([&] {
    for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(choice->set_model("m:" + std::to_string(i)).has_value());
  });
  std::thread projects([&] {
    for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(choice->set_project("p" + std::to_string(i)).has_value());
  });
  models.join();
  projects.join();
  // Cleared only after both setters have ended, so the reader watches throughout; it must come
  // before the join, or the reader's loop would not end.
  writing = false;
  reader.join();

  EXPECT_EQ(folder_entries(home.path()), (std::vector<std::string>{"devirir.json", "devirir.json.lock"}));
  // Each save copies both fields while holding the file lock. If the model thread ends first with
  // m:149, the project thread's later save still writes m:149 beside p149, whichever thread comes
  // last.
  EXPECT_EQ(file_bytes(path), choice_file_text("m:" + std::to_string(kRounds - 1), "p" + std::to_string(kRounds - 1)));
}

}  // namespace
}  // namespace qiv::app
