// The Computer on the real Linux back end: GTK test apps on a desktop of the
// test's own (Xvfb without a window manager, a session bus from
// dbus-run-session, the accessibility bus it starts), read and driven
// through the same calls the computer.* tools make.
#include "qiv/computer/linux_back_end.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <utility>

#include "qiv/computer/check.hpp"
#include "qiv/computer/draft.hpp"
#include "qiv/computer/elements.hpp"
#include "qiv/computer/observe.hpp"
#include "qiv/computer/send.hpp"
#include "qiv/computer/state.hpp"
#include "qiv/computer/test_support.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/testing/test_desktop.hpp"

namespace qiv::computer {
namespace {

using namespace std::chrono_literals;
using qiv::testing::desktop_app;
using qiv::testing::eventually_across;
using qiv::testing::TestDesktop;

// A Computer state on the desktop's back end, on and held by "agent".
struct DesktopRig {
  // When no back end can be made, this records a failure and returns with `state` still null,
  // because a constructor cannot use gtest's fatal assertions. Whoever builds a rig has to assert
  // on `state` before using it.
  explicit DesktopRig(const std::filesystem::path& folder, ComputerHooks hooks = {}) {
    auto made = linux_back_end();
    EXPECT_TRUE(made) << made.error();
    if (!made) return;
    back_end = *made;
    safety_path = folder / "computer" / "safety.json";
    ComputerSettings settings;
    settings.safety_path = safety_path;
    settings.back_end = back_end;
    settings.evidence_provider = evidence;
    settings.key_provider = std::make_shared<scripted::FixedKey>();
    settings.on = true;
    settings.hooks = std::move(hooks);
    state = ComputerState::make(std::move(settings));
    // The holder is written straight into the state under its lock. Its name has to match the
    // owner in caller(), so that the rig's calls come from whoever holds the Computer.
    state->lock()->holder = Holder{"agent", std::chrono::steady_clock::now()};
    // As the call gate does before a call's first step.
    auto loaded = state->computer_safety_load();
    EXPECT_TRUE(loaded) << loaded.error();
  }
  ComputerCaller caller() const { return ComputerCaller{state, "agent", {}}; }

  std::shared_ptr<ComputerBackEnd> back_end;
  // Shared with the state's settings, so a test can change the evidence's behaviour after the
  // state is built.
  std::shared_ptr<scripted::MessengerEvidence> evidence = std::make_shared<scripted::MessengerEvidence>();
  std::shared_ptr<ComputerState> state;
  std::filesystem::path safety_path;
};

class LinuxBackEndTest : public ::testing::Test {
 protected:
  static TestDesktop& desktop() { return TestDesktop::shared(); }

  void SetUp() override {
    // A fatal failure in SetUp skips the test body, so no test runs against a missing desktop or a
    // half-built rig.
    ASSERT_TRUE(desktop().ok()) << desktop().problem();
    rig_.emplace(dir_.path());
    ASSERT_TRUE(rig_->state);
  }
  // The apps a test started end with it, and the bus has let go of them
  // before the next test of the process counts or fronts its own.
  void TearDown() override {
    desktop().stop_all();
    // TearDown runs even when SetUp failed, so the rig or its back end may not exist here.
    if (!rig_ || !rig_->back_end) return;
    // Holds what the last poll saw, so a time-out can say whether apps stayed listed or the
    // listing itself failed.
    std::string left;
    EXPECT_TRUE(eventually_across(
        [&] {
          auto apps = rig_->back_end->list_apps();
          left = apps ? std::to_string(apps->size()) + " apps" : apps.error();
          return apps && apps->empty();
        },
        10s))
        << "the desktop still lists " << left;
  }

  // Starts a test app and waits until the back end lists it as the front app under exactly this
  // name. A time-out is a non-fatal failure: the pid is still returned and the calling test goes
  // on.
  pid_t start_front(const std::string& program, std::vector<std::string> args = {}) {
    // The program's path goes in front of the arguments, as the first word of the command line.
    args.insert(args.begin(), desktop_app(program));
    const pid_t pid = desktop().start(args);
    std::string why;
    EXPECT_TRUE(desktop().until_shown(
        pid,
        [&] {
          auto apps = rig_->back_end->list_apps();
          return apps && std::ranges::any_of(*apps, [&](const App& a) { return a.front && a.name == program; });
        },
        qiv::testing::kAppShowLimit, why))
        << program << " never came to the front: " << why;
    return pid;
  }

