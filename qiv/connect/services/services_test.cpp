/*
 * Drives the calendar and mail tools, the token handling beneath them and the connection tool
 * source against a local HTTP server. The fixture wires a store, its secrets and a manual clock to
 * that server, so a test sets up replies, calls an action and then reads the recorded requests.
 * Requests pile up over a test, which is why many checks use an index or a count taken beforehand.
 * The MIME tests need no fixture and compare the bytes with other programs.
 */
#include <gtest/gtest.h>

#include "qiv/connect/connections/acquire.hpp"
#include "qiv/connect/connections/connection_tools.hpp"
#include "qiv/connect/secrets/secret_store.hpp"
#include "qiv/connect/secrets/secrets_test_support.hpp"
#include "qiv/connect/services/access.hpp"
#include "qiv/connect/services/google_tools.hpp"
#include "qiv/connect/services/input_rules.hpp"
#include "qiv/core/base64.hpp"
#include "qiv/core/json.hpp"
#include "qiv/testing/fake_http_server.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::connect {
namespace {

using qiv::testing::RecordedRequest;
using qiv::testing::Reply;

// Scopes decide which services an account can serve; the tool source test at the end depends on
// the two being distinct.
const std::string kMailScope = "https://www.googleapis.com/auth/gmail.send";
const std::string kCalendarScope = "https://www.googleapis.com/auth/calendar.events";
// As a time this is 2026-09-21T14:13:20Z, the value the default range checks expect.
constexpr std::uint64_t kNowMs = 1'790'000'000'000;  // 2026-09-21T...Z

// Without an expiry the token does not age, whatever the clock says.
TokenReply cached_token(std::string access, std::optional<std::uint64_t> expires_at) {
  TokenReply reply;
  reply.access_token = std::move(access);
  reply.expires_at_unix_ms = expires_at;
  return reply;
}

Reply json_reply(unsigned status, const Json& body) {
  return Reply::whole(status, body.dump(), {{"Content-Type", "application/json"}});
}

// Google's token endpoint, Calendar and Gmail on one loopback server, and a
// store whose catalogue, clock and service addresses lead there.
class Google : public ::testing::Test {
 protected:
  void SetUp() override {
    auto addresses = GoogleAddresses::with_endpoint_origin(server.url("").substr(0, server.url("").size()));
    ASSERT_TRUE(addresses.has_value());
    Catalog catalog = Catalog::builtin(*addresses);
    // Shows up again as `client_id=cid` in the refresh form.
    catalog.providers.at(0).oauth.client_id = "cid";
    secrets = SecretStore::open(dir.path(), env).value();
    // The manual clock enters through the transport, so token expiry and the default calendar
    // range follow the same time. The store comes after the catalogue and the secrets because it
    // takes both.
    store = ConnectionStore::open(dir.path(), std::move(catalog), secrets, oauth_transport(clock));
    // Each service gets its own path prefix, which lets one server tell calendar, mail and token
    // requests apart.
    store->set_base_address("google.calendar", server.url("/calendar/v3"));
    store->set_base_address("google.mail", server.url("/gmail/v1"));
    // Runs in the set-up of each test, so within one process the same two names are registered
    // repeatedly.
    connection_services_register();
    // The default answer for tests that do not care about tokens: a refresh gives "fresh", valid
    // for an hour.
    token_answers({{200, Json{{"access_token", "fresh"}, {"expires_in", 3600}}}});
  }

  // Leaving out the secret gives an account that is listed but has no refresh token to use.
  void connect(std::string id, std::vector<std::string> scopes, bool with_secret = true) {
    store->account_put({.id = id, .provider = "google", .name = "p@example.com", .scopes = std::move(scopes),
                        .connected_at = 1});
    if (with_secret) {
      // The assertion returns from this helper alone; the calling test runs on, though marked as
      // failed.
      ASSERT_TRUE(secrets->put(connection_secret_name(id), "refresh-1").has_value());
    }
  }

