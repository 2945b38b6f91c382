// The browser's web guard spoken to as a browser speaks to a proxy: plain
// requests with absolute addresses and CONNECT tunnels. The "public" server
// is a loopback fixture whose port the test's policy admits; every other
// loopback port stays refused, as on a real machine.
#include "qiv/browser/guard_proxy.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <mutex>

#include "qiv/browser/sessions.hpp"
#include "qiv/testing/fake_http_server.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/tools/web/connect_proxy_test_support.hpp"
#include "qiv/tools/web/web_test_support.hpp"

namespace qiv::browser {
namespace {

using namespace std::chrono_literals;
using qiv::testing::FakeHttpServer;
using qiv::testing::RecordedRequest;
using qiv::testing::Reply;

// A client connection to the proxy; every read ends by a deadline.
class Client {
 public:
  // The outcome of connecting is kept, not asserted, because a refused connection is an expected
  // result for the test that stops the proxy.
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns a write to a closed peer into an error result, where SIGPIPE would
  // otherwise end the whole test process. A failed assertion here returns from send() alone, so
  // the calling test goes on to its next step.
  void send(std::string_view text) { ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size())); }
  // What arrives until `done` holds for it, the peer closes, or 10 s pass.
  std::string read(const std::function<bool(const std::string&)>& done = {}) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    char buffer[4096];
    // The predicate sees all the text gathered so far, so a blank line split over two reads is
    // still found. It is also asked before the first poll, with an empty string.
    while (std::chrono::steady_clock::now() < deadline && !(done && done(out))) {
      pollfd p{fd_, POLLIN, 0};
      // Waiting in slices of 100 ms lets the loop look at the deadline again while the peer stays
      // silent. A timeout (0) and a poll error (-1) both just go round again.
      if (::poll(&p, 1, 100) <= 0) continue;
      const auto got = ::recv(fd_, buffer, sizeof buffer, 0);
      // Zero is the peer's orderly close and a negative result an error such as a reset. Either
      // way the caller gets what had arrived before it.
      if (got <= 0) break;
      out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// One request on a fresh connection. The read has no predicate, so it returns when the proxy
// closes its side; a connection left open would cost the full 10 s.
std::string exchange(std::uint16_t port, std::string_view request) {
  Client client(port);
  if (!client.connected()) return "(no connection)";
  client.send(request);
  return client.read();
}

// The text after the first blank line; the 4 skips "\r\n\r\n" itself. A response without a
// complete head gives an empty string, so comparing it with an expected body fails.
std::string body_of(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

class GuardProxyTest : public ::testing::Test {
 protected:
  GuardProxyTest() {
    public_.on("GET", "/page", [](const RecordedRequest&) { return Reply::whole(200, "public page"); });
    names_.first["site.test"] = {"127.0.0.1"};
    names_.first["inside.test"] = {"127.0.0.1", "::1"};
    names_.first["rebind.test"] = {"127.0.0.1"};
    names_.later["rebind.test"] = {"10.0.0.8"};
  }
  std::shared_ptr<GuardProxy> start(LocalAdmission local = {}) {
    auto proxy = GuardProxy::start(
        WebGuard{.resolver = names_.resolver(), .refuses = tools::web::testing::fixture_policy({public_.port()})},
        std::move(local));
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a proxy that started. The null returned below is why the tests assert the pointer before
    // using it.
    EXPECT_TRUE(proxy) << proxy.error();
    return proxy ? *proxy : nullptr;
  }
  std::string pub() const { return std::to_string(public_.port()); }
  std::string loop() const { return std::to_string(loopback_.port()); }

  FakeHttpServer public_;
  FakeHttpServer loopback_;  // this computer's own service: must see nothing
  tools::web::testing::FakeNames names_;
};

TEST_F(GuardProxyTest, APlainRequestIsSentOnInOriginFormWithoutTheProxyHop) {
  auto proxy = start();
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->server(), "http://127.0.0.1:" + std::to_string(proxy->port()));
  const std::string response =
      exchange(proxy->port(), "GET http://rebind.test:" + pub() + "/page?x=1#top HTTP/1.1\r\nHost: rebind.test:" + pub() +
                                  "\r\nProxy-Connection: keep-alive\r\nAccept: text/html\r\n\r\n");
  EXPECT_TRUE(response.starts_with("HTTP/1.1 200")) << response;
  EXPECT_EQ(body_of(response), "public page");
  const auto seen = public_.requests();
  // Asserted, not expected, because the lines below index the first request.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/page?x=1");
  EXPECT_EQ(seen[0].header("host"), "rebind.test:" + pub());
  EXPECT_EQ(seen[0].header("accept"), "text/html");
  // Proxy-Connection concerns only the hop between browser and proxy, so it must not travel on.
  // The browser's Accept and Host headers must.
  EXPECT_EQ(seen[0].header("proxy-connection"), std::nullopt);
  EXPECT_EQ(seen[0].header("connection"), "close");
  // Asked once: the connection went to the checked answer, not the later one.
  EXPECT_EQ(names_.times("rebind.test"), 1);
}

TEST_F(GuardProxyTest, ATunnelCarriesTheBytesToTheCheckedAddress) {
  auto proxy = start();
  ASSERT_TRUE(proxy);
  Client client(proxy->port());
  ASSERT_TRUE(client.connected());
  client.send("CONNECT site.test:" + pub() + " HTTP/1.1\r\nHost: site.test:" + pub() + "\r\n\r\n");
  // The tunnel stays open after its answer, so this read needs a predicate to return at the end of
  // the head. The exact comparison that follows also shows that nothing else came with it.
  const std::string established = client.read([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
  EXPECT_EQ(established, "HTTP/1.1 200 Connection established\r\n\r\n");
  // "Connection: close" makes the fixture end the exchange, and that close must pass through the
  // tunnel for the next read to finish before its deadline.
  client.send("GET /page HTTP/1.1\r\nHost: site.test\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(body_of(client.read()), "public page");
  ASSERT_EQ(public_.requests().size(), 1u);
}

TEST_F(GuardProxyTest, ThisComputerAndPrivateNamesAreRefusedBeforeAnyConnection) {
  // This listener takes the same port number on ::1 as loopback_ has on IPv4, so an attempt at the
  // IPv6 literal or at the second address of inside.test would be counted.
  tools::web::testing::CountingListener six("::1", loopback_.port());
  ASSERT_TRUE(six.bound());
  auto proxy = start();
  ASSERT_TRUE(proxy);
  const struct {
    std::string request;
    std::string refusal;
  } cases[] = {
      {"GET http://127.0.0.1:" + loop() + "/ HTTP/1.1", "127.0.0.1"},
      {"GET http://0x7f.1:" + loop() + "/ HTTP/1.1", "127.0.0.1"},
      {"GET http://[::1]:" + loop() + "/ HTTP/1.1", "[::1]"},
      {"GET http://localhost:" + loop() + "/favicon.ico HTTP/1.1", "localhost"},
      {"GET http://inside.test:" + loop() + "/ HTTP/1.1", "inside.test"},
      {"POST http://inside.test:" + loop() + "/ HTTP/1.1", "inside.test"},
      {"CONNECT 127.0.0.1:" + loop() + " HTTP/1.1", "127.0.0.1"},
      {"CONNECT inside.test:" + loop() + " HTTP/1.1", "inside.test"},
      {"CONNECT [::1]:" + loop() + " HTTP/1.1", "[::1]"},
  };
  for (const auto& c : cases) {
    // The Host header says "x" throughout, so the host in the refusal can only come from the
    // request line.
    const std::string response = exchange(proxy->port(), c.request + "\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(response.starts_with("HTTP/1.1 403 Forbidden\r\n")) << c.request << "\n" << response;
    EXPECT_EQ(body_of(response), "refused: " + c.refusal + " is this machine or a private network") << c.request;
  }
  // A 403 alone would not show that nothing was contacted first; the empty record and the zero
  // count do.
  EXPECT_TRUE(loopback_.requests().empty());
  EXPECT_EQ(six.accepted(), 0);

  // A name without an entry in the fixture fails to resolve, which is an upstream failure (502)
  // and not a refusal (403). The body joins the name and the resolver's error.
  const std::string unknown = exchange(proxy->port(), "GET http://unknown.test/ HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(unknown.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << unknown;
  EXPECT_EQ(body_of(unknown), "unknown.test: Name or service not known");
}

TEST_F(GuardProxyTest, RequestsThatAreNotAProxysAreRefused) {
  auto proxy = start();
  ASSERT_TRUE(proxy);
  const std::string not_proxy = "the browser's web guard takes absolute http addresses and CONNECT only";
  // The lines include an origin-form target, another scheme, user info, an empty host, a CONNECT
  // target with a path, a doubled space and a protocol other than HTTP. The one with a backslash
  // is ambiguous: URL parsers differ on whether its host is site.test or 10.0.0.8.
  const std::vector<std::string> lines = {
      "GET /page HTTP/1.1", "GET ftp://site.test/ HTTP/1.1", "GET http://user@site.test:" + pub() + "/page HTTP/1.1",
        "GET http://site.test:" + pub() + "\\@10.0.0.8/ HTTP/1.1", "GET http:// HTTP/1.1", "CONNECT site.test/x HTTP/1.1",
        "GET  http://site.test/ HTTP/1.1", "BREW http://site.test/ SPDY/3"};
  for (const auto& line : lines) {
    const std::string response = exchange(proxy->port(), line + "\r\n\r\n");
    EXPECT_TRUE(response.starts_with("HTTP/1.1 400 Bad Request\r\n")) << line << "\n" << response;
    EXPECT_EQ(body_of(response), not_proxy) << line;
  }
  // Two of the lines name the port that the policy admits, so it is their form that kept them from
  // the server.
  EXPECT_TRUE(public_.requests().empty());
}

// A page of the owner's project on this computer is the one local target
// let through, at the port admitted, to this computer only.
TEST_F(GuardProxyTest, ALocalAdmissionReachesThisComputerOnly) {
  loopback_.on("GET", "/app", [](const RecordedRequest&) { return Reply::whole(200, "project page"); });
  std::mutex mutex;
  std::vector<std::string> asked;
  // The proxy calls this on its connection threads, hence the mutex. Both captured objects are
  // declared before the proxy, so they outlive the threads its destructor joins.
  auto proxy = start([&, port = loopback_.port()](const tools::web::Url& url) {
    std::lock_guard lock(mutex);
    asked.push_back(url.host);
    return url.port == port && (url.host == "localhost" || url.host == "127.0.0.1");
  });
  ASSERT_TRUE(proxy);
  EXPECT_EQ(body_of(exchange(proxy->port(), "GET http://localhost:" + loop() + "/app HTTP/1.1\r\n\r\n")), "project page");
  EXPECT_EQ(body_of(exchange(proxy->port(), "GET http://127.0.0.1:" + loop() + "/app HTTP/1.1\r\n\r\n")), "project page");
  // inside.test resolves to this computer too, but the admission judges the host as written, and
  // that is neither of the two it accepts.
  EXPECT_TRUE(exchange(proxy->port(), "GET http://inside.test:" + loop() + "/app HTTP/1.1\r\n\r\n")
                  .starts_with("HTTP/1.1 403"));
  EXPECT_EQ(loopback_.requests().size(), 2u);
  // A public target never needs the admission.
  EXPECT_EQ(body_of(exchange(proxy->port(), "GET http://site.test:" + pub() + "/page HTTP/1.1\r\n\r\n")), "public page");
  std::lock_guard lock(mutex);
  // site.test is absent because the policy already admits it. The order is fixed, since each
  // exchange has its answer before the next begins.
  EXPECT_EQ(asked, (std::vector<std::string>{"localhost", "127.0.0.1", "inside.test"}));
}

// An agent's fresh page reaches a page of this computer only while the
// project of the owner's latest call serves its port.
TEST_F(GuardProxyTest, AnAgentsPageReachesTheServedPortsOfItsLatestCallsProjectOnly) {
  loopback_.on("GET", "/app", [](const RecordedRequest&) { return Reply::whole(200, "project page"); });
  qiv::testing::TempDir dir;
  auto browsers = std::make_shared<runtime::AgentBrowsers>();
  browsers->profile = dir.path() / "browser";
  browsers->program = std::filesystem::path(QIV_BROWSER_TESTDATA) / "fake-devtools.py";
  auto sessions = BrowserSessions::create(
      browsers, system_clock(),
      WebGuard{.resolver = names_.resolver(), .refuses = tools::web::testing::fixture_policy({public_.port()})});
  const std::filesystem::path shop = "/projects/shop";
  // Only the shop project serves the fixture's port; any other gets an empty list.
  sessions->set_project_ports([shop, port = loopback_.port()](const std::filesystem::path& project) {
    return project == shop ? std::vector<std::uint16_t>{port} : std::vector<std::uint16_t>{};
  });
  const std::string request = "GET http://localhost:" + loop() + "/app HTTP/1.1\r\n\r\n";

  auto page = sessions->owner_context_open("a", false, {}, shop);
  ASSERT_TRUE(page) << page.error();
  ASSERT_NE(page->proxy, nullptr);
  EXPECT_EQ(body_of(exchange(page->proxy->port(), request)), "project page");
  // Another project and no project at all must both withdraw the admission. The request goes to
  // the first page's proxy port, so a running proxy has to change its judgement.
  for (const std::optional<std::filesystem::path>& project : {std::optional<std::filesystem::path>("/projects/other"),
                                                             std::optional<std::filesystem::path>()}) {
    auto again = sessions->owner_context_open("a", false, {}, project);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->proxy, page->proxy);  // the same page, judged for the new call
    EXPECT_TRUE(exchange(page->proxy->port(), request).starts_with("HTTP/1.1 403 Forbidden\r\n"));
  }
  // Only the request made under the shop project arrived.
  EXPECT_EQ(loopback_.requests().size(), 1u);
}

// The last holder ends the listener and connections that wait for a head
// or carry a tunnel.
TEST_F(GuardProxyTest, ItsEndStopsWaitingConnectionsAndTheListener) {
  auto proxy = start();
  ASSERT_TRUE(proxy);
  // Copied now because the proxy is moved away before the last check needs its port.
  const auto port = proxy->port();
  Client idle(port);
  Client tunnel(port);
  ASSERT_TRUE(idle.connected() && tunnel.connected());
  tunnel.send("CONNECT site.test:" + pub() + " HTTP/1.1\r\n\r\n");
  // Waiting for the answer makes sure the tunnel is established when the proxy ends, not still
  // connecting.
  ASSERT_TRUE(tunnel.read([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }).starts_with("HTTP/1.1 200"));
  // The lambda holds the sole reference, so reset() runs the destructor on another thread. The 10
  // s limit is well under the 60 s a silent connection may take over its head, so the end cannot
  // simply wait for the idle client.
  auto ended = std::async(std::launch::async, [p = std::move(proxy)]() mutable { p.reset(); });
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(idle.read(), "");
  EXPECT_EQ(tunnel.read(), "");
  EXPECT_FALSE(Client(port).connected());
}

}  // namespace
}  // namespace qiv::browser
