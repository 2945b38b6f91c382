/*
 * Sends requests to another runtime and sorts every outcome into a JSON value or a ClientError.
 * Calls and puts build on request() and end in answered(), which judges the status first, then the
 * body, then the envelope in it. events() works in two phases: the caller's thread reads until the
 * first comment line, then a thread of its own runs pump(), which fills the channel that
 * RuntimeEvents::next empties. Both phases parse with event_chunk_parse, and the buffer with its
 * unfinished line must pass from the first to the second.
 */
#include "qiv/client/runtime_client.hpp"

#include <fmt/format.h>

#include <charconv>
#include <string>
#include <system_error>
#include <utility>

#include "qiv/client/limits.hpp"
#include "qiv/core/utf8.hpp"

namespace qiv::client {

namespace http = model::http;

namespace {

// The host a "unix:" address's requests name: under .invalid, so no lookup
// could ever send them anywhere but the socket file.
constexpr std::string_view kUnixPlaceholder = "http://unix-socket.invalid";

// The HTTP client's failure under our message; one that stop caused is told
// apart, since the caller asked for it.
ClientError from_http(ClientErrorKind kind, std::string message, const http::HttpError& error) {
  // A cancelled request keeps the message it was given, such as "cannot reach the QIV runtime", so
  // callers have to look at the kind, not the text, to recognise it.
  ClientError out(error.kind == http::HttpErrorKind::Cancelled ? ClientErrorKind::Cancelled : kind,
                  std::move(message));
  out.causes = error.causes;
  return out;
}

// For failures after the reply's head has arrived; the HTTP client's text stands without the
// address that unreachable() adds.
ClientError unreadable(const http::HttpError& error) {
  return from_http(ClientErrorKind::Unreadable, error.message, error);
}

// Built once and shared by all pumps; the initialisation of a local static is thread-safe, and the
// value is const from then on.
const Json& alive_event() {
  static const Json alive{{"kind", "alive"}};
  return alive;
}

// Hands each chunk's values on until the stream ends or fails, or nobody
// listens any more.
void pump(http::StreamedResponse body, std::string buffer, Channel<Json>& queue, bool report_alive) {
  // Runs on the reader thread and owns the body and the buffer, which may begin with a partial
  // line left over from events(). A send that fails means the receiving end has closed the queue,
  // so reading on would serve nobody.
  for (;;) {
    auto chunk = body.next_chunk();
    if (!chunk || !*chunk) return;  // ended, failed or stopped: the queue's end says it all
    auto parsed = event_chunk_parse(buffer, **chunk);
    if (!parsed) return;
    if (parsed->comment && report_alive && !queue.send(alive_event())) return;
    for (auto& event : parsed->events) {
      if (!queue.send(std::move(event))) return;
    }
  }
}

}  // namespace

// A line may be spread over any number of chunks. With `data: {"a"` in the buffer, the chunk `:1}`
// + line feed + `: pi` gives the event {"a":1} and leaves `: pi` behind; comment stays false until
// that line's own line feed arrives.
std::expected<EventChunk, http::HttpError> event_chunk_parse(std::string& buffer, std::string_view chunk) {
  buffer += chunk;
  EventChunk out;
  std::size_t start = 0;
  for (auto lf = buffer.find('\n'); lf != std::string::npos; lf = buffer.find('\n', start)) {
    // A view into the buffer, which must therefore stay unchanged until the loop is over; the
    // consumed lines are erased together after it.
    std::string_view raw(buffer.data() + start, lf - start);
    start = lf + 1;
    // Measured in raw bytes, without the line feed but with a carriage return; a line of exactly
    // the limit passes. On failure the events already found in this chunk are lost and the buffer
    // is not trimmed, so the stream has to be given up, as both callers do.
    if (raw.size() > kMaxEventLineBytes) return std::unexpected(http::line_too_long(kMaxEventLineBytes));
    // Decoding waits for the complete line, so a character whose bytes were split between two
    // chunks is whole again here.
    std::string line = utf8::decode_lossy(raw);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.empty()) continue;
    if (line.front() == ':') {
      out.comment = true;
    } else if (line.starts_with("data:")) {
      std::string_view value(line);
      value.remove_prefix(5);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t' || value.front() == '\r' ||
                                value.front() == '\n' || value.front() == '\f' || value.front() == '\v')) {
        value.remove_prefix(1);
      }
      if (auto parsed = parse_json(value)) out.events.push_back(std::move(*parsed));
    }
  }
  buffer.erase(0, start);
  // The unfinished rest has the same bound; without it a stream that never sends a line feed would
  // grow the buffer endlessly.
  if (buffer.size() > kMaxEventLineBytes) return std::unexpected(http::line_too_long(kMaxEventLineBytes));
  return out;
}