  // The token endpoint answers these in turn, the last one from then on.
  void token_answers(std::vector<std::pair<unsigned, Json>> answers) {
    // The queue and position are shared with the handler, which is called long after this function
    // has returned.
    auto queue = std::make_shared<std::vector<std::pair<unsigned, Json>>>(std::move(answers));
    auto at = std::make_shared<std::size_t>(0);
    server.on("POST", "/token", [queue, at](const RecordedRequest&) {
      // The index is clamped to the last answer: with two answers the calls get 0, 1, 1 and so on.
      // The list must not be empty, since there would be no last answer to fall back on.
      const auto& answer = queue->at(std::min(*at, queue->size() - 1));
      ++*at;
      // A JSON string is sent as its bare text, without quotes, which is how a case can answer
      // with something that is not JSON.
      if (answer.second.is_string()) return Reply::whole(answer.first, answer.second.get<std::string>());
      return json_reply(answer.first, answer.second);
    });
  }
  // Matches the path without its query; the full form is in `target`.
  std::vector<RecordedRequest> requests_to(std::string_view path) const {
    std::vector<RecordedRequest> out;
    for (auto& each : server.requests()) {
      if (each.path() == path) out.push_back(std::move(each));
    }
    return out;
  }
  // Makes a new adapter each time, always for the account "google:1", so a test must connect that
  // id first.
  std::shared_ptr<runtime::ToolAdapter> tools(std::string_view service) {
    return service_tools_for(service, store, "google:1");
  }
  runtime::ToolResult call(std::string_view service, std::string_view action, const Json& input) {
    return tools(service)->call(action, input, runtime::CallContext{});
  }
  // Success becomes a marker text, so a comparison with an expected error fails readably instead
  // of reading an error that is not there.
  std::string error_text(const runtime::ToolResult& result) {
    return result ? "<ok>" : result.error().text();
  }

  // Members are destroyed in reverse order, so the server and the directory outlive the store that
  // uses them.
  qiv::testing::FakeHttpServer server;
  qiv::testing::TempDir dir;
  model::MapEnvironment env;
  // Stands still until a test advances it, which makes the expected times exact.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kNowMs);
  SharedSecrets secrets;
  SharedConnections store;
};

// ---- access tokens and the authorized request ----

TEST_F(Google, CachedTokenIsUsedOnlyWithMoreThanAMinuteLeft) {
  connect("google:1", {kMailScope});
  // Brackets the limit: 61 seconds left keeps the cached token, while exactly 60 already renews
  // it.
  for (const auto& [left_ms, refreshed] : std::vector<std::pair<std::uint64_t, bool>>{
           {61'000, false}, {60'000, true}, {0, true}}) {
    // Puts a known token in place each round, since a renewal in the round before left "fresh" in
    // the cache.
    store->token_cache("google:1", cached_token("cached", kNowMs + left_ms));
    // Earlier rounds may have asked for tokens already, so the difference is what counts.
    const auto before = requests_to("/token").size();
    auto token = google_access_token(*store, "google:1", {}, env);
    ASSERT_TRUE(token.has_value()) << token.error().full_text();
    EXPECT_EQ(*token, refreshed ? "fresh" : "cached") << left_ms;
    EXPECT_EQ(requests_to("/token").size() - before, refreshed ? 1U : 0U) << left_ms;
  }
  const auto form = requests_to("/token").back().body;
  // Compares the whole form, so an added field or a changed order shows up here.
  EXPECT_EQ(form, "grant_type=refresh_token&refresh_token=refresh-1&client_id=cid");
}

TEST_F(Google, ReplyWithoutExpiryNeverExpiresAndANewRefreshTokenIsKept) {
  connect("google:1", {kMailScope});
  // The answer has no `expires_in` and brings a new refresh token.
  token_answers({{200, Json{{"access_token", "a1"}, {"refresh_token", "refresh-2"}}}});
  ASSERT_EQ(google_access_token(*store, "google:1", {}, env).value(), "a1");
  // The new refresh token must replace the stored one, or the next renewal would use the old one.
  EXPECT_EQ(testing::got(*secrets, "account:google:1"), "refresh-2");
  clock->advance(std::chrono::hours(24 * 365));
  EXPECT_EQ(google_access_token(*store, "google:1", {}, env).value(), "a1");
  // A year later there is still just the first token request.
  EXPECT_EQ(requests_to("/token").size(), 1U);
}

TEST_F(Google, HugeExpiryMeansNoExpiryRatherThanAnEarlyOne) {
  connect("google:1", {kMailScope});
  // The largest 64-bit count of seconds overflows when turned into milliseconds. A wrapped result
  // could lie in the past and force a renewal on each call.
  token_answers({{200, Json{{"access_token", "a1"}, {"expires_in", std::numeric_limits<std::uint64_t>::max()}}}});
  ASSERT_EQ(google_access_token(*store, "google:1", {}, env).value(), "a1");
  // A hundred years on, the token must still come from the cache.
  clock->advance(std::chrono::hours(24 * 365 * 100));
  EXPECT_EQ(google_access_token(*store, "google:1", {}, env).value(), "a1");
}

TEST_F(Google, TokenFailuresNameTheAccount) {
  // One way for a token request to fail; `secret` tells whether a refresh token is stored, and
  // `account` is the id asked for.
  struct Case {
    std::string name;
    std::vector<std::pair<unsigned, Json>> answers;
    bool secret;
    std::string account;
    std::string expected;
  };
  // Covers a refusal with a reason, a reply that is not JSON, a success without a token, a missing
  // secret and an unknown account. The first four name the account by its shown name; the unknown
  // one has just its id.
  const std::vector<Case> cases = {
      {"refused", {{400, Json{{"error", "invalid_grant"}}}}, true, "google:1",
       "p@example.com needs connecting again: Google refused the sign-in (400 Bad Request): invalid_grant"},
      {"not json", {{500, Json("<html>")}}, true, "google:1",
       "p@example.com needs connecting again: Google refused the sign-in (500 Internal Server Error): no reason given"},
      {"no access token", {{200, Json{{"token_type", "Bearer"}}}}, true, "google:1",
       "p@example.com needs connecting again: no access token in the reply"},
      {"keychain", {}, false, "google:1", "p@example.com's sign-in is gone from the keychain; connect again"},
      {"unknown", {}, true, "google:9", "google:9 is not connected"},
  };
  for (const auto& each : cases) {
    // Account and secret are both removed first, otherwise the keychain case would find the secret
    // of the case before it.
    store->accounts_remove("google:1");
    (void)secrets->remove("account:google:1");
    connect("google:1", {kMailScope}, each.secret);
    // Cases without answers leave the token endpoint as it stands, as their failure does not come
    // from its reply.
    if (!each.answers.empty()) token_answers(each.answers);
    auto token = google_access_token(*store, each.account, {}, env);
    ASSERT_FALSE(token.has_value()) << each.name;
    EXPECT_EQ(token.error().full_text(), each.expected) << each.name;
    // A failed attempt must not leave a token behind for the next call to pick up.
    EXPECT_FALSE(store->token_cached(each.account).has_value()) << each.name;
  }
}

TEST_F(Google, A401IsTriedOnceMoreWithARenewedToken) {
  connect("google:1", {kMailScope});
  // With no expiry the stale token counts as good, so the 401 alone can cause the renewal.
  store->token_cache("google:1", cached_token("stale", std::nullopt));
  auto answers = std::make_shared<std::vector<Reply>>();
  server.on("GET", "/api", [answers](const RecordedRequest&) {
    // Replies are taken from the front and the last one stays, so a single reply serves any number
    // of calls.
    auto next = answers->front();
    if (answers->size() > 1) answers->erase(answers->begin());
    return next;
  });
  const ServiceRequest request{.method = "GET", .url = server.url("/api"), .query = {}, .body = std::nullopt};

  *answers = {json_reply(401, Json{{"error", {{"message", "expired"}}}}), json_reply(200, Json{{"n", 2}})};
  auto second = authorized_request(*store, "google:1", request, {}, env);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(*second, (Json{{"n", 2}}));
  const auto sent = requests_to("/api");
  // Exactly two requests: the refused one and its one repetition.
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[0].header("Authorization").value_or(""), "Bearer stale");
  EXPECT_EQ(sent[1].header("Authorization").value_or(""), "Bearer fresh");

