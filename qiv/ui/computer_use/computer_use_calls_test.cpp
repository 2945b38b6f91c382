// The Computer's rows, switch, greeting value, picture and page events
// through Host::call, over a Computer state on the scripted messenger; and
// the same rows on a host whose runtime has no Computer state.
#include <gtest/gtest.h>

#include "qiv/computer/draft.hpp"
#include "qiv/computer/observe.hpp"
#include "qiv/computer/state.hpp"
#include "qiv/computer/test_support.hpp"
#include "qiv/core/owned_file.hpp"
#include "qiv/ui/chat/chat_calls.hpp"
#include "qiv/sdk/runtime.hpp"
#include "qiv/ui/chat/chat_test_support.hpp"
#include "qiv/ui/host/call_context.hpp"
#include "qiv/ui/host/call_reads.hpp"
#include "qiv/ui/host/computer_use.hpp"
#include "qiv/ui/computer_use/computer_watchers.hpp"
#include "qiv/ui/host/hub_test_support.hpp"
#include "qiv/ui/resources/call_arms.hpp"

namespace qiv::ui {
namespace {

namespace c = qiv::computer;

std::string computer_use_calls_outcome(const CallResult& r) { return r ? "ok " + r->dump() : "error " + r.error().full_text(); }

class ComputerRows : public ::testing::Test, protected testing::ChatFixture {
 protected:
  ComputerRows() {
    c::ComputerSettings settings;
    settings.settings_path = dir.path() / "settings" / "computer.json";
    settings.safety_path = dir.path() / "computer" / "safety.json";
    settings.back_end = back_end;
    settings.evidence_provider = std::make_shared<c::scripted::MessengerEvidence>();
    settings.key_provider = std::make_shared<c::scripted::FixedKey>();
    settings.on = true;
    state = c::ComputerState::make(std::move(settings));
    use = ComputerUse::of(state);
  }
  void TearDown() override {
    if (host) host->close();
  }
  void open(bool with_state = true) {
    // The chats' runtime holds the Computer.
    if (with_state) rebuild_runtime([this](sdk::QivBuilder& builder) { builder.computer_state(state); });
    ChatCallServices services;
    services.tool_namespaces = [](std::string_view) { return std::vector<std::string>{"computer"}; };
    host = open_host({}, std::move(services));
    ASSERT_TRUE(host);
  }
  CallResult call(std::string_view method, const Json& params = Json::object()) {
    return host->call(method, params, {}, {});
  }
  void hold(const std::string& owner = "session:s1") {
    state->lock()->holder = c::Holder{owner, state->clock().now()};
    state->holder_announce(owner);
  }
  void draft() {
    ASSERT_TRUE(state->computer_safety_load().has_value());
    hold();
    const Json input = Json::parse(R"({"recipient":"Ann","conversation_ref":1,"conversation_name":"Ann",)"
                                   R"("composer_ref":2,"composer_name":"Message","text":"See you at 6"})");
    auto drafted = c::computer_draft(c::ComputerCaller{state, "session:s1", {}}, "Chat", input);
    ASSERT_TRUE(drafted.has_value()) << drafted.error().text();
  }
  std::string file(const char* name) {
    auto text = read_owned_file(dir.path() / name, 1000);
    return text && *text ? **text : "(none)";
  }

