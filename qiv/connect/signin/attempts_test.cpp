/*
 * Drives the sign-in attempt calls against fake tool scripts that run as real child processes,
 * with a manual clock for expiry and removal. The fixture owns the fake tool, the clock, a switch
 * that breaks the group query, and the state built over them. An attempt comes either from
 * authorization_begin, which runs the script, or from a record inserted straight under the lock,
 * which runs nothing and lets a test choose phase, expiry and end time. Outcomes are read through
 * the public calls, from the locked records, or from files the script leaves in its directory.
 */
#include "qiv/connect/signin/attempts.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qiv/connect/signin/signin_test_support.hpp"
#include "qiv/testing/fake_cli_tool.hpp"

namespace qiv::connect {
namespace {

using namespace std::chrono_literals;
using Kind = AuthorizationErrorKind;
using qiv::testing::FakeCliTool;

// The access checks compare all three texts, so tests make a stranger by changing just one of
// them.
const AuthorizationOwner kOwner{.route_id = "route-1", .token_digest = std::string(64, 'a'), .account_route = "acct-1"};

// A claude stand-in that counts its sign-ins, a switch that makes its
// group's query fail, and the state over both.
struct AttemptsFixture {
  // The first script line logs each run to a file named after its first two arguments, so `auth
  // login` lands in logins-authlogin and other subcommands elsewhere. The sign-in prints its
  // address, then cat holds it open until its input ends; only after that does the signed-in
  // marker appear. A sign-in stopped while waiting for the code therefore leaves the tool signed
  // out.
  FakeCliTool claude{"claude", "echo run >> \"$FAKE_DIR/logins-$1$2\"\n" + testing::claude_script(
                                   "echo 'visit: " + testing::claude_address() + "'\ncat > \"$FAKE_DIR/stdin\"\n"
                                   "touch \"$FAKE_DIR/signed-in\"",
                                   "echo ran > \"$FAKE_DIR/logout-ran\"; rm -f \"$FAKE_DIR/signed-in\"")};
  // Shared with the state's settings, so advancing it here moves the time the state sees.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Captured by value in the query below, so the flag lives as long as the state needs it. It is
  // atomic because a test flips it while a sign-in run may be asking.
  std::shared_ptr<std::atomic<bool>> group_query_fails = std::make_shared<std::atomic<bool>>(false);
  // Declared last and so destroyed first, while the fake tool its environment was built from still
  // exists.
  AuthorizationState state{SignInSettings{
      .visible_wait = 3s,
      .cancel_wait = 3s,
      .clock = clock,
      .env = testing::tools_env(&claude, nullptr),
      .group_empty = [fails = group_query_fails](const os::ProcessGroup& g) -> std::expected<bool, os::ProcessError> {
        // An error is not the same as "not empty": nobody can tell whether processes remain, so a
        // stop cannot be confirmed.
        if (fails->load()) return std::unexpected(os::ProcessError{os::ProcessErrorKind::Wait, "no /proc"});
        return g.is_empty();
      }}};
  // Each run writes one line, so the line feeds count the sign-ins; 0 means the login script never
  // started.
  long logins() const { return std::ranges::count(claude.file("logins-authlogin"), '\n'); }

  // An attempt put straight into the records.
  ReplyReceiver<std::string> insert(const std::string& id, AttemptPhase phase, Clock::Instant expires,
                                    std::optional<Clock::Instant> finished = std::nullopt) {
    // The sender goes into the record and the receiver to the caller, who plays the part of the
    // run. Dropping the receiver means nobody is left to take the code.
    auto [code_tx, code_rx] = make_reply<std::string>();
    auto records = state.lock();
    // `active` is left unset, so these records count toward the limit of 32 and can be removed by
    // age, but do not block another attempt.
    records->attempts.emplace(id, AuthorizationAttempt{.id = id,
                                                       .owner = kOwner,
                                                       .request_id = "r-" + id,
                                                       .state = {.phase = phase},
                                                       .code_sender = std::move(code_tx),
                                                       .waiters = std::make_shared<WakeSignal>(),
                                                       .expires = expires,
                                                       .finished = finished});
    return std::move(code_rx);
  }
};

// Either thread may come first. The later one has to find the attempt by its request id and wait
// for the same first state instead of starting a second child.
TEST(AuthorizationBegin, TwoBeginsWithOneRequestIdShareOneRun) {
  AttemptsFixture f;
  auto first = std::async(std::launch::async, [&] { return authorization_begin(f.state, CliTool::claude, kOwner, "req-1"); });
  auto second = std::async(std::launch::async, [&] { return authorization_begin(f.state, CliTool::claude, kOwner, "req-1"); });
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->id, b->id);
  EXPECT_EQ(a->state, AttemptPhase::waiting_for_code);
  EXPECT_EQ(a->authorization_url, testing::claude_address());
  // Equal ids alone would not reveal an extra child; the single logged run does.
  EXPECT_EQ(f.logins(), 1);