  // The number of the first element of a read that `pick` accepts.
  static std::uint64_t number_of(const Observation& read, const std::function<bool(const Element&)>& pick) {
    // Falling through adds a failure and returns 0, which matches no element because the numbers
    // start at 1.
    for (const auto& element : read.elements) {
      if (pick(element)) return element.ref;
    }
    ADD_FAILURE() << "no such element in " << read.app;
    return 0;
  }

  qiv::testing::TempDir dir_;
  // Optional because it is built only after SetUp has found the desktop working. Declared after
  // `dir_`, it is destroyed first, while the folder of its safety file still exists.
  std::optional<DesktopRig> rig_;
};

TEST_F(LinuxBackEndTest, ListsLooksAndActsOnTheFormApp) {
  const pid_t pid = start_front("qiv-form-app");
  auto apps = rig_->back_end->list_apps();
  ASSERT_TRUE(apps) << apps.error();
  // Exactly one app can be expected only because TearDown waits for the previous test's apps to
  // leave the list.
  ASSERT_EQ(apps->size(), 1u);
  EXPECT_EQ((*apps)[0], (App{"qiv-form-app", pid, true}));

  // The model names the app loosely; the look answers the bus's name.
  auto looked = look(rig_->caller(), "form");
  ASSERT_TRUE(looked) << looked.error().text();
  const Json& answer = looked->value;
  EXPECT_EQ(answer["app"], "qiv-form-app");
  EXPECT_EQ(answer["window"], "Form");
  EXPECT_TRUE(answer["window_identifier"].is_string());
  bool saw_save = false;
  for (const auto& element : answer["elements"]) {
    if (element["role"] == "button" && element["name"] == "Save") {
      saw_save = true;
      EXPECT_EQ(element["identifier"], "save-button");
      EXPECT_TRUE(element.contains("frame"));
    }
  }
  EXPECT_TRUE(saw_save);

  // Numbers from the look reach the elements: type into Name, press Save.
  auto read = rig_->back_end->read_window("form");
  // Read straight from the back end, so the look stored for "agent" stays as it was. The numbers
  // found here are resolved against that earlier look, which works because the window has not
  // changed in between.
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->elements.size(), read->handles.size());
  // An element's number is its position plus one, and handles run parallel to elements: number 3
  // is elements[2] and handles[2].
  for (std::size_t i = 0; i < read->elements.size(); ++i) EXPECT_EQ(read->elements[i].ref, i + 1);
  const auto name = number_of(*read, [](const Element& e) { return e.identifier == "name-field"; });
  const auto save = number_of(*read, [](const Element& e) { return e.name == "Save"; });
  // Resolves in the look kept for "agent", using the full app name that look stored rather than
  // the loose "form" it was asked with.
  auto name_handle = look_element_resolve(*rig_->state, "agent", "computer.type", "qiv-form-app", name, "Name");
  ASSERT_TRUE(name_handle) << name_handle.error().text();
  ASSERT_TRUE((*name_handle)->set_text("Grace", *rig_->back_end, "qiv-form-app"));
  auto save_handle = look_element_resolve(*rig_->state, "agent", "computer.click", "qiv-form-app", save, "Save");
  ASSERT_TRUE(save_handle) << save_handle.error().text();
  ASSERT_TRUE((*save_handle)->click(ClickKind::single, *rig_->back_end, "qiv-form-app"));
  // The app handles the click in its own time, so the window is read again until the saved text
  // shows or ten seconds pass.
  EXPECT_TRUE(eventually_across(
      [&] {
        auto now = rig_->back_end->read_window("qiv-form-app");
        return now && now->text.find("Saved: Grace") != std::string::npos;
      },
      10s));
  // The handle from the first look still answers after the press has changed the window.
  EXPECT_TRUE((*save_handle)->frame());

  auto menu = rig_->back_end->use_menu("form", {"File"});
  ASSERT_TRUE(menu) << menu.error();
  // A path that names only the menu is answered with its items. std::get throws if the answer
  // holds another alternative, which would fail the test.
  const auto& items = std::get<MenuItems>(*menu).items;
  ASSERT_GE(items.size(), 2u);
  EXPECT_EQ(items[1], (MenuItem{"Export", false, false, "Ctrl+E"}));

