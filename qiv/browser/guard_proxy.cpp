/*
 * Runs an HTTP proxy on a loopback port that lets a browser reach the addresses its guard admits
 * and no others, apart from those the local admission allows. An accept thread gives each
 * connection a thread of its own, which reads one request head, parses the target, gets the
 * admitted addresses, connects and then copies bytes both ways. The connection goes to the very
 * addresses that the check returned, so the name is not looked up again in between. Sockets are
 * non-blocking, and the waits on them also poll an event descriptor that a stop makes readable.
 * Shutdown ends the accept thread first, then the connections.
 */
#include "qiv/browser/guard_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/wait.hpp"
#include "qiv/tools/web/private_address.hpp"

namespace qiv::browser {

using tools::web::IpAddress;
using tools::web::Url;
using ProxyClock = std::chrono::steady_clock;

namespace {

// Wakes every wait of one thread once its stop is asked: the event stays
// readable from then on.
struct Wake {
  int fd;
  // A stop callback runs on the thread that asks for the stop, or at once during registration if
  // the stop was already asked. The write cannot block, as the events given to it are
  // non-blocking.
  void operator()() const noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(fd, &one, sizeof one);
  }
};

// `yes` also covers an error or hang-up on the descriptor; the socket call made next then reports
// what happened.
enum class Ready { yes, timed_out, stopped, failed };

Ready wait_for_fd(int fd, short events, int wake, std::optional<ProxyClock::time_point> deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      // Rounded up, so that 0.4 ms left becomes a wait of 1 ms and not an early timeout.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - ProxyClock::now()).count();
      if (left <= 0) return Ready::timed_out;
      // The cap keeps the value within an int. A poll that runs out just loops and measures again:
      // with 90 s left it waits 60 s, then 30 s.
      timeout = static_cast<int>(std::min<long long>(left, 60'000));
    }
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0) {
      // The deadline is a fixed point in time, so interruptions do not lengthen the wait.
      if (errno == EINTR) continue;
      return Ready::failed;
    }
    // The stop is looked at first, so it wins even when the descriptor is ready too.
    if (fds[1].revents != 0) return Ready::stopped;
    if (fds[0].revents != 0) return Ready::yes;
  }
}

// One browser connection and, once its target passed, the upstream one.
class Link {
 public:
  // Takes over the client socket. `wake_` must stay declared before `on_stop_`, because members
  // are set up in that order and the callback copies the descriptor.
  Link(int client, std::stop_token stop)
      : client_(client), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), on_stop_(std::move(stop), Wake{wake_}) {}
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link() {
    if (upstream_ >= 0) ::close(upstream_);
    ::close(client_);
    if (wake_ >= 0) ::close(wake_);
  }

  // Must be checked before any wait: poll skips a negative descriptor, so without the event a stop
  // would go unnoticed.
  bool usable() const { return wake_ >= 0; }
  int client() const { return client_; }
  int upstream() const { return upstream_; }
  // Hands the socket over to this object, which closes it at the end. It must be set before
  // `relay`, which polls it.
  void set_upstream(int fd) { upstream_ = fd; }
  Ready wait(int fd, short events, std::optional<ProxyClock::time_point> deadline = std::nullopt) const {
    return wait_for_fd(fd, events, wake_, deadline);
  }

  // Sends everything or returns false. A short write goes on with the rest; a full socket buffer
  // waits for room with no deadline, ended by the stop.
  bool send_all(int fd, std::string_view bytes) const {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error, where the default SIGPIPE would
      // end the whole process.
      const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(sent));
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait(fd, POLLOUT) == Ready::yes) continue;
      return false;
    }
    return true;
  }

  // Both ways until either side ends, fails or the stop comes.
  void relay() const {
    // One buffer serves both directions, as a chunk is sent in full before the next read. A side
    // that is slow to take its bytes therefore holds up the other direction as well.
    char buffer[16384];
    for (;;) {
      pollfd fds[3] = {{client_, POLLIN, 0}, {upstream_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[2].revents != 0) return;
      for (int i = 0; i < 2; ++i) {
        // Hang-ups and errors are read too, so that bytes still queued are passed on before `recv`
        // reports the end.
        if (fds[i].revents == 0) continue;
        const ssize_t got = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (got <= 0) return;
        // The sockets sit at 0 and 1, so `1 - i` is the opposite side.
        if (!send_all(fds[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(got)))) return;
      }
    }
  }

 private:
  int client_;
  int upstream_ = -1;
  int wake_;
  std::stop_callback<Wake> on_stop_;
};

