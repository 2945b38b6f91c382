// The built program served with the four hosted pairing variables: the
// device interface offers account pairing and its route checks assertions,
// and a paired phone reads the models of the route its hello names.
#include <gtest/gtest.h>

#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/access/access_file.hpp"
#include "qiv/ui/serve/program_test_support.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;

// The token and the pairing code are written to the access file before the program starts on the
// same home. Its answers to them later show that it reads the saved store.
TEST(ServedAccountPairing, TheProgramOffersItAndRefusesABadAssertion) {
  qiv::testing::TempDir home;
  std::filesystem::create_directories(home.path() / "store");
  AccessFile access(home.path() / "store" / "access.json");
  const std::string token = access.create_token("desk").value();
  const std::string code =
      access.create_pairing_code("Desk", 600s, 3600s, std::nullopt, CredentialScope::external_client).value();
  // Names under .invalid are reserved and never resolve, so no key set can be fetched here. A 401
  // below therefore has to come from the assertion's own form.
  const served::Env env = {{"QIV_ACCOUNT_OWNER_SUBJECT", "account|owner-1"},
                           {"QIV_ACCOUNT_ROUTE_ID", "0b5c7a2e-3f1d-4c8e-9a6b-2d4e6f8a0c1e"},
                           {"QIV_ACCOUNT_PAIRING_ISSUER", "https://accounts.invalid"},
                           {"QIV_ACCOUNT_PAIRING_JWKS_URL", "https://accounts.invalid/v1/runtime-pairing/jwks"}};
  // With --tokens the program admits callers by access.json. Without it, only a token made at
  // start would sign in, and the desk token would be refused.
  served::Program program = served::start(home.path(), "1", env, "mock:demo", {"--tokens"});
  // Ended however the test ends.
  struct Ender {
    served::Program& p;
    // A failed ASSERT returns from the test early, and this destructor still runs. SIGKILL cannot
    // be caught, so the wait that reaps the child does not depend on a clean shutdown.
    ~Ender() {
      ::kill(p.pid, SIGKILL);
      ::waitpid(p.pid, nullptr, 0);
      ::close(p.out);
      ::close(p.err);
    }
  } ender{program};
  const std::string line = served::Program::read_line(program.out, 60s);
  const std::string prefix = "http://127.0.0.1:";
  ASSERT_TRUE(line.starts_with(prefix)) << line << served::Program::read_line(program.err, 1s);
  // stoi stops at the first character that is not a digit, so whatever follows the port is
  // ignored: "49152/x" gives 49152.
  const auto port = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // Each call opens its own connection, so no answer depends on what an earlier request left
  // behind on the socket.
  auto exchange = [&](const std::string& bytes) {
    testing::RawClient client(port);
    client.send(bytes);
    return client.read_answer();
  };

  const std::string hello =
      exchange("GET /client/v1/hello HTTP/1.1\r\n" + host + "Authorization: Bearer " + token + "\r\n\r\n");
  ASSERT_EQ(testing::status_of(hello), "200 OK") << hello;
  const Json said = parse_json(testing::body_of(hello)).value();
  EXPECT_NE(std::ranges::find(said["capabilities"], Json("account.pair")), said["capabilities"].end()) << said;
  EXPECT_EQ(said["routeId"], "0b5c7a2e-3f1d-4c8e-9a6b-2d4e6f8a0c1e");

  // Not an assertion: refused before any key is fetched.
  const std::string body =
      R"({"routeId":"0b5c7a2e-3f1d-4c8e-9a6b-2d4e6f8a0c1e","deviceName":"Phone","installationId":"i1"})";
  // The declared length is the body's size in bytes, and the JSON follows the blank line directly.
  const std::string paired = exchange("POST /client/v1/account-pair HTTP/1.1\r\n" + host +
                                      "Authorization: Bearer not-an-assertion\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(testing::status_of(paired), "401 Unauthorized") << paired;
  EXPECT_EQ(testing::body_of(paired),
            R"({"code":"account_pairing_refused","display":"This account cannot connect to this computer."})");

  const std::string phone = served::pair_phone("http://127.0.0.1:" + std::to_string(port), code);
  ASSERT_FALSE(phone.empty());
  const std::string models =
      exchange("GET /client/v1/models HTTP/1.1\r\n" + host + "Authorization: Bearer " + phone + "\r\n\r\n");
  ASSERT_EQ(testing::status_of(models), "200 OK") << models;
  const Json view = parse_json(testing::body_of(models)).value();
  // The phone compares this id with the one from hello to know that both answers speak of the same
  // route.
  EXPECT_EQ(view["routeId"], said["routeId"]) << view;
  EXPECT_TRUE(view["providers"].is_array()) << view;
}

}  // namespace
}  // namespace qiv::ui