  // Drops the renewed token, so this part starts with a refresh of its own.
  store->forget_token("google:1");
  *answers = {json_reply(401, Json{{"error", {{"message", "first"}}}}),
              json_reply(401, Json{{"error", {{"message", "Invalid Credentials"}}}})};
  // The text of the second 401 is reported and not that of the first, which shows that the retry
  // took place and then ended.
  EXPECT_EQ(authorized_request(*store, "google:1", request, {}, env).error(), "401 Unauthorized: Invalid Credentials");

  *answers = {Reply::whole(503, "down")};
  // A body that is not JSON yields the status with "no reason given" instead of a parse error.
  EXPECT_EQ(authorized_request(*store, "google:1", request, {}, env).error(), "503 Service Unavailable: no reason given");
}

// ---- input rules ----

TEST(ConnectionInputRules, OneLineAndAddressLists) {
  EXPECT_EQ(one_line_text("calendar.create", "title", "  Lunch ").value(), "Lunch");
  // Trimmed first, this text would be empty and pass; the break has to be noticed before that.
  EXPECT_EQ(one_line_text("calendar.create", "title", " \n ").error().text(),
            "invalid input for `calendar.create`: `title` must be one line");

  // An empty `error` marks a case that must succeed with `addresses`.
  struct Case {
    Json value;
    std::vector<std::string> addresses;
    std::string error;
  };
  // Blank pieces vanish without a fault, a number inside an array is skipped, but a number in
  // place of the list is refused. Duplicates stay, and the error quotes the trimmed entry.
  const std::vector<Case> cases = {
      {Json(), {}, ""},
      {Json("a@x.org, b@y.org"), {"a@x.org", "b@y.org"}, ""},
      {Json::array({"a@x.org", 3}), {"a@x.org"}, ""},
      {Json(" , ,"), {}, ""},
      {Json(""), {}, ""},
      {Json::array({" a@x.org ", "a@x.org"}), {"a@x.org", "a@x.org"}, ""},
      {Json(5), {}, "invalid input for `mail.send`: addresses are text"},
      {Json(" bob "), {}, "invalid input for `mail.send`: `bob` is not an email address"},
      {Json::array({"a@x\n.org"}), {}, "invalid input for `mail.send`: `a@x\n.org` is not an email address"},
  };
  for (const auto& each : cases) {
    auto got = email_address_list("mail.send", each.value);
    if (each.error.empty()) {
      ASSERT_TRUE(got.has_value()) << each.value.dump();
      EXPECT_EQ(*got, each.addresses) << each.value.dump();
    } else {
      ASSERT_FALSE(got.has_value()) << each.value.dump();
      EXPECT_EQ(got.error().text(), each.error);
    }
  }
}

