// The held chats' router against a second runtime of this program: a new
// chat made there from this page, its messages, model and title.
#include <algorithm>
#include <fstream>

#include "qiv/runtime/engine/workspace.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/ui/host/call_reads.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/places/held/held_dispatch.hpp"
#include "qiv/ui/places/held/held_peer_test_support.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;

class HeldDispatchPeer : public testing::TwoRuntimes {
 protected:
  CallResult call(std::string_view method, Json params) { return host->call(method, std::move(params), {}, {}); }

  // The held_chat rows of this store, as the sqlite3 program reads them.
  std::string stored_rows() {
    return testing::store_rows(host->store().root(), "SELECT id, json FROM records WHERE kind='held_chat'");
  }
};

TEST_F(HeldDispatchPeer, ANewChatOnLabIsCopiedStartedRecordedOpenedAndDriven) {
  auto project = chat_project(*host);
  ASSERT_TRUE(project);
  auto folder = runtime::project_workspace(host->store(), project->id);
  ASSERT_TRUE(folder);
  { std::ofstream(*folder / "notes.txt") << "from here\n"; }

  const auto from = seq();
  auto made = call("new_session", Json{{"place", "lab"}, {"model", "mock:demo"}});
  ASSERT_TRUE(made) << made.error();
  const std::string session = (*made)["location"]["session"];
  ASSERT_FALSE(session.empty());
  EXPECT_EQ((*made)["copy"]["sent"], 1);
  EXPECT_EQ(host->held_chats().current(), session);
  const std::string rows = stored_rows();
  EXPECT_NE(rows.find(session + "|"), std::string::npos) << rows;
  EXPECT_NE(rows.find(R"("place":"lab")"), std::string::npos) << rows;
  EXPECT_NE(rows.find(R"("spec":"mock:demo")"), std::string::npos) << rows;
  EXPECT_NE(rows.find(R"("runtime":")" + peer_runtime + "\""), std::string::npos) << rows;
  std::vector<std::string> kinds;
  for (const Json& event : events_since(from)) {
    const std::string kind = event.value("kind", "");
    if (kind == "summary" || kind == "working") kinds.push_back(kind);
  }
  // The new chat's summary first, then the working list (the place's
  // watcher may add a summary of its own meanwhile).
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds[0], "summary");
  EXPECT_NE(std::ranges::find(kinds, "working"), kinds.end());
  // The peer holds the chat, in a copy of this project with its file.
  auto there = peer.call("chat_read", Json{{"session", session}, {"limit", 0}});
  ASSERT_TRUE(there) << there.error();
  // The page reads its turns here as it reads any chat's: none yet.
  auto read = call("chat_read", Json{{"session", session}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, (Json{{"transcript", Json::array()}}));

  // A message goes there and its turn ends here.
  ASSERT_TRUE(connected_within(30s));
  const auto sent_from = seq();
  auto sent = call("send", Json{{"text", "Pack for me"}});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_TRUE(next_event(sent_from, "turn_finished", [&](const Json& e) { return e["session"] == session; }))
      << "the turn never finished here";

  // The refresh after the turn brings the title the place gave the chat.
  EXPECT_TRUE(qiv::testing::eventually(
      [&] { return !store_get_held_chat(host->store(), session)->title.empty(); }, 30s, 20ms));
  const std::string title = store_get_held_chat(host->store(), session)->title;
  EXPECT_EQ(title, "Pack for me");
  read = call("chat_read", Json{{"session", session}});
  ASSERT_TRUE(read) << read.error();
  const Json turns = read->value("transcript", Json());
  ASSERT_TRUE(turns.is_array() && turns.size() == 1) << read->dump();
  EXPECT_EQ(turns[0]["input"], "Pack for me");

  // A peer that does not answer changes nothing here.
  peer.pause();
  auto refused = call("rename_session", Json{{"title", "Kept there"}});
  peer.resume();
  ASSERT_FALSE(refused);
  EXPECT_EQ(store_get_held_chat(host->store(), session)->title, title);

  auto renamed = call("rename_session", Json{{"title", "Kept there"}});
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(store_get_held_chat(host->store(), session)->title, "Kept there");
  there = peer.call("chat_read", Json{{"session", session}, {"limit", 0}});
  ASSERT_TRUE(there) << there.error();
  EXPECT_EQ((*there)["summary"]["session"]["title"], "Kept there");

  auto modelled = call("model", Json{{"spec", "mock:other"}});
  ASSERT_TRUE(modelled) << modelled.error();
  const auto record = store_get_held_chat(host->store(), session);
  EXPECT_EQ(record->spec, "mock:other");
  EXPECT_EQ(record->title, "Kept there");
  EXPECT_GE(record->turns, 1u);

  // Calls the peer makes here are this host's, also while a chat is held.
  auto copy_state = call("copy_state", Json{{"origin", "x"}, {"origin_project", "y"}});
  if (!copy_state) {
    EXPECT_EQ(copy_state.error().message.find("is not routed"), std::string::npos);
  }
}

}  // namespace
}  // namespace qiv::ui
