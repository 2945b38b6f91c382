// The client through which this program talks to another runtime: a host
// call {method, params} posted to "/rpc", the "hello" greeting, and the
// runtime's events read from "/events" as server-sent events. Every request
// carries the access token as "Authorization: Bearer {token}", also when the
// token is empty.
//
//   RuntimeClient client("https://studio.lan:7000/", token);   // trailing "/" dropped
//   auto hello = client.hello(stop);                           // {"runtime": id, ...}
//   auto answer = client.call("attention_open", {{"id", id}}, stop);
//   auto events = client.events(stop);                         // open once ": ready" came
//   while (auto event = events->next(stop)) handle(*event);    // nullopt: the stream ended
//
// The client is immutable and may be used from any number of threads at
// once. It keeps nothing between calls and never retries. The only time
// limit is the 10-second connection set-up (limits.hpp); a caller that needs
// a bound requests stop on the token it passes. Redirects are never followed:
// a 3xx fails like any status but 200.
//
// An address beginning with "unix:" names a runtime served on a local socket
// (a tunnel's end, a runtime served with --serve unix:PATH): its requests go
// over that socket file, naming a placeholder host under .invalid, and the
// messages name the "unix:" address.
//
// Failures carry one message, naming the address as stored (without its
// trailing slashes):
//   "cannot reach the QIV runtime at {address}: {HTTP client's text}"
//   "the QIV runtime at {address} refused the access token"   (401)
//   "the QIV runtime at {address} answered HTTP {status}"     (any other but 200)
//   "the QIV runtime at {address} closed the event stream"    (before it was open)
//   the HTTP client's or JSON reader's text                   (a body unreadable or not JSON)
//   the other runtime's own "error" text, else "the call failed"
// A refused reply's body is never read, but for a put's 400.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/channel.hpp"
#include "qiv/core/error.hpp"
#include "qiv/core/json.hpp"
#include "qiv/core/threads.hpp"
#include "qiv/model/http/http_client.hpp"

namespace qiv::client {

enum class ClientErrorKind : std::uint8_t {
  Unreachable,    // no connection or no reply head (the request was never answered)
  Cancelled,      // stop was requested before the answer was read
  TokenRefused,   // HTTP 401
  Status,         // any other status but 200
  StreamClosed,   // the event stream ended before its first comment line
  Unreadable,     // the body could not be read, was too large or was not JSON
  Answer,         // the other runtime answered that the call failed
};

using ClientError = qiv::Error<ClientErrorKind>;

// The HTTP status a Status error was answered with (it carries it as its
// "status" field); none for an error of any other kind.
std::optional<std::uint16_t> answered_status(const ClientError& error);

// What one chunk of an event stream held: whether it completed a comment
// line, and the JSON values of its complete "data:" lines, in order.
struct EventChunk {
  bool comment = false;
  std::vector<Json> events;
};

// Appends `chunk` to `buffer` and takes every complete line (ended by a line
// feed) out of it; the unfinished rest stays for the next chunk, so a lone
// carriage return ends no line. Each line is decoded as UTF-8 (invalid bytes
// become U+FFFD) and cut of its trailing CR and LF. An empty line is skipped;
// ":" begins a comment; "data:" (exactly so) carries one JSON value after
// leading white space, and a value that does not parse is dropped; every
// other line is ignored. A line longer than kMaxEventLineBytes, complete or
// still in the buffer, fails with the HTTP client's LineTooLong error.
[[nodiscard]] std::expected<EventChunk, model::http::HttpError> event_chunk_parse(std::string& buffer,
                                                                                std::string_view chunk);

// The receiving end of a subscription. Values come in the order the other
// runtime sent them, with {"kind": "alive"} ahead of the data of each later
// chunk that held a comment line (when asked for). The queue ends once the
// stream ends or fails and every value was taken. Dropping it stops the
// reading thread, which a silent stream would otherwise keep waiting, and
// joins it.
class RuntimeEvents {
 public:
  RuntimeEvents(RuntimeEvents&&) noexcept = default;
  RuntimeEvents& operator=(RuntimeEvents&&) noexcept = default;
  ~RuntimeEvents();

  // The next value; nullopt once the queue has ended, or when stop is
  // requested first (nothing is taken then).
  std::optional<Json> next(std::stop_token stop);

 private:
  friend class RuntimeClient;
  RuntimeEvents(std::shared_ptr<Channel<Json>> queue, Thread pump);

  std::shared_ptr<Channel<Json>> queue_;
  Thread pump_;  // last: destroyed (stopped and joined) first
};

struct EventOptions {
  // {"kind": "alive"} for each later chunk holding a comment line. The
  // links' watcher counts on it to tell a quiet runtime from a gone one.
  bool alive = true;
};

class RuntimeClient {
 public:
  // Never fails and makes no request.
  RuntimeClient(std::string_view address, std::string token);

  // The address as given, every trailing "/" removed: the name every
  // message uses.
  const std::string& address() const { return address_; }
  // What "/rpc" and "/events" are appended to.
  const std::string& base() const { return base_; }

  // POST {"method": method, "params": params} to /rpc; the answer's
  // "result" (null when absent) when its "ok" is the JSON value true.
  [[nodiscard]] std::expected<Json, ClientError> call(std::string_view method, const Json& params,
                                                      std::stop_token stop = {}) const;
  // PUT `body` as it is to `target` (a path and its query): answered as
  // call is, and a 400 in the words of its body's "error".
  [[nodiscard]] std::expected<Json, ClientError> put(std::string_view target, std::string_view body,
                                                     std::stop_token stop = {}) const;
  // call("hello", {}): the other runtime's answer, unchanged.
  [[nodiscard]] std::expected<Json, ClientError> hello(std::stop_token stop = {}) const;
  // GET /events. Returns once the stream's first comment line has arrived,
  // with the data read before it queued first; stop cancels that wait. The
  // stream is then read on a thread of its own until it ends, fails or the
  // receiving end is dropped.
  [[nodiscard]] std::expected<RuntimeEvents, ClientError> events(std::stop_token stop = {},
                                                                 EventOptions options = {}) const;

 private:
  model::http::Request request(std::string method, std::string_view path) const;
  ClientError unreachable(const model::http::HttpError& error) const;
  std::optional<ClientError> status_error(std::uint16_t status) const;
  // The envelope's result or its error; with `refusal_in_words` a 400's
  // body is read for its error.
  [[nodiscard]] std::expected<Json, ClientError> answered(const model::http::Request& sent, bool refusal_in_words,
                                            std::stop_token stop) const;

  std::string address_;
  std::string base_;
  std::string token_;
  model::http::Options http_;
};

}  // namespace qiv::client