  const auto other = authorization_begin(f.state, CliTool::claude, kOwner, "req-2");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, Kind::authorization_in_progress) << "another request id, even from the same device";
  // A sign-out is refused too while an attempt is active, so it cannot run underneath a sign-in.
  EXPECT_EQ(provider_disconnect(f.state, CliTool::claude).error().kind, Kind::authorization_in_progress);
  // Ends the script, which is still waiting in cat for a code.
  ASSERT_TRUE(authorization_cancel(f.state, kOwner, a->id));
}

// Takes the request id limits from both sides: 129 bytes fail and 128 pass, while bytes 9 (tab)
// and 127 fail and 126 passes.
TEST(AuthorizationBegin, TheRequestIdAndOwnerAreChecked) {
  AttemptsFixture f;
  struct Case {
    std::string request_id;
    AuthorizationOwner owner;
  };
  const Case cases[] = {
      {"", kOwner},
      {std::string(129, 'r'), kOwner},
      {"with\ttab", kOwner},
      {"with\x7f", kOwner},
      {"ok", AuthorizationOwner{.route_id = "", .token_digest = "d", .account_route = "a"}},
      {"ok", AuthorizationOwner{.route_id = "r", .token_digest = "d", .account_route = ""}},
  };
  for (const auto& c : cases) {
    const auto got = authorization_begin(f.state, CliTool::claude, c.owner, c.request_id);
    ASSERT_FALSE(got) << c.request_id;
    EXPECT_EQ(got.error().kind, Kind::invalid_request) << c.request_id;
  }
  // Has to come before the accepted begin below, which does start a login. It shows that bad input
  // is refused before any sign-in runs.
  EXPECT_EQ(f.logins(), 0);
  // '~' is byte 126, so this one id sits at the upper limit of both length and byte value.
  const auto longest = authorization_begin(f.state, CliTool::claude, kOwner, std::string(128, '~'));
  ASSERT_TRUE(longest) << "128 printable bytes are a request id";
  ASSERT_TRUE(authorization_cancel(f.state, kOwner, longest->id));
}

