/*
 * Drives the refresh against a scripted place and checks three traces: the methods the place was
 * asked for, the counts the host was given, and the place_changes events on the hub. Each test
 * notes the hub's sequence number first and then looks only at later events, so events from the
 * setup do not count. The last test runs the same work as a task and has to wait for the event.
 */
#include "qiv/ui/places/copy/copy_refresh.hpp"

#include <gtest/gtest.h>

#include "qiv/store/projects.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/ui/chat/held_open.hpp"
#include "qiv/ui/places/copy/copy_origin_test_support.hpp"
#include "qiv/ui/places/copy/copy_records.hpp"

namespace qiv::ui {
namespace {

using testing::methods_of;

class CopyRefresh : public testing::CopyOriginFixture {
 protected:
  void SetUp() override {
    CopyOriginFixture::SetUp();
    chat.session = "s1";
    chat.place = "lab";
    chat.project = project.id;
    chat.title = "on the lab";
    // The chat is stored as well as passed in, because the refresh reads the record back from the
    // store at its end.
    ASSERT_TRUE(store_put_held_chat(*store, chat));
  }
  // The place_changes events published since `seq`.
  std::vector<Json> place_events(std::uint64_t seq) {
    std::vector<Json> out;
    for (const auto& event : host->event_hub().events_after(seq).value_or(std::vector<HostEvent>{})) {
      if (event->value("kind", "") == "place_changes") out.push_back(*event);
    }
    return out;
  }
  std::uint64_t seq() { return host->event_hub().session_events("").seq; }

  interact::HeldChat chat;
};

TEST_F(CopyRefresh, CountsEachPathWaitingThereOnceAndTellsThePage) {
  // The lists hold five entries but four distinct paths, since "a" is both changed and
  // mode-changed; the expected count is 4.
  place->state["changes"] = Changes{{"a", "b", "c"}, {}, {"d"}, {"a"}, 3}.serialize();
  const auto before = seq();
  held_chat_changes_refresh(*host, chat, {});
  // The order is part of the check: the chat is read before the copy state is asked for.
  EXPECT_EQ(methods_of(*place), (std::vector<std::string>{"chat_read", "copy_state"}));
  EXPECT_EQ(counts, (std::vector<std::pair<std::string, std::uint64_t>>{{"s1", 4}}));
  const auto events = place_events(before);
  ASSERT_EQ(events.size(), 1u);
  // The sequence number is copied from the event itself, since its value depends on what was
  // published earlier.
  EXPECT_EQ(print_json(events[0]), R"({"kind":"place_changes","session":"s1","place":"lab","count":4,"seq":)" +
                                       std::to_string(events[0]["seq"].get<std::uint64_t>()) + "}");
}

TEST_F(CopyRefresh, NothingChangesWhenThePlaceOrTheProjectCannotBeRead) {
  const auto before = seq();
  // The chat cannot be read from its runtime: nothing else is asked.
  place->chat_read = std::unexpected(ui_refusal("lab is not answering"));
  held_chat_changes_refresh(*host, chat, {});
  EXPECT_EQ(methods_of(*place), std::vector<std::string>{"chat_read"});

  place->chat_read = Json::object();
  // Only copy_state is made to fail here, so the chat read succeeds and the refresh gets one step
  // further than before.
  place->script = [](const std::string& method, const testing::ScriptedCall&)
      -> std::optional<std::expected<Json, UiError>> {
    if (method == "copy_state") return std::unexpected(ui_refusal("lab is not answering"));
    return std::nullopt;
  };
  held_chat_changes_refresh(*host, chat, {});
  // Cleared so that the next call can fail only because of the unknown project.
  place->script = nullptr;
  auto gone = chat;
  gone.project = "nowhere";
  held_chat_changes_refresh(*host, gone, {});
  EXPECT_TRUE(counts.empty());
  EXPECT_TRUE(place_events(before).empty());
}

TEST_F(CopyRefresh, AsATaskOfTheHost) {
  place->state["changes"] = Changes{{"a"}, {}, {}, {}, 1}.serialize();
  const auto before = seq();
  start_held_chat_changes_refresh(host, chat);
  // The count is kept before the event goes out.
  ASSERT_TRUE(qiv::testing::eventually([&] { return !place_events(before).empty(); }));
  EXPECT_EQ(counts, (std::vector<std::pair<std::string, std::uint64_t>>{{"s1", 1}}));
}

}  // namespace
}  // namespace qiv::ui
