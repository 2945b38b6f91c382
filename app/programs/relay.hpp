// A computer that lies, for the trials of what one program takes from
// another: a loopback relay in front of a real program that passes every
// request on and every answer back, except the /rpc answers a test chooses
// to change or to cut off halfway. It speaks the programs' own protocol
// because the program behind it does; the lie is all the test adds.
//
//   Relay relay(there.port());
//   relay.lie([](std::string_view method, const Json& params, Json& envelope) {
//     return method == "chat_read" ? Relay::Change::rewritten : Relay::Change::pass;
//   });
//   here.rpc("computer_add", {{"target", relay.url()}, {"code", code}});
//
// A slow answer is held back on its connection's thread, which the relay's
// end wakes. Each connection is served on a thread of its own; /rpc requests one by one
// (each passed on over a connection of its own), every other request (the
// pairing, the event stream) joined byte for byte with the program behind
// until either side closes. Destroying the relay closes every connection and
// joins its threads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "qiv/core/json.hpp"

namespace qiv::app {

class Relay {
 public:
  // An answer passed as it is, changed, cut off halfway, or held back
  // (`slow_for`) before it goes.
  enum class Change { pass, rewritten, cut, slow };
  // Sees one answer of the program behind (its whole envelope, changeable)
  // to a call of `method` with `params`.
  using Lie = std::function<Change(std::string_view method, const Json& params, Json& envelope)>;

