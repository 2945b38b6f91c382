/*
 * Serves one connection from a background thread. The constructor binds and listens before it
 * starts the thread, which waits for a peer, reads its request head and streams the page until it
 * is complete, a send fails or a stop is requested. The destructor joins the thread before closing
 * the listener, because the thread polls that descriptor.
 */
#include "qiv/testing/huge_page_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace qiv::testing {
namespace {

// Waits for the socket, a tenth of a second at a time, until stop; false on
// stop.
bool ready(int fd, short events, const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    pollfd p{fd, events, 0};
    // A timeout or an error from poll goes round again; a hang-up counts as ready, so the recv or
    // send that follows reports it.
    if (::poll(&p, 1, 100) > 0) return true;
  }
  return false;
}

bool read_head(int fd, const std::stop_token& stop, std::string& head) {
  head.clear();
  char scratch[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (!ready(fd, POLLIN, stop)) return false;
    const auto n = ::recv(fd, scratch, sizeof scratch, 0);
    if (n <= 0) return false;
    head.append(scratch, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

HugePageServer::HugePageServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The zeroed address asks for port 0, so the system picks a free one and getsockname writes it
  // back.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 4) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "no loopback listener";
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

HugePageServer::~HugePageServer() {
  thread_.request_stop();
  thread_.join();
  ::close(listener_);
}

void HugePageServer::serve(const std::stop_token& stop) {
  if (!ready(listener_, POLLIN, stop)) return;
  const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (peer < 0) return;
  std::string head;
  bool ok = read_head(peer, stop, head);
  if (ok && head.starts_with("CONNECT ")) {
    const std::string_view established = "HTTP/1.1 200 Connection established\r\n\r\n";
    // The second read_head replaces the CONNECT head with that of the request inside the tunnel.
    // MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE that would end the test
    // process.
    ok = ::send(peer, established.data(), established.size(), MSG_NOSIGNAL) > 0 && read_head(peer, stop, head);
  }
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(kAnnounced) + "\r\n\r\n<p>";
  const std::string piece(64 * 1024, 'x');
  // The answer's head ends with the page's first three bytes, "<p>".
  const std::size_t total = answer.size() + kAnnounced - 3;
  std::string_view rest = answer;
  while (ok && sent_ < total && ready(peer, POLLOUT, stop)) {
    if (rest.empty()) rest = piece;
    // A short send leaves its remainder in rest. After "<p>" come 599,999,997 bytes: 9,155 whole
    // pieces and a last one cut to 17,917.
    const auto n = ::send(peer, rest.data(), std::min(rest.size(), total - sent_), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
    sent_ += static_cast<std::size_t>(n);
  }
  ::close(peer);
  done_ = true;
}

}  // namespace qiv::testing
