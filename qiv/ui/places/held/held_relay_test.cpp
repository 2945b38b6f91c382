// The relay of a holding runtime's events: which pass, reduced to their own
// keys, and what approvals, turn starts and ends change on the way.
#include "qiv/ui/places/held/held_relay.hpp"

#include <gmock/gmock.h>

#include "qiv/core/timestamp.hpp"
#include "qiv/ui/host/call_reads.hpp"
#include "qiv/ui/places/held/held_state.hpp"
#include "qiv/ui/places/held/held_test_support.hpp"
#include "qiv/ui/resources/services.hpp"

namespace qiv::ui {
namespace {

using ::testing::ElementsAre;

// Each test starts with one stored chat, s-1, whose record stays in `held`, so that a test can
// build a second record or a route on the same project. Events are applied under the place name
// "Studio" unless a test means them to come from elsewhere.
class HeldRelay : public testing::HeldHostTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host);
    held = stored("s-1", chat_project(*host)->id);
  }
  // The kinds of the events published since `from`, leaving out those of
  // the count of changes a finished turn starts in the background.
  std::vector<std::string> kinds(std::uint64_t from) {
    // The count of changes runs in the background after a turn ends, so its events may or may not
    // have arrived when the list is read. Leaving out both kinds makes the exact lists below
    // independent of timing; a test that cares about a summary event has to read events_since
    // itself.
    std::vector<std::string> out;
    for (const Json& event : events_since(from)) {
      const std::string kind = event.value("kind", "");
      if (kind != "place_changes" && kind != "summary") out.push_back(kind);
    }
    return out;
  }
  HeldChat held;
};

TEST_F(HeldRelay, OnlyTheTenKindsOfThisPlacesChatsPassWithTheirOwnKeys) {
  // s-2 has a record on this host but under Attic. This separates two reasons for dropping an
  // event sent by Studio: s-9 has no record at all, while s-2 has one that belongs to another
  // place.
  HeldChat other = stored("s-2", held.project);
  other.place = "Attic";
  ASSERT_TRUE(store_put_held_chat(host->store(), other));
  struct Case {
    const char* name;
    Json event;
    Json published;  // null: dropped
  };
  // Each row is one event and the exact object expected on the page side. The row for s-9 with a
  // readable ref shows that the ref decides once it is present: the event's own session is
  // unknown, yet it passes because the runtime, project and session in the location match s-1.
  const std::vector<Case> cases = {
      {"a text keeps kind, session and text",
       Json{{"kind", "text"}, {"session", "s-1"}, {"text", "hi"}, {"extra", 1}, {"seq", 9}},
       Json{{"kind", "text"}, {"session", "s-1"}, {"text", "hi"}}},
      {"keys keep the kind's order", Json{{"activity", "a"}, {"event", 1}, {"session", "s-1"}, {"kind", "event"}},
       Json{{"kind", "event"}, {"session", "s-1"}, {"event", 1}, {"activity", "a"}}},
      {"a kind outside the ten", Json{{"kind", "chat"}, {"session", "s-1"}}, Json()},
      {"a kind that is no string", Json{{"kind", 3}, {"session", "s-1"}}, Json()},
      {"a session that is no string", Json{{"kind", "text"}, {"session", 1}, {"text", "x"}}, Json()},
      {"a chat not held here", Json{{"kind", "text"}, {"session", "s-9"}, {"text", "x"}}, Json()},
      {"a chat of another place", Json{{"kind", "text"}, {"session", "s-2"}, {"text", "x"}}, Json()},
      {"a term without ref takes the chat's check",
       Json{{"kind", "term"}, {"session", "s-1"}, {"data", "ls"}, {"pid", 4}},
       Json{{"kind", "term"}, {"session", "s-1"}, {"data", "ls"}}},
      {"a term whose ref is null", Json{{"kind", "term"}, {"session", "s-1"}, {"ref", nullptr}}, Json()},
      {"a ref of the chat's runtime and project, whatever the event's session",
       Json{{"kind", "files_changed"},
            {"session", "s-9"},
            {"ref", {{"location", {{"runtime", "studio-rt"}, {"project", "rp"}, {"session", "s-1"}}},
                     {"kind", "file"},
                     {"id", "a.txt"}}},
            {"paths", {"a.txt"}}},
       Json{{"kind", "files_changed"},
            {"session", "s-9"},
            {"ref", {{"location", {{"runtime", "studio-rt"}, {"project", "rp"}, {"session", "s-1"}}},
                     {"kind", "file"},
                     {"id", "a.txt"}}},
            {"paths", {"a.txt"}}}},
      {"a ref of another project there",
       Json{{"kind", "files_changed"},
            {"session", "s-1"},
            {"ref", {{"location", {{"runtime", "studio-rt"}, {"project", "elsewhere"}, {"session", "s-1"}}},
                     {"kind", "file"},
                     {"id", "a.txt"}}}},
       Json()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each row, so that an event published by an earlier row is not counted for
    // this one.
    const auto from = seq();
    apply_held_event(*host, "Studio", c.event);
    const auto published = events_since(from);
    if (c.published.is_null()) {
      // The message after << is evaluated only when the expectation fails, that is when the list
      // has an element, so front() is not reached on an empty list.
      EXPECT_TRUE(published.empty()) << published.front().dump();
      continue;
    }
    ASSERT_EQ(published.size(), 1u);
    Json shown = published.front();
    // The host numbers its published events, so seq depends on what ran before and cannot be part
    // of the expected object.
    shown.erase("seq");
    // Comparing the dumped text checks the order of the keys as well as their values. The second
    // row sends activity, event, session, kind and expects kind, session, event, activity.
    EXPECT_EQ(shown.dump(), c.published.dump());
  }
}

TEST_F(HeldRelay, ARoutesResourcePassesOnlyThroughItsOwnPlace) {
  {
    // The inner block releases the routes before the events are applied, because the relay has to
    // look a route up to judge a ref that names one.
    auto routes = resource_services(*host).routes.lock();
    // The two routes share project and runtime and differ in terminal and place. The location in a
    // ref therefore cannot tell them apart, and the outcome rests on the route's own fields.
    const auto route = [&](const char* terminal, const char* place) {
      ProjectRoute made;
      made.source_project = held.project;
      made.project = "rp";
      made.runtime = "studio-rt";
      made.terminal = terminal;
      made.place = place;
      return made;
    };
    (*routes)["r-1"] = route("t-1", "Studio");
    (*routes)["r-2"] = route("t-2", "Attic");
  }
  // Neither the event's session nor the one in the location names a held chat, so an event that
  // passes does so on the strength of its route.
  const auto term = [](const char* route, const char* id) {
    return Json{{"kind", "term"},
                {"session", "nobody"},
                {"ref", {{"location", {{"runtime", "studio-rt"}, {"project", "rp"}, {"session", ""}}},
                         {"kind", "terminal"},
                         {"id", id},
                         {"authority", {{"scope", "project"}, {"route", route}}}}},
                {"data", "x"}};
  };
  const auto from = seq();
  apply_held_event(*host, "Studio", term("r-1", "t-1"));  // passes
  apply_held_event(*host, "Studio", term("r-1", "t-9"));  // another Terminal
  apply_held_event(*host, "Studio", term("r-2", "t-2"));  // a route of another place
  apply_held_event(*host, "Studio", term("r-3", "t-1"));  // no such route
  const auto published = events_since(from);
  // Of the four events one is left: r-1 with t-1 agrees in route, Terminal and place, while the
  // other three each fail one of those checks.
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0]["ref"]["id"], "t-1");
}

