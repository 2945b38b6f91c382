// The built program, served with saved tokens, answers the copy methods
// another runtime calls over /rpc: a first copy lands in the folder of the
// project it makes for the origin, and the copy state moves on with it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qiv/core/base64.hpp"
#include "qiv/core/digest.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/access/access_file.hpp"
#include "qiv/ui/places/copy/copy_pack.hpp"
#include "qiv/ui/places/copy/copy_scan.hpp"
#include "qiv/ui/serve/program_test_support.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;

TEST(ServedCopyPlace, AFirstCopyOverRpcLandsInTheOriginsProjectFolder) {
  qiv::testing::TempDir home;
  qiv::testing::TempDir origin;
  std::filesystem::create_directories(home.path() / "store");
  AccessFile access(home.path() / "store" / "access.json");
  const std::string token = access.create_token("origin runtime").value();
  served::Program program = served::start(home.path(), "1", {}, "mock:demo", {"--tokens"});
  served::StopOnExit stop(program);
  const std::string line = served::Program::read_line(program.out, 60s);
  const std::string prefix = "http://127.0.0.1:";
  ASSERT_TRUE(line.starts_with(prefix)) << line << served::Program::read_line(program.err, 1s);
  const served::Address at{static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size()))), token};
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

}  // namespace
}  // namespace qiv::ui
