// The event streams: the browser's and the device's, each woken by what is
// sent on the hub, written to until its peer, its credential or the server
// ends it.
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <variant>

#include "qiv/core/record.hpp"
#include "qiv/ui/host/event_hub.hpp"
#include "qiv/ui/resources/resource_ref.hpp"
#include "qiv/ui/resources/terminal_arms.hpp"
#include "qiv/ui/serve/device_events.hpp"
#include "qiv/ui/serve/device_routes.hpp"
#include "qiv/ui/serve/server_state.hpp"

namespace qiv::ui {
namespace asio = boost::asio;
using server_parts::Socket;
using server_parts::tuple_awaitable;
using server_parts::write_parts;
using namespace std::chrono_literals;

namespace {

std::string stream_head() {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n" +
         page_security_headers() + "Connection: keep-alive\r\n\r\n: ready\n\n";
}

// The project Terminal route a "term" event was sent under; empty for any
// other event and for a watcher on a chat's authority.
std::string term_event_route(const Json& event) {
  if (!event.is_object() || event.value("kind", Json()) != "term") return {};
  const auto ref = event.find("ref");
  if (ref == event.end()) return {};
  auto read = rec::read<ResourceRef>(*ref);
  const ProjectAuthority* route = read ? read->authority.route() : nullptr;
  return route ? route->route : std::string();
}

}  // namespace

void StreamWaker::wake() {
  // A wake already on its way serves this one too: the stream clears
  // `pending` before it drains the hub and looks at it again before it
  // sleeps, so whatever came before this call is in that drain or the next.
  if (pending.exchange(true)) return;
  asio::post(strand, [this, keep = self.lock()] {
    if (keep && !done.load()) timer->cancel();
  });
}

std::optional<std::uint64_t> HttpServer::State::take_stream_place(const std::string& caller,
                                                                  std::shared_ptr<StreamWaker> waker,
                                                                  std::shared_ptr<Socket> socket) {
  std::lock_guard lock(registry_mutex);
  if (streams.size() >= inputs.timings.stream_limit) {
    auto same = std::ranges::find_if(streams, [&](const StreamPlace& p) { return p.caller == caller; });
    if (same == streams.end()) return std::nullopt;
    // Closed on its own strand: a stream stuck writing to a peer that is
    // gone ends too.
    same->waker->evicted.store(true);
    asio::post(same->waker->strand, [old = same->socket] {
      boost::system::error_code ignored;
      old->close(ignored);
    });
    same->waker->wake();
    streams.erase(same);
  }
  const std::uint64_t id = next_stream_id++;
  streams.push_back(StreamPlace{id, caller, std::move(waker), std::move(socket)});
  return id;
}

void HttpServer::State::leave_stream_place(std::uint64_t id) {
  std::lock_guard lock(registry_mutex);
  std::erase_if(streams, [id](const StreamPlace& p) { return p.id == id; });
}

void HttpServer::State::wake_streams() {
  std::lock_guard lock(registry_mutex);
  for (const auto& place : streams) place.waker->wake();
}


// Both event streams: the browser's sends host events unchanged and
// re-checks its credential at most once a second while events flow and at
// every keep-alive; the device's first replays what it missed after
// `after`, maps events to DeviceEvent records (its own terminals only),
// re-checks its credential on every event and every 250 ms. Each holds one
// of the places for streams, not a request permit.
asio::awaitable<void> HttpServer::State::event_stream(std::shared_ptr<Socket> socket, StreamRules rules) {
  // The stream sleeps on `timer`, which never expires of itself: a wake or
  // the keep-alive's `deadline` cancels it. The deadline is armed only when
  // it moves, and a wait that is not the reactor's earliest is armed with no
  // system call, where re-arming the deadline at every wake set the
  // reactor's timer again each time.
  asio::steady_timer timer(socket->get_executor(), std::chrono::steady_clock::time_point::max());
  asio::steady_timer deadline(socket->get_executor());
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
  auto rx = hub->subscribe();

  const std::string head = stream_head();
  if (!co_await write_parts(*socket, head)) co_return;

  // Any byte from the peer, or its close, ends the stream.
  auto ended = std::make_shared<bool>(false);
  auto scratch = std::make_shared<std::array<char, 64>>();
  socket->async_read_some(asio::buffer(*scratch), [ended, scratch, waker](boost::system::error_code, std::size_t) {
    *ended = true;
    waker->wake();
  });
  auto gone = [&] { return *ended || waker->evicted.load(); };
  const AccessFile* store = inputs.mode.store.get();
  const bool device = rules.device.has_value();
  const std::string device_key = device ? device_key_of(rules.device->bearer) : std::string();
  Host* host = inputs.host.get();
  auto last_check = std::chrono::steady_clock::now();
  // Blocking, but the access file is small. A device whose credential is no
  // longer live has lost its Terminals too: its routes end with its stream.
  auto still_live = [&] {
    last_check = std::chrono::steady_clock::now();
    const bool live = !rules.recheck || !store || store->token_name(*rules.recheck).has_value();
    if (!live && device && host) end_device_routes(*host, device_key);
    return live;
  };
  // By reference: the frame outlives the co_await that writes it, and g++ 12
  // mishandles a coroutine parameter copied from a temporary.
  auto write = [&](const std::string& frame) -> asio::awaitable<bool> {
    co_return co_await write_parts(*socket, frame);
  };
  auto event_frame = [&](const HostEvent& event) -> std::optional<std::string> {
    if (!device) return "data: " + hub->text_of(event) + "\n\n";
    // A Terminal's output goes to the watcher it was sent to: the copy for
    // a route of this device is its own, a copy for the page's is not.
    const std::string route = term_event_route(*event);
    const TerminalOwnedBy owned_by = [&](std::string_view, std::string_view key) {
      return !route.empty() && host && route_owned_by_device(*host, std::string(key), route);
    };
    auto mapped = sse_event_map(*event, device_key, owned_by);
    if (!mapped) return std::nullopt;
    return device_event_frame(*mapped);
  };

  if (device) {
    if (inputs.before_replay) inputs.before_replay();
    auto replay = hub->events_after(rules.device->after);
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
  std::optional<std::chrono::steady_clock::time_point> armed;
  auto arm = [&](std::chrono::steady_clock::time_point at) {
    if (armed == at) return;
    armed = at;
    // A wait of the old deadline still to come ends aborted and wakes
    // nothing; one already due wakes the stream once more, which finds
    // nothing to do.
    deadline.expires_at(at);
    deadline.async_wait([weak = std::weak_ptr(waker)](boost::system::error_code ec) {
      if (ec) return;
      if (auto keep = weak.lock(); keep && !keep->done.load()) keep->timer->cancel();
    });
  };
  // The events waiting when the stream wakes go out in one write: a turn
  // publishes a burst of them, and a write (and a wake of the peer) for
  // each cost more than the events themselves. A long backlog still goes
  // in pieces of bounded size.
  constexpr std::size_t kBatchBytes = 64 * 1024;
  std::string batch;
  for (;;) {
    waker->pending.store(false);
    bool last = false;  // the hub closed or the credential ended: the batch is the stream's last
    for (;;) {
      if (gone()) co_return;
      auto r = rx.try_recv();
      if (std::holds_alternative<recv::Empty>(r)) break;
      const bool check = device || std::chrono::steady_clock::now() - last_check >= 1s;
      if (check && !still_live()) {
        last = true;
        break;
      }
      if (auto* event = std::get_if<HostEvent>(&r)) {
        if (auto frame = event_frame(*event)) batch += *frame;
      } else if (std::holds_alternative<recv::Lagged>(r)) {
        batch += device ? resync_frame(rules.device->after) : "data: {\"kind\":\"resync\"}\n\n";
      } else {
        last = true;  // the hub is closed
        break;
      }
      if (batch.size() >= kBatchBytes) {
        if (!co_await write(batch)) co_return;
        batch.clear();
      }
    }
    if (!batch.empty()) {
      if (!co_await write(batch)) co_return;
      batch.clear();
    }
    if (last) co_return;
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
    if (inputs.stream_sleeping) inputs.stream_sleeping();
    if (waker->pending.load()) continue;
    arm(device ? std::min(next_ping, next_check) : next_ping);
    co_await timer.async_wait(tuple_awaitable());
    if (stop_source.stop_requested()) co_return;
  }
}

}  // namespace qiv::ui
