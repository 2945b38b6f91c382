/*
 * Drives the acting handler directly through `computer_action_run` and the whole call gate through
 * `computer_gate_run`, over a scripted back end and a manual clock. Sleeps on that clock are
 * recorded and move its time on, so waits of minutes are asserted to the millisecond. `Acting`
 * builds one Computer per test: `run` overwrites the holder and goes straight to the handler,
 * while `gated` leaves the holder alone and meets access, lease, pause and hazard checks. Element
 * numbers and points refer to what the same owner last saw, so tests look, draft or take a picture
 * before they act. Back-end call counts then show what was reached and what was refused first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "qiv/computer/actions.hpp"
#include "qiv/computer/draft.hpp"
#include "qiv/computer/gate.hpp"
#include "qiv/computer/observe.hpp"
#include "qiv/computer/state.hpp"
#include "qiv/computer/test_support.hpp"
#include "qiv/core/clock.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::computer {
namespace {

using namespace std::chrono_literals;
using scripted::ScriptedBackEnd;

// The scripted back end whose window reads where its pictures show it,
// moved right by `shift`.
// Access and the person's idle time follow `access_until` and `idle`, both
// read on the Computer's clock.
struct Framed : ScriptedBackEnd {
  // The base call comes first so that a scripted failure still wins; its frame is then dropped for
  // one that follows `shift`. With `shift` at 3 the window reads (3, 0, 1600, 1000).
  std::expected<Frame, std::string> window_frame(std::string_view app) override {
    if (auto f = ScriptedBackEnd::window_frame(app); !f) return f;
    return Frame{shift.load(), 0, 1600, 1000};
  }
  // Access is missing strictly before `access_until`, so a check made at that very instant already
  // passes. With no `access_until` there is no problem at all, which is what tests that don't care
  // about access rely on.
  std::optional<std::string> access_problem() override {
    std::lock_guard lock(gate_mutex);
    ++access_asks;
    if (access_until && clock->now() < *access_until) return "the accessibility bus is not enabled";
    return std::nullopt;
  }
  // With `grant_after` set, the request replaces `access_until`, so a far-off time such as one
  // hour shrinks to 1.2 s from now. Without it the request is only counted and access stays as it
  // was.
  void request_access() override {
    std::lock_guard lock(gate_mutex);
    ++access_requests;
    if (grant_after) access_until = clock->now() + *grant_after;
  }
  // With no `idle` function the answer is empty, meaning the platform can't tell. The function
  // runs with `gate_mutex` held, and that mutex isn't recursive, so it must not call back into the
  // access or idle methods.
  std::optional<std::chrono::milliseconds> idle_time() override {
    std::lock_guard lock(gate_mutex);
    return idle ? idle() : std::nullopt;
  }
  // Atomic because `window_frame` reads it without taking `gate_mutex`.
  std::atomic<double> shift = 0;
  std::mutex gate_mutex;
  // Null until `Acting` hands over its own clock. It is read only when `access_until` or
  // `grant_after` is set, so those two need a fixture around this back end.
  std::shared_ptr<ManualClock> clock;
  std::optional<Clock::Instant> access_until;
  std::optional<std::chrono::milliseconds> grant_after;  // from the request; none: only when access_until passes
  std::function<std::optional<std::chrono::milliseconds>()> idle;
  int access_asks = 0;
  int access_requests = 0;
};

// A Computer on a scripted back end and a manual clock, held by "agent".
struct Acting {
  // The members with initialisers below (`evidence`, `clock`, `dir`) are ready before this body
  // runs, so the settings can share them. `dir` is declared first and so destroyed last, after the
  // fixture has let go of `state`.
  explicit Acting(std::shared_ptr<ScriptedBackEnd> scripted = std::make_shared<Framed>())
      : back_end(std::move(scripted)) {
    ComputerSettings settings;
    // Each fixture keeps its safety file in its own temporary directory, so a hazard recorded in
    // one test can't show up in another.
    settings.safety_path = dir.path() / "computer" / "safety.json";
    settings.back_end = back_end;
    settings.evidence_provider = evidence;
    settings.key_provider = std::make_shared<scripted::FixedKey>();
    settings.on = true;
    settings.clock = clock;
    // The lease tests count on these 30 s, and the pause tests on the 2 s below: an idle time of
    // 100 ms or 500 ms is under it and reads as a person still active.
    settings.lease_timeout = 30s;
    settings.idle_threshold = 2s;
    // A pointer cast, so a back end that isn't `Framed`, such as `Choosing` below, is simply
    // passed over.
    if (auto* framed = dynamic_cast<Framed*>(back_end.get())) framed->clock = clock;
    state = ComputerState::make(std::move(settings));
    hold("agent");
    // Fatal assertions can't be used in a constructor, so a failed load marks the test as failed
    // but lets it go on.
    EXPECT_TRUE(state->computer_safety_load().has_value());
  }
  // Writes the holder straight into the state with the present time, whoever held it before.
  // Nothing waits and no lease rule is consulted.
  void hold(std::string owner) { state->lock()->holder = Holder{std::move(owner), clock->now()}; }
  ComputerCaller caller(std::string owner = "agent") const { return ComputerCaller{state, std::move(owner), {}}; }
  // Runs as `owner`, the Computer handed to it for the call and back to "agent" after.
  std::expected<ToolOutput, ToolError> run(std::string_view action, std::string_view app, const Json& input,
                                           std::string owner = "agent") {
    // Skips any contest for the lease, so a test about waiting for the Computer has to use `gated`
    // instead.
    hold(owner);
    auto answer = computer_action_run(caller(owner), action, app, input);
    // The answer is kept first, so the Computer goes back to "agent" after a refusal as well as
    // after a success.
    hold("agent");
    return answer;
  }
  // Holds every sleep since the fixture was built, not just those of the latest run. Comparing it
  // with a single wait therefore needs a fixture in which nothing else has slept.
  std::vector<std::chrono::nanoseconds> settle_waits() { return clock->sleeps(); }
  // Doesn't touch the holder first. "agent" already has the Computer from the constructor, while
  // any other owner has to win it through the gate.
  std::expected<ToolOutput, ToolError> gated(std::string_view action, std::string_view app, const Json& input = Json::object(),
                                             std::string owner = "agent") {
    return computer_gate_run(caller(std::move(owner)), action, app, input);
  }
  // A reference cast: it throws `std::bad_cast` when the fixture was built on a back end other
  // than `Framed`.
  Framed& framed() { return dynamic_cast<Framed&>(*back_end); }
  // Empty until something has been posted, which some tests use to show that a call left no trace.
  std::optional<ComputerActivity> activity() { return state->activity_channel().current(); }

  qiv::testing::TempDir dir;
  std::shared_ptr<ScriptedBackEnd> back_end;
  std::shared_ptr<scripted::MessengerEvidence> evidence = std::make_shared<scripted::MessengerEvidence>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ComputerState> state;
};

ToolError bad(std::string action, std::string text) { return ToolError::bad_input(std::move(action), std::move(text)); }

TEST(Actions, EachActionSettlesItsOwnTimeThenLooksOnce) {
  struct Case {
    const char* action;
    Json input;
    std::chrono::milliseconds wait;
    // Whether the action must leave `own_last_input` set. Opening an app does not; the four that
    // click, type, press or scroll do.
    bool own_input;
    const char* step;  // the back-end operation the action is
  };
  const Case cases[] = {
      {"computer.open", Json::object(), 600ms, false, "open_app"},
      {"computer.click", Json::parse(R"({"ref":3,"name":"Send"})"), 400ms, true, "click send"},
      {"computer.type", Json::parse(R"({"ref":2,"name":"Message","text":"hi"})"), 300ms, true, "set_text composer"},
      {"computer.keys", Json::parse(R"({"keys":" cmd+s "})"), 300ms, true, "press_keys"},
      {"computer.scroll", Json::parse(R"({"direction":"down"})"), 300ms, true, "scroll"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    // A new fixture for each case, so the recorded sleeps and `own_last_input` start out empty.
    Acting t;
    ASSERT_TRUE(look(t.caller(), "Chat").has_value());
    {
      // Forgets the look above. Its own `read_window` would otherwise be counted and the single
      // look after the action could not be told apart from it.
      std::lock_guard lock(t.back_end->mutex);
      t.back_end->calls.clear();
    }
    auto done = t.run(c.action, "Chat", c.input);
    ASSERT_TRUE(done.has_value()) << done.error().text();
    // Comparing the whole list, not just its last entry, also rules out a second wait.
    EXPECT_EQ(t.settle_waits(), std::vector<std::chrono::nanoseconds>{c.wait});
    EXPECT_EQ(t.back_end->count(c.step), 1u);
    EXPECT_EQ(t.back_end->count("read_window"), 1u);
    EXPECT_EQ(done->value["app"], "Chat");
    EXPECT_TRUE(done->value.contains("elements"));
    EXPECT_EQ(t.state->lock()->own_last_input.has_value(), c.own_input);
  }
}

TEST(Actions, AClickPostsActingOnTheElementsFrame) {
  Acting t;
  ASSERT_TRUE(look(t.caller(), "Chat").has_value());
  ASSERT_TRUE(t.run("computer.click", "Chat", Json::parse(R"({"ref":2,"name":"Message","right":true,"double":true})")));
  auto acting = t.state->activity_channel().current();
  ASSERT_TRUE(acting.has_value());
  // The phase is still `acting` because `run` goes past the gate; a call that passes through
  // `gated` ends as `idle`.
  EXPECT_EQ(acting->phase, ActivityPhase::acting);
  EXPECT_EQ(acting->action, "computer.click");
  // The frame of element 2, the composer, as the look reported it.
  EXPECT_EQ(acting->target, (Frame{10, 400, 300, 40}));
}

TEST(Actions, ElementNumbersAreCheckedBeforeAnythingActs) {
  Acting t;
  ASSERT_TRUE(look(t.caller(), "Chat").has_value());
  EXPECT_EQ(t.run("computer.click", "Chat", Json::parse(R"({"ref":"x","name":"Ann"})")).error().kind,
            ToolErrorKind::BadInput);
  // The number is right but the name belongs to another element. `text` is missing too, yet the
  // name mismatch is what gets reported. This compares `text()`, so the expected string carries
  // the `invalid input for` prefix that comparisons with `bad` leave out.
  EXPECT_EQ(t.run("computer.type", "Chat", Json::parse(R"({"ref":1,"name":"Bob"})")).error().text(),
            "invalid input for `computer.type`: element [1] in Chat is the list item \u201CAnn\u201D, not "
            "\u201CBob\u201D; look again if the window changed");
  EXPECT_EQ(t.run("computer.keys", "Chat", Json::parse(R"({"keys":"  "})")).error(),
            bad("computer.keys", "`keys` is a key or shortcut, e.g. cmd+s"));
  // Counts can't be negative, so a sum of 0 means none of the three happened. `open_app` is among
  // them because a refused action must not even bring the app forward.
  EXPECT_EQ(t.back_end->count("set_text conversation") + t.back_end->count("press_keys") +
                t.back_end->count("open_app"),
            0u);
}

TEST(Actions, TypeWithoutTextClearsTheField) {
  Acting t;
  {
    std::lock_guard lock(t.back_end->mutex);
    // Set before the look, so the field already holds text when it is seen and an empty result can
    // only come from the action.
    t.back_end->messenger.composer = "old";
  }
  ASSERT_TRUE(look(t.caller(), "Chat").has_value());
  ASSERT_TRUE(t.run("computer.type", "Chat", Json::parse(R"({"ref":2,"name":"Message"})")));
  std::lock_guard lock(t.back_end->mutex);
  EXPECT_EQ(t.back_end->messenger.composer, "");
}

TEST(Actions, MenuPathsSplitAtBothSeparators) {
  struct Case {
    const char* path;
    std::vector<std::string> parts;
  };
  // The third path splits into " File ", "", "  ", " Export as PDF… " and " "; trimming and
  // dropping the empty ones leaves two parts. In UTF-8 "›" is three bytes and "…" shares its first
  // two, so a split that matched fewer than all three would cut the item's name.
  const Case cases[] = {
      {"File > Export as PDF\u2026", {"File", "Export as PDF\u2026"}},
      {"File \u203A Export as PDF\u2026", {"File", "Export as PDF\u2026"}},
      {" File >>  \u203A Export as PDF\u2026 > ", {"File", "Export as PDF\u2026"}},
      {" > \u203A ", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(menu_path_parts(c.path), c.parts) << c.path;
}

TEST(Actions, AMenuItemChosenSettlesAndLooksWithWhatItChose) {
  // Answers that the item was chosen, whatever the base says. The base is still called so the
  // scripted back end sees the call, and the parts are kept to show what the handler passed down.
  struct Choosing : ScriptedBackEnd {
    std::expected<MenuOutcome, std::string> use_menu(std::string_view app, const std::vector<std::string>& path) override {
      (void)ScriptedBackEnd::use_menu(app, path);
      chosen = path;
      return MenuOutcome(MenuChosen{});
    }
    std::vector<std::string> chosen;
  };
  auto choosing = std::make_shared<Choosing>();
  Acting t(choosing);
  auto chose = t.run("computer.menu", "Notes", Json::parse(R"({"path":"File››  Export as PDF… "})"));
  ASSERT_TRUE(chose.has_value()) << chose.error().text();
  // The answer joins the parts with " > " whichever separators came in. Here "File››  Export as
  // PDF… " also has an empty part between its two separators, which is dropped.
  EXPECT_EQ(chose->value["chose"], "File > Export as PDF…");
  EXPECT_EQ(choosing->chosen, (std::vector<std::string>{"File", "Export as PDF…"}));
  EXPECT_EQ(t.back_end->count("open_app"), 1u);
  EXPECT_EQ(t.back_end->count("read_window"), 1u);
  EXPECT_EQ(t.settle_waits(), std::vector<std::chrono::nanoseconds>{500ms});
}

TEST(Actions, AMenuListedWithoutAPathDoesNotBringTheAppForward) {
  Acting t;
  auto listed = t.run("computer.menu", "Notes", Json::parse(R"({"path":" > "})"));
  ASSERT_TRUE(listed.has_value());
  // A path made only of separators has no parts, so the menu is listed rather than used. The
  // `menu` field gives the path back as it was sent, spaces included.
  EXPECT_EQ(print_json(listed->value), R"({"app":"Notes","menu":" > ","items":[]})");
  EXPECT_TRUE(t.settle_waits().empty());
  EXPECT_EQ(t.back_end->count("read_window"), 0u);
  EXPECT_EQ(t.back_end->count("open_app"), 0u);
  // A path that isn't a string counts as an empty one and lists the menu instead of being refused.
  auto none = t.run("computer.menu", "Notes", Json::parse(R"({"path":5})"));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->value["menu"], "");
}

TEST(Actions, ScrollPagesAndDirection) {
  struct Case {
    const char* input;
    double pages;
  };
  // 0 is raised to 0.1 and 50 lowered to 10. The string "3" isn't a number, so it falls back to 1
  // rather than being parsed.
  const Case cases[] = {{R"({})", 1}, {R"({"pages":0})", 0.1}, {R"({"pages":50})", 10}, {R"({"pages":2.5})", 2.5},
                        {R"({"pages":"3"})", 1}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(scroll_pages(Json::parse(c.input)), c.pages) << c.input;

  Acting t;
  // Direction is matched by exact case, so "Up" is refused.
  EXPECT_EQ(t.run("computer.scroll", "Notes", Json::parse(R"({"direction":"Up"})")).error(),
            bad("computer.scroll", "`direction` is up or down"));
  // A ref that is not an element number scrolls the whole window.
  ASSERT_TRUE(t.run("computer.scroll", "Notes", Json::parse(R"({"direction":"up","ref":"the list"})")));
  EXPECT_EQ(t.back_end->count("window_frame"), 1u);
  // A number from a look at another app is stale.
  ASSERT_TRUE(look(t.caller(), "Chat").has_value());
  // Element 1 is Ann in Chat, so both number and name fit the latest look. Only the app differs,
  // and that alone has to be enough to refuse.
  auto stale = t.run("computer.scroll", "Notes", Json::parse(R"({"direction":"up","ref":1,"name":"Ann"})"));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind, ToolErrorKind::BadInput);
  // Still 1, from the whole-window scroll: neither the bad direction nor the stale number got as
  // far as the back end.
  EXPECT_EQ(t.back_end->count("scroll"), 1u);
}

TEST(Actions, PointInsideOutsideMovedAndNewer) {
  // The scripted picture is 1280 by 800 of a window at (0, 0, 1600, 1000).
  Acting t;
  // Pointing needs a picture by the same owner, and the refusal comes before the coordinates
  // matter.
  EXPECT_EQ(t.run("computer.point", "Notes", Json::parse(R"({"x":1,"y":1})")).error(),
            bad("computer.point", "take a picture of Notes first (computer.see)"));
  ASSERT_TRUE(t.run("computer.see", "Notes", Json::object()));
  EXPECT_EQ(t.run("computer.point", "Chat", Json::parse(R"({"x":1,"y":1})")).error(),
            bad("computer.point", "your last picture is of Notes; take one of Chat first (computer.see)"));
  EXPECT_EQ(t.run("computer.point", "Notes", Json::parse(R"({"x":"1","y":1})")).error(),
            bad("computer.point", "`x` and `y` are pixels in the picture"));
  // One pixel past the right edge is out, while 1280 itself is accepted below: both edges count as
  // inside.
  EXPECT_EQ(t.run("computer.point", "Notes", Json::parse(R"({"x":1281,"y":0})")).error(),
            bad("computer.point", "(1281, 0) is outside the picture (1280 by 800)"));
  EXPECT_EQ(t.run("computer.point", "Notes", Json::parse(R"({"x":-0.5,"y":0})")).error(),
            bad("computer.point", "(-0.5, 0) is outside the picture (1280 by 800)"));

  // The window is 1600 wide for 1280 picture pixels, a scale of 1.25, so (1280, 800) lands on
  // (1600, 1000). The posted target is a 20 by 20 square centred there, hence (1590, 990, 20, 20).
  auto pointed = t.run("computer.point", "Notes", Json::parse(R"({"x":1280,"y":800})"));
  ASSERT_TRUE(pointed.has_value()) << pointed.error().text();
  EXPECT_EQ(pointed->pictures.size(), 1u);
  EXPECT_EQ(t.state->activity_channel().current()->phase, ActivityPhase::acting);
  EXPECT_EQ(t.state->activity_channel().current()->target, (Frame{1590, 990, 20, 20}));
  EXPECT_EQ(t.clock->sleeps().back(), std::chrono::nanoseconds(400ms));

  // Another owner's newer picture of the same app makes ours old; one of
  // another app does not.
  ASSERT_TRUE(t.run("computer.see", "Chat", Json::object(), "other"));
  ASSERT_TRUE(t.run("computer.point", "Notes", Json::parse(R"({"x":5,"y":5})")));
  // "notes " with a small letter and a trailing space still counts as Notes, so this picture makes
  // the agent's old.
  ASSERT_TRUE(t.run("computer.see", "notes ", Json::object(), "other"));
  EXPECT_EQ(t.run("computer.point", "Notes", Json::parse(R"({"x":5,"y":5})")).error(),
            bad("computer.point", "a newer picture of Notes was taken since yours; take one again (computer.see)"));
}

TEST(Actions, APictureNoLongerKeptCountsAsOld) {
  Acting t;
  ASSERT_TRUE(t.run("computer.see", "Notes", Json::object()));
  // None of these eight pictures is of Notes; they only push the agent's own out of what is kept.
  // The refusal wording is the same as for a newer picture, since the handler can't show that
  // there was none.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(t.run("computer.see", "App " + std::to_string(i), Json::object(), "other"));
  }
  EXPECT_EQ(t.run("computer.point", "Notes", Json::parse(R"({"x":5,"y":5})")).error(),
            bad("computer.point", "a newer picture of Notes was taken since yours; take one again (computer.see)"));
}

TEST(Actions, PointRefusesAWindowThatMoved) {
  auto moving = std::make_shared<Framed>();
  Acting t(moving);
  ComputerCaller caller = t.caller();
  ASSERT_TRUE(take_picture(caller, "Notes").has_value());
  // The picture's frame is (0, 0, 1600, 1000); the window now reads 2, then 3 to the right.
  moving->shift = 2;
  EXPECT_TRUE(t.run("computer.point", "Notes", Json::parse(R"({"x":5,"y":5})")).has_value());
  ASSERT_TRUE(take_picture(caller, "Notes").has_value());
  moving->shift = 3;
  EXPECT_EQ(t.run("computer.point", "Notes", Json::parse(R"({"x":5,"y":5})")).error(),
            ToolError::tool("Notes's window moved since the picture; take a new one"));
  // The one click is from the accepted point; the refused one never reached the back end.
  EXPECT_EQ(moving->count("click_at"), 1u);
}

// References 1 and 2 are Ann's conversation and the composer in the scripted messenger. Cancel and
// send below have to repeat this recipient and text, so changing either here breaks them.
const Json kActionsDraftInput = Json::parse(R"({"recipient":"Ann","conversation_ref":1,"conversation_name":"Ann",)"
                                     R"("composer_ref":2,"composer_name":"Message","text":"See you at 6"})");

TEST(Cancel, ClearsTheExactUnchangedDraft) {
  Acting t;
  ASSERT_TRUE(computer_draft(t.caller(), "Chat", kActionsDraftInput).has_value());
  // Spaces around the recipient and text are trimmed before the comparison, and the app matches in
  // any case. The answer still names the app as the caller wrote it, "chat".
  auto cancelled = t.run("computer.cancel", "chat", Json::parse(R"({"recipient":" Ann ","text":" See you at 6 "})"));
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().text();
  EXPECT_EQ(print_json(cancelled->value), R"({"status":"cancelled","app":"chat"})");
  EXPECT_FALSE(t.state->lock()->staged_draft.has_value());
  EXPECT_FALSE(t.state->lock()->hazard.has_value());
  EXPECT_TRUE(t.state->lock()->own_last_input.has_value());
  auto idle = t.state->activity_channel().current();
  // Cancel posts `idle` itself, so this holds even though `run` doesn't pass through the gate.
  EXPECT_EQ(idle->phase, ActivityPhase::idle);
  EXPECT_EQ(idle->action, "computer.cancel");
  std::lock_guard lock(t.back_end->mutex);
  EXPECT_EQ(t.back_end->messenger.composer, "");
}

TEST(Cancel, FailuresLeaveTheDraftStaged) {
  const Json ok = Json::parse(R"({"recipient":"Ann","text":"See you at 6"})");
  struct Case {
    const char* name;
    // Runs after the draft is staged and before the cancel, so each case disturbs a draft that was
    // good.
    std::function<void(Acting&)> arrange;
    Json input;
    ToolError error;
    std::string owner = "agent";
  };
  const std::string changed = "the draft changed; QIV will not erase it. Clear it in the app, then choose Check again";
  // The cases go from bad input, through a request that doesn't match, to an app that no longer
  // shows the staged draft. A `text` of 7 isn't a string and is treated as empty. Only the owner
  // case fills in the last field.
  const Case cases[] = {
      {"blank recipient", [](Acting&) {}, Json::parse(R"({"recipient":" ","text":""})"),
       bad("computer.cancel", "`recipient` cannot be empty")},
      {"blank text", [](Acting&) {}, Json::parse(R"({"recipient":"Ann","text":7})"),
       bad("computer.cancel", "`text` cannot be empty")},
      {"text differs by one character", [](Acting&) {}, Json::parse(R"({"recipient":"Ann","text":"See you at 7"})"),
       bad("computer.cancel", "the request does not exactly match the staged draft")},
      {"another owner", [](Acting&) {}, ok,
       bad("computer.cancel", "the request does not exactly match the staged draft"), "other"},
      {"the person edited it", [](Acting& t) { t.back_end->set_composer("See you at 6!"); }, ok,
       ToolError::tool(changed)},
      {"composer lost focus",
       [](Acting& t) {
         std::lock_guard lock(t.back_end->mutex);
         t.back_end->messenger.composer_focused = false;
       },
       ok, ToolError::tool(changed)},
      {"another conversation",
       [](Acting& t) {
         std::lock_guard lock(t.back_end->mutex);
         t.back_end->messenger.recipient = "Bob";
       },
       ok, ToolError::tool(changed)},
      {"composer control gone",
       [](Acting& t) {
         // Both the fresh evidence and the staged draft get the same unknown identifier. They
         // still agree, so the changed-draft check passes and the failure comes from looking for
         // the control itself.
         t.evidence->adjust = [](MessageEvidence& e) { e.composer_identifier = "elsewhere"; };
         t.state->lock()->staged_draft->evidence.composer_identifier = "elsewhere";
       },
       ok, ToolError::tool("the composer control is no longer available")},
      {"not proven empty",
       [](Acting& t) {
         // Counting starts after the draft was made, so its own reads don't matter. Read 1 is left
         // alone and matches the staged draft; read 2, after clearing, claims text is still there.
         // The count is shared so it outlives this function inside `adjust`.
         auto reads = std::make_shared<int>(0);
         t.evidence->adjust = [reads](MessageEvidence& e) {
           if (++*reads == 2) e.composer_text = "still here";
         };
       },
       ok, ToolError::tool("QIV could not prove the composer is empty. Clear it in the app, then choose Check again")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Acting t;
    ASSERT_TRUE(computer_draft(t.caller(), "Chat", kActionsDraftInput).has_value());
    c.arrange(t);
    auto cancelled = t.run("computer.cancel", "Chat", c.input, c.owner);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error(), c.error) << cancelled.error().text();
    // The draft and its hazard must both survive every failure. Dropping either would let acting
    // resume while text may still be in the composer.
    EXPECT_TRUE(t.state->lock()->staged_draft.has_value());
    EXPECT_TRUE(t.state->lock()->hazard.has_value());
    t.evidence->adjust = nullptr;
  }
  // With no draft staged, valid input gets a refusal of its own instead of the mismatch text.
  Acting none;
  EXPECT_EQ(none.run("computer.cancel", "Chat", ok).error(),
            bad("computer.cancel", "clear the draft in the app, then choose Check again"));
}

TEST(Gate, PhasesOfAPassingCall) {
  Acting t;
  t.framed().access_until = t.clock->now() + 1h;
  t.framed().grant_after = 1200ms;
  std::vector<ActivityPhase> seen;
  // The access and idle methods of `Framed` don't call the base, so this hook never sees them and
  // the polling adds nothing to `seen`. Only the look's one back-end call is left.
  t.back_end->on_call = [&](std::string_view) {
    if (auto a = t.activity()) seen.push_back(a->phase);
  };
  auto looked = t.gated("computer.look", "Chat");
  ASSERT_TRUE(looked.has_value()) << looked.error().text();
  // Granted 1.2 s after the request: on at the check 1.5 s after it.
  EXPECT_EQ(t.clock->sleeps(), (std::vector<std::chrono::nanoseconds>{500ms, 500ms, 500ms}));
  EXPECT_EQ(t.framed().access_requests, 1);
  EXPECT_EQ(seen, std::vector<ActivityPhase>{ActivityPhase::acting});
  auto last = t.activity();
  EXPECT_EQ(last->phase, ActivityPhase::idle);
  EXPECT_EQ(last->action, "computer.look");
  EXPECT_EQ(last->app, "Chat");
  EXPECT_EQ(last->sequence, 3u);  // waiting_permission once, acting, idle
}

TEST(Gate, AccessNeverGrantedFailsAfterTwoMinutes) {
  Acting t;
  // `grant_after` is unset, so the request changes nothing, and one hour is far beyond the two
  // minutes the gate waits.
  t.framed().access_until = t.clock->now() + 1h;
  const auto start = t.clock->now();
  EXPECT_EQ(t.gated("computer.look", "Chat").error(),
            ToolError::tool("QIV is not allowed to use apps yet. the accessibility bus is not enabled"));
  EXPECT_EQ(t.clock->now() - start, 120s);
  EXPECT_EQ(t.activity()->phase, ActivityPhase::failed);
  EXPECT_EQ(t.back_end->count("read_window"), 0u);
}

TEST(Gate, TheLeaseWaitsTakesOverAnIdleHolderAndGivesUp) {
  Acting t;
  ASSERT_TRUE(t.gated("computer.look", "Chat", Json::object(), "first"));
  ASSERT_TRUE(t.gated("computer.see", "Chat", Json::object(), "first"));
  EXPECT_EQ(t.state->holder_channel().current(), "first");
  // "first" acted just now: the second owner polls every 200 ms until the
  // 30 s lease time-out, then takes over and drops first's look and picture.
  const auto start = t.clock->now();
  ASSERT_TRUE(t.gated("computer.look", "Notes", Json::object(), "second"));
  EXPECT_EQ(t.clock->now() - start, 30s);
  // `front` is the earliest sleep since the fixture was built, not since `start`.
  EXPECT_EQ(t.clock->sleeps().front(), std::chrono::nanoseconds(200ms));
  EXPECT_EQ(t.state->holder_channel().current(), "second");
  EXPECT_FALSE(t.state->lock()->looks_by_owner.contains("first"));
  EXPECT_FALSE(t.state->lock()->pictures_by_owner.contains("first"));

  // A holder that keeps acting keeps the Computer: 600 s, then the refusal.
  Acting busy;
  busy.hold("first");
  // A start time an hour ahead can't look 30 s old within the 600 s the gate waits, so this stands
  // in for a holder that keeps acting.
  busy.state->lock()->holder->since = busy.clock->now() + 1h;
  const auto from = busy.clock->now();
  EXPECT_EQ(busy.gated("computer.look", "Chat", Json::object(), "second").error(),
            ToolError::tool("the computer stayed in use by first; try again later"));
  EXPECT_EQ(busy.clock->now() - from, 600s);
  EXPECT_EQ(busy.activity()->phase, ActivityPhase::refused);

  Acting stopped;
  stopped.state->take_back();
  EXPECT_EQ(stopped.gated("computer.look", "Chat").error(), ToolError::tool(std::string(kTakenBack)));
  EXPECT_EQ(stopped.activity()->phase, ActivityPhase::refused);
}

TEST(Gate, ThePersonsPause) {
  // The person keeps typing: refused after 60 s, polling every 250 ms.
  Acting typing;
  // The answer stays at 100 ms however far the clock moves, as if a key were pressed again and
  // again.
  typing.framed().idle = [] { return std::chrono::milliseconds(100); };
  const auto start = typing.clock->now();
  EXPECT_EQ(typing.gated("computer.look", "Chat").error(),
            ToolError::tool("the person is using the computer; try again when they pause"));
  EXPECT_EQ(typing.clock->now() - start, 60s);
  EXPECT_EQ(typing.clock->sleeps().front(), std::chrono::nanoseconds(250ms));
  EXPECT_EQ(typing.activity()->phase, ActivityPhase::refused);

  // The last input was the Computer's own: 50 ms before what the platform
  // saw goes on, 100 ms before does not.
  for (auto [before, goes_on] : {std::pair{50ms, true}, std::pair{100ms, false}}) {
    Acting own;
    own.framed().idle = [] { return std::chrono::milliseconds(500); };
    // The platform saw input 500 ms ago. At 50 ms the Computer's own input is 550 ms old and taken
    // as the same event; at 100 ms it is 600 ms old, so the later input is taken as the person's
    // and the call ends refused.
    own.state->lock()->own_last_input = own.clock->now() - 500ms - before;
    auto looked = own.gated("computer.look", "Chat");
    EXPECT_EQ(looked.has_value(), goes_on) << before.count();
  }

  // A platform that cannot tell never waits.
  Acting unknown;
  ASSERT_TRUE(unknown.gated("computer.look", "Chat"));
  EXPECT_TRUE(unknown.clock->sleeps().empty());
}

TEST(Gate, ADraftHazardStopsActingButNotLookingSendingOrCancelling) {
  Acting t;
  ASSERT_TRUE(computer_draft(t.caller(), "Chat", kActionsDraftInput).has_value());
  ASSERT_TRUE(t.gated("computer.look", "Chat"));
  EXPECT_EQ(t.gated("computer.click", "Chat", Json::parse(R"({"ref":3,"name":"Send"})")).error(),
            ToolError::tool("a draft may still be present in Chat; clear it there, then choose Check again"));
  EXPECT_EQ(t.activity()->phase, ActivityPhase::hazardous);
  EXPECT_EQ(t.back_end->count("click send"), 0u);
  ASSERT_TRUE(t.gated("computer.see", "Chat"));
  // Both reach their handlers: a mismatching cancel answers the handler's own refusal.
  EXPECT_EQ(t.gated("computer.cancel", "Chat", Json::parse(R"({"recipient":"Bob","text":"x"})")).error(),
            bad("computer.cancel", "the request does not exactly match the staged draft"));
  // The failed cancel leaves the draft in place, so the activity goes back to `hazardous` rather
  // than `idle`.
  EXPECT_EQ(t.activity()->phase, ActivityPhase::hazardous);
  auto sent = t.gated("computer.send", "Chat", Json::parse(R"({"recipient":"Ann","text":"See you at 6"})"));
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  EXPECT_EQ(sent->value["status"], "confirmed");

  // Recorded after the send was confirmed. This kind has its own refusal text and phase, and it
  // stops even opening the app.
  Hazard unconfirmed;
  unconfirmed.kind = HazardKind::submitted_unconfirmed;
  unconfirmed.app = "Chat";
  ASSERT_TRUE(t.state->hazard_record(unconfirmed));
  EXPECT_EQ(t.gated("computer.open", "Chat").error(),
            ToolError::tool("a message may already have sent in Chat; check it, then choose Check again. QIV will not retry"));
  EXPECT_EQ(t.activity()->phase, ActivityPhase::submitted_unconfirmed);
}

TEST(Gate, OffAndAppsList) {
  Acting t;
  // Another holder is in place to show that listing apps needs no lease: it answers at once,
  // without waiting or posting any activity.
  t.hold("someone else");
  auto apps = computer_apps_list(t.caller());
  ASSERT_TRUE(apps.has_value());
  EXPECT_EQ(print_json(apps->value),
            R"({"apps":[{"name":"Chat","pid":100,"front":false},{"name":"Notes","pid":101,"front":true}]})");
  EXPECT_FALSE(t.activity().has_value());
  EXPECT_TRUE(t.clock->sleeps().empty());
  t.back_end->failures["list_apps"] = "the desktop is locked";
  EXPECT_EQ(computer_apps_list(t.caller()).error(), ToolError::tool("the desktop is locked"));

  t.state->set_on(false);
  EXPECT_EQ(t.gated("computer.look", "Chat").error(), ToolError::tool(std::string(kTurnedOff)));
  // When switched off, the gate refuses before it posts anything. A Computer that was taken back
  // differs: there the refusal is posted.
  EXPECT_FALSE(t.activity().has_value());
}

}  // namespace
}  // namespace qiv::computer