  // The form app is running, but "Mail" does not match its name. The error quotes the name as the
  // caller gave it.
  auto missing = rig_->back_end->read_window("Mail");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no open app is called \"Mail\"");
}

TEST_F(LinuxBackEndTest, PicturesTheWindowForTheModel) {
  start_front("qiv-form-app");
  auto picture = take_picture(rig_->caller(), "qiv-form-app");
  ASSERT_TRUE(picture) << picture.error().text();
  // The longer side, 640, is below the limit of 1280, and the picture is not stretched to reach
  // it.
  EXPECT_EQ(picture->value["picture"]["width"], 640);
  EXPECT_EQ(picture->value["picture"]["height"], 480);
}

TEST_F(LinuxBackEndTest, AScopedCallRefusesOnceItsCallerGaveUpOrTheEpochMoved) {
  start_front("qiv-form-app");
  auto wanted = std::make_shared<StillWanted>();
  // Takes both the live counter and its present value, so a later move makes the two differ.
  auto scoped = rig_->back_end->scoped(rig_->state->epoch_counter(), rig_->state->epoch(), wanted);
  ASSERT_TRUE(scoped);
  EXPECT_TRUE(scoped->list_apps());
  rig_->state->epoch_move();
  auto moved = scoped->list_apps();
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), kTakenBack);
  // Bound to the epoch after the move, so the dropped flag is the one reason left to refuse.
  // Reusing the first scoped back end would leave it unclear which of the two had stopped the
  // call.
  auto fresh = rig_->back_end->scoped(rig_->state->epoch_counter(), rig_->state->epoch(), wanted);
  wanted->drop();
  auto dropped = fresh->list_apps();
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), kCanceledBeforeDispatch);
}

// Drafts to Ada in the messenger's front window: the conversation and the
// composer by their numbers in a fresh read.
std::expected<ToolOutput, ToolError> draft_to_ada(const DesktopRig& rig, const std::string& text) {
  // A failed read becomes a tool error, so callers see one error type. An element that is not
  // found just leaves its number and name out of the input, for computer_draft to judge.
  auto read = rig.back_end->read_window("qiv-messenger");
  if (!read) return std::unexpected(ToolError::tool(read.error()));
  Json input = Json::object();
  input["recipient"] = "Ada";
  for (const auto& element : read->elements) {
    if (element.identifier == "conversation-ada") {
      input["conversation_ref"] = element.ref;
      input["conversation_name"] = element.name;
    }
    if (element.identifier == "composer") {
      input["composer_ref"] = element.ref;
      input["composer_name"] = element.name;
    }
  }
  input["text"] = text;
  return computer_draft(rig.caller(), "messenger", input);
}

// A send names no elements: it repeats the recipient and the text of the draft staged before it.
Json send_input(const std::string& text) {
  Json input = Json::object();
  input["recipient"] = "Ada";
  input["text"] = text;
  return input;
}

// Follows the safety file through a full send: the draft puts a hazard on disk, and the confirmed
// send sets it back to null.
TEST_F(LinuxBackEndTest, DraftsSendsAndConfirmsInTheMessenger) {
  start_front("qiv-messenger");
  auto drafted = draft_to_ada(*rig_, "See you at noon");
  ASSERT_TRUE(drafted) << drafted.error().text();
  EXPECT_EQ(drafted->value["status"], "drafted");
  EXPECT_EQ(drafted->value["app"], "qiv-messenger");
  EXPECT_NE(qiv::testing::read_file(rig_->safety_path).find("\"draft_present\""), std::string::npos);

  auto sent = computer_send(rig_->caller(), "messenger", send_input("See you at noon"));
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(sent->value["status"], "confirmed") << sent->value.dump();
  EXPECT_EQ(qiv::testing::read_file(rig_->safety_path), R"({"version":1,"hazard":null})");
  // Reads the window independently of computer_send, so the confirmation is not taken on its own
  // word.
  auto read = rig_->back_end->read_window("qiv-messenger");
  ASSERT_TRUE(read);
  EXPECT_NE(read->text.find("me: See you at noon"), std::string::npos) << read->text;
}

