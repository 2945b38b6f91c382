// The one outbound HTTP client of the program: every call to a model service
// (and later OAuth and push) goes through it.
//
// Two ways to make a request:
//
//   auto r = qiv::model::http::send(request, options, stop);      // whole reply
//   auto s = qiv::model::http::open(request, options, stop);      // streamed reply
//   s->status(); s->headers();                             // head first
//   qiv::model::http::LineReader lines(*s, max_line_bytes);
//   while (auto line = QIV_TRY(lines.next_line())) handle(*line);
//
// Only http and https URLs are accepted, checked before any connection is
// made, as are the method and the headers (a name or value holding a line
// break is refused, never sent). Redirects are not followed: a 3xx comes back
// as the reply. TLS certificates and host names are always verified; HTTP/2
// is used where an https server offers it. Proxies named by the usual
// environment variables are honoured, except for loopback hosts (localhost,
// 127.0.0.0/8, ::1), which are always reached directly.
//
// Failures are values (HttpError). Their texts never hold a header value or a
// request URL's query, so a credential sent in a header cannot leak through
// an error or a log line made from one.
//
// Every wait observes the std::stop_token given to send or open: when stop is
// requested the waiting call returns Cancelled at once and the connection is
// dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/error.hpp"
#include "qiv/model/limits.hpp"

struct sockaddr;

namespace qiv::model::http {

enum class HttpErrorKind {
  InvalidUrl,      // not an absolute http or https URL
  InvalidMethod,   // the method is not an HTTP token
  InvalidHeader,   // a header name that is not a token, or a value with CR, LF or NUL
  Resolve,         // the host name could not be resolved
  ConnectRefused,  // the remote system refused the connection (nothing listens there)
  ConnectTimeout,  // the connection (resolving, TCP and TLS) was not made in time
  Connect,         // any other failure to connect (network or host unreachable, ...)
  Tls,             // TLS handshake or certificate verification failed
  Send,            // the connection failed while the request was being sent
  Receive,         // the connection failed or the reply was broken while it was read
  Timeout,         // the total time-out of the request passed
  IdleTimeout,     // no bytes arrived for the idle time-out
  BodyTooLarge,    // a whole reply's body is larger than its limit
  LineTooLong,     // a line of a streamed body is longer than its limit
  Cancelled,       // stop was requested
  Other,
};

// The text of HttpError is the sentence a person can read; causes hold the
// transport's own text (for instance "Failed to connect to ... : Connection
// refused").
using HttpError = qiv::Error<HttpErrorKind>;

// The name of a kind, for logs and test output ("ConnectRefused").
std::string_view kind_name(HttpErrorKind kind);

// True for ConnectTimeout, Timeout and IdleTimeout.
bool is_timeout(const HttpError& error);

// True when no connection could be made: Resolve, ConnectRefused,
// ConnectTimeout, Connect. A TLS failure is not counted: a connection was made
// and the peer was not trusted.
bool is_connect_failure(const HttpError& error);

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

// Header fields in the order they were added or received. Names compare
// without regard to ASCII case; a name may occur more than once.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<Header> fields) : fields_(fields) {}

  void add(std::string name, std::string value);

  // The first value of the named field, if there is one.
  std::optional<std::string_view> get(std::string_view name) const;
  // Every value of the named field, in order.
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<Header>& fields() const { return fields_; }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Header> fields_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // Sent as given. A request with a body and no Content-Type header is sent
  // without one (no default type is invented).
  std::string body;
};

// Limits of one request. A time-out that is set counts exactly, zero
// included: a zero time-out fails the request at once with its kind, before
// any connection is made. A time-out that is unset means:
//   connect_timeout: the transport's own limit (300 seconds);
//   total_timeout:   none, the request may take any time;
//   idle_timeout:    none, any pause between bytes is accepted.
struct Options {
  // Resolving, the TCP connection and the TLS handshake together.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // From the call to send or open until the whole body has been read,
  // including the time the caller spends between reads of a stream.
  std::optional<std::chrono::milliseconds> total_timeout;
  // The longest wait for the next bytes once the connection is made: sending
  // or receiving any byte starts it afresh. Only waits inside a call of this
  // layer count; the time a caller spends between two reads does not.
  std::optional<std::chrono::milliseconds> idle_timeout;
  // The largest body of a 2xx reply that send reads whole; a larger one fails
  // with BodyTooLarge. Streamed bodies have no total limit (see LineReader).
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  // How much of a non-2xx body is kept; the rest is not read.
  std::size_t max_error_body_bytes = kDefaultMaxErrorBodyBytes;