// Content-Length counts bytes, not characters, which is what HTTP asks for when the text holds
// UTF-8.
std::string answer(std::uint16_t status, std::string_view text) {
  return "HTTP/1.1 " + tools::web::status_text(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(text.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(text);
}

// The request head (without its blank line), the bytes after it left in
// `buffer`; none when the browser ended, stopped or sent too much or too late.
std::optional<std::string> read_head(const Link& link, std::string& buffer) {
  // Set once for the whole head, so sending it in small pieces does not gain more time.
  const auto deadline = ProxyClock::now() + kProxyHeadWait;
  char chunk[4096];
  for (;;) {
    if (const auto end = buffer.find("\r\n\r\n"); end != std::string::npos) {
      std::string head = buffer.substr(0, end);
      buffer.erase(0, end + 4);
      return head;
    }
    // Tested after the search, so the buffer can pass the limit by at most one read of 4096 bytes,
    // and a head completed by that read is still taken.
    if (buffer.size() > kProxyHeadBytes) return std::nullopt;
    if (link.wait(link.client(), POLLIN, deadline) != Ready::yes) return std::nullopt;
    const ssize_t got = ::recv(link.client(), chunk, sizeof chunk, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
}

struct Target {
  bool tunnel = false;
  Url url;
  std::string request_line;  // for a plain request: with the origin-form target
};

[[nodiscard]] std::expected<Target, std::string> parse_request_line(std::string_view line) {
  constexpr std::string_view kOnly = "the browser's web guard takes absolute http addresses and CONNECT only";
  const auto first = line.find(' ');
  const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
    return std::unexpected(std::string(kOnly));
  }
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  if (method.empty() || !version.starts_with("HTTP/1.")) return std::unexpected(std::string(kOnly));
  Target out;
  std::string_view authority;
  std::string_view path;
  if (method == "CONNECT") {
    out.tunnel = true;
    authority = target;
  } else {
    // The scheme is compared without regard to case. An absolute https address is turned down
    // here, as such traffic comes through CONNECT.
    if (target.size() < 7 || ascii_lowered(target.substr(0, 7)) != "http://") {
      return std::unexpected(std::string(kOnly));
    }
    const std::string_view rest = target.substr(7);
    const auto end = rest.find_first_of("/?#");
    authority = rest.substr(0, end);
    path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // The fragment is cut off because it is not part of what HTTP sends to a server.
    path = path.substr(0, path.find('#'));
  }
  // The authority alone: what a browser writes has no user, path or query.
  if (authority.empty() || authority.find_first_of("/?#@\\") != std::string_view::npos) {
    return std::unexpected(std::string(kOnly));
  }
  auto url = tools::web::parse_url(std::string(out.tunnel ? "https://" : "http://") + std::string(authority) + "/");
  if (!url || (url->host_kind != tools::web::HostKind::Domain && url->host_kind != tools::web::HostKind::Ipv4 &&
               url->host_kind != tools::web::HostKind::Ipv6)) {
    return std::unexpected(std::string(kOnly));
  }
  out.url = std::move(*url);
  if (!out.tunnel) {
    std::string origin_form = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
    out.request_line = std::string(method) + " " + origin_form + " " + std::string(version);
  }
  return out;
}

// The head sent on: the origin-form request line, the browser's headers
// but those of the hop to us, and a request to close after the answer.
std::string upstream_head(const Target& target, std::string_view head) {
  std::string out = target.request_line + "\r\n";
  bool dropping = false;
  // Starts at the end of the browser's request line, which has been replaced above. A head without
  // headers has no line end, and the loop is skipped.
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos) {
    const std::size_t start = at + 2;
    at = head.find("\r\n", start);
    const std::string_view header = head.substr(start, at == std::string_view::npos ? at : at - start);
    if (header.empty()) continue;
    // A line that begins with a blank or tab continues the header before it, so it keeps that
    // header's fate; a dropped header goes with all its lines.
    if (header.front() != ' ' && header.front() != '\t') {
      const std::string name = ascii_lowered(header.substr(0, header.find(':')));
      dropping = name == "proxy-connection" || name == "proxy-authorization" || name == "connection" ||
                 name == "keep-alive";
    }
    if (!dropping) out.append(header).append("\r\n");
  }
  // Only the first head of a connection is parsed. Asking the server to close after its answer
  // makes the relay end there, so the browser opens a new connection, with a new check, for its
  // next request.
  return out + "Connection: close\r\n\r\n";
}

// What a page of this computer that the owner's project serves is reached
// at: its literal address, or loopback for a name.
std::vector<IpAddress> this_computer_addresses(const Url& url) {
  // A literal address is returned as it is, loopback or not; whether it may be reached was decided
  // by the caller's `local`.
  if (url.host_kind == tools::web::HostKind::Ipv4) return {IpAddress::ipv4(url.ipv4)};
  if (url.host_kind == tools::web::HostKind::Ipv6) return {IpAddress::ipv6(url.ipv6)};
  return {*IpAddress::parse("127.0.0.1"), *IpAddress::parse("::1")};
}

// A connected upstream socket to the first of `addresses` that answers.
[[nodiscard]] std::expected<int, std::string> connect_first(const Link& link, const std::vector<IpAddress>& addresses,
                                                            std::uint16_t port, const std::string& host,
                                                            ProxyClock::time_point deadline) {
  // Stays when the list is empty; otherwise the failure of the last address tried is the one
  // reported.
  std::string why = "no address";
  for (const auto& address : addresses) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (address.v6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port);
      // The address bytes are copied unchanged and so have to be in network order already; just
      // the port is converted.
      std::memcpy(&in6->sin6_addr, address.bytes.data(), 16);
      length = sizeof(sockaddr_in6);
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&storage);
      in->sin_family = AF_INET;
      in->sin_port = htons(port);
      std::memcpy(&in->sin_addr, address.bytes.data(), 4);
      length = sizeof(sockaddr_in);
    }
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      why = std::strerror(errno);
      continue;
    }
    int failed = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
      failed = errno;
      if (failed == EINPROGRESS) {
        // One deadline covers all addresses: a first one that hangs uses up the time, and a later
        // one that does not connect at once then counts as timed out.
        const Ready ready = link.wait(fd, POLLOUT, deadline);
        if (ready == Ready::stopped) {
          ::close(fd);
          return std::unexpected(std::string("stopped"));
        }
        socklen_t size = sizeof failed;
        if (ready != Ready::yes) {
          failed = ETIMEDOUT;
        } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failed, &size) != 0) {
          failed = errno;
        }
      }
    }
    // The caller owns the socket from here on.
    if (failed == 0) return fd;
    ::close(fd);
    why = std::strerror(failed);
  }
  return std::unexpected("could not connect to " + host + ": " + why);
}

