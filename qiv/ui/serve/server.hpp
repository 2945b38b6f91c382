// The local HTTP server of a served runtime (--serve).
//
// http_serve is the whole life of a served runtime: it opens the host,
// checks the start-up rules, binds the listener, prints the address to open,
// serves until the first Ctrl-C, gives running work a grace period to reach
// a safe point (a second Ctrl-C ends that wait with "stopping now") and then
// cuts every connection.
//
// HttpServer is the serving part alone, for the program and for tests.
// HTTP/1.1 connections stay open between requests; each request is read
// under deadlines (its head within 10 s of the connection being ready for
// it, head and body within 30 s) and size caps, admitted (access token,
// session cookie, Host and Origin checks) before any of its body is read,
// routed and answered. At most 16 requests are served at once: a request
// holds a permit only while its admission or its route runs, so idle or
// slow connections hold none, and the request that finds none free gets
// 503 "connection limit reached". Event streams have places of their own
// (64): a stream of a caller that holds a place already takes that place,
// so a page that reconnects keeps its stream; a stream refused admission
// holds nothing. Asio runs the connections on a few I/O threads; admission
// and the routes run on workers (one per permit, the first two made with
// the server and the others a moment after it), so nothing that blocks
// runs on an I/O thread (a head step that cannot block, /health under the
// one-time token, runs where its head was read). Event streams are woken
// by the thread that sends on the hub, with no thread of their own between.
//
// The client changes devices sent that were accepted but not finished are
// finished by the start, after the bind and before the first connection
// (when they cannot be looked for, the start fails with that error), and
// again on a thread of their own every 250 ms while the server serves,
// where a failure waits for the next time.
//
// Services the server hands requests to that this build does not have yet
// (the device interface's views, chats, terminals and account connection
// routes, the webhook receiver) close the connection without an answer or,
// for webhooks, answer 503: nothing pretends to have run.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/ui/app/launch.hpp"
#include "qiv/ui/error.hpp"
#include "qiv/ui/serve/admission.hpp"
#include "qiv/ui/serve/routes.hpp"

namespace qiv::ui {

class Host;
struct HostOptions;
struct PageSettings;
struct UiInfo;

struct ServeSettings {
  std::string address = "127.0.0.1:0";              // host:port
  std::optional<std::filesystem::path> access_file{};  // --tokens: <home>/access.json
  std::optional<std::string> entry_url{};             // where a browser without a session signs in again
  std::optional<HostedPairing> account_pairing{};    // hosted account pairing; needs access_file
  std::optional<std::string> route_id{};             // what paired devices reach this runtime under
  bool computer_use = false;                          // agents may drive this computer
};

// Limits and intervals; tests shorten them.
struct ServeTimings {
  std::chrono::milliseconds read_deadline{30'000};  // a request's head and body
  std::chrono::milliseconds head_deadline{10'000};  // a request's head, from when the connection is ready for it
  std::chrono::milliseconds keepalive{15'000};      // an event stream's ": ping"
  std::size_t connection_limit = 16;                // permits: requests served at once
  std::size_t stream_limit = 64;                    // event streams open at once
  std::size_t io_threads = 2;
};

// What the server holds at a moment.
struct ServerLoad {
  std::size_t connections = 0;  // open sockets
  std::size_t permits = 0;      // requests being served
  std::size_t streams = 0;      // event streams
};

// What a served runtime writes: one line at a time, without its line end.
struct ServeOutput {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};

class HttpServer {
 public:
  struct Inputs {
    std::shared_ptr<Host> host;
    std::shared_ptr<PageSettings> page;  // none: no page files, no manifest
    AccessMode mode;
    std::optional<std::string> entry_url;
    ServeTimings timings;
    std::optional<HostedPairing> account_pairing{};
    DeviceServices device{};
    // Test hook: runs between a device stream's subscription and its replay.
    std::function<void()> before_replay{};
    // Test hook: runs on an event stream's strand each time the stream,
    // done with what it had, is about to sleep until its next wake.
    std::function<void()> stream_sleeping{};
  };

  // Binds the address, finishes the accepted client changes and starts the
  // accept loop; the bind's or the changes' error.
  [[nodiscard]] static std::expected<std::shared_ptr<HttpServer>, UiError> start(std::string_view address,
                                                                                 Inputs inputs);
  ~HttpServer();

  std::uint16_t port() const;
  ServerLoad load() const;
  // "http://127.0.0.1:{port}/?token={token}", or the listener's address with
  // saved tokens.
  std::string open_line() const;
  const AccessMode& access_mode() const;

  // Aborts the accept loop and cuts every open connection, event streams
  // included, without an answer; waits for the server's threads. Idempotent.
  void stop();
  // Whether the accept loop ended by itself (it only does when it failed).
  bool ended() const;

  struct State;

 private:
  explicit HttpServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Waits for Ctrl-C (or another stop signal). Each wait asks for one more
// interrupt than the last;
// false when stop was requested first.
class InterruptWatch {
 public:
  virtual ~InterruptWatch() = default;
  virtual bool wait_next(std::stop_token stop) = 0;
};
// SIGINT, SIGTERM and SIGHUP of this process, one count for all three,
// counted from the moment it is made.
std::unique_ptr<InterruptWatch> console_interrupts();

// QIV_STOP_GRACE_SECS trimmed: "+"? digits fitting 64 bits; anything else 25.
std::chrono::seconds stop_grace_period(const std::optional<std::string>& value);

// The stop that follows the first interrupt: "stopping: letting work reach a
// safe point (up to {}s)", then the host's stop within that grace; a second
// interrupt cuts it short ("stopping now"), a grace that runs out says so.
void stop_gracefully(Host& host, const ServeOutput& output, InterruptWatch& interrupts,
                     const std::optional<std::string>& grace_setting);

// The web application manifest of the served page.
Json web_manifest(const UiInfo& page_config, std::string_view name);

// The whole served runtime. Returns once the server has stopped, or with the
// first start-up error's text.
[[nodiscard]] std::expected<void, UiError> http_serve(HostOptions options, ServeSettings settings,
                                                      const ServeOutput& output, InterruptWatch& interrupts,
                                                      std::optional<std::string> grace_setting,
                                                      ServeTimings timings = {});

}  // namespace qiv::ui
