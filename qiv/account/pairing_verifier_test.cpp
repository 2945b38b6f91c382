/*
 * Drives a PairingVerifier against a loopback key server and a hand-moved clock, so that both its
 * verdicts and its key fetches can be checked exactly. A test first signs all its tokens, which
 * also fills the key set the server answers with, then calls verify and compares the error's name
 * and the count of requests for the key path. The mutex guards the key set and the scripted
 * answer, which the server's handler reads while a test may replace them. Tests about caching and
 * reuse keep one verifier; the table tests make a new one for each case so that no state carries
 * over.
 */
#include "qiv/account/pairing_verifier.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>

#include "qiv/testing/eventually.hpp"
#include "qiv/testing/fake_http_server.hpp"
#include "qiv/testing/pairing_tokens.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::account {
namespace {

using namespace std::chrono_literals;
using qiv::testing::FakeHttpServer;
using qiv::testing::PairingTokenSpec;
using qiv::testing::Reply;

// Goes into both the aud and route_id claims and is also passed to verify, so an unchanged claim
// set matches on both.
constexpr std::string_view kRoute = "0b5c7a2e-3f1d-4c8e-9a6b-2d4e6f8a0c1e";
constexpr std::string_view kOwner = "account|owner-1";
constexpr std::string_view kJwksPath = "/v1/runtime-pairing/jwks";
constexpr std::uint64_t kT = 1'700'000'000;  // the fake clock's wall time, in seconds

// Turns a result into one word, so a failed expectation prints the name of the reason.
std::string outcome(const std::expected<VerifiedAssertion, PairingError>& r) {
  return r ? "ok" : std::string(pairing_error_name(r.error()));
}

// Builds claims that pass when the times fit the clock. Tests that give several tokens to one
// verifier pass a different jti for each, because a verifier accepts an assertion only once.
Json claims_at(std::uint64_t iat, std::uint64_t exp, std::string jti = "jti-1") {
  return Json{{"iss", ""},  // filled with the server's issuer by the fixture
              {"aud", "urn:qiv:runtime:" + std::string(kRoute)},
              {"sub", kOwner},
              {"azp", "qiv-ios"},
              {"scope", "runtime.pair"},
              {"route_id", kRoute},
              {"jti", std::move(jti)},
              {"iat", iat},
              {"exp", exp}};
}

// The kid is free to differ from the key that signs, which is how the tests get unknown kids and
// wrong keys without touching the signature.
Json header_of(std::string kid = "k1") { return Json{{"kid", std::move(kid)}, {"typ", "qiv-runtime-pair+jwt"}}; }

// A loopback key server that counts its requests and answers as the test
// scripts it (the key set of the fixture's keys by default).
class PairingVerifierTest : public ::testing::Test {
 protected:
  // The handler holds the mutex while it runs the answer. An answer may therefore read the key set
  // directly, but must not lock the mutex or call serve, since std::mutex cannot be locked twice
  // by one thread.
  PairingVerifierTest() {
    server.on("GET", std::string(kJwksPath), [this](const auto&) {
      std::lock_guard lock(mutex);
      return answer();
    });
    // Where the redirect cases point. It answers properly, so a client that followed a redirect
    // would leave a request here for ReadsTheKeySetAnswer to find.
    server.on("GET", "/moved", [](const auto&) { return Reply::whole(200, R"({"keys":[]})"); });
  }

  // The key URL is built from this too, so issuer and key set share the one origin that create
  // asks for.
  std::string issuer() const { return server.url(""); }

  // Each call gives a verifier with no cached keys and no used assertions. It shares the fixture's
  // clock, so advancing the clock also moves verifiers made earlier. The result is null when
  // create fails, after the expectation has recorded why.
  std::shared_ptr<PairingVerifier> verifier() {
    auto made = PairingVerifier::create(issuer(), issuer() + std::string(kJwksPath), {.clock = clock});
    EXPECT_TRUE(made) << pairing_error_name(made.error());
    return made ? *made : nullptr;
  }

