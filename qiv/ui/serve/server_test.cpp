#include "qiv/ui/serve/server.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "qiv/ui/serve/serve_test_support.hpp"
#include "qiv/ui/serve/webhook_admission.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;
using testing::body_of;
using testing::RawClient;
using testing::status_of;

class FramingTest : public ::testing::Test, protected testing::ServedHost {
 protected:
  void SetUp() override {
    open();
    serve(AccessMode::with_one_time_token(), timings);
  }
  std::string token() const { return server->access_mode().one_time_token; }
  ServeTimings timings;
};

TEST_F(FramingTest, AnswersCarryTheFixedHeadByteForByte) {
  const std::string answer = exchange("GET /health HTTP/1.1\r\n" + host_line() + "\r\n");
  const std::string body = "{\"ok\":true,\"version\":\"0.55.0\"}";
  EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\n"
                    "Content-Type: application/json\r\n"
                    "Content-Length: " + std::to_string(body.size()) + "\r\n"
                    "Cache-Control: no-store\r\n" +
                    page_security_headers() +
                    "Connection: close\r\n"
                    "\r\n" + body);
  EXPECT_NE(page_security_headers().find("connect-src 'self' ipc: http://ipc.localhost; frame-src"), std::string::npos);
}

TEST_F(FramingTest, TableOfRequests) {
  struct Case {
    std::string name;
    std::string request;  // after the request line's method and target, the Host line is added
    std::string status;
    std::string body;     // "*" for any
  };
  const std::string h = host_line();
  const std::vector<Case> cases = {
      {"head is never served", "HEAD /health HTTP/1.1\r\n" + h + "\r\n", "405 Method Not Allowed", ""},
      {"query plays no part", "GET /health?x=1 HTTP/1.1\r\n" + h + "\r\n", "200 OK", "*"},
      {"paths match with case", "GET /Health HTTP/1.1\r\n" + h + "\r\n", "404 Not Found", "not found"},
      {"no trailing slash folding", "GET /health/ HTTP/1.1\r\n" + h + "\r\n", "404 Not Found", "not found"},
      {"unknown post", "POST /nothing HTTP/1.1\r\n" + h + "Content-Length: 0\r\n\r\n", "405 Method Not Allowed", ""},
      {"options", "OPTIONS / HTTP/1.1\r\n" + h + "\r\n", "405 Method Not Allowed", ""},
      // The request parser refuses what the looser reading would take as 0.
      {"length abc", "POST /rpc HTTP/1.1\r\n" + h + "Content-Length: abc\r\n\r\n", "400 Bad Request", "400 Bad Request"},
      {"length -1", "POST /rpc HTTP/1.1\r\n" + h + "Content-Length: -1\r\n\r\n", "400 Bad Request", "400 Bad Request"},
      {"length +5", "POST /rpc HTTP/1.1\r\n" + h + "Content-Length: +5\r\n\r\nhello", "400 Bad Request", "*"},
      {"length empty", "POST /rpc HTTP/1.1\r\n" + h + "Content-Length:\r\n\r\n", "400 Bad Request", "*"},
      {"two lengths", "POST /rpc HTTP/1.1\r\n" + h + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "400 Bad Request", "*"},
      {"line without colon", "GET /health HTTP/1.1\r\n" + h + "nonsense\r\n\r\n", "400 Bad Request", "*"},
      {"bare line feeds", "GET /health HTTP/1.1\n" + h.substr(0, h.size() - 2) + "\n\n", "400 Bad Request", "*"},
      {"big rpc body refused before reading", "POST /rpc HTTP/1.1\r\n" + h + "Content-Length: 40000000\r\n\r\n",
       "413 Payload Too Large", "413 Payload Too Large"},
      {"webhook body cap", "POST /webhooks/v1/x HTTP/1.1\r\n" + h + "Content-Length: 65537\r\n\r\n",
       "413 Payload Too Large", "*"},
      {"webhook get", "GET /webhooks/v1/x HTTP/1.1\r\n" + h + "\r\n", "405 Method Not Allowed",
       "{\"error\":\"Use a signed POST request\"}"},
      {"webhook query", "POST /webhooks/v1/x?a=1 HTTP/1.1\r\n" + h + "Content-Length: 0\r\n\r\n", "400 Bad Request",
       "{\"error\":\"Webhook parameters belong in signed inputs\"}"},
      {"webhook receiver missing", "POST /webhooks/v1/x HTTP/1.1\r\n" + h + "Content-Length: 2\r\n\r\n{}",
       "503 Service Unavailable", "{\"error\":\"Webhook is temporarily unavailable\"}"},
      {"rpc without token", "POST /rpc HTTP/1.1\r\n" + h + "Content-Length: 2\r\n\r\n{}", "401 Unauthorized", "token"},
      {"pair under the one-time token", "POST /pair HTTP/1.1\r\n" + h + "x-qiv-token: " + token() +
       "\r\nContent-Length: 2\r\n\r\n{}", "401 Unauthorized", "token"},
      {"sign-in under the one-time token", "POST /session HTTP/1.1\r\n" + h + "Sec-Fetch-Site: same-origin\r\n"
       "Content-Length: 2\r\n\r\n{}", "404 Not Found", "not found"},
      {"device route not built", "GET /client/v1/home HTTP/1.1\r\n" + h + "\r\n", "", ""},
  };
  for (const auto& c : cases) {
    const std::string answer = exchange(c.request);
    EXPECT_EQ(status_of(answer), c.status) << c.name << "\n" << answer;
    if (c.body != "*") {
      EXPECT_EQ(body_of(answer), c.body) << c.name;
    }
    if (!c.status.empty()) {
      EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << c.name;
      EXPECT_NE(answer.find("\r\nCache-Control: no-store\r\n"), std::string::npos) << c.name;
      EXPECT_NE(answer.find("Content-Length: " + std::to_string(body_of(answer).size()) + "\r\n"), std::string::npos)
          << c.name;
    }
  }
}

