/*
 * Checks how a request is turned into a decision about its caller, from reading single headers up
 * to the full admission. The first tests cover the parts that admit() builds on: raw lookups, the
 * order of credential carriers and the session cookie's name. The origin check stands beside them
 * and is tested alone. The last two tests run admit() in its two modes, with a one-time token and
 * with a saved store. Requests are built in memory, so no listener runs, and the port and the
 * peer's loopback state are passed in by hand.
 */
#include "qiv/ui/serve/admission.hpp"

#include <gtest/gtest.h>

#include "qiv/testing/temp_dir.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;

// Headers stay in a list in the order given, so a test can repeat a name or vary its case, which a
// map would lose.
HttpRequest request(std::vector<std::pair<std::string, std::string>> headers, std::string query = {},
                    std::string method = "GET", std::string path = "/rpc") {
  return HttpRequest{.method = std::move(method), .path = std::move(path), .query = std::move(query),
                     .headers = std::move(headers), .body = {}};
}

TEST(RequestLookups, HeadersQueriesAndCookiesAreReadUndecoded) {
  // Both header names and cookies are repeated here, and the query has a key without "=", a
  // repeated key and an empty key, so each lookup below meets one of these forms.
  const HttpRequest r = request({{"X-A", "1"}, {"x-a", "2"}, {"Cookie", "a=1; b=x=y"}, {"COOKIE", " c=%41 ;a=9"}},
                                "k&token=a%20b&token=second&=v");
  // Names match without regard to case and the first match wins, so this reads "1" and not "2".
  EXPECT_EQ(header_value(r, "x-A"), "1");
  EXPECT_FALSE(header_value(r, "x-b"));
  EXPECT_EQ(query_value(r, "token"), "a%20b");
  // A key with no "=" counts as absent, not as present with an empty value.
  EXPECT_FALSE(query_value(r, "k"));
  EXPECT_EQ(query_value(r, ""), "v");
  EXPECT_EQ(cookie_value(r, "a"), "1");
  // Only the first "=" separates name from value, so the rest of the value keeps its own.
  EXPECT_EQ(cookie_value(r, "b"), "x=y");
  // Found in the second Cookie header, with the spaces around the pair trimmed and the percent
  // escape left as it is.
  EXPECT_EQ(cookie_value(r, "c"), "%41");
  EXPECT_FALSE(cookie_value(r, "d"));
}

