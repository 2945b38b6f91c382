/*
 * Checks the rules for reading settings by building the records from a MapEnvironment, so the real
 * process environment plays no part. One table-driven test sets a single variable per row and
 * tests the resulting field through a predicate. Two further tests pin the full set of defaults
 * and the number grammar of parse_unsigned on its own. A changed default has to be updated both in
 * the fallback rows and in the defaults test.
 */
#include "qiv/model/settings.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace qiv::model {
namespace {

using namespace std::chrono_literals;

// One row of the table. The predicate takes all three records, so rows for different records share
// one type and each lambda names only the parameter it looks at.
struct SettingCase {
  const char* variable;
  const char* value;  // nullptr: unset
  std::function<bool(const LaneSettings&, const ModelHttpSettings&, const RetryPolicy&)> holds;
  const char* expectation;
};

// Each case sets one variable and checks the field it governs.
TEST(ModelSettingsFromEnv, ValuesDefaultsAndFallbacks) {
  // Limits are tested in pairs, the largest accepted value beside the first rejected one:
  // 4294967295 is kept, and 4294967296 falls back to 64000. Rows that expect a default use input
  // that would otherwise change the field, so a parser that became too lenient shows up.
  const SettingCase cases[] = {
      // The lane variables are trimmed.
      {"QIV_SESSION_MAX_TURNS", " 12 ", [](auto& l, auto&, auto&) { return l.max_turns == 12; }, "12"},
      {"QIV_SESSION_MAX_TURNS", "\t7\n", [](auto& l, auto&, auto&) { return l.max_turns == 7; }, "7"},
      {"QIV_SESSION_MAX_CONTEXT", "4294967295", [](auto& l, auto&, auto&) { return l.max_context_tokens == 4294967295U; }, "u32 max"},
      {"QIV_SESSION_MAX_CONTEXT", "4294967296", [](auto& l, auto&, auto&) { return l.max_context_tokens == 64000; }, "default"},
      {"QIV_SESSION_IDLE_S", "0", [](auto& l, auto&, auto&) { return l.idle_seconds == 0; }, "0"},
      {"QIV_SESSION_IDLE_S", "18446744073709551615", [](auto& l, auto&, auto&) { return l.idle_seconds == UINT64_MAX; }, "u64 max"},
      {"QIV_SESSION_IDLE_S", "18446744073709551616", [](auto& l, auto&, auto&) { return l.idle_seconds == 1800; }, "default"},
      {"QIV_SESSION_IDLE_S", "+", [](auto& l, auto&, auto&) { return l.idle_seconds == 1800; }, "default"},
      {"QIV_SESSION_REUSE", "false", [](auto& l, auto&, auto&) { return l.reuse; }, "reuse on"},
      {"QIV_SESSION_REUSE", "", [](auto& l, auto&, auto&) { return l.reuse; }, "reuse on"},
      {"QIV_SESSION_REUSE", "0", [](auto& l, auto&, auto&) { return !l.reuse; }, "reuse off"},
      {"QIV_SESSION_REUSE", "  0 ", [](auto& l, auto&, auto&) { return !l.reuse; }, "reuse off"},
      {"QIV_SESSION_KEEP_FILES", "true", [](auto& l, auto&, auto&) { return !l.keep_files; }, "keep off"},
      {"QIV_SESSION_KEEP_FILES", "yes", [](auto& l, auto&, auto&) { return !l.keep_files; }, "keep off"},
      {"QIV_SESSION_KEEP_FILES", " 1 ", [](auto& l, auto&, auto&) { return l.keep_files; }, "keep on"},
      // The HTTP and retry variables are not trimmed.
      {"QIV_HTTP_TIMEOUT_S", "+30", [](auto&, auto& h, auto&) { return h.request_timeout == 30s; }, "30 s"},
      {"QIV_HTTP_TIMEOUT_S", "-5", [](auto&, auto& h, auto&) { return h.request_timeout == 600s; }, "default"},
      {"QIV_HTTP_TIMEOUT_S", "30s", [](auto&, auto& h, auto&) { return h.request_timeout == 600s; }, "default"},
      {"QIV_HTTP_TIMEOUT_S", "", [](auto&, auto& h, auto&) { return h.request_timeout == 600s; }, "default"},
      {"QIV_HTTP_TIMEOUT_S", "0", [](auto&, auto& h, auto&) { return h.request_timeout == 0s; }, "zero is zero"},
      {"QIV_HTTP_CONNECT_TIMEOUT_S", "3", [](auto&, auto& h, auto&) { return h.connect_timeout == 3s; }, "3 s"},
      {"QIV_HTTP_IDLE_TIMEOUT_S", "45", [](auto&, auto& h, auto&) { return h.idle_timeout == 45s; }, "45 s"},
      {"QIV_HTTP_IDLE_TIMEOUT_S", "18446744073709551615",
       [](auto&, auto& h, auto&) {
         // The clamp leaves 9223372036 seconds, about 106751 days, and the bound is 290 * 365 =
         // 105850 days, which itself still fits in nanoseconds. Without the clamp, the cast of the
         // 64-bit maximum to a signed count would give -1 second and the comparison would fail.
         return std::chrono::duration_cast<std::chrono::nanoseconds>(h.idle_timeout) > 290 * 365 * 24h;
       },
       "held at the largest safe count"},
      {"QIV_MAX_OUTPUT_TOKENS", "8192", [](auto&, auto& h, auto&) { return h.max_output_tokens == 8192U; }, "8192"},
      {"QIV_MAX_OUTPUT_TOKENS", "lots", [](auto&, auto& h, auto&) { return !h.max_output_tokens; }, "no cap"},
      {"QIV_MAX_OUTPUT_TOKENS", nullptr, [](auto&, auto& h, auto&) { return !h.max_output_tokens; }, "no cap"},
      {"QIV_MODEL_RETRIES", " 2", [](auto&, auto&, auto& r) { return r.max_retries == 4; }, "default"},
      {"QIV_MODEL_RETRIES", "2", [](auto&, auto&, auto& r) { return r.max_retries == 2; }, "2"},
      {"QIV_MODEL_RETRIES", "0", [](auto&, auto&, auto& r) { return r.max_retries == 0; }, "0"},
      {"QIV_MODEL_OFFLINE_S", "90", [](auto&, auto&, auto& r) { return r.offline_window == 90s; }, "90 s"},
      {"QIV_MODEL_OFFLINE_S", "\xff", [](auto&, auto&, auto& r) { return r.offline_window == 60s; }, "not UTF-8"},
      {"QIV_SESSION_MAX_TURNS", "1\xff", [](auto& l, auto&, auto&) { return l.max_turns == 100; }, "not UTF-8"},
  };
  for (const auto& c : cases) {
    // The null check is needed because appending a null pointer to a std::string is undefined. The
    // trace names the failing row, which the bare EXPECT_TRUE below could not do.
    SCOPED_TRACE(std::string(c.variable) + "=" + (c.value ? c.value : "(unset)") + " -> " + c.expectation);
    MapEnvironment env;
    // A null value leaves the map empty, whereas "" stores an empty value. The two take different
    // paths: an empty number is found but fails to parse.
    if (c.value) env.set(c.variable, c.value);
    EXPECT_TRUE(c.holds(LaneSettings::from_env(env), ModelHttpSettings::from_env(env), RetryPolicy::from_env(env)));
  }
}

TEST(ModelSettingsFromEnv, AnEmptyEnvironmentGivesTheDefaults) {
  const MapEnvironment env;
  // The expected records are filled by position, so reordering the members in the header changes
  // what these values mean. The outer parentheses keep the commas inside the braces from splitting
  // the macro's arguments.
  EXPECT_EQ(LaneSettings::from_env(env), (LaneSettings{1800, 64000, 100, true, false}));
  EXPECT_EQ(ModelHttpSettings::from_env(env), (ModelHttpSettings{10s, 120s, 600s, std::nullopt}));
  const RetryPolicy retry = RetryPolicy::from_env(env);
  EXPECT_EQ(retry, (RetryPolicy{500ms, 30s, 60s, 4}));
}

// Leading zeros are accepted, so "007" is 7, while "1 " fails because parse_unsigned itself does
// no trimming. Twenty nines have as many digits as the 64-bit maximum but exceed it, so the
// overflow test rejects them at the last digit.
TEST(ParseUnsigned, DigitsWithAnOptionalPlus) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {{"0", 0},   {"+3", 3},      {"007", 7},  {"", std::nullopt},   {"+", std::nullopt},
               {"-1", std::nullopt}, {"++1", std::nullopt}, {"1 ", std::nullopt}, {"1e3", std::nullopt},
               {"18446744073709551615", UINT64_MAX}, {"99999999999999999999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_unsigned(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace qiv::model