  // Tokens signed by the fixture's keys; every claim set's "iss" is the issuer.
  std::vector<std::string> sign(std::vector<PairingTokenSpec> specs) {
    for (auto& s : specs) {
      // A claim set that names its own issuer keeps it, which the case with another issuer relies
      // on.
      if (s.claims.contains("iss") && s.claims["iss"] == "") s.claims["iss"] = issuer();
    }
    // Each call replaces the served keys and the PEMs, so a test signs all of its tokens in a
    // single call.
    auto made = qiv::testing::make_pairing_tokens({"k1", "k2"}, specs);
    std::lock_guard lock(mutex);
    keys = made.jwks;
    pems = made.pems;
    return made.tokens;
  }

  // Takes effect from the next request; a reply already handed out stays as it was.
  void serve(std::function<Reply()> reply) {
    std::lock_guard lock(mutex);
    answer = std::move(reply);
  }

  // Counts requests to the key path only, over the whole life of the server. A test that uses
  // several verifiers has to compare the count before and after.
  std::size_t fetches() const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path() == kJwksPath;
    return n;
  }

  FakeHttpServer server;
  // Claims are in seconds while this clock starts from milliseconds, hence the factor of 1000.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kT * 1000);
  std::mutex mutex;
  Json keys = Json{{"keys", Json::array()}};
  std::map<std::string, std::string> pems;
  // Reads the key set when a request comes in, so keys signed after construction are served
  // without a call to serve.
  std::function<Reply()> answer = [this] { return Reply::whole(200, print_json(keys)); };
};

// Splits the token at its dots, passes one part through the change and joins the parts again. With
// index 1 and a change that returns "x", "h.p.s" becomes "h.x.s". An index past the last part
// throws.
std::string with_segment(std::string token, int index, const std::function<std::string(std::string)>& change) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t dot; (dot = token.find('.', start)) != std::string::npos; start = dot + 1) {
    parts.push_back(token.substr(start, dot - start));
  }
  // What follows the last dot has no dot to end it, so the loop leaves it to be added here; a text
  // without dots becomes one part.
  parts.push_back(token.substr(start));
  parts.at(static_cast<std::size_t>(index)) = change(parts.at(static_cast<std::size_t>(index)));
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ".") + p;
  return out;
}