// Reads back the number that status_error stored as text. The whole field must be a number that
// fits 16 bits: "404" gives 404, while "404x" and "70000" give none. A 401 gives none too, being a
// TokenRefused error.
std::optional<std::uint16_t> answered_status(const ClientError& error) {
  if (error.kind != ClientErrorKind::Status) return std::nullopt;
  const std::string* status = error.fields.find("status");
  if (!status) return std::nullopt;
  std::uint16_t out = 0;
  const auto [end, failed] = std::from_chars(status->data(), status->data() + status->size(), out);
  if (failed != std::errc() || end != status->data() + status->size()) return std::nullopt;
  return out;
}

RuntimeEvents::RuntimeEvents(std::shared_ptr<Channel<Json>> queue, Thread pump)
    : queue_(std::move(queue)), pump_(std::move(pump)) {}

// The null test is for an object that was moved from: its queue now belongs to another
// RuntimeEvents and must stay open.
RuntimeEvents::~RuntimeEvents() {
  // The pump's next send fails from here on; stopping it wakes a read that
  // waits on a silent stream, and pump_'s own end joins it.
  if (queue_) queue_->close();
}

// Must not be called on a moved-from object, whose queue_ is null.
std::optional<Json> RuntimeEvents::next(std::stop_token stop) { return queue_->recv(std::move(stop)); }

// The trailing slashes go first, so the stored address, the base and a socket path are all taken
// from the shortened text. "unix:/tmp/q" gives the socket file "/tmp/q", the 5 being the length of
// "unix:", and the placeholder as base.
RuntimeClient::RuntimeClient(std::string_view address, std::string token) : token_(std::move(token)) {
  while (address.ends_with('/')) address.remove_suffix(1);
  address_ = std::string(address);
  if (address_.starts_with("unix:")) {
    base_ = std::string(kUnixPlaceholder);
    http_.unix_socket = address_.substr(5);
  } else {
    base_ = address_;
  }
  http_.connect_timeout = kConnectLimit;
  http_.max_body_bytes = kMaxCallBodyBytes;
}

// The path is appended as it is, with no escaping; it must begin with "/", because the base has
// lost its own trailing one.
http::Request RuntimeClient::request(std::string method, std::string_view path) const {
  http::Request out;
  out.method = std::move(method);
  out.url = base_ + std::string(path);
  out.headers.add("Authorization", "Bearer " + token_);
  return out;
}

ClientError RuntimeClient::unreachable(const http::HttpError& error) const {
  return from_http(ClientErrorKind::Unreachable,
                   fmt::format("cannot reach the QIV runtime at {}: {}", address_, error.message), error);
}

// Nothing but 200 passes, not even another success status such as 204. The number goes into the
// "status" field so that answered_status need not take it from the message.
std::optional<ClientError> RuntimeClient::status_error(std::uint16_t status) const {
  if (status == 200) return std::nullopt;
  if (status == 401) {
    return ClientError(ClientErrorKind::TokenRefused,
                       fmt::format("the QIV runtime at {} refused the access token", address_));
  }
  return ClientError(ClientErrorKind::Status, fmt::format("the QIV runtime at {} answered HTTP {}", address_, status),
                     ErrorFields().with_form("status", std::to_string(status)));
}

std::expected<Json, ClientError> RuntimeClient::call(std::string_view method, const Json& params,
                                                     std::stop_token stop) const {
  http::Request post = request("POST", "/rpc");
  post.headers.add("Content-Type", "application/json");
  Json body = Json::object();
  body["method"] = std::string(method);
  body["params"] = params;
  post.body = print_json(body);
  return answered(post, false, std::move(stop));
}

// Shares call's handling of the answer, but passes true so that a 400 is explained by the other
// runtime's own words.
std::expected<Json, ClientError> RuntimeClient::put(std::string_view target, std::string_view body,
                                                    std::stop_token stop) const {
  http::Request put = request("PUT", target);
  put.headers.add("Content-Type", "application/octet-stream");
  put.body = std::string(body);
  return answered(put, true, std::move(stop));
}