// ---- calendar ----

TEST_F(Google, EventsWithoutInputAskForTheNextSevenDays) {
  connect("google:1", {kCalendarScope});
  // Answers with an empty list, since this test looks at the request and not at the events.
  server.on("GET", "/calendar/v3/calendars/primary/events",
            [](const RecordedRequest&) { return json_reply(200, Json{{"items", Json::array()}}); });
  auto listed = call("google.calendar", "calendar.events", Json::object());
  ASSERT_TRUE(listed.has_value()) << error_text(listed);
  // The clock's own time, and in the next check the same time of day seven days later.
  EXPECT_EQ(listed->value["from"], "2026-09-21T14:13:20Z");
  EXPECT_EQ(listed->value["to"], "2026-09-28T14:13:20Z");
  // The complete target is compared, so both the order of the parameters and the encoding of the
  // colons are fixed.
  EXPECT_EQ(requests_to("/calendar/v3/calendars/primary/events").at(0).target,
            "/calendar/v3/calendars/primary/events?timeMin=2026-09-21T14%3A13%3A20Z&timeMax=2026-09-28T14%3A13%3A20Z"
            "&singleEvents=true&orderBy=startTime&maxResults=50");

  // Gives just `from`, so `to` keeps its default. The leading space of the query survives as a
  // plus sign.
  ASSERT_TRUE(call("google.calendar", "calendar.events", Json{{"from", "2030-01-01T00:00:00Z"}, {"query", " team lunch"}}));
  EXPECT_EQ(requests_to("/calendar/v3/calendars/primary/events").at(1).target,
            "/calendar/v3/calendars/primary/events?timeMin=2030-01-01T00%3A00%3A00Z&timeMax=2026-09-28T14%3A13%3A20Z"
            "&singleEvents=true&orderBy=startTime&maxResults=50&q=+team+lunch");
  // A query of blanks is treated as none.
  ASSERT_TRUE(call("google.calendar", "calendar.events", Json{{"query", "   "}}));
  EXPECT_EQ(requests_to("/calendar/v3/calendars/primary/events").at(2).target.find("&q="), std::string::npos);
  // No token was cached beforehand, so this one came from the refresh.
  EXPECT_EQ(requests_to("/calendar/v3/calendars/primary/events").at(0).header("Authorization").value_or(""),
            "Bearer fresh");
}