// Each case pins the verdict and also whether the keys were fetched, which fixes the order of the
// checks. Faults in the token's shape or header end the check without a request, while a padded
// signature and all faults in the claims show up only after the keys were asked for.
TEST_F(PairingVerifierTest, ChecksEachPartOfOneAssertion) {
  // The change is made before signing, so the signature still fits and the refusal must come from
  // the claim itself.
  auto claims = [](std::uint64_t iat, std::uint64_t exp, std::function<void(Json&)> change = {}) {
    Json c = claims_at(iat, exp);
    if (change) change(c);
    return c;
  };
  // Changed before signing as well, so the verdict is about the header and not about a broken
  // signature.
  auto header = [](std::function<void(Json&)> change) {
    Json h = header_of();
    change(h);
    return h;
  };
  struct Case {
    std::string name;
    PairingTokenSpec spec;
    std::function<std::string(std::string)> token = {};  // changes the signed token
    std::string expect;
    bool fetches = true;  // whether the check gets as far as the keys
  };
  // The time cases sit on both sides of each limit. Issue times up to 5 s ahead pass, and a life
  // of 65 s passes (kT - 5 to kT + 60) while 66 s does not. "Expires 66 s ahead" lives only 65 s
  // and starts 1 s ahead, so nothing but its distance from now refuses it. "Issued after it
  // expires" has both times within those limits, so only their order is wrong.
  std::vector<Case> cases = {
      {"valid", {"k1", header_of(), claims(kT, kT + 60)}, {}, "ok"},
      {"issued 5 s ahead", {"k1", header_of(), claims(kT + 5, kT + 60)}, {}, "ok"},
      {"issued 6 s ahead", {"k1", header_of(), claims(kT + 6, kT + 60)}, {}, "InvalidClaims"},
      {"expires now", {"k1", header_of(), claims(kT - 10, kT)}, {}, "InvalidClaims"},
      {"expires in 1 s", {"k1", header_of(), claims(kT, kT + 1)}, {}, "ok"},
      {"lives 65 s", {"k1", header_of(), claims(kT - 5, kT + 60)}, {}, "ok"},
      {"lives 66 s", {"k1", header_of(), claims(kT - 6, kT + 60)}, {}, "InvalidClaims"},
      {"expires 66 s ahead", {"k1", header_of(), claims(kT + 1, kT + 66)}, {}, "InvalidClaims"},
      {"issued after it expires", {"k1", header_of(), claims(kT + 3, kT + 2)}, {}, "InvalidClaims"},
      {"8,193 bytes", {"k1", header_of(), claims(kT, kT + 60)}, [](auto) { return std::string(8193, 'a'); },
       "Malformed", false},
      {"empty", {"k1", header_of(), claims(kT, kT + 60)}, [](auto) { return std::string(); }, "Malformed", false},
      {"four segments", {"k1", header_of(), claims(kT, kT + 60)}, [](auto t) { return t + ".AAAA"; }, "Malformed",
       false},
      {"two segments", {"k1", header_of(), claims(kT, kT + 60)}, [](auto t) { return t.substr(0, t.rfind('.')); },
       "Malformed", false},
      {"padded header", {"k1", header_of(), claims(kT, kT + 60)},
       [](auto t) { return with_segment(t, 0, [](auto s) { return s + "="; }); }, "Malformed", false},
      {"padded signature", {"k1", header_of(), claims(kT, kT + 60)},
       [](auto t) { return with_segment(t, 2, [](auto s) { return s + "="; }); }, "Malformed"},
      // A member the header does not name is skipped: a "jku" is never followed (the
      // configured key set still answers), while "crit" names extensions none of which
      // the verifier understands.
      {"jku in the header", {"k1", header([](Json& h) { h["jku"] = "https://elsewhere.example/keys"; }),
                             claims(kT, kT + 60)}, {}, "ok"},
      {"cty in the header", {"k1", header([](Json& h) { h["cty"] = "JWT"; }), claims(kT, kT + 60)}, {}, "ok"},
      {"crit in the header", {"k1", header([](Json& h) { h["crit"] = Json::array({"exp"}); }), claims(kT, kT + 60)},
       {}, "InvalidClaims", false},
      {"typ JWT", {"k1", header([](Json& h) { h["typ"] = "JWT"; }), claims(kT, kT + 60)}, {}, "InvalidClaims",
       false},
      {"no typ", {"k1", header([](Json& h) { h["typ"] = nullptr; }), claims(kT, kT + 60)}, {}, "InvalidClaims",
       false},
      {"alg RS256", {"k1", header([](Json& h) { h["alg"] = "RS256"; }), claims(kT, kT + 60)}, {}, "InvalidClaims",
       false},
      {"alg EdDSA", {"k1", header([](Json& h) { h["alg"] = "EdDSA"; }), claims(kT, kT + 60)}, {}, "InvalidClaims",
       false},
      {"kid of 201 bytes", {"k1", header([](Json& h) { h["kid"] = std::string(201, 'k'); }), claims(kT, kT + 60)},
       {}, "InvalidClaims", false},
      {"kid not in the set", {"k1", header([](Json& h) { h["kid"] = "k9"; }), claims(kT, kT + 60)}, {},
       "UnknownKey"},
      {"signed by another key", {"k2", header_of("k1"), claims(kT, kT + 60)}, {}, "InvalidSignature"},
      {"payload changed after signing", {"k1", header_of(), claims(kT, kT + 60)},
       [](auto t) {
         // The new payload is readable and its expiry is just one second later, so the refusal
         // comes from a signature that no longer covers these bytes.
         return with_segment(t, 1, [](auto) {
           return qiv::testing::base64url_encode(print_json(claims_at(kT, kT + 61)));
         });
       },
       "InvalidSignature"},
      {"aud a list", {"k1", header_of(), claims(kT, kT + 60, [](Json& c) { c["aud"] = Json::array({c["aud"]}); })},
       {}, "Malformed"},
      {"exp negative", {"k1", header_of(), claims(kT, kT + 60, [](Json& c) { c["exp"] = -1; })}, {}, "Malformed"},
      {"exp fractional", {"k1", header_of(), claims(kT, kT + 60, [](Json& c) { c["exp"] = 1.5; })}, {},
       "Malformed"},
      {"no azp", {"k1", header_of(), claims(kT, kT + 60, [](Json& c) { c.erase("azp"); })}, {}, "Malformed"},
      {"nbf ignored", {"k1", header_of(), claims(kT, kT + 60, [](Json& c) { c["nbf"] = kT + 50; })}, {}, "ok"},
      {"another issuer", {"k1", header_of(), claims(kT, kT + 60, [](Json& c) { c["iss"] = "https://x.example"; })},
       {}, "InvalidClaims"},
      {"another audience", {"k1", header_of(), claims(kT, kT + 60, [](Json& c) { c["aud"] = "urn:qiv:runtime:x"; })},
       {}, "InvalidClaims"},
      {"another subject", {"k1", header_of(), claims(kT, kT + 60, [](Json& c) { c["sub"] = "account|other"; })},
       {}, "InvalidClaims"},
      {"another party", {"k1", header_of(), claims(kT, kT + 60, [](Json& c) { c["azp"] = "qiv-android"; })}, {},
       "InvalidClaims"},
      {"two scopes", {"k1", header_of(), claims(kT, kT + 60, [](Json& c) { c["scope"] = "runtime.pair openid"; })},
       {}, "InvalidClaims"},
      {"another route", {"k1", header_of(), claims(kT, kT + 60, [](Json& c) { c["route_id"] = "other"; })}, {},
       "InvalidClaims"},
      {"empty jti", {"k1", header_of(), claims(kT, kT + 60, [](Json& c) { c["jti"] = ""; })}, {}, "InvalidClaims"},
      {"jti of 201 bytes", {"k1", header_of(), claims(kT, kT + 60, [](Json& c) { c["jti"] = std::string(201, 'j'); })},
       {}, "InvalidClaims"},
  };
  std::vector<PairingTokenSpec> specs;
  for (const auto& c : cases) specs.push_back(c.spec);
  // All cases are signed together, because another call to sign would replace the keys that the
  // earlier tokens need. Token i belongs to case i, which the size check guards before the loop
  // indexes both.
  const auto tokens = sign(specs);
  ASSERT_EQ(tokens.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string token = c.token ? c.token(tokens[i]) : tokens[i];
    const std::size_t before = fetches();
    // A verifier shared by the cases would still hold the key set, so later cases would not fetch.
    // It would also refuse the second valid token as already used, since they all carry "jti-1".
    auto result = verifier()->verify(token, kRoute, kOwner);
    EXPECT_EQ(outcome(result), c.expect) << c.name;
    EXPECT_EQ(fetches() - before, c.fetches ? 1u : 0u) << c.name;
    // The result is tested again because a failed EXPECT does not stop the loop, and an error has
    // no claims to read.
    if (c.expect == "ok" && result) {
      EXPECT_EQ(result->sub, kOwner);
      EXPECT_EQ(result->jti, "jti-1");
    }
  }
}