TEST(AuthorizationBegin, ThirtyTwoRetainedAttemptsRefuseWithTheSecondsToWait) {
  // The clock stands still, so removal is due exactly `due` from now. With 500 ms the records
  // ended 59.5 s ago and half a second remains, which is rounded up to 1 so that the caller is not
  // told to wait 0 seconds; 30,000 ms gives exactly 30.
  for (const auto& [due, seconds] : {std::pair{500ms, 1}, std::pair{30'000ms, 30}}) {
    // A new fixture each round, so the 32 records of the first do not add to those of the second.
    AttemptsFixture f;
    const auto now = f.clock->now();
    for (int i = 0; i < 32; ++i) {
      // Finished now and expired already: removal is due 60 s after the end.
      (void)f.insert("old-" + std::to_string(i), AttemptPhase::failed, now,
                     now + std::chrono::duration_cast<std::chrono::nanoseconds>(due) - 60s);
    }
    const auto got = authorization_begin(f.state, CliTool::claude, kOwner, "req-new");
    ASSERT_FALSE(got);
    // Compares the whole error, so this also requires that a capacity refusal names no tool.
    EXPECT_EQ(got.error(), (AuthorizationError{Kind::authorization_capacity, static_cast<std::uint64_t>(seconds)}));
    EXPECT_EQ(f.logins(), 0);
  }
}

// A stranger gets the same answer as for an id that does not exist, so the reply does not reveal
// that the attempt is there.
TEST(AuthorizationView, AnotherOwnerReadsAsMissing) {
  AttemptsFixture f;
  (void)f.insert("x", AttemptPhase::waiting_for_code, f.clock->now() + 600s);
  (void)f.insert("s", AttemptPhase::starting, f.clock->now() + 600s);
  ASSERT_TRUE(authorization_view(f.state, kOwner, "x"));
  // Each owner differs in exactly one field, which proves that every field is compared on its own.
  for (auto other : {AuthorizationOwner{"route-2", kOwner.token_digest, kOwner.account_route},
                     AuthorizationOwner{kOwner.route_id, std::string(64, 'b'), kOwner.account_route},
                     AuthorizationOwner{kOwner.route_id, kOwner.token_digest, "acct-2"}}) {
    EXPECT_EQ(authorization_view(f.state, other, "x").error().kind, Kind::authorization_missing);
    EXPECT_EQ(authorization_submit_code(f.state, other, "x", "code").error().kind, Kind::authorization_missing);
    EXPECT_EQ(authorization_cancel(f.state, other, "x").error().kind, Kind::authorization_missing);
  }
  EXPECT_EQ(authorization_view(f.state, kOwner, "nope").error().kind, Kind::authorization_missing);
  // The owner is refused as well here, because a view has no way to show the starting phase.
  EXPECT_EQ(authorization_view(f.state, kOwner, "s").error().kind, Kind::authorization_missing) << "still starting";
}

// Removal falls at the later of the expiry and 60 s after the end. "late" expires at 10 s but
// stays until 60 s; "early" ended at 0 s but stays until its expiry at 600 s.
TEST(AuthorizationView, AFinishedAttemptStaysSixtySecondsButNeverLessThanItsLifetime) {
  AttemptsFixture f;
  const auto now = f.clock->now();
  (void)f.insert("early", AttemptPhase::failed, now + 600s, now);
  (void)f.insert("late", AttemptPhase::failed, now + 10s, now);
  f.clock->advance(59s);
  EXPECT_TRUE(authorization_view(f.state, kOwner, "late"));
  // The limit itself counts as over: at exactly 60 s "late" is gone.
  f.clock->advance(1s);
  EXPECT_FALSE(authorization_view(f.state, kOwner, "late"));
  EXPECT_TRUE(authorization_view(f.state, kOwner, "early"));
  // 59 + 1 + 540 makes 600 s, the exact expiry of "early".
  f.clock->advance(540s);
  EXPECT_FALSE(authorization_view(f.state, kOwner, "early"));
}

TEST(AuthorizationSubmitCode, TheCodeIsCheckedBeforeItIsHandedOn) {
  struct Case {
    const char* name;
    std::string code;
    bool accepted;
  };
  // The length is counted in bytes, not characters. The accented case has bytes above 127, which
  // must pass; compared as signed chars they would be negative and wrongly count as below 32.
  const Case cases[] = {
      {"4,096 bytes", std::string(4096, 'c'), true},
      {"4,097 bytes", std::string(4097, 'c'), false},
      {"a line feed", "abc\ndef", false},
      {"byte 127", "abc\x7f", false},
      {"empty", "", false},
      {"UTF-8 accents", "caf\xC3\xA9-\xC3\xBC", true},
  };
  for (const auto& c : cases) {
    // An accepted code uses up the attempt, so every case needs its own.
    AttemptsFixture f;
    // The receiver has to be kept alive through the submit, or the code would have no taker and
    // the attempt would fail.
    auto receiver = f.insert("x", AttemptPhase::waiting_for_code, f.clock->now() + 600s);
    const auto got = authorization_submit_code(f.state, kOwner, "x", c.code);
    if (!c.accepted) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().kind, Kind::invalid_authorization_code) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->state, AttemptPhase::verifying);
    // The code must arrive byte for byte as it was submitted.
    EXPECT_EQ(receiver.recv({}), c.code) << c.name;
    // The code can be handed over only once; a second one is refused and does not replace the
    // first.
    EXPECT_EQ(authorization_submit_code(f.state, kOwner, "x", "again").error().kind, Kind::authorization_code_used);
  }
}

