// POST /client/v1/account-pair on a served runtime with the account pairing
// setup, its key set on a loopback https server with a test CA, and
// assertions signed by PyJWT.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "qiv/account/pairing_verifier.hpp"
#include "qiv/testing/https_test_server.hpp"
#include "qiv/testing/pairing_tokens.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/ui/serve/device_routes.hpp"
#include "qiv/ui/serve/serve_test_support.hpp"

namespace qiv::ui {
namespace {

using testing::body_of;
using testing::status_of;

// The setup, the claims and the request body all take the route from here, so a test that wants a
// mismatch has to pass another value itself.
constexpr std::string_view kRoute = "0b5c7a2e-3f1d-4c8e-9a6b-2d4e6f8a0c1e";
constexpr std::string_view kOwner = "account|owner-1";

// A test calls start() first, then assertions(), then curl_pair(). The key set is only published
// by assertions(), and the verifier fetches it when an assertion is first checked, so tokens have
// to be made before the first pairing that should succeed.
class AccountPairTest : public ::testing::Test, protected testing::ServedHost {
 protected:
  // An ASSERT in here leaves only this helper, not the test that called it. With with_setup false
  // the optional stays empty and the server runs without account pairing.
  void start(bool with_setup = true) {
    open();
    store = std::make_shared<AccessFile>(dir / "home" / "access.json");
    std::optional<HostedPairing> setup;
    if (with_setup) {
      // The issuer is the key server's own address, the same text that assertions() puts in "iss".
      // The CA file lets the verifier accept the loopback server's test certificate.
      auto verifier = account::PairingVerifier::create(keys.url(), keys.url("/v1/runtime-pairing/jwks"),
                                                       {.ca_file = keys.ca_file()});
      ASSERT_TRUE(verifier) << account::pairing_error_name(verifier.error());
      setup = HostedPairing{.route_id = std::string(kRoute), .owner_subject = std::string(kOwner), .verifier = *verifier};
    }
    // Port 0 lets the system pick a free port, which port() gives to the requests afterwards.
    auto started = HttpServer::start("127.0.0.1:0", HttpServer::Inputs{.host = host,
                                                                        .page = page,
                                                                        .mode = AccessMode::with_store(store),
                                                                        .entry_url = std::nullopt,
                                                                        .timings = {},
                                                                        .account_pairing = setup});
    ASSERT_TRUE(started) << started.error();
    server = *started;
  }

  // Fresh assertions for this route and owner, valid now; the key server
  // publishes their key.
  std::vector<std::string> assertions(int count) {
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    std::vector<qiv::testing::PairingTokenSpec> specs;
    // Every assertion gets its own "jti" and otherwise carries the same claims, so spending one
    // leaves the others usable: a count of 2 gives jti-0 and jti-1.
    for (int i = 0; i < count; ++i) {
      specs.push_back({.key = "k1",
                       .header = Json{{"kid", "k1"}, {"typ", "qiv-runtime-pair+jwt"}},
                       .claims = Json{{"iss", keys.url()},
                                      {"aud", "urn:qiv:runtime:" + std::string(kRoute)},
                                      {"sub", kOwner},
                                      {"azp", "qiv-ios"},
                                      {"scope", "runtime.pair"},
                                      {"route_id", kRoute},
                                      {"jti", "jti-" + std::to_string(i)},
                                      {"iat", now},
                                      {"exp", now + 60}}});
    }
    // The signing key and the published set come from one call, so the "kid" in each header finds
    // its key. A second call would replace the set being served.
    auto made = qiv::testing::make_pairing_tokens({"k1"}, specs);
    keys.set_body(print_json(made.jwks));
    return made.tokens;
  }

  // The status line and body curl got.
  std::pair<std::string, std::string> curl_pair(const std::string& assertion, const Json& body) {
    // The -w format makes curl print a newline and the status code after the body. An answer of {}
    // with status 200 arrives as "{}\n200".
    const auto run = qiv::testing::run_program(
        "/usr/bin/curl", {"-s", "-w", "\n%{http_code}", "-X", "POST", "-H", "Authorization: Bearer " + assertion, "-H",
                          "Content-Type: application/json", "--data-binary", print_json(body),
                          "http://127.0.0.1:" + std::to_string(port()) + "/client/v1/account-pair"});
    // curl exits with 0 on a 401 or 404 too, since it is not told to fail on them. Another exit
    // code means that the exchange itself broke.
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // The last newline is the one -w added, so a body with line breaks of its own stays whole.
    const auto cut = run.out.rfind('\n');
    if (cut == std::string::npos) return {};
    return {run.out.substr(cut + 1), run.out.substr(0, cut)};
  }

  // The defaults make a body that is accepted, so each test changes just the field it is about.
  Json pair_body(std::string route = std::string(kRoute), std::string name = "Phone") {
    return Json{{"routeId", std::move(route)}, {"deviceName", std::move(name)}, {"installationId", "install-1"}};
  }

