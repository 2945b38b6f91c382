/*
 * Runs drafts, clears and sends against a scripted messenger and evidence provider, then checks
 * what each left behind. A test builds a fixture, breaks one thing or hooks a moment inside a
 * call, and compares the answer with the staged draft, the hazard in memory and on disk, and the
 * key presses. The draft tests split at the hazard write: before it a failure leaves nothing,
 * after it the hazard stays. The send tests split at the submission marker: before it a failure is
 * an error, after it the answer is unconfirmed and no second press follows.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fmt/format.h>

#include <stdexcept>

#include "qiv/computer/draft.hpp"
#include "qiv/computer/safety_file.hpp"
#include "qiv/computer/send.hpp"
#include "qiv/computer/state.hpp"
#include "qiv/computer/test_support.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::computer {
namespace {

namespace fs = std::filesystem;
using scripted::Rig;

// The blanks around Ann are deliberate: the tests expect plain Ann in the answer and the staged
// draft, so trimming is covered wherever this input is used. The refs count from 1, so 2 is the
// composer at handles[1].
const Json kDraftInput = Json::parse(R"({"recipient":" Ann ","conversation_ref":1,"conversation_name":"Ann",)"
                                     R"("composer_ref":2,"composer_name":"Message","text":"See you at 6"})");
const Json kSendInput = Json::parse(R"({"recipient":"Ann","text":"See you at 6"})");

// A Computer with a loaded safety state, the scripted messenger and its evidence.
struct Messaging {
  explicit Messaging(ComputerHooks hooks = {}) : rig(dir.path(), std::move(hooks)) {
    // Without the load a draft is refused as not initialized, so it comes before anything a test
    // does.
    EXPECT_TRUE(rig.state->computer_safety_load().has_value());
  }
  std::expected<ToolOutput, ToolError> draft(const Json& input = kDraftInput) {
    return computer_draft(rig.caller(), "Chat", input);
  }
  std::expected<ToolOutput, ToolError> send(std::string app = "Chat", const Json& input = kSendInput,
                                            std::string owner = "agent") {
    return computer_send(rig.caller(owner), app, input);
  }
  bool staged() { return rig.state->lock()->staged_draft.has_value(); }
  std::optional<Hazard> hazard() { return rig.state->lock()->hazard; }
  std::optional<Hazard> on_disk() {
    auto file = safety_file_read(rig.safety_path);
    EXPECT_TRUE(file.has_value());
    return file && *file ? (*file)->hazard : std::nullopt;
  }
  std::string composer() {
    std::lock_guard lock(rig.back_end->mutex);
    return rig.back_end->messenger.composer;
  }
  // Runs `then` as the named back-end operation starts for the nth time (1 first).
  void at_call(std::string call, int nth, std::function<void()> then) {
    // The count is shared because copies of the hook must advance the same number. With
    // at_call("read_window", 2, f) the first read makes it 1 and passes, the second makes it 2 and
    // runs f, the third makes it 3 and passes. Setting another hook replaces this one.
    auto seen = std::make_shared<int>(0);
    rig.back_end->on_call = [call, nth, seen, then](std::string_view c) {
      if (c == call && ++*seen == nth) then();
    };
  }
  // Puts a plain file where the folder was, so creating the folder again fails even for a user
  // whom permissions would not stop.
  void break_safety_folder() {
    fs::rename(rig.safety_path.parent_path(), dir.path() / "moved");
    dir.write("computer", "in the way");
  }

  // Declared before rig, which is built from its path; the reverse destruction order also keeps it
  // until rig is gone.
  qiv::testing::TempDir dir;
  Rig rig;
};

ToolError draft_send_bad(std::string action, std::string text) { return ToolError::bad_input(std::move(action), std::move(text)); }

TEST(Draft, ProvenPlacedAndStagedWithItsHazardOnDiskFirst) {
  bool staged_with_hazard_on_disk = false;
  // The hook is handed over before the fixture exists, so it goes through this pointer, which is
  // set before the first draft can call it.
  Messaging* m = nullptr;
  ComputerHooks hooks;
  // Runs between the hazard write and the placing of the text: the file must already say
  // draft_present, the draft must be staged, and the composer must not have been set yet.
  hooks.draft_staged = [&] {
    auto on_disk = m->on_disk();
    staged_with_hazard_on_disk = on_disk && on_disk->kind == HazardKind::draft_present && m->staged() &&
                                 m->rig.back_end->count("set_text composer") == 0;
  };
  Messaging t(hooks);
  m = &t;
  auto drafted = t.draft();
  ASSERT_TRUE(drafted.has_value()) << drafted.error().text();
  EXPECT_TRUE(staged_with_hazard_on_disk);
  EXPECT_EQ(print_json(drafted->value),
            R"({"status":"drafted","app":"Chat","recipient":"Ann","text":"See you at 6",)"
            R"("target":{"x":10.0,"y":400.0,"w":300.0,"h":40.0}})");
  EXPECT_FALSE(drafted->effect.has_value());
  EXPECT_EQ(t.composer(), "See you at 6");
  auto h = t.hazard();
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->kind, HazardKind::draft_present);
  EXPECT_EQ(h->conversation_identifier, "conversation-ann");
  EXPECT_EQ(h->recipient_mac, *t.rig.state->recipient_mac_compute("Ann"));
  EXPECT_FALSE(h->effect_id.has_value());
  EXPECT_EQ(t.on_disk(), h);
  EXPECT_EQ(t.rig.state->lock()->staged_draft->recipient, "Ann");
  EXPECT_EQ(t.rig.state->activity_channel().current()->phase, ActivityPhase::hazardous);
  // A draft that succeeded blocks the next one as well, because its hazard is still there.
  EXPECT_EQ(t.draft().error(),
            ToolError::tool("a previous message draft still needs attention; resolve it before drafting another"));
}

TEST(Draft, ARunKilledRightAfterTheHazardWriteLeavesItForTheNext) {
  qiv::testing::TempDir dir;
  // Forked, so that the killed run writes into this test's folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  // The exit code tells how far the child got: 1 if the safety state did not load, 2 if the draft
  // returned without stopping in the hook, 7 if it was stopped there. _exit runs no destructors or
  // exit handlers, so nothing tidies up behind the killed run.
  auto killed_run = [&] {
    ComputerHooks hooks;
    hooks.draft_staged = [] { ::_exit(7); };
    Rig rig(dir.path(), hooks);
    if (!rig.state->computer_safety_load()) ::_exit(1);
    (void)computer_draft(rig.caller(), "Chat", kDraftInput);
    ::_exit(2);
  };
  EXPECT_EXIT(killed_run(), ::testing::ExitedWithCode(7), "");
  // This rig shares only the folder with the dead one. It has no staged draft in memory, so the
  // refusal below rests on the hazard read from the file.
  Rig next(dir.path());
  ASSERT_TRUE(next.state->computer_safety_load().has_value());
  auto hazard = *next.state->hazard_read();
  ASSERT_TRUE(hazard.has_value());
  EXPECT_EQ(hazard->kind, HazardKind::draft_present);
  EXPECT_EQ(hazard->app, "Chat");
  EXPECT_EQ(next.state->hazard_channel().current(), (HazardStatus{HazardKind::draft_present, "Chat"}));
  EXPECT_EQ(computer_draft(next.caller(), "Chat", kDraftInput).error(),
            ToolError::tool("a previous message draft still needs attention; resolve it before drafting another"));
}

TEST(Draft, FailuresBeforeTheHazardChangeNothing) {
  auto with = [](Json patch) {
    // Starts from the valid input and replaces only the members named in the patch, so a row
    // departs from a working draft just where it says.
    Json input = kDraftInput;
    input.merge_patch(patch);
    return input;
  };
  struct Case {
    const char* name;
    std::function<void(Messaging&)> arrange;
    Json input;
    std::optional<ToolError> error;  // none: any failure starting with `prefix`
    std::string prefix = {};
  };
  // The Send row passes the number and name check, as element 3 really is Send, and is refused
  // because it is not the focused composer. One blank in the composer already counts as text. The
  // adjust rows act while evidence is gathered, after the first check for a take-back, so they
  // need the second check at the commit.
  const Case cases[] = {
      {"blank recipient", [](Messaging&) {}, with({{"recipient", "  "}}), draft_send_bad("computer.draft", "`recipient` cannot be empty")},
      {"blank text", [](Messaging&) {}, with({{"text", " \n"}}), draft_send_bad("computer.draft", "`text` cannot be empty")},
      {"text not a string", [](Messaging&) {}, with({{"text", 5}}), draft_send_bad("computer.draft", "`text` cannot be empty")},
      {"open fails", [](Messaging& t) { t.rig.back_end->failures["open_app"] = "Chat is not installed"; }, kDraftInput,
       ToolError::tool("Chat is not installed")},
      {"read fails", [](Messaging& t) { t.rig.back_end->failures["read_window"] = "no window"; }, kDraftInput,
       ToolError::tool("no window")},
      {"wrong conversation", [](Messaging&) {}, with({{"conversation_name", "Bob"}}),
       draft_send_bad("computer.draft", "element [1] is \u201CAnn\u201D, not \u201CBob\u201D; look again")},
      {"composer not an element number", [](Messaging&) {}, with({{"composer_ref", "2"}}),
       draft_send_bad("computer.draft", "`composer_ref` is an element number")},
      {"provider error", [](Messaging& t) { t.rig.evidence->failure = "the provider broke"; }, kDraftInput,
       ToolError::tool("the provider broke")},
      {"cannot prove", [](Messaging& t) { t.rig.evidence->cannot_prove = true; }, kDraftInput,
       draft_send_bad("computer.draft", "Chat does not expose enough evidence to prove the conversation and message")},
      {"composer not focused", [](Messaging& t) { t.rig.back_end->messenger.composer_focused = false; }, kDraftInput,
       draft_send_bad("computer.draft", "the observed conversation and focused composer no longer match; look again")},
      {"the Send button as composer", [](Messaging&) {}, with({{"composer_ref", 3}, {"composer_name", "Send"}}),
       draft_send_bad("computer.draft", "the observed conversation and focused composer no longer match; look again")},
      {"composer holds a blank", [](Messaging& t) { t.rig.back_end->messenger.composer = " "; }, kDraftInput,
       draft_send_bad("computer.draft", "the composer already contains text; clear it yourself before QIV drafts a message")},
      {"taken back first", [](Messaging& t) { t.rig.state->take_back(); }, kDraftInput, ToolError::tool(std::string(kTakenBack))},
      {"taken back before the commit",
       [](Messaging& t) { t.rig.evidence->adjust = [&t](MessageEvidence&) { t.rig.state->take_back(); }; }, kDraftInput,
       ToolError::tool(std::string(kTakenBack))},
      {"turned off before the commit",
       [](Messaging& t) { t.rig.evidence->adjust = [&t](MessageEvidence&) { t.rig.state->set_on(false); }; }, kDraftInput,
       ToolError::tool(std::string(kTakenBack))},
      {"safety file not written", [](Messaging& t) { t.break_safety_folder(); }, kDraftInput, std::nullopt,
       "tool error: create Computer safety folder: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = std::make_unique<Messaging>();
    c.arrange(*t);
    auto drafted = t->draft(c.input);
    ASSERT_FALSE(drafted.has_value());
    if (c.error) {
      EXPECT_EQ(drafted.error(), *c.error) << drafted.error().text();
    } else {
      EXPECT_TRUE(drafted.error().text().starts_with(c.prefix)) << drafted.error().text();
    }
    // The hazard is written before the text is placed, so a refusal here must leave neither, nor a
    // staged draft that a send could use.
    EXPECT_FALSE(t->staged());
    EXPECT_FALSE(t->hazard().has_value());
    EXPECT_EQ(t->rig.back_end->count("set_text composer"), 0u);
    // These closures may refer to the fixture, so they are dropped while it still exists.
    t->rig.back_end->on_call = nullptr;
    t->rig.evidence->adjust = nullptr;
  }
}

TEST(Draft, FailuresWithoutAProviderOrKey) {
  qiv::testing::TempDir dir;
  Rig no_provider(dir.path(), {}, false);
  ASSERT_TRUE(no_provider.state->computer_safety_load().has_value());
  EXPECT_EQ(computer_draft(no_provider.caller(), "Chat", kDraftInput).error(),
            draft_send_bad("computer.draft", "this app has no message evidence provider"));
  Rig not_loaded({});
  EXPECT_EQ(computer_draft(not_loaded.caller(), "Chat", kDraftInput).error(),
            ToolError::tool("Computer safety is not initialized"));
  Messaging appeared;
  // The hazard appears while evidence is gathered, when the draft's opening check has already
  // passed. The shorter message, without the advice to resolve it first, shows that the check at
  // the commit caught it.
  appeared.rig.evidence->adjust = [&](MessageEvidence&) {
    EXPECT_TRUE(appeared.rig.state->hazard_record(Hazard{}).has_value());
  };
  EXPECT_EQ(appeared.draft().error(), ToolError::tool("a previous message draft still needs attention"));
  EXPECT_FALSE(appeared.staged());
}

TEST(Draft, FailuresAfterTheHazardKeepIt) {
  const std::string unproven =
      "the draft was placed but QIV could not prove it in the same conversation; clear it in the app, then choose "
      "Check again";
  struct Case {
    const char* name;
    std::function<void(Messaging&)> arrange;
    ToolError error;
    bool staged_stays = true;
  };
  // From the hazard write on, the text may be in the app, so the hazard has to stay even when
  // placing itself reports a failure. The first read_window of a draft serves the proof and the
  // second is the read-back, so hooks on call 2 act after the text was placed.
  const Case cases[] = {
      {"placing fails", [](Messaging& t) { t.rig.back_end->failures["set_text"] = "the field is read-only"; },
       ToolError::tool("the field is read-only")},
      {"second read fails",
       [](Messaging& t) { t.at_call("read_window", 2, [&t] { t.rig.back_end->failures["read_window"] = "gone"; }); },
       ToolError::tool("gone")},
      {"autocorrected",
       [](Messaging& t) {
         // Trimming would make this equal to the draft. The added newline shows that the read-back
         // is compared exactly.
         t.at_call("read_window", 2, [&t] { t.rig.back_end->messenger.composer = "See you at 6\n"; });
       },
       ToolError::tool(unproven)},
      {"staged draft replaced",
       [](Messaging& t) { t.at_call("read_window", 2, [&t] { t.rig.state->lock()->staged_draft->sequence = 99; }); },
       ToolError::tool(std::string(kTakenBack))},
      {"taken back after placing", [](Messaging& t) { t.at_call("read_window", 2, [&t] { t.rig.state->epoch_move(); }); },
       ToolError::tool("the draft changed or was already submitted; check the app before continuing")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = std::make_unique<Messaging>();
    c.arrange(*t);
    EXPECT_EQ(t->draft().error(), c.error);
    EXPECT_EQ(t->staged(), c.staged_stays);
    ASSERT_TRUE(t->hazard().has_value());
    EXPECT_EQ(t->hazard()->kind, HazardKind::draft_present);
    EXPECT_EQ(t->on_disk(), t->hazard());
    t->rig.back_end->on_call = nullptr;
  }
}

TEST(Draft, ClearingTheStagedDraftNeedsItStillValid) {
  Messaging t;
  ASSERT_TRUE(t.draft().has_value());
  const StagedDraft draft = *t.rig.state->lock()->staged_draft;
  auto read = t.rig.back_end->read_window("Chat");
  ASSERT_TRUE(read.has_value());
  const ElementHandleRef composer = read->handles[1];
  // Moving the epoch makes the copied draft stale; clearing is then refused and, as the composer
  // check shows, leaves the text alone.
  t.rig.state->epoch_move();
  EXPECT_EQ(clear_staged_draft(t.rig.caller(), draft, composer, "Chat").error(),
            ToolError::tool("the draft changed or was already submitted; check the app before continuing"));
  EXPECT_EQ(t.composer(), "See you at 6");
  // Brings both the copy and the state's own staged draft to the current epoch, so that they agree
  // again and the clearing is allowed.
  StagedDraft current = draft;
  current.epoch = t.rig.state->epoch();
  t.rig.state->lock()->staged_draft->epoch = current.epoch;
  ASSERT_TRUE(clear_staged_draft(t.rig.caller(), current, composer, "Chat").has_value());
  EXPECT_EQ(t.composer(), "");
}

TEST(Send, ConfirmedFromTheApp) {
  bool durable_before_marker = false;
  Messaging* m = nullptr;
  ComputerHooks hooks;
  // Runs once the submission is marked and before the key is pressed. The file must already say
  // submitted_unconfirmed with an effect id: after a crash from here on, the next run cannot know
  // whether the message went and must not take it for a mere draft.
  hooks.send_marked = [&] {
    auto on_disk = m->on_disk();
    durable_before_marker = on_disk && on_disk->kind == HazardKind::submitted_unconfirmed && on_disk->effect_id &&
                            m->rig.back_end->count("press_named_key") == 0;
  };
  Messaging t(hooks);
  m = &t;
  ASSERT_TRUE(t.draft().has_value());
  // Drafted as Chat, sent as chat: the app matches without regard to case, and the answer repeats
  // the name as this call gave it.
  auto sent = t.send("chat");
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  EXPECT_TRUE(durable_before_marker);
  // The id is made of the process id and a count that starts at 1, so process 4321 gives
  // message-4321-1 here and message-4321-2 for the second send below.
  const std::string id = fmt::format("message-{}-1", ::getpid());
  EXPECT_EQ(print_json(sent->value),
            R"({"status":"confirmed","effect_id":")" + id + R"(","app":"chat","recipient":"Ann",)"
            R"("text":"See you at 6","effect":{"id":")" + id + R"(","state":"confirmed","retry_allowed":false}})");
  ASSERT_TRUE(sent->effect.has_value());
  EXPECT_EQ(sent->effect->state, ExternalEffectState::confirmed);
  EXPECT_FALSE(sent->effect->retry_allowed);
  EXPECT_FALSE(t.hazard().has_value());
  EXPECT_EQ(qiv::testing::read_file(t.rig.safety_path), R"({"version":1,"hazard":null})");
  EXPECT_FALSE(t.staged());
  EXPECT_EQ(t.rig.back_end->count("press_named_key"), 1u);
  EXPECT_EQ(t.rig.state->activity_channel().current()->phase, ActivityPhase::confirmed);

  // The next message gets the next effect number.
  ASSERT_TRUE(t.draft().has_value());
  EXPECT_EQ(t.send()->value["effect_id"], fmt::format("message-{}-2", ::getpid()));
}

TEST(Send, UnconfirmedIsToldAndNeverRetried) {
  Messaging t;
  {
    std::lock_guard lock(t.rig.back_end->mutex);
    // The key is still pressed, but the app then gives no proof of the message. As the app could
    // be read, the answer's detail is null; it holds a text when that check itself could not be
    // made.
    t.rig.back_end->messenger.silent_send = true;
  }
  ASSERT_TRUE(t.draft().has_value());
  auto sent = t.send();
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  const std::string id = fmt::format("message-{}-1", ::getpid());
  const std::string message = "The message may have sent, but QIV could not confirm it. Check Chat. QIV will not retry.";
  EXPECT_EQ(print_json(sent->value),
            R"({"status":"submitted_unconfirmed","effect_id":")" + id + R"(","effect":{"id":")" + id +
                R"(","state":"unconfirmed","retry_allowed":false,"user_message":")" + message +
                R"("},"app":"Chat","recipient":"Ann","detail":null})");
  EXPECT_EQ(sent->effect->user_message, message);
  EXPECT_EQ(t.on_disk()->kind, HazardKind::submitted_unconfirmed);
  EXPECT_EQ(t.on_disk()->effect_id, id);
  EXPECT_FALSE(t.staged());
  // The staged draft is gone after the press, so a repeated send finds nothing to send and the
  // count below stays at 1.
  EXPECT_EQ(t.send().error(), draft_send_bad("computer.send", "draft the message first"));
  EXPECT_EQ(t.rig.back_end->count("press_named_key"), 1u);
  EXPECT_EQ(t.rig.state->activity_channel().current()->phase, ActivityPhase::submitted_unconfirmed);
}

TEST(Send, WhatStaysAfterEachOutcome) {
  struct Case {
    const char* name;
    std::function<void(Messaging&)> arrange;  // after the draft, before the send
    std::optional<std::string> detail;        // the unconfirmed answer's detail
    std::optional<HazardKind> kind;           // the hazard afterwards
  };
  // Every row gets past the submission marker, so even a failed key press or a back end that
  // throws gives an unconfirmed answer, not an error: the message may be out. Counting starts
  // after the draft, so read 1 is the proof before the press and read 2 the check after it.
  const Case cases[] = {
      {"the key press fails", [](Messaging& t) { t.rig.back_end->failures["press_named_key"] = "the window closed"; },
       "the window closed", HazardKind::submitted_unconfirmed},
      {"dies after the marker",
       [](Messaging& t) { t.at_call("press_named_key", 1, [] { throw std::runtime_error("bus gone"); }); },
       "the computer stopped answering during submission", HazardKind::submitted_unconfirmed},
      {"unreadable after",
       [](Messaging& t) { t.at_call("press_named_key", 1, [&t] { t.rig.back_end->failures["read_window"] = "gone"; }); },
       "QIV could not read the app after submission", HazardKind::submitted_unconfirmed},
      {"unprovable after",
       [](Messaging& t) { t.at_call("press_named_key", 1, [&t] { t.rig.evidence->cannot_prove = true; }); },
       "QIV could not prove the conversation after submission", HazardKind::submitted_unconfirmed},
      {"resolved meanwhile",
       [](Messaging& t) {
         // The hazard is cleared during the check. The send must not write it back, so none is
         // expected afterwards.
         t.at_call("read_window", 2, [&t] { EXPECT_TRUE(t.rig.state->hazard_record(std::nullopt).has_value()); });
       },
       "the person resolved the message block while verification was pending", std::nullopt},
      {"shown but the composer holds text",
       [](Messaging& t) {
         // The message shows in the app but text is in the composer again, so the hazard goes back
         // to draft_present instead of being cleared, and keeps the effect id.
         t.at_call("read_window", 2, [&t] { t.rig.back_end->messenger.composer = "See you at 6"; });
       },
       std::nullopt, HazardKind::draft_present},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = std::make_unique<Messaging>();
    ASSERT_TRUE(t->draft().has_value());
    c.arrange(*t);
    auto sent = t->send();
    ASSERT_TRUE(sent.has_value()) << sent.error().text();
    EXPECT_EQ(sent->value["status"], "submitted_unconfirmed");
    EXPECT_EQ(sent->value["detail"], c.detail ? Json(*c.detail) : Json());
    EXPECT_EQ(sent->effect->state, ExternalEffectState::unconfirmed);
    EXPECT_EQ(t->hazard() ? std::optional(t->hazard()->kind) : std::nullopt, c.kind);
    if (c.kind) {
      EXPECT_EQ(t->hazard()->effect_id, sent->value["effect_id"].get<std::string>());
    }
    EXPECT_EQ(t->on_disk(), t->hazard());
    // Gone with the send, unless the person's check had already resolved it.
    EXPECT_EQ(t->staged(), !c.kind.has_value());
    if (c.kind) {
      EXPECT_EQ(t->send().error(), draft_send_bad("computer.send", "draft the message first"));
    }
    // Counted after the second send as well, so at most one press stands for the whole row.
    EXPECT_LE(t->rig.back_end->count("press_named_key"), 1u);
    t->rig.back_end->on_call = nullptr;
  }
}

TEST(Send, NothingIsPressedWhenTheProofFails) {
  struct Case {
    const char* name;
    std::function<void(Messaging&)> arrange;
    std::string text;  // a prefix of the tool error's text
  };
  // These all fail before the submission marker, so they come back as errors. The same lost bus
  // that gives an unconfirmed answer after the marker is a plain failure here. In the last row the
  // marker cannot reach the disk, and so the key must not be pressed.
  const Case cases[] = {
      {"the person edited the draft", [](Messaging& t) { t.rig.back_end->set_composer("See you at 7"); },
       "tool error: the conversation or draft changed, so nothing was sent"},
      {"access lost", [](Messaging& t) { t.rig.back_end->access = "the bus is not answering"; },
       "tool error: the Computer stopped before the message was sent"},
      {"cannot prove", [](Messaging& t) { t.rig.evidence->cannot_prove = true; },
       "tool error: the conversation can no longer be proved"},
      {"provider error", [](Messaging& t) { t.rig.evidence->failure = "provider broke"; }, "tool error: provider broke"},
      {"read fails", [](Messaging& t) { t.rig.back_end->failures["read_window"] = "gone"; }, "tool error: gone"},
      {"not in front",
       [](Messaging& t) {
         // The list is put back as each list_apps starts, so whatever opening Chat did to it is
         // undone before it is read.
         t.rig.back_end->on_call = [&t](std::string_view call) {
           if (call == "list_apps") t.rig.back_end->apps = {App{"Notes", 1, true}, App{"Chat", 2, true}};
         };
       },
       "tool error: Chat did not come to the front, so nothing was typed"},
      {"taken back", [](Messaging& t) { t.rig.state->epoch_move(); },
       "tool error: the draft changed or was already submitted; check the app before continuing"},
      {"dies before the marker",
       [](Messaging& t) { t.at_call("read_window", 1, [] { throw std::runtime_error("bus gone"); }); },
       "tool error: the computer did not answer: bus gone"},
      {"safety file not written", [](Messaging& t) { t.break_safety_folder(); },
       "tool error: create Computer safety folder: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = std::make_unique<Messaging>();
    ASSERT_TRUE(t->draft().has_value());
    c.arrange(*t);
    auto sent = t->send();
    ASSERT_FALSE(sent.has_value());
    EXPECT_TRUE(sent.error().text().starts_with(c.text)) << sent.error().text();
    EXPECT_EQ(t->rig.back_end->count("press_named_key"), 0u);
    // Nothing was submitted, so the draft stays staged and the hazard stays draft_present with no
    // effect id, as before the send.
    EXPECT_TRUE(t->staged());
    EXPECT_EQ(t->hazard()->kind, HazardKind::draft_present);
    EXPECT_FALSE(t->hazard()->effect_id.has_value());
    t->rig.back_end->on_call = nullptr;
  }
}

TEST(Send, OnlyTheStagedDraftIsSent) {
  Messaging t;
  EXPECT_EQ(t.send().error(), draft_send_bad("computer.send", "draft the message first"));
  // The text is checked before the staged draft is looked for: no draft exists yet, but the blank
  // text is what is reported.
  EXPECT_EQ(t.send("Chat", Json::parse(R"({"recipient":"Ann","text":" "})")).error(),
            draft_send_bad("computer.send", "`text` cannot be empty"));
  ASSERT_TRUE(t.draft().has_value());
  const ToolError mismatch = draft_send_bad("computer.send", "the app, recipient and text must exactly match the staged draft");
  // Near misses on one field at a time: a longer app name, Anne for Ann, one more character in the
  // text, another owner. All give the same message, which does not say what differed, and none
  // uses up the draft.
  EXPECT_EQ(t.send("Chat app").error(), mismatch);
  EXPECT_EQ(t.send("Chat", Json::parse(R"({"recipient":"Anne","text":"See you at 6"})")).error(), mismatch);
  EXPECT_EQ(t.send("Chat", Json::parse(R"({"recipient":"Ann","text":"See you at 6!"})")).error(), mismatch);
  EXPECT_EQ(t.send("Chat", kSendInput, "other").error(), mismatch);
  EXPECT_EQ(t.rig.back_end->count("press_named_key"), 0u);
  EXPECT_TRUE(t.staged());
}

}  // namespace
}  // namespace qiv::computer