// The hazard has to outlast a send whose message never shows, and the same text must not go out a
// second time.
TEST_F(LinuxBackEndTest, AMessengerThatHidesTheMessageLeavesTheSendUnconfirmed) {
  start_front("qiv-messenger", {"--lose-sent"});
  ASSERT_TRUE(draft_to_ada(*rig_, "Lost in transit"));
  auto sent = computer_send(rig_->caller(), "messenger", send_input("Lost in transit"));
  // An unconfirmed send is still a successful call. The doubt is in the status, so a caller that
  // checks only for an error would miss it.
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(sent->value["status"], "submitted_unconfirmed") << sent->value.dump();
  EXPECT_TRUE(sent->value["detail"].is_null()) << sent->value.dump();
  EXPECT_NE(qiv::testing::read_file(rig_->safety_path).find("\"submitted_unconfirmed\""), std::string::npos)
      << qiv::testing::read_file(rig_->safety_path);
  // Never sent twice: the staged draft is gone.
  auto again = computer_send(rig_->caller(), "messenger", send_input("Lost in transit"));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().text().find("draft the message first"), std::string::npos) << again.error().text();
}

// Clicks the element of the messenger's front window with that identifier,
// as the person would.
void person_clicks(const DesktopRig& rig, const std::string& identifier) {
  // Moves the real pointer instead of using an element handle, so the click does not pass through
  // the back end under test. A fatal assertion here leaves only this helper, and the calling test
  // carries on.
  auto read = rig.back_end->read_window("qiv-messenger");
  ASSERT_TRUE(read) << read.error();
  for (const auto& element : read->elements) {
    if (element.identifier != identifier || !element.frame) continue;
    const Frame& f = *element.frame;
    // Aims at the middle of the frame, cut to whole pixels: x 10 and width 25 give 22.5, so the
    // pointer goes to 22.
    ASSERT_TRUE(TestDesktop::shared().run({"xdotool", "mousemove", std::to_string(static_cast<int>(f.x + f.w / 2)),
                                           std::to_string(static_cast<int>(f.y + f.h / 2)), "click", "1"}));
    return;
  }
  ADD_FAILURE() << "no " << identifier << " in the messenger";
}

// Both failure answers are non-empty text, so a wait for an empty composer cannot pass on a failed
// read or a missing element. A composer that reports no value counts as empty.
std::string composer_text(const DesktopRig& rig) {
  auto read = rig.back_end->read_window("qiv-messenger");
  if (!read) return "(no read)";
  for (const auto& element : read->elements) {
    if (element.identifier == "composer") return element.value.value_or("");
  }
  return "(no composer)";
}

// Takes one staged draft through the answers of check_again: refused while the text is there,
// refused while another conversation is in front, then cleared. The order matters, since the
// clearing check ends the draft the earlier steps need.
TEST_F(LinuxBackEndTest, CheckAgainClearsTheBlockOnceThePersonEmptiedTheComposer) {
  start_front("qiv-messenger");
  ASSERT_TRUE(draft_to_ada(*rig_, "Left for later"));
  const auto blocked = check_again(*rig_->state, {});
  ASSERT_FALSE(blocked) << "the check passed with the draft still there";
  EXPECT_EQ(blocked.error(), "the draft is still present in qiv-messenger; clear it there, then choose Check again");

  // Another conversation in front: the block's is not shown.
  person_clicks(*rig_, "conversation-grace");
  // The title shows when the switch has happened. A check made before that would still see Ada's
  // draft and give the first error again.
  EXPECT_TRUE(eventually_across(
      [&] {
        auto read = rig_->back_end->read_window("qiv-messenger");
        return read && read->window == "Messenger - Grace";
      },
      10s));
  const auto elsewhere = check_again(*rig_->state, {});
  ASSERT_FALSE(elsewhere) << "the check passed with another conversation in front";
  EXPECT_EQ(elsewhere.error(), "open the conversation that needs attention in qiv-messenger, then choose Check again");

  // Back in Ada's conversation the person empties the composer.
  person_clicks(*rig_, "conversation-ada");
  // The click puts the keyboard focus in the composer. xdotool sends the keys to whatever has the
  // focus, so without it they could land elsewhere.
  person_clicks(*rig_, "composer");
  ASSERT_TRUE(desktop().run({"xdotool", "key", "ctrl+a", "BackSpace"}));
  EXPECT_TRUE(eventually_across([&] { return composer_text(*rig_).empty(); }, 10s)) << composer_text(*rig_);

  // Two checks that overlap: the one that took the computer back last commits.
  std::optional<std::expected<HazardStatus, std::string>> inner;
  bool once = false;
  rig_->evidence->adjust = [&](MessageEvidence&) {
    // The inner check calls this hook too. std::exchange returns false for the outer call, which
    // goes on, and true for the inner one, which returns at once; without it the checks would nest
    // without end.
    if (std::exchange(once, true)) return;
    inner = check_again(*rig_->state, {});
  };
  auto outer = check_again(*rig_->state, {});
  // The hook refers to locals of this test, so it is removed before they go out of scope.
  rig_->evidence->adjust = nullptr;
  ASSERT_TRUE(inner && inner->has_value()) << (inner ? inner->error() : "the inner check never ran");
  // The first star opens the optional, the second the expected. The status returned is that of the
  // hazard just cleared, not of what is left.
  EXPECT_EQ(**inner, (HazardStatus{HazardKind::draft_present, "qiv-messenger"}));
  ASSERT_FALSE(outer) << "the check that lost the race committed too";
  EXPECT_EQ(outer.error(), "the Computer state changed while checking the draft; check again");
  // The losing check leaves the winner's result in place: no hazard on disk and no draft in
  // memory.
  EXPECT_EQ(qiv::testing::read_file(rig_->safety_path), R"({"version":1,"hazard":null})");
  EXPECT_FALSE(rig_->state->lock()->staged_draft.has_value());
  const auto nothing = check_again(*rig_->state, {});
  ASSERT_FALSE(nothing) << "a check passed with no draft staged";
  EXPECT_EQ(nothing.error(), "there is no message draft to check");
}

