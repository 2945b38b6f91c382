// The game preview on raw sockets: what a browser's request gets, byte for
// byte, and when the server stops.
#include "app/games/preview.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "qiv/testing/eventually.hpp"

namespace qiv::app {
namespace {

using namespace std::chrono_literals;

const std::string kLease(48, 'a');

int dial(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// Everything the server sends until it closes (or 3 s pass).
std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 3000) <= 0) break;
    const auto got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

std::string exchange(std::uint16_t port, std::string_view request) {
  const int fd = dial(port);
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string answer = read_all(fd);
  ::close(fd);
  return answer;
}

class PreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto files = std::make_shared<std::map<std::string, std::string>>();
    (*files)["index.html"] = "<p>game</p>";
    (*files)["data.pck"] = "pck";
    auto opened = GamePreviewServer::open(kLease, files, clock_);
    ASSERT_TRUE(opened) << opened.error();
    server_ = std::move(*opened);
    host_ = "127.0.0.1:" + std::to_string(server_->port());
  }
  std::string get(std::string_view target, std::string_view host_line = "", std::string_view method = "GET ") {
    const std::string line = host_line.empty() ? "Host: " + host_ : std::string(host_line);
    return exchange(server_->port(), std::string(method) + std::string(target) + " HTTP/1.1\r\n" + line + "\r\n\r\n");
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::unique_ptr<GamePreviewServer> server_;
  std::string host_;
};

const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

TEST_F(PreviewTest, ServesTheRevisionsFilesAndNothingElse) {
  const std::string index = "/" + kLease + "/index.html";
  EXPECT_EQ(get(index),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 11\r\nConnection: close\r\n"
            "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nX-Content-Type-Options: nosniff\r\n"
            "Content-Security-Policy: default-src 'none'; script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval'; "
            "style-src 'self' 'unsafe-inline'; connect-src 'self'; img-src 'self' data: blob:; media-src 'self' blob:; "
            "worker-src 'self'; frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; "
            "navigate-to 'none'\r\n\r\n<p>game</p>");
  EXPECT_EQ(kNotFound.size(), 64u);
  EXPECT_TRUE(get(index, "host:  " + host_ + " ").starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(get(index, "HOST: " + host_).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(get("/" + kLease + "/data.pck").starts_with("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"));
  const std::pair<std::string, std::string> refused[] = {
      {index, "Host: localhost:" + std::to_string(server_->port())},
      {index, "Host: 127.0.0.1:" + std::to_string(server_->port() == 1 ? 2 : server_->port() - 1)},
      {index + "?v=1", ""},
      {"/" + kLease + "/", ""},
      {"/" + kLease + "/../index.html", ""},
      {"/" + kLease + "/index%2ehtml", ""},
      {"/" + std::string(48, 'b') + "/index.html", ""},
  };
  for (const auto& [target, host] : refused) EXPECT_EQ(get(target, host), kNotFound) << target << " " << host;
  EXPECT_EQ(get(index, "", "get "), kNotFound);
  EXPECT_EQ(get(index, "", "GET  "), kNotFound);
}

TEST_F(PreviewTest, TheHeadIsBoundedAndConnectionsAreCounted) {
  const std::string start = "GET /" + kLease + "/index.html HTTP/1.1\r\nHost: " + host_ + "\r\nX: ";
  std::string exact = start + std::string(kPreviewMostHead - start.size() - 4, 'x') + "\r\n\r\n";
  ASSERT_EQ(exact.size(), kPreviewMostHead);
  EXPECT_TRUE(exchange(server_->port(), exact).starts_with("HTTP/1.1 200 OK"));
  const std::string over = start + std::string(kPreviewMostHead + 1 - start.size(), 'x');
  EXPECT_EQ(exchange(server_->port(), over), "") << "Invalid preview request: closed without an answer";
  EXPECT_EQ(exchange(server_->port(), "GET /\xff HTTP/1.1\r\n\r\n"), "");

  std::vector<int> slow;
  for (std::size_t i = 0; i < kPreviewConnections; ++i) slow.push_back(dial(server_->port()));
  // Until the server has taken the slow ones: a 17th is then closed unread.
  EXPECT_TRUE(qiv::testing::eventually([&] { return get("/" + kLease + "/index.html").empty(); }, 10s, 50ms))
      << "the 17th is closed unread";
  for (int fd : slow) ::close(fd);
  EXPECT_TRUE(qiv::testing::eventually(
      [&] { return get("/" + kLease + "/index.html").starts_with("HTTP/1.1 200 OK"); }, 10s, 50ms));
}

bool ends_within(const GamePreviewServer& server, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!server.ended() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  return server.ended();
}

TEST_F(PreviewTest, StopsWithoutTouchesAndAfterAnHour) {
  clock_->advance(44s);
  EXPECT_FALSE(ends_within(*server_, 300ms));
  EXPECT_TRUE(server_->touch());
  clock_->advance(44s);
  EXPECT_FALSE(ends_within(*server_, 300ms)) << "a touch moved the deadline";
  clock_->advance(2s);
  EXPECT_TRUE(ends_within(*server_, 2s));
  EXPECT_FALSE(server_->touch());
}

TEST_F(PreviewTest, TouchedEveryFifteenSecondsItEndsAfterAnHour) {
  for (int i = 0; i < 239; ++i) {
    clock_->advance(15s);
    ASSERT_TRUE(server_->touch()) << i;
  }
  EXPECT_FALSE(ends_within(*server_, 300ms));
  clock_->advance(15s);
  server_->touch();
  EXPECT_TRUE(ends_within(*server_, 2s));
}

}  // namespace
}  // namespace qiv::app