  // For callers that must decide where a request may connect (the web
  // tools): each pin "host:port:address[,address...]" makes the host reach
  // exactly those addresses, never a lookup of the transport's own; the
  // check is asked before every connection with the address it is about to
  // reach and refuses it with a text (the request then fails with Connect,
  // the text as its cause, unless another address of the host connects).
  std::vector<std::string> resolve_pins;
  std::function<std::optional<std::string>(const sockaddr* address)> check_address;
  // Only tests set it: each "host:port:connect-host:connect-port" makes a
  // request for that host and port connect elsewhere while TLS still checks
  // the name of the URL, so a loopback server can stand for a fixed public
  // host (a push service, the relay on 443).
  std::vector<std::string> connect_to;
  // The proxy to use, exactly ("" for none), every request tunnelled
  // through it with CONNECT; unset, the environment's.
  std::optional<std::string> proxy;
  // A local socket file every connection goes to in place of the URL's
  // host and port (the URL still gives the Host header and the path).
  std::optional<std::string> unix_socket;
  // Refuses every scheme but https (InvalidUrl), before any connection.
  bool https_only = false;
  // The certificates (PEM) that verify an https peer, in place of the
  // system's. Only tests set it, so that a loopback https server with a
  // test CA can stand for a service.
  std::optional<std::string> ca_file;
};

// The part of a reply that arrives before its body.
struct ResponseHead {
  std::uint16_t status = 0;
  Headers headers;  // of the final reply only, not of 1xx interim replies
};

struct Response {
  std::uint16_t status = 0;
  Headers headers;
  // For a 2xx reply the whole body (at most max_body_bytes). For any other
  // status at most max_error_body_bytes of it; body_truncated tells that the
  // body went on.
  std::string body;
  bool body_truncated = false;
};

struct CappedBody {
  std::string bytes;
  bool truncated = false;  // the body went on past the limit
};

// Sends the request and reads the whole reply. The total time-out covers the
// whole exchange. A non-2xx status is not an error here: the caller reads it
// from the response.
[[nodiscard]] std::expected<Response, HttpError> send(const Request& request, const Options& options = {},
                                        std::stop_token stop = {});

class StreamedResponse;

// Sends the request and returns as soon as the head of the final reply has
// arrived; the body is then read from the returned stream, on any one thread
// at a time. The stop token keeps counting for every later read.
[[nodiscard]] std::expected<StreamedResponse, HttpError> open(const Request& request, const Options& options = {},
                                                std::stop_token stop = {});

// A reply whose body is read as it arrives. Not safe for use by two threads
// at once; it may be moved to the thread that reads it. Destroying it drops
// the connection. After a read has failed, every later read returns the same
// error.
class StreamedResponse {
 public:
  StreamedResponse(StreamedResponse&&) noexcept;
  ~StreamedResponse();

  const ResponseHead& head() const;
  std::uint16_t status() const { return head().status; }
  const Headers& headers() const { return head().headers; }

  // The next bytes of the body, as soon as any have arrived; nullopt once the
  // body has ended. The split into chunks follows the network, not the
  // server's writes.
  [[nodiscard]] std::expected<std::optional<std::string>, HttpError> next_chunk();

  // The rest of the body, at most Options::max_error_body_bytes of it, for
  // reading a failed reply's text. Bytes past the limit are not read.
  [[nodiscard]] std::expected<CappedBody, HttpError> read_error_body();

  // The rest of the body whole, for a caller that checks the status before
  // reading: at most Options::max_body_bytes, else BodyTooLarge.
  [[nodiscard]] std::expected<std::string, HttpError> read_body();

  struct Impl;

 private:
  friend std::expected<StreamedResponse, HttpError> open(const Request&, const Options&,
                                                         std::stop_token);
  friend std::expected<Response, HttpError> send(const Request&, const Options&, std::stop_token);
  explicit StreamedResponse(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The failure of a streamed line longer than max_line_bytes, as LineReader
// gives it, for a reader that cuts its lines itself.
HttpError line_too_long(std::size_t max_line_bytes);

// Cuts a streamed body into lines as the bytes arrive. Lines are handed out
// as raw bytes, not decoded.
class LineReader {
 public:
  // A line longer than max_line_bytes (not counting its line feed) fails with
  // LineTooLong as soon as that many bytes without a line feed are buffered.
  explicit LineReader(StreamedResponse& body, std::size_t max_line_bytes = kDefaultMaxLineBytes);

  // The next line: its bytes up to and including the line feed (byte 10),
  // carriage returns kept. When the body ends with bytes after the last line
  // feed, they come as a last line without one, so a caller can tell that
  // line apart. nullopt once the body has ended and every line was handed out.
  [[nodiscard]] std::expected<std::optional<std::string>, HttpError> next_line();

 private:
  StreamedResponse& body_;
  std::size_t max_line_bytes_;
  std::string buffer_;
  std::size_t start_ = 0;    // first byte of buffer_ not yet handed out
  std::size_t scanned_ = 0;  // bytes after start_ known to hold no line feed
  bool ended_ = false;
};

}  // namespace qiv::model::http
