/*
 * Checks how a pair of guards combines its answers and when a reservation is abandoned.
 * RecordingGuard gives the scripted verdicts and refusals and keeps the order of the calls it
 * received, so the tests compare event lists as well as results. Where dropping the reservation
 * matters, an inner scope ends its life before the events are read.
 */
#include "qiv/runtime/engine/guard.hpp"

#include <gtest/gtest.h>

#include "qiv/runtime/engine/engine_test_support.hpp"

namespace qiv::runtime {
namespace {

using testing::RecordingGuard;

// A fresh mutating call with empty input; these tests look only at its status and the order of the
// guard's events.
Invocation call() { return Invocation::make("t.write", RiskTier::mutate, Json::object()); }

TEST(GuardPairTest, CheckCombinesBothAnswers) {
  using V = GuardVerdict;
  struct Case {
    const char* name;
    V first, second, expected;
  };
  // In the third row both guards refuse, and the expected sentence "one" shows that the first
  // refusal wins. In the last, a refusal outranks the first guard's not_covered.
  const std::vector<Case> cases = {
      {"both cover", V::covered(), V::covered(), V::covered()},
      {"one does not cover", V::covered(), V::not_covered(), V::not_covered()},
      {"first refuses", V::refused("one"), V::refused("two"), V::refused("one")},
      {"second refuses", V::not_covered(), V::refused("two"), V::refused("two")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = std::make_shared<RecordingGuard>();
    auto b = std::make_shared<RecordingGuard>();
    a->verdict = c.first;
    b->verdict = c.second;
    auto pair = combine_guards(a, b);
    auto v = pair->check("t.write", Json::object(), ActionDescriptor::make("t.write", "s", RiskTier::mutate));
    EXPECT_EQ(v.kind, c.expected.kind);
    EXPECT_EQ(v.sentence, c.expected.sentence);
  }
}

TEST(GuardPairTest, ReservationsOfAPair) {
  struct Case {
    const char* name;
    std::function<void(RecordingGuard&, RecordingGuard&)> set;
    std::string reserve_error;
    std::vector<std::string> first_events, second_events;
  };
  // A guard logs a call even when it refuses it, so "reserve" appears in the refusing guard's
  // list, and an empty list means the guard was not asked at all.
  const std::vector<Case> cases = {
      {"second reserve refused: first released", [](auto&, auto& b) { b.refuse_reserve = "no quota"; }, "no quota",
       {"reserve", "abandon"}, {"reserve"}},
      {"and the release refused too",
       [](auto& a, auto& b) {
         b.refuse_reserve = "no quota";
         a.refuse_abandon = "stuck";
       },
       "no quota; could not release the first reservation: stuck", {"reserve", "abandon"}, {"reserve"}},
      {"first reserve refused: second not asked", [](auto& a, auto&) { a.refuse_reserve = "closed"; }, "closed",
       {"reserve"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = std::make_shared<RecordingGuard>();
    auto b = std::make_shared<RecordingGuard>();
    c.set(*a, *b);
    EffectReservation r(combine_guards(a, b), "p", call());
    auto reserved = r.reserve();
    ASSERT_FALSE(reserved.has_value());
    EXPECT_EQ(reserved.error(), c.reserve_error);
    EXPECT_FALSE(r.reserved());
    // The reservation is still alive here, so the "abandon" in the first guard's list comes from
    // the pair's own undo and not from the destructor.
    EXPECT_EQ(a->events(), c.first_events);
    EXPECT_EQ(b->events(), c.second_events);
  }
}

TEST(GuardPairTest, StartStopsAtTheFirstRefusalAndAbandonAsksBoth) {
  auto a = std::make_shared<RecordingGuard>();
  auto b = std::make_shared<RecordingGuard>();
  a->refuse_start = "wait";
  a->refuse_abandon = "one";
  b->refuse_abandon = "two";
  {
    // Both guards reserve, then the first refuses the start, which leaves the reservation held but
    // not started when the scope ends.
    EffectReservation r(combine_guards(a, b), "p", call());
    ASSERT_TRUE(r.reserve().has_value());
    EXPECT_EQ(r.start().error(), "wait");
    EXPECT_FALSE(r.started());
  }  // released unfinished: both asked, the failure only logged
  EXPECT_EQ(a->events(), (std::vector<std::string>{"reserve", "start", "abandon"}));
  // The second guard was never asked to start, yet it is abandoned because it had reserved. It is
  // reached even though the first guard's abandon failed.
  EXPECT_EQ(b->events(), (std::vector<std::string>{"reserve", "abandon"}));
}

TEST(GuardPairTest, CombiningKeepsOneGuardPerObject) {
  auto a = std::make_shared<RecordingGuard>();
  // The first two cases return the very same object, so the pointers compare equal; two different
  // guards give a new pair.
  EXPECT_EQ(combine_guards(nullptr, a), a);
  EXPECT_EQ(combine_guards(a, a), a);
  EXPECT_NE(combine_guards(a, std::make_shared<RecordingGuard>()), a);
}

TEST(EffectReservationTest, AFinishedReservationIsNotAbandoned) {
  auto g = std::make_shared<RecordingGuard>();
  {
    EffectReservation r(g, "p", call());
    ASSERT_TRUE(r.reserve().has_value());
    ASSERT_TRUE(r.start().has_value());
    // Finishing takes a whole invocation, so the test copies the one held and changes only its
    // status.
    Invocation done = r.invocation();
    done.status = InvocationStatus::ok;
    ASSERT_TRUE(r.finish(done).has_value());
    EXPECT_EQ(g->finished_status, InvocationStatus::ok);
  }
  // No "abandon" follows, because the accepted finish cleared the reserved flag before the
  // destructor ran.
  EXPECT_EQ(g->events(), (std::vector<std::string>{"reserve", "start", "finish"}));
}

}  // namespace
}  // namespace qiv::runtime
