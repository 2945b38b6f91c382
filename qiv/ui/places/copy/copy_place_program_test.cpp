// The built program, served with saved tokens, answers the copy methods
// another runtime calls over /rpc: a first copy lands in the folder of the
// project it makes for the origin, and the copy state moves on with it.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "qiv/core/base64.hpp"
#include "qiv/core/digest.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/places/copy/copy_origin_test_support.hpp"
#include "qiv/ui/places/copy/copy_pack.hpp"
#include "qiv/ui/places/copy/copy_scan.hpp"
#include "qiv/ui/serve/program_test_support.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;
using ServedCopyPlace = testing::ServedPlaceTest;

TEST_F(ServedCopyPlace, AFirstCopyOverRpcLandsInTheOriginsProjectFolder) {
  const Json base{{"origin", "rt-a"}, {"origin_project", "p-1"}, {"name", "Notes"}};
  const auto with = [&](Json more) {
    Json params = base;
    for (auto& [key, value] : more.items()) params[key] = value;
    return params;
  };

  const Json state = served::rpc(at, "copy_state", base);
  ASSERT_EQ(state.value("ok", false), true) << state.dump();
  EXPECT_EQ(state["result"]["first"], true);
  EXPECT_EQ(state["result"]["epoch"], 0);
  const std::string project = state["result"]["project"]["id"];

  origin.write("a.txt", "alpha");
  origin.write("src/b.txt", "beta");
  const std::vector<std::string> files = {"a.txt", "src/b.txt"};
  const auto pack = origin.path() / "pack.tar";
  ASSERT_TRUE(build_copy_pack(origin.path(), files, {}, false, pack));
  const std::string bytes = qiv::testing::read_file(pack);
  const Json put = served::rpc(at, "copy_put",
                               with(Json{{"stream", sha256_hex(bytes)},
                                         {"data", base64_encode(bytes)},
                                         {"offset", 0},
                                         {"last", true},
                                         {"first", true},
                                         {"epoch", 0},
                                         {"manifest", manifest_of_paths(origin.path(), files)->serialize()}}));
  ASSERT_EQ(put.value("ok", false), true) << put.dump();
  EXPECT_EQ(put["result"].dump(), R"({"done":true,"applied":{"written":["a.txt","src/b.txt"],"deleted":[],"refused":[]}})");
  const auto folder = home.path() / "store" / "workspaces" / project;
  EXPECT_EQ(qiv::testing::read_file(folder / "src/b.txt"), "beta");

  const Json after = served::rpc(at, "copy_state", base);
  EXPECT_EQ(after["result"]["first"], false) << after.dump();
  EXPECT_EQ(after["result"]["epoch"], 1);
  EXPECT_EQ(after["result"]["project"]["id"], project);

  // The next copy replaces a.txt; its version here is kept first, as an
  // artifact of the project the person can restore.
  origin.write("a.txt", "alpha two");
  ASSERT_TRUE(build_copy_pack(origin.path(), std::vector<std::string>{"a.txt"}, {}, false, pack));
  const std::string next = qiv::testing::read_file(pack);
  const Json replaced = served::rpc(
      at, "copy_put",
      with(Json{{"stream", sha256_hex(next)},
                {"data", base64_encode(next)},
                {"offset", 0},
                {"last", true},
                {"epoch", 1},
                {"manifest", manifest_of_paths(origin.path(), std::vector<std::string>{"a.txt"})->serialize()}}));
  ASSERT_EQ(replaced.value("ok", false), true) << replaced.dump();
  EXPECT_EQ(qiv::testing::read_file(folder / "a.txt"), "alpha two");
  const auto kept = qiv::testing::run_program(
      "/usr/bin/sqlite3", {"-readonly", (home.path() / "store" / "meta.db").string(),
                           "SELECT json_extract(json, '$.meta.path') || ' ' || json_extract(json, '$.meta.before') "
                           "FROM artifacts WHERE project_id = '" + project + "'"});
  EXPECT_EQ(kept.out, "a.txt 1\n") << kept.err;

  const Json unknown = served::rpc(at, "copy_stat", base);
  EXPECT_EQ(unknown.dump(), R"({"ok":false,"error":"unknown method `copy_stat`"})");
}