  explicit Relay(std::uint16_t behind) : behind_(behind) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    // A relay that cannot listen says so here, not as a refusal later.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      const int error = errno;
      if (listener_ >= 0) ::close(listener_);
      throw std::system_error(error, std::generic_category(), "the relay cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    accepting_ = std::thread([this] { accept_all(); });
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  ~Relay() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    accepting_.join();
    ::close(listener_);
    {
      std::lock_guard lock(mutex_);
      for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& each : served_) each.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void lie(Lie lie) {
    std::lock_guard lock(mutex_);
    lie_ = std::move(lie);
  }
  void slow_for(std::chrono::milliseconds wait) { slow_for_ = wait; }
  // The /rpc methods passed on so far, in order.
  std::vector<std::string> methods() const {
    std::lock_guard lock(mutex_);
    return methods_;
  }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  void accept_all() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_ || (errno != EINTR && errno != ECONNABORTED)) return;
        continue;
      }
      std::lock_guard lock(mutex_);
      open_.insert(fd);
      served_.emplace_back([this, fd] { serve(fd); });
    }
  }

  int connect_behind() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(behind_);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    std::lock_guard lock(mutex_);
    open_.insert(fd);
    return fd;
  }

  void close_fd(int fd) {
    {
      std::lock_guard lock(mutex_);
      open_.erase(fd);
    }
    ::close(fd);
  }

  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Reads into `buffer` until it holds `size` bytes; false at the end.
  static bool fill(int fd, std::string& buffer, std::size_t size) {
    char chunk[65536];
    while (buffer.size() < size) {
      const auto got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
  }

  static std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }

  struct Head {
    std::string line;                                         // the request or status line
    std::vector<std::pair<std::string, std::string>> fields;  // names lower-cased
    std::optional<std::string> field(std::string_view name) const {
      for (const auto& [n, v] : fields) {
        if (n == name) return v;
      }
      return std::nullopt;
    }
  };

  // The head at the start of what `fd` sends (read on into `buffer`),
  // taken off it; none when the connection ends first.
  static std::optional<Head> read_head(int fd, std::string& buffer) {
    while (buffer.find("\r\n\r\n") == std::string::npos) {
      if (!fill(fd, buffer, buffer.size() + 1)) return std::nullopt;
    }
    return read_head_from(buffer);
  }

  static std::string dechunked(std::string_view body) {
    std::string out;
    while (!body.empty()) {
      const auto line_end = body.find("\r\n");
      if (line_end == std::string_view::npos) break;
      const auto size = std::strtoul(std::string(body.substr(0, line_end)).c_str(), nullptr, 16);
      if (size == 0) break;
      out.append(body.substr(line_end + 2, size));
      body.remove_prefix(std::min(body.size(), line_end + 2 + size + 2));
    }
    return out;
  }

  void serve(int client) {
    std::string buffer;
    while (!stopping_) {
      auto head = read_head(client, buffer);
      if (!head) break;
      const std::string length = head->field("content-length").value_or("0");
      if (lowered(head->field("expect").value_or("")) == "100-continue") {
        if (!send_all(client, "HTTP/1.1 100 Continue\r\n\r\n")) break;
      }
      const auto size = static_cast<std::size_t>(std::strtoull(length.c_str(), nullptr, 10));
      if (!fill(client, buffer, size)) break;
      std::string body = buffer.substr(0, size);
      buffer.erase(0, size);
      const bool rpc = head->line.starts_with("POST /rpc ");
      if (!rpc) {
        join(client, *head, body + buffer);
        break;
      }
      if (!answer_rpc(client, *head, body)) break;
    }
    close_fd(client);
  }

  static std::string head_text(const Head& head, bool close) {
    std::string text = head.line + "\r\n";
    for (const auto& [name, value] : head.fields) {
      if (close && (name == "connection" || name == "expect")) continue;
      text += name + ": " + value + "\r\n";
    }
    if (close) text += "connection: close\r\n";
    return text + "\r\n";
  }

  // An /rpc call passed on, its answer shown to the lie and sent back.
  bool answer_rpc(int client, const Head& head, const std::string& body) {
    const int behind = connect_behind();
    if (behind < 0) return false;
    std::string answer;
    const bool sent = send_all(behind, head_text(head, true) + body);
    while (sent && fill(behind, answer, answer.size() + 1)) {
    }
    close_fd(behind);
    auto status = read_head_from(answer);
    if (!status) return false;
    std::string reply = lowered(status->field("transfer-encoding").value_or("")) == "chunked" ? dechunked(answer)
                                                                                           : answer;
    const Json call = parse_json(body).value_or(Json());
    const std::string method = call.is_object() ? call.value("method", "") : "";
    Change change = Change::pass;
    {
      std::lock_guard lock(mutex_);
      methods_.push_back(method);
    }
    Lie lie;
    {
      std::lock_guard lock(mutex_);
      lie = lie_;
    }
    if (lie) {
      if (auto envelope = parse_json(reply)) {
        change = lie(method, call.is_object() ? call.value("params", Json()) : Json(), *envelope);
        if (change == Change::rewritten) reply = print_json(*envelope);
      }
    }
    std::string out = status->line + "\r\ncontent-type: application/json\r\ncontent-length: " +
                      std::to_string(reply.size()) + "\r\n\r\n";
    if (change == Change::cut) {
      // Half the answer, then the connection is gone.
      send_all(client, out + reply.substr(0, reply.size() / 2));
      return false;
    }
    if (change == Change::slow) {
      const auto until = std::chrono::steady_clock::now() + slow_for_.load();
      while (!stopping_ && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    return send_all(client, out + reply);
  }

  // The head at the start of `text`, taken off it; none when it is not whole.
  static std::optional<Head> read_head_from(std::string& text) {
    const auto end = text.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    Head head;
    std::size_t at = 0;
    bool first = true;
    while (at < end) {
      const auto next = text.find("\r\n", at);
      const std::string line = text.substr(at, std::min(next, end) - at);
      at = std::min(next, end) + 2;
      if (first) {
        head.line = line;
        first = false;
        continue;
      }
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      head.fields.emplace_back(lowered(line.substr(0, colon)), value);
    }
    text.erase(0, end + 4);
    return head;
  }

  // Any other request: the two ends joined until either closes.
  void join(int client, const Head& head, const std::string& rest) {
    const int behind = connect_behind();
    if (behind < 0) return;
    if (send_all(behind, head_text(head, false) + rest)) {
      pollfd ends[2] = {{client, POLLIN, 0}, {behind, POLLIN, 0}};
      char chunk[65536];
      bool open = true;
      while (open && !stopping_) {
        if (::poll(ends, 2, 200) < 0) break;
        for (int i = 0; i < 2 && open; ++i) {
          if (!(ends[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          const auto got = ::recv(ends[i].fd, chunk, sizeof chunk, 0);
          open = got > 0 && send_all(ends[1 - i].fd, std::string_view(chunk, static_cast<std::size_t>(got)));
        }
      }
    }
    close_fd(behind);
  }

  std::uint16_t behind_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::atomic<std::chrono::milliseconds> slow_for_{std::chrono::milliseconds(1000)};
  std::thread accepting_;
  mutable std::mutex mutex_;
  std::set<int> open_;
  std::vector<std::thread> served_;
  std::vector<std::string> methods_;
  Lie lie_;
};

}  // namespace qiv::app