// The receiver of "x" dies at the end of its own block, so its code has nowhere to go, as when a
// run has ended. "b" shows a different refusal: an attempt that waits for the browser takes no
// code at all.
TEST(AuthorizationSubmitCode, ACodeNobodyReceivesFailsTheAttempt) {
  AttemptsFixture f;
  { auto gone = f.insert("x", AttemptPhase::waiting_for_code, f.clock->now() + 600s); }
  (void)f.insert("b", AttemptPhase::waiting_for_browser, f.clock->now() + 600s);
  EXPECT_EQ(authorization_submit_code(f.state, kOwner, "b", "code").error().kind, Kind::invalid_request);
  EXPECT_EQ(authorization_submit_code(f.state, kOwner, "x", "code").error().kind, Kind::authorization_failed);
  auto records = f.state.lock();
  EXPECT_EQ(records->attempts.at("x").state.phase, AttemptPhase::failed);
  // Nothing confirmed that a child ended, so the record must not claim it did.
  EXPECT_EQ(records->attempts.at("x").child_state, AttemptChildState::not_stopped);
}

TEST(AuthorizationCancel, AnUncleanStopKeepsTheAttemptActive) {
  AttemptsFixture f;
  const auto begun = authorization_begin(f.state, CliTool::claude, kOwner, "req-1");
  ASSERT_TRUE(begun);
  // Set only after the begin, so the sign-in starts normally and just the stop runs into the
  // failing query.
  f.group_query_fails->store(true);
  const auto cancelled = authorization_cancel(f.state, kOwner, begun->id);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, Kind::authorization_failed);
  {
    // The inner block releases the lock before the calls below, which need the records themselves.
    auto records = f.state.lock();
    EXPECT_EQ(records->active, begun->id);
    EXPECT_EQ(records->attempts.at(begun->id).child_state, AttemptChildState::not_stopped);
  }
  // The query works again, yet the attempt still holds its place: the refusals below rest on the
  // recorded not_stopped, not on a new look at the group.
  f.group_query_fails->store(false);
  EXPECT_EQ(authorization_begin(f.state, CliTool::claude, kOwner, "req-2").error().kind,
            Kind::authorization_in_progress);
  EXPECT_EQ(provider_disconnect(f.state, CliTool::claude).error().kind, Kind::authorization_in_progress);
  // An hour is far beyond the 60 s for which an ended attempt is kept, so only being active can
  // explain that it is still there.
  f.clock->advance(3600s);
  EXPECT_TRUE(authorization_view(f.state, kOwner, begun->id)) << "an active attempt is never pruned";
}

TEST(AuthorizationCancel, ACancelAnswersTheCancelledViewOnceTheToolStopped) {
  AttemptsFixture f;
  const auto begun = authorization_begin(f.state, CliTool::claude, kOwner, "req-1");
  ASSERT_TRUE(begun);
  const auto cancelled = authorization_cancel(f.state, kOwner, begun->id);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->state, AttemptPhase::cancelled);
  EXPECT_EQ(cancelled->display, "Sign-in was cancelled.");
  // A confirmed stop frees the place for another attempt, unlike the unclean stop above.
  EXPECT_FALSE(f.state.lock()->active);
  // A repeated begin stays bound to its attempt even after the end, so a resent request cannot
  // start a second sign-in. Trying again takes a new request id.
  const auto again = authorization_begin(f.state, CliTool::claude, kOwner, "req-1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, begun->id) << "the old request id answers the ended attempt";
  EXPECT_EQ(again->state, AttemptPhase::cancelled);
  EXPECT_EQ(f.logins(), 1);
}

