#include "qiv/ui/resources/file_arms.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "qiv/files/project_paths.hpp"
#include "qiv/ui/resources/test_support.hpp"

namespace qiv::ui {
namespace {

namespace fs = std::filesystem;
using K = ResourceOperationKind;
using testing::json;

class FileArmsTest : public testing::ResourceFixture {
 protected:
  void SetUp() override {
    ResourceFixture::SetUp();
    open_host(false);
    folder = dir.path() / "notes";
    fs::create_directories(folder);
  }

  void put(const fs::path& relative, std::string_view text) {
    fs::create_directories((folder / relative).parent_path());
    std::ofstream(folder / relative) << text;
  }

  std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::vector<std::string> names(const Json& listing) {
    std::vector<std::string> out;
    for (const auto& entry : listing["entries"]) out.push_back(entry["name"].get<std::string>());
    return out;
  }

  std::vector<Json> files_events() {
    std::vector<Json> out;
    for (const auto& event : host->event_hub().events_after(0).value_or(std::vector<HostEvent>{})) {
      if ((*event)["kind"] != "files_changed") continue;
      Json copy = *event;
      copy.erase("seq");  // the hub's number
      out.push_back(std::move(copy));
    }
    return out;
  }

  fs::path folder;
};

TEST_F(FileArmsTest, ListsFoldersFirstByLowerCasedNameAndLeavesHiddenEntriesOut) {
  put("b", "1");
  put("a.txt", "22");
  put("A/inner.md", "x");
  put(".hidden", "");
  put(".git/config", "");
  put("ab.md", "");
  auto listing = run(ref(ResourceKind::file), K::files);
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(names(*listing), (std::vector<std::string>{"A", "a.txt", "ab.md", "b"}));
  EXPECT_EQ((*listing)["more"], 0);
  EXPECT_EQ((*listing)["root"], folder.string());
  EXPECT_EQ((*listing)["entries"][0]["path"], "A");
  EXPECT_EQ((*listing)["entries"][0]["dir"], true);
  EXPECT_EQ((*listing)["entries"][1], json(R"({"name":"a.txt","path":"a.txt","dir":false,"size":2,"kind":"text"})"));
  EXPECT_EQ((*listing)["entries"][2]["kind"], "markdown");
  EXPECT_TRUE((*listing)["entries"][0]["kind"].is_null());

  auto inner = run(ref(ResourceKind::file), K::files, Json{{"path", "A"}});
  ASSERT_TRUE(inner) << inner.error();
  EXPECT_EQ((*inner)["entries"][0]["path"], "A/inner.md");
  // Listing makes the reference the project's file watcher.
  EXPECT_EQ(host->resources().registry.subscribers({ResourceKind::file, project.id, "*"}),
            std::vector{ref(ResourceKind::file)});
}

TEST_F(FileArmsTest, KeepsFiveHundredEntriesAndCountsTheRest) {
  for (int i = 0; i < 501; ++i) put("many/f" + std::to_string(1000 + i), "");
  put("many/.a", "");
  put("many/.b", "");
  auto listing = run(ref(ResourceKind::file, "many"), K::files);
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ((*listing)["entries"].size(), 500u);
  EXPECT_EQ((*listing)["more"], 1);
  EXPECT_EQ((*listing)["entries"][499]["name"], "f1499");
}

TEST_F(FileArmsTest, WritesTextFilesAndRefusesWhatItMustNot) {
  put("folder/keep.md", "x");
  put("notes.md", "old");
  put("table.xlsx", "");
  struct Case {
    std::string path;
    Json input;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"folder", Json{{"text", "t"}}, "`folder` is a folder"},
      {"missing/x.md", Json{{"text", "t"}}, "there is no folder for `missing/x.md`"},
      {"table.xlsx", Json{{"text", "t"}}, "`table.xlsx` is not a text file"},
      {"notes.md", Json{{"text", "t"}, {"base", "0000000000000000"}},
       "notes.md changed since it was read; read it again"},
      {"../outside.md", Json{{"text", "t"}}, ""},
  };
  for (const auto& c : cases) {
    auto answer = run(ref(ResourceKind::file, c.path), K::file_write, c.input);
    ASSERT_FALSE(answer) << c.path;
    if (!c.outcome.empty()) {
      EXPECT_EQ(answer.error(), c.outcome);
    }
  }
  EXPECT_EQ(slurp(folder / "notes.md"), "old");
  EXPECT_FALSE(fs::exists(dir.path() / "outside.md"));