TEST_F(Google, EventsAreReadAndShownTwentyFiveAtATime) {
  connect("google:1", {kCalendarScope});
  // Shared with the handler, so the number of events can be changed later without setting the
  // handler again.
  auto count = std::make_shared<int>(30);
  server.on("GET", "/calendar/v3/calendars/primary/events", [count](const RecordedRequest&) {
    Json items = Json::array();
    // The bare event: no summary, no location, dates in place of times, and one attendee without
    // an address. Each missing piece has to get its fallback.
    items.push_back(Json{{"id", "e0"}, {"start", {{"date", "2026-10-05"}}}, {"end", {{"date", "2026-10-06"}}},
                         {"attendees", Json::array({Json{{"email", "a@x.org"}}, Json{{"self", true}}})}});
    for (int i = 1; i < *count; ++i) {
      // Just event 1 has a place, so the summary lines show both forms.
      items.push_back(Json{{"id", "e" + std::to_string(i)},
                           {"summary", "Meet " + std::to_string(i)},
                           {"location", i == 1 ? "Room 4" : ""},
                           {"start", {{"dateTime", "2026-10-05T15:00:00-03:00"}}},
                           {"end", {{"dateTime", "2026-10-05T16:00:00-03:00"}}}});
    }
    // Announces another page, to prove at the end of the test that it is not fetched.
    return json_reply(200, Json{{"items", items}, {"nextPageToken", "more"}});
  });
  auto listed = call("google.calendar", "calendar.events", Json::object());
  ASSERT_TRUE(listed.has_value()) << error_text(listed);
  const auto& events = listed->value["events"];
  // The result keeps all 30 events; the limit applies to the text alone.
  ASSERT_EQ(events.size(), 30U);
  // Comparing the dump also fixes the order of the keys.
  EXPECT_EQ(events[0].dump(),
            R"j({"id":"e0","title":"(no title)","start":"2026-10-05","end":"2026-10-06","location":"","attendees":["a@x.org"]})j");
  const auto shown = connection_result_render()->present("calendar.events", listed->value).value();
  // 26 line breaks: one before each of the 25 listed events and one before the closing hint.
  EXPECT_EQ(std::count(shown.text.begin(), shown.text.end(), '\n'), 26);
  EXPECT_TRUE(shown.text.starts_with("30 event(s) from 2026-09-21T14:13:20Z to 2026-09-28T14:13:20Z\n"
                                     "- 2026-10-05 to 2026-10-06: (no title)\n"
                                     "- 2026-10-05T15:00:00-03:00 to 2026-10-05T16:00:00-03:00: Meet 1 (Room 4)\n"));
  EXPECT_TRUE(shown.text.ends_with("\n(more: get_evidence on this result, path \"events\")"));
  EXPECT_TRUE(shown.identifiers.empty());

  *count = 25;
  // Exactly 25 events fill the list, so there is nothing more to point to.
  const auto exact = connection_result_render()->present("calendar.events", call("google.calendar", "calendar.events", Json::object())->value);
  EXPECT_EQ(exact->text.find("(more:"), std::string::npos);
  // A result of the wrong shape has no summary, and neither has an action of another tool.
  EXPECT_FALSE(connection_result_render()->present("calendar.events", Json{{"events", 3}}).has_value());
  EXPECT_FALSE(connection_result_render()->present("files.read", Json::object()).has_value());
  // Two calls, two requests, although both replies announced a next page.
  EXPECT_EQ(requests_to("/calendar/v3/calendars/primary/events").size(), 2U);  // no further page
}

