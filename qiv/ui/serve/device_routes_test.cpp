/*
 * Checks the device routes from two sides: full HTTP exchanges with a host served in the test, and
 * direct calls to device_gates and rfc3339_ms. The served tests choose between saved credentials
 * and a one-time token when they start the host, then send raw requests and compare status lines
 * and JSON bodies. They also reach behind the server into the access store and the project routes,
 * both to set up state and to see what a request changed. Derived device values are compared with
 * digests from the system's sha256sum, so the expectation doesn't rest on the code under test.
 */
#include "qiv/ui/serve/device_routes.hpp"

#include <gtest/gtest.h>

#include "qiv/testing/subprocess.hpp"
#include "qiv/ui/resources/services.hpp"
#include "qiv/ui/serve/serve_test_support.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;
using testing::body_of;
using testing::status_of;

// sha256sum of the text, with "\0" written as a zero byte by printf.
std::string device_routes_sha256sum_of(const std::string& printf_format, const std::string& arg) {
  // With sh -c, the arguments after the script become $0 and $1, so the format and the credential
  // reach printf as data and the shell doesn't parse them. sha256sum prints the digest followed by
  // a file name column; the first 64 characters are the hex digest alone.
  auto r = qiv::testing::run_program("/bin/sh", {"-c", "printf \"$0\" \"$1\" | sha256sum", printf_format, arg});
  return r.out.substr(0, 64);
}