  qiv::testing::HttpsTestServer keys;
  std::shared_ptr<AccessFile> store;
};

// A spent assertion, a wrong route and a malformed assertion are all expected to give this same
// text, so the answer does not tell the caller which check failed.
const std::string kRefused =
    R"({"code":"account_pairing_refused","display":"This account cannot connect to this computer."})";

TEST_F(AccountPairTest, AnAssertionPairsOnceAndTheCredentialSaysHello) {
  start();
  const auto tokens = assertions(2);
  ASSERT_EQ(tokens.size(), 2u);
  const auto [status, body] = curl_pair(tokens[0], pair_body());
  ASSERT_EQ(status, "200") << body;
  const Json answer = parse_json(body).value();
  const std::string credential = answer["credential"];
  // The device id is derived from the credential, so it can be worked out again here and then
  // looked up in the saved file.
  EXPECT_EQ(answer["deviceId"], device_key_of(credential));
  EXPECT_EQ(answer["nextMutationCounter"], "1");
  std::ifstream file(dir / "home" / "access.json");
  const std::string saved((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The new credential's entry, in whichever list of the file holds it.
  const Json file_value = parse_json(saved).value();
  bool kept = false;
  for (const auto& [list, entries] : file_value.items()) {
    if (!entries.is_array()) continue;
    // An entry without "sha256" yields an empty string instead of throwing, and the |= keeps an
    // earlier match while the remaining lists are read.
    for (const auto& entry : entries) kept |= entry.is_object() && entry.value("sha256", "") == answer["deviceId"];
  }
  EXPECT_TRUE(kept) << saved;
  // The key set was fetched once, and only when the first assertion arrived.
  ASSERT_EQ(keys.requests(), std::vector<std::string>{"GET /v1/runtime-pairing/jwks"});

  const std::string hello = exchange("GET /client/v1/hello HTTP/1.1\r\n" + host_line() +
                                     "Authorization: Bearer " + credential + "\r\n\r\n");
  ASSERT_EQ(status_of(hello), "200 OK") << hello;
  const Json said = parse_json(body_of(hello)).value();
  EXPECT_NE(std::ranges::find(said["capabilities"], Json("account.pair")), said["capabilities"].end()) << said;
  EXPECT_EQ(said["routeId"], kRoute);

  // The same assertion again, and one for this route in other letters.
  EXPECT_EQ(curl_pair(tokens[0], pair_body()), (std::pair<std::string, std::string>{"401", kRefused}));
  // Only the hex letters change: 0b5c7a2e becomes 0B5C7A2E. The route is compared as text, so the
  // same UUID in capitals is another route. The cast to unsigned char is needed because toupper is
  // undefined for negative values.
  std::string upper(kRoute);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(curl_pair(tokens[1], pair_body(upper)), (std::pair<std::string, std::string>{"401", kRefused}));
  EXPECT_EQ(keys.requests().size(), 1u) << "the route was refused before the assertion was checked";
  // That assertion was never spent: it still pairs.
  EXPECT_EQ(curl_pair(tokens[1], pair_body()).first, "200");
}

// The first assertion goes with every bad body and then pairs with a good one, which shows that a
// 400 does not spend it.
TEST_F(AccountPairTest, RefusesABodyOutsideItsLimits) {
  start();
  const auto tokens = assertions(2);
  ASSERT_EQ(tokens.size(), 2u);
  const std::string invalid = R"({"code":"invalid_request","display":"Try connecting this computer again."})";
  const std::string name_80(80, 'n');
  // In order: a name one character too long, a blank name, a blank route, an overlong route, no
  // installation id, and an overlong one. A blank or overlong route gives 400, while a well-formed
  // route that is not this one gives 401, so the form is checked before the match.
  for (const Json& body : {pair_body(std::string(kRoute), std::string(81, 'n')), pair_body(std::string(kRoute), "   "),
                           pair_body("  "), pair_body(std::string(201, 'r')),
                           Json{{"routeId", kRoute}, {"deviceName", "Phone"}},
                           Json{{"routeId", kRoute}, {"deviceName", "Phone"}, {"installationId", std::string(201, 'i')}}}) {
    EXPECT_EQ(curl_pair(tokens[0], body), (std::pair<std::string, std::string>{"400", invalid})) << body;
  }
  // 80 characters of two bytes each are within the limit.
  std::string wide;
  // This name takes 160 bytes in UTF-8, so a limit counted in bytes would refuse it.
  for (int i = 0; i < 80; ++i) wide += "é";
  EXPECT_EQ(curl_pair(tokens[0], pair_body(std::string(kRoute), wide)).first, "200");
  // The body is valid in both of these requests, so the refusal comes from the assertion: one has
  // three parts but is no token, the other is empty.
  EXPECT_EQ(curl_pair("not.an.assertion", pair_body()), (std::pair<std::string, std::string>{"401", kRefused}));
  EXPECT_EQ(curl_pair("", pair_body()), (std::pair<std::string, std::string>{"401", kRefused}));
}

TEST_F(AccountPairTest, WithoutTheSetupNothingPairsAndHelloOffersNoAccountPairing) {
  start(false);
  // The bearer here is no assertion either, yet the answer is 404 and not 401: the absent setup
  // decides first.
  const auto [status, body] = curl_pair("x.y.z", pair_body());
  EXPECT_EQ(status, "404");
  EXPECT_EQ(body, R"({"code":"account_pairing_unavailable","display":"This computer is not available for account pairing."})");
  // The token is made after the server started and still signs in, because the server and the test
  // share one store object.
  const std::string owner = store->create_token("desk").value();
  const Json said = parse_json(body_of(exchange("GET /client/v1/hello HTTP/1.1\r\n" + host_line() +
                                                "Authorization: Bearer " + owner + "\r\n\r\n")))
                        .value();
  EXPECT_EQ(std::ranges::find(said["capabilities"], Json("account.pair")), said["capabilities"].end());
  EXPECT_FALSE(said.contains("routeId"));
  EXPECT_TRUE(keys.requests().empty());
}

}  // namespace
}  // namespace qiv::ui