TEST_F(HeldRelay, AnApprovalIsMirroredOnceAndClosedOnlyByItsOwnPlace) {
  // The remote `project` and `asked_ms` are sent on purpose: the mirrored copy has to replace the
  // first with this host's project and must not take over the second.
  const Json approval{{"kind", "approval"}, {"session", "s-1"}, {"id", 7}, {"request", {{"action", "files.write"}}},
                      {"title", "Write"}, {"asked_ms", 5}, {"project", "theirs"}};
  auto from = seq();
  apply_held_event(*host, "Studio", approval);
  // The same approval again, as a repeated delivery would bring it. Its mirrored id "studio-rt:7"
  // is already in the table, so nothing more is published.
  apply_held_event(*host, "Studio", approval);
  auto published = events_since(from);
  ASSERT_EQ(published.size(), 1u);
  const Json& shown = published[0];
  EXPECT_EQ(shown["id"], "studio-rt:7");
  EXPECT_EQ(shown["remote_id"], 7);
  EXPECT_EQ(shown["session"], "s-1");
  EXPECT_EQ(shown["place"], "Studio");
  EXPECT_EQ(shown["project"]["id"], held.project);
  EXPECT_NE(shown["asked_ms"], 5);  // an approval event carries no time of its own
  // The order shows how the event is put together: what is taken from the remote approval comes
  // first, then the fields this host adds, and kind and seq at the end.
  std::vector<std::string> keys;
  for (const auto& [key, value] : shown.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("id", "request", "title", "remote_id", "session", "place", "project", "asked_ms",
                                "kind", "seq"));
  ASSERT_EQ(held_table_snapshot(*host).size(), 1u);

  from = seq();
  // The number matches but the place does not, so the approval mirrored from Studio stays. In the
  // next call the place matches, but the string "7" is not the number 7 it was mirrored with.
  apply_held_event(*host, "Attic", Json{{"kind", "approval_closed"}, {"id", 7}});
  apply_held_event(*host, "Studio", Json{{"kind", "approval_closed"}, {"id", "7"}});
  EXPECT_TRUE(events_since(from).empty());
  EXPECT_EQ(held_table_snapshot(*host).size(), 1u);
  apply_held_event(*host, "Studio", Json{{"kind", "approval_closed"}, {"id", 7}});
  published = events_since(from);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0]["id"], "studio-rt:7");
  EXPECT_TRUE(held_table_snapshot(*host).empty());
}