void serve_connection(int client, const WebGuard& guard, const LocalAdmission& local, std::stop_token stop) {
  // From here the link owns `client`, so every return below closes it.
  Link link(client, stop);
  if (!link.usable()) return;
  std::string buffer;
  const auto head = read_head(link, buffer);
  if (!head) return;
  auto target = parse_request_line(std::string_view(*head).substr(0, head->find("\r\n")));
  if (!target) {
    (void)link.send_all(client, answer(400, target.error()));
    return;
  }
  const Url& url = target->url;
  // Looking up the name and connecting share this one limit.
  const auto deadline = ProxyClock::now() + kProxyConnectWait;
  auto addresses = tools::web::admitted_addresses(url, guard.resolver, guard.refuses, deadline, stop);
  if (stop.stop_requested()) return;
  // Asked after the guard has said no, or found no address, so an admitted address never depends
  // on it. An empty `local` admits nothing.
  if (!addresses && local && local(url)) addresses = this_computer_addresses(url);
  if (!addresses) {
    // The prefix tells a refusal (403) from a failed lookup (502). A refusal is passed on as
    // worded; other errors get the host put in front.
    const bool refused = addresses.error().starts_with("refused: ");
    (void)link.send_all(client, answer(refused ? 403 : 502, refused ? addresses.error() : url.host + ": " + addresses.error()));
    return;
  }
  auto upstream = connect_first(link, *addresses, *url.port_or_default(), url.host, deadline);
  if (!upstream) {
    if (!stop.stop_requested()) (void)link.send_all(client, answer(502, upstream.error()));
    return;
  }
  link.set_upstream(*upstream);
  // `buffer` holds what came in behind the head: the start of a request body, or early tunnel
  // bytes. The relay reads just the sockets, so these must be sent first or they would be lost.
  const std::string first = target->tunnel ? buffer : upstream_head(*target, *head) + buffer;
  // The browser needs this line before any tunnel bytes, hence before the relay starts. A plain
  // request gets no line from us, as the server's own answer comes through the relay.
  if (target->tunnel && !link.send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n")) return;
  if (!first.empty() && !link.send_all(*upstream, first)) return;
  link.relay();
  ::shutdown(client, SHUT_WR);
}

}  // namespace

