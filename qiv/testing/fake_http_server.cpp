/*
 * Serves scripted HTTP/1.1 replies on loopback with Boost.Beast, and offers sockets that refuse or
 * ignore connections. The acceptor creates a Session per connection, which reads a request,
 * records it, runs the matching handler and writes the reply whole or in chunks, then reads again
 * if the connection is kept alive. Connection state belongs to one I/O thread; test threads reach
 * it only through the mutex-guarded handlers, requests and feeds, or by posting work. A StreamFeed
 * queues steps under its own mutex and wakes the session, which writes them one at a time.
 */
#include "qiv/testing/fake_http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cerrno>
#include <exception>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "qiv/core/ascii_case.hpp"

namespace qiv::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {


std::string loopback_url(std::uint16_t port, std::string_view target) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(target);
}

[[noreturn]] void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Port 0 asks the system for a free port; bound_port() reads back which one it chose.
sockaddr_in loopback_any_port() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  return addr;
}

std::uint16_t bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) throw_errno("getsockname");
  return ntohs(addr.sin_port);
}

}  // namespace

// "/v1/a?x=1" gives "/v1/a"; without a '?' the count is npos and the whole target comes back.
std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (ascii_iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

void StreamFeed::send(std::string bytes) {
  if (!bytes.empty()) push(std::move(bytes));
}
void StreamFeed::finish() { push(Finish{}); }
void StreamFeed::cut() { push(Cut{}); }

// The wake-up runs on the caller's thread with the mutex held, so it must not call back into the
// feed. Without a connection attached, the step just waits in the queue.
void StreamFeed::push(Step step) {
  std::lock_guard lock(mutex_);
  steps_.push_back(std::move(step));
  // Woken under the lock: once detach() has returned, no wake-up can reach a
  // server that is going away.
  if (wake_) wake_();
}

std::optional<StreamFeed::Step> StreamFeed::pop() {
  std::lock_guard lock(mutex_);
  if (steps_.empty()) return std::nullopt;
  Step step = std::move(steps_.front());
  steps_.pop_front();
  return step;
}

// Does not wake for steps already queued, so the session pumps once itself right after attaching.
void StreamFeed::attach(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

void StreamFeed::detach() {
  std::lock_guard lock(mutex_);
  wake_ = nullptr;
}

// Gives the session the feed's private side, so that tests see only send(), finish() and cut().
struct StreamFeedAccess {
  using Finish = StreamFeed::Finish;
  static std::optional<StreamFeed::Step> pop(StreamFeed& f) { return f.pop(); }
  static void attach(StreamFeed& f, std::function<void()> wake) { f.attach(std::move(wake)); }
  static void detach(StreamFeed& f) { f.detach(); }
};

Reply Reply::whole(unsigned status, std::string body, std::vector<HttpField> headers) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// A set feed is what makes on_request() stream the reply; the body field is then not used.
Reply Reply::streamed(std::shared_ptr<StreamFeed> feed, unsigned status, std::vector<HttpField> headers) {
  Reply r;
  r.status = status;
  r.feed = std::move(feed);
  r.headers = std::move(headers);
  return r;
}

// Everything below runs on the server's one I/O thread, except the
// constructor, the destructor and the calls that take `mutex`.
struct FakeHttpServer::Impl {
  struct Session;

  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  bool stopping = false;
  // Owns the open connections. A stalled stream has no operation pending and its feed holds only a
  // weak pointer, so this set alone keeps it alive.
  std::set<std::shared_ptr<Session>> sessions;

  mutable std::mutex mutex;  // guards handlers and requests
  std::map<std::pair<std::string, std::string>, Handler> handlers;
  std::vector<RecordedRequest> requests;

  std::thread thread;

  Impl();
  ~Impl();
  void accept();
};

// One connection, moving from read_request() to on_request() and then to write_whole() or
// start_stream(), and back to reading when it is kept alive. Each pending operation captures a
// shared pointer, so the session outlives its callbacks.
struct FakeHttpServer::Impl::Session : std::enable_shared_from_this<Session> {
  Impl& server;
  tcp::socket socket;
  // Kept across requests, because a read may already have taken in bytes of the next one.
  beast::flat_buffer buffer;
  // A parser serves a single message, so read_request() builds a new one each time.
  std::optional<bhttp::request_parser<bhttp::string_body>> parser;
  bool keep_alive = false;
  // Completions can still arrive after close() (the server's shutdown may be
  // queued before them), so each one checks this before going on.
  bool closed = false;

  // A streamed reply in progress.
  std::optional<bhttp::response<bhttp::empty_body>> stream_head;
  // Refers to stream_head, which therefore has to be created before it and destroyed after it.
  std::optional<bhttp::response_serializer<bhttp::empty_body>> stream_serializer;
  std::shared_ptr<StreamFeed> feed;
  // The asynchronous write only points at these bytes, so they must stay unchanged until it
  // completes.
  std::string chunk;  // being written
  bool writing = false;

  Session(Impl& s, tcp::socket sock) : server(s), socket(std::move(sock)) {}
  ~Session() {
    if (feed) StreamFeedAccess::detach(*feed);
  }

  void read_request() {
    parser.emplace();
    // 256 << 20 is 268,435,456 bytes, or 256 MiB, well above Beast's default for requests.
    parser->body_limit(std::uint64_t{256} << 20);
    bhttp::async_read(socket, buffer, *parser,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_request(ec); });
  }

  void on_request(beast::error_code ec) {
    if (ec || closed) return close();
    auto req = parser->release();
    RecordedRequest rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    for (const auto& field : req) rec.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    rec.body = std::move(req.body());
    keep_alive = req.keep_alive();

    // The handler is copied under the lock and called after it is released, so it may itself call
    // on() or requests() without deadlock.
    Handler handler;
    {
      std::lock_guard lock(server.mutex);
      server.requests.push_back(rec);
      if (auto it = server.handlers.find({rec.method, rec.path()}); it != server.handlers.end()) handler = it->second;
    }
    Reply reply;
    if (!handler) {
      reply = Reply::whole(404, "no handler for " + rec.method + " " + rec.path());
    } else {
      // An exception that left this callback would escape ioc.run() and end the whole process;
      // here the client gets a 500 with the message instead.
      try {
        reply = handler(rec);
      } catch (const std::exception& e) {
        reply = Reply::whole(500, std::string("handler failed: ") + e.what());
      }
    }
    if (reply.feed) {
      start_stream(std::move(reply));
    } else {
      write_whole(std::move(reply));
    }
  }

  void write_whole(Reply reply) {
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    res->version(11);
    res->result(reply.status);
    // insert() keeps earlier fields of the same name, so a reply can repeat a header.
    for (const auto& h : reply.headers) res->insert(h.name, h.value);
    res->body() = std::move(reply.body);
    res->keep_alive(keep_alive);
    res->prepare_payload();
    // The callback holds `res` as well, since async_write() does not copy the message it sends.
    bhttp::async_write(socket, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      if (ec || self->closed || !self->keep_alive) return self->close();
      self->read_request();
    });
  }

  void start_stream(Reply reply) {
    feed = std::move(reply.feed);
    stream_head.emplace();
    stream_head->version(11);
    stream_head->result(reply.status);
    for (const auto& h : reply.headers) stream_head->insert(h.name, h.value);
    stream_head->keep_alive(keep_alive);
    stream_head->chunked(true);
    stream_serializer.emplace(*stream_head);
    writing = true;
    // Sends only the head; the body follows chunk by chunk from pump().
    bhttp::async_write_header(socket, *stream_serializer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing = false;
      if (ec || self->closed) return self->close();
      // A strong pointer here would make a cycle, since the session owns the feed and the feed
      // would own the session. Posting moves the work from the test's thread to the I/O thread.
      StreamFeedAccess::attach(*self->feed, [weak = self->weak_from_this(), ex = self->socket.get_executor()] {
        net::post(ex, [weak] {
          if (auto s = weak.lock()) s->pump();
        });
      });
      self->pump();
    });
  }

  // Carries out the feed's next step, one write at a time.
  void pump() {
    // A wake-up during a write returns here without losing its step, because the write's
    // completion pumps again.
    if (writing || closed || !feed) return;
    auto step = StreamFeedAccess::pop(*feed);
    // With nothing queued the stream stalls with no operation pending until push() wakes it.
    if (!step) return;
    if (auto* bytes = std::get_if<std::string>(&*step)) {
      chunk = std::move(*bytes);
      writing = true;
      // Frames the bytes with their length in hexadecimal: "hello" goes out as "5\r\nhello\r\n".
      net::async_write(socket, bhttp::make_chunk(net::buffer(chunk)),
                       [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         self->writing = false;
                         if (ec || self->closed) return self->close();
                         self->pump();
                       });
    } else if (std::holds_alternative<StreamFeedAccess::Finish>(*step)) {
      writing = true;
      net::async_write(socket, bhttp::make_chunk_last(), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        self->writing = false;
        if (ec || self->closed) return self->close();
        self->end_stream();
      });
    } else {
      // A cut leaves out the closing zero-length chunk, so the client can tell that the body is
      // incomplete.
      close();
    }
  }

  // Lets go of the feed before reading on, so later calls on it cannot wake this connection during
  // its next reply.
  void end_stream() {
    StreamFeedAccess::detach(*feed);
    feed.reset();
    stream_serializer.reset();
    stream_head.reset();
    if (!keep_alive) return close();
    read_request();
  }

  // Runs its work once, however many callbacks reach it. Erasing from the set may drop the last
  // lasting owner, so it comes at the end and no member is touched afterwards.
  void close() {
    if (closed) return;
    closed = true;
    if (feed) {
      StreamFeedAccess::detach(*feed);
      feed.reset();
    }
    beast::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    server.sessions.erase(shared_from_this());
  }
};

