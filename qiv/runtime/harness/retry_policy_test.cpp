/*
 * Checks which failures are tried again, for how long, and how the pauses grow. Most tests use a
 * default policy, so they also pin its budget, offline window, base and cap. Pauses contain a
 * spread that differs from draw to draw, so they are checked against ranges, except where
 * Retry-After fixes the value.
 */
#include "qiv/runtime/harness/retry_policy.hpp"

#include <gtest/gtest.h>

#include <set>

namespace qiv::runtime::harness {
namespace {

using namespace std::chrono_literals;

model::ModelError transport(model::http::HttpErrorKind kind) { return model::http_error(model::http::HttpError(kind, "failed")); }

TEST(RetryPolicy, WhatIsRetriedWithinTheBudget) {
  const RetryPolicy policy;
  struct Case {
    const char* name;
    model::ModelError error;
    bool retried;
  };
  // The statuses sit on the edges of the retried range: 499 and 600 lie just outside 500-599, and
  // 599 just inside.
  const Case cases[] = {
      {"429", model::returned_error("p", 429, "b"), true},
      {"425", model::returned_error("p", 425, "b"), true},
      {"599", model::returned_error("p", 599, "b"), true},
      {"408", model::returned_error("p", 408, "b"), true},
      {"499", model::returned_error("p", 499, "b"), false},
      {"600", model::returned_error("p", 600, "b"), false},
      {"404", model::returned_error("p", 404, "b"), false},
      {"overloaded", model::overloaded_error("p", "m"), true},
      {"malformed", model::malformed_error("p", "m"), true},
      {"refused", model::refused_error("p", "m"), true},
      {"provider", model::provider_error("p", "m"), false},
      {"retired", model::retired_error("p", "m"), false},
      {"timeout", transport(model::http::HttpErrorKind::Timeout), true},
      {"send", transport(model::http::HttpErrorKind::Send), true},
      {"cancelled", model::cancelled_error(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(should_retry_model_call(policy, c.error, 0, 0s), c.retried) << c.name;
  // Attempt 4 means four retries are already made, which uses up the default budget.
  EXPECT_FALSE(should_retry_model_call(policy, model::returned_error("p", 503, "b"), 4, 0s));
}

TEST(RetryPolicy, OfflineFailuresOutlastTheBudgetWithinTheWindow) {
  const RetryPolicy policy;
  const auto unreachable = transport(model::http::HttpErrorKind::Connect);
  // With the budget spent, only the offline window can still allow a retry: 10 s lies within it
  // and 60 s does not.
  EXPECT_TRUE(should_retry_model_call(policy, unreachable, 4, 10s));
  EXPECT_FALSE(should_retry_model_call(policy, unreachable, 4, 60s));
  // A refused connection shows that a host answered, so the offline window does not apply.
  EXPECT_FALSE(should_retry_model_call(policy, transport(model::http::HttpErrorKind::ConnectRefused), 4, 10s));
  EXPECT_FALSE(should_retry_model_call(policy, transport(model::http::HttpErrorKind::Timeout), 4, 10s, "http://127.0.0.1:11434"));
  // A loopback host loses only the offline window; at attempt 0 the ordinary budget still allows
  // the retry.
  EXPECT_TRUE(should_retry_model_call(policy, transport(model::http::HttpErrorKind::Timeout), 0, 10s, "http://[::1]:8080"));
  RetryPolicy none = policy;
  none.max_retries = 0;
  // Even with no ordinary retries, an unreachable host is retried within the window, while a 503
  // reply is not.
  EXPECT_TRUE(should_retry_model_call(none, unreachable, 0, 1s));
  EXPECT_FALSE(should_retry_model_call(none, model::returned_error("p", 503, "b"), 0, 1s));
}

TEST(RetryPolicy, PausesGrowAndAreCapped) {
  const RetryPolicy policy;
  const auto busy = model::returned_error("p", 503, "b");
  for (std::uint32_t attempt = 0; attempt < 8; ++attempt) {
    // The full pause doubles from 500 ms: attempt 5 gives 16 s, and attempt 6 would give 32 s but
    // is cut to 30 s.
    const auto full = std::min<std::chrono::nanoseconds>(500ms * (1LL << attempt), 30s);
    const auto pause = model_retry_delay(policy, attempt, busy);
    EXPECT_GE(pause, full / 2) << attempt;
    EXPECT_LT(pause, full) << attempt;
  }
  // Forty doublings would overflow; the exponent stops at 16 and the cap then applies.
  EXPECT_LE(model_retry_delay(policy, 40, busy), 30s);
  // The computed pause stays below 500 ms here, so the 2 s of Retry-After win. In the next check
  // 120 s is cut to the 30 s cap.
  EXPECT_EQ(model_retry_delay(policy, 0, model::returned_error("p", 429, "b", 2s)), 2s);
  EXPECT_EQ(model_retry_delay(policy, 0, model::returned_error("p", 429, "b", 120s)), 30s);
}

TEST(RetryPolicy, EveryDrawAdvancesTheSharedCounter) {
  // The same clock reading twice never gives the same spread.
  std::set<double> units;
  for (int i = 0; i < 64; ++i) {
    const double u = retry_jitter_unit(1'700'000'000'000'000'000ULL);
    EXPECT_GE(u, 0.0);
    EXPECT_LT(u, 1.0);
    units.insert(u);
  }
  EXPECT_EQ(units.size(), 64U);
}

}  // namespace
}  // namespace qiv::runtime::harness