TEST(ProviderDisconnect, ASignedOutToolIsNotSignedOutAgain) {
  AttemptsFixture f;
  // No marker exists yet, so the tool reports itself signed out and the sign-out script must not
  // run.
  EXPECT_EQ(provider_disconnect(f.state, CliTool::claude), SignInStatus::needs_authorization);
  EXPECT_TRUE(f.claude.file("logout-ran").empty());
  // The temporary stream closes at the end of this statement, so the marker is on disk before the
  // tool is asked.
  std::ofstream(f.claude.dir() / "signed-in").put('\n');
  EXPECT_EQ(provider_disconnect(f.state, CliTool::claude), SignInStatus::needs_authorization);
  // This time the script did run, and by removing the marker it brought the status back to
  // needs_authorization.
  EXPECT_FALSE(f.claude.file("logout-ran").empty());
}

TEST(AuthorizationBegin, ASignedInToolIsReadyAlready) {
  AttemptsFixture f;
  std::ofstream(f.claude.dir() / "signed-in").put('\n');
  // The refusal comes from the tool's own status, before any login is started.
  EXPECT_EQ(authorization_begin(f.state, CliTool::claude, kOwner, "req-1").error().kind, Kind::connection_ready);
  EXPECT_EQ(f.logins(), 0);
}

TEST(AuthorizationCancelIfTokenRevoked, ARevokedTokenCancelsItsListenersAttempt) {
  AttemptsFixture f;
  const auto begun = authorization_begin(f.state, CliTool::claude, kOwner, "req-1");
  ASSERT_TRUE(begun);
  std::atomic<bool> valid{true};
  // Answers true for any other digest, so the cancel below can only come from asking about this
  // owner's token.
  const auto check = [&](std::string_view digest) { return digest != kOwner.token_digest || valid.load(); };
  // Two calls that must change nothing: the right route with a valid token, then another route
  // whose tokens are all invalid.
  authorization_cancel_if_token_revoked(f.state, kOwner.account_route, check);
  authorization_cancel_if_token_revoked(f.state, "acct-other", [](std::string_view) { return false; });
  EXPECT_TRUE(authorization_view(f.state, kOwner, begun->id)->state == AttemptPhase::waiting_for_code);
  valid = false;
  authorization_cancel_if_token_revoked(f.state, kOwner.account_route, check);
  EXPECT_EQ(authorization_view(f.state, kOwner, begun->id)->state, AttemptPhase::cancelled);
  // The phase is already cancelled, but the end of the child may be recorded later, so the test
  // waits for it.
  EXPECT_TRUE(testing::attempt_reaches(f.state, begun->id, [](const AuthorizationAttempt& a) {
    return a.child_state == AttemptChildState::stopped;
  }));
}

TEST(AuthorizationCancelForRoute, TheEndOfAListenerCancelsItsAttempt) {
  AttemptsFixture f;
  const auto begun = authorization_begin(f.state, CliTool::claude, kOwner, "req-1");
  ASSERT_TRUE(begun);
  // No token is consulted here; the route alone decides, and a foreign one leaves the attempt
  // waiting.
  authorization_cancel_for_route(f.state, "acct-other");
  EXPECT_EQ(authorization_view(f.state, kOwner, begun->id)->state, AttemptPhase::waiting_for_code);
  authorization_cancel_for_route(f.state, kOwner.account_route);
  EXPECT_EQ(authorization_view(f.state, kOwner, begun->id)->state, AttemptPhase::cancelled);
}

TEST(AuthorizationViewJson, AbsentPartsAreLeftOutAndTheExpiryIsWrittenInUtc) {
  // Has neither address nor user code, so both keys must be missing from the text rather than
  // null. The expiry is 600 s after 1,700,000,000, which is 22:13:20 UTC, hence 22:23:20.
  AuthorizationView view{.id = "i", .tool = CliTool::codex, .state = AttemptPhase::ready, .expires_at = 1'700'000'600,
                         .display = "ChatGPT subscription (Codex) is connected."};
  EXPECT_EQ(authorization_view_json(view)->dump(),
            R"({"id":"i","connectionId":"codex","state":"ready","expiresAt":"2023-11-14T22:23:20Z",)"
            R"("display":"ChatGPT subscription (Codex) is connected."})");
  // One second past 9999-12-31T23:59:59Z, where the year would need a fifth digit.
  view.expires_at = 253'402'300'800;
  EXPECT_EQ(authorization_view_json(view), std::nullopt);
}

