// A served host over loopback for the server's tests, and a raw-socket
// client that writes bytes as given and reads the answer to the end.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "qiv/ui/host/test_support.hpp"
#include "qiv/ui/serve/server.hpp"

namespace qiv::ui::testing {

class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() { close(); }

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void half_close() { ::shutdown(fd_, SHUT_WR); }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Whatever arrives within `wait` of the last byte, up to the peer's close.
  std::string read_until_close(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::string out;
    char buf[65536];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  // Reads until `needle` has arrived (or the peer closed, or `wait` passed).
  std::string read_until(std::string_view needle, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    char buf[65536];
    for (;;) {
      if (received_.find(needle) != std::string::npos) return received_;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return received_;
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return received_;
      received_.append(buf, static_cast<std::size_t>(n));
    }
  }
  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
};

// The status line's text after "HTTP/1.1 ", and the body after the head.
inline std::string status_of(const std::string& answer) {
  const auto end = answer.find("\r\n");
  return answer.size() > 9 && end != std::string::npos ? answer.substr(9, end - 9) : std::string();
}
inline std::string body_of(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// A host on a fake engine and a server in front of it.
struct ServedHost : HostFixture {
  std::shared_ptr<Host> host;
  std::shared_ptr<PageSettings> page;
  std::shared_ptr<HttpServer> server;

  void open(HostOptions options = {}) {
    options.engine = engine;
    auto opened = Host::open(std::move(options), {});
    ASSERT_TRUE(opened) << opened.error();
    host = opened->host;
    page = opened->page;
  }
  void serve(AccessMode mode, ServeTimings timings = {}, std::string address = "127.0.0.1:0") {
    auto started = HttpServer::start(address, HttpServer::Inputs{.host = host,
                                                                 .page = page,
                                                                 .mode = std::move(mode),
                                                                 .entry_url = std::nullopt,
                                                                 .timings = timings});
    ASSERT_TRUE(started) << started.error();
    server = *started;
  }
  ~ServedHost() {
    if (server) server->stop();
    if (host) host->close();
  }

  std::uint16_t port() const { return server->port(); }
  std::string host_line() const { return "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n"; }

  // One request over a fresh connection; the whole answer.
  std::string exchange(std::string_view bytes) {
    RawClient client(port());
    EXPECT_TRUE(client.connected());
    client.send(bytes);
    return client.read_until_close();
  }
};

}  // namespace qiv::ui::testing