// An origin whose pack holds, where the manifest it sends gives a regular
// file, a hard link, a link out of the project or a folder: the place takes
// nothing of the pack, in the words of every other lie of a pack, rather
// than refusing that entry alone and writing the rest; the honest pack is
// taken after.
TEST_F(ServedCopyPlace, APackThatLiesAboutALinkIsTakenNotAtAll) {

  origin.write("a.txt", "alpha");
  origin.write("b.txt", "beta");
  const Json manifest = manifest_of_paths(origin.path(), std::vector<std::string>{"a.txt", "b.txt"})->serialize();
  // Each pack is the first copy of a project of its own there.
  const auto put = [&](const Json& base, const std::string& name, const std::vector<std::array<std::string, 3>>& entries) {
    const auto pack = origin.path() / (name + ".tar");
    testing::python_pack(pack, R"({"deleted":[],"version":1})", entries);
    const std::string bytes = qiv::testing::read_file(pack);
    Json params = base;
    params.update(Json{{"stream", sha256_hex(bytes)},
                       {"data", base64_encode(bytes)},
                       {"offset", 0},
                       {"last", true},
                       {"first", true},
                       {"epoch", 0},
                       {"manifest", manifest}});
    return served::rpc(at, "copy_put", params);
  };
  const auto folder_of = [&](const Json& state) {
    return home.path() / "store" / "workspaces" / state["result"]["project"]["id"].get<std::string>();
  };
  const std::array<std::string, 3> a = {"a.txt", "f", "alpha"};
  const std::array<std::string, 3> b = {"b.txt", "f", "beta"};
  struct Lie {
    std::string name;
    std::vector<std::array<std::string, 3>> entries;
    std::string path;  // the lying entry
  };
  const std::vector<Lie> lies = {
      {"a hard link, last", {a, {"b.txt", "h", "a.txt"}}, "b.txt"},
      {"a link out of the project, last", {a, {"b.txt", "l", "../../outside.txt"}}, "b.txt"},
      {"a link to an absolute path, first", {{"a.txt", "l", "/etc/passwd"}, b}, "a.txt"},
      {"a folder, last", {a, {"b.txt", "d", ""}}, "b.txt"},
  };
  for (std::size_t i = 0; i < lies.size(); ++i) {
    const Lie& lie = lies[i];
    SCOPED_TRACE(lie.name);
    const Json base{{"origin", "rt-a"}, {"origin_project", "p-" + std::to_string(i)}, {"name", "Notes"}};
    const Json state = served::rpc(at, "copy_state", base);
    ASSERT_EQ(state.value("ok", false), true) << state.dump();
    const Json answer = put(base, lie.name, lie.entries);
    EXPECT_EQ(answer, (Json{{"ok", false},
                            {"error", "the copy's `" + lie.path +
                                          "` differs from the manifest it came with; nothing of it was taken"}}));
    EXPECT_TRUE(std::filesystem::is_empty(folder_of(state)));
    const Json now = served::rpc(at, "copy_state", base);
    EXPECT_EQ(now["result"]["first"], true) << now.dump();
    EXPECT_EQ(now["result"]["epoch"], 0);
    EXPECT_TRUE(std::filesystem::is_empty(home.path() / "store" / "uploads"));
  }

  const Json base{{"origin", "rt-a"}, {"origin_project", "p-honest"}, {"name", "Notes"}};
  const Json state = served::rpc(at, "copy_state", base);
  const Json honest = put(base, "honest", {a, b});
  EXPECT_EQ(honest.dump(),
            R"({"ok":true,"result":{"done":true,"applied":{"written":["a.txt","b.txt"],"deleted":[],"refused":[]}}})");
  EXPECT_EQ(qiv::testing::read_file(folder_of(state) / "b.txt"), "beta");
}

}  // namespace
}  // namespace qiv::ui