// A JWT carries an ECDSA signature as two plain numbers side by side, 64 bytes when each has 32.
// OpenSSL writes the same numbers in a DER structure. The right key signs the right bytes here, so
// only the encoding is wrong.
TEST_F(PairingVerifierTest, RefusesADerSignature) {
  const auto tokens = sign({{"k1", header_of(), claims_at(kT, kT + 60)}});
  ASSERT_EQ(tokens.size(), 1u);
  qiv::testing::TempDir dir;
  // Everything before the last dot, header and payload with the dot between them, is what a JWT
  // signature covers.
  const std::string input = tokens[0].substr(0, tokens[0].rfind('.'));
  // Each stream is a temporary that closes at the end of its statement, so both files are complete
  // before openssl reads them.
  std::ofstream(dir.path() / "key.pem") << pems.at("k1");
  std::ofstream(dir.path() / "input", std::ios::binary) << input;
  const auto signed_der = qiv::testing::run_program(
      "/usr/bin/openssl", {"dgst", "-sha256", "-sign", (dir.path() / "key.pem").string(), "-out",
                           (dir.path() / "sig.der").string(), (dir.path() / "input").string()});
  ASSERT_EQ(signed_der.exit_code, 0) << signed_der.err;
  std::ifstream in(dir.path() / "sig.der", std::ios::binary);
  // The extra parentheses keep this from being read as a function declaration.
  const std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // DER adds tags and lengths, so the result is longer than the plain 64 bytes; this also rules
  // out an empty or cut-off file as the cause of the refusal.
  ASSERT_GT(der.size(), 64u);
  EXPECT_EQ(outcome(verifier()->verify(input + "." + qiv::testing::base64url_encode(der), kRoute, kOwner)),
            "InvalidSignature");
}