// The child of the next test: drafts, and dies the moment the staged draft
// is stored (its hazard is on disk by then), as a run killed there would.
TEST(LinuxBackEndChild, DraftsThenDiesRightAfterTheHazardWrite) {
  // The variable is set by the parent test alone, so an ordinary run of the whole binary skips
  // this one.
  const char* folder = std::getenv("QIV_COMPUTER_CHILD_FOLDER");
  if (!folder) GTEST_SKIP() << "run by KilledRightAfterTheHazardWrite";
  ComputerHooks hooks;
  // _exit ends the process without running destructors, so no clean-up can touch the safety file.
  // Status 9 sets this death apart from gtest's own exit status of 1 for failed tests.
  hooks.draft_staged = [] { _exit(9); };
  DesktopRig rig(folder, std::move(hooks));
  ASSERT_TRUE(rig.state);
  (void)draft_to_ada(rig, "Half way");
  ADD_FAILURE() << "the draft went past the hook";
}

TEST_F(LinuxBackEndTest, ARunKilledRightAfterTheHazardWriteFindsItAtTheNextLoad) {
  start_front("qiv-messenger");
  // The child gets the desktop's environment, so it drafts in the messenger the parent started,
  // which stays open after the child dies.
  auto env = desktop().environment();
  // Both processes derive the safety file's path from this folder, so the child writes the file
  // that is read below.
  env.push_back("QIV_COMPUTER_CHILD_FOLDER=" + dir_.path().string());
  // Runs this same test binary again, with the filter narrowing it to the child test.
  const pid_t child = qiv::testing::spawn_tied(
      {"/proc/self/exe", "--gtest_filter=LinuxBackEndChild.DraftsThenDiesRightAfterTheHazardWrite"}, env);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // WEXITSTATUS means something only after a normal exit, so this comes first; a child killed by a
  // signal stops here.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 9) << "the child did not die in the hook";

  ComputerSettings settings;
  settings.safety_path = rig_->safety_path;
  settings.back_end = rig_->back_end;
  settings.key_provider = std::make_shared<scripted::FixedKey>();
  // A new state is needed because the rig's own loaded the safety file in SetUp, before the child
  // wrote to it.
  auto next = ComputerState::make(std::move(settings));
  ASSERT_TRUE(next->computer_safety_load());
  auto hazard = next->hazard_read();
  ASSERT_TRUE(hazard) << hazard.error();
  // The read itself can fail, or succeed with no hazard, so both layers are checked before the
  // hazard is opened.
  ASSERT_TRUE(*hazard);
  EXPECT_EQ((*hazard)->kind, HazardKind::draft_present);
  EXPECT_EQ((*hazard)->app, "qiv-messenger");
}

}  // namespace
}  // namespace qiv::computer