FakeHttpServer::Impl::Impl() {
  tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(net::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  port = acceptor.local_endpoint().port();
  // The pending accept must exist before the thread starts; without work run() would return at
  // once.
  accept();
  thread = std::thread([this] { ioc.run(); });
}

FakeHttpServer::Impl::~Impl() {
  // Closing the acceptor and every connection leaves the I/O thread without
  // work, so run() returns and the thread can be joined.
  net::post(ioc, [this] {
    // An accept may have completed already with its callback still queued; the flag keeps it from
    // adding a session after the others are closed.
    stopping = true;
    beast::error_code ec;
    acceptor.close(ec);
    // close() erases from `sessions`, so the loop walks a set moved out of it and its iterators
    // stay valid.
    auto all = std::exchange(sessions, {});
    for (const auto& s : all) s->close();
  });
  thread.join();
}

// Takes one connection and then arms itself again; an error, such as the closing of the acceptor,
// ends the cycle.
void FakeHttpServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec || stopping) return;
    auto session = std::make_shared<Session>(*this, std::move(socket));
    sessions.insert(session);
    session->read_request();
    accept();
  });
}

FakeHttpServer::FakeHttpServer() : impl_(std::make_unique<Impl>()) {}
FakeHttpServer::~FakeHttpServer() = default;

