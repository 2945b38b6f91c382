// Chat turns end to end: a host on a temporary store, turns that run whole
// harness turns on the mock model (or a body the test scripts), the page's
// events as a hub subscriber sees them.
#include "qiv/ui/turns/chat_turn.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "qiv/core/digest.hpp"
#include "qiv/core/scrub.hpp"
#include "qiv/core/records/turn.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/records.hpp"
#include "qiv/ui/turns/completion.hpp"
#include "qiv/ui/host/turn_services.hpp"
#include "qiv/ui/turns/turn_test_support.hpp"
#include "qiv/ui/error_test_support.hpp"

namespace qiv::ui {
namespace {

using interact::TurnControl;

using runtime::ApprovalDecision;
using testing::answered;
using testing::TurnHost;

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

void expect_consecutive(const std::vector<Json>& events) {
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["seq"].get<std::uint64_t>(), events[i - 1]["seq"].get<std::uint64_t>() + 1) << events[i].dump();
  }
}

using testing::WritingTurn;

TEST(ChatTurn, AnAllowedWriteStreamsTheTurnAndWritesTheFile) {
  WritingTurn w;
  TurnHost h(w.body(), std::make_shared<ChatTurnServices>(), w.store(), w.project());
  auto chat = h.host->current_chat();
  const std::string session = chat->session_id();

  ASSERT_TRUE(begin_chat_turn(h.host, chat, TurnInput{"Write a.md", {}}));
  const Json approval = h.hub->until("approval");
  ASSERT_FALSE(approval.is_null());
  EXPECT_EQ(approval["id"], 1);
  EXPECT_EQ(approval["title"], "QIV wants to:");
  EXPECT_TRUE(approval["line"].is_string());
  EXPECT_EQ(approval["choices"].size(), 4U);
  EXPECT_EQ(approval["session"], session);
  EXPECT_FALSE(approval.contains("asked_ms"));
  EXPECT_EQ(begin_chat_turn(h.host, chat, TurnInput{"again", {}}).error(), kAlreadyWorking);

  const auto before = h.hub->kinds();
  ASSERT_GE(before.size(), 3U);
  EXPECT_EQ(before[0], "turn_started");
  EXPECT_EQ(before[1], "working");
  bool tool_call_shown = false;
  for (const auto& e : h.hub->of_kind("event")) {
    EXPECT_TRUE(e.contains("activity"));
    EXPECT_EQ(e["session"], session);
    if (e["event"]["type"] == "tool_call") tool_call_shown = e["activity"]["kind"] == "tool";
  }
  EXPECT_TRUE(tool_call_shown);

  ASSERT_TRUE(answer_approval(*h.host, 1, ApprovalDecision::allow_once, session));
  const Json finished = h.hub->until("turn_finished");
  EXPECT_EQ(h.hub->next()["kind"], "working");

  EXPECT_EQ(keys_of(finished),
            (std::vector<std::string>{"kind", "session", "ok", "cancelled", "error", "out_of_credit", "answer", "step",
                                      "footer", "index", "resume", "elapsed_ms", "undelivered", "summary", "seq"}));
  EXPECT_EQ(finished["ok"], true);
  EXPECT_EQ(finished["resume"], false);
  EXPECT_TRUE(finished["summary"].is_object());
  EXPECT_EQ(finished["answer"], "Wrote a.md.");
  EXPECT_EQ(h.hub->of_kind("approval_closed").size(), 1U);
  EXPECT_FALSE(h.hub->of_kind("text").empty());
  bool result_shown = false;
  for (const auto& e : h.hub->of_kind("event")) result_shown = result_shown || e["event"]["type"] == "tool_result";
  EXPECT_TRUE(result_shown);
  expect_consecutive(h.hub->seen);
  EXPECT_FALSE(chat->is_turn_running());

  std::ifstream file(w.workspace() / "a.md");
  std::string text((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(text, "hello");
}

TEST(ChatTurn, ADeniedWriteWritesNothing) {
  WritingTurn w;
  TurnHost h(w.body(), std::make_shared<ChatTurnServices>(), w.store(), w.project());
  auto chat = h.host->current_chat();
  ASSERT_TRUE(begin_chat_turn(h.host, chat, TurnInput{"Write a.md", {}}));
  const Json approval = h.hub->until("approval");
  ASSERT_TRUE(
      answer_approval(*h.host, approval["id"].get<std::uint64_t>(), ApprovalDecision::deny, chat->session_id()));
  const Json finished = h.hub->until("turn_finished");
  EXPECT_EQ(h.hub->of_kind("approval_closed").size(), 1U);
  EXPECT_FALSE(std::filesystem::exists(w.workspace() / "a.md"));
  EXPECT_FALSE(chat->is_turn_running());
}

TEST(ChatTurn, ATurnThatThrowsStillFinishesWithItsQueuedMessages) {
  TurnHost h(
      [](std::string_view, TurnControl& control, const TurnEventSink&, runtime::ApprovalAsker&) -> ChatTurnOutcome {
        control.steer->push("and the tests too");
        throw std::runtime_error("boom");
      });
  auto chat = h.host->current_chat();
  ASSERT_TRUE(begin_chat_turn(h.host, chat, TurnInput{"go", {}}));
  const Json finished = h.hub->until("turn_finished");
  EXPECT_EQ(finished["ok"], false);
  EXPECT_EQ(finished["error"], "The turn stopped unexpectedly: boom");
  EXPECT_EQ(finished["answer"], "");
  EXPECT_EQ(finished["step"], 0);
  EXPECT_EQ(finished["undelivered"], Json::array({"and the tests too"}));
  EXPECT_TRUE(finished["summary"].is_null());
  EXPECT_EQ(h.hub->next()["kind"], "working");
  EXPECT_FALSE(chat->is_turn_running());
}

// The dead turn's pending change runs after its slot is free: a turn begun
// from there starts at once, and its question outlives the dead turn's end.
TEST(ChatTurn, ATurnBegunWhileTheDeadTurnFinishesKeepsItsApprovals) {
  std::shared_ptr<Host> host;
  std::optional<std::expected<std::shared_ptr<interact::TurnControl>, UiError>> second;
  int turns = 0;
  auto body = [&](std::string_view, TurnControl& control, const TurnEventSink&,
                  runtime::ApprovalAsker& route) -> ChatTurnOutcome {
    if (++turns == 2) {
      runtime::ApprovalRequest request;
      request.action = "files.write";
      request.class_ = "files.write";
      route.ask_person(request, control.cancel->stop_token());
      return answered("done");
    }
    auto hook = std::make_shared<runtime::LifecycleHook>("pending", nullptr, [&]() -> std::expected<void, std::string> {
      testing::HubReader reader(host->event_hub());
      second = begin_chat_turn(host, host->current_chat(), TurnInput{"second", {}});
      reader.until("approval");
      return {};
    });
    EXPECT_TRUE(control.cancel->bind(hook));
    throw std::runtime_error("boom");
  };
  TurnHost h(body);
  host = h.host;
  ASSERT_TRUE(begin_chat_turn(h.host, h.host->current_chat(), TurnInput{"first", {}}));
  const Json finished = h.hub->until("turn_finished");
  EXPECT_EQ(finished["ok"], false);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(*second);
  EXPECT_TRUE(h.hub->of_kind("approval_closed").empty());
  EXPECT_EQ(h.host->approval_items().size(), 1U);
  h.host->current_chat()->running_turn()->cancel->cancel();
  EXPECT_EQ(h.hub->until("turn_finished")["session"], finished["session"]);
}

TEST(ChatTurn, PendingChangesAreRetriedWithGrowingPausesAndOneCleanupNotice) {
  auto clock = std::make_shared<ManualClock>();
  auto services = std::make_shared<ChatTurnServices>();
  services->clock = clock;
  int failures = 0;
  TurnHost h(
      [&](std::string_view, TurnControl& control, const TurnEventSink&, runtime::ApprovalAsker&) {
        // The first failure cancels the scope: the later tries run the
        // hook's cancel action, which fails twice more.
        runtime::LifecycleAction flaky = [&]() -> std::expected<void, std::string> {
          if (++failures <= 3) return std::unexpected(std::string("disk full"));
          return {};
        };
        EXPECT_TRUE(control.cancel->bind(std::make_shared<runtime::LifecycleHook>("pending", flaky, flaky)));
        return answered("ok");
      },
      services);
  ASSERT_TRUE(begin_chat_turn(h.host, h.host->current_chat(), TurnInput{"go", {}}));
  const Json finished = h.hub->until("turn_finished");
  EXPECT_EQ(finished["ok"], true);
  EXPECT_EQ(h.hub->of_kind("turn_cleanup").size(), 1U);
  EXPECT_EQ(h.hub->of_kind("turn_cleanup")[0]["message"], "Could not finish this turn. Retrying.");
  using std::chrono::milliseconds;
  EXPECT_EQ(clock->sleeps(),
            (std::vector<std::chrono::nanoseconds>{milliseconds(250), milliseconds(500), milliseconds(1000)}));
  EXPECT_EQ(failures, 4);
}

TEST(ChatTurn, OutcomesShapeTheFinalEvent) {
  struct Case {
    const char* name;
    ChatTurnOutcome outcome;
    bool ok;
    Json error;
    Json index;
    bool resume;
    std::string answer;
  };
  auto failed = [](TurnError e, std::optional<std::uint32_t> index) {
    return ChatTurnOutcome{{"f"}, {"later"}, std::unexpected(std::move(e)), index, 9};
  };
  const std::vector<Case> cases = {
      {"answer", answered("hi"), true, nullptr, nullptr, false, "hi"},
      {"failed with index", failed(TurnError::from_runtime(RuntimeError::io("gone")), 4), false, "io: gone", 4, true,
       ""},
      {"failed without index", failed(TurnError::from_runtime(RuntimeError::io("gone")), std::nullopt), false,
       "io: gone", nullptr, false, ""},
      {"unusable reply", failed(TurnError::from_runtime(RuntimeError::unusable_reply("p", "no json")), 2), false,
       "The model's reply could not be used.", 2, true, ""},
      {"not saved", failed(TurnError::result_not_stored("kept", "full"), 3), false,
       "the answer could not be saved: full", 3, true, "kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TurnHost h(
        [&](std::string_view, TurnControl&, const TurnEventSink&, runtime::ApprovalAsker&) { return c.outcome; });
    ASSERT_TRUE(begin_chat_turn(h.host, h.host->current_chat(), TurnInput{"go", {}}));
    const Json finished = h.hub->until("turn_finished");
    EXPECT_EQ(finished["ok"], c.ok);
    EXPECT_EQ(finished["error"], c.error);
    EXPECT_EQ(finished["index"], c.index);
    EXPECT_EQ(finished["resume"], c.resume);
    EXPECT_EQ(finished["answer"], c.answer);
    EXPECT_TRUE(finished["out_of_credit"].is_null());
  }
}

TEST(ChatTurn, OutOfCreditNamesTheEndpointLabel) {
  auto services = std::make_shared<ChatTurnServices>();
  services->endpoint_label = [](std::string_view provider) -> std::optional<std::string> {
    if (provider == "work-gpu") return "Work GPU";
    return std::nullopt;
  };
  for (const auto& [provider, label] :
       std::vector<std::pair<std::string, std::string>>{{"work-gpu", "Work GPU"}, {"anthropic", "anthropic"}}) {
    const TurnError e = TurnError::from_runtime(RuntimeError::out_of_credit(provider, "credit exhausted"));
    TurnHost h(
        [&](std::string_view, TurnControl&, const TurnEventSink&, runtime::ApprovalAsker&) {
          return ChatTurnOutcome{{}, {}, std::unexpected(e), std::nullopt, 0};
        },
        services);
    ASSERT_TRUE(begin_chat_turn(h.host, h.host->current_chat(), TurnInput{"go", {}}));
    const Json finished = h.hub->until("turn_finished");
    EXPECT_EQ(finished["out_of_credit"],
              Json::object({{"provider", provider},
                            {"message", "credit exhausted"},
                            {"hint", "Add credit to your " + label + " account, or pick another model."}}));
  }
}

std::string length_prefixed_sha256(const std::vector<std::string>& parts) {
  std::string bytes;
  for (const auto& part : parts) {
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((part.size() >> shift) & 0xFF));
    bytes += part;
  }
  return sha256_hex(bytes);
}

TEST(ChatTurn, CompletionNoticesNeedARegisteredDeviceAndSkipCancelledTurns) {
  struct Case {
    const char* name;
    bool registered;
    bool cancelled;
    bool ok;
    std::optional<std::string> kind;
  };
  for (const auto& c : std::vector<Case>{{"no device", false, false, true, std::nullopt},
                                         {"completed", true, false, true, "completed"},
                                         {"failed", true, false, false, "needs_attention"},
                                         {"cancelled", true, true, true, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    TurnHost h([&](std::string_view, TurnControl&, const TurnEventSink&, runtime::ApprovalAsker&) {
      ChatTurnOutcome out = answered("x", 1, c.cancelled);
      out.index = 3;
      if (!c.ok) out.result = std::unexpected(TurnError::no_model());
      return out;
    });
    if (c.registered) {
      ASSERT_TRUE(store::store_record_put(h.host->store(), kRegistrationKind, "phone", "", Json::object()));
    }
    const std::string session = h.host->current_chat()->session_id();
    ASSERT_TRUE(begin_chat_turn(h.host, h.host->current_chat(), TurnInput{"go", {}}));
    EXPECT_EQ(h.hub->until("turn_finished")["cancelled"], c.cancelled);
    auto notices = store::store_record_list(h.host->store(), kCompletionKind);
    ASSERT_TRUE(notices);
    if (!c.kind) {
      EXPECT_TRUE(notices->empty());
      continue;
    }
    ASSERT_EQ(notices->size(), 1U);
    const Json& notice = notices->front();
    EXPECT_EQ(notice["id"], length_prefixed_sha256({"completed", session, "3"}));
    EXPECT_EQ(notice["chat"], session);
    EXPECT_EQ(notice["kind"], *c.kind);
  }
}

TEST(ChatTurn, ATurnInAnotherChatHasNoSummaryAndLeavesTheBackgroundChats) {
  TurnHost h(
      [](std::string_view, TurnControl&, const TurnEventSink&, runtime::ApprovalAsker&) { return answered("ok"); });
  auto other = h.open_chat("second-session");
  ASSERT_TRUE(h.host->resolve_chat("second-session"));
  ASSERT_TRUE(begin_chat_turn(h.host, other, TurnInput{"go", {}}));
  const Json finished = h.hub->until("turn_finished");
  EXPECT_EQ(finished["session"], "second-session");
  EXPECT_TRUE(finished["summary"].is_null());
  EXPECT_FALSE(h.host->resolve_chat("second-session"));
}

// A key in the model's streamed reply comes in pieces; the page is shown it
// as the store keeps it, and so are what the person wrote and the messages
// the turn did not take in.
TEST(ChatTurn, TheInputStreamedTextAndUndeliveredMessagesReachThePageScrubbed) {
  const std::string held = "k14-chatturn01";  // 14 bytes, held by the program
  qiv::hold_secret(held);
  const std::string shaped = std::string("sk-") + "proj-" + std::string(24, 'C');
  const std::string reply = "Your keys are " + held + " and " + shaped + ".";
  TurnHost h([&](std::string_view, TurnControl&, const TurnEventSink& sink, runtime::ApprovalAsker&) {
    for (std::size_t at = 0; at < reply.size(); at += 3) {
      sink(runtime::HarnessEvent{runtime::event::TextDelta{reply.substr(at, 3)}});
    }
    sink(runtime::HarnessEvent{runtime::event::Cancelled{}});
    ChatTurnOutcome outcome = answered(reply, 1);
    outcome.undelivered = {"and use " + held};
    return outcome;
  });
  ASSERT_TRUE(begin_chat_turn(h.host, h.host->current_chat(), TurnInput{"try " + held + " or " + shaped, {}}));
  const Json finished = h.hub->until("turn_finished");
  ASSERT_EQ(h.hub->of_kind("turn_started").size(), 1U);
  EXPECT_EQ(h.hub->of_kind("turn_started").front()["input"], "try [redacted] or [redacted]");
  std::string shown;
  for (const auto& text : h.hub->of_kind("text")) shown += text["text"].get<std::string>();
  EXPECT_EQ(shown, "Your keys are [redacted] and [redacted].");
  EXPECT_EQ(finished["undelivered"], Json::array({"and use [redacted]"}));
  EXPECT_EQ(finished["answer"], "Your keys are [redacted] and [redacted].");
  // All the text went out before the event that followed it.
  const auto& seen = h.hub->seen;
  const auto cancelled = std::find_if(seen.begin(), seen.end(), [](const Json& e) {
    return e["kind"] == "event" && e["event"]["type"] == "cancelled";
  });
  ASSERT_NE(cancelled, seen.end());
  EXPECT_TRUE(std::none_of(cancelled, seen.end(), [](const Json& e) { return e["kind"] == "text"; }));
}

TEST(ChatTurn, TheSinkPublishesTextAndEventsAndKeepsTheLastMainContext) {
  testing::TurnTestSession* seen = nullptr;
  TurnHost h([&](std::string_view, TurnControl& control, const TurnEventSink& sink, runtime::ApprovalAsker&) {
    sink(runtime::HarnessEvent{runtime::event::Steered{"mind the tests", ""}});
    runtime::ContextReport main;
    main.role = "reason";
    runtime::ContextReport plan;
    plan.role = "plan";
    sink(runtime::HarnessEvent{runtime::event::Context{main}});
    sink(runtime::HarnessEvent{runtime::event::Context{plan}});
    sink(runtime::HarnessEvent{runtime::event::TextDelta{"Hel"}});
    sink(runtime::HarnessEvent{runtime::event::Cancelled{}});
    EXPECT_EQ(control.live()->events.size(), 5U);
    return answered("Hel", 1, true);
  });
  // The running turn's stored record, which keeps the steering message.
  const std::string session = h.host->current_chat()->session_id();
  ASSERT_TRUE(store::store_session_put(h.host->store(), session, "p", Json::object({{"id", session}})));
  ASSERT_TRUE(store::store_session_turn_put(h.host->store(), session, 0, Turn::make(0, "go").write_json().value()));
  {
    auto lock = h.host->current_chat()->lock_session({});
    dynamic_cast<testing::TurnTestSession&>(lock->session()).index = 0;
  }
  ASSERT_TRUE(begin_chat_turn(h.host, h.host->current_chat(), TurnInput{"go", {}}));
  const Json finished = h.hub->until("turn_finished");
  EXPECT_EQ(finished["cancelled"], true);
  const auto text = h.hub->of_kind("text");
  ASSERT_EQ(text.size(), 1U);
  EXPECT_EQ(keys_of(text[0]), (std::vector<std::string>{"kind", "text", "session", "seq"}));
  const auto events = h.hub->of_kind("event");
  ASSERT_EQ(events.size(), 4U);
  EXPECT_EQ(events[0]["activity"]["detail"], "mind the tests");
  EXPECT_TRUE(events[1]["activity"].is_null());
  EXPECT_EQ(events[3]["activity"]["label"], "Stopped.");
  auto lock = h.host->current_chat()->lock_session({});
  ASSERT_TRUE(lock);
  seen = dynamic_cast<testing::TurnTestSession*>(&lock->session());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->noted, 5);
  ASSERT_TRUE(seen->last_request);
  EXPECT_EQ(seen->last_request->role, "reason");
  EXPECT_EQ(seen->kept, std::vector<std::string>{"mind the tests"});
  EXPECT_EQ(store::store_session_turns_recent(h.host->store(), session, 1).value()[0]["steered"],
            Json::array({"mind the tests"}));
}

}  // namespace
}  // namespace qiv::ui
