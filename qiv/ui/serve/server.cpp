#include "qiv/ui/serve/server.hpp"

#include <fcntl.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <list>
#include <mutex>
#include <thread>

#include "qiv/core/log.hpp"
#include "qiv/core/text.hpp"
#include "qiv/ui/serve/device_events.hpp"
#include "qiv/ui/serve/device_routes.hpp"
#include "qiv/ui/serve/routes.hpp"
#include "qiv/ui/serve/webhook_admission.hpp"

// g++ 12 at -O2 takes Asio's coroutine frames, allocated by their own
// operator new and freed by the matching operator delete, for a mismatched
// pair (a false report on awaitable frames; g++ 13 no longer makes it).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qiv::ui {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kHeadCap = 65'536;
// Input left unread when an answer is written early is drained for at most
// this long and this much, so that closing does not reset the connection
// before the peer has read the answer.
constexpr auto kDrainTime = 1s;
constexpr std::size_t kDrainBytes = 4u << 20;

using Clock = std::chrono::steady_clock;

auto tuple_awaitable() { return asio::as_tuple(asio::use_awaitable); }

Peer peer_of(asio::ip::address address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v6() && !address.is_loopback()) {
    // One network holds a /64 of addresses: it is one peer.
    auto bytes = address.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return Peer{.loopback = false, .address = asio::ip::address_v6(bytes).to_string() + "/64"};
  }
  return Peer{.loopback = address.is_loopback(), .address = address.to_string()};
}

std::string stream_head() {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n" +
         page_security_headers() + "Connection: keep-alive\r\n\r\n: ready\n\n";
}

Answer over_limit() { return plain_answer("503 Service Unavailable", "connection limit reached"); }

// Cancels what the socket waits for when the time comes; the socket stays
// open, so an answer can still be written. Its handler runs on the
// connection's strand while the connection may be on a worker: the flags
// are atomic, and a deadline given up never cancels a later wait.
class ReadDeadline {
 public:
  ReadDeadline(const std::shared_ptr<tcp::socket>& socket, Clock::time_point at)
      : timer_(socket->get_executor(), at), flags_(std::make_shared<Flags>()) {
    timer_.async_wait([flags = flags_, socket](beast::error_code e) {
      if (e || !flags->armed.load()) return;
      flags->fired.store(true);
      beast::error_code ignored;
      socket->cancel(ignored);
    });
  }
  ReadDeadline(const ReadDeadline&) = delete;
  ReadDeadline& operator=(const ReadDeadline&) = delete;
  ~ReadDeadline() { give_up(); }

  bool fired() const { return flags_->fired.load(); }
  void give_up() {
    flags_->armed.store(false);
    timer_.cancel();
  }

 private:
  struct Flags {
    std::atomic<bool> armed{true};
    std::atomic<bool> fired{false};
  };
  asio::steady_timer timer_;
  std::shared_ptr<Flags> flags_;
};

// Asio opens its sockets without close-on-exec: a program the runtime
// starts (a file opener, the browser it starts in turn) would hold the
// listener and every connection open, the port bound after the server
// ended and a connection the server closed still open to its client.
// Close-on-exec is the only descriptor flag, so it is set without reading
// the others: one system call on every accepted connection.
void keep_from_children(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

std::size_t count_headers(const HttpRequest& request, std::string_view name) {
  return static_cast<std::size_t>(std::ranges::count_if(request.headers, [&](const auto& h) {
    return h.first.size() == name.size() && std::ranges::equal(h.first, name, [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == b;
           });
  }));
}

}  // namespace

// One event stream's wake-up: the hub pump sets `pending` and cancels the
// stream's timer on the stream's strand. `evicted` asks the stream to end:
// a newer stream of the same caller took its place.
struct StreamWaker {
  asio::steady_timer* timer = nullptr;
  asio::any_io_executor strand;  // the connection's strand
  std::atomic<bool> pending{false};
  std::atomic<bool> done{false};
  std::atomic<bool> evicted{false};

