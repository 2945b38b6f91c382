/*
 * Checks the agent program table against a temporary folder and an environment held in memory, so
 * neither the machine's PATH nor its installed programs can change a result. The tests place
 * connector files, links and variables, then call locate, open, offers and setup and compare the
 * paths, texts and JSON that come back. Much of this happens after the table is built, which works
 * because the table holds a reference to the environment and looks at the disk again at the next
 * call.
 */
#include "qiv/acp/programs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "qiv/acp/acp_worker.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::acp {
namespace {

using qiv::testing::TempDir;

class ProgramTable : public ::testing::Test {
 protected:
  // A PATH of one folder of ours: nothing on the machine is found by chance.
  void SetUp() override { env_.set("PATH", bin().string()); }
  std::filesystem::path bin() const { return dir_ / "bin"; }
  std::filesystem::path workers() const { return dir_ / "workers"; }
  std::shared_ptr<const AgentProgramTable> table() const { return AgentProgramTable::build(workers(), env_); }

  TempDir dir_;
  // Tables built by table() refer to this object and do not copy it, so a later set or unset
  // reaches a table that already exists, and the object must outlive those tables.
  model::MapEnvironment env_;
};

TEST_F(ProgramTable, HoldsTheThreeRowsInOrderWithGrokHomeUnderTheWorkersFolder) {
  auto t = table();
  ASSERT_EQ(t->rows().size(), 3u);
  EXPECT_EQ(t->rows()[0].id, "claude-code");
  EXPECT_EQ(t->rows()[1].id, "codex");
  EXPECT_EQ(t->rows()[2].id, "grok");
  EXPECT_EQ(t->rows()[2].home, workers() / "grok");
  // Without a workers folder there is no place for a private home, so the row carries none and
  // agent_home_prepare has nothing to do for it.
  EXPECT_FALSE(AgentProgramTable::build(std::nullopt)->rows()[2].home);
  // acp_session_run adds the chosen model and the saved home values inside this same options
  // object, so its shape matters there too.
  EXPECT_EQ(print_json(t->rows()[0].session_meta()), R"({"claudeCode":{"options":{"settingSources":[]}}})");
  // Pins the length of the configuration text: an edit to kGrokConfig that changes its size must
  // change this number as well.
  EXPECT_EQ(kGrokConfig.size(), 403u);
}

TEST_F(ProgramTable, LocatesConnectorsByOverrideThenPrivateHomeThenAbsolutePathFolders) {
  dir_.write("bin/grok", "");
  // The only claude connector in bin has an extension, and the exact name lies in a folder that is
  // not on PATH yet.
  dir_.write("bin/claude-agent-acp.cmd", "");
  dir_.write("elsewhere/claude-agent-acp", "");
  std::filesystem::create_directories(dir_ / "a-folder");
  auto t = table();

  // An override that names nothing wins over a grok on PATH.
  env_.set("QIV_GROK_ACP", (dir_ / "missing").string());
  // The text alternative is for a row that exists but cannot be used; NotFound is kept for ids no
  // row has.
  auto opened = t->open("grok");
  ASSERT_TRUE(std::holds_alternative<std::string>(opened));
  EXPECT_EQ(std::get<std::string>(opened),
            "Grok is not set up here: install Grok 1.0.50 in QIV's private worker folder, then sign in with "
            "`grok login --device-auth`");
  // The variable has to be removed for the search to go on to the home and PATH. The home has no
  // node_modules yet, so PATH supplies the connector.
  env_.unset("QIV_GROK_ACP");
  EXPECT_EQ(connector_locate(t->rows()[2], env_), bin() / "grok");

  // The private home's node_modules/.bin comes before PATH, and a link counts.
  std::filesystem::create_directories(workers() / "grok/node_modules/.bin");
  // The link points at the file in bin, yet the expected result is the path of the link itself,
  // not of its target.
  std::filesystem::create_symlink(bin() / "grok", workers() / "grok/node_modules/.bin/grok");
  EXPECT_EQ(connector_locate(t->rows()[2], env_), workers() / "grok/node_modules/.bin/grok");

  // A folder is no connector; a name with an added extension does not count.
  env_.set("QIV_CODEX_ACP", (dir_ / "a-folder").string());
  EXPECT_FALSE(connector_locate(t->rows()[1], env_));
  EXPECT_FALSE(connector_locate(t->rows()[0], env_));

  // Empty and relative PATH entries never let a folder supply a connector.
  const auto here = std::filesystem::current_path();
  // The current folder now holds claude-agent-acp, so an empty entry or a dot would supply it if
  // such entries were searched. The change applies to the whole process, so it is undone below.
  std::filesystem::current_path(dir_ / "elsewhere");
  env_.set("PATH", ":.:elsewhere:" + bin().string());
  // An EXPECT lets the test go on after a failure, so the next line still restores the current
  // folder.
  EXPECT_FALSE(connector_locate(t->rows()[0], env_));
  std::filesystem::current_path(here);
  // bin comes first but has only the name with the extension, so the search moves on to the second
  // folder.
  env_.set("PATH", bin().string() + ":" + (dir_ / "elsewhere").string());
  EXPECT_EQ(connector_locate(t->rows()[0], env_), dir_ / "elsewhere/claude-agent-acp");
  env_.unset("PATH");
  EXPECT_FALSE(connector_locate(t->rows()[0], env_));
}

TEST_F(ProgramTable, OpeningGrokPutsItsConfigBackOnlyWhenItDiffers) {
  dir_.write("bin/grok", "");
  auto t = table();
  const auto config = workers() / "grok/config.toml";
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<AcpWorker>>(t->open("grok")));
  EXPECT_EQ(qiv::testing::read_file(config), kGrokConfig);

