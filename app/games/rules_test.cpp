#include "app/games/rules.hpp"

#include <gtest/gtest.h>

#include "app/cad/platform.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::app {
namespace {

std::string path_outcome(std::string_view path) {
  auto checked = game_path_check(path);
  return checked ? "ok" : checked.error();
}

TEST(GamePath, Rules) {
  const std::string relative = "Use a relative project file path";
  const std::string hidden = "Hidden paths and parent paths are not supported";
  const std::pair<std::string, std::string> rows[] = {
      {"scenes/main.tscn", "ok"},
      {"", relative},
      {std::string(100, 'a') + "/" + std::string(100, 'b') + "/" + std::string(38, 'c'), "ok"},
      {std::string(100, 'a') + "/" + std::string(100, 'b') + "/" + std::string(39, 'c'), relative},
      {std::string("a\0b.gd", 6), relative},
      {"C:/game/x.gd", relative},
      {"a\\b.gd", relative},
      {"/a.gd", relative},
      {"a/", relative},
      {"a//b.gd", hidden},
      {"./a", hidden},
      {"a/..", hidden},
      {".godot/x.gd", hidden},
      {"art/.hidden", hidden},
      {std::string(100, 'a') + "/x", "ok"},
      {std::string(101, 'a') + "/x", hidden},
  };
  for (const auto& [path, answer] : rows) EXPECT_EQ(path_outcome(path), answer) << path.substr(0, 20);
  EXPECT_EQ(game_path_check("a/b/c.gd"), (std::vector<std::string>{"a", "b", "c.gd"}));
}

GameBuild minimal() { return GameBuild{"demo", {{"project.godot", "config"}}, {}}; }

std::string outcome(const GameBuild& build) {
  auto valid = game_project_validate(build);
  return valid ? "ok" : valid.error();
}

TEST(GameRequest, Checks) {
  const std::string counts = "Provide project.godot and at most 128 source files and 32 assets";
  using Change = std::function<void(GameBuild&)>;
  const std::vector<std::tuple<std::string, Change, std::string>> rows = {
      {"only project.godot", [](GameBuild&) {}, "ok"},
      {"nested project.godot", [](GameBuild& b) { b.files["sub/project.godot"] = ""; },
       "Unsupported source file: sub/project.godot"},
      {"Project.godot alone", [](GameBuild& b) { b.files = {{"Project.godot", ""}}; }, counts},
      {"upper-case ending", [](GameBuild& b) { b.files["scenes/Main.TSCN"] = ""; },
       "Unsupported source file: scenes/Main.TSCN"},
      {"shader and data", [](GameBuild& b) { b.files["shaders/water.gdshader"] = b.files["data/levels.json"] = ""; }, "ok"},
      {"hidden source", [](GameBuild& b) { b.files[".godot/x.gd"] = ""; }, "Hidden paths and parent paths are not supported"},
      {"largest source", [](GameBuild& b) { b.files["a.gd"] = std::string(kGameMostSourceBytes, 'x'); }, "ok"},
      {"oversized source", [](GameBuild& b) { b.files["a.gd"] = std::string(kGameMostSourceBytes + 1, 'x'); },
       "Duplicate or oversized source: a.gd"},
      {"source also an asset",
       [](GameBuild& b) {
         b.files["art/ship.gd"] = "";
         b.assets["art/ship.gd"] = "ship.glb";
       },
       "Duplicate or oversized source: art/ship.gd"},
      {"total at the limit",
       [](GameBuild& b) {
         b.files["project.godot"] = "";
         for (int i = 0; i < 8; ++i) b.files["s" + std::to_string(i) + ".gd"] = std::string(kGameMostSourceBytes, 'x');
       },
       "ok"},
      {"total one byte over",
       [](GameBuild& b) {
         b.files["project.godot"] = "x";
         for (int i = 0; i < 8; ++i) b.files["s" + std::to_string(i) + ".gd"] = std::string(kGameMostSourceBytes, 'x');
       },
       "Game source exceeds 2 MiB"},
      {"a single file fails before the total",
       [](GameBuild& b) {
         for (int i = 0; i < 8; ++i) b.files["s" + std::to_string(i) + ".gd"] = std::string(kGameMostSourceBytes, 'x');
         b.files["t.gd"] = std::string(kGameMostSourceBytes + 1, 'x');
       },
       "Duplicate or oversized source: t.gd"},
      {"128 files and 32 assets",
       [](GameBuild& b) {
         for (int i = 1; i < 128; ++i) b.files["s" + std::to_string(i) + ".gd"] = "";
         for (int i = 0; i < 32; ++i) b.assets["a" + std::to_string(i) + ".png"] = "p.png";
       },
       "ok"},
      {"129 files", [](GameBuild& b) { for (int i = 0; i < 128; ++i) b.files["s" + std::to_string(i) + ".gd"] = ""; }, counts},
      {"33 assets", [](GameBuild& b) { for (int i = 0; i < 33; ++i) b.assets["a" + std::to_string(i) + ".png"] = "p.png"; },
       counts},
      {"asset source kind free", [](GameBuild& b) { b.assets["models/ship.glb"] = "exports/ship.bin"; }, "ok"},
      {"asset kind", [](GameBuild& b) { b.assets["models/ship.fbx"] = "ship.fbx"; }, "Unsupported game asset: models/ship.fbx"},
      {"asset source path", [](GameBuild& b) { b.assets["models/ship.glb"] = "/etc/passwd"; }, "Use a relative project file path"},
      {"empty name", [](GameBuild& b) { b.name = ""; }, std::string(kGameNameRule)},
      {"name with a blank", [](GameBuild& b) { b.name = "my game"; }, std::string(kGameNameRule)},
      {"non-ASCII name", [](GameBuild& b) { b.name = "jeu-é"; }, std::string(kGameNameRule)},
      {"61 characters", [](GameBuild& b) { b.name = std::string(61, 'a'); }, std::string(kGameNameRule)},
      {"60 characters", [](GameBuild& b) { b.name = std::string(57, 'a') + "-_9"; }, "ok"},
  };
  for (const auto& [label, change, answer] : rows) {
    GameBuild build = minimal();
    change(build);
    EXPECT_EQ(outcome(build), answer) << label;
  }
}

TEST(GameRequest, ReaderIsStrict) {
  auto read = [](const Json& input) {
    auto build = game_build_read(input);
    return build ? "ok" : build.error();
  };
  EXPECT_EQ(read(Json{{"name", "demo"}, {"files", {{"project.godot", ""}}}}), "ok");
  EXPECT_EQ(game_build_read(Json{{"name", "d"}, {"files", {{"b.gd", ""}, {"a.gd", ""}, {"project.godot", ""}}}})->files.begin()->first,
            "a.gd");
  EXPECT_NE(read(Json{{"name", "demo"}, {"files", Json::object()}, {"extra", 1}}).find("unknown field `extra`"),
            std::string::npos);
  EXPECT_NE(read(Json{{"files", Json::object()}}).find("missing field `name`"), std::string::npos);
  EXPECT_NE(read(Json{{"name", 5}, {"files", Json::object()}}).find("invalid type"), std::string::npos);
  EXPECT_NE(read(Json{{"name", "d"}, {"files", {{"a.gd", 5}}}}).find("invalid type"), std::string::npos);
  EXPECT_NE(read(Json::array()).find("invalid length"), std::string::npos);
}

TEST(GameFiles, RefusedOutsideTheMacBuild) {
  testing::TempDir dir;
  EXPECT_EQ(godot_setup_present(dir / "games-v1"), false);
  std::filesystem::create_directories(dir / "games-v1" / "meshy");
  EXPECT_EQ(godot_setup_present(dir / "games-v1"), false) << "a folder the Meshy tool made is no Godot set-up";
  EXPECT_EQ(game_file_write(dir.path(), "a/b.gd", "x"), std::unexpected(std::string(kCadRequiresMacos)));
  EXPECT_EQ(game_file_write(dir.path(), "../b.gd", "x"),
            std::unexpected(std::string("Hidden paths and parent paths are not supported")));
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
}

}  // namespace
}  // namespace qiv::app