// Keeps one verifier throughout, since the memory of used assertions belongs to it.
TEST_F(PairingVerifierTest, AcceptsAnAssertionOnce) {
  const auto tokens = sign({{"k1", header_of(), claims_at(kT, kT + 30)}});
  auto v = verifier();
  auto first = v->verify(tokens.at(0), kRoute, kOwner);
  ASSERT_EQ(outcome(first), "ok");
  EXPECT_EQ(*first, (VerifiedAssertion{.sub = std::string(kOwner), .jti = "jti-1", .exp = kT + 30}));
  EXPECT_EQ(outcome(v->verify(tokens.at(0), kRoute, kOwner)), "AlreadyUsed");
  // The time is now kT + 31, one second past the expiry. The token is both used and expired, and
  // the expiry is what gets reported.
  clock->advance(31s);
  EXPECT_EQ(outcome(v->verify(tokens.at(0), kRoute, kOwner)), "InvalidClaims");
}

TEST_F(PairingVerifierTest, KeepsTheKeySetFor60Seconds) {
  // The first two tokens expire at kT + 60, the very moment the set is fetched again, so the third
  // needs a window that starts there.
  const auto tokens = sign({{"k1", header_of(), claims_at(kT, kT + 60, "a")},
                            {"k1", header_of(), claims_at(kT, kT + 60, "b")},
                            {"k1", header_of(), claims_at(kT + 60, kT + 120, "c")}});
  auto v = verifier();
  EXPECT_EQ(outcome(v->verify(tokens.at(0), kRoute, kOwner)), "ok");
  EXPECT_EQ(fetches(), 1u);
  // At 59 s the second token has one second left and the cached set still serves, so the count
  // stays at one.
  clock->advance(59s);
  EXPECT_EQ(outcome(v->verify(tokens.at(1), kRoute, kOwner)), "ok");
  EXPECT_EQ(fetches(), 1u);
  // A set exactly 60 s old already counts as stale, so this check fetches again.
  clock->advance(1s);
  EXPECT_EQ(outcome(v->verify(tokens.at(2), kRoute, kOwner)), "ok");
  EXPECT_EQ(fetches(), 2u);
}