  void wake() {
    pending.store(true);
    asio::post(strand, [this, keep = self.lock()] {
      if (keep && !done.load()) timer->cancel();
    });
  }
  std::weak_ptr<StreamWaker> self;
};

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  explicit State(Inputs in)
      : inputs(std::move(in)), workers(std::max<std::size_t>(inputs.timings.connection_limit, 1)) {
    ioc.emplace();
    acceptor.emplace(*ioc);
  }
  // Connections still suspended when the I/O threads ended are destroyed
  // with the I/O context; their clean-up uses the members below, so the
  // context goes first, after the acceptor that belongs to it.
  ~State() {
    acceptor.reset();
    ioc.reset();
  }

  Inputs inputs;
  std::optional<asio::io_context> ioc;
  std::optional<tcp::acceptor> acceptor;
  asio::thread_pool workers;
  std::vector<std::thread> io_threads;
  std::thread pump;
  std::stop_source stop_source;
  std::atomic<std::size_t> open_connections{0};
  std::atomic<std::size_t> permits_held{0};
  std::atomic<bool> loop_ended{false};
  std::atomic<bool> stopped{false};
  std::uint16_t port = 0;
  WebhookAdmission webhooks;

  struct StreamPlace {
    std::uint64_t id = 0;
    std::string caller;
    std::shared_ptr<StreamWaker> waker;
    std::shared_ptr<tcp::socket> socket;
  };
  std::mutex registry_mutex;
  std::list<std::shared_ptr<tcp::socket>> sockets;
  std::list<StreamPlace> streams;  // oldest first
  std::uint64_t next_stream_id = 0;

  RouteContext route_context() const {
    return RouteContext{.host = inputs.host,
                        .page = inputs.page,
                        .mode = &inputs.mode,
                        .entry_url = inputs.entry_url,
                        .port = port,
                        .stop = stop_source.get_token()};
  }

  // A request being served holds one of the permits while it runs on a
  // worker; a connection between requests, reading a head or a body, or
  // writing an answer holds none.
  class Permit {
   public:
    explicit Permit(std::atomic<std::size_t>* held) : held_(held) {}
    Permit(Permit&& other) noexcept : held_(std::exchange(other.held_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (held_) --*held_;
    }

   private:
    std::atomic<std::size_t>* held_;
  };
  std::optional<Permit> take_permit() {
    std::size_t held = permits_held.load();
    do {
      if (held >= inputs.timings.connection_limit) return std::nullopt;
    } while (!permits_held.compare_exchange_weak(held, held + 1));
    return Permit(&permits_held);
  }

  // A place among the event streams for `caller`: a free one, else the one
  // of that caller's oldest stream, which ends, so that a page that
  // reconnects before its old stream is seen to close keeps a stream.
  // Nothing when every place is another caller's.
  std::optional<std::uint64_t> take_stream_place(const std::string& caller, std::shared_ptr<StreamWaker> waker,
                                                 std::shared_ptr<tcp::socket> socket) {
    std::lock_guard lock(registry_mutex);
    if (streams.size() >= inputs.timings.stream_limit) {
      auto same = std::ranges::find_if(streams, [&](const StreamPlace& p) { return p.caller == caller; });
      if (same == streams.end()) return std::nullopt;
      // Closed on its own strand: a stream stuck writing to a peer that is
      // gone ends too.
      same->waker->evicted.store(true);
      asio::post(same->waker->strand, [old = same->socket] {
        beast::error_code ignored;
        old->close(ignored);
      });
      same->waker->wake();
      streams.erase(same);
    }
    const std::uint64_t id = next_stream_id++;
    streams.push_back(StreamPlace{id, caller, std::move(waker), std::move(socket)});
    return id;
  }
  void leave_stream_place(std::uint64_t id) {
    std::lock_guard lock(registry_mutex);
    std::erase_if(streams, [id](const StreamPlace& p) { return p.id == id; });
  }

  // ---- connections ----

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> connection(std::shared_ptr<tcp::socket> socket);
  asio::awaitable<bool> write_answer(tcp::socket& socket, const Answer& answer, bool keep_alive);
  asio::awaitable<void> finish_unread(std::shared_ptr<tcp::socket> socket);
  struct StreamRules {
    std::string caller;                  // whose stream it is, for its place
    std::optional<std::string> recheck;  // the secret that must stay live
    std::optional<DeviceStream> device;  // the device stream's bearer and `after`
  };
  asio::awaitable<void> event_stream(std::shared_ptr<tcp::socket> socket, StreamRules rules);

  // ---- the hub pump ----

  void run_pump(std::stop_token stop) {
    auto rx = inputs.host->event_hub().subscribe();
    for (;;) {
      auto r = rx.recv(stop);
      if (std::holds_alternative<recv::Stopped>(r)) return;
      wake_streams();
      if (std::holds_alternative<recv::Closed>(r)) return;
    }
  }

  void wake_streams() {
    std::lock_guard lock(registry_mutex);
    for (const auto& place : streams) place.waker->wake();
  }
};

