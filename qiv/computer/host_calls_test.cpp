/*
 * Runs the host calls on a real Computer state over a scripted back end and a temporary directory,
 * so the settings and safety files are really written and read back. Each Host starts switched on,
 * held by "agent" and with its safety state loaded. Tests that need a hazard stage a message
 * draft, then follow it through review, Stop and acknowledgement. Where only a starting value
 * matters, they write it straight into the locked fields.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <unistd.h>

#include "qiv/computer/draft.hpp"
#include "qiv/computer/gate.hpp"
#include "qiv/computer/host_calls.hpp"
#include "qiv/computer/observe.hpp"
#include "qiv/computer/safety_file.hpp"
#include "qiv/computer/state.hpp"
#include "qiv/computer/test_support.hpp"
#include "qiv/core/owned_file.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::computer {
namespace {

using namespace std::chrono_literals;

// The scripted back end whose access answer can run a test's hook.
struct Asking : scripted::ScriptedBackEnd {
  // The hook runs while the question is still open, which lets a test act at the very moment a
  // slow accessibility bus would be holding up the caller.
  std::optional<std::string> access_problem() override {
    if (on_access) on_access();
    return ScriptedBackEnd::access_problem();
  }
  std::function<void()> on_access;
};

// The holder's name has to match the caller in draft(), and it is also the name a Stop is expected
// to answer with.
struct Host {
  Host() {
    ComputerSettings settings;
    settings.settings_path = dir.path() / "settings" / "computer.json";
    settings.safety_path = dir.path() / "computer" / "safety.json";
    settings.back_end = back_end;
    settings.evidence_provider = std::make_shared<scripted::MessengerEvidence>();
    settings.key_provider = std::make_shared<scripted::FixedKey>();
    settings.on = true;
    state = ComputerState::make(std::move(settings));
    state->lock()->holder = Holder{"agent", state->clock().now()};
    EXPECT_TRUE(state->computer_safety_load().has_value());
  }
  // Leaves a draft_present hazard for "Chat" with "agent" still holding the Computer. The ASSERT
  // returns only from this helper, not from the test that called it.
  void draft() {
    const Json input = Json::parse(R"({"recipient":"Ann","conversation_ref":1,"conversation_name":"Ann",)"
                                   R"("composer_ref":2,"composer_name":"Message","text":"See you at 6"})");
    ASSERT_TRUE(computer_draft(ComputerCaller{state, "agent", {}}, "Chat", input).has_value());
  }
  // A missing file and a failed read both give "(none)", so a comparison fails with readable text
  // instead of dereferencing nothing.
  std::string settings_text() {
    auto text = read_owned_file(dir.path() / "settings" / "computer.json", 1000);
    return text && *text ? **text : "(none)";
  }

  // Declared first so that it is destroyed last, after this Host has let go of the state that
  // writes beneath it.
  qiv::testing::TempDir dir;
  std::shared_ptr<Asking> back_end = std::make_shared<Asking>();
  std::shared_ptr<ComputerState> state;
};

TEST(HostCalls, ContextOnOffAndPermission) {
  Host t;
  t.state->lock()->remembered_app = "Notes";
  t.state->lock()->sample_failed = true;
  // Comparing the printed text also pins the member order and shows that permission_help is left
  // out when there is no problem.
  EXPECT_EQ(print_json(context_to_json(computer_context_read(*t.state))),
            R"({"on":true,"app":"Notes","permission":"allowed","sample_failed":true})");
  t.back_end->access = "turn on assistive technologies";
  // Both fields were set above, yet the answer must no longer show the app or the failed sample
  // once the Computer is off.
  t.state->set_on(false);
  EXPECT_EQ(print_json(context_to_json(computer_context_read(*t.state))),
            R"({"on":false,"permission":"not_yet","permission_help":"turn on assistive technologies","sample_failed":false})");
}

TEST(HostCalls, ASlowAccessQuestionDoesNotHoldUpStop) {
  Host t;
  bool stopped_meanwhile = false;
  t.back_end->on_access = [&] {
    // Stop runs on a second thread while the access question is unanswered. It can be ready within
    // two seconds only if the question is asked without the field lock. get() is reached only when
    // the wait says ready.
    auto stop = std::async(std::launch::async, [&] { return stop_computer_use(*t.state); });
    stopped_meanwhile = stop.wait_for(2s) == std::future_status::ready && stop.get() == "agent";
  };
  (void)computer_context_read(*t.state);
  EXPECT_TRUE(stopped_meanwhile);
}

TEST(HostCalls, ReviewThenAcknowledge) {
  Host t;
  t.draft();
  auto first = message_review_prepare(*t.state);
  ASSERT_TRUE(first.has_value()) << first.error();
  // 32 bytes fill eleven base64 groups, the last one padded, and eleven times four is 44.
  EXPECT_EQ(first->token.size(), 44u);
  EXPECT_EQ(review_to_json(*first)["kind"], "draft_present");
  auto second = message_review_prepare(*t.state);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(first->token, second->token);
  // The second review replaced the first as the pending one, so the first token no longer matches
  // although the hazard is the same.
  EXPECT_EQ(message_review_acknowledge(*t.state, first->token).error(), "the message block changed; review it again");
  // A Stop voids the review too.
  EXPECT_EQ(stop_computer_use(*t.state), "agent");
  EXPECT_EQ(message_review_acknowledge(*t.state, second->token).error(), "the message block changed; review it again");
  // Stop ends the holding but not the hazard, which is why a third review can still be prepared.
  EXPECT_TRUE(t.state->lock()->hazard.has_value());

  auto third = message_review_prepare(*t.state);
  ASSERT_TRUE(third.has_value());
  auto acknowledged = message_review_acknowledge(*t.state, third->token);
  ASSERT_TRUE(acknowledged.has_value()) << acknowledged.error();
  EXPECT_EQ(*acknowledged, (HazardStatus{HazardKind::draft_present, "Chat"}));
  auto fields = t.state->lock();
  EXPECT_FALSE(fields->hazard || fields->staged_draft || fields->holder);
  // Clearing rewrites the file with a null hazard instead of removing it.
  EXPECT_EQ(**read_owned_file(t.dir.path() / "computer" / "safety.json", 1000), R"({"version":1,"hazard":null})");
  EXPECT_EQ(t.state->hazard_channel().current(), std::nullopt);
  EXPECT_EQ(t.state->activity_channel().current()->phase, ActivityPhase::idle);
}

TEST(HostCalls, NothingToReview) {
  Host t;
  EXPECT_EQ(message_review_prepare(*t.state).error(), "there is no message draft to review");
  // Lends only its back end to the state below. That state is off and has never loaded its safety
  // state, the combination that both review calls refuse before looking for a hazard.
  Host off;
  off.state->set_on(false);
  ComputerSettings settings;
  settings.back_end = off.back_end;
  auto never_loaded = ComputerState::make(std::move(settings));
  EXPECT_EQ(message_review_prepare(*never_loaded).error(), std::string(kTurnedOff));
  EXPECT_EQ(message_review_acknowledge(*never_loaded, "x").error(), std::string(kTurnedOff));
}

TEST(HostCalls, TheSwitchKeepsTheChoiceFirstAndOffStopsTheHolder) {
  Host t;
  t.state->lock()->remembered_app = "Notes";
  ASSERT_TRUE(computer_set_on(*t.state, false).has_value());
  EXPECT_EQ(t.settings_text(), R"({"on":false})");
  EXPECT_FALSE(t.state->on());
  EXPECT_FALSE(t.state->lock()->holder.has_value());
  EXPECT_FALSE(t.state->lock()->remembered_app.has_value());
  ASSERT_TRUE(computer_set_on(*t.state, true).has_value());
  EXPECT_EQ(t.settings_text(), R"({"on":true})");
  // Switching on again does not bring the app back; a new sample has to fill it.
  EXPECT_FALSE(t.state->lock()->remembered_app.has_value());

  // A settings file that cannot be written leaves the flag as it was.
  std::filesystem::remove_all(t.dir.path() / "settings");
  // A plain file now has the directory's name, so the settings path cannot be made beneath it and
  // the call fails before it reaches the flag.
  t.dir.write("settings", "a file in the way");
  auto failed = computer_set_on(*t.state, false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(t.state->on());

  // Another safety version keeps the Computer off.
  Host v;
  ASSERT_TRUE(computer_set_on(*v.state, false).has_value());
  // The copy keeps the evidence provider, which is what makes turning on load the safety file.
  ComputerSettings settings = v.state->settings();
  settings.safety_path = v.dir.path() / "other" / "safety.json";
  v.dir.write("other/safety.json", R"({"version":2,"hazard":null})");
  auto fresh = ComputerState::make(std::move(settings));
  // Put down explicitly, so the final check shows the effect of the refused switch and not a
  // starting value.
  fresh->set_on(false);
  EXPECT_EQ(computer_set_on(*fresh, true).error(), "Computer safety state is version 2; this QIV reads version 1");
  EXPECT_FALSE(fresh->on());
}

TEST(HostCalls, RememberedAppPictureAndHazardValue) {
  Host t;
  // Both apps are marked as front: this process is skipped by its pid, and the search goes on to
  // Notes.
  t.back_end->apps = {App{"QIV", static_cast<std::int64_t>(::getpid()), true}, App{"Notes", 5, true}};
  EXPECT_EQ(*remember_front_app(*t.state), "Notes");
  // With only this process in front, the earlier "Notes" must be forgotten, not kept.
  t.back_end->apps = {App{"QIV", static_cast<std::int64_t>(::getpid()), true}};
  EXPECT_EQ(*remember_front_app(*t.state), std::nullopt);
  t.back_end->failures["list_apps"] = "no desktop";
  EXPECT_EQ(remember_front_app(*t.state).error(), "no desktop");
  EXPECT_TRUE(t.state->lock()->sample_failed);

  EXPECT_FALSE(app_picture_read(*t.state, "Notes").has_value());
  ASSERT_TRUE(take_picture(ComputerCaller{t.state, "agent", {}}, "Notes").has_value());
  // The different case and the spaces around the name must still lead to the picture taken for
  // "Notes".
  auto picture = app_picture_read(*t.state, " notes ");
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(picture->width, 1280u);

  EXPECT_EQ(page_hazard_value(*t.state), Json());
  t.draft();
  EXPECT_EQ(print_json(page_hazard_value(*t.state)), R"({"kind":"draft_present","app":"Chat"})");
  EXPECT_EQ(stop_computer_use(*t.state), "agent");
  // The first Stop removed the holder, so a second has nobody to name, and the phase still reads
  // stopped.
  EXPECT_EQ(stop_computer_use(*t.state), std::nullopt);
  EXPECT_EQ(t.state->activity_channel().current()->phase, ActivityPhase::stopped);
}

}  // namespace
}  // namespace qiv::computer
