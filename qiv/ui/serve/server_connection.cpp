// One connection's requests: heads and bodies read under their deadlines
// and caps with Beast's parser, admitted and routed on the workers, answered.
#include <sys/socket.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <span>
#include <vector>

#include "qiv/core/ascii_case.hpp"
#include "qiv/ui/limits.hpp"
#include "qiv/ui/serve/body_feed.hpp"
#include "qiv/ui/serve/server_state.hpp"

namespace qiv::ui {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using server_parts::Socket;
using server_parts::tuple_awaitable;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kReadChunk = 8192;
// A body that goes to its sink as it arrives is read in pieces of this
// much, into two rooms the connection keeps (one read while the other is
// written): what it holds at once does not grow with the body.
constexpr std::size_t kSinkPiece = 1u << 20;
// Input left unread when an answer is written early is drained for at most
// this long and this much, so that closing does not reset the connection
// before the peer has read the answer.
constexpr auto kDrainTime = 1s;
constexpr std::size_t kDrainBytes = 4u << 20;

using Clock = std::chrono::steady_clock;

Peer peer_of(asio::ip::address address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return Peer{.loopback = address.is_loopback()};
}

// Whoever reaches a Unix socket is on this computer (an ssh tunnel's far
// end included) and was let in by the file's mode, but is not the loopback
// peer the one-time token asks for.
Peer local_peer() { return Peer{.loopback = false}; }

Answer over_limit() { return plain_answer("503 Service Unavailable", "connection limit reached"); }

// Cancels what the socket waits for when the time comes; the socket stays
// open, so an answer can still be written. Its handler runs on the
// connection's strand while the connection may be on a worker: the flags
// are atomic, and a deadline given up never cancels a later wait.
class ReadDeadline {
 public:
  ReadDeadline(const std::shared_ptr<Socket>& socket, Clock::time_point at)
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

std::size_t count_headers(const HttpRequest& request, std::string_view name) {
  return static_cast<std::size_t>(
      std::ranges::count_if(request.headers, [&](const auto& h) { return ascii_iequals(h.first, name); }));
}

// Reads one request's head into `parser`. Beast's own header limit weighs
// only the bytes its parser has not yet taken, so a head of many short lines
// that arrives in pieces would pass any limit; the bytes taken are counted
// here instead, and anything past the cap is refused before the end of the
// head is found. The errors are those of http::async_read_header.
asio::awaitable<beast::error_code> read_head(Socket& socket, beast::flat_buffer& buffer,
                                            http::request_parser<http::string_body>& parser) {
  std::size_t taken = 0;
  for (;;) {
    if (buffer.size() > 0) {
      beast::error_code ec;
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      taken += used;
      if (taken > kHeadCap) co_return http::error::header_limit;
      if (!ec && parser.is_header_done()) co_return beast::error_code{};
      if (ec && ec != http::error::need_more) co_return ec;
      if (taken + buffer.size() > kHeadCap) co_return http::error::header_limit;
    }
    auto [read_ec, n] = co_await socket.async_read_some(buffer.prepare(kReadChunk), tuple_awaitable());
    buffer.commit(n);
    if (read_ec == asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      beast::error_code ec;
      parser.put_eof(ec);
      co_return ec ? ec : beast::error_code(http::error::partial_message);
    }
    if (read_ec) co_return read_ec;
  }
}

// Reads the rest of one request's body into `parser`, whose head is done.
// The errors are those of http::async_read.
asio::awaitable<beast::error_code> read_body(Socket& socket, beast::flat_buffer& buffer, RequestParser& parser) {
  for (;;) {
    const beast::error_code fed = body_feed(parser, buffer);
    if (fed != http::error::need_more) co_return fed;
    auto [read_ec, n] = co_await socket.async_read_some(buffer.prepare(kReadChunk), tuple_awaitable());
    buffer.commit(n);
    if (read_ec == asio::error::eof) {
      beast::error_code ec;
      parser.put_eof(ec);
      if (!ec && !parser.is_done()) ec = http::error::partial_message;
      co_return ec;
    }
    if (read_ec) co_return read_ec;
  }
}

}  // namespace

namespace server_parts {

asio::awaitable<bool> write_parts(Socket& socket, std::string_view head, std::string_view body) {
  std::array<asio::const_buffer, 2> parts = {asio::buffer(head), asio::buffer(body)};
  auto [ec, n] = co_await asio::async_write(socket, parts, tuple_awaitable());
  co_return !ec;
}

}  // namespace server_parts

// ---- the connection ----

asio::awaitable<bool> HttpServer::State::write_answer(Socket& socket, const Answer& answer, bool keep_alive) {
  const std::string head = answer_head(answer, keep_alive);
  co_return co_await server_parts::write_parts(socket, head, answer.body);
}

// After an answer written before the request was read whole: stop sending,
// read and drop what the peer still sends (bounded), then close.
asio::awaitable<void> HttpServer::State::finish_unread(std::shared_ptr<Socket> socket) {
  beast::error_code ec;
  socket->shutdown(Socket::shutdown_send, ec);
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
asio::awaitable<void> HttpServer::State::connection(std::shared_ptr<Socket> socket) {
  struct Registered {
    State* state;
    std::shared_ptr<Socket> socket;
    ~Registered() {
      std::lock_guard lock(state->registry_mutex);
      state->sockets.remove(socket);
      --state->open_connections;
    }
  } registered{this, socket};

  beast::error_code ec;
  const Peer peer = [&] {
    auto remote = socket->remote_endpoint(ec);
    if (ec) return Peer{};
    const int family = remote.protocol().family();
    if (family != AF_INET && family != AF_INET6) return local_peer();
    asio::ip::tcp::endpoint address;
    std::memcpy(address.data(), remote.data(), std::min(remote.size(), address.capacity()));
    return peer_of(address.address());
  }();
  const auto& timings = inputs.timings;
  const auto strand = co_await asio::this_coro::executor;
  beast::flat_buffer buffer;
  std::array<std::vector<std::uint8_t>, 2> sink_rooms;

  for (bool first = true;; first = false) {
    const auto ready = Clock::now();
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeadCap);
    // The largest cap of any route, checked by the parser against a
    // declared length; each route's own cap is set once the head is read.
    parser.body_limit(kCallBodyCap);
    // Held until this request's answer is written (it goes with the loop's
    // turn), so at most eight webhook requests are ever in the server.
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
      head_ec = co_await read_head(*socket, buffer, parser);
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
    // What feeding a body that came whole with its head said, when it did
    // not end in the served body.
    std::optional<beast::error_code> fed_early;
    bool whole = false;
    {
      auto permit = take_permit();
      if (!permit) co_return co_await refuse(over_limit());
      const bool immediate = head_step_is_immediate(request, inputs.mode);
      if (!immediate) co_await asio::post(asio::bind_executor(workers, asio::use_awaitable));
      HeadStep step = serve_head(route_context(), request, peer);
      // A call's body has mostly come in the head's own reads: the body's
      // step then runs on this same visit to the worker, not after a hop
      // back and another one out (the parser and the buffer are this
      // coroutine's alone while it is away).
      if (auto* route = std::get_if<BodyRoute>(&step);
          !immediate && route && !route->sink && parser.content_length() &&
          *parser.content_length() <= route->cap && buffer.size() >= *parser.content_length()) {
        parser.body_limit(route->cap);
        const beast::error_code fed = parser.is_done() ? beast::error_code{} : body_feed(parser, buffer);
        if (!fed && parser.is_done()) {
          request.body = std::move(parser.get().body());
          RouteOutcome served = serve_body(route_context(), request, *route);
          body_route = std::move(*route);
          step = std::move(served);
          whole = true;
        } else {
          fed_early = fed;
        }
      }
      if (!immediate) co_await asio::post(asio::bind_executor(strand, asio::use_awaitable));
      if (auto* done = std::get_if<RouteOutcome>(&step)) {
        outcome = std::move(*done);
      } else {
        body_route = std::move(std::get<BodyRoute>(step));
      }
    }
    // Read to its end, so that the next request on the connection starts
    // where this one stopped.
    if (!outcome && body_route.sink) {
      if (!parser.content_length()) {
        co_return co_await refuse(plain_answer("411 Length Required", "411 Length Required"));
      }
      if (*parser.content_length() > body_route.cap) {
        co_return co_await refuse(plain_answer("413 Payload Too Large", "413 Payload Too Large"));
      }
      std::uint64_t left = *parser.content_length();
      bool late = false;
      bool cut = false;
      // One piece is written on a worker while the next is read into the
      // other room: the socket and the file are busy at once. The worker
      // tells the strand it is done by cancelling `written`'s wait.
      struct Writing {
        std::atomic<bool> done{true};
        std::optional<Answer> refused;
      };
      auto writing = std::make_shared<Writing>();
      auto written = std::make_shared<asio::steady_timer>(strand, Clock::time_point::max());
      // A wake from an earlier piece's cancel, which came after its wait
      // had ended, is not this piece's: only `done` says it is written.
      const auto settled = [&]() -> asio::awaitable<void> {
        while (!writing->done.load()) (void)co_await written->async_wait(tuple_awaitable());
      };
      std::size_t turn = 0;
      for (auto& room : sink_rooms) {
        if (room.empty()) room.resize(kSinkPiece);
      }
      {
        ReadDeadline deadline(socket, ready + timings.read_deadline);
        while (left > 0) {
          // First what came with the head, then straight from the socket.
          auto& room = sink_rooms[turn++ % sink_rooms.size()];
          const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(room.size(), left));
          std::size_t n = 0;
          if (buffer.size() > 0) {
            n = std::min(want, buffer.size());
            std::memcpy(room.data(), buffer.data().data(), n);
            buffer.consume(n);
          } else {
            // Each read asks for all that is left of the room: Asio's own
            // conditions ask for at most 64 KiB a read, sixteen system calls
            // and wake-ups a room where the socket holds far more.
            const auto rest = [want](const boost::system::error_code& e, std::size_t n) -> std::size_t {
              return e ? 0 : want - n;
            };
            auto [read_ec, got] =
                co_await asio::async_read(*socket, asio::buffer(room.data(), want), rest, tuple_awaitable());
            if (read_ec) {
              late = deadline.fired();
              cut = true;
              break;
            }
            n = got;
          }
          co_await settled();
          if (writing->refused) break;
          auto permit = take_permit();
          if (!permit) {
            writing->refused = over_limit();
            break;
          }
          writing->done.store(false);
          asio::post(workers, [writing, sink = body_route.sink, piece = std::span<const std::uint8_t>(room.data(), n),
                               permit = std::move(*permit), written, strand]() mutable {
            writing->refused = sink->take(piece);
            // Let go first: a sender cut off is answered once the sink has
            // undone its part, which its last holder does.
            sink.reset();
            writing->done.store(true);
            asio::post(strand, [written] { written->cancel(); });
          });
          left -= n;
        }
        co_await settled();
      }
      std::optional<Answer> refused = std::move(writing->refused);
      if (cut) {
        // What the sink began goes before anything else is said.
        body_route.sink.reset();
        if (stop_source.stop_requested()) co_return;
        if (late) co_return co_await refuse(plain_answer("408 Request Timeout", "request timeout"));
        co_return quietly_close();
      }
      if (refused) co_return co_await refuse(*refused);
      auto permit = take_permit();
      if (!permit) co_return co_await refuse(over_limit());
      co_await asio::post(asio::bind_executor(workers, asio::use_awaitable));
      RouteOutcome served = serve_body(route_context(), request, body_route);
      body_route.sink.reset();
      co_await asio::post(asio::bind_executor(strand, asio::use_awaitable));
      outcome = std::move(served);
      whole = true;
    }
    if (!outcome) {
      if (parser.content_length() && *parser.content_length() > body_route.cap) {
        co_return co_await refuse(plain_answer("413 Payload Too Large", "413 Payload Too Large"));
      }
      // A chunked body is refused the moment it passes the cap.
      parser.body_limit(body_route.cap);
      const bool refused_early = fed_early && *fed_early && *fed_early != http::error::need_more;
      if (refused_early || !parser.is_done()) {
        beast::error_code body_ec;
        bool body_late = false;
        if (refused_early) {
          body_ec = *fed_early;
        } else {
          ReadDeadline deadline(socket, ready + timings.read_deadline);
          body_ec = co_await read_body(*socket, buffer, parser);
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
      RouteOutcome served = serve_body(route_context(), request, body_route);
      co_await asio::post(asio::bind_executor(strand, asio::use_awaitable));
      outcome = std::move(served);
    }
    whole = whole || parser.is_done();

    if (auto* answer = std::get_if<Answer>(&*outcome)) {
      // The next request follows on this connection when this one was read
      // whole and its client keeps the connection.
      const bool keep = whole && parser.get().keep_alive() && !answer->close_after &&
                        !stop_source.stop_requested();
      // What the answer holds (a download's permit) goes back as soon as it
      // is written or its writing failed, not after a linger.
      if (keep) {
        const bool written = co_await write_answer(*socket, *answer, true);
        answer->held.reset();
        if (!written) co_return quietly_close();
        continue;
      }
      // A client that asked to close sends nothing after its request
      // (RFC 9112, 9.6): with none of its bytes unread, closing cannot
      // reset the connection before it reads the answer, and there is
      // nothing to drain. Every other close lingers.
      if (whole && !parser.get().keep_alive() && buffer.size() == 0) {
        co_await write_answer(*socket, *answer, false);
        answer->held.reset();
        co_return quietly_close();
      }
      co_await write_answer(*socket, *answer, false);
      answer->held.reset();
      co_await finish_unread(socket);
      co_return;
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

}  // namespace qiv::ui