// ---- the connection ----

asio::awaitable<bool> HttpServer::State::write_answer(tcp::socket& socket, const Answer& answer, bool keep_alive) {
  const std::string head = answer_head(answer, keep_alive);
  std::array<asio::const_buffer, 2> parts = {asio::buffer(head), asio::buffer(answer.body)};
  auto [ec, n] = co_await asio::async_write(socket, parts, tuple_awaitable());
  co_return !ec;
}

// After an answer written before the request was read whole: stop sending,
// read and drop what the peer still sends (bounded), then close.
asio::awaitable<void> HttpServer::State::finish_unread(std::shared_ptr<tcp::socket> socket) {
  beast::error_code ec;
  socket->shutdown(tcp::socket::shutdown_send, ec);
  {
    ReadDeadline deadline(socket, Clock::now() + kDrainTime);
    std::array<char, 8192> scratch{};
    std::size_t drained = 0;
    while (drained < kDrainBytes) {
      auto [read_ec, n] = co_await socket->async_read_some(asio::buffer(scratch), tuple_awaitable());
      if (read_ec) break;
      drained += n;
    }
  }
  socket->close(ec);
}

// Serves requests on one connection until it closes: HTTP/1.1 keeps it
// open between requests unless the client says otherwise. For each request
// the head must be complete within the head deadline of the moment the
// connection was ready for it, and head and body within the read deadline.
// Nothing of the body is read before the head's step (admission, and the
// route's refusals) has passed it, and never more than the route's cap.
asio::awaitable<void> HttpServer::State::connection(std::shared_ptr<tcp::socket> socket) {
  struct Registered {
    State* state;
    std::shared_ptr<tcp::socket> socket;
    ~Registered() {
      std::lock_guard lock(state->registry_mutex);
      state->sockets.remove(socket);
      --state->open_connections;
    }
  } registered{this, socket};

  beast::error_code ec;
  const Peer peer = [&] {
    auto remote = socket->remote_endpoint(ec);
    return ec ? Peer{} : peer_of(remote.address());
  }();
  const auto& timings = inputs.timings;
  const auto strand = co_await asio::this_coro::executor;
  beast::flat_buffer buffer;

  for (bool first = true;; first = false) {
    const auto ready = Clock::now();
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeadCap);
    // The largest cap of any route, checked by the parser against a
    // declared length; each route's own cap is set once the head is read.
    parser.body_limit(kCallBodyCap);
    std::optional<WebhookAdmission::Permit> webhook_permit;

    auto refuse = [&](const Answer& answer) -> asio::awaitable<void> {
      co_await write_answer(*socket, answer, false);
      co_await finish_unread(socket);
    };
    auto quietly_close = [&] {
      beast::error_code ignored;
      socket->close(ignored);
    };

    beast::error_code head_ec;
    bool head_late = false;
    {
      ReadDeadline deadline(socket, ready + std::min(timings.head_deadline, timings.read_deadline));
      auto [e, n] = co_await http::async_read_header(*socket, buffer, parser, tuple_awaitable());
      head_ec = e;
      head_late = deadline.fired();
    }
    if (head_ec) {
      if (stop_source.stop_requested()) co_return;
      // A connection kept open that sends nothing more is closed without a
      // word; the first request of a connection, or one begun, is answered.
      const bool begun = first || parser.got_some() || buffer.size() > 0;
      if (!begun) co_return quietly_close();
      if (head_late) co_return co_await refuse(plain_answer("408 Request Timeout", "request timeout"));
      if (head_ec == http::error::header_limit) {
        co_return co_await refuse(
            plain_answer("431 Request Header Fields Too Large", "431 Request Header Fields Too Large"));
      }
      if (head_ec == http::error::body_limit) {
        co_return co_await refuse(plain_answer("413 Payload Too Large", "413 Payload Too Large"));
      }
      co_return co_await refuse(plain_answer("400 Bad Request", "400 Bad Request"));
    }

    HttpRequest request = request_of_head(parser.get());
    // Two Host headers leave the request without one authority (RFC 9112).
    if (count_headers(request, "host") > 1) co_return co_await refuse(plain_answer("400 Bad Request", "400 Bad Request"));
    const bool webhook = is_webhook_path(request.path);
    if (webhook) {
      webhook_permit = webhooks.admit();
      if (!webhook_permit) {
        Answer busy = json_answer("429 Too Many Requests", Json{{"error", "webhook traffic limit reached"}, {"retry_after_secs", 1}});
        busy.extra_headers = "Retry-After: 1\r\n";
        co_return co_await refuse(busy);
      }
      if (parser.content_length() && *parser.content_length() > kSmallBodyCap) {
        co_return co_await refuse(plain_answer("413 Payload Too Large", "413 Payload Too Large"));
      }
    }

    // The head's step and the body's each run on a worker under a permit;
    // none free means the server is at its limit.
    std::optional<RouteOutcome> outcome;
    BodyRoute body_route;
    {
      auto permit = take_permit();
      if (!permit) co_return co_await refuse(over_limit());
      const bool immediate = head_step_is_immediate(request, inputs.mode);
      if (!immediate) co_await asio::post(asio::bind_executor(workers, asio::use_awaitable));
      HeadStep step = serve_head(route_context(), request, peer);
      if (!immediate) co_await asio::post(asio::bind_executor(strand, asio::use_awaitable));
      if (auto* done = std::get_if<RouteOutcome>(&step)) {
        outcome = std::move(*done);
      } else {
        body_route = std::move(std::get<BodyRoute>(step));
      }
    }
    if (!outcome) {
      if (parser.content_length() && *parser.content_length() > body_route.cap) {
        co_return co_await refuse(plain_answer("413 Payload Too Large", "413 Payload Too Large"));
      }
      // A chunked body is refused the moment it passes the cap.
      parser.body_limit(body_route.cap);
      if (!parser.is_done()) {
        beast::error_code body_ec;
        bool body_late = false;
        {
          ReadDeadline deadline(socket, ready + timings.read_deadline);
          auto [e, n] = co_await http::async_read(*socket, buffer, parser, tuple_awaitable());
          body_ec = e;
          body_late = deadline.fired();
        }
        if (body_ec) {
          if (stop_source.stop_requested()) co_return;
          if (body_late) co_return co_await refuse(plain_answer("408 Request Timeout", "request timeout"));
          if (body_ec == http::error::body_limit) {
            co_return co_await refuse(plain_answer("413 Payload Too Large", "413 Payload Too Large"));
          }
          co_return co_await refuse(plain_answer("400 Bad Request", "400 Bad Request"));
        }
      }
      request.body = std::move(parser.get().body());
      auto permit = take_permit();
      if (!permit) co_return co_await refuse(over_limit());
      co_await asio::post(asio::bind_executor(workers, asio::use_awaitable));
      RouteOutcome served = serve_body(route_context(), request, peer, body_route);
      co_await asio::post(asio::bind_executor(strand, asio::use_awaitable));
      outcome = std::move(served);
    }
    webhook_permit.reset();

    if (auto* answer = std::get_if<Answer>(&*outcome)) {
      // The next request follows on this connection when this one was read
      // whole and its client keeps the connection.
      const bool keep = parser.is_done() && parser.get().keep_alive() && !answer->close_after &&
                        !stop_source.stop_requested();
      if (!keep) co_return co_await refuse(*answer);
      if (!co_await write_answer(*socket, *answer, true)) co_return quietly_close();
      continue;
    }
    if (std::holds_alternative<NoAnswer>(*outcome)) co_return quietly_close();
    // A named value: g++ 12 destroys a temporary argument of a coroutine twice.
    StreamRules rules;
    if (auto* browser = std::get_if<BrowserStream>(&*outcome)) {
      rules.recheck = std::move(browser->recheck_secret);
      rules.caller = "browser:" + rules.recheck.value_or("");
    } else {
      auto& device = std::get<DeviceStream>(*outcome);
      rules.recheck = device.bearer;
      rules.caller = "device:" + device.bearer;
      rules.device = std::move(device);
    }
    co_await event_stream(socket, std::move(rules));
    co_return quietly_close();
  }
}

