// The listener and the server's life: binding, the accept loop, the I/O
// threads and the stop that cuts every connection.
#include "qiv/ui/serve/server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <future>
#include <system_error>

#include "qiv/connect/signin/attempts.hpp"
#include "qiv/core/log.hpp"
#include "qiv/core/owned_file.hpp"
#include "qiv/core/timestamp.hpp"
#include "qiv/core/wait.hpp"
#include "qiv/os/limits.hpp"
#include "qiv/ui/access/access_file.hpp"
#include "qiv/ui/host/call_context.hpp"
#include "qiv/ui/serve/server_hub.hpp"
#include "qiv/ui/serve/server_state.hpp"
#include "qiv/ui/webhooks/webhook_state.hpp"

namespace qiv::ui {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using server_parts::tuple_awaitable;
using namespace std::chrono_literals;

namespace {

// Asio opens its sockets without close-on-exec: a program the runtime
// starts (a file opener, the browser it starts in turn) would hold the
// listener and every connection open, the port bound after the server
// ended and a connection the server closed still open to its client.
// Close-on-exec is the only descriptor flag, so it is set without reading
// the others: one system call on every accepted connection.
void keep_from_children(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

tcp::endpoint tcp_endpoint_of(const server_parts::Stream::endpoint& endpoint) {
  tcp::endpoint out;
  std::memcpy(out.data(), endpoint.data(), std::min(endpoint.size(), out.capacity()));
  return out;
}

// Whether the access file holds a client token of that digest that has not
// expired; a file that cannot be read holds none.
bool client_token_valid(const std::filesystem::path& file, std::string_view digest) {
  const auto access = access_file_read(file);
  if (!access) return false;
  const std::uint64_t now = unix_now_ms();
  return std::ranges::any_of(access->client_tokens, [&](const TokenRecord& token) {
    return token.sha256 == digest && (!token.expires_ms || *token.expires_ms > now);
  });
}

// A sign-in begun through this listener ends once the device that began it
// is no longer paired: its token is looked for every 250 ms.
asio::awaitable<void> account_watch(HttpServer::State& state, std::string route, std::filesystem::path file) {
  auto& authorizations = *connect::authorization_state_shared();
  while (!state.stopped.load()) {
    // The access file is read on a worker: nothing that blocks runs on the I/O threads.
    co_await asio::post(asio::bind_executor(state.workers, asio::use_awaitable));
    connect::authorization_cancel_if_token_revoked(
        authorizations, route, [&](std::string_view digest) { return client_token_valid(file, digest); });
    asio::steady_timer tick(*state.ioc, 250ms);
    co_await tick.async_wait(tuple_awaitable());
  }
}

std::expected<void, UiError> bind_tcp(HttpServer::State& state, std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(ui_refusal(fmt::format("invalid socket address: {}", address)));
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // The resolver takes a numeric service modulo 65536, so "99999" would bind
  // port 34463 and print an address nobody asked for.
  unsigned port_number = 0;
  const auto [end, parsed] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  if (port.empty() || parsed != std::errc{} || end != port.data() + port.size() || port_number > 65535) {
    return std::unexpected(ui_refusal(fmt::format("{}: the port is not a number from 0 to 65535", address)));
  }
  boost::system::error_code ec;
  tcp::resolver resolver(*state.ioc);
  auto endpoints = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec) return std::unexpected(ui_refusal(fmt::format("{}: {}", address, ec.message())));
  std::string last_error = "no address";
  for (const auto& entry : endpoints) {
    const server_parts::Stream::endpoint endpoint(entry.endpoint());
    state.acceptor->open(endpoint.protocol(), ec);
    if (ec) { last_error = ec.message(); continue; }
    keep_from_children(state.acceptor->native_handle());
    state.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    state.acceptor->bind(endpoint, ec);
    if (!ec) state.acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) break;
    last_error = ec.message();
    boost::system::error_code ignored;
    state.acceptor->close(ignored);
  }
  if (!state.acceptor->is_open()) return std::unexpected(ui_refusal(fmt::format("{}: {}", address, last_error)));
  state.port = tcp_endpoint_of(state.acceptor->local_endpoint(ec)).port();
  return {};
}

// A socket file no one answers on is what a runtime that was killed leaves
// behind: it goes. One that answers is another runtime's, and anything but
// a socket is not ours to remove.
std::expected<void, UiError> clear_stale_socket(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (!S_ISSOCK(st.st_mode)) {
    return std::unexpected(ui_refusal(fmt::format("{}: something other than a socket is in the way", path.string())));
  }
  asio::io_context probe;
  asio::local::stream_protocol::socket client(probe);
  boost::system::error_code ec;
  client.connect(asio::local::stream_protocol::endpoint(path.string()), ec);
  if (!ec) return std::unexpected(ui_refusal(fmt::format("{}: another runtime serves there", path.string())));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(ui_refusal(fmt::format("{}: {}", path.string(), std::strerror(errno))));
  }
  return {};
}