TEST_F(PairingVerifierTest, FetchesForUnknownKidsAtMostOnceIn5Seconds) {
  // k1 signs all three tokens and only the kid in the header differs, so UnknownKey comes from the
  // lookup and not from a signature.
  const auto tokens = sign({{"k1", header_of("k1"), claims_at(kT, kT + 60, "a")},
                            {"k1", header_of("k8"), claims_at(kT, kT + 60, "b")},
                            {"k1", header_of("k9"), claims_at(kT, kT + 60, "c")}});
  auto v = verifier();
  EXPECT_EQ(outcome(v->verify(tokens.at(0), kRoute, kOwner)), "ok");
  EXPECT_EQ(fetches(), 1u);
  // The first unknown kid within the fresh minute asks again ...
  EXPECT_EQ(outcome(v->verify(tokens.at(1), kRoute, kOwner)), "UnknownKey");
  // No time has passed since the first fetch, so an ordinary fetch does not start the 5 s wait;
  // only one made for an unknown kid does.
  EXPECT_EQ(fetches(), 2u);
  // ... a second one within 5 s of that does not.
  clock->advance(4s);
  // The kid differs from the one before, yet nothing is fetched: the wait is shared by all unknown
  // kids, so a run of new ones cannot cause a request each.
  EXPECT_EQ(outcome(v->verify(tokens.at(2), kRoute, kOwner)), "UnknownKey");
  EXPECT_EQ(fetches(), 2u);
  // Now exactly 5 s have passed since the last fetch, which is enough to ask again.
  clock->advance(1s);
  EXPECT_EQ(outcome(v->verify(tokens.at(2), kRoute, kOwner)), "UnknownKey");
  EXPECT_EQ(fetches(), 3u);
}

// Timeline: the keys arrive at 0 s, go stale and fail to refresh at 61 s, are not asked for at 65
// s, and are fetched again at 66 s. Tokens "b", "c" and "d" are issued for the later moments
// because "a" expires at 60 s.
TEST_F(PairingVerifierTest, BacksOffWhileTheKeyServerIsDown) {
  const auto tokens = sign({{"k1", header_of("k1"), claims_at(kT, kT + 60, "a")},
                            {"k1", header_of("k1"), claims_at(kT + 61, kT + 120, "b")},
                            {"k1", header_of("k9"), claims_at(kT + 61, kT + 120, "c")},
                            {"k1", header_of("k1"), claims_at(kT + 66, kT + 120, "d")}});
  auto v = verifier();
  EXPECT_EQ(outcome(v->verify(tokens.at(0), kRoute, kOwner)), "ok");
  clock->advance(61s);
  serve([] { return Reply::whole(503, "down"); });
  EXPECT_EQ(outcome(v->verify(tokens.at(1), kRoute, kOwner)), "KeysUnavailable");
  EXPECT_EQ(fetches(), 2u);
  // Within 5 s nothing is asked: the stale set only tells the two apart.
  clock->advance(4s);
  EXPECT_EQ(outcome(v->verify(tokens.at(1), kRoute, kOwner)), "KeysUnavailable");
  // k9 is missing from the stale set and is called unknown, while k1 is in it and so is only
  // unavailable for now.
  EXPECT_EQ(outcome(v->verify(tokens.at(2), kRoute, kOwner)), "UnknownKey");
  EXPECT_EQ(fetches(), 2u);
  // 5 s after the failed fetch the server is asked again, and one good answer restores normal
  // checks.
  clock->advance(1s);
  serve([this] { return Reply::whole(200, print_json(keys)); });
  EXPECT_EQ(outcome(v->verify(tokens.at(3), kRoute, kOwner)), "ok");
  EXPECT_EQ(fetches(), 3u);
}