// Held by the proxy and by its accept thread, so the descriptors stay open until the last of them
// lets go. A start that fails halfway is tidied up here too, with those still at -1 skipped.
struct GuardProxy::State {
  WebGuard guard;
  LocalAdmission local;
  int listener = -1;
  int wake = -1;
  ThreadSet connections;

  ~State() {
    connections.shutdown();
    if (listener >= 0) ::close(listener);
    if (wake >= 0) ::close(wake);
  }
};

namespace {

void accept_loop(const std::shared_ptr<GuardProxy::State>& state, std::stop_token stop) {
  std::stop_callback on_stop(stop, Wake{state->wake});
  // No deadline: the loop runs until the stop or a failed poll.
  while (wait_for_fd(state->listener, POLLIN, state->wake, std::nullopt) == Ready::yes) {
    const int client = ::accept4(state->listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) {
      // Out of descriptors: the browser retries; a pause keeps this from spinning.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        if (!sleep_for(std::chrono::milliseconds(50), stop)) return;
      }
      // The client may be gone between poll and accept. The listener is non-blocking, so that
      // gives an error and another round, not a hang.
      continue;
    }
    // The connection gets copies of the guard and the admission and a stop of its own, so it does
    // not reach into the shared state.
    auto spawned = state->connections.spawn(
        "qiv-web-guard", [client, guard = state->guard, local = state->local](std::stop_token connection_stop) {
          serve_connection(client, guard, local, std::move(connection_stop));
        });
    // No link took over the socket in this case, so it has to be closed here.
    if (!spawned) ::close(client);
  }
}

}  // namespace

std::expected<std::shared_ptr<GuardProxy>, std::string> GuardProxy::start(WebGuard guard, LocalAdmission local) {
  const auto failed = [](int error) {
    return std::unexpected("could not start the browser's web guard: " + std::string(std::strerror(error)));
  };
  auto state = std::make_shared<State>();
  state->guard = std::move(guard);
  state->local = std::move(local);
  state->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wake < 0) return failed(errno);
  state->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (state->listener < 0) return failed(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Bound to loopback, so other computers cannot connect. The port was left at 0, which lets the
  // system pick a free one; `getsockname` then writes the real port into `address`.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(state->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(state->listener, 64) != 0 ||
      ::getsockname(state->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The chain ends at the first call that fails, so `errno` is still that call's.
    return failed(errno);
  }
  std::shared_ptr<GuardProxy> proxy(new GuardProxy());
  proxy->port_ = ntohs(address.sin_port);
  proxy->state_ = state;
  proxy->acceptor_ = spawn("qiv-web-guard", [state](std::stop_token stop) { accept_loop(state, std::move(stop)); });
  return proxy;
}

// The accept thread is joined before the connections are shut down, so none can be added behind
// the shutdown's back.
GuardProxy::~GuardProxy() {
  if (acceptor_.joinable()) {
    acceptor_.request_stop();
    acceptor_.join();
  }
  state_->connections.shutdown();
}

std::string GuardProxy::server() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace qiv::browser