// The socket is bound under umask 0177, so it is 0600 from its first moment,
// in a folder made 0700 when it is missing: only this user may connect.
std::expected<void, UiError> bind_unix(HttpServer::State& state, std::string_view text) {
  const std::filesystem::path path(text);
  if (text.empty()) return std::unexpected(ui_refusal("unix: names no socket file"));
  if (text.size() >= os::kMaxUnixSocketPath) {
    return std::unexpected(ui_refusal(fmt::format("{}: too long for a socket ({} bytes, at most {})", text,
                                                  text.size(), os::kMaxUnixSocketPath - 1)));
  }
  if (auto parent = path.parent_path(); !parent.empty()) {
    if (auto made = make_private_folder(parent); !made) return std::unexpected(ui_refusal(made.error().full_text()));
  }
  QIV_TRY(clear_stale_socket(path));
  const server_parts::Stream::endpoint endpoint(asio::local::stream_protocol::endpoint(path.string()));
  boost::system::error_code ec;
  state.acceptor->open(endpoint.protocol(), ec);
  if (ec) return std::unexpected(ui_refusal(fmt::format("{}: {}", text, ec.message())));
  keep_from_children(state.acceptor->native_handle());
  const mode_t previous = ::umask(0177);
  state.acceptor->bind(endpoint, ec);
  ::umask(previous);
  if (!ec) {
    state.socket_file = path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) state.socket_inode = st.st_ino;
    state.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    boost::system::error_code ignored;
    state.acceptor->close(ignored);
    if (state.socket_file) ::unlink(path.c_str());
    state.socket_file.reset();
    return std::unexpected(ui_refusal(fmt::format("{}: {}", text, ec.message())));
  }
  return {};
}

}  // namespace

HttpServer::State::State(Inputs in)
    : inputs(std::move(in)), hub(&server_event_hub(*inputs.host)) {
  ioc.emplace();
  acceptor.emplace(*ioc);
}

HttpServer::State::~State() {
  acceptor.reset();
  ioc.reset();
}

asio::awaitable<void> HttpServer::State::accept_loop() {
  for (;;) {
    auto [ec, accepted] = co_await acceptor->async_accept(asio::make_strand(*ioc), tuple_awaitable());
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      asio::steady_timer pause(*ioc, 50ms);
      co_await pause.async_wait(tuple_awaitable());
      continue;
    }
    keep_from_children(accepted.native_handle());
    ++open_connections;
    auto socket = std::make_shared<server_parts::Socket>(std::move(accepted));
    {
      std::lock_guard lock(registry_mutex);
      sockets.push_back(socket);
    }
    asio::co_spawn(socket->get_executor(), connection(socket), asio::detached);
  }
}

// ---- the tick ----

// The first tick at once; a tick that runs late is followed by the next
// one at once, not by a burst of the missed ones.
constexpr auto kTick = 250ms;

std::expected<void, UiError> HttpServer::State::resume_client_changes(std::stop_token stop) const {
  const auto& resume = inputs.device.client.mutation_resume;
  if (!inputs.host || !resume) return {};
  return resume(*inputs.host, std::move(stop));
}

void HttpServer::State::run_ticks(std::stop_token stop) const {
  auto next = std::chrono::steady_clock::now();
  do {
    // A change that could not be finished now is the next tick's to try.
    (void)resume_client_changes(stop);
    next = std::max(next + kTick, std::chrono::steady_clock::now());
  } while (qiv::sleep_until(next, stop));
}

// ---- HttpServer ----

// How long after the start the workers beyond the first two are made.
constexpr auto kOtherWorkersAfter = 50ms;

