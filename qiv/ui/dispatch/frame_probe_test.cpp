// The frame check against loopback servers, with the product's address
// policy and with one that lets the test server through.
#include "qiv/ui/dispatch/frame_probe.hpp"

#include <gtest/gtest.h>

#include "qiv/testing/fake_http_server.hpp"
#include "qiv/tools/web/web_test_support.hpp"

namespace qiv::ui {
namespace {

using qiv::testing::FakeHttpServer;
using qiv::testing::HttpField;
using qiv::testing::Reply;
using tools::web::testing::FakeNames;

// Each test gets its own server with one path per header case. The probe reaches it only through
// allowing_server(); FrameProbeConfig's defaults refuse loopback addresses.
class FrameProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto page = [this](std::vector<HttpField> headers) {
      // The inner lambda copies the headers, because the server calls it long after page() and its
      // argument are gone.
      return [headers](const auto&) { return Reply::whole(200, "<html></html>", headers); };
    };
    server.on("GET", "/deny", page({{"X-Frame-Options", "DENY"}}));
    // The lower-case name, mixed-case value and outer spaces check that matching ignores case and
    // that the reason carries the trimmed value with its own capitals.
    server.on("GET", "/same", page({{"x-frame-options", " SameOrigin "}}));
    server.on("GET", "/allow-from", page({{"X-Frame-Options", "ALLOW-FROM https://a.example"}}));
    server.on("GET", "/none", page({{"Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'"}}));
    server.on("GET", "/star", page({{"Content-Security-Policy", "frame-ancestors *"}}));
    server.on("GET", "/other-csp", page({{"Content-Security-Policy", "default-src 'self'"}}));
    server.on("GET", "/plain", page({}));
    // Points at the refusing page, so following the redirect would turn the expected framable
    // answer into a refusal.
    server.on("GET", "/moved", [this](const auto&) {
      return Reply::whole(302, "", {{"Location", server.url("/deny")}});
    });
  }

  // The server under a name, through the policy that lets its port through.
  FrameProbeConfig allowing_server() {
    // Set before names.resolver() is taken, so the name is known by the time the probe asks for
    // it.
    names.first["frames.example"] = {"127.0.0.1"};
    FrameProbeConfig config;
    config.resolver = names.resolver();
    config.refuses = tools::web::testing::fixture_policy({server.port()});
    return config;
  }
  std::string named(const std::string& path) const {
    return "http://frames.example:" + std::to_string(server.port()) + path;
  }

  FakeNames names;

  FakeHttpServer server;
};

// Runs every path through the probe and compares the printed JSON as text, so key order and
// spacing count too. "/missing" has no handler, which covers an address the server has no page
// for.
TEST_F(FrameProbe, TheRefusingHeadersGiveTheirReasonAndEveryOtherPageIsFramable) {
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"/deny", R"({"framable":false,"reason":"X-Frame-Options: DENY"})"},
      {"/same", R"({"framable":false,"reason":"X-Frame-Options: SameOrigin"})"},
      {"/none", R"({"framable":false,"reason":"Content-Security-Policy: default-src 'self'; frame-ancestors 'none'"})"},
      {"/allow-from", R"({"framable":true})"},
      {"/star", R"({"framable":true})"},
      {"/other-csp", R"({"framable":true})"},
      {"/plain", R"({"framable":true})"},
      {"/missing", R"({"framable":true})"},
      {"/moved", R"({"framable":true})"},  // the redirect is not followed to the refusing page
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(print_json(frame_probe(named(c.path), allowing_server(), {})), c.want);
  }
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  // The first request belongs to "/deny", the first case.
  EXPECT_EQ(requests.front().header("accept"), "text/html,*/*");
  // Nine cases must leave nine requests; following "/moved" to "/deny" would make a tenth.
  EXPECT_EQ(requests.size(), std::size(cases)) << "one request each, no redirect followed";
}

// A framable answer alone proves little, since failures give it too. The URLs that carry the
// server's port therefore ask for "/deny", which would refuse if reached, and the empty request
// log shows that no connection got through.
TEST_F(FrameProbe, AddressesThatAreNotFetchedAreFramableWithNoConnection) {
  const std::string port = std::to_string(server.port());
  // The first four end at the parse and scheme check, before a client is built. The other four are
  // valid http addresses and are left to the default address policy.
  const std::vector<std::string> urls{"file:///etc/passwd",
                                      "no address at all",
                                      "",
                                      "ftp://127.0.0.1:" + port + "/deny",
                                      "http://127.0.0.1:" + port + "/deny",
                                      "http://10.0.0.1:" + port + "/deny",
                                      "http://[::ffff:127.0.0.1]:" + port + "/deny",
                                      "http://0.0.0.0:" + port + "/deny"};
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    EXPECT_EQ(print_json(frame_probe(url, FrameProbeConfig{}, {})), R"({"framable":true})");
  }
  EXPECT_TRUE(server.requests().empty()) << "the product policy reaches nothing here";
}

// Covers the step between looking a name up and connecting: each address must be judged in its
// real meaning, and the address judged must be the one used.
TEST_F(FrameProbe, NamesAreResolvedOnceAndOnlyCheckedAddressesAreReached) {
  const std::string port = std::to_string(server.port());
  // Names that stand for this machine in its other spellings, and one that
  // answers an allowed address first and this machine afterwards.
  FakeNames names;
  names.first["mapped.test"] = {"::ffff:127.0.0.1"};
  names.first["any.test"] = {"0.0.0.0"};
  // The NAT64 form carries an IPv4 address in its last 32 bits: 7f00:1 is 127.0.0.1.
  names.first["nat64.test"] = {"64:ff9b::7f00:1"};
  names.first["shared.test"] = {"100.64.0.1"};
  names.first["rebind.test"] = {"127.0.0.2"};
  names.later["rebind.test"] = {"127.0.0.1"};
  FrameProbeConfig config;
  config.resolver = names.resolver();
  config.refuses = [](const tools::web::IpAddress& address, std::uint16_t) {
    return !(address == *tools::web::IpAddress::parse("127.0.0.2")) && tools::web::ip_is_private(address);
  };
  config.deadline = std::chrono::milliseconds(3000);
  for (const char* host : {"mapped.test", "any.test", "nat64.test", "shared.test", "rebind.test"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(print_json(frame_probe(std::string("http://") + host + ":" + port + "/deny", config, {})),
              R"({"framable":true})");
  }
  EXPECT_TRUE(server.requests().empty()) << "the loopback server was reached";
  // One lookup for the whole probe; a second would have returned the later address.
  EXPECT_EQ(names.times("rebind.test"), 1);
}

}  // namespace
}  // namespace qiv::ui