TEST(RequestCredential, CarriersInOrder) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string query;
    std::string credential;
  };
  // A carrier that is present ends the search even when its value is empty. "Bearer " is exactly
  // the seven characters needed, so it gives an empty credential and the query is not read.
  // "Bearer" without the space has six and falls through to the query. The scheme is matched by
  // case, so "bearer abc" is passed over and the empty token header decides.
  const std::vector<Case> cases = {
      {{{"Authorization", "Bearer abc"}, {"x-qiv-token", "t"}}, "token=q", "abc"},
      {{{"Authorization", "Basic abc"}, {"x-qiv-token", "t"}}, "token=q", "t"},
      {{{"authorization", "bearer abc"}, {"X-QIV-TOKEN", ""}}, "token=q", ""},
      {{{"Authorization", "Bearer "}}, "token=q", ""},
      {{{"Authorization", "Bearer"}}, "token=q", "q"},
      {{}, "token=q%2F", "q%2F"},
      {{}, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(request_credential(request(c.headers, c.query)), c.credential) << c.query;
}

TEST(SessionCookie, NameFollowsTheHostItWasReachedUnder) {
  struct Case {
    std::string host;
    std::string name;
    bool secure;
  };
  // The number in the name is the listener's port and not the Host's, so a bare "localhost" still
  // gives 8080. For "[::1]:8080" the cut is at the last colon, which leaves "[::1]". A LAN address
  // is not loopback and gets the Secure name.
  for (const auto& c : std::vector<Case>{{"127.0.0.1:8080", "qiv-session-8080", false},
                                         {"localhost:8080", "qiv-session-8080", false},
                                         {"[::1]:8080", "qiv-session-8080", false},
                                         {"localhost", "qiv-session-8080", false},
                                         {"192.168.1.5:8080", "__Host-qiv-session", true},
                                         {"tunnel.example", "__Host-qiv-session", true}}) {
    const auto name = session_cookie_name(request({{"Host", c.host}}), 8080);
    EXPECT_EQ(name.name, c.name) << c.host;
    EXPECT_EQ(name.secure, c.secure) << c.host;
  }
  // Browsers keep a __Host- cookie only when it is Secure, has Path=/ and names no Domain, so this
  // line has to hold all of that.
  EXPECT_EQ(session_cookie_line({"__Host-qiv-session", true}, "v", 5),
            "Set-Cookie: __Host-qiv-session=v; Path=/; Max-Age=5; HttpOnly; SameSite=Strict; Secure\r\n");
  // An empty value with Max-Age=0 makes the browser drop the cookie.
  EXPECT_EQ(session_cookie_line({"qiv-session-1", false}, "", 0),
            "Set-Cookie: qiv-session-1=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict\r\n");
}

TEST(SameOrigin, OriginAgainstHostElseFetchSite) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool same;
  };
  // The scheme is settled by the Host: http for loopback, https for any other name. Missing ports
  // are then filled in, so "localhost" equals "localhost:80" and "tunnel.example" equals
  // "tunnel.example:443". The rest is an exact text match, which is why capitals, a trailing slash
  // or user information fail. "null" has no "://" and is refused outright, since Sec-Fetch-Site
  // counts only when there is no Origin.
  const std::vector<Case> cases = {
      {{{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080"}}, true},
      {{{"Host", "127.0.0.1:8080"}, {"Origin", "https://127.0.0.1:8080"}}, false},
      {{{"Host", "127.0.0.1:8080"}, {"Origin", "ftp://127.0.0.1:8080"}}, false},
      {{{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8081"}}, false},
      {{{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080/"}}, false},
      {{{"Host", "127.0.0.1:8080"}, {"Origin", "http://me@127.0.0.1:8080"}}, false},
      {{{"Host", "localhost:8080"}, {"Origin", "http://LOCALHOST:8080"}}, false},
      {{{"Host", "localhost"}, {"Origin", "http://localhost:80"}}, true},
      {{{"Host", "[::1]:8080"}, {"Origin", "http://[::1]:8080"}}, true},
      {{{"Host", "tunnel.example"}, {"Origin", "https://tunnel.example"}}, true},
      {{{"Host", "tunnel.example"}, {"Origin", "https://tunnel.example:443"}}, true},
      {{{"Host", "tunnel.example"}, {"Origin", "http://tunnel.example"}}, false},
      {{{"Host", "tunnel.example"}, {"Origin", "https://tunnel.example:8443"}}, false},
      {{{"Host", "192.168.1.5:8080"}, {"Origin", "http://192.168.1.5:8080"}}, false},
      {{{"Host", "127.0.0.1:8080"}, {"Origin", "null"}, {"Sec-Fetch-Site", "same-origin"}}, false},
      {{{"Host", "127.0.0.1:8080"}, {"Sec-Fetch-Site", "same-origin"}}, true},
      {{{"Host", "127.0.0.1:8080"}, {"Sec-Fetch-Site", "cross-site"}}, false},
      {{{"Host", "127.0.0.1:8080"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(request_same_origin(request(c.headers)), c.same);
}

TEST(Admission, OneTimeTokenNeedsTheLoopbackHostAndPeer) {
  const AccessMode mode = AccessMode::with_one_time_token();
  // A UUID's 36 characters less its four hyphens leave 32.
  ASSERT_EQ(mode.one_time_token.size(), 32u);
  EXPECT_EQ(mode.one_time_token.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct Case {
    std::string host;  // "" for none
    bool loopback_peer;
    bool refused;
  };
  for (const auto& c : std::vector<Case>{{"127.0.0.1:8080", true, false},
                                         {"localhost:8080", true, false},
                                         {"LOCALHOST:8080", true, true},
                                         {"127.0.0.1", true, true},
                                         {"[::1]:8080", true, true},
                                         {"", true, true},
                                         {"127.0.0.1:8080", false, true}}) {
    // Every row carries the right token, so only the Host and the peer can cause a refusal.
    std::vector<std::pair<std::string, std::string>> headers = {{"x-qiv-token", mode.one_time_token}};
    if (!c.host.empty()) headers.emplace_back("Host", c.host);
    auto admitted = admit(request(headers), mode, 8080, c.loopback_peer);
    if (c.refused) {
      // The check comes before std::get, which throws when the variant holds the other type.
      ASSERT_TRUE(std::holds_alternative<Answer>(admitted)) << c.host;
      EXPECT_EQ(std::get<Answer>(admitted).status, "421 Misdirected Request");
      EXPECT_EQ(std::get<Answer>(admitted).body, "wrong host");
    } else {
      ASSERT_TRUE(std::holds_alternative<Admission>(admitted)) << c.host;
      EXPECT_TRUE(std::get<Admission>(admitted).signed_in);
      // The one-time token is the person's own page.
      EXPECT_TRUE(std::get<Admission>(admitted).page);
    }
  }
  // The token in the query signs in; a cookie alone never does.
  auto by_query = admit(request({{"Host", "127.0.0.1:8080"}}, "token=" + mode.one_time_token), mode, 8080, true);
  EXPECT_TRUE(std::get<Admission>(by_query).signed_in);
  // admit() reads cookies only with a saved store, so the right token under the right cookie name
  // counts for nothing here. The request is still admitted, just not signed in.
  auto by_cookie = admit(request({{"Host", "127.0.0.1:8080"}, {"Cookie", "qiv-session-8080=" + mode.one_time_token}}),
                         mode, 8080, true);
  EXPECT_FALSE(std::get<Admission>(by_cookie).signed_in);
  EXPECT_FALSE(std::get<Admission>(by_cookie).page);
}

// Any owner token signs in, by a header or as the cookie; only a browser's
// session is the person's own page, whichever way it comes.
TEST(Admission, SavedTokensCarriersScopesAndCookies) {
  qiv::testing::TempDir dir;
  auto store = std::make_shared<AccessFile>(dir / "access.json");
  const std::string owner = store->create_token("desk").value();
  // This code has the external client scope, so the credential redeemed from it is not found when
  // admit() looks for an owner, by header or by cookie.
  const std::string code =
      store->create_pairing_code("phone", 600s, 600s, std::nullopt, CredentialScope::external_client).value();
  const std::string device = store->redeem_pairing_code_told(code, "p", true).value().issued.value().token;
  // Makes an owner code and redeems it at once. The two flags set on the code carry over to the
  // token, and admit() later reads them back as page and computer.
  auto redeemed = [&](bool browser, bool computer = false) {
    const std::string made =
        store->create_pairing_code("desk", 600s, 600s, std::nullopt, CredentialScope::owner, browser, computer).value();
    return store->redeem_pairing_code_told(made, "QIV", false).value().issued.value().token;
  };
  // A linked runtime signs in at the same route as a browser, with a code
  // made for another computer; one a script made is a device's session.
  const std::string linked = redeemed(false);
  const std::string browser = redeemed(true);
  const std::string computer = redeemed(false, true);
  const AccessMode mode = AccessMode::with_store(store);
  const std::string host = "127.0.0.1:8080";
  // The number in the cookie's name has to be the port given to admit() below, or the cookie would
  // not be found.
  const std::string cookie = "qiv-session-8080=" + owner;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool signed_in;
    bool by_session;
    bool page;
  };
  const std::vector<Case> cases = {
      {"token header", {{"Host", host}, {"x-qiv-token", owner}}, true, false, false},
      {"basic then token header", {{"Host", host}, {"Authorization", "Basic x"}, {"x-qiv-token", owner}}, true, false,
       false},
      {"wrong bearer wins", {{"Host", host}, {"Authorization", "Bearer nope"}, {"x-qiv-token", owner}}, false, false,
       false},
      {"cookie with empty token header", {{"Host", host}, {"x-qiv-token", ""}, {"Cookie", cookie}}, true, true, false},
      {"saved token as the cookie", {{"Host", host}, {"Sec-Fetch-Site", "same-origin"}, {"Cookie", cookie}}, true, true,
       false},
      {"wrong token header hides the cookie", {{"Host", host}, {"x-qiv-token", "bad"}, {"Cookie", cookie}}, false,
       false, false},
      {"device credential is no browser", {{"Host", host}, {"x-qiv-token", device}}, false, false, false},
      {"device credential as cookie", {{"Host", host}, {"Cookie", "qiv-session-8080=" + device}}, false, false, false},
      {"cookie under another name", {{"Host", "10.0.0.2:8080"}, {"Cookie", cookie}}, false, false, false},
      {"no host check with saved tokens", {{"Host", "anything"}, {"x-qiv-token", owner}}, true, false, false},
      {"linked runtime's credential as a header", {{"Host", host}, {"x-qiv-token", linked}}, true, false, false},
      {"linked runtime's credential as the cookie",
       {{"Host", host}, {"Sec-Fetch-Site", "same-origin"}, {"Cookie", "qiv-session-8080=" + linked}}, true, true,
       false},
      {"browser session as the cookie", {{"Host", host}, {"Cookie", "qiv-session-8080=" + browser}}, true, true, true},
      {"browser session as a header", {{"Host", host}, {"Authorization", "Bearer " + browser}}, true, false, true},
  };
  // The computer flag is passed apart from the case because it is the same for a whole table.
  const auto check = [&](const Case& c, bool computer) {
    // The peer is given as not loopback throughout, since a saved store admits callers from other
    // addresses.
    auto admitted = admit(request(c.headers), mode, 8080, false);
    ASSERT_TRUE(std::holds_alternative<Admission>(admitted)) << c.name;
    const auto& a = std::get<Admission>(admitted);
    EXPECT_EQ(a.signed_in, c.signed_in) << c.name;
    EXPECT_EQ(a.session_token.has_value(), c.by_session) << c.name;
    EXPECT_EQ(a.page, c.page) << c.name;
    EXPECT_EQ(a.computer, computer) << c.name;
  };
  for (const auto& c : cases) check(c, false);
  // Only a session redeemed from a code made for another computer is that
  // computer's link, however it comes; it is not the page.
  const Case computer_cases[] = {
      {"computer's session as a header", {{"Host", host}, {"Authorization", "Bearer " + computer}}, true, false, false},
      {"computer's session as the cookie",
       {{"Host", host}, {"Sec-Fetch-Site", "same-origin"}, {"Cookie", "qiv-session-8080=" + computer}}, true, true,
       false},
  };
  for (const auto& c : computer_cases) check(c, true);
}

}  // namespace
}  // namespace qiv::ui
