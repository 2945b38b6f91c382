// What the page shows of a chat another runtime holds: its summary view,
// its page state in hello, and its rows in the session list.
#include "qiv/ui/places/held/held_view.hpp"

#include "qiv/store/projects.hpp"
#include "qiv/ui/host/call_reads.hpp"
#include "qiv/ui/host/views.hpp"
#include "qiv/ui/places/held/held_test_support.hpp"

namespace qiv::ui {
namespace {

using testing::HeldHostTest;

class HeldView : public HeldHostTest {
 protected:
  // The project of the current local chat. It is stored in this host, so a held chat given this id
  // takes the stored project's path in the view.
  std::string local_project() { return host->chats().current()->view().project; }
};

// Covers the fallbacks together: no mirror is set for the session and no project "not-here" is
// stored, so the values come from the record and the scope.
TEST_F(HeldView, WithoutLiveStateOrStoredProjectTheOpenChatsProjectStays) {
  ASSERT_TRUE(host);
  HeldChat held = stored("abcde", "not-here");
  // Changed on the copy after it was stored; the view must use the record it is handed and not
  // read the store again.
  held.model = "m-record";
  const Json scope = chat_resource_scope(*host);
  const Json view = held_chat_live_view(*host, held);

  EXPECT_EQ(view["project"], scope["project"]);
  const Json& session = view["session"];
  EXPECT_EQ(session["id"], "abcde");
  // Five bytes are fewer than the eight kept, so the short id is the full id.
  EXPECT_EQ(session["short"], "abcde");
  EXPECT_EQ(session["title"], "Remote");
  EXPECT_EQ(session["turns"], 2);
  EXPECT_EQ(session["tokens"], 0);
  EXPECT_EQ(session["current"], true);
  EXPECT_EQ(session["project"], "not-here");
  // The session keeps the record's project id, while the name beside it is that of the scope's
  // project.
  EXPECT_EQ(session["project_name"], scope["project"].is_object() ? scope["project"]["name"] : Json());
  EXPECT_EQ(view["model"], "m-record");
  EXPECT_EQ(view["grants"], Json::array());
  EXPECT_EQ(view["running"], false);
  EXPECT_EQ(view["changes"], 0);
  EXPECT_EQ(view["place"], (Json{{"name", "Studio"}, {"state", "ok"}}));
  EXPECT_EQ(view["location"], (Json{{"runtime", "studio-rt"}, {"project", "rp"}, {"session", "abcde"}}));
}

// The first case gives a well-formed live summary. The second gives each key a value the view
// cannot use: a number as model, null grants and a text as session.
TEST_F(HeldView, TheLiveSummaryAndTheStoredProjectFillTheView) {
  ASSERT_TRUE(host);
  const HeldChat held = stored("session-long-id", local_project());
  const struct {
    Json summary;
    Json model;   // the view's model; null: as the scope object had it
    Json grants;
    bool own_session;
  } cases[] = {
      {Json{{"model", "m1"}, {"grants", Json::array({"web"})}, {"session", {{"id", "x"}, {"title", "T"}}}}, "m1",
       Json::array({"web"}), true},
      {Json{{"model", 7}, {"grants", nullptr}, {"session", "text"}}, nullptr, Json::array(), false},
  };
  for (const auto& c : cases) {
    HeldChatMirror live;
    live.summary = c.summary;
    live.running = "go";
    host->held_chats().set_mirror(held.session, live);
    // The change count comes in by its own route and not with the mirror filled above; the view
    // must show this 3.
    host->routes().held_chat_changes(*host, held.session, 3);
    const Json view = held_chat_live_view(*host, held);
    const auto project = store::store_project_get(host->store(), local_project());
    ASSERT_TRUE(project && *project);
    EXPECT_EQ(view["project"]["id"], local_project());
    EXPECT_EQ(view["project"]["current"], true);
    EXPECT_TRUE(view["project"].contains("workspace"));
    // The number 7 is no model, so the second case expects the scope's own model to be left in
    // place.
    EXPECT_EQ(view["model"], c.model.is_null() ? chat_resource_scope(*host).value("model", Json()) : c.model);
    EXPECT_EQ(view["grants"], c.grants);
    EXPECT_EQ(view["running"], true);
    EXPECT_EQ(view["changes"], 3);
    EXPECT_EQ(view["session"]["id"], c.own_session ? "x" : "session-long-id");
    // The live session has no "short" and must not gain one from the record. The fallback cuts
    // "session-long-id" to its first eight bytes, "session-".
    EXPECT_EQ(view["session"].value("short", Json()), c.own_session ? Json() : Json("session-"));
    EXPECT_EQ(view["session"]["project_name"], (*project)->name);
  }
}

TEST_F(HeldView, APlaceShowsItsLinkState) {
  ASSERT_TRUE(host);
  HeldChat held = stored("s", local_project());
  const struct {
    interact::LinkStatus status;
    const char* state;
  } cases[] = {{interact::kLinkNotKnown, "starting"}, {interact::kLinkAnswering, "ok"},
               {interact::kLinkNotAnswering, "down"}, {interact::kLinkSignedOut, "refused"},
               {interact::kLinkOlderVersion, "too_old"}};
  // The same record is viewed under one status after another, so the state must be read from the
  // link at each call.
  for (const auto& c : cases) {
    set_status(c.status);
    EXPECT_EQ(held_place_view(*host, held)["state"], c.state);
  }
  // No link has this name. Only the copy is renamed, which is enough because the view takes the
  // place from its argument.
  held.place = "gone-place";
  EXPECT_EQ(held_place_view(*host, held), (Json{{"name", "gone-place"}, {"state", "gone"}}));
}

TEST_F(HeldView, TheCallsChatIsTheNamedOneElseTheOpenOne) {
  ASSERT_TRUE(host);
  stored("open", local_project());
  stored("named", local_project());
  // With no held chat open yet, an empty name has nothing to fall back on.
  EXPECT_FALSE(held_chat_of_call(*host, Json{{"session", ""}}, "session"));
  host->held_chats().set_current("open");
  EXPECT_EQ(held_chat_of_call(*host, Json{{"session", ""}}, "session")->session, "open");
  EXPECT_EQ(held_chat_of_call(*host, Json{{"session", 5}}, "session")->session, "open");
  // The caller chooses the key, and a stored name wins over the chat that is open.
  EXPECT_EQ(held_chat_of_call(*host, Json{{"id", "named"}}, "id")->session, "named");
  // "open" is still the open chat here, yet an unknown name must not fall back to it.
  EXPECT_FALSE(held_chat_of_call(*host, Json{{"session", "unknown"}}, "session"));
}

TEST_F(HeldView, HelloShowsTheOpenHeldChatsTurnAndSummary) {
  ASSERT_TRUE(host);
  const HeldChat held = stored("held-1", local_project());
  HeldChatMirror live;
  live.running = "write the notes";
  // The event is put in the mirror and not published, so hello has to take it from there for want
  // of kept hub events.
  live.live = {Json{{"kind", "text"}, {"text", "so far"}}};
  host->held_chats().set_mirror(held.session, live);
  host->held_chats().set_current(held.session);

  auto hello = host->call("hello", Json::object(), {}, {});
  ASSERT_TRUE(hello) << hello.error();
  EXPECT_EQ((*hello)["running"], "write the notes");
  EXPECT_EQ((*hello)["live"], Json::array({Json{{"kind", "text"}, {"text", "so far"}}}));
  EXPECT_EQ((*hello)["summary"]["location"]["session"], "held-1");
  EXPECT_EQ((*hello)["summary"]["running"], true);
}

TEST_F(HeldView, TheSessionListAppendsTheHeldChats) {
  ASSERT_TRUE(host);
  const std::string project = local_project();
  // Has no update time and must therefore be listed after the chat updated below.
  HeldChat older = stored("never-updated", project);
  // No project "elsewhere" is stored, so this row's project_name is expected to be empty.
  HeldChat newer = stored("updated-one", "elsewhere");
  newer.updated_at = Timestamp::now();
  ASSERT_TRUE(store_put_held_chat(host->store(), newer));
  HeldChatMirror live;
  live.running = "go";
  live.summary = Json{{"session", {{"participants", Json::array({"ann"})}}}};
  host->held_chats().set_mirror(newer.session, live);
  HeldChatMirror odd;
  // An object where an array belongs: the row must show null participants and not pass the object
  // on.
  odd.summary = Json{{"session", {{"participants", Json::object()}}}};
  host->held_chats().set_mirror(older.session, odd);
  host->held_chats().set_current(older.session);

  // Without a project given, chats of both projects are listed.
  const auto rows = held_chat_sessions(*host, std::nullopt);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["id"], "updated-one");
  EXPECT_EQ(rows[0]["project_name"], "");
  EXPECT_EQ(rows[0]["participants"], Json::array({"ann"}));
  EXPECT_EQ(rows[0]["working"], true);
  EXPECT_EQ(rows[0]["current"], false);
  EXPECT_TRUE(rows[0]["updated_at"].is_string());
  EXPECT_EQ(rows[1]["id"], "never-updated");
  EXPECT_TRUE(rows[1]["participants"].is_null());
  EXPECT_FALSE(rows[1].contains("working"));
  EXPECT_EQ(rows[1]["current"], true);
  EXPECT_TRUE(rows[1]["updated_at"].is_null());
  EXPECT_EQ(rows[1]["place"], (Json{{"name", "Studio"}, {"state", "ok"}}));
  // Pins the keys and their order as the row is built, and with them the absence of "working" on
  // an idle chat.
  std::vector<std::string> keys;
  for (const auto& [key, value] : rows[1].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "short", "title", "project", "project_name", "created_at",
                                            "updated_at", "turns", "tokens", "current", "place", "participants"}));

  // The page's list of the open project ends with the held chats of that
  // project only.
  auto listed = host->call("sessions", Json::object(), {}, {});
  ASSERT_TRUE(listed) << listed.error();
  // Checked with an assertion because back() on an empty list is undefined.
  ASSERT_FALSE(listed->empty());
  EXPECT_EQ(listed->back()["id"], "never-updated");
  EXPECT_EQ(listed->back()["project_name"], chat_project(*host)->name);
  for (const Json& row : *listed) EXPECT_NE(row["id"], "updated-one");
}

}  // namespace
}  // namespace qiv::ui