// Both event streams: the browser's sends host events unchanged and
// re-checks its credential at most once a second while events flow and at
// every keep-alive; the device's first replays what it missed after
// `after`, maps events to DeviceEvent records (its own terminals only),
// re-checks its credential on every event and every 250 ms. Each holds one
// of the places for streams, not a request permit.
asio::awaitable<void> HttpServer::State::event_stream(std::shared_ptr<tcp::socket> socket, StreamRules rules) {
  asio::steady_timer timer(socket->get_executor());
  auto waker = std::make_shared<StreamWaker>();
  waker->timer = &timer;
  waker->strand = co_await asio::this_coro::executor;
  waker->self = waker;
  const auto place = take_stream_place(rules.caller, waker, socket);
  if (!place) {
    co_await write_answer(*socket, plain_answer("503 Service Unavailable", "event stream limit reached"), false);
    co_return;
  }
  struct Unregister {
    State* state;
    std::shared_ptr<StreamWaker> waker;
    std::uint64_t place;
    ~Unregister() {
      waker->done.store(true);
      state->leave_stream_place(place);
    }
  } unregister{this, waker, *place};
  auto rx = inputs.host->event_hub().subscribe();

  auto [head_ec, head_n] = co_await asio::async_write(*socket, asio::buffer(stream_head()), tuple_awaitable());
  if (head_ec) co_return;

  // Any byte from the peer, or its close, ends the stream.
  auto ended = std::make_shared<bool>(false);
  auto scratch = std::make_shared<std::array<char, 64>>();
  socket->async_read_some(asio::buffer(*scratch), [ended, scratch, waker](beast::error_code, std::size_t) {
    *ended = true;
    waker->wake();
  });
  auto gone = [&] { return *ended || waker->evicted.load(); };
  const AccessFile* store = inputs.mode.store.get();
  const bool device = rules.device.has_value();
  const std::string device_key = device ? device_key_of(rules.device->bearer) : std::string();
  const TerminalOwnedBy no_terminal_records;  // the host keeps no terminal owners in this build
  auto last_check = std::chrono::steady_clock::now();
  // Blocking, but the access file is small.
  auto still_live = [&] {
    last_check = std::chrono::steady_clock::now();
    return !rules.recheck || !store || store->token_name(*rules.recheck).has_value();
  };
  // By reference: the frame outlives the co_await that writes it, and g++ 12
  // mishandles a coroutine parameter copied from a temporary.
  auto write = [&](const std::string& frame) -> asio::awaitable<bool> {
    auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(frame), tuple_awaitable());
    co_return !ec;
  };
  auto event_frame = [&](const HostEvent& event) -> std::optional<std::string> {
    if (!device) return "data: " + print_json(*event) + "\n\n";
    auto mapped = sse_event_map(*event, device_key, no_terminal_records);
    if (!mapped) return std::nullopt;
    return device_event_frame(*mapped);
  };

  if (device) {
    auto replay = inputs.host->event_hub().events_after(rules.device->after);
    if (!replay) {
      if (!still_live()) co_return;
      if (!co_await write(resync_frame(rules.device->after))) co_return;
    } else {
      for (const auto& event : *replay) {
        if (!still_live()) co_return;
        if (auto frame = event_frame(event)) {
          if (!co_await write(*frame)) co_return;
        }
      }
    }
  }

  auto next_ping = std::chrono::steady_clock::now();
  auto next_check = std::chrono::steady_clock::now();
  for (;;) {
    waker->pending.store(false);
    for (;;) {
      if (gone()) co_return;
      auto r = rx.try_recv();
      if (std::holds_alternative<recv::Empty>(r)) break;
      const bool check = device || std::chrono::steady_clock::now() - last_check >= 1s;
      if (check && !still_live()) co_return;
      if (auto* event = std::get_if<HostEvent>(&r)) {
        if (auto frame = event_frame(*event)) {
          if (!co_await write(*frame)) co_return;
        }
      } else if (std::holds_alternative<recv::Lagged>(r)) {
        const std::string frame = device ? resync_frame(rules.device->after) : "data: {\"kind\":\"resync\"}\n\n";
        if (!co_await write(frame)) co_return;
      } else {
        co_return;  // the hub is closed
      }
    }
    if (gone()) co_return;
    const auto now = std::chrono::steady_clock::now();
    if (device && now >= next_check) {
      if (!still_live()) co_return;
      next_check = now + 250ms;
    }
    if (now >= next_ping) {
      if (!device && !still_live()) co_return;
      if (!co_await write(": ping\n\n")) co_return;
      next_ping = std::chrono::steady_clock::now() + inputs.timings.keepalive;
    }
    if (waker->pending.load()) continue;
    timer.expires_at(device ? std::min(next_ping, next_check) : next_ping);
    co_await timer.async_wait(tuple_awaitable());
    if (stop_source.stop_requested()) co_return;
  }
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
    auto socket = std::make_shared<tcp::socket>(std::move(accepted));
    {
      std::lock_guard lock(registry_mutex);
      sockets.push_back(socket);
    }
    asio::co_spawn(socket->get_executor(), connection(socket), asio::detached);
  }
}

