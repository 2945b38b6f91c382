// A loopback server for reads that must stop at a cap: it answers one
// connection with an HTML page announced at 600,000,000 bytes, written 64 KiB
// at a time from one buffer for as long as the reader takes them, and counts
// what it sent. Reached as a proxy (CONNECT, as the person's proxy setting
// is used), it acknowledges the tunnel and answers the request inside it.
//
//   HugePageServer page;
//   fetch("http://127.0.0.1:" + std::to_string(page.port()) + "/");
//   EXPECT_LT(page.sent(), 16u << 20);   // the reader let the page go
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <thread>

namespace qiv::testing {

class HugePageServer {
 public:
  static constexpr std::size_t kAnnounced = 600'000'000;

  HugePageServer();
  ~HugePageServer();
  HugePageServer(const HugePageServer&) = delete;
  HugePageServer& operator=(const HugePageServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Bytes written to the connection, the head included.
  std::size_t sent() const { return sent_.load(); }
  // The connection has ended: the reader went, or the whole page was sent.
  bool done() const { return done_.load(); }

 private:
  void serve(const std::stop_token& stop);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> sent_{0};
  std::atomic<bool> done_{false};
  std::jthread thread_;
};

}  // namespace qiv::testing
