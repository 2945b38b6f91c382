/*
 * Pins the JSON that page_event builds from the event structs: the kind, the keys in the order
 * written, and which keys are null or left out. Two tests run tables of events through keys_of and
 * compare the whole key list, so a key that is added, lost or moved fails its case. The other two
 * tests check values, because the tables compare no value except the kind. The expected lists are
 * in written order, not sorted, so they rely on Json keeping the order of insertion.
 */
#include "qiv/ui/host/page_events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qiv::ui {
namespace {

// Collects the keys in the object's iteration order. For turn_started that gives kind, input,
// session; a Json type that sorted its keys would give input, kind, session and fail the
// comparison.
std::vector<std::string> keys_of(const Json& event) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : event.items()) keys.push_back(key);
  return keys;
}

// Every page event of the chat road: its kind, its keys and their order.
TEST(PageEvents, EachEventWritesItsKindAndItsKeysInOrder) {
  // Sets the optional fields that died below leaves alone: out_of_credit, footer, index, resume
  // and elapsed_ms. That difference is what the two turn_finished cases show: 14 keys for ran, 9
  // for died.
  TurnFinished ran;
  ran.session = "s";
  ran.ok = true;
  // A field set to a null Json is not the same as an unset one: here the key is written with null,
  // while for died, which never sets it, the key is absent.
  ran.out_of_credit = Json();
  ran.answer = "done";
  ran.step = 2;
  ran.footer = std::vector<std::string>{"1 call"};
  ran.index = Json(3);
  ran.resume = false;
  ran.elapsed_ms = 40;
  TurnFinished died;
  died.session = "s";
  died.error = "The turn stopped unexpectedly: boom";
  // The undelivered key is expected for ran too, where the list is never filled, so it does not
  // depend on there being entries.
  died.undelivered = {"later"};
  ApprovalEvent approval;
  approval.id = 1;
  // `what` serves both as the expected kind and as the trace label, so the two turn_finished cases
  // carry the same label and are told apart by their key lists.
  struct Case {
    const char* what;
    Json event;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"turn_started", page_event(TurnStarted{.input = "go", .session = "s"}), {"kind", "input", "session"}},
      {"text", page_event(TurnText{.text = "Hel", .session = "s"}), {"kind", "text", "session"}},
      {"event", page_event(TurnEventItem{.event = Json::object(), .activity = Json(), .session = "s"}),
       {"kind", "event", "activity", "session"}},
      {"turn_cleanup", page_event(TurnCleanup{.session = "s", .message = "m"}), {"kind", "session", "message"}},
      {"turn_finished",
       page_event(ran),
       {"kind", "session", "ok", "cancelled", "error", "out_of_credit", "answer", "step", "footer", "index", "resume",
        "elapsed_ms", "undelivered", "summary"}},
      {"turn_finished",
       page_event(died),
       {"kind", "session", "ok", "cancelled", "error", "answer", "step", "undelivered", "summary"}},
      {"working", page_event(WorkingEvent{.working = Json::array()}), {"kind", "working"}},
      {"summary", page_event(SummaryEvent{.summary = Json::object()}), {"kind", "summary"}},
      {"approval",
       page_event(approval),
       {"kind", "id", "request", "line", "title", "choices", "session", "chat", "project"}},
      {"approval_closed", page_event(ApprovalClosed{.id = 1}), {"kind", "id"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The "" default makes an event without a kind fail this comparison, since no case expects an
    // empty kind.
    EXPECT_EQ(c.event.value("kind", ""), c.what);
    EXPECT_EQ(keys_of(c.event), c.keys);
  }
}

// The values as the page reads them: none as null, a dead turn's plain
// failure.
TEST(PageEvents, AFinishedTurnWritesItsNullsAndADeadTurnsFailure) {
  // A turn that failed with its end fields filled in: the null Json values and the empty footer
  // are set on purpose, so their keys must appear.
  TurnFinished failed;
  failed.session = "s";
  failed.error = "no model";
  failed.out_of_credit = Json();
  failed.footer = std::vector<std::string>{};
  failed.index = Json();
  failed.resume = false;
  failed.elapsed_ms = 7;
  const Json ran = page_event(failed);
  EXPECT_EQ(ran["error"], "no model");
  EXPECT_TRUE(ran["out_of_credit"].is_null());
  EXPECT_TRUE(ran["index"].is_null());
  // An empty footer that is set comes out as [], not as null and not as a missing key.
  EXPECT_EQ(ran["footer"], Json::array());
  EXPECT_EQ(ran["elapsed_ms"], 7);
  // Only session and error are set here, so the checks on ok, answer, step, undelivered and
  // summary pin what the struct's defaults turn into.
  TurnFinished dead;
  dead.session = "s";
  dead.error = "The turn stopped unexpectedly: boom";
  const Json died = page_event(dead);
  EXPECT_EQ(died["ok"], false);
  EXPECT_EQ(died["answer"], "");
  EXPECT_EQ(died["step"], 0);
  EXPECT_EQ(died["undelivered"], Json::array());
  EXPECT_TRUE(died["summary"].is_null());
  // With no error given the key still holds null rather than "", so a page can tell no error from
  // an empty text.
  EXPECT_TRUE(page_event(TurnFinished{})["error"].is_null());
}

// The host's other events: their kinds, their keys and their order, with
// the keys some of them leave out.
TEST(PageEvents, TheHostsOtherEventsWriteTheirKeysInOrder) {
  struct Case {
    const char* what;
    Json event;
    std::vector<std::string> keys;
  };
  // Several kinds appear twice, bare and with their optional fields, to show which keys depend on
  // a field being set. For orch, an empty session still adds the key: being set counts, not being
  // non-empty. The proc case never sets `here`, yet expects the key.
  const std::vector<Case> cases = {
      {"attention", page_event(AttentionEvent{}), {"kind"}},
      {"attention", page_event(AttentionEvent{.linked = true}), {"kind", "linked"}},
      {"sessions", page_event(SessionsEvent{}), {"kind"}},
      {"sessions", page_event(SessionsEvent{.session = "agent:p:w"}), {"kind", "session"}},
      {"files_changed",
       page_event(FilesChanged{.project = "p", .paths = {"a.md"}, .session = "s", .ref = Json::object()}),
       {"kind", "project", "paths", "session", "ref"}},
      {"orch", page_event(OrchView{.event = Json::object()}), {"kind", "event", "line", "tone", "activity"}},
      {"orch",
       page_event(OrchView{.event = Json::object(), .session = "", .ref = Json::object()}),
       {"kind", "event", "line", "tone", "activity", "session", "ref"}},
      {"orch_lagged", page_event(OrchLagged{.missed = 3}), {"kind", "missed"}},
      {"orch_text",
       page_event(OrchText{.project = "p", .task = "t", .agent = "w", .text = "Hel"}),
       {"kind", "project", "task", "agent", "text"}},
      {"post", page_event(PostEvent{.session = "s", .post = Json::object()}), {"kind", "session", "post"}},
      {"proc", page_event(ProcEvent{.session = "s", .ref = Json::object(), .event = Json::object()}),
       {"kind", "session", "ref", "event", "here"}},
      {"resource_connection", page_event(ResourceConnection{.location = Json::object(), .place = "office"}),
       {"kind", "location", "online", "place"}},
      {"ext", page_event(ExtEvent{.name = "qiv:group", .payload = Json{{"id", "g"}}}), {"kind", "name", "payload"}},
      {"computer", page_event(ComputerUserEvent{}), {"kind", "user"}},
      {"computer_action", page_event(ComputerActionEvent{}), {"kind", "activity", "line"}},
      {"computer_hazard", page_event(ComputerHazardEvent{}), {"kind", "hazard"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.event.value("kind", ""), c.what);
    EXPECT_EQ(keys_of(c.event), c.keys);
  }
}

// The values as the page reads them: an approval closes under the id it
// was given in whichever form, a process event is this computer's, a view
// without texts has nulls.
TEST(PageEvents, ValuesKeepTheFormsThePageReads) {
  const Json run_question = Json{{"run", "run-1"}, {"question", "aq-1"}, {"digest", 3}};
  // A number, a string and an object must each come back equal to what went in; an id turned into
  // text on the way would fail for 7 and for the object.
  for (const Json& id : {Json(7), Json("q-1"), run_question}) {
    SCOPED_TRACE(id.dump());
    EXPECT_EQ(page_event(ApprovalClosed{.id = id})["id"], id);
  }
  EXPECT_EQ(page_event(AttentionEvent{.linked = true})["linked"], true);
  EXPECT_EQ(page_event(ProcEvent{})["here"], true);
  EXPECT_EQ(page_event(ResourceConnection{.online = true})["online"], true);
  // The session is set but empty, so it is written as "" beside the nulls of the three texts that
  // were not given.
  const Json view = page_event(OrchView{.event = Json{{"seq", 1}}, .session = ""});
  EXPECT_TRUE(view["line"].is_null());
  EXPECT_TRUE(view["tone"].is_null());
  EXPECT_TRUE(view["activity"].is_null());
  EXPECT_EQ(view["session"], "");
  // Nobody holds the Computer, it does nothing, no hazard: nulls and an empty line.
  EXPECT_EQ(print_json(page_event(ComputerUserEvent{})), R"({"kind":"computer","user":null})");
  // Comparing the printed text pins keys, order and values at once. Here the missing activity is
  // null while the missing line is "".
  EXPECT_EQ(print_json(page_event(ComputerActionEvent{})), R"({"kind":"computer_action","activity":null,"line":""})");
  EXPECT_EQ(print_json(page_event(ComputerHazardEvent{})), R"({"kind":"computer_hazard","hazard":null})");
}

}  // namespace
}  // namespace qiv::ui