std::uint16_t FakeHttpServer::port() const { return impl_->port; }

std::string FakeHttpServer::url(std::string_view target) const { return loopback_url(impl_->port, target); }

void FakeHttpServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers[{std::move(method), std::move(path)}] = std::move(handler);
}

// Returns a copy made under the lock, which later requests do not change.
std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

// Bound but never listening, the port makes the system reject connections. A throwing constructor
// gets no destructor call, so the failure path closes the socket itself.
ClosedPort::ClosedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw_errno("socket");
  sockaddr_in addr = loopback_any_port();
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    throw_errno("bind");
  }
  port_ = bound_port(fd_);
}

ClosedPort::~ClosedPort() { ::close(fd_); }

std::string ClosedPort::url(std::string_view target) const { return loopback_url(port_, target); }

NonAcceptingListener::NonAcceptingListener() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw_errno("socket");
  sockaddr_in addr = loopback_any_port();
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 0) != 0) {
    ::close(listener_);
    throw_errno("bind or listen");
  }
  // The destructor does not run when this constructor throws, and a vector of ints closes nothing,
  // so every socket is closed here by hand.
  try {
    port_ = bound_port(listener_);
    fill_queue();
  } catch (...) {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
    throw;
  }
}

void NonAcceptingListener::fill_queue() {
  sockaddr_in addr = loopback_any_port();
  addr.sin_port = htons(port_);
  // With a backlog of 0 one finished handshake fills the queue. Connect until
  // a handshake does not finish: from then on the queue is full and every
  // SYN is dropped. On loopback a handshake that can finish does so at once,
  // so a short wait tells the two apart.
  for (int i = 0; i < 8; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw_errno("socket");
    // Stored before connecting, so the socket is closed later whichever way the attempt ends. It
    // stays open meanwhile to keep its place in the queue.
    fillers_.push_back(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) continue;
    if (errno != EINPROGRESS) throw_errno("connect");
    pollfd p{fd, POLLOUT, 0};
    // Zero means that 50 ms passed without an outcome, so the queue is full. Any other result
    // leads to another attempt, up to eight in all.
    if (::poll(&p, 1, 50) == 0) return;
  }
  throw std::runtime_error("could not fill the accept queue of a loopback listener");
}

NonAcceptingListener::~NonAcceptingListener() {
  for (int fd : fillers_) ::close(fd);
  ::close(listener_);
}

std::string NonAcceptingListener::url(std::string_view target) const { return loopback_url(port_, target); }

// "a\nb" becomes "data: a\ndata: b\n\n". Empty data still gives one empty data line, and a
// trailing newline adds another.
std::string sse_data(std::string_view data) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    auto lf = data.find('\n', start);
    out += "data: ";
    out += data.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    out += '\n';
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  out += '\n';
  return out;
}

std::string sse_event(std::string_view event, std::string_view data) {
  return "event: " + std::string(event) + "\n" + sse_data(data);
}

}  // namespace qiv::testing
