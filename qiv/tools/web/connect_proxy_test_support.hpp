// A loopback proxy of the tests that speaks CONNECT: it records each
// request line and relays the tunnel to one upstream port on 127.0.0.1,
// whatever host the client named.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qiv::tools::web::testing {

// One background thread serves one connection at a time, so a second client waits in the listen
// backlog until the first tunnel ends. The mutex guards the recorded lines alone; the listener and
// the port are set before the thread starts and don't change afterwards.
class ConnectProxy {
 public:
  explicit ConnectProxy(std::uint16_t upstream) : upstream_(upstream) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 8);
    // The bind left the port at 0, which lets the kernel pick a free one; reading the socket's
    // name back is how the tests learn it.
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, since the loop uses the listening socket at once.
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~ConnectProxy() {
    // The polls wake at least every 50 ms to look at the stop, so the join is short. The listener
    // is closed only after the join, while no thread can still poll or accept on it.
    thread_.request_stop();
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  // Returns a copy taken under the lock, so a test may call it while a tunnel is running.
  std::vector<std::string> request_lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  // False only on a stop. A hangup or error also counts as readable, which leaves the following
  // read to report it.
  static bool wait_readable(int fd, const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

  void serve(std::stop_token stop) {
    while (wait_readable(listener_, stop)) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      std::string head;
      char buf[4096];
      // The head may arrive in several reads; the loop goes on until its blank line, the peer's
      // end or a stop.
      while (head.find("\r\n\r\n") == std::string::npos && wait_readable(client, stop)) {
        const auto n = ::read(client, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        // Recorded before the method is looked at, so a request that is not a CONNECT shows up
        // too. Without a line end, whatever was read is kept whole, even when empty.
        lines_.push_back(head.substr(0, head.find("\r\n")));
      }
      if (!head.starts_with("CONNECT ")) {
        ::close(client);
        continue;
      }
      const int up = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(upstream_);
      // The 200 is sent only once the upstream is connected; otherwise the client just sees its
      // connection close.
      if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
        (void)!::write(client, ok.data(), ok.size());
        relay(client, up, stop);
      }
      ::close(up);
      ::close(client);
    }
  }

  static void relay(int a, int b, const std::stop_token& stop) {
    char buf[16384];
    while (!stop.stop_requested()) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        // Hangups and errors go to the read as well, whose result of 0 or less then ends the
        // tunnel.
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const auto n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) return;
        // The index 1 - i is the other end: what is read from a goes to b, and the reverse. The
        // end of either side ends both directions.
        if (::write(p[1 - i].fd, buf, static_cast<std::size_t>(n)) != n) return;
      }
    }
  }

  std::uint16_t upstream_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::jthread thread_;
};

// A bare listener on one loopback address (IPv4, or IPv6 such as "::1")
// and port (0: a free one) that only counts the connections made to it.
class CountingListener {
 public:
  CountingListener(const char* address, std::uint16_t port) {
    // A colon occurs only in IPv6 text, so it chooses the address family.
    if (std::string_view(address).find(':') != std::string_view::npos) {
      fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, address, &addr.sin6_addr);
      addr.sin6_port = htons(port);
      // A failed bind or listen, such as on a port in use, doesn't throw: bound() stays false and
      // port() 0.
      bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
      socklen_t len = sizeof addr;
      if (bound_ && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port_ = ntohs(addr.sin6_port);
      return;
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    addr.sin_port = htons(port);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
    socklen_t len = sizeof addr;
    if (bound_ && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port_ = ntohs(addr.sin_port);
  }
  ~CountingListener() { ::close(fd_); }
  bool bound() const { return bound_; }
  std::uint16_t port() const { return port_; }
  // Counts the connections since the last call, because each is taken off the queue and closed.
  // The socket is non-blocking, so an empty queue ends the loop instead of waiting.
  int accepted() {
    int n = 0;
    for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0; ++n) ::close(c);
    return n;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::uint16_t port_ = 0;
};

}  // namespace qiv::tools::web::testing
