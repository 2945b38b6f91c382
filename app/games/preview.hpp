// The game preview: a private HTTP server on 127.0.0.1 for one built revision
// and one lease, serving the revision's Web export from memory, one request a
// connection, and ending by itself once the lease is not touched for 45
// seconds, an hour after it started, or when the lease is closed.
//
//   auto server = GamePreviewServer::open(lease, files, system_clock());
//   server->port();                // "http://127.0.0.1:<port>/<lease>/index.html"
//   server->touch();               // the page's heartbeat
//
// One thread per server polls the listener, at most 16 connections of 10
// seconds each and an eventfd that carries touches and the close.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "qiv/core/clock.hpp"

namespace qiv::app {

using PreviewFiles = std::shared_ptr<const std::map<std::string, std::string>>;

inline constexpr std::chrono::seconds kPreviewUntouched{45};
inline constexpr std::chrono::seconds kPreviewLongest{3'600};
inline constexpr std::size_t kPreviewConnections = 16;
inline constexpr std::chrono::seconds kPreviewConnectionTime{10};
inline constexpr std::size_t kPreviewMostHead = 8'192;

// By the text after the last "." of the file's name.
std::string_view preview_content_type(std::string_view rest);

class GamePreviewServer {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<GamePreviewServer>, std::string> open(
      std::string lease, PreviewFiles files, std::shared_ptr<const Clock> clock);
  ~GamePreviewServer();
  GamePreviewServer(const GamePreviewServer&) = delete;
  GamePreviewServer& operator=(const GamePreviewServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Moves the deadline; false once the server has ended.
  bool touch();
  bool ended() const { return ended_.load(); }

 private:
  GamePreviewServer(std::string lease, PreviewFiles files, std::shared_ptr<const Clock> clock, int listener, int wake,
                    std::uint16_t port);
  void run();

  std::string lease_;
  PreviewFiles files_;
  std::shared_ptr<const Clock> clock_;
  int listener_;
  int wake_;
  std::uint16_t port_;
  // Its life counts from the opening, which is its first touch.
  Clock::Instant started_;
  std::mutex touch_mutex_;
  Clock::Instant touched_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

}  // namespace qiv::app