// ---- HttpServer ----

std::expected<std::shared_ptr<HttpServer>, std::string> HttpServer::start(std::string_view address, Inputs inputs) {
  auto state = std::make_shared<State>(std::move(inputs));
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(fmt::format("invalid socket address: {}", address));
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // The resolver takes a numeric service modulo 65536, so "99999" would bind
  // port 34463 and print an address nobody asked for.
  unsigned port_number = 0;
  const auto [end, parsed] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  if (port.empty() || parsed != std::errc{} || end != port.data() + port.size() || port_number > 65535) {
    return std::unexpected(fmt::format("{}: the port is not a number from 0 to 65535", address));
  }
  beast::error_code ec;
  tcp::resolver resolver(*state->ioc);
  auto endpoints = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", address, ec.message()));
  std::string last_error = "no address";
  for (const auto& entry : endpoints) {
    state->acceptor->open(entry.endpoint().protocol(), ec);
    if (ec) { last_error = ec.message(); continue; }
    keep_from_children(state->acceptor->native_handle());
    state->acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    state->acceptor->bind(entry.endpoint(), ec);
    if (!ec) state->acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) break;
    last_error = ec.message();
    beast::error_code ignored;
    state->acceptor->close(ignored);
  }
  if (!state->acceptor->is_open()) return std::unexpected(fmt::format("{}: {}", address, last_error));
  state->port = state->acceptor->local_endpoint(ec).port();

  asio::co_spawn(*state->ioc, state->accept_loop(), [state = state.get()](std::exception_ptr) {
    state->loop_ended.store(true);
  });
  state->pump = std::thread([state = state.get(), stop = state->stop_source.get_token()] { state->run_pump(stop); });
  for (std::size_t i = 0; i < std::max<std::size_t>(state->inputs.timings.io_threads, 1); ++i) {
    state->io_threads.emplace_back([state = state.get()] { state->ioc->run(); });
  }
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
  beast::error_code ec;
  const auto local = state_->acceptor->local_endpoint(ec);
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
    beast::error_code ignored;
    s.acceptor->close(ignored);
    std::lock_guard lock(s.registry_mutex);
    for (const auto& socket : s.sockets) {
      asio::post(socket->get_executor(), [socket] {
        beast::error_code e;
        socket->shutdown(tcp::socket::shutdown_both, e);
        socket->close(e);
      });
    }
    cut.set_value();
  });
  if (!s.ioc->stopped()) cut.get_future().wait_for(2s);
  s.stop_source.request_stop();
  s.workers.join();
  s.ioc->stop();
  for (auto& t : s.io_threads) t.join();
  s.io_threads.clear();
  if (s.pump.joinable()) s.pump.join();
}

