// Forgetting a place's held chats: its routes, each chat's resources there,
// the mirrored approvals and the place's watcher go; an open chat among them
// is left.
#include "qiv/ui/places/held/held_forget.hpp"

#include <gmock/gmock.h>

#include "qiv/ui/host/call_reads.hpp"
#include "qiv/ui/places/held/held_peer_test_support.hpp"
#include "qiv/ui/places/held/held_relay.hpp"
#include "qiv/ui/places/held/held_state.hpp"
#include "qiv/ui/places/held/held_test_support.hpp"
#include "qiv/ui/places/held/held_watch.hpp"
#include "qiv/ui/resources/services.hpp"

namespace qiv::ui {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using namespace std::chrono_literals;

class HeldForget : public testing::HeldHostTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host);
    watchers = std::make_shared<HeldPlaceWatchers>();
    host->places().held_chats = watchers;
    watchers->start(host);
    const std::string project = chat_project(*host)->id;
    first = stored("s-1", project);
    second = stored("s-2", project);
    for (const char* route : {"r-studio", "r-attic", "r-here"}) {
      ProjectRoute made;
      made.source_project = project;
      made.project = "rp";
      made.runtime = "studio-rt";
      if (std::string_view(route) == "r-studio") made.place = "Studio";
      if (std::string_view(route) == "r-attic") made.place = "Attic";
      (*resource_services(*host).routes.lock())[route] = made;
    }
    int id = 0;
    for (const char* session : {"s-1", "s-1", "s-2"}) {
      apply_held_event(*host, "Studio", Json{{"kind", "approval"}, {"session", session}, {"id", ++id}});
    }
  }
  std::vector<std::string> kinds(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const Json& event : events) out.push_back(event.value("kind", ""));
    return out;
  }
  std::vector<std::string> routes() {
    std::vector<std::string> out;
    for (const auto& [id, route] : *resource_services(*host).routes.lock()) out.push_back(id);
    return out;
  }
  std::shared_ptr<HeldPlaceWatchers> watchers;
  HeldChat first;
  HeldChat second;
};

TEST_F(HeldForget, EverythingOfThePlacesChatsGoesAndTheOpenOneIsLeft) {
  const auto signal = watchers->watch("Studio");
  host->held_chats().set_current("s-2");
  const auto from = seq();
  held_chat_forget_resources(*host, "Studio", {"s-2", "s-1"}, {});

  EXPECT_THAT(routes(), ElementsAre("r-attic", "r-here"));
  {
    std::lock_guard lock(remote->mutex);
    std::vector<std::pair<std::string, Json>> forgets;
    for (const auto& call : remote->calls) {
      if (call.first == "chat_forget_resources") forgets.push_back(call);
    }
    EXPECT_THAT(forgets, ElementsAre(Pair("chat_forget_resources", Json{{"session", "s-2"}}),
                                     Pair("chat_forget_resources", Json{{"session", "s-1"}})));
  }
  const auto published = events_since(from);
  EXPECT_THAT(kinds(published),
              ElementsAre("approval_closed", "approval_closed", "approval_closed", "summary", "summary", "working"));
  // In the order of the sessions given, each chat's in its own order.
  EXPECT_EQ(published[0]["id"], "studio-rt:3");
  EXPECT_EQ(published[1]["id"], "studio-rt:1");
  EXPECT_EQ(published[2]["id"], "studio-rt:2");
  // The local chat's summary, not a held chat's view.
  EXPECT_EQ(published[3]["summary"]["session"]["id"], chat_resource_scope(*host)["session"]["id"]);
  EXPECT_FALSE(published[3]["summary"].contains("place"));
  EXPECT_FALSE(host->held_chats().current());
  EXPECT_TRUE(held_table_snapshot(*host).empty());
  EXPECT_FALSE(host->held_chats().mirror("s-1"));
  // The watcher ended before the forgetting returned.
  EXPECT_EQ(signal->current(), PlaceConnection::ended);
  // The records stay: removing the computer deletes them.
  EXPECT_TRUE(store_get_held_chat(host->store(), "s-1"));
}

