#include "app/games/preview.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/utf8.hpp"

namespace qiv::app {
namespace {

constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kPolicy =
    "default-src 'none'; script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
    "connect-src 'self'; img-src 'self' data: blob:; media-src 'self' blob:; worker-src 'self'; frame-src 'none'; "
    "object-src 'none'; base-uri 'none'; form-action 'none'; navigate-to 'none'";

struct Connection {
  int fd = -1;
  Clock::Instant started;
  std::string head;
  std::string out;
  std::size_t sent = 0;
};


// Every part, empty ones included: two blanks make an empty part.
std::vector<std::string_view> split(std::string_view text, std::string_view at) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto found = text.find(at);
    parts.push_back(text.substr(0, found));
    if (found == std::string_view::npos) return parts;
    text.remove_prefix(found + at.size());
  }
}

std::string_view trim_ws(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::string_view preview_content_type(std::string_view rest) {
  const auto dot = rest.rfind('.');
  const std::string_view ending = dot == std::string_view::npos ? rest : rest.substr(dot + 1);
  if (ending == "js") return "application/javascript";
  if (ending == "png") return "image/png";
  if (ending == "txt") return "text/plain; charset=utf-8";
  if (ending == "html") return "text/html; charset=utf-8";
  if (ending == "wasm") return "application/wasm";
  return "application/octet-stream";
}

std::expected<std::unique_ptr<GamePreviewServer>, std::string> GamePreviewServer::open(
    std::string lease, PreviewFiles files, std::shared_ptr<const Clock> clock) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener < 0) return std::unexpected(std::string(std::strerror(errno)));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const std::string failure = std::strerror(errno);
    ::close(listener);
    return std::unexpected(failure);
  }
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    const std::string failure = std::strerror(errno);
    ::close(listener);
    return std::unexpected(failure);
  }
  return std::unique_ptr<GamePreviewServer>(
      new GamePreviewServer(std::move(lease), std::move(files), std::move(clock), listener, wake, ntohs(address.sin_port)));
}

GamePreviewServer::GamePreviewServer(std::string lease, PreviewFiles files, std::shared_ptr<const Clock> clock,
                                     int listener, int wake, std::uint16_t port)
    : lease_(std::move(lease)), files_(std::move(files)), clock_(std::move(clock)), listener_(listener), wake_(wake),
      port_(port), started_(clock_->now()), touched_(started_) {
  thread_ = std::thread([this] { run(); });
}

GamePreviewServer::~GamePreviewServer() {
  closing_ = true;
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  thread_.join();
  ::close(wake_);
}

bool GamePreviewServer::touch() {
  if (ended_) return false;
  {
    std::lock_guard held(touch_mutex_);
    touched_ = clock_->now();
  }
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  return true;
}

void GamePreviewServer::run() {
  const auto started = started_;
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  const std::string prefix = "/" + lease_ + "/";
  std::vector<Connection> connections;
  const auto answer = [&](Connection& c) {
    const auto lines = split(std::string_view(c.head).substr(0, c.head.find("\r\n\r\n")), "\r\n");
    const auto parts = split(lines.empty() ? std::string_view() : lines[0], " ");
    bool host_ok = false;
    for (std::size_t i = 1; i < lines.size() && !host_ok; ++i) {
      const auto colon = lines[i].find(':');
      if (colon == 4 && ascii_iequals(lines[i].substr(0, 4), "host")) host_ok = trim_ws(lines[i].substr(5)) == host;
    }
    if (parts.size() == 3 && parts[0] == "GET" && host_ok && parts[1].starts_with(prefix)) {
      const std::string rest(parts[1].substr(prefix.size()));
      if (auto it = files_->find(rest); it != files_->end()) {
        c.out = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(preview_content_type(rest)) +
                "\r\nContent-Length: " + std::to_string(it->second.size()) +
                "\r\nConnection: close\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
                "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: " +
                std::string(kPolicy) + "\r\n\r\n" + it->second;
        return;
      }
    }
    c.out = std::string(kNotFound);
  };
  for (;;) {
    // The time is read before the last touch, so that a touch made before
    // that time is always seen: read the other way round, a thread held up
    // between the two reads could set an old touch against a later time.
    const auto now = clock_->now();
    Clock::Instant touched;
    {
      std::lock_guard held(touch_mutex_);
      touched = touched_;
    }
    const auto deadline = std::min(touched + kPreviewUntouched, started + kPreviewLongest);
    if (closing_ || now >= deadline) break;
    // Connections past their time are dropped without an answer.
    std::erase_if(connections, [&](const Connection& c) {
      if (now - c.started < kPreviewConnectionTime) return false;
      ::close(c.fd);
      return true;
    });
    std::vector<pollfd> polled{{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (const auto& c : connections) polled.push_back({c.fd, static_cast<short>(c.out.empty() ? POLLIN : POLLOUT), 0});
    // Wakes at least every 100 ms, so that an injected clock's time is seen.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    ::poll(polled.data(), polled.size(), static_cast<int>(std::clamp<long long>(wait.count(), 0, 100)));
    if (polled[1].revents & POLLIN) {
      std::uint64_t count = 0;
      (void)!::read(wake_, &count, sizeof count);
    }
    for (std::size_t i = connections.size(); i-- > 0;) {
      auto& c = connections[i];
      const short events = polled[i + 2].revents;
      bool done = false;
      if (c.out.empty() && (events & (POLLIN | POLLHUP | POLLERR))) {
        char buffer[1024];
        const auto got = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
          done = got == 0 || (errno != EAGAIN && errno != EINTR);
        } else {
          c.head.append(buffer, static_cast<std::size_t>(got));
          if (c.head.find("\r\n\r\n") != std::string::npos) {
            if (!utf8::is_valid(c.head)) done = true;
            else answer(c);
          } else if (c.head.size() > kPreviewMostHead) {
            done = true;  // Invalid preview request: no answer
          }
        }
      } else if (!c.out.empty() && (events & (POLLOUT | POLLHUP | POLLERR))) {
        const auto put = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (put < 0) {
          done = errno != EAGAIN && errno != EINTR;
        } else {
          c.sent += static_cast<std::size_t>(put);
          if (c.sent == c.out.size()) {
            ::shutdown(c.fd, SHUT_WR);
            done = true;
          }
        }
      }
      if (done) {
        ::close(c.fd);
        connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    if (polled[0].revents & POLLIN) {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        if (connections.size() >= kPreviewConnections) {
          ::close(fd);  // closed unread
          continue;
        }
        connections.push_back(Connection{fd, clock_->now(), {}, {}, 0});
      }
    }
  }
  for (const auto& c : connections) ::close(c.fd);
  ::close(listener_);
  ended_ = true;
}

}  // namespace qiv::app