  // An exact copy is left untouched.
  const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  // Setting the time back an hour makes a rewrite visible however coarse the file system's clock
  // is.
  std::filesystem::last_write_time(config, old_time);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<AcpWorker>>(t->open("grok")));
  EXPECT_EQ(std::filesystem::last_write_time(config), old_time);

  // One carriage return makes it differ.
  std::string crlf(kGrokConfig);
  // Only the first line end changes, so the comparison must be byte for byte and not line by line.
  crlf.insert(crlf.find('\n'), "\r");
  dir_.write("workers/grok/config.toml", crlf);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<AcpWorker>>(t->open("grok")));
  EXPECT_EQ(qiv::testing::read_file(config), kGrokConfig);

  // A home that cannot be made.
  auto blocked = AgentProgramTable::build(dir_ / "bin/grok", env_);
  auto failed = blocked->open("grok");
  ASSERT_TRUE(std::holds_alternative<std::string>(failed));
  EXPECT_TRUE(std::get<std::string>(failed).starts_with("could not prepare Grok: ")) << std::get<std::string>(failed);
}

TEST_F(ProgramTable, OpensByExactIdOnly) {
  // Only this connector exists, so codex below is a known id without a connector and gives its
  // install text instead of NotFound.
  dir_.write("bin/claude-agent-acp", "");
  auto t = table();
  EXPECT_TRUE(std::holds_alternative<NotFound>(t->open("Claude-Code")));
  EXPECT_TRUE(std::holds_alternative<NotFound>(t->open("nothing")));
  auto opened = t->open("claude-code");
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<AcpWorker>>(opened));
  EXPECT_EQ(std::get<std::shared_ptr<AcpWorker>>(opened)->id(), "claude-code");
  EXPECT_EQ(std::get<std::shared_ptr<AcpWorker>>(opened)->connector(), bin() / "claude-agent-acp");
  auto codex = t->open("codex");
  ASSERT_TRUE(std::holds_alternative<std::string>(codex));
  EXPECT_EQ(std::get<std::string>(codex),
            "Codex is not set up here: install Codex and its connector (`npm install -g "
            "@zed-industries/codex-acp@0.16`), then sign in with `codex`");
}

TEST_F(ProgramTable, OffersWriteSixKeysEachAndSayReadyOnlyWhereTheConnectorIs) {
  // No connector exists yet. A model's spec is the row's spec, a colon and the model id; a row
  // without models still writes an empty list, and a missing action is written as null.
  EXPECT_EQ(print_json(worker_offers_json(table()->offers())),
            R"([{"spec":"agent:claude-code","title":"Claude Code","discoverable":false,"state":"unsupported",)"
            R"("models":[{"spec":"agent:claude-code:sonnet","title":"Sonnet"},{"spec":"agent:claude-code:opus",)"
            R"("title":"Opus"},{"spec":"agent:claude-code:haiku","title":"Haiku"}],"action":null},)"
            R"({"spec":"agent:codex","title":"Codex","discoverable":false,"state":"unsupported","models":[],)"
            R"("action":null},{"spec":"agent:grok","title":"Grok","discoverable":true,"state":"unsupported",)"
            R"("models":[{"spec":"agent:grok:grok-4.7","title":"Grok 4.7"},{"spec":"agent:grok:grok-4.7-build-fast",)"
            R"("title":"Grok 4.7 Fast"},{"spec":"agent:grok:grok-4.6","title":"Grok 4.6"},{"spec":)"
            R"("agent:grok:grok-4.5","title":"Grok 4.5"}],"action":null}])");
  dir_.write("bin/codex-acp", "");
  dir_.write("bin/grok", "");
  const auto offers = table()->offers();
  EXPECT_EQ(offers[1].state, WorkerState::ready);
  // Grok stays unsupported although its connector is now in bin, so finding the connector is not
  // enough for ready on this row.
  EXPECT_EQ(offers[2].state, WorkerState::unsupported);
}

TEST_F(ProgramTable, SetupAnswersGrokAsReadyAndOffersNothingElse) {
  auto t = table();
  struct Case {
    std::optional<std::string_view> id;
    std::optional<std::string> error;  // none: not offered
  };
  const Case cases[] = {
      {"grok", "Grok is already ready"},
      {"codex", std::nullopt},
      {"claude-code", std::nullopt},
      {"Grok", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // No connector was written in this test, so the answer for grok does not depend on one being
    // found.
    auto answer = t->setup(c.id, "install");
    if (c.error) {
      ASSERT_TRUE(std::holds_alternative<std::string>(answer)) << c.id.value_or("(none)");
      EXPECT_EQ(std::get<std::string>(answer), *c.error);
    } else {
      EXPECT_TRUE(std::holds_alternative<NotOffered>(answer)) << c.id.value_or("(none)");
    }
  }
}

}  // namespace
}  // namespace qiv::acp
