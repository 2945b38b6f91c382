// Pairing by address and code against a loopback server that speaks the
// other runtime's /session: the address table, the sign-in request, the
// answers that refuse, the cookie, and no redirect followed.
#include "qiv/ui/places/computers/pairing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qiv/testing/fake_http_server.hpp"
#include "qiv/testing/ssh_test_server.hpp"
#include "qiv/ui/places/computers/computers_test_support.hpp"

namespace qiv::ui {
namespace {

using qiv::testing::FakeHttpServer;
using qiv::testing::RecordedRequest;
using qiv::testing::Reply;

// The same sentence as in pairing.cpp, written out again so that a change of wording there shows
// up here.
constexpr std::string_view kCodeRefused =
    "That code did not work. Make a new one there: Settings \u203a Devices \u203a Add a device.";

// ComputersFixture is a base class, so its store, secrets, links and hub exist before the members
// below are made. The computers member depends on that, since its initializer calls open().
class Pairing : public ::testing::Test, protected testing::ComputersFixture {
 protected:
  // The pairing's name, or its refusal by the words it is shown with.
  std::expected<std::string, std::string> pair(std::string_view target, std::string_view code = "123456") {
    // Reduces the error to its shown words, so a whole outcome can be compared with one EXPECT_EQ.
    auto paired = computer_pair_by_address(*computers, target, code);
    if (!paired) return std::unexpected(paired.error().full_text());
    return std::move(*paired);
  }
  // The server's address without a trailing slash.
  std::string address() const { return "http://127.0.0.1:" + std::to_string(server.port()); }

