/*
 * Checks how a failed model request becomes a ModelError and what follows from it: the text read
 * from the reply, the credit and retirement cases, the wait hint, the retry decision, the delay
 * and the sentence for a service that does not answer. Replies are built in memory by head() and
 * body() and transport failures by transport(), so nothing goes over a network. Most tests walk a
 * table of cases. The list of retired models outlives a single test, because classify_status_error
 * and mark_retired both add to it; tests that touch it use names of their own.
 */
#include "qiv/model/backends/retry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace qiv::model {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Adds the fields one at a time in the given order, so a name may repeat. The wait-hint cases need
// that for two retry-after headers in one reply.
http::ResponseHead head(std::uint16_t status, std::vector<http::Header> headers = {}) {
  http::ResponseHead h;
  h.status = status;
  for (auto& field : headers) h.headers.add(field.name, field.value);
  return h;
}

// The flag says that the bytes are only the start of a longer reply; SaysWhenTheErrorBodyWasCut is
// the one test that sets it.
http::CappedBody body(std::string bytes, bool truncated = false) { return {std::move(bytes), truncated}; }

// One reply and the detail expected from it. The name becomes part of the GoogleTest test name, so
// it must be unique in the table and made of letters, digits and underscores.
struct StatusCase {
  const char* name;
  ErrorMessageRule rule{};
  std::uint16_t status{};
  std::vector<http::Header> headers{};
  std::optional<std::string> body{};  // none: the body could not be read
  std::string detail{};
};

class ReadStatusErrorCases : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ReadStatusErrorCases, FindsTheMessage) {
  const StatusCase& c = GetParam();
  // Stays empty when the case has no body. An unreadable body is thus passed differently from an
  // empty one, though the table expects "request failed" for both.
  std::optional<http::CappedBody> b;
  if (c.body) b = body(*c.body);
  ModelError e = status_error_from("svc", head(c.status, c.headers), b, c.rule);
  // All statuses in the table give Returned at this step, 404 included. Turning an error into
  // Plain or Retired is the later work of classify_status_error.
  EXPECT_EQ(e.kind, ModelErrorKind::Returned);
  EXPECT_EQ(e.status, c.status);
  EXPECT_EQ(e.detail, c.detail);
  // The message repeats the detail after it was chosen and cut, so "boom" with status 500 reads
  // "svc returned 500: boom".
  EXPECT_EQ(e.message, "svc returned " + std::to_string(c.status) + ": " + c.detail);
}

// Repeats a piece of several bytes. The count-and-character constructor of std::string repeats a
// single byte only, and an accented e takes two in UTF-8.
std::string repeated(std::string_view piece, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += piece;
  return s;
}

// Begins with three white-space bytes, a line feed and two spaces, and runs past 300 characters.
// One case thus covers both steps: the expected text skips those 3 bytes and takes the next 300.
const std::string kHtml =
    "\n  <html><head><title>503 Service Unavailable</title></head><body>" + std::string(400, 'x') + "</body></html>\n";