  auto map = run(ref(ResourceKind::file, "shape.geojson"), K::file_write, Json{{"text", "{}"}});
  ASSERT_TRUE(map) << map.error();
  auto version = run(ref(ResourceKind::file, "notes.md"), K::file_version);
  ASSERT_TRUE(version) << version.error();
  auto written = run(ref(ResourceKind::file, "notes.md"), K::file_write,
                     Json{{"text", "new"}, {"base", (*version)["version"]}});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(slurp(folder / "notes.md"), "new");
  EXPECT_EQ(*written, (Json{{"path", "notes.md"}, {"version", files::file_version("new")}}));
  EXPECT_EQ(run(ref(ResourceKind::file, "gone.md"), K::file_version).error(), "gone.md is not in notes");
}

// A write whose path came from the input names that path to subscribers,
// not the reference's empty id.
TEST_F(FileArmsTest, SubscribersLearnTheWrittenPath) {
  ASSERT_TRUE(run(ref(ResourceKind::file), K::subscribe));
  ASSERT_TRUE(run(ref(ResourceKind::file), K::file_write, Json{{"path", "plan.md"}, {"text", "x"}}));
  auto events = files_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (Json{{"kind", "files_changed"},
                             {"project", project.id},
                             {"paths", {"plan.md"}},
                             {"session", engine->parts.record.id},
                             {"ref", rec::write_value(ref(ResourceKind::file))}}));
}

// Links are listed as files, and nothing is read or written through one
// that leads out of the working folder.
TEST_F(FileArmsTest, LinksLeadingOutAreRefused) {
  const fs::path secret = dir.path() / "secret.md";
  std::ofstream(secret) << "keep";
  fs::create_symlink(secret, folder / "link.md");
  fs::create_directory_symlink(dir.path(), folder / "up");

  auto listing = run(ref(ResourceKind::file), K::files);
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(names(*listing), (std::vector<std::string>{"link.md", "up"}));
  EXPECT_EQ((*listing)["entries"][1]["dir"], false);

  EXPECT_FALSE(run(ref(ResourceKind::file, "link.md"), K::file_write, Json{{"text", "overwritten"}}));
  EXPECT_FALSE(run(ref(ResourceKind::file, "up/secret.md"), K::file_write, Json{{"text", "overwritten"}}));
  EXPECT_FALSE(run(ref(ResourceKind::file, "link.md"), K::file_version));
  EXPECT_FALSE(run(ref(ResourceKind::file, "up"), K::files));
  EXPECT_EQ(slurp(secret), "keep");
  EXPECT_TRUE(fs::is_symlink(folder / "link.md"));
}

TEST_F(FileArmsTest, OpensOnlyKnownFormatsAndOnlyForAPersonHere) {
  put("notes.txt", "x");
  put("data.xyz", "x");
  put("scene.GLB", "x");
  put("sheet.xlsx", "x");
  put("folder.pdf/inner", "x");
  std::vector<fs::path> opened;
  host->resources().open_file = [&](const fs::path& path) -> std::expected<void, int> {
    opened.push_back(path);
    if (path.filename() == "sheet.xlsx") return std::unexpected(2);
    return {};
  };
  const ResourceOperation open{K::file_open, nullptr};
  EXPECT_EQ(host->run_resource_operation(ref(ResourceKind::file, "scene.GLB"), open, true, {}).error(),
            "files on that computer cannot open in a local app");
  struct Case {
    std::string path;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"missing.pdf", "missing.pdf is not in notes"},
      {"notes.txt", "only files QIV has a format for open in their app"},
      {"data.xyz", "only files QIV has a format for open in their app"},
      {"folder.pdf", "there is no file folder.pdf"},
      {"sheet.xlsx", "the system could not open it (ShellExecute 2)"},
      {"scene.GLB", "ok null"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(run(ref(ResourceKind::file, c.path), K::file_open)), c.outcome) << c.path;
  EXPECT_EQ(opened, (std::vector<fs::path>{fs::canonical(folder) / "sheet.xlsx", fs::canonical(folder) / "scene.GLB"}));
}

}  // namespace
}  // namespace qiv::ui