  FakeHttpServer server;
  std::shared_ptr<Computers> computers = open();
};

TEST_F(Pairing, TheAddressTable) {
  const struct {
    std::string target;
    std::string refusal;
  } rows[] = {
      {"box", "Type the whole address, starting with https://"},
      {"127.0.0.1:7000", "Type the whole address, starting with https://"},
      {"", "Type the whole address, starting with https://"},
      {"box.lan:7000", "The address must start with https:// (the code and the session travel over it)"},
      {"http://192.168.1.5:7000", "The address must start with https:// (the code and the session travel over it)"},
      {"http://box.lan", "The address must start with https:// (the code and the session travel over it)"},
      {"ftp://box.lan", "The address must start with https:// (the code and the session travel over it)"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(pair(row.target), std::unexpected(row.refusal)) << row.target;
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(computers->list(), Json::array()) << "a refused address keeps nothing";

  // Accepted, and then not answering: https with a port, and http to each
  // loopback name.
  const std::string closed = std::to_string(qiv::testing::free_loopback_port());
  // Being told that nothing answers shows that the address check let the address through. The
  // spaces and the three slashes are gone from the sentence, which quotes the trimmed address.
  for (const std::string scheme_host : {"https://127.0.0.1", "http://localhost", "http://127.0.0.1", "http://[::1]"}) {
    EXPECT_EQ(pair(" " + scheme_host + ":" + closed + "/// "),
              std::unexpected(scheme_host + ":" + closed + " is not answering. Check the address and that QIV runs there."));
  }
}

TEST_F(Pairing, ASignedInCodeKeepsTheComputerUnderItsHost) {
  // The first two cookies must be passed over: dark has no prefix, and qiv_notours begins with
  // qiv_ and not qivs_. The third gives qivs_the-token once its attributes are cut off.
  server.on("POST", "/session", [](const RecordedRequest&) {
    return Reply::whole(200, R"({"ok":true})",
                        {{"Set-Cookie", "theme=dark; Path=/"},
                         {"Set-Cookie", "other=qiv_notours"},
                         {"Set-Cookie", "qiv-session-1=qivs_the-token; Path=/; HttpOnly"}});
  });
  // The code loses its outer spaces only, so the space inside 12 34 is sent as typed.
  auto name = pair(address() + "/", "  12 34 ");
  ASSERT_EQ(name, "127.0.0.1");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The address was given with a trailing slash, and the path must still not become //session.
  EXPECT_EQ(requests[0].target, "/session");
  EXPECT_EQ(requests[0].header("origin"), address()) << "the port, which is not the scheme's";
  EXPECT_EQ(requests[0].body, R"({"code":"12 34","name":"QIV"})");
  // The key carries the host without the port, although the address kept in the record has one.
  EXPECT_EQ(secrets->items.at("computer:127.0.0.1"), "qivs_the-token");
  auto link = links->get("127.0.0.1");
  ASSERT_TRUE(link) << link.error();
  EXPECT_EQ((*link)->url(), address());
  const Json list = computers->list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["target"], address());
  EXPECT_EQ(list[0]["address"], true);
}

// The host is read as the URL reader writes it: a loopback name typed in
// capitals is still loopback, and the computer is kept under the host in
// lower case, the same computer however it was typed.
TEST_F(Pairing, AHostTypedInCapitalsIsTheSameLowerCaseHost) {
  server.on("POST", "/session", [](const RecordedRequest&) {
    return Reply::whole(200, "", {{"Set-Cookie", "s=qivs_capitals"}});
  });
  // Plain http passes only for a loopback host, so this address would be refused if the host were
  // compared as typed.
  const std::string typed = "http://LocalHost:" + std::to_string(server.port());
  EXPECT_EQ(pair(typed), "localhost");
  EXPECT_EQ(secrets->items.at("computer:localhost"), "qivs_capitals");
  ASSERT_EQ(server.requests().size(), 1u);
  // Origin is built from the lower-case host, while the kept target below stays as typed.
  EXPECT_EQ(server.requests()[0].header("origin"), "http://localhost:" + std::to_string(server.port()));
  const Json list = computers->list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "localhost");
  EXPECT_EQ(list[0]["target"], typed) << "the address is kept as it was typed";
}

TEST_F(Pairing, EveryAnswerOutside2xxIsACodeThatDidNotWorkAndNoRedirectIsFollowed) {
  FakeHttpServer elsewhere;
  // This server would hand out a usable token, so following the redirect would turn the expected
  // refusal into a success as well as leave a request here.
  elsewhere.on("POST", "/session", [](const RecordedRequest&) {
    return Reply::whole(200, "", {{"Set-Cookie", "s=qivs_stolen"}});
  });
  // The 307 is the telling case: a client that follows it repeats the POST with its body, which
  // holds the code.
  for (unsigned status : {401u, 403u, 500u, 307u}) {
    server.on("POST", "/session", [&, status](const RecordedRequest&) {
      return Reply::whole(status, "no", {{"Location", elsewhere.url("/session")}});
    });
    EXPECT_EQ(pair(address()), std::unexpected(std::string(kCodeRefused))) << status;
  }
  EXPECT_TRUE(elsewhere.requests().empty()) << "the code never went to the redirect's address";
  EXPECT_EQ(computers->list(), Json::array());
}

TEST_F(Pairing, AnAnswerWithoutASessionCookie) {
  // Each cookie fails in its own way: the first has no equals sign, the second has the value qivs
  // without the underscore, and the third has its token after the semicolon.
  server.on("POST", "/session", [](const RecordedRequest&) {
    return Reply::whole(200, "", {{"Set-Cookie", "qivs_no_equals_sign"}, {"Set-Cookie", "a=qivs"}, {"Set-Cookie", "b=x; c=qivs_attr"}});
  });
  // This sentence quotes the address in standard form. The typed slash was trimmed away, and the
  // empty path is written as a slash again.
  EXPECT_EQ(pair(address() + "/"),
            std::unexpected(address() + "/ did not sign this computer in. Is QIV there?"));
  EXPECT_TRUE(secrets->items.empty());

  // 204 counts as success too, as does any status from 200 to 299.
  server.on("POST", "/session", [](const RecordedRequest&) { return Reply::whole(204, "", {{"Set-Cookie", "s=qivs_"}}); });
  EXPECT_EQ(pair(address()), "127.0.0.1") << "a value of exactly qivs_ is a token";
  EXPECT_EQ(secrets->items.at("computer:127.0.0.1"), "qivs_");
}

TEST_F(Pairing, AStoppedCallKeepsNothing) {
  // The server is ready to sign in, so it is the stop alone that keeps the computer from being
  // added.
  server.on("POST", "/session", [](const RecordedRequest&) { return Reply::whole(200, "", {{"Set-Cookie", "s=qivs_t"}}); });
  std::stop_source stopped;
  // The stop is requested before the call, so the outcome does not depend on timing.
  stopped.request_stop();
  EXPECT_EQ(computer_pair_by_address(*computers, address(), "1", stopped.get_token()),
            std::unexpected(address() + " is not answering. Check the address and that QIV runs there."));
  EXPECT_EQ(computers->list(), Json::array());
}

}  // namespace
}  // namespace qiv::ui