// The cases fix an order. The bytes are decoded by their byte-order mark, else by the charset
// label, else as UTF-8, with U+FFFD for malformed bytes. Then the rule looks for a message string
// in the JSON; one that is found keeps its white space and its full length, even 404 characters.
// Otherwise the trimmed body text is the detail, cut at 300 characters and not bytes: 301 two-byte
// letters give 300 letters, which is 600 bytes. When nothing is left, the detail is "request
// failed".
INSTANTIATE_TEST_SUITE_P(
    Retry, ReadStatusErrorCases,
    ::testing::Values(
        StatusCase{"anthropic_message",
                   ErrorMessageRule::anthropic,
                   500,
                   {},
                   R"({"type":"error","error":{"type":"api_error","message":"boom"}})",
                   "boom"},
        StatusCase{"html_page_cut_at_300_characters",
                   ErrorMessageRule::openai,
                   503,
                   {},
                   kHtml,
                   std::string(std::string_view(kHtml).substr(3, 300))},
        StatusCase{"empty_body", ErrorMessageRule::openai, 500, {}, "", "request failed"},
        StatusCase{"white_space_body", ErrorMessageRule::openai, 500, {}, " \n\t ", "request failed"},
        StatusCase{"unreadable_body", ErrorMessageRule::openai, 500, {}, std::nullopt, "request failed"},
        StatusCase{"number_message_falls_back_to_text",
                   ErrorMessageRule::openai,
                   400,
                   {},
                   R"( {"error":{"message":42}} )",
                   R"({"error":{"message":42}})"},
        StatusCase{"openai_top_level_message", ErrorMessageRule::openai, 400, {}, R"({"message":"bad"})", "bad"},
        StatusCase{"openai_error_message_first",
                   ErrorMessageRule::openai,
                   400,
                   {},
                   R"({"message":"outer","error":{"message":"inner"}})",
                   "inner"},
        StatusCase{"ollama_error_string",
                   ErrorMessageRule::ollama,
                   404,
                   {},
                   R"({"error":"model not found"})",
                   "model not found"},
        StatusCase{"anthropic_ignores_error_string",
                   ErrorMessageRule::anthropic,
                   404,
                   {},
                   R"({"error":"model not found"})",
                   R"({"error":"model not found"})"},
        StatusCase{"message_kept_whole_and_uncut",
                   ErrorMessageRule::anthropic,
                   400,
                   {},
                   R"({"error":{"message":"  )" + std::string(400, 'm') + R"(  "}})",
                   "  " + std::string(400, 'm') + "  "},
        StatusCase{"characters_not_bytes",
                   ErrorMessageRule::openai,
                   500,
                   {},
                   repeated("\u00e9", 301),
                   repeated("\u00e9", 300)},
        StatusCase{"latin1_charset",
                   ErrorMessageRule::openai,
                   500,
                   {{"Content-Type", "text/plain; charset=ISO-8859-1"}},
                   "caf\xE9",
                   "caf\u00e9"},
        StatusCase{"quoted_charset",
                   ErrorMessageRule::openai,
                   500,
                   {{"Content-Type", "text/plain; format=flowed; charset=\"windows-1251\""}},
                   "\xCF\xF0\xE8",
                   "\u041f\u0440\u0438"},
        StatusCase{"utf16le_bom_wins_over_label",
                   ErrorMessageRule::openai,
                   500,
                   {{"Content-Type", "text/plain; charset=utf-8"}},
                   std::string("\xFF\xFEh\0i\0", 6),
                   "hi"},
        StatusCase{"utf16be_bom", ErrorMessageRule::openai, 500, {}, std::string("\xFE\xFF\0h\0i", 6), "hi"},
        StatusCase{"utf8_bom_dropped",
                   ErrorMessageRule::anthropic,
                   500,
                   {},
                   "\xEF\xBB\xBF{\"error\":{\"message\":\"m\"}}",
                   "m"},
        StatusCase{"unknown_charset_is_utf8",
                   ErrorMessageRule::openai,
                   500,
                   {{"Content-Type", "text/plain; charset=klingon"}},
                   "caf\xC3\xA9",
                   "caf\u00e9"},
        StatusCase{"garbled_content_type_is_utf8",
                   ErrorMessageRule::openai,
                   500,
                   {{"Content-Type", "text plain; charset=latin1"}},
                   "caf\xC3\xA9",
                   "caf\u00e9"},
        StatusCase{"malformed_utf8_replaced", ErrorMessageRule::openai, 500, {}, "bad \xFF byte", "bad \uFFFD byte"},
        StatusCase{"utf16_label",
                   ErrorMessageRule::openai,
                   500,
                   {{"Content-Type", "text/plain;charset=UTF-16"}},
                   std::string("o\0k\0", 4),
                   "ok"}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

// classify_status_error takes the Returned error of status_error_from and may replace it. Here a
// 402 with a billing_error body becomes Plain, a 410 from ollama becomes Retired, and a 429 stays
// Returned with its hint.
TEST(Retry, ClassifiesCreditAndRetirement) {
  const std::string anthropic_body =
      R"({"type":"error","error":{"type":"billing_error","message":"Your credit is low."}})";
  ModelError credit = classify_status_error(status_error_from("anthropic", head(402, {{"retry-after", "3"}}),
                                                              body(anthropic_body), ErrorMessageRule::anthropic),
                                            "claude-x");
  EXPECT_EQ(credit.kind, ModelErrorKind::Plain);
  // The provider's sentence stands alone: the "anthropic returned 402: " that status_error_from
  // puts before a detail is gone.
  EXPECT_EQ(credit.message, "Your credit is low.");
  // The reply carried a retry-after of 3 seconds. It is dropped, as Plain and Retired errors are
  // not retried and a wait would mean nothing.
  EXPECT_EQ(credit.retry_after, std::nullopt);

  ModelError gone = classify_status_error(
      status_error_from("ollama", head(410, {{"retry-after", "3"}}), body("gone"), ErrorMessageRule::ollama),
      "retire-test-model:latest");
  EXPECT_EQ(gone.kind, ModelErrorKind::Retired);
  EXPECT_EQ(gone.message, "retire-test-model:latest was retired by ollama. Pick another model.");
  EXPECT_EQ(gone.retry_after, std::nullopt);
  // Classifying the 410 also recorded the model in the shared list. It was reported with ":latest"
  // and is found without it, since the tag does not count in the comparison.
  EXPECT_TRUE(retired_matches(retired_models(), "ollama", "retire-test-model"));

  ModelError other = classify_status_error(
      status_error_from("openai", head(429, {{"retry-after", "45"}}), body("{}"), ErrorMessageRule::openai), "m");
  EXPECT_EQ(other.kind, ModelErrorKind::Returned);
  // The 45 seconds arrive uncut. The limit of 30 seconds belongs to the policy and is applied
  // later, in retry_delay.
  EXPECT_EQ(other.retry_after, nanoseconds(45s));
}

// A service may quote the key in its error reply, so the last argument names a text that must not
// reach the detail. Each occurrence is replaced by itself: two keys written together give two
// marks, not one.
TEST(Retry, HidesTheGivenTextBeforeLookingForTheMessage) {
  ModelError e = status_error_from("opencode-go", head(401),
                                   body(R"({"error":{"message":"key sk-secret is not valid; sk-secretsk-secret"}})"),
                                   ErrorMessageRule::openai, "sk-secret");
  EXPECT_EQ(e.detail, "key [redacted] is not valid; [redacted][redacted]");
}

TEST(Retry, SaysWhenTheErrorBodyWasCut) {
  ModelError e = status_error_from("openai", head(500), body(std::string(1024, 'z'), /*truncated=*/true),
                                   ErrorMessageRule::openai);
  // Two cuts meet here. The body was already cut to 1024 bytes, and the detail is cut again to 300
  // characters. The note is added after the second cut, so it survives whole.
  EXPECT_EQ(e.detail, std::string(300, 'z') + " (only the first 1024 bytes of the error reply were read)");
}

TEST(Retry, ReadsTheWaitHint) {
  struct Case {
    const char* name;
    std::vector<http::Header> headers{};
    std::optional<nanoseconds> hint{};
  };
  // Milliseconds win in whatever order the two headers stand, and header names match in any case.
  // A value may have blanks around it, a plus sign, a fraction or an exponent. What gives no
  // usable wait yields none instead of an error: a date, a negative, infinite or NaN number, or
  // 1e30 seconds, far more than 64-bit nanoseconds can hold. Of a repeated header only the first
  // value counts, so "x" before "5" gives none. A no-break space is not one of the blanks.
  for (const auto& c : {
           Case{"milliseconds", {{"retry-after-ms", "1500"}}, nanoseconds(1500ms)},
           Case{"milliseconds_win", {{"retry-after", "60"}, {"Retry-After-Ms", "1500"}}, nanoseconds(1500ms)},
           Case{"unreadable_ms_falls_back", {{"retry-after-ms", "soon"}, {"retry-after", "3"}}, nanoseconds(3s)},
           Case{"fraction_of_seconds", {{"retry-after", "2.5"}}, nanoseconds(2500ms)},
           Case{"blanks_around", {{"retry-after", " \t7 "}}, nanoseconds(7s)},
           Case{"plus_sign", {{"retry-after", "+2"}}, nanoseconds(2s)},
           Case{"exponent", {{"retry-after", "1e1"}}, nanoseconds(10s)},
           Case{"http_date", {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}, std::nullopt},
           Case{"negative", {{"retry-after", "-1"}}, std::nullopt},
           Case{"infinite", {{"retry-after", "inf"}}, std::nullopt},
           Case{"not_a_number", {{"retry-after", "nan"}}, std::nullopt},
           Case{"too_large", {{"retry-after", "1e30"}}, std::nullopt},
           Case{"only_the_first_value", {{"retry-after", "x"}, {"retry-after", "5"}}, std::nullopt},
           Case{"non_ascii", {{"retry-after", "5\xC2\xA0"}}, std::nullopt},
           Case{"none", {}, std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retry_after_from_headers(head(429, c.headers).headers), c.hint);
  }
}

TEST(Retry, RetiredModelsMatchWithoutLatestAndPerProvider) {
  // Three marks of one model leave a single entry: "m1:latest" and the second "m1" both equal the
  // first when the tag is ignored.
  mark_retired("prov-a", "m1");
  mark_retired("prov-a", "m1:latest");
  mark_retired("prov-a", "m1");
  mark_retired("prov-b", ":latest");
  std::vector<RetiredModel> mine;
  // Other tests in the same process may have added entries, such as the ollama model above, so
  // only this test's own providers are compared.
  for (const auto& r : retired_models()) {
    if (r.provider.starts_with("prov-")) mine.push_back(r);
  }
  EXPECT_EQ(mine, (std::vector<RetiredModel>{{"prov-a", "m1"}, {"prov-b", ":latest"}}));
  EXPECT_TRUE(retired_matches(retired_models(), "prov-a", "m1:latest"));
  EXPECT_FALSE(retired_matches(retired_models(), "prov-c", "m1"));
  // Without its tag the stored ":latest" is an empty name, so an empty model name matches it.
  EXPECT_TRUE(retired_matches(retired_models(), "prov-b", ""));

  // drop_retired accepts these local types, so it relies on member names alone: provider, models
  // and model_options on a row, and id on an option.
  struct Option {
    std::string id{};
  };
  struct Row {
    std::string provider{};
    std::vector<std::string> models{};
    std::vector<Option> model_options{};
  };
  std::vector<Row> rows = {{"prov-a", {"m0", "m1:latest", "m1", "m2"}, {{"m1"}, {"m2"}}}, {"prov-c", {"m1"}, {{"m1"}}}};
  // Both lists of a row are filtered: models loses "m1:latest" and "m1", and model_options loses
  // "m1". The row of prov-c keeps its "m1", because a model is retired for one provider at a time.
  drop_retired(rows);
  EXPECT_EQ(rows[0].models, (std::vector<std::string>{"m0", "m2"}));
  // An ASSERT, since the next line reads element 0 and would go out of range on an empty list.
  ASSERT_EQ(rows[0].model_options.size(), 1U);
  EXPECT_EQ(rows[0].model_options[0].id, "m2");
  EXPECT_EQ(rows[1].models, std::vector<std::string>{"m1"});
}

// Goes through http_error as a real transport failure would, so the tables also check that the
// kind survives the conversion to ModelError.
ModelError transport(http::HttpErrorKind kind) { return http_error(http::HttpError(kind, "transport")); }

TEST(Retry, DecidesRetriesByTheContract) {
  using K = http::HttpErrorKind;
  const RetryPolicy policy;  // 4 retries, 60 s offline window
  struct Case {
    const char* name;
    ModelError error{};
    bool retried{};  // with retries left
  };
  // The statuses mark the edges of the server range: 500 and 599 are retried, 600 is not. Of the
  // client errors tried, only 408, 425 and 429 are retried. A new error kind needs a row here, so
  // that its retry choice is a stated one.
  const std::vector<Case> cases = {
      {"connect_timeout", transport(K::ConnectTimeout), true},
      {"total_timeout", transport(K::Timeout), true},
      {"idle_timeout", transport(K::IdleTimeout), true},
      {"refused", transport(K::ConnectRefused), true},
      {"resolve", transport(K::Resolve), true},
      {"send", transport(K::Send), true},
      {"receive", transport(K::Receive), true},
      {"tls", transport(K::Tls), false},
      {"invalid_header", transport(K::InvalidHeader), false},
      {"body_too_large", transport(K::BodyTooLarge), false},
      {"cancelled", cancelled_error(), false},
      {"status_408", returned_error("p", 408, "x"), true},
      {"status_425", returned_error("p", 425, "x"), true},
      {"status_429", returned_error("p", 429, "x"), true},
      {"status_500", returned_error("p", 500, "x"), true},
      {"status_599", returned_error("p", 599, "x"), true},
      {"status_400", returned_error("p", 400, "x"), false},
      {"status_404", returned_error("p", 404, "x"), false},
      {"status_600", returned_error("p", 600, "x"), false},
      {"overloaded", overloaded_error("p", "x"), true},
      {"malformed", malformed_error("p", "x"), true},
      {"refused_request", refused_error("p", "x"), true},
      {"provider", provider_error("p", "x"), false},
      {"out_of_credit", plain_error("p", "x"), false},
      {"retired", retired_error("p", "m"), false},
      {"missing_credential", missing_credential("X"), false},
      {"decode", decode_error("x"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With 4 retries allowed, counts 0 and 3 leave one over and 4 does not. The loopback address
    // matters: at count 4 a connect timeout to a remote host would still be retried within the
    // offline window, which the next test covers.
    EXPECT_EQ(should_retry(policy, c.error, 0, 0s, "http://127.0.0.1:1/v1"), c.retried);
    EXPECT_EQ(should_retry(policy, c.error, 3, 0s, "http://127.0.0.1:1/v1"), c.retried);
    EXPECT_FALSE(should_retry(policy, c.error, 4, 0s, "http://127.0.0.1:1/v1")) << "retries used up on loopback";
  }
}

TEST(Retry, OfflineErrorsOutlastTheRetriesWithinTheWindow) {
  using K = http::HttpErrorKind;
  const RetryPolicy policy;
  struct Case {
    const char* name;
    ModelError error{};
    std::string_view url{};
    // What is_offline must answer, and also whether a retry is still allowed once the 4 retries
    // are used up.
    bool offline{};
  };
  const std::vector<Case> cases = {
      {"remote_connect_timeout", transport(K::ConnectTimeout), "https://api.example.com/v1", true},
      {"remote_idle_timeout", transport(K::IdleTimeout), "https://api.example.com/v1", true},
      {"remote_unresolved", transport(K::Resolve), "https://api.example.com/v1", true},
      {"remote_unreachable", transport(K::Connect), "http://192.0.2.1/v1", true},
      {"no_url_counts_as_remote", transport(K::ConnectTimeout), "", true},
      {"remote_refused", transport(K::ConnectRefused), "https://api.example.com/v1", false},
      {"localhost", transport(K::ConnectTimeout), "http://localhost:11434", false},
      {"localhost_capitals", transport(K::ConnectTimeout), "http://LocalHost:11434", false},
      {"loopback_v4", transport(K::ConnectTimeout), "http://127.4.5.6:8080/v1", false},
      {"loopback_v6", transport(K::ConnectTimeout), "http://[::1]:8080/v1", false},
      {"remote_send_failure", transport(K::Send), "https://api.example.com/v1", false},
      {"status_503", returned_error("p", 503, "x"), "https://api.example.com/v1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_offline(c.error, c.url), c.offline);
    // The window excludes its end: at count 4 an offline error is retried after 59 seconds, but no
    // longer at exactly 60.
    EXPECT_EQ(should_retry(policy, c.error, 4, 59s, c.url), c.offline);
    EXPECT_FALSE(should_retry(policy, c.error, 4, 60s, c.url));
  }
  RetryPolicy short_window;
  short_window.offline_window = 5s;
  // Nine retries are past the limit of 4, so only the window could still allow another, and 5
  // seconds have just reached the shortened one.
  EXPECT_FALSE(should_retry(short_window, transport(K::ConnectTimeout), 9, 5s, ""));
}

TEST(Retry, BacksOffExponentiallyWithJitterAndHonoursTheHint) {
  const RetryPolicy policy;  // 500 ms base, 30 s cap
  struct Case {
    std::uint32_t retries{};
    // The random part of the delay, passed in by the caller so that a test can fix it.
    double unit{};
    nanoseconds delay{};
  };
  const ModelError plain = returned_error("p", 503, "x");
  // The base doubles with each retry, is capped at 30 s and is then multiplied by 0.5 + unit / 2.
  // Count 0 with unit 0.5 gives 500 ms * 0.75 = 375 ms. Count 6 gives 32 s, capped to 30 s and
  // halved to 15 s; capping after the halving would give 16 s. At count 40 the uncapped product
  // would not fit 64-bit nanoseconds, so this row also checks that a large count ends at the cap.
  for (const auto& c : {Case{0, 0.0, 250ms}, Case{0, 0.5, 375ms}, Case{1, 0.0, 500ms}, Case{3, 0.0, 2000ms},
                        Case{6, 0.0, 15000ms}, Case{7, 0.0, 15000ms}, Case{40, 0.0, 15000ms}}) {
    EXPECT_EQ(retry_delay(policy, c.retries, plain, c.unit), c.delay) << c.retries << " " << c.unit;
  }
  // The factor stays below 1 for a unit below 1, so the random part cannot carry the delay up to
  // the cap.
  EXPECT_LT(retry_delay(policy, 40, plain, 0.999999), nanoseconds(30s));

  // The backoff alone would be 497.5 ms here (500 ms * 0.995). The longer hint replaces it and is
  // then cut from 45 s to 30 s.
  const ModelError hinted = returned_error("p", 429, "x", nanoseconds(45s));
  EXPECT_EQ(retry_delay(policy, 0, hinted, 0.99), nanoseconds(30s)) << "the hint, capped at the maximum delay";
  // Count 2 gives 500 ms * 4 = 2 s, halved to 1 s at unit 0. The longer of backoff and hint is
  // used, so 100 ms changes nothing.
  const ModelError short_hint = returned_error("p", 429, "x", nanoseconds(100ms));
  EXPECT_EQ(retry_delay(policy, 2, short_hint, 0.0), nanoseconds(1000ms)) << "a shorter hint does not shorten it";
}

// Nothing listening at a service's address is its server not started when
// the address is this computer's; elsewhere it is the network to check.
TEST(Retry, AServiceRefusedOnThisComputerIsToBeStartedThere) {
  struct Case {
    const char* base_url;
    const char* refused;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1", "OpenAI is not running at http://127.0.0.1:8080/v1; start its server on this computer"},
      {"http://localhost:1234/v1", "OpenAI is not running at http://localhost:1234/v1; start its server on this computer"},
      {"http://[::1]:8000", "OpenAI is not running at http://[::1]:8000; start its server on this computer"},
      {"https://api.openai.com/v1",
       "OpenAI is not running at https://api.openai.com/v1; check this computer's network connection"},
      {"http://10.0.0.2:8000/v1",
       "OpenAI is not running at http://10.0.0.2:8000/v1; check this computer's network connection"},
  };
  for (const auto& c : cases) {
    const ServiceAddress service = service_at("OpenAI", c.base_url);
    EXPECT_EQ(unanswered_sentence(http::HttpError(http::HttpErrorKind::ConnectRefused, "refused"), service),
              c.refused);
    // A name that does not resolve gives the network advice for all the addresses, loopback
    // included; only the refusal depends on where the service is.
    EXPECT_EQ(unanswered_sentence(http::HttpError(http::HttpErrorKind::Resolve, "no such host"), service),
              "OpenAI cannot be reached at " + address_shown(c.base_url) + "; check this computer's network connection");
  }
}

// A fraction below one nanosecond is not a failure: 0.4 ns becomes 0. A negative number, or one
// too large for the duration type, gives none and is not clamped.
TEST(Retry, ConvertsSecondsToDurations) {
  EXPECT_EQ(duration_from_secs_f64(1.5), nanoseconds(1500ms));
  EXPECT_EQ(duration_from_secs_f64(0.000000001), nanoseconds(1));
  EXPECT_EQ(duration_from_secs_f64(0.0000000004), nanoseconds(0));
  EXPECT_EQ(duration_from_secs_f64(-0.5), std::nullopt);
  EXPECT_EQ(duration_from_secs_f64(1e20), std::nullopt);
}

}  // namespace
}  // namespace qiv::model