// ---- Ctrl-C ----

namespace {

std::atomic<std::uint64_t> g_interrupts{0};
std::mutex g_interrupt_mutex;
std::condition_variable_any g_interrupt_cv;

void on_interrupt(int) { g_interrupts.fetch_add(1); }

// Ctrl-C, a service manager's stop and a closed terminal all ask for the
// same graceful stop.
constexpr std::array<int, 3> kStopSignals = {SIGINT, SIGTERM, SIGHUP};

class ConsoleInterrupts final : public InterruptWatch {
 public:
  ConsoleInterrupts() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
      registered_[i] = ::sigaction(kStopSignals[i], &action, &previous_[i]) == 0;
    }
    seen_ = g_interrupts.load();
  }
  ~ConsoleInterrupts() override {
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
      if (registered_[i]) ::sigaction(kStopSignals[i], &previous_[i], nullptr);
    }
  }
  bool wait_next(std::stop_token stop) override {
    // Without a handler the wait ends at once and the stop begins.
    if (std::ranges::none_of(registered_, [](bool r) { return r; })) return true;
    ++seen_;
    // A signal handler may not lock or notify: look every 20 ms.
    while (g_interrupts.load() < seen_) {
      if (!qiv::sleep_for(20ms, stop)) return false;
    }
    return true;
  }

 private:
  std::array<struct sigaction, kStopSignals.size()> previous_{};
  std::array<bool, kStopSignals.size()> registered_{};
  std::uint64_t seen_ = 0;
};

}  // namespace