TEST_F(Google, CreatedEventsCarryTheirTimeForms) {
  connect("google:1", {kCalendarScope});
  // Returns the start and end it was sent, so the result shows the reply's times in the form the
  // request used.
  server.on("POST", "/calendar/v3/calendars/primary/events", [](const RecordedRequest& r) {
    const auto sent = parse_json(r.body).value();
    return json_reply(200, Json{{"id", "ev1"}, {"htmlLink", "https://calendar.example/ev1"},
                                {"start", sent["start"]}, {"end", sent["end"]}});
  });
  struct Case {
    Json input;
    std::string body;   // what Google receives
    std::string query;  // its sendUpdates
  };
  // The three time forms in turn. An offset makes the zone irrelevant, so the second body has no
  // `timeZone`; its empty location is still sent. In the third the blank attendee is dropped and
  // the other two cause the mails.
  const std::vector<Case> cases = {
      {Json{{"title", " Off "}, {"start", "2026-10-05"}, {"end", "2026-10-06"}},
       R"({"summary":"Off","start":{"date":"2026-10-05"},"end":{"date":"2026-10-06"}})", "none"},
      {Json{{"title", "Call"}, {"start", "2026-10-05T15:00:00-03:00"}, {"end", "2026-10-05T16:00:00-03:00"},
            {"time_zone", "America/Sao_Paulo"}, {"location", ""}},
       R"({"summary":"Call","start":{"dateTime":"2026-10-05T15:00:00-03:00"},"end":{"dateTime":"2026-10-05T16:00:00-03:00"},"location":""})",
       "none"},
      {Json{{"title", "Call"}, {"start", "2026-10-05T15:00:00"}, {"end", "2026-10-05T16:00:00"},
            {"time_zone", "America/Sao_Paulo"}, {"description", "agenda"},
            {"attendees", Json::array({"a@x.org", " ", "b@y.org"})}},
       R"({"summary":"Call","start":{"dateTime":"2026-10-05T15:00:00","timeZone":"America/Sao_Paulo"},"end":{"dateTime":"2026-10-05T16:00:00","timeZone":"America/Sao_Paulo"},"description":"agenda","attendees":[{"email":"a@x.org"},{"email":"b@y.org"}]})",
       "all"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto made = call("google.calendar", "calendar.create", cases[i].input);
    ASSERT_TRUE(made.has_value()) << error_text(made);
    // One request is made per case, so the case's index is also the request's.
    const auto sent = requests_to("/calendar/v3/calendars/primary/events").at(i);
    EXPECT_EQ(sent.body, cases[i].body);
    EXPECT_EQ(sent.header("Content-Type").value_or(""), "application/json");
    EXPECT_TRUE(sent.target.ends_with("?sendUpdates=" + cases[i].query)) << sent.target;
  }
  // Repeats the third case to check the result and its text, after the loop has checked what was
  // sent.
  auto last = call("google.calendar", "calendar.create", cases[2].input).value();
  EXPECT_EQ(last.value.dump(),
            R"({"created":true,"id":"ev1","link":"https://calendar.example/ev1","title":"Call","start":"2026-10-05T15:00:00","end":"2026-10-05T16:00:00","attendees":["a@x.org","b@y.org"]})");
  const auto shown = connection_result_render()->present("calendar.create", last.value).value();
  EXPECT_EQ(shown.text, "added \"Call\", 2026-10-05T15:00:00 to 2026-10-05T16:00:00, invited a@x.org, b@y.org");
  // The link is found here and not in the text compared above.
  EXPECT_EQ(shown.identifiers, std::vector<std::string>{"https://calendar.example/ev1"});
}

TEST_F(Google, EventInputFaultsSendNothing) {
  connect("google:1", {kCalendarScope});
  // Several inputs have more than one fault, and the expected message is that of the first check.
  // The second, for instance, lacks an end but is refused for its title; the fifth has no start,
  // so the quoted text is empty.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json{{"title", "  "}, {"start", "2026-10-05"}, {"end", "2026-10-05"}}, "an event needs a `title`"},
      {Json{{"title", " \n"}, {"start", "2026-10-05"}}, "`title` must be one line"},
      {Json{{"title", "x"}, {"start", "2026-10-05 15:00:00"}, {"time_zone", "UTC"}},
       "`2026-10-05 15:00:00` needs an offset (2026-10-05T15:00:00-03:00) or a `time_zone`"},
      {Json{{"title", "x"}, {"start", "2026-10-05T15:00:00"}, {"end", "2026-10-05"}},
       "`2026-10-05T15:00:00` needs an offset (2026-10-05T15:00:00-03:00) or a `time_zone`"},
      {Json{{"title", "x"}}, "`` needs an offset (2026-10-05T15:00:00-03:00) or a `time_zone`"},
      {Json{{"title", "x"}, {"start", "2026-10-05"}, {"end", "2026-10-05"}, {"attendees", "bob"}},
       "`bob` is not an email address"},
  };
  for (const auto& [input, message] : cases) {
    EXPECT_EQ(error_text(call("google.calendar", "calendar.create", input)),
              "invalid input for `calendar.create`: " + message);
  }
  EXPECT_EQ(error_text(call("google.calendar", "calendar.delete", Json::object())), "unknown action: calendar.delete");
  // Not even the token endpoint was asked, so the checks come before any sign-in.
  EXPECT_TRUE(server.requests().empty());
}

// ---- mail ----

TEST(MimeMessage, HeadersAndBodyLines) {
  // 57 bytes encode to exactly 76 characters, the fullest single line; no empty line may follow
  // it.
  EXPECT_EQ(mime_message({"a@x.org"}, {}, "Hi", std::string(57, 'x')),
            "To: a@x.org\r\nSubject: Hi\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\n" +
                base64_encode(std::string(57, 'x')) + "\r\n");
  // One byte more makes 80 characters and thus a second line, and the accent forces the encoded
  // form of the subject.
  const auto two = mime_message({"a@x.org", "b@y.org"}, {"c@z.org", "d@z.org"}, "Olá", std::string(58, 'x'));
  EXPECT_TRUE(two.starts_with("To: a@x.org, b@y.org\r\nCc: c@z.org, d@z.org\r\nSubject: =?UTF-8?B?T2zDoQ==?=\r\n"));
  const auto body = two.substr(two.find("\r\n\r\n") + 4);
  // 76 characters and CRLF, then the remaining 4 characters and CRLF.
  EXPECT_EQ(body.size(), 76U + 2 + 4 + 2);
  EXPECT_TRUE(body.ends_with("\r\n"));
  EXPECT_EQ(body.substr(76, 2), "\r\n");
  // With an empty body the message ends at the blank line after the headers.
  EXPECT_TRUE(mime_message({"a@x.org"}, {}, "", "").ends_with("base64\r\n\r\n"));
  // An empty address, wherever it stands, shows nothing: no separator, no empty Cc.
  EXPECT_TRUE(mime_message({"", "a@x.org", "", "b@y.org"}, {"", ""}, "Hi", "")
                  .starts_with("To: a@x.org, b@y.org\r\nSubject: Hi\r\n"));
}

// Python's own mail reader and coreutils agree with the bytes we send.
TEST(MimeMessage, OutsideReadersAgree) {
  // Mixes line feeds, characters outside ASCII and a long run, so that the encoded body needs
  // several lines.
  const std::string body = "Hello Bob,\nthe café opens at 9 — see you there.\n" + std::string(100, '+');
  const auto message = mime_message({"bob@example.com"}, {"c@example.com"}, "Café plans ✓", body);
  const auto raw = mime_message_raw(message);
  // Neither padding nor the two characters that the URL alphabet replaces may occur.
  EXPECT_EQ(raw.find_first_of("=+/"), std::string::npos);

  // The script puts back the missing padding before decoding: `-len % 4` gives 2 for a length of 6
  // and 0 for 8. It then joins subject, To, Cc and body with bars, so one comparison covers them
  // all.
  const std::string script = R"(
import sys, base64, email
from email.header import decode_header
raw = sys.stdin.read()
m = email.message_from_bytes(base64.urlsafe_b64decode(raw + '=' * (-len(raw) % 4)))
subject = ''.join(p.decode(c) if isinstance(p, bytes) else p for p, c in decode_header(m['Subject']))
sys.stdout.write(subject + '|' + m['To'] + '|' + m['Cc'] + '|' + m.get_payload(decode=True).decode('utf-8'))
)";
  // Runs the system's Python, so this test needs that program, and coreutils below, at these
  // paths.
  auto read = qiv::testing::run_program("/usr/bin/python3", {"-c", script}, testing::stdin_of(raw));
  ASSERT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(read.out, "Café plans ✓|bob@example.com|c@example.com|" + body);

  auto lines = qiv::testing::run_program("/usr/bin/base64", {"-w", "76"}, testing::stdin_of(body));
  ASSERT_EQ(lines.exit_code, 0) << lines.err;
  std::string ours = message.substr(message.find("\r\n\r\n") + 4);
  // The tool ends its lines with LF alone, so our carriage returns are removed before comparing.
  std::erase(ours, '\r');
  EXPECT_EQ(ours, lines.out);

  // `-w 0` turns off line wrapping. This tool pads its output, so the padding is stripped before
  // the comparison.
  auto url = qiv::testing::run_program("/usr/bin/basenc", {"--base64url", "-w", "0"}, testing::stdin_of(message));
  ASSERT_EQ(url.exit_code, 0) << url.err;
  std::string padless = url.out;
  while (!padless.empty() && padless.back() == '=') padless.pop_back();
  EXPECT_EQ(raw, padless);
}