TEST_F(HeldRelay, ATurnRunsFromItsStartToItsEndWhichClosesItsApprovalsFirst) {
  auto from = seq();
  apply_held_event(*host, "Studio", Json{{"kind", "turn_started"}, {"session", "s-1"}, {"input", "go"}});
  EXPECT_THAT(kinds(from), ElementsAre("turn_started", "working"));
  ASSERT_TRUE(host->held_chats().mirror("s-1"));
  EXPECT_EQ(host->held_chats().mirror("s-1")->running, "go");
  // Index 1 is the working event, as the order checked above fixes. One chat is listed because s-1
  // now has a running input.
  EXPECT_EQ(events_since(from)[1]["working"].size(), 1u);

  apply_held_event(*host, "Studio", Json{{"kind", "approval"}, {"session", "s-1"}, {"id", 1}});
  apply_held_event(*host, "Studio", Json{{"kind", "approval"}, {"session", "s-1"}, {"id", 2}});
  // The mark is moved past the two approvals, so that the list below holds just what the end of
  // the turn publishes.
  from = seq();
  apply_held_event(*host, "Studio",
                   Json{{"kind", "turn_finished"}, {"session", "s-1"}, {"ok", true}, {"index", 4}, {"who", "me"}});
  const auto published = events_since(from);
  EXPECT_THAT(kinds(from), ElementsAre("approval_closed", "approval_closed", "turn_finished", "working"));
  // At least three rather than exactly some number, since events of the background count may
  // follow. The first three positions are fixed: both closings, then the end of the turn.
  ASSERT_GE(published.size(), 3u);
  EXPECT_EQ(published[0]["id"], "studio-rt:1");
  EXPECT_EQ(published[1]["id"], "studio-rt:2");
  Json finished = published[2];
  finished.erase("seq");
  // Not the open chat: no summary.
  EXPECT_EQ(finished.dump(), R"({"kind":"turn_finished","session":"s-1","ok":true,"index":4,"summary":null})");
  EXPECT_FALSE(host->held_chats().mirror("s-1")->running);
  EXPECT_TRUE(held_table_snapshot(*host).empty());
  const auto record = store_get_held_chat(host->store(), "s-1");
  ASSERT_TRUE(record);
  // The index counts from zero: the turn with index 4 is the fifth, so the stored 2 is raised to 4
  // + 1 = 5.
  EXPECT_EQ(record->turns, 5u);
  ASSERT_TRUE(record->updated_at);
  // A minute of slack lets a slow run pass, while a time left over from an older record would
  // fail.
  EXPECT_LE(Timestamp::now().unix_millis() - record->updated_at->unix_millis(), 60'000);
}

TEST_F(HeldRelay, TheTurnCountNeverGoesDown) {
  struct Case {
    Json index;
    std::uint32_t turns;
  };
  // The record starts at 2 turns.
  const std::vector<Case> cases = {{Json(1), 2}, {Json("4"), 2}, {Json(-3), 2}, {Json(2.5), 2}, {Json(6), 7},
                                   {Json(), 7}};
  // The rows share one record and build on each other, so their order matters. Index 1 would give
  // 2, no more than the stored 2; "4", -3 and 2.5 are not usable counts; 6 gives 7; the last row
  // sends no index and finds that 7 again.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index.dump());
    Json event{{"kind", "turn_finished"}, {"session", "s-1"}};
    // A null in the table stands for an event without the key, not for one that carries null.
    if (!c.index.is_null()) event["index"] = c.index;
    apply_held_event(*host, "Studio", event);
    EXPECT_EQ(store_get_held_chat(host->store(), "s-1")->turns, c.turns);
  }
}

TEST_F(HeldRelay, TheEndOfTheOpenChatsTurnCarriesItsView) {
  // Opening the chat is what makes the relay attach its view; in the earlier test with no open
  // chat the summary is null.
  host->held_chats().set_current("s-1");
  const auto from = seq();
  apply_held_event(*host, "Studio", Json{{"kind", "turn_finished"}, {"session", "s-1"}, {"index", 2}});
  const auto finished = events_since(from);
  ASSERT_FALSE(finished.empty());
  EXPECT_EQ(finished[0]["kind"], "turn_finished");
  // Index 2 raises the stored 2 turns to 3, and the view already shows 3, so the record has to be
  // written before the view is built.
  EXPECT_EQ(finished[0]["summary"]["session"]["turns"], 3);
  EXPECT_EQ(finished[0]["summary"]["place"]["name"], "Studio");
}

}  // namespace
}  // namespace qiv::ui