std::unique_ptr<InterruptWatch> console_interrupts() { return std::make_unique<ConsoleInterrupts>(); }

std::chrono::seconds stop_grace_period(const std::optional<std::string>& value) {
  if (!value) return 25s;
  const auto parsed = parse_u64_plus(trim_unicode_whitespace(*value));
  if (!parsed || *parsed > static_cast<std::uint64_t>(std::chrono::seconds::max().count())) return 25s;
  return std::chrono::seconds(*parsed);
}

Json web_manifest(const UiInfo& page_config, std::string_view name) {
  Json icons = Json::array();
  if (page_config.logo) icons.push_back(Json{{"src", *page_config.logo}, {"sizes", "any"}});
  return Json{{"name", name},
              {"short_name", name},
              {"start_url", "/"},
              {"scope", "/"},
              {"display", "standalone"},
              {"theme_color", page_config.accent.value_or("#ffffff")},
              {"background_color", "#ffffff"},
              {"icons", std::move(icons)}};
}

// ---- the served runtime ----

void stop_gracefully(Host& host, const ServeOutput& output, InterruptWatch& interrupts,
                     const std::optional<std::string>& grace_setting) {
  const auto grace = stop_grace_period(grace_setting);
  output.err(fmt::format("stopping: letting work reach a safe point (up to {}s)", grace.count()));
  std::stop_source drain_stop;
  std::atomic<int> outcome{-1};
  std::jthread drain([&](std::stop_token) {
    outcome.store(static_cast<int>(host.stop(grace, drain_stop.get_token())));
  });
  std::stop_source second_stop;
  std::atomic<bool> second{false};
  std::jthread second_watch([&](std::stop_token) {
    if (interrupts.wait_next(second_stop.get_token())) second.store(true);
  });
  while (outcome.load() < 0 && !second.load()) std::this_thread::sleep_for(10ms);
  if (second.load() && outcome.load() < 0) {
    output.err("stopping now");
    drain_stop.request_stop();
  } else if (outcome.load() == static_cast<int>(StopOutcome::grace_ran_out)) {
    output.err("stopping: some work did not reach a safe point in time");
  }
  second_stop.request_stop();
  second_watch.join();
  drain.join();
}

