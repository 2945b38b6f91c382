// The client of fixed outside services against a loopback HTTPS front: the
// name is resolved through the tests' resolver, the address policy is the
// product's with only port 443 of 127.0.0.1 admitted, so every refusal here
// is the product's.
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "qiv/testing/fake_http_server.hpp"
#include "qiv/testing/https_test_server.hpp"
#include "qiv/tools/web/client.hpp"
#include "qiv/tools/web/connect_proxy_test_support.hpp"
#include "qiv/tools/web/web_test_support.hpp"

namespace qiv::tools::web {
namespace {

using qiv::testing::FakeHttpServer;
using qiv::testing::RecordedRequest;
using qiv::testing::Reply;

namespace http = model::http;

// Sets a variable for one test and puts back what was there.
class ScopedEnv {
 public:
  // The name is kept as a bare pointer, so it must outlive the object; the tests here pass
  // literals.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, which may overwrite or release the storage
    // getenv points into. A variable that was unset leaves old_ empty, and the destructor then
    // unsets it again instead of leaving an empty value behind.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  // A copy would restore the variable a second time, at the end of its own life.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class PublicHttps : public ::testing::Test {
 protected:
  PublicHttps() {
    upstream_.on("GET", "/moved", [](const RecordedRequest&) {
      return Reply::whole(301, "", {{"Location", "https://elsewhere.test/"}});
    });
    upstream_.on("POST", "/send", [](const RecordedRequest&) { return Reply::whole(201, "taken"); });
    names_.first["svc.test"] = {"127.0.0.1"};
    names_.first["home.test"] = {"127.0.0.1", "::1"};
    client_.guard.resolver = names_.resolver();
    client_.guard.refuses = testing::fixture_policy({443});
    client_.options.ca_file = front_.ca_file().string();
    client_.options.connect_to.push_back("svc.test:443:127.0.0.1:" + std::to_string(front_.port()));
  }

  std::expected<http::StreamedResponse, http::HttpError> open(std::string method, std::string url,
                                                               const PublicHttpsClient& client) {
    return public_https_open(client, http::Request{.method = std::move(method), .url = std::move(url), .headers = {}, .body = "x"}, {});
  }

  FakeHttpServer upstream_;
  // Takes the port of upstream_ in its initializer, so upstream_ must stay declared above it.
  qiv::testing::HttpsTestServer front_{{.names = {"svc.test"}, .upstream = upstream_.port()}};
  testing::FakeNames names_;
  // Declared last and so destroyed first, before the names its resolver was made from.
  PublicHttpsClient client_ = public_https_client();
};

TEST_F(PublicHttps, SendsToAPublicNameIgnoringTheEnvironmentsProxy) {
  testing::ConnectProxy proxy(front_.port());
  // Both variables point at a real listener, so a client that honoured either of them would leave
  // a request line in the proxy, which the test looks for below.
  const ScopedEnv https_proxy("https_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
  const ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
  auto sent = open("POST", "https://svc.test/send", client_);
  ASSERT_TRUE(sent) << sent.error().full_text();
  EXPECT_EQ(sent->status(), 201);
  EXPECT_TRUE(proxy.request_lines().empty());
  ASSERT_EQ(upstream_.requests().size(), 1u);
  EXPECT_EQ(upstream_.requests()[0].target, "/send");
}

TEST_F(PublicHttps, ARedirectIsTheResponseAndIsNotFollowed) {
  auto moved = open("GET", "https://svc.test/moved", client_);
  ASSERT_TRUE(moved) << moved.error().full_text();
  EXPECT_EQ(moved->status(), 301);
  // The target's name was not even looked up, which following the redirect would have needed
  // first.
  EXPECT_EQ(names_.times("elsewhere.test"), 0);
}

// The product's own policy: 127.0.0.1 at 443 is no longer admitted.
TEST_F(PublicHttps, RefusesPlainHttpThisMachineAndPrivateNetworksBeforeSending) {
  // Replaces the fixture's policy after construction, so svc.test, which the other tests reach, is
  // refused here for its 127.0.0.1.
  client_.guard.refuses = [](const IpAddress& address, std::uint16_t) { return ip_is_private(address); };
  names_.first["inside.test"] = {"10.1.2.3"};
  // The first case fails on its scheme although its name resolves; the last holds an address
  // literal, so its refusal does not depend on a name lookup.
  const struct {
    const char* url;
    const char* text;
  } cases[] = {
      {"http://svc.test/send", "only https addresses are allowed"},
      {"https://home.test/send", "refused: home.test is this machine or a private network"},
      {"https://inside.test/send", "refused: inside.test is this machine or a private network"},
      {"https://svc.test/send", "refused: svc.test is this machine or a private network"},
      {"https://10.1.2.3/send", "refused: 10.1.2.3 is this machine or a private network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto refused = open("POST", c.url, client_);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().full_text().find(c.text), std::string::npos) << refused.error().full_text();
  }
  EXPECT_TRUE(upstream_.requests().empty());
}

TEST_F(PublicHttps, ANameWithAPublicAndAPrivateAddressIsReachedOnlyThroughThePublicOne) {
  names_.first["svc.test"] = {"10.0.0.9", "127.0.0.1"};
  auto options = public_https_options(client_, *parse_url("https://svc.test/send"), std::chrono::steady_clock::now() + std::chrono::seconds(5), {});
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ(options->resolve_pins, std::vector<std::string>{"svc.test:443:127.0.0.1"});
  auto sent = open("POST", "https://svc.test/send", client_);
  ASSERT_TRUE(sent) << sent.error().full_text();
  EXPECT_EQ(sent->status(), 201);
}

}  // namespace
}  // namespace qiv::tools::web
