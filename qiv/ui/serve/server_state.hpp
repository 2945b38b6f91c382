// What the parts of HttpServer share: its state, and the steps each part
// gives the others. The accept loop and the server's life (server.cpp), one
// connection's requests (server_connection.cpp) and the event streams
// (server_stream.cpp) are compiled apart, each instantiating only its own
// part of Asio and Beast; this header takes Asio's core types alone and
// nothing of Beast. Included by those sources only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qiv/ui/host/event_hub.hpp"
#include "qiv/ui/serve/routes.hpp"
#include "qiv/ui/serve/server.hpp"
#include "qiv/ui/serve/webhook_admission.hpp"

// g++ 12 at -O2 takes Asio's coroutine frames, allocated by their own
// operator new and freed by the matching operator delete, for a mismatched
// pair (a false report on awaitable frames; g++ 13 no longer makes it).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qiv::ui {

class WebhookListenerRegistration;

namespace server_parts {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// A listener and its connections are TCP or a Unix socket alike.
using Stream = asio::generic::stream_protocol;
using Socket = Stream::socket;

inline auto tuple_awaitable() { return asio::as_tuple(asio::use_awaitable); }

// Writes `head` then `body` in one gather write; whether all of it went.
// The one place the server instantiates a socket write.
asio::awaitable<bool> write_parts(Socket& socket, std::string_view head, std::string_view body = {});

}  // namespace server_parts

// One event stream's wake-up: the thread that sent on the hub sets
// `pending` and cancels the stream's timer on the stream's strand.
// `evicted` asks the stream to end: a newer stream of the same caller took
// its place.
struct StreamWaker {
  boost::asio::steady_timer* timer = nullptr;
  boost::asio::any_io_executor strand;  // the connection's strand
  std::atomic<bool> pending{false};
  std::atomic<bool> done{false};
  std::atomic<bool> evicted{false};

  void wake();
  std::weak_ptr<StreamWaker> self;
};

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  using Socket = server_parts::Socket;

  explicit State(Inputs in);
  // Connections still suspended when the I/O threads ended are destroyed
  // with the I/O context; their clean-up uses the members below, so the
  // context goes first, after the acceptor that belongs to it.
  ~State();

  Inputs inputs;
  HostEventHub* hub = nullptr;  // the host's, which outlives the server
  std::optional<boost::asio::io_context> ioc;
  std::optional<boost::asio::basic_socket_acceptor<server_parts::Stream>> acceptor;
  // The socket file of a Unix listener, removed at the stop.
  std::optional<std::filesystem::path> socket_file;
  std::uint64_t socket_inode = 0;
  // The start makes two workers; `worker_starter` makes the others a moment
  // later, each joining the pool (attach), so the server's first answers
  // neither wait for them nor share the cores with their making. Two, not one: a
  // pool made for one thread runs its scheduler as for one thread alone.
  boost::asio::thread_pool workers{2};
  std::thread worker_starter;
  std::vector<std::thread> attached_workers;  // filled by worker_starter alone
  std::vector<std::thread> io_threads;
  // Wakes the streams from the thread that sent on the hub, from the start
  // until the stop.
  std::optional<HostEventHub::SendHook> stream_wakes;
  // Finishes the client changes left accepted, every 250 ms while serving.
  std::thread ticker;
  std::stop_source stop_source;
  std::atomic<std::size_t> open_connections{0};
  std::atomic<std::size_t> permits_held{0};
  std::atomic<bool> loop_ended{false};
  std::atomic<bool> stopped{false};
  std::uint16_t port = 0;
  WebhookAdmission webhooks;
  // The listener as the host's webhooks know it, while the server serves.
  std::unique_ptr<WebhookListenerRegistration> webhook_listener;

  struct StreamPlace {
    std::uint64_t id = 0;
    std::string caller;
    std::shared_ptr<StreamWaker> waker;
    std::shared_ptr<Socket> socket;
  };
  std::mutex registry_mutex;
  std::list<std::shared_ptr<Socket>> sockets;
  std::list<StreamPlace> streams;  // oldest first
  std::uint64_t next_stream_id = 0;

  RouteContext route_context() const {
    return RouteContext{.host = inputs.host,
                        .page = inputs.page,
                        .mode = &inputs.mode,
                        .account_pairing = inputs.account_pairing ? &*inputs.account_pairing : nullptr,
                        .device = &inputs.device,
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
                                                 std::shared_ptr<Socket> socket);
  void leave_stream_place(std::uint64_t id);

  // ---- connections ----

  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> connection(std::shared_ptr<Socket> socket);
  boost::asio::awaitable<bool> write_answer(Socket& socket, const Answer& answer, bool keep_alive);
  boost::asio::awaitable<void> finish_unread(std::shared_ptr<Socket> socket);
  struct StreamRules {
    std::string caller;                  // whose stream it is, for its place
    std::optional<std::string> recheck;  // the secret that must stay live
    std::optional<DeviceStream> device;  // the device stream's bearer and `after`
  };
  boost::asio::awaitable<void> event_stream(std::shared_ptr<Socket> socket, StreamRules rules);

  // ---- the tick ----

  // The accepted client changes finished; none to do without a host or
  // the service.
  [[nodiscard]] std::expected<void, UiError> resume_client_changes(std::stop_token stop) const;
  void run_ticks(std::stop_token stop) const;

  // ---- the streams' wake ----

  void wake_streams();
};

}  // namespace qiv::ui