// Checks go from the outside in: transport, status, body, JSON, envelope. A refused status returns
// before read_body, so only a 200 or a put's 400 has its body read.
std::expected<Json, ClientError> RuntimeClient::answered(const http::Request& sent, bool refusal_in_words,
                                                         std::stop_token stop) const {
  auto opened = http::open(sent, http_, std::move(stop));
  if (!opened) return std::unexpected(unreachable(opened.error()));
  const bool worded_refusal = refusal_in_words && opened->status() == 400;
  if (!worded_refusal) {
    if (auto refused = status_error(opened->status())) return std::unexpected(std::move(*refused));
  }
  auto text = opened->read_body();
  if (!text) return std::unexpected(unreadable(text.error()));
  auto reply = parse_json(*text);
  if (!reply) return std::unexpected(ClientError(ClientErrorKind::Unreadable, std::move(reply).error().message));

  if (reply->is_object()) {
    const auto ok = reply->find("ok");
    // Success needs the boolean true: {"ok": 1, "result": 5} is a failed call. A 400 is never a
    // success, whatever its "ok" says.
    if (!worded_refusal && ok != reply->end() && ok->is_boolean() && ok->get<bool>()) {
      const auto result = reply->find("result");
      return result == reply->end() ? Json() : std::move(*result);
    }
    // Reached by each envelope that did not succeed. An "error" that is not a string is passed
    // over, and the general text below is used, as it is for a reply that is no object.
    const auto error = reply->find("error");
    if (error != reply->end() && error->is_string()) {
      return std::unexpected(ClientError(ClientErrorKind::Answer, error->get<std::string>()));
    }
  }
  return std::unexpected(ClientError(ClientErrorKind::Answer, "the call failed"));
}

std::expected<Json, ClientError> RuntimeClient::hello(std::stop_token stop) const {
  return call("hello", Json::object(), std::move(stop));
}

std::expected<RuntimeEvents, ClientError> RuntimeClient::events(std::stop_token stop, EventOptions options) const {
  // The stream's own stop outlives the caller's: the caller's token cancels
  // the opening, the receiving end's drop cancels the reading after it.
  std::stop_source reading;
  // Optional because the response is created inside the block below, yet has to outlive it to
  // reach the reader thread.
  std::optional<http::StreamedResponse> body;
  std::string buffer;
  std::vector<Json> pending;
  {
    // The copied stop_source shares its state with `reading`. A token that was already stopped
    // triggers the callback at once, before the request is opened; leaving the block ends the tie
    // to the caller's token.
    std::stop_callback follow(stop, [reading]() mutable { reading.request_stop(); });
    auto opened = http::open(request("GET", "/events"), http_, reading.get_token());
    if (!opened) return std::unexpected(unreachable(opened.error()));
    if (auto refused = status_error(opened->status())) return std::unexpected(std::move(*refused));
    body.emplace(std::move(*opened));
    for (bool live = false; !live;) {
      auto chunk = body->next_chunk();
      if (!chunk) return std::unexpected(unreadable(chunk.error()));
      if (!*chunk) {
        return std::unexpected(ClientError(ClientErrorKind::StreamClosed,
                                           fmt::format("the QIV runtime at {} closed the event stream", address_)));
      }
      auto parsed = event_chunk_parse(buffer, **chunk);
      if (!parsed) return std::unexpected(unreadable(parsed.error()));
      for (auto& event : parsed->events) pending.push_back(std::move(event));
      // The wait ends with the whole chunk that held the comment, so data in that chunk is in
      // `pending` and the start of a further line may be in `buffer`.
      live = parsed->comment;
    }
  }

  auto queue = std::make_shared<Channel<Json>>();
  // Queued before the reader thread exists, so nothing read later can get ahead of these values.
  for (auto& event : pending) queue->send(std::move(event));
  Thread reader("qiv-rt-events", [reading, queue, body = std::move(*body), buffer = std::move(buffer),
                                  alive = options.alive](std::stop_token stopping) mutable {
    // Ties the thread's own stop to the token the body is read under; without this, joining the
    // thread could wait on a silent stream forever.
    std::stop_callback follow(stopping, [reading]() mutable { reading.request_stop(); });
    pump(std::move(body), std::move(buffer), *queue, alive);
    // Closing after pump returns, for whatever reason, is what lets next() give nullopt once the
    // remaining values are taken.
    queue->close();
  });
  return RuntimeEvents(std::move(queue), std::move(reader));
}

}  // namespace qiv::client