// Each test calls start before its first request, because request needs the served host. The store
// is the one serve_access returned, so a test can create codes, look up credentials or revoke them
// without going through HTTP.
class DeviceRoutesTest : public ::testing::Test, protected testing::ServedHost {
 protected:
  std::shared_ptr<AccessFile> store;
  void start(bool saved) {
    open();
    store = serve_access(saved);
  }
  // Each line in headers must end with its own CRLF, since Content-Length follows directly. The
  // length is sent even for an empty body, as "Content-Length: 0".
  std::string request(std::string method, std::string path, std::string headers = {}, std::string body = {}) {
    return exchange(method + " " + path + " HTTP/1.1\r\n" + host_line() + headers +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
};

TEST_F(DeviceRoutesTest, BootstrapAndHelloUnderTheOneTimeToken) {
  start(false);
  EXPECT_EQ(body_of(request("GET", "/client/bootstrap")),
            "{\"protocols\":[{\"major\":1,\"latestMinor\":11}],\"runtimeVersion\":\"0.21.0\",\"updateUrl\":\"" +
                std::string(kClientUpdateUrl) + "\"}");
  const std::string hello =
      request("GET", "/client/v1/hello", "Authorization: Bearer " + server->access_mode().one_time_token + "\r\n");
  EXPECT_EQ(status_of(hello), "401 Unauthorized");
  EXPECT_EQ(body_of(hello),
            "{\"code\":\"signed_out\",\"display\":\"This device is no longer connected. Pair it again.\"}");
  // The body "{}" has none of the pairing fields, yet the answer is pairing_unavailable and not
  // invalid_request: without saved access, what the body holds makes no difference here.
  EXPECT_EQ(body_of(request("POST", "/client/v1/pair", {}, "{}")),
            "{\"code\":\"pairing_unavailable\",\"display\":\"This computer is not available for device pairing.\"}");
  EXPECT_EQ(status_of(request("POST", "/client/v1/account-pair", {}, "{}")), "404 Not Found");
  // An unknown path gives 404 to GET but 405 to POST, so the status alone shows which fallback
  // answered.
  EXPECT_EQ(status_of(request("GET", "/client/v1/nothing")), "404 Not Found");
  EXPECT_EQ(status_of(request("POST", "/client/v1/nothing")), "405 Method Not Allowed");
  // Under the one-time token no bearer is a device's.
  EXPECT_EQ(status_of(request("GET", "/client/v1/chats/abc")), "401 Unauthorized");
  // Sign-out uses the same signed_out code as the hello, but its display text leaves out "Pair it
  // again."
  const std::string out = request("DELETE", "/client/v1/session",
                                  "Authorization: Bearer " + server->access_mode().one_time_token + "\r\n");
  EXPECT_EQ(status_of(out), "401 Unauthorized");
  EXPECT_EQ(body_of(out), "{\"code\":\"signed_out\",\"display\":\"This device is no longer connected.\"}");
}

// A device signs itself out: the Terminals it watched end, its credential
// goes, and the same request again finds no device.
TEST_F(DeviceRoutesTest, ADeviceSignsItselfOutOnce) {
  start(true);
  // Pairs straight through the store, so the test depends on sign-out alone and not on the pairing
  // route as well.
  auto pair = [&](const std::string& name) {
    const auto code = store->create_pairing_code("Desk", 600s, 3600s, std::nullopt, CredentialScope::external_client);
    return store->redeem_pairing_code_told(code.value(), name, true).value().issued.value().token;
  };
  const std::string phone = pair("Pixel");
  const std::string tablet = pair("Tab");
  auto& routes = resource_services(*host).routes;
  // Plants one Terminal route per device, owned by that device's key. The tablet's route is the
  // control: sign-out must remove by owner, so "phones" goes and "tablets" stays.
  for (const auto& [id, credential] : {std::pair{"phones", phone}, std::pair{"tablets", tablet}}) {
    ProjectRoute r;
    r.runtime = host->runtime_id();
    r.generation = "g1";
    r.client_owner = device_key_of(credential);
    routes.lock()->emplace(id, std::move(r));
  }
  const std::string bearer = "Authorization: Bearer " + phone + "\r\n";
  const std::string out = request("DELETE", "/client/v1/session", bearer);
  EXPECT_EQ(status_of(out), "204 No Content") << out;
  EXPECT_EQ(body_of(out), "");
  EXPECT_FALSE(store->lookup(phone));
  EXPECT_FALSE(routes.lock()->contains("phones"));
  EXPECT_TRUE(routes.lock()->contains("tablets"));
  EXPECT_EQ(status_of(request("GET", "/client/v1/hello", bearer)), "401 Unauthorized");
  const std::string again = request("DELETE", "/client/v1/session", bearer);
  EXPECT_EQ(status_of(again), "401 Unauthorized");
  EXPECT_EQ(body_of(again), "{\"code\":\"signed_out\",\"display\":\"This device is no longer connected.\"}");
  EXPECT_EQ(status_of(request("GET", "/client/v1/hello", "Authorization: Bearer " + tablet + "\r\n")), "200 OK");
}

TEST_F(DeviceRoutesTest, ACodePairsOnceAndTheAnswerDerivesFromTheCredential) {
  start(true);
  const std::string code =
      store->create_pairing_code("Phone", 600s, 3600s, std::nullopt, CredentialScope::external_client).value();
  const std::string owner_code =
      store->create_pairing_code("Desk", 600s, 3600s, std::nullopt, CredentialScope::owner).value();
  struct Case {
    std::string body;
    std::string status;
    std::string code;
  };
  // Two of the malformed bodies carry the live code, one lacking installationNonce and one naming
  // "code" twice. The same code still pairs further down, so a 400 must not use it up. The last
  // body is well formed but its code has owner scope, which this route refuses with 401.
  for (const auto& c : std::vector<Case>{
           {"not json", "400 Bad Request", "invalid_request"},
           {"{\"code\":\"" + code + "\",\"deviceName\":\"p\"}", "400 Bad Request", "invalid_request"},
           {"{\"code\":\"" + code + "\",\"code\":\"x\",\"deviceName\":\"p\",\"installationNonce\":\"n\"}",
            "400 Bad Request", "invalid_request"},
           {"{\"code\":\"" + owner_code + "\",\"deviceName\":\"p\",\"installationNonce\":\"n\"}", "401 Unauthorized",
            "pairing_code"},
       }) {
    const std::string answer = request("POST", "/client/v1/pair", {}, c.body);
    EXPECT_EQ(status_of(answer), c.status) << c.body;
    EXPECT_EQ(parse_json(body_of(answer)).value()["code"], c.code) << c.body;
  }
  // The fields may also come as an array, by position: code, device name, installation nonce.
  const std::string paired =
      request("POST", "/client/v1/pair", {}, "[\"" + code + "\",\"Pixel\",\"nonce\"]");
  ASSERT_EQ(status_of(paired), "200 OK") << paired;
  const Json answer = parse_json(body_of(paired)).value();
  const std::string credential = answer["credential"];
  EXPECT_TRUE(credential.starts_with("qivs_"));
  EXPECT_EQ(answer["deviceId"], device_routes_sha256sum_of("%s", credential));
  // The doubled backslash leaves \0 for printf to turn into a zero byte. The % after it ends the
  // octal escape, so no character of the credential can be taken into it.
  EXPECT_EQ(answer["mutationEpoch"], device_routes_sha256sum_of("qiv-native-mutation-epoch\\0%s", credential));
  // The counter travels as decimal text, not as a JSON number.
  EXPECT_EQ(answer["nextMutationCounter"], "1");
  EXPECT_TRUE(answer["expiresAt"].get<std::string>().ends_with("Z"));
  // The stored name joins the code's own name and the name the device sent.
  EXPECT_EQ(store->lookup(credential)->name, "Phone \u203a Pixel");
  EXPECT_EQ(status_of(request("POST", "/client/v1/pair", {}, "[\"" + code + "\",\"Pixel\",\"nonce\"]")),
            "401 Unauthorized");

  // The credential passes the token gate; the hello reports its epoch.
  const std::string hello = request("GET", "/client/v1/hello", "Authorization: Bearer " + credential + "\r\n");
  ASSERT_EQ(status_of(hello), "200 OK");
  const Json h = parse_json(body_of(hello)).value();
  EXPECT_EQ(h["mutationEpoch"], answer["mutationEpoch"]);
  EXPECT_EQ(h["nextMutationCounter"], "1");
  EXPECT_EQ(h["capabilities"].size(), 10u);
  EXPECT_FALSE(h.contains("routeId"));
  // The browser carriers do not count for the gates.
  EXPECT_EQ(status_of(request("GET", "/client/v1/hello", "x-qiv-token: " + credential + "\r\n")), "401 Unauthorized");
  // Revoking in the store takes effect on the very next request; the server needs no restart.
  ASSERT_TRUE(store->revoke_secret(credential).value());
  EXPECT_EQ(status_of(request("GET", "/client/v1/hello", "Authorization: Bearer " + credential + "\r\n")),
            "401 Unauthorized");
}

// The installation a pairing client names is its own to choose: misses
// count whoever sends them, and no miss before the fifth rewrites the file.
TEST_F(DeviceRoutesTest, CodeShapedMissesFromAnyInstallationVoidTheCodes) {
  start(true);
  const std::string code =
      store->create_pairing_code("Phone", 600s, 3600s, std::nullopt, CredentialScope::external_client).value();
  const std::filesystem::path file = dir / "home" / "access.json";
  // Adds a marker key just after the opening brace. While the marker can still be read back, the
  // server hasn't rewritten the file from its own data.
  std::string text = qiv::testing::read_file(file);
  text.insert(1, "\"unsaved\": true,");
  dir.write("home/access.json", text);
  auto pair = [&](const std::string& nonce, const std::string& presented) {
    return status_of(request("POST", "/client/v1/pair", {}, "[\"" + presented + "\",\"Pixel\",\"" + nonce + "\"]"));
  };
  // Four misses, each under a different nonce, leave the marker in place. The loop below brings
  // the count to six, past the fifth, after which even the genuine code gets 401. Had misses been
  // counted per nonce, each would have stood at one and the code would still pair.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pair("guess " + std::to_string(i), "ZZZZ-ZZZZ"), "401 Unauthorized") << i;
  EXPECT_NE(qiv::testing::read_file(file).find("unsaved"), std::string::npos);
  for (int i = 4; i < 6; ++i) EXPECT_EQ(pair("guess " + std::to_string(i), "ZZZZ-ZZZZ"), "401 Unauthorized") << i;
  EXPECT_EQ(pair("owner's phone", code), "401 Unauthorized");
}

TEST(DeviceGates, TokenDeviceAndPush) {
  qiv::testing::TempDir dir;
  auto store = std::make_shared<AccessFile>(dir / "access.json");
  const std::string owner = store->create_token("desk").value();
  const auto code = store->create_pairing_code("p", 600s, 600s, std::nullopt, CredentialScope::external_client).value();
  const std::string device = store->redeem_pairing_code_told(code, "x", true).value().issued.value().token;
  const AccessMode saved = AccessMode::with_store(store);
  // Builds a request with nothing but the authorization header, so the gates are tried without a
  // server.
  auto gates = [&](std::string auth, const AccessMode& mode, bool pairing) {
    HttpRequest r;
    r.headers = {{"authorization", auth}};
    return device_gates(r, mode, pairing);
  };
  // The owner's token is live but belongs to no external client. Push stays closed although
  // account pairing is on, because it needs the device gate too.
  auto g = gates("Bearer " + owner, saved, true);
  EXPECT_TRUE(g.token);
  EXPECT_FALSE(g.device);
  EXPECT_FALSE(g.push);
  // The reverse case: a paired device with account pairing off. Only when both hold, as in the
  // next check, does push open.
  g = gates("Bearer " + device, saved, false);
  EXPECT_TRUE(g.token && g.device && !g.push);
  EXPECT_TRUE(gates("Bearer " + device, saved, true).push);
  // The scheme is matched by case, so "bearer" yields no credential even with a live token behind
  // it.
  EXPECT_FALSE(gates("bearer " + device, saved, true).token);
  EXPECT_FALSE(gates("Bearer ", saved, true).token);
  const AccessMode one_time = AccessMode::with_one_time_token();
  EXPECT_FALSE(gates("Bearer " + one_time.one_time_token, one_time, true).token);
}

// The fraction keeps leading zeros and drops trailing ones: 500 ms becomes ".5" and 12 ms becomes
// ".012".
TEST(Rfc3339, FractionOnlyWhenNotZero) {
  EXPECT_EQ(rfc3339_ms(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339_ms(1'700'000'000'000), "2023-11-14T22:13:20Z");
  EXPECT_EQ(rfc3339_ms(1'700'000'000'500), "2023-11-14T22:13:20.5Z");
  EXPECT_EQ(rfc3339_ms(1'700'000'000'012), "2023-11-14T22:13:20.012Z");
}

}  // namespace
}  // namespace qiv::ui
