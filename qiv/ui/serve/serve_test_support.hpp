// A served host over loopback for the server's tests, and a raw-socket
// client that writes bytes as given and reads the answer to the end.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "qiv/testing/eventually.hpp"
#include "qiv/ui/app/host_defaults.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/host/test_support.hpp"
#include "qiv/ui/serve/server.hpp"

namespace qiv::ui::testing {

class RawClient {
 public:
  // From `from`, a loopback address of this machine (any of 127.0.0.0/8),
  // when given: a peer of its own.
  explicit RawClient(std::uint16_t port, const char* from = nullptr) {
    // Not handed to the programs a test starts (wrk among them).
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
    }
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

  // Whatever arrives within `wait` of the last byte, up to the peer's close
  // (with what earlier reads left).
  std::string read_until_close(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::string out = std::exchange(received_, {});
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

  // The next answer: its head and the body its Content-Length gives, or
  // what arrived before the peer closed or `wait` passed; what follows is
  // kept for the next read.
  std::string read_answer(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    char buf[65536];
    for (;;) {
      if (const auto end = received_.find("\r\n\r\n"); end != std::string::npos) {
        const auto at = received_.find("\r\nContent-Length: ");
        if (at != std::string::npos && at < end) {
          const std::size_t whole = end + 4 + std::stoull(received_.substr(at + 18));
          if (received_.size() >= whole) {
            std::string answer = received_.substr(0, whole);
            received_.erase(0, whole);
            return answer;
          }
        }
      }
      pollfd p{fd_, POLLIN, 0};
      const auto n = ::poll(&p, 1, static_cast<int>(wait.count())) <= 0 ? 0 : ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::exchange(received_, {});
      received_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Whether the peer closes within `wait`; what arrives meanwhile is dropped.
  bool closed_within(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    char buf[65536];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
};

// For what the server does on its own threads (closing, giving back permits).
using qiv::testing::eventually;

// The resident memory (VmRSS) of this process, or of `pid`, in KB.
inline std::uint64_t resident_kb(std::optional<int> pid = std::nullopt) {
  std::ifstream status(pid ? "/proc/" + std::to_string(*pid) + "/status" : std::string("/proc/self/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  return 0;
}

// The status line's text after "HTTP/1.1 ", and the body after the head.
inline std::string status_of(const std::string& answer) {
  const auto end = answer.find("\r\n");
  return answer.size() > 9 && end != std::string::npos ? answer.substr(9, end - 9) : std::string();
}
inline std::string body_of(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// A host on the real engine and a server in front of it.
struct ServedHost : HostFixture {
  std::shared_ptr<Host> host;
  std::shared_ptr<PageSettings> page;
  std::shared_ptr<HttpServer> server;
  // What the device routes are served with: none of the client services
  // unless a test sets them.
  DeviceServices device;
  std::function<void()> before_replay;
  std::function<void()> stream_sleeping;

  void open(HostOptions options = {}) {
    options.engine = next_engine();
    auto opened = Host::open(with_host_defaults(std::move(options)), {});
    ASSERT_TRUE(opened) << opened.error();
    host = opened->host;
    page = opened->page;
  }
  void serve(AccessMode mode, ServeTimings timings = {}, std::string address = "127.0.0.1:0") {
    auto started = HttpServer::start(address, HttpServer::Inputs{.host = host,
                                                                 .page = page,
                                                                 .mode = std::move(mode),
                                                                 .entry_url = std::nullopt,
                                                                 .timings = timings,
                                                                 .device = device,
                                                                 .before_replay = before_replay,
                                                                 .stream_sleeping = stream_sleeping});
    ASSERT_TRUE(started) << started.error();
    server = *started;
  }
  ~ServedHost() {
    if (server) server->stop();
    if (host) host->close();
  }

  // Serves with saved tokens in home/access.json, which it gives, or with
  // the one-time token (then none).
  std::shared_ptr<AccessFile> serve_access(bool saved, ServeTimings timings = {}) {
    if (!saved) {
      serve(AccessMode::with_one_time_token(), timings);
      return nullptr;
    }
    auto access = std::make_shared<AccessFile>(dir / "home" / "access.json");
    serve(AccessMode::with_store(access), timings);
    return access;
  }

  std::uint16_t port() const { return server->port(); }
  std::string host_line() const { return "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n"; }

  // One request over a fresh connection; its answer.
  std::string exchange(std::string_view bytes) {
    RawClient client(port());
    EXPECT_TRUE(client.connected());
    client.send(bytes);
    return client.read_answer();
  }
};

}  // namespace qiv::ui::testing