  std::shared_ptr<c::scripted::ScriptedBackEnd> back_end = std::make_shared<c::scripted::ScriptedBackEnd>();
  std::shared_ptr<c::ComputerState> state;
  std::shared_ptr<ComputerUse> use;
  std::shared_ptr<Host> host;
};

TEST_F(ComputerRows, ContextStopAndTheSwitch) {
  open();
  state->lock()->remembered_app = "Notes";
  state->lock()->sample_failed = true;
  EXPECT_EQ(computer_use_calls_outcome(call("computer_context")),
            R"(ok {"on":true,"app":"Notes","permission":"allowed","sample_failed":true})");
  EXPECT_EQ(computer_use_calls_outcome(call("computer_stop")), R"(ok {"stopped":null})");
  hold();
  EXPECT_EQ(computer_use_calls_outcome(call("computer_stop")), R"(ok {"stopped":"session:s1"})");

  // Off: the choice is in the settings file, whoever held the Computer lost it.
  hold();
  EXPECT_EQ(computer_use_calls_outcome(call("capability_turn", Json{{"id", " COMPUTER "}, {"on", false}})), "ok {}");
  EXPECT_EQ(file("settings/computer.json"), R"({"on":false})");
  EXPECT_FALSE(state->on());
  EXPECT_FALSE(state->lock()->holder.has_value());
  back_end->access = "turn on assistive technologies";
  EXPECT_EQ(computer_use_calls_outcome(call("computer_context")),
            R"(ok {"on":false,"permission":"not_yet","permission_help":"turn on assistive technologies","sample_failed":false})");

  const std::string row = R"({"id":"computer","label":"Computer","says":"use the apps on this computer, one agent at a time",)";
  EXPECT_EQ(computer_use_calls_outcome(call("capabilities")), "ok [" + row + R"("state":"off","added":false,"switch":true}])");
  EXPECT_EQ(computer_use_calls_outcome(call("capability_turn", Json{{"id", "computer"}, {"on", true}})), "ok {}");
  EXPECT_EQ(file("settings/computer.json"), R"({"on":true})");
  EXPECT_EQ(computer_use_calls_outcome(call("capabilities")), "ok [" + row + R"("state":"ready","added":false,"switch":true}])");
  EXPECT_TRUE(state->on());
  EXPECT_EQ(computer_use_calls_outcome(call("capability_turn", Json{{"id", "x"}, {"on", true}})),
            "error `x` is not one this app turns on and off");

  // A settings file that cannot be written leaves the Computer as it was.
  std::filesystem::remove_all(dir.path() / "settings");
  dir.write("settings", "a file in the way");
  const auto failed = computer_use_calls_outcome(call("capability_turn", Json{{"id", "computer"}, {"on", false}}));
  EXPECT_TRUE(failed.starts_with("error the Computer could not be turned off: ")) << failed;
  EXPECT_TRUE(state->on());
}

TEST_F(ComputerRows, ReviewAcknowledgeAndCheck) {
  open();
  EXPECT_EQ(computer_use_calls_outcome(call("computer_review")), "error there is no message draft to review");
  draft();
  auto first = call("computer_review");
  ASSERT_TRUE(first) << first.error().full_text();
  EXPECT_EQ((*first)["app"], "Chat");
  EXPECT_EQ((*first)["kind"], "draft_present");
  EXPECT_EQ((*first)["token"].get<std::string>().size(), 44u);
  auto second = call("computer_review");
  ASSERT_TRUE(second);
  const std::string changed = "error the message block changed; review it again";
  EXPECT_EQ(computer_use_calls_outcome(call("computer_acknowledge", Json{{"token", (*first)["token"]}, {"accepted_unverified", true}})),
            changed);

  // Without the person's explicit acceptance nothing is read: the review stands.
  for (const Json& accepted : {Json(false), Json("true"), Json()}) {
    Json params{{"token", (*second)["token"]}};
    if (!accepted.is_null()) params["accepted_unverified"] = accepted;
    EXPECT_EQ(computer_use_calls_outcome(call("computer_acknowledge", params)),
              "error review the message app before allowing new drafts");
  }
  // A Stop voids the review.
  hold();
  EXPECT_EQ(computer_use_calls_outcome(call("computer_stop")), R"(ok {"stopped":"session:s1"})");
  EXPECT_EQ(computer_use_calls_outcome(call("computer_acknowledge", Json{{"token", (*second)["token"]}, {"accepted_unverified", true}})),
            changed);

  hold();
  testing::HubReader events(host->event_hub());
  auto third = call("computer_review");
  ASSERT_TRUE(third);
  EXPECT_EQ(computer_use_calls_outcome(call("computer_acknowledge", Json{{"token", (*third)["token"]}, {"accepted_unverified", true}})),
            R"(ok {"status":"acknowledged","verified":false,"retry_allowed":false,"app":"Chat","kind":"draft_present"})");
  {
    auto fields = state->lock();
    EXPECT_FALSE(fields->hazard || fields->staged_draft || fields->holder);
  }
  EXPECT_EQ(file("computer/safety.json"), R"({"version":1,"hazard":null})");
  // The page hears of the cleared block, and the acknowledgement ends idle
  // (each watcher on its own, so the two may come in either order).
  std::optional<Json> hazard;
  std::optional<Json> idle;
  while (!hazard || !idle) {
    Json event = events.next();
    if (event.is_null()) break;  // none came in time: the test fails below
    event.erase("seq");
    if (event["kind"] == "computer_hazard" && event["hazard"].is_null()) hazard = event;
    if (event["kind"] == "computer_action" && event["activity"]["phase"] == "idle") idle = event;
  }
  ASSERT_TRUE(hazard && idle);
  EXPECT_EQ(print_json(*hazard), R"({"kind":"computer_hazard","hazard":null})");
  EXPECT_EQ((*idle)["line"], "");

  // Check again: text left, then the person emptied the composer.
  back_end->set_composer("");
  draft();
  EXPECT_EQ(computer_use_calls_outcome(call("computer_check")),
            "error the draft is still present in Chat; clear it there, then choose Check again");
  back_end->set_composer("");
  EXPECT_EQ(computer_use_calls_outcome(call("computer_check")), R"(ok {"kind":"draft_present","app":"Chat"})");
  EXPECT_EQ(computer_use_calls_outcome(call("computer_check")), "error there is no message draft to check");
}

TEST_F(ComputerRows, TheGreetingsHazardAndThePicture) {
  open();
  EXPECT_TRUE(computer_hazard_view(*host).is_null());
  draft();
  EXPECT_EQ(print_json(computer_hazard_view(*host)), R"({"kind":"draft_present","app":"Chat"})");
  auto hello = call("hello");
  ASSERT_TRUE(hello) << hello.error().full_text();
  EXPECT_EQ(print_json((*hello)["computer_hazard"]), R"({"kind":"draft_present","app":"Chat"})");
  EXPECT_EQ(print_json((*hello)["computer"]), R"({"owner":"session:s1","who":"QIV","session":"s1"})");

  // A state whose safety file cannot be read answers its failure.
  c::ComputerSettings broken = state->settings();
  broken.safety_path = dir.write("other/safety.json", R"({"version":2,"hazard":null})");
  EXPECT_EQ(print_json(ComputerUse(c::ComputerState::make(std::move(broken))).hazard_value()),
            R"({"error":"Computer safety state is version 2; this QIV reads version 1"})");

  const Json asked{{"app", " notes "}};
  EXPECT_EQ(app_picture_or_refusal(use.get(), asked).error(), "no picture of  notes  yet");
  ASSERT_TRUE(c::take_picture(c::ComputerCaller{state, "session:s1", {}}, "Notes").has_value());
  auto picture = app_picture_or_refusal(use.get(), asked);
  ASSERT_TRUE(picture.has_value()) << picture.error();
  EXPECT_EQ(picture->png, "Notes");  // the scripted back end's picture bytes
  EXPECT_EQ(picture->width, 1280u);
}

TEST_F(ComputerRows, TheWatchersPublishTheLatestValues) {
  open();
  testing::HubReader events(host->event_hub());
  hold("session:s1");
  Json user = events.until("computer");
  EXPECT_EQ(user["user"], (Json{{"owner", "session:s1"}, {"who", "QIV"}, {"session", "s1"}}));
  state->holder_announce(std::nullopt);
  state->lock()->holder.reset();
  EXPECT_TRUE(events.until("computer")["user"].is_null());

  // A burst ends on the latest value.
  for (int i = 0; i < 50; ++i) state->activity_record("Notes", "computer.click", c::ActivityPhase::acting, std::nullopt);
  state->activity_record("Notes", "computer.look", c::ActivityPhase::verifying, c::Frame{1, 2, 3, 4});
  Json last;
  do {
    last = events.until("computer_action");
  } while (last.is_object() && last["activity"]["action"] != "computer.look");
  last.erase("seq");
  EXPECT_EQ(print_json(last), R"({"kind":"computer_action","activity":{"sequence":51,"app":"Notes",)"
                              R"("action":"computer.look","phase":"verifying","target":{"x":1.0,"y":2.0,"w":3.0,"h":4.0}},)"
                              R"("line":"Checking Notes"})");
  EXPECT_EQ(print_json(computer_action_event(std::nullopt)), R"({"kind":"computer_action","activity":null,"line":""})");
  EXPECT_EQ(print_json(computer_user_json(std::string("agent/runs/planner"))),
            R"({"owner":"agent/runs/planner","who":"planner","session":null})");
  EXPECT_EQ(print_json(computer_user_json(std::string("planner"))),
            R"({"owner":"planner","who":"planner","session":null})");
}

TEST_F(ComputerRows, AHostWithoutAComputerState) {
  open(false);
  EXPECT_EQ(computer_use_calls_outcome(call("computer_context")), "ok null");
  for (const char* method : {"computer_review", "computer_acknowledge", "computer_stop", "computer_check"}) {
    EXPECT_EQ(computer_use_calls_outcome(call(method, Json{{"accepted_unverified", true}})), "error this app does not use the computer")
        << method;
  }
  EXPECT_EQ(computer_use_calls_outcome(call("capability_turn", Json{{"id", "computer"}, {"on", true}})),
            "error `computer` is not one this app turns on and off");
  EXPECT_TRUE(computer_hazard_view(*host).is_null());
  EXPECT_EQ(app_picture_or_refusal(nullptr, Json::object()).error(), "no picture of  yet");
}

}  // namespace
}  // namespace qiv::ui