std::expected<void, std::string> http_serve(HostOptions options, ServeSettings settings, const ServeOutput& output,
                                            InterruptWatch& interrupts, std::optional<std::string> grace_setting,
                                            ServeTimings timings) {
  auto opened = Host::open(std::move(options), {});
  if (!opened) return std::unexpected(opened.error());
  auto host = opened->host;
  struct Closer {
    std::shared_ptr<Host> host;
    ~Closer() { host->close(); }
  } closer{host};

  if (settings.access_file && settings.computer_use) {
    return std::unexpected(
        "this app lets agents use the computer; a runtime other machines connect to must not "
        "(QivBuilder::computer(false) when serving with tokens)");
  }
  std::shared_ptr<AccessFile> store;
  if (settings.access_file) {
    store = std::make_shared<AccessFile>(*settings.access_file);
    auto live = store->live_entries();
    if (!live) return std::unexpected(live.error().full_text());
    if (live->empty()) {
      output.err(fmt::format("no access tokens in {} yet: create one, or every client is refused",
                             settings.access_file->string()));
    }
  }
  if (settings.account_pairing) {
    if (!settings.access_file) return std::unexpected("account pairing needs saved access tokens");
    return std::unexpected("account pairing is not built yet");
  }
  if (settings.address.size() >= 5 && settings.address.starts_with("unix:")) {
    if (!settings.access_file) return std::unexpected("a Unix socket serves with saved access tokens only");
    return std::unexpected(settings.address.substr(5) + ": this system has no Unix sockets; serve on host:port");
  }

  auto server = HttpServer::start(
      settings.address, HttpServer::Inputs{.host = host,
                                           .page = opened->page,
                                           .mode = store ? AccessMode::with_store(store) : AccessMode::with_one_time_token(),
                                           .entry_url = settings.entry_url,
                                           .timings = timings});
  if (!server) return std::unexpected(server.error());
  output.out((*server)->open_line());

  // Serving until the first interrupt, or until the accept loop ends.
  std::stop_source waiting;
  std::atomic<bool> interrupted{false};
  std::jthread watch([&](std::stop_token) {
    if (interrupts.wait_next(waiting.get_token())) interrupted.store(true);
  });
  while (!interrupted.load() && !(*server)->ended()) std::this_thread::sleep_for(20ms);
  waiting.request_stop();
  watch.join();
  if (!interrupted.load()) {
    (*server)->stop();
    return {};
  }

  stop_gracefully(*host, output, interrupts, grace_setting);
  (*server)->stop();
  return {};
}

}  // namespace qiv::ui