// Every refusal that names a tool names the one it is about: the Codex
// sign-in being refused, or the attempt standing in another tool's way.
TEST(AuthorizationErrorDisplay, TheRefusalsNameTheToolTheyAreAbout) {
  // Gives the signed-in line on the error stream whatever its arguments are.
  FakeCliTool signed_in_codex("codex", "echo 'Logged in using ChatGPT' >&2");
  // The paths are set to files that do not exist, so the tools stay missing even on a machine that
  // has them installed.
  auto no_tools = testing::tools_env(nullptr, nullptr);
  no_tools->set("QIV_CLAUDE_BIN", "/nonexistent/claude");
  no_tools->set("QIV_CODEX_BIN", "/nonexistent/codex");
  // An active Codex attempt whose run can no longer be told to stop.
  const auto codex_active = [](AuthorizationState& state) {
    auto records = state.lock();
    // Made without a code sender or a run behind it, so a cancel finds nobody who could confirm
    // the stop.
    records->attempts.emplace("c", AuthorizationAttempt{.id = "c",
                                                        .tool = CliTool::codex,
                                                        .owner = kOwner,
                                                        .request_id = "r-c",
                                                        .state = {.phase = AttemptPhase::waiting_for_browser},
                                                        .waiters = std::make_shared<WakeSignal>()});
    records->active = "c";
  };
  // Generic, because begin and cancel answer a view while disconnect answers a status. A success
  // becomes nullopt, which fails the ASSERT in the loop.
  const auto refusal = [](const auto& got) -> std::optional<AuthorizationError> {
    if (got) return std::nullopt;
    return got.error();
  };
  // `tool` is copied, since the returned lambda outlives this call's parameter.
  const auto begin = [&](CliTool tool) {
    return [&, tool](AuthorizationState& state) { return refusal(authorization_begin(state, tool, kOwner, "req-1")); };
  };
  struct Case {
    const char* name;
    std::shared_ptr<model::MapEnvironment> env;
    bool codex_in_the_way;
    std::function<std::optional<AuthorizationError>(AuthorizationState&)> call;
    Kind kind;
    std::string display;
  };
  // Claude is missing in both "behind a Codex attempt" cases, yet the answer is
  // authorization_in_progress: the active attempt is found before the tool is looked for.
  const std::vector<Case> cases = {
      {"a signed-in Codex", testing::tools_env(nullptr, &signed_in_codex), false, begin(CliTool::codex),
       Kind::connection_ready, "ChatGPT subscription (Codex) is already connected."},
      {"a missing Codex", no_tools, false, begin(CliTool::codex), Kind::connection_unavailable,
       "ChatGPT subscription (Codex) is not available here."},
      {"Claude behind a Codex attempt", no_tools, true, begin(CliTool::claude), Kind::authorization_in_progress,
       "ChatGPT subscription (Codex) is already being connected."},
      {"Claude's disconnect behind a Codex attempt", no_tools, true,
       [&](AuthorizationState& state) { return refusal(provider_disconnect(state, CliTool::claude)); },
       Kind::authorization_in_progress, "ChatGPT subscription (Codex) is already being connected."},
      {"a Codex sign-in whose tool cannot be stopped", no_tools, true,
       [&](AuthorizationState& state) { return refusal(authorization_cancel(state, kOwner, "c")); },
       Kind::authorization_failed, "ChatGPT subscription (Codex) could not be connected. Try again."},
      {"a missing Claude", no_tools, false, begin(CliTool::claude), Kind::connection_unavailable,
       "Claude subscription is not available here."},
  };
  for (const auto& c : cases) {
    // A new state for each case, with short waits because the cancel case has no run that would
    // answer it.
    AuthorizationState state(SignInSettings{.visible_wait = 1s, .cancel_wait = 1s, .env = c.env});
    if (c.codex_in_the_way) codex_active(state);
    const auto got = c.call(state);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->kind, c.kind) << c.name;
    EXPECT_EQ(authorization_error_display(*got), c.display) << c.name;
  }
}

}  // namespace
}  // namespace qiv::connect