std::expected<std::shared_ptr<HttpServer>, UiError> HttpServer::start(std::string_view address, Inputs inputs) {
  auto state = std::make_shared<State>(std::move(inputs));
  const bool unix_socket = address.starts_with("unix:");
  if (unix_socket) {
    QIV_TRY(bind_unix(*state, address.substr(5)));
  } else {
    QIV_TRY(bind_tcp(*state, address));
  }
  // Changes a device sent that were taken but not finished when this
  // runtime last stopped are finished before any connection is taken; a
  // store they cannot be looked for in is not served.
  if (auto resumed = state->resume_client_changes(state->stop_source.get_token()); !resumed) {
    boost::system::error_code ignored;
    state->acceptor->close(ignored);
    if (state->socket_file) ::unlink(state->socket_file->c_str());
    return std::unexpected(std::move(resumed).error());
  }
  // Nothing outside this computer reaches a Unix socket: no webhook
  // address can name it.
  if (!unix_socket) {
    if (state->inputs.host) {
      auto registered = webhook_listener_register(*state->inputs.host, state->port, std::nullopt);
      if (!registered) return std::unexpected(std::move(registered).error());
      state->webhook_listener = std::move(*registered);
    }
  }

  asio::co_spawn(*state->ioc, state->accept_loop(), [state = state.get()](std::exception_ptr) {
    state->loop_ended.store(true);
  });
  if (state->inputs.account_pairing && state->inputs.mode.saved()) {
    asio::co_spawn(*state->ioc,
                   account_watch(*state, state->inputs.account_pairing->route_id, state->inputs.mode.store->path()),
                   asio::detached);
  }
  // Made before the I/O threads run, so no stream opens without it. A turn
  // publishes its events in bursts: a stream's `pending` makes them one
  // wake, posted from the publisher's thread to the stream's strand.
  state->stream_wakes.emplace(state->hub->on_send([state = state.get()] { state->wake_streams(); }));
  state->ticker = std::thread([state = state.get(), stop = state->stop_source.get_token()] { state->run_ticks(stop); });
  for (std::size_t i = 0; i < std::max<std::size_t>(state->inputs.timings.io_threads, 1); ++i) {
    state->io_threads.emplace_back([state = state.get()] { state->ioc->run(); });
  }
  state->worker_starter = std::thread([state = state.get(), stop = state->stop_source.get_token()] {
    // The first answers come from the two workers made above: a thread made
    // for each of the others right beside them delayed the first /health by
    // milliseconds on a busy machine.
    if (!qiv::sleep_for(kOtherWorkersAfter, stop)) return;
    for (std::size_t i = 2; i < state->inputs.timings.connection_limit && !state->stopped.load(); ++i) {
      try {
        state->attached_workers.emplace_back([state] { state->workers.attach(); });
      } catch (const std::system_error& e) {
        // The workers already made serve on, as a smaller pool.
        log::warn("qiv_ui::serve", "could not start every server worker",
                  {{"started", std::to_string(state->attached_workers.size() + 2)}, {"error", e.what()}});
        return;
      }
    }
  });
  return std::shared_ptr<HttpServer>(new HttpServer(std::move(state)));
}

HttpServer::~HttpServer() { stop(); }

std::uint16_t HttpServer::port() const { return state_->port; }
ServerLoad HttpServer::load() const {
  std::lock_guard lock(state_->registry_mutex);
  return ServerLoad{.connections = state_->open_connections.load(),
                    .permits = state_->permits_held.load(),
                    .streams = state_->streams.size()};
}
const AccessMode& HttpServer::access_mode() const { return state_->inputs.mode; }
bool HttpServer::ended() const { return state_->loop_ended.load() && !state_->stopped.load(); }

std::string HttpServer::open_line() const {
  if (!state_->inputs.mode.saved()) {
    return fmt::format("http://127.0.0.1:{}/?token={}", state_->port, state_->inputs.mode.one_time_token);
  }
  if (state_->socket_file) return "unix:" + state_->socket_file->string();
  boost::system::error_code ec;
  const auto local = tcp_endpoint_of(state_->acceptor->local_endpoint(ec));
  if (ec) return {};
  const auto a = local.address();
  return a.is_v6() ? fmt::format("http://[{}]:{}/", a.to_string(), local.port())
                   : fmt::format("http://{}:{}/", a.to_string(), local.port());
}

void HttpServer::stop() {
  if (state_->stopped.exchange(true)) return;
  auto& s = *state_;
  // Cut the listener and every connection on the I/O threads, then let the
  // routes that wait on the host see the stop, then end the threads.
  std::promise<void> cut;
  asio::post(*s.ioc, [&s, &cut] {
    boost::system::error_code ignored;
    s.acceptor->close(ignored);
    std::lock_guard lock(s.registry_mutex);
    for (const auto& socket : s.sockets) {
      asio::post(socket->get_executor(), [socket] {
        boost::system::error_code e;
        socket->shutdown(server_parts::Socket::shutdown_both, e);
        socket->close(e);
      });
    }
    cut.set_value();
  });
  if (!s.ioc->stopped()) cut.get_future().wait_for(2s);
  s.stop_source.request_stop();
  if (s.worker_starter.joinable()) s.worker_starter.join();
  s.workers.join();
  for (auto& t : s.attached_workers) t.join();
  s.attached_workers.clear();
  s.ioc->stop();
  for (auto& t : s.io_threads) t.join();
  s.io_threads.clear();
  // Before the I/O context goes with the state: a wake posts to it.
  s.stream_wakes.reset();
  if (s.ticker.joinable()) s.ticker.join();
  s.webhook_listener.reset();
  // Only the file bound here: a runtime started since on the same path
  // keeps its own.
  if (s.socket_file) {
    struct stat st {};
    if (::lstat(s.socket_file->c_str(), &st) == 0 && st.st_ino == s.socket_inode) ::unlink(s.socket_file->c_str());
  }
  // No sign-in begun through this listener outlives it.
  if (s.inputs.account_pairing) {
    connect::authorization_cancel_for_route(*connect::authorization_state_shared(), s.inputs.account_pairing->route_id);
  }
}

}  // namespace qiv::ui