TEST_F(FramingTest, AHeadWithoutEndPast64KiBGets431) {
  RawClient client(port());
  client.send("GET /health HTTP/1.1\r\n" + host_line() + "X-Long: " + std::string(70'000, 'a'));
  const std::string answer = client.read_until_close();
  EXPECT_EQ(status_of(answer), "431 Request Header Fields Too Large");
  EXPECT_EQ(body_of(answer), "431 Request Header Fields Too Large");
}

TEST_F(FramingTest, AClientStillSendingReadsTheEarly413) {
  RawClient client(port());
  ASSERT_TRUE(client.send("POST /rpc HTTP/1.1\r\n" + host_line() + "Content-Length: 40000000\r\n\r\n"));
  // Keep sending body bytes while the answer comes back.
  std::thread sender([&] {
    const std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 16 && client.send(chunk); ++i) {
    }
  });
  const std::string answer = client.read_until("413 Payload Too Large\r\n");
  sender.join();
  EXPECT_EQ(status_of(answer), "413 Payload Too Large");
}

TEST_F(FramingTest, ABodyCutShortByTheBodysEndIsRefused) {
  RawClient client(port());
  client.send("POST /rpc HTTP/1.1\r\n" + host_line() + "x-qiv-token: " + token() +
              "\r\nContent-Length: 100\r\n\r\n" + std::string(60, ' '));
  client.half_close();
  EXPECT_EQ(status_of(client.read_until_close()), "400 Bad Request");
}

class DeadlineTest : public FramingTest {
 protected:
  void SetUp() override {
    timings.read_deadline = 200ms;
    FramingTest::SetUp();
  }
};

TEST_F(DeadlineTest, ASilentClientGets408) {
  RawClient client(port());
  const std::string answer = client.read_until_close();
  EXPECT_EQ(status_of(answer), "408 Request Timeout");
  EXPECT_EQ(body_of(answer), "request timeout");
}

TEST_F(DeadlineTest, TheDeadlineCoversTheBody) {
  RawClient client(port());
  client.send("POST /rpc HTTP/1.1\r\n" + host_line() + "Content-Length: 10\r\n\r\nabc");
  EXPECT_EQ(status_of(client.read_until_close()), "408 Request Timeout");
}

TEST_F(FramingTest, TheSeventeenthConnectionGets503AndAFreedPermitServesTheNext) {
  std::vector<std::unique_ptr<RawClient>> open;
  for (int i = 0; i < 16; ++i) open.push_back(std::make_unique<RawClient>(port()));
  RawClient extra(port());
  const std::string refused = extra.read_until_close();
  Answer expected = plain_answer("503 Service Unavailable", "connection limit reached");
  EXPECT_EQ(refused, answer_head(expected) + expected.body);
  // One of the sixteen finishes its request; its permit serves a new one.
  open.front()->send("GET /health HTTP/1.1\r\n" + host_line() + "\r\n");
  EXPECT_EQ(status_of(open.front()->read_until_close()), "200 OK");
  // The permit goes back when the server has closed its side, which sends the
  // client nothing more to wait on: ask again until it serves, within a limit
  // far past what a loaded machine needs.
  std::string next;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (true) {
    next = exchange("GET /health HTTP/1.1\r\n" + host_line() + "\r\n");
    if (status_of(next) == "200 OK" || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(status_of(next), "200 OK");
}

TEST_F(FramingTest, WebhooksPastEightInFlightGet429BeforeTheirBody) {
  std::vector<std::unique_ptr<RawClient>> hooks;
  const std::string head = "POST /webhooks/v1/w HTTP/1.1\r\n" + host_line() + "Content-Length: 2\r\n\r\n";
  for (int i = 0; i < 9; ++i) {
    hooks.push_back(std::make_unique<RawClient>(port()));
    hooks.back()->send(head);
  }
  // Eight hold their permits waiting for their bodies; one is refused.
  int refused = -1;
  std::vector<pollfd> fds;
  for (const auto& h : hooks) fds.push_back(pollfd{h->fd(), POLLIN, 0});
  if (::poll(fds.data(), fds.size(), 30'000) > 0) {
    for (int i = 0; i < 9; ++i) {
      if (fds[i].revents & POLLIN) refused = i;
    }
  }
  ASSERT_GE(refused, 0);
  const std::string answer = hooks[refused]->read_until_close();
  EXPECT_EQ(status_of(answer), "429 Too Many Requests");
  EXPECT_NE(answer.find("\r\nRetry-After: 1\r\n"), std::string::npos);
  EXPECT_EQ(body_of(answer), "{\"error\":\"webhook traffic limit reached\",\"retry_after_secs\":1}");
  for (int i = 0; i < 9; ++i) {
    if (i == refused) continue;
    hooks[i]->send("{}");
    EXPECT_EQ(status_of(hooks[i]->read_until_close()), "503 Service Unavailable");
  }
}

// The one-time token trusts only this computer: a peer from the network
// is refused even when it writes the loopback Host header.
TEST(OneTimeTokenPeer, ANonLoopbackPeerGets421) {
  testing::ServedHost served;
  served.open();
  served.serve(AccessMode::with_one_time_token(), {}, "0.0.0.0:0");
  // A local address that is not loopback, if the machine has one.
  const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(9);
  ::inet_pton(AF_INET, "192.0.2.1", &out.sin_addr);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  const bool routed = ::connect(probe, reinterpret_cast<sockaddr*>(&out), sizeof out) == 0 &&
                      ::getsockname(probe, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
                      local.sin_addr.s_addr != htonl(INADDR_LOOPBACK) && local.sin_addr.s_addr != 0;
  ::close(probe);
  if (!routed) GTEST_SKIP() << "this machine has no non-loopback IPv4 address";
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  local.sin_port = htons(served.port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  const std::string request = "GET /health HTTP/1.1\r\n" + served.host_line() + "\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_EQ(status_of(answer), "421 Misdirected Request");
  EXPECT_EQ(body_of(answer), "wrong host");
  // The same request over loopback is served.
  EXPECT_EQ(status_of(served.exchange(request)), "200 OK");
}

TEST(WebhookAdmission, SixteenAtOnceThenEightPerSecond) {
  const auto t0 = WebhookAdmission::Clock::now();
  WebhookAdmission admission(t0);
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(admission.admit(t0)) << i;
  EXPECT_FALSE(admission.admit(t0));
  EXPECT_TRUE(admission.admit(t0 + 125ms));
  EXPECT_FALSE(admission.admit(t0 + 125ms));
  // Eight held permits refuse the next even with tokens to spare.
  WebhookAdmission held(t0);
  std::vector<WebhookAdmission::Permit> permits;
  for (int i = 0; i < 8; ++i) permits.push_back(*held.admit(t0));
  EXPECT_FALSE(held.admit(t0));
  permits.pop_back();
  EXPECT_TRUE(held.admit(t0));
}

}  // namespace
}  // namespace qiv::ui