TEST_F(PairingVerifierTest, ReadsTheKeySetAnswer) {
  // One token serves all cases. Only the key server's answer changes, so a different verdict can
  // come from nothing else.
  const auto tokens = sign({{"k1", header_of("k1"), claims_at(kT, kT + 60)}});
  const Json k1 = keys["keys"][0];
  // The replies below hold this and the key entries by reference, so they can be served only while
  // this test is running.
  auto set_of = [](std::vector<Json> entries) { return print_json(Json{{"keys", entries}}); };
  Json short_x = k1;
  // One byte short of the 32 that the coordinate needs. The whole set is refused, not just this
  // key.
  short_x["x"] = qiv::testing::base64url_encode(std::string(31, 'x'));
  Json rsa_shaped = k1;  // every member a key must have, of another type
  rsa_shaped["kty"] = "RSA";
  rsa_shaped["n"] = "modulus";
  rsa_shaped["e"] = "AQAB";
  // This entry lacks x and y and so fails the whole set, whereas rsa_shaped can be read and is
  // then skipped, leaving no key for the token's kid.
  const Json rsa_only{{"kty", "RSA"}, {"kid", "k1"}, {"n", "modulus"}, {"e", "AQAB"}};
  // Keeps the kid "k1", so serving it beside k1 also shows that a skipped key does not count as a
  // repeated kid. The 65 copies would all be skipped too, yet the set fails, so the limit on keys
  // counts skipped ones.
  Json encryption = k1;
  encryption["use"] = "enc";
  const struct {
    std::string name;
    std::function<Reply()> reply;
    std::string expect;
  } cases[] = {
      {"an RSA key is skipped", [&] { return Reply::whole(200, set_of({rsa_shaped})); }, "UnknownKey"},
      {"a key for encryption is skipped", [&] { return Reply::whole(200, set_of({encryption, k1})); }, "ok"},
      {"a key without x and y fails the set", [&] { return Reply::whole(200, set_of({rsa_only})); },
       "KeysUnavailable"},
      {"a kid twice", [&] { return Reply::whole(200, set_of({k1, k1})); }, "KeysUnavailable"},
      {"x of 31 bytes", [&] { return Reply::whole(200, set_of({short_x})); }, "KeysUnavailable"},
      {"65 keys", [&] { return Reply::whole(200, set_of(std::vector<Json>(65, encryption))); }, "KeysUnavailable"},
      {"503", [&] { return Reply::whole(503, set_of({k1})); }, "KeysUnavailable"},
      {"404", [&] { return Reply::whole(404, set_of({k1})); }, "KeysUnavailable"},
      {"a redirect's body is the set", [&] { return Reply::whole(302, set_of({k1}), {{"Location", "/moved"}}); },
       "ok"},
      {"a redirect's page is no set", [&] { return Reply::whole(302, "<a href=/moved>", {{"Location", "/moved"}}); },
       "KeysUnavailable"},
      {"over 1 MiB", [&] { return Reply::whole(200, set_of({k1}) + std::string(1'048'576, ' ')); },
       "KeysUnavailable"},
      {"over 1 MiB streamed",
       [&] {
         // 16 pieces of 65,536 bytes are exactly 1 MiB, so the 17th takes the body over the limit,
         // to 1,114,112 bytes.
         auto feed = std::make_shared<qiv::testing::StreamFeed>();
         for (int i = 0; i < 17; ++i) feed->send(std::string(65'536, ' '));
         feed->finish();
         return Reply::streamed(feed);
       },
       "KeysUnavailable"},
      {"not JSON", [&] { return Reply::whole(200, "keys"); }, "KeysUnavailable"},
  };
  for (const auto& c : cases) {
    serve(c.reply);
    // A new verifier has to fetch, so no case is answered from an earlier set or held back by an
    // earlier failure.
    EXPECT_EQ(outcome(verifier()->verify(tokens.at(0), kRoute, kOwner)), c.expect) << c.name;
  }
  for (const auto& r : server.requests()) EXPECT_NE(r.path(), "/moved") << "a redirect was followed";
}

TEST_F(PairingVerifierTest, AStopEndsAWaitForTheKeysOrTheirFetch) {
  const auto tokens = sign({{"k1", header_of("k1"), claims_at(kT, kT + 60, "a")},
                            {"k1", header_of("k1"), claims_at(kT, kT + 60, "b")},
                            {"k1", header_of("k1"), claims_at(kT, kT + 60, "c")}});
  // The key server answers its head and then holds the body back.
  auto held = std::make_shared<qiv::testing::StreamFeed>();
  serve([held] { return Reply::streamed(held); });
  auto v = verifier();
  auto first = std::async(std::launch::async, [&] { return v->verify(tokens.at(0), kRoute, kOwner); });
  // The second check may start only once the first one's request has arrived; otherwise it could
  // become the one that fetches.
  ASSERT_TRUE(qiv::testing::eventually([&] { return fetches() == 1; }));

  // A second check meanwhile waits for the keys (or, stopped first, never
  // starts to); its stop ends it without a fetch of its own.
  std::stop_source second_stop;
  auto second = std::async(std::launch::async, [&] { return v->verify(tokens.at(1), kRoute, kOwner, second_stop.get_token()); });
  second_stop.request_stop();
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(outcome(second.get()), "KeysUnavailable");
  EXPECT_EQ(fetches(), 1u);

  // The first check still gets its keys, so the stop of the second one did not disturb the fetch
  // it was waiting for.
  held->send(print_json(keys));
  held->finish();
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(outcome(first.get()), "ok");

  // A stop during the fetch itself ends it too.
  clock->advance(61s);
  // The clock has moved 61 s, so the cached set is stale and the third check must fetch. Its token
  // has expired by now as well, but the keys are needed before the claims are judged, so the
  // result is still KeysUnavailable.
  auto stalled = std::make_shared<qiv::testing::StreamFeed>();
  serve([stalled] { return Reply::streamed(stalled); });
  std::stop_source stop;
  auto third = std::async(std::launch::async, [&] { return v->verify(tokens.at(2), kRoute, kOwner, stop.get_token()); });
  // Waits for the request to arrive, so that the stop falls within the fetch and not before it.
  ASSERT_TRUE(qiv::testing::eventually([&] { return fetches() == 2; }));
  stop.request_stop();
  ASSERT_EQ(third.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(outcome(third.get()), "KeysUnavailable");
  stalled->finish();
}

// Needs no key server, because create judges the two texts alone. A default port written out
// equals one left out, so ":443" matches, while any other difference in host or port makes a
// second origin. Plain http passes only for a loopback host.
TEST(PairingVerifierSettings, NeedsOneOriginOverHttpsOrLoopback) {
  const struct {
    std::string issuer;
    std::string jwks;
    bool accepted;
  } cases[] = {
      {"https://accounts.example", "https://accounts.example/v1/runtime-pairing/jwks", true},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/v1/runtime-pairing/jwks", true},
      {"http://localhost:8080", "http://localhost:8080/jwks", true},
      {"https://accounts.example:443", "https://accounts.example/jwks", true},
      {"https://accounts.example ", "https://accounts.example/jwks", false},
      {"http://accounts.example", "http://accounts.example/jwks", false},
      {"https://accounts.example", "https://keys.example/jwks", false},
      {"https://accounts.example", "https://accounts.example:8443/jwks", false},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8081/jwks", false},
      {"https://accounts.example", "https://accounts.example/jwks?v=1", false},
      {"https://accounts.example", "https://accounts.example/jwks#keys", false},
      {"https://user@accounts.example", "https://accounts.example/jwks", false},
      {"https://accounts.example", "ftp://accounts.example/jwks", false},
      {"accounts.example", "https://accounts.example/jwks", false},
  };
  for (const auto& c : cases) {
    auto made = PairingVerifier::create(c.issuer, c.jwks);
    EXPECT_EQ(made.has_value(), c.accepted) << c.issuer << " " << c.jwks;
    if (!made) {
      // A refusal has the same reason whichever of the two settings is wrong.
      EXPECT_EQ(made.error(), PairingError::NotConfigured);
    }
  }
}

}  // namespace
}  // namespace qiv::account