TEST_F(Google, MailIsSentAsTheRawMessage) {
  connect("google:1", {kMailScope});
  server.on("POST", "/gmail/v1/users/me/messages/send",
            [](const RecordedRequest&) { return json_reply(200, Json{{"id", "m1"}, {"threadId", "t1"}}); });
  // The recipients come as one text here, and the subject has blanks around it that must be gone
  // from both the message and the result.
  auto sent = call("google.mail", "mail.send",
                   Json{{"to", "a@x.org, b@y.org"}, {"subject", " Plans "}, {"body", "See you\n"}});
  ASSERT_TRUE(sent.has_value()) << error_text(sent);
  // The reply's `threadId` is not passed on.
  EXPECT_EQ(sent->value.dump(), R"({"sent":true,"id":"m1","to":["a@x.org","b@y.org"],"subject":"Plans"})");
  const auto request = requests_to("/gmail/v1/users/me/messages/send").at(0);
  // Builds the expected body with the same functions; the MIME tests above check those on their
  // own.
  EXPECT_EQ(request.body,
            Json({{"raw", mime_message_raw(mime_message({"a@x.org", "b@y.org"}, {}, "Plans", "See you\n"))}}).dump());
  EXPECT_EQ(connection_result_render()->present("mail.send", sent->value)->text, "sent \"Plans\" to a@x.org, b@y.org");

  // Listed in the order of the checks: `to`, then `cc`, then `subject`. A blank recipient is
  // dropped first, so it ends as a missing one.
  const std::vector<std::pair<Json, std::string>> faults = {
      {Json{{"subject", "x"}}, "`to` needs an address"},
      {Json{{"to", Json::array({" "})}}, "`to` needs an address"},
      {Json{{"to", "bob"}}, "`bob` is not an email address"},
      {Json{{"to", "a@x.org"}, {"cc", 4}}, "addresses are text"},
      {Json{{"to", "a@x.org"}, {"subject", " \r "}}, "`subject` must be one line"},
  };
  for (const auto& [input, message] : faults) {
    EXPECT_EQ(error_text(call("google.mail", "mail.send", input)), "invalid input for `mail.send`: " + message);
  }
  // Still just the mail sent at the start; none of the faults reached the server.
  EXPECT_EQ(requests_to("/gmail/v1/users/me/messages/send").size(), 1U);
}