TEST_F(HeldForget, NoSessionsSendsNothingAndAnotherPlacesOpenChatStays) {
  HeldChat attic = stored("s-3", first.project);
  attic.place = "Attic";
  ASSERT_TRUE(store_put_held_chat(host->store(), attic));
  host->held_chats().set_current("s-3");
  const auto signal = watchers->watch("Studio");
  const auto from = seq();
  held_chat_forget_resources(*host, "Studio", {}, {});
  {
    std::lock_guard lock(remote->mutex);
    for (const auto& call : remote->calls) EXPECT_NE(call.first, "chat_forget_resources");
  }
  EXPECT_THAT(routes(), ElementsAre("r-attic", "r-here"));
  const auto published = events_since(from);
  EXPECT_THAT(kinds(published), ElementsAre("summary", "working"));
  EXPECT_EQ(published[0]["summary"]["place"]["name"], "Attic");
  EXPECT_EQ(host->held_chats().current(), "s-3");
  EXPECT_EQ(held_table_snapshot(*host).size(), 3u);
  EXPECT_EQ(signal->current(), PlaceConnection::ended);
  // A later wait starts a new watcher.
  EXPECT_NE(watchers->watch("Studio")->current(), PlaceConnection::ended);
}

TEST_F(HeldForget, APlaceGoneAlreadyStillHasEverythingHereCleared) {
  host->engine().links()->set({});
  const auto from = seq();
  held_chat_forget_resources(*host, "Studio", {"s-1", "s-2"}, {});
  EXPECT_THAT(kinds(events_since(from)),
              ElementsAre("approval_closed", "approval_closed", "approval_closed", "summary", "working"));
  EXPECT_THAT(routes(), ElementsAre("r-attic", "r-here"));
}

}  // namespace
}  // namespace qiv::ui

namespace qiv::ui {
namespace {

class HeldForgetPeer : public testing::TwoRuntimes {
 protected:
  // One operation on a Terminal of the chat there, as the chat calls name it.
  std::expected<Json, std::string> terminal(const HeldChat& held, const std::string& id, std::string_view kind,
                                            Json input) {
    return peer.call("chat_resource",
                     Json{{"session", held.session},
                          {"ref", {{"location", {{"runtime", held.runtime}, {"project", held.remote_project},
                                                 {"session", held.session}}},
                                   {"kind", "terminal"},
                                   {"id", id}}},
                          {"operation", {{"kind", std::string(kind)}, {"input", std::move(input)}}}});
  }
};

TEST_F(HeldForgetPeer, EachChatsResourcesThereGoWithIt) {
  const HeldChat held = hold_chat();
  const HeldChat other = hold_chat();
  const HeldChat kept = hold_chat();  // of another computer as far as the forgetting goes
  ASSERT_TRUE(connected_within(30s));
  const auto opened = terminal(held, "", "terminal_open", Json{{"cols", 80}, {"rows", 24}});
  ASSERT_TRUE(opened) << opened.error();
  const std::string id = opened->value("session", "");
  ASSERT_FALSE(id.empty()) << opened->dump();
  ASSERT_TRUE(terminal(kept, id, "subscribe", Json()));
  const auto from = seq();
  ASSERT_TRUE(terminal(held, id, "terminal_write", Json{{"data", "echo relayed\r"}}));
  // The Terminal's output of the chat there reaches this hub.
  EXPECT_TRUE(next_event(from, "term", [&](const Json& e) {
    return e.contains("ref") && e["ref"]["id"] == id && e["session"] == held.session;
  }));

  held_chat_forget_resources(*host, "lab", {held.session, other.session}, {});
  // The watcher ended; the next wait starts another.
  EXPECT_NE(watchers->watch("lab")->current(), PlaceConnection::ended);

  // There, the forgotten chat no longer hears the Terminal; the one left
  // does, and its second line tells when the first has been handed out.
  ASSERT_TRUE(connected_within(30s));
  const auto later = seq();
  ASSERT_TRUE(terminal(kept, id, "terminal_write", Json{{"data", "echo after-forget\r"}}));
  ASSERT_TRUE(terminal(kept, id, "terminal_write", Json{{"data", "echo second-line\r"}}));
  const auto says = [&](const HeldChat& chat, std::string_view text) {
    return [&chat, text](const Json& e) {
      return e["session"] == chat.session && e.value("data", "").find(text) != std::string::npos;
    };
  };
  ASSERT_TRUE(next_event(later, "term", says(kept, "second-line")));
  EXPECT_TRUE(next_event(later, "term", says(kept, "after-forget"), 0ms));
  EXPECT_FALSE(next_event(later, "term", says(held, "after-forget"), 0ms));
}

}  // namespace
}  // namespace qiv::ui
