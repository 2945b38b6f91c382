// Placed agents against a second runtime of this program ("lab"), each side
// with its real orchestrator and store, the rows read back by the sqlite3
// program.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "qiv/orchestrate/execution/spawn_agent.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/testing/log_capture.hpp"
#include "qiv/ui/host/call_reads.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/limits.hpp"
#include "qiv/ui/places/copy/copy_origin.hpp"
#include "qiv/ui/places/held/held_peer_test_support.hpp"
#include "qiv/ui/places/placed/placed_record.hpp"

namespace qiv::ui {
namespace {

using orchestrate::AgentState;

class PlacedPeer : public testing::TwoRuntimes {
 protected:
  PlacedPeer() {
    adjust = [this](interact::InteractionConfig& config, HostOptions&) { orch = testing::demo_orchestrator(config); };
  }
  void SetUp() override {
    TwoRuntimes::SetUp();
    ASSERT_TRUE(orch);
    project = orch->project().id;
    orchestrate::AgentSpec spec;
    spec.name = "Writer";
    spec.title = "The writer";
    spec.role = "writes";
    auto lock = orch->agent_tool_lock().acquire({});
    ASSERT_TRUE(orchestrate::spawn_agent(*orch, spec));
  }

  CallResult call(std::string_view method, Json params) { return host->call(method, std::move(params), {}, {}); }
  CallResult move(std::string place) {
    Json params{{"project", project}, {"agent", "Writer"}};
    if (!place.empty()) params["place"] = std::move(place);
    return call("agent_move", params);
  }

  // One row a line, as the sqlite3 program reads each store.
  std::string lab_agents() {
    return testing::store_rows(peer.home() / "store",
                               "SELECT json FROM records WHERE kind='orch_agent' AND json LIKE '%Writer%'");
  }
  std::string placed_here() {
    return testing::store_rows(host->store().root(), "SELECT id, scope FROM records WHERE kind='placed_agent'");
  }

  std::shared_ptr<orchestrate::Orchestrator> orch;
  std::string project;
};

// The project has no chat on lab yet: the move starts one (copying the
// project there) and the agent lives in it. While the project is too large
// to copy without asking, the move makes nothing, here or there.
TEST_F(PlacedPeer, WriterMovesToLabIsListedFromThereAndComesHome) {
  {
    // A sparse file: its size counts, no bytes are written.
    const auto folder = copy_project_folder(*host, local_project(*host, project).value());
    ASSERT_TRUE(folder) << folder.error();
    const auto big = *folder / "big.bin";
    { std::ofstream(big).put('x'); }
    std::filesystem::resize_file(big, kCopyAskBytes + 1);
    const auto refused = move("lab");
    std::filesystem::remove(big);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full_text(), "this project is large: start a chat on lab first to send it there");
    EXPECT_TRUE(held_chats_list(host->store(), std::string_view(project)).empty());
    EXPECT_EQ(placed_here(), "");
    EXPECT_EQ(lab_agents(), "");
    EXPECT_EQ(orch->agents().get("Writer")->state, AgentState::idle);
  }

  auto moved = move("lab");
  ASSERT_TRUE(moved) << moved.error().full_text();
  const auto chats = held_chats_list(host->store(), std::string_view(project));
  ASSERT_EQ(chats.size(), 1u);
  const HeldChat& held = chats[0];
  EXPECT_EQ(held.place, "lab");
  EXPECT_EQ(*moved, (Json{{"agent", "Writer"}, {"place", "lab"}, {"session", held.session}}));
  EXPECT_NE(lab_agents().find(R"("state":"idle")"), std::string::npos) << lab_agents();
  EXPECT_EQ(orch->agents().get("Writer")->state, AgentState::terminated);
  EXPECT_EQ(placed_here(), project + ":Writer|" + project + "\n");
  const auto placed = placed_get(host->store(), project, "Writer");
  ASSERT_TRUE(placed);
  EXPECT_TRUE(placed->folder) << "lab answered its folder";

  auto listed = call("agents", Json{{"all", true}});
  ASSERT_TRUE(listed) << listed.error().full_text();
  const auto row = std::ranges::find_if(*listed, [](const Json& r) { return r.contains("place"); });
  ASSERT_NE(row, listed->end()) << listed->dump();
  EXPECT_EQ((*row)["name"], "Writer");
  EXPECT_EQ((*row)["state"], "idle");
  EXPECT_EQ((*row)["location"],
            (Json{{"runtime", peer_runtime}, {"project", held.remote_project}, {"session", held.session}}));

  // The same place again: the stored session, nothing made twice.
  moved = move("lab");
  ASSERT_TRUE(moved) << moved.error().full_text();
  EXPECT_EQ((*moved)["session"], held.session);

  // lab stopped: the stored row within the questions' limit, and a warning.
  {
    qiv::testing::LogCapture log("warn");
    peer.pause();
    listed = call("agents", Json{{"all", true}});
    peer.resume();
    ASSERT_TRUE(listed) << listed.error().full_text();
    EXPECT_EQ(std::ranges::count_if(*listed, [](const Json& r) { return r.value("place", "") == "lab"; }), 1);
    const std::string text = log.text();
    EXPECT_NE(text.find("a placed agent's folder was not answered in time"), std::string::npos) << text;
    EXPECT_NE(text.find("lab"), std::string::npos) << text;
  }

  moved = move("");
  ASSERT_TRUE(moved) << moved.error().full_text();
  EXPECT_EQ(*moved, (Json{{"agent", "Writer"}, {"place", nullptr}, {"session", nullptr}}));
  EXPECT_EQ(orch->agents().get("Writer")->state, AgentState::idle);
  EXPECT_NE(lab_agents().find(R"("state":"terminated")"), std::string::npos) << lab_agents();
  EXPECT_EQ(placed_here(), "");

  // Ended here, it is no agent to move, and lab is not asked to start it.
  const std::string lab_before = lab_agents();
  ASSERT_TRUE(call("agent_end", Json{{"project", project}, {"agent", "Writer"}}));
  moved = move("lab");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().full_text(), "no agent `Writer` in `" + project + "`");
  EXPECT_EQ(lab_agents(), lab_before);
  EXPECT_EQ(placed_here(), "");
}

}  // namespace
}  // namespace qiv::ui