// ---- the tool source ----

TEST_F(Google, TheSourceOffersWhatTheFirstFittingAccountHolds) {
  // One source is kept through the whole test, so it must notice accounts that are connected
  // later.
  ConnectionTools source(store);
  // Collects action names over all adapters, in the order the source returns them.
  auto namespaces = [&] {
    std::vector<std::string> out;
    for (const auto& adapter : source.adapters()) {
      for (const auto& d : adapter->descriptors()) out.push_back(d.name);
    }
    return out;
  };
  EXPECT_TRUE(namespaces().empty());
  connect("google:1", {kMailScope});
  EXPECT_EQ(namespaces(), std::vector<std::string>{"mail.send"});
  // The second account could also send mail, but the first still does, so `mail.send` appears
  // once.
  connect("google:2", {kMailScope, kCalendarScope});
  EXPECT_EQ(namespaces(), (std::vector<std::string>{"mail.send", "calendar.events", "calendar.create"}));

  // The mail goes out from the first account, the calendar from the second.
  server.on("POST", "/gmail/v1/users/me/messages/send", [](const RecordedRequest&) { return json_reply(200, Json{{"id", "m"}}); });
  server.on("GET", "/calendar/v3/calendars/primary/events", [](const RecordedRequest&) { return json_reply(200, Json::object()); });
  // Replaces the token that `connect` stored, which is the same for each account, so the refreshes
  // below can be told apart.
  ASSERT_TRUE(secrets->put("account:google:2", "refresh-2").has_value());
  for (const auto& adapter : source.adapters()) {
    const auto action = adapter->namespace_name() == "mail" ? "mail.send" : "calendar.events";
    // One input serves both actions: mail reads `to` as the recipient, while the calendar passes
    // it on as the end of its range, which the fake server does not examine.
    ASSERT_TRUE(adapter->call(action, Json{{"to", "a@x.org"}}, runtime::CallContext{}).has_value());
  }
  const auto refreshes = requests_to("/token");
  // One refresh per account, in the order of the adapters: mail's first, then the calendar's.
  ASSERT_EQ(refreshes.size(), 2U);
  EXPECT_NE(refreshes[0].body.find("refresh_token=refresh-1"), std::string::npos);
  EXPECT_NE(refreshes[1].body.find("refresh_token=refresh-2"), std::string::npos);

  // Service names are compared with their case, so this spelling has no adapter.
  EXPECT_EQ(service_tools_for("Google.Mail", store, "google:1"), nullptr);
  // An agent that acquires a connected capability now gets its tools.
  auto acquired = ConnectionCapabilities(store, env).acquire("calendar", true, {});
  EXPECT_TRUE(acquired.acquired) << acquired.text;
  ASSERT_EQ(acquired.adapters.size(), 1U) << acquired.text;
  EXPECT_EQ(acquired.adapters[0]->namespace_name(), "calendar");
  const auto descriptors = tools("google.calendar")->descriptors();
  // The order of the descriptors is relied on here: events first, create second.
  EXPECT_EQ(descriptors.at(0).risk, RiskTier::observe);
  EXPECT_EQ(descriptors.at(1).risk, RiskTier::mutate);
  EXPECT_EQ(descriptors.at(1).input_schema["required"], Json::array({"title", "start", "end"}));
  EXPECT_EQ(tools("google.mail")->descriptors().at(0).input_schema["properties"]["to"].dump(),
            R"({"type":"array","items":{"type":"string"},"description":"email addresses"})");
}

}  // namespace
}  // namespace qiv::connect
