/*
 * Makes HTTP requests through libcurl, with each transfer driven by the thread that waits for it.
 * start checks a request and sets up its handles, open drives the transfer until the final reply
 * head is in, and the body is then pulled through next_chunk, read_body or read_error_body. All of
 * these run Impl::drive, in which curl's callbacks fill the shared Impl fields and the loop reads
 * them to decide whether to return, wait or fail. send joins open and a full read, and LineReader
 * cuts the chunks into lines.
 */
#include "qiv/model/http/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "qiv/core/ascii_case.hpp"
#include "qiv/model/http/curl_library.hpp"

namespace qiv::model::http {

namespace {

using Clock = std::chrono::steady_clock;


// RFC 9110 token characters: what a method or a header name may hold.
bool is_token_char(char c) {
  // The ranges are written out so that the answer does not depend on the locale.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The back also loses CR and LF, so a raw header line can be passed in: " text/html \r\n" becomes
// "text/html".
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

HttpError make_error(HttpErrorKind kind, std::string message) { return HttpError(kind, std::move(message)); }

// libcurl is opened here, by the first request: a system without it serves
// everything else, and each request says why it cannot be made.
std::expected<void, HttpError> ensure_curl_initialised() {
  // curl_global_init is not safe to race with itself or with handle creation,
  // so it runs once, before the first handle of the process.
  static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  // The outcome is kept for the life of the process: after a failed start, later requests fail
  // here too without another attempt.
  if (initialised) return {};
  const std::string why = curl_library_error();
  return std::unexpected(make_error(HttpErrorKind::Connect, why.empty() ? "libcurl could not be initialised"
                                                                        : "libcurl could not be initialised: " + why));
}

std::expected<void, HttpError> check_method(std::string_view method) {
  // all_of holds for an empty range, so an empty method needs its own test.
  if (method.empty() || !std::ranges::all_of(method, is_token_char)) {
    return std::unexpected(make_error(HttpErrorKind::InvalidMethod, "invalid HTTP method"));
  }
  return {};
}

std::expected<void, HttpError> check_url(const std::string& url) {
  auto invalid = [](std::string reason) {
    return std::unexpected(make_error(HttpErrorKind::InvalidUrl, "invalid URL: " + std::move(reason)));
  };
  // The URL may carry a key in its query, so no part of it is quoted here
  // except the scheme.
  if (url.find('\0') != std::string::npos) return invalid("it holds a NUL byte");
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) qiv::fatal("out of memory parsing a URL");
  // With no flags curl does not fill in a missing scheme, so "example.com/x" is refused here.
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return invalid(curl_url_strerror(rc));
  }
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) {
    return invalid("it has no scheme");
  }
  // The text is copied and curl's string released at once, so both ways out below leave nothing to
  // free.
  std::string scheme_text(scheme);
  curl_free(scheme);
  // Schemes are case-insensitive, so "HTTPS" is accepted as well.
  if (!ascii_iequals(scheme_text, "http") && !ascii_iequals(scheme_text, "https")) {
    return invalid(fmt::format("only http and https are allowed, not \"{}\"", scheme_text));
  }
  return {};
}

std::expected<void, HttpError> check_header(const Header& h) {
  auto invalid = [](std::string reason) {
    return std::unexpected(make_error(HttpErrorKind::InvalidHeader, std::move(reason)));
  };
  if (h.name.empty()) return invalid("invalid header: the name is empty");
  auto bad = std::ranges::find_if_not(h.name, is_token_char);
  if (bad != h.name.end()) {
    // Only the valid start of the name is quoted: a caller that passed a
    // whole "Authorization: Bearer ..." line as a name must not see its key
    // echoed.
    auto at = static_cast<std::size_t>(bad - h.name.begin());
    // For the name "Authorization: Bearer k" the first bad byte is the colon at 13, so the message
    // quotes "Authorization" and nothing after it.
    return invalid(fmt::format("invalid header name \"{}\": byte {} is not allowed in a header name",
                               std::string_view(h.name).substr(0, at), at));
  }
  // The value is never quoted: it may be a credential.
  if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    // The name has passed the token check by now, so it can be quoted whole.
    return invalid(fmt::format("invalid header \"{}\": its value holds a line break or NUL byte", h.name));
  }
  return {};
}

// An unset limit means no limit from the caller, while zero or less fails at once with the kind
// that running out of that time would give. Passing zero on would not do: curl reads a connect
// time-out of 0 as its own default.
std::expected<void, HttpError> check_zero_timeouts(const Options& o) {
  using std::chrono::milliseconds;
  if (o.connect_timeout && *o.connect_timeout <= milliseconds::zero()) {
    return std::unexpected(make_error(HttpErrorKind::ConnectTimeout, "connect time-out of 0 ms allows no connection"));
  }
  if (o.total_timeout && *o.total_timeout <= milliseconds::zero()) {
    return std::unexpected(make_error(HttpErrorKind::Timeout, "total time-out of 0 ms allows no request"));
  }
  if (o.idle_timeout && *o.idle_timeout <= milliseconds::zero()) {
    return std::unexpected(make_error(HttpErrorKind::IdleTimeout, "idle time-out of 0 ms allows no wait for data"));
  }
  return {};
}

// curl's own reading of no_proxy, with loopback added: a local server (and
// every test's fake) is reached directly even where a proxy is configured.
std::string no_proxy_list() {
  const char* env = std::getenv("no_proxy");
  // An empty lower-case variable counts as unset and falls through to the upper-case one.
  if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
  std::string list = env != nullptr ? env : "";
  // curl takes "*" as every host only when it stands alone; adding entries would break that
  // meaning.
  if (list == "*") return list;
  if (!list.empty()) list += ',';
  list += "localhost,127.0.0.0/8,::1";
  return list;
}

// The lower bound keeps a limit from becoming 0, which curl reads as its default, and the upper
// one keeps the value within a long where that is 32 bits.
long clamp_ms(std::chrono::milliseconds d) { return static_cast<long>(std::clamp<long long>(d.count(), 1, LONG_MAX)); }

}  // namespace

std::string_view kind_name(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::InvalidUrl: return "InvalidUrl";
    case HttpErrorKind::InvalidMethod: return "InvalidMethod";
    case HttpErrorKind::InvalidHeader: return "InvalidHeader";
    case HttpErrorKind::Resolve: return "Resolve";
    case HttpErrorKind::ConnectRefused: return "ConnectRefused";
    case HttpErrorKind::ConnectTimeout: return "ConnectTimeout";
    case HttpErrorKind::Connect: return "Connect";
    case HttpErrorKind::Tls: return "Tls";
    case HttpErrorKind::Send: return "Send";
    case HttpErrorKind::Receive: return "Receive";
    case HttpErrorKind::Timeout: return "Timeout";
    case HttpErrorKind::IdleTimeout: return "IdleTimeout";
    case HttpErrorKind::BodyTooLarge: return "BodyTooLarge";
    case HttpErrorKind::LineTooLong: return "LineTooLong";
    case HttpErrorKind::Cancelled: return "Cancelled";
    case HttpErrorKind::Other: return "Other";
  }
  // Reached only by a value that matches none of the cases, such as a number cast to the enum.
  return "Other";
}

bool is_timeout(const HttpError& error) {
  return error.kind == HttpErrorKind::ConnectTimeout || error.kind == HttpErrorKind::Timeout ||
         error.kind == HttpErrorKind::IdleTimeout;
}

// A connect time-out satisfies this test and is_timeout alike, so a caller that asks both must
// choose which answer comes first.
bool is_connect_failure(const HttpError& error) {
  return error.kind == HttpErrorKind::Resolve || error.kind == HttpErrorKind::ConnectRefused ||
         error.kind == HttpErrorKind::ConnectTimeout || error.kind == HttpErrorKind::Connect;
}

void Headers::add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }

// The first field of that name wins, in any letter case. The view points into the stored field, so
// it must not outlive these headers.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (ascii_iequals(f.name, name)) return f.value;
  }
  return std::nullopt;
}

// Keeps the order in which the fields were added, for names that may repeat, such as Set-Cookie;
// with no match the result is empty.
std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (ascii_iequals(f.name, name)) out.emplace_back(f.value);
  }
  return out;
}

// One transfer: an easy handle alone in its own multi handle, driven by the
// thread that reads from it. Nothing runs between reads; the kernel buffers
// what the server sends meanwhile. The multi handle exists so that a stop
// request can wake a wait at once (curl_multi_wakeup).
struct StreamedResponse::Impl {
  enum class Sink {
    Stream,  // keep everything; the reader takes it chunk by chunk
    Whole,   // keep up to sink_limit bytes, fail past it
    Capped,  // keep up to sink_limit bytes, then stop reading
  };

  // Runs on whichever thread requests the stop. curl_multi_wakeup is the multi function that may
  // be called while another thread is using the handle.
  struct Waker {
    CURLM* multi;
    void operator()() const noexcept { curl_multi_wakeup(multi); }
  };

  Options options;
  std::stop_token stop;
  std::string body_to_send;  // curl reads the request body from here
  curl_slist* header_list = nullptr;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  // curl writes into this during the transfer, so it has to live as long as the easy handle.
  char error_buffer[CURL_ERROR_SIZE] = {};

  // Fixed once in start and never extended, so the total limit also covers body reads and the
  // caller's pauses between them.
  std::optional<Clock::time_point> deadline;
  // Set by on_connected; until then the idle limit does not run and a curl time-out counts as a
  // connect time-out.
  bool connected = false;
  // Moved forward by header lines, body bytes, upload progress and each new call of drive on a
  // connected transfer.
  Clock::time_point last_activity{};
  curl_off_t uploaded = 0;

  ResponseHead head;
  bool head_done = false;
  std::vector<Header> pending_headers;  // of the header block being received

  // Can hold bytes before the first body read, because the step that completes the head may bring
  // part of the body along.
  std::string buffer;  // body bytes not yet handed out
  Sink sink = Sink::Stream;
  std::size_t sink_limit = 0;
  bool body_too_large = false;
  // Marks a stop that on_body or read_capped chose, so finish_status does not report it as a
  // failure.
  bool cut_at_limit = false;

  // Once set, drive no longer calls curl; it returns what is ready or the final outcome.
  bool finished = false;
  CURLcode result = CURLE_OK;
  // The first failure is kept, so later reads return the same error instead of running a broken
  // transfer again.
  std::optional<HttpError> failure;
  std::optional<std::string> address_refusal;  // the last connection the address check refused
  // curl keeps pointers to these lists rather than copies, so they are freed only after the easy
  // handle.
  curl_slist* resolve_list = nullptr;
  curl_slist* connect_to_list = nullptr;

  // Reset before the handles go: its destructor waits for a wake-up running
  // on another thread, which still needs the multi handle.
  std::optional<std::stop_callback<Waker>> waker;

  Impl() = default;
  // curl holds raw pointers to this object and its error buffer, so it must stay at one address.
  // StreamedResponse moves by passing on the unique_ptr.
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  ~Impl() {
    waker.reset();
    // The easy handle must leave the multi handle before either is cleaned up. The null tests
    // cover a transfer whose set-up ended early.
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    curl_slist_free_all(header_list);
    curl_slist_free_all(resolve_list);
    curl_slist_free_all(connect_to_list);
  }

  // curl calls this for each address it tries, after name resolution, so the check sees the real
  // peer address; with a proxy in use, that is the proxy's.
  static curl_socket_t on_open_socket(void* self, curlsocktype purpose, curl_sockaddr* address) {
    auto& t = *static_cast<Impl*>(self);
    if (purpose == CURLSOCKTYPE_IPCXN && t.options.check_address) {
      if (auto refusal = t.options.check_address(&address->addr)) {
        t.address_refusal = std::move(refusal);
        // curl treats this as a failed attempt and may go on to another address. If none works,
        // transport_error reports the stored refusal as the cause.
        return CURL_SOCKET_BAD;
      }
    }
    // Installing this callback replaces curl's own socket creation, so an accepted address needs
    // its socket made here.
    return ::socket(address->family, address->socktype, address->protocol);
  }

  void note_activity() { last_activity = Clock::now(); }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<Impl*>(self);
    const std::size_t n = size * count;
    t.note_activity();
    if (t.head_done) return n;  // trailers after a chunked body are not part of the head
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // An empty line ends a header block, and the status code decides whether the block was the
    // final one.
    if (line.empty()) {
      long code = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) {
        // The clamp keeps the conversion to 16 bits from wrapping.
        t.head.status = static_cast<std::uint16_t>(std::clamp<long>(code, 0, 65535));
        for (auto& h : t.pending_headers) t.head.headers.add(std::move(h.name), std::move(h.value));
        t.pending_headers.clear();
        t.head_done = true;
      } else {
        t.pending_headers.clear();  // an interim 1xx reply; the final one follows
      }
      return n;
    }
    // A status line opens a new block, so fields left from an earlier one are dropped.
    if (line.starts_with("HTTP/")) {
      t.pending_headers.clear();
      return n;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      // An obsolete folded continuation of the previous field.
      if (!t.pending_headers.empty()) {
        // A value "a" followed by the line "  b" becomes "a b".
        auto& last = t.pending_headers.back().value;
        last += ' ';
        last += trim_ows(line);
      }
      return n;
    }
    auto colon = line.find(':');
    // A line without a colon is skipped, yet its full size is returned, since any other number
    // would abort the transfer.
    if (colon == std::string_view::npos) return n;
    // The split is at the first colon, so a value such as a URL keeps its own colons.
    t.pending_headers.push_back({std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
    return n;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<Impl*>(self);
    const std::size_t n = size * count;
    t.note_activity();
    switch (t.sink) {
      case Sink::Stream:
        break;
      case Sink::Whole:
        // The inner min keeps the unsigned subtraction from wrapping. With a limit of 10 and 8
        // bytes held there is room for 2: a piece of 2 fits, a piece of 3 fails.
        if (n > t.sink_limit - std::min(t.sink_limit, t.buffer.size())) {
          t.body_too_large = true;
          return 0;  // anything but n ends the transfer
        }
        break;
      case Sink::Capped: {
        std::size_t room = t.sink_limit - std::min(t.sink_limit, t.buffer.size());
        if (n > room) {
          // Keeps the part that still fits: with a limit of 10 and 8 bytes held, a piece of 3 adds
          // 2. A body of exactly the limit never gets here and is not marked as cut.
          t.buffer.append(data, room);
          t.cut_at_limit = true;
          return 0;
        }
        break;
      }
    }
    t.buffer.append(data, n);
    return n;
  }

  // Counts upload progress as activity, so that sending a large body slowly does not trip the idle
  // limit. Received bytes are noted in on_header and on_body.
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto& t = *static_cast<Impl*>(self);
    // curl also calls this when nothing has moved, so only a growing total counts.
    if (ulnow > t.uploaded) {
      t.uploaded = ulnow;
      t.note_activity();
    }
    // Any other value, apart from curl's own continue code, would abort the transfer.
    return 0;
  }

  // curl calls this once the connection is set up, TLS included, and just before it sends the
  // request; the idle clock starts here.
  static int on_connected(void* self, char*, char*, int, int) {
    auto& t = *static_cast<Impl*>(self);
    t.connected = true;
    t.note_activity();
    return CURL_PREREQFUNC_OK;
  }

  HttpError fail(HttpError e) {
    failure = e;
    return e;
  }

  HttpError transport_error(CURLcode code) {
    // The buffer holds the detailed text when curl wrote one; otherwise the general text for the
    // code is used.
    std::string cause = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
    auto err = [&](HttpErrorKind kind, std::string message) { return HttpError(kind, std::move(message)).because(cause); };
    switch (code) {
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_URL_MALFORMAT:
        return err(HttpErrorKind::InvalidUrl, "invalid URL");
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY: {
        // curl's own text says the same again: only the name it gives is kept.
        const bool proxy = code == CURLE_COULDNT_RESOLVE_PROXY;
        const std::string_view said = proxy ? "Could not resolve proxy: " : "Could not resolve host: ";
        const std::string sentence = proxy ? "could not resolve the proxy" : "could not resolve the host";
        // "Could not resolve host: api.example" becomes "could not resolve the host api.example",
        // with no second sentence as its cause.
        if (cause.starts_with(said) && cause.size() > said.size()) {
          return HttpError(HttpErrorKind::Resolve, sentence + " " + cause.substr(said.size()));
        }
        return err(HttpErrorKind::Resolve, sentence);
      }
      case CURLE_COULDNT_CONNECT: {
        // Asked before the system error, because a refused address never reached a connect call.
        if (address_refusal) return HttpError(HttpErrorKind::Connect, "could not connect").because(*address_refusal);
        long os_errno = 0;
        curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
        if (os_errno == ECONNREFUSED) return err(HttpErrorKind::ConnectRefused, "connection refused");
        return err(HttpErrorKind::Connect, "could not connect");
      }
      case CURLE_OPERATION_TIMEDOUT:
        // The only time limit curl itself enforces here is the connect one.
        if (!connected) {
          return err(HttpErrorKind::ConnectTimeout,
                     options.connect_timeout
                         ? fmt::format("could not connect within {} ms", options.connect_timeout->count())
                         : std::string("could not connect in time"));
        }
        return err(HttpErrorKind::Timeout, "request timed out");
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ENGINE_NOTFOUND:
      case CURLE_SSL_ENGINE_SETFAILED:
      case CURLE_SSL_ENGINE_INITFAILED:
      case CURLE_SSL_CRL_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
      case CURLE_SSL_SHUTDOWN_FAILED:
      case CURLE_USE_SSL_FAILED:
        return err(HttpErrorKind::Tls, "TLS failure");
      case CURLE_SEND_ERROR:
        return err(HttpErrorKind::Send, "sending the request failed");
      case CURLE_RECV_ERROR:
      case CURLE_PARTIAL_FILE:
      case CURLE_GOT_NOTHING:
      case CURLE_HTTP2:
      case CURLE_HTTP2_STREAM:
      case CURLE_WEIRD_SERVER_REPLY:
      case CURLE_BAD_CONTENT_ENCODING:
      case CURLE_HTTP3:
        return err(HttpErrorKind::Receive, "reading the reply failed");
      default:
        return err(HttpErrorKind::Other, "HTTP request failed");
    }
  }

  // The outcome of a transfer curl has finished: nothing when it ended well.
  std::optional<HttpError> finish_status() {
    // Comes before the result code, since curl knows only that the write callback stopped the
    // transfer, not why.
    if (body_too_large) {
      return fail(make_error(HttpErrorKind::BodyTooLarge,
                             fmt::format("reply body is larger than the limit of {} bytes", sink_limit)));
    }
    if (cut_at_limit || result == CURLE_OK) return std::nullopt;
    return fail(transport_error(result));
  }

  // Runs the transfer until `ready` holds, it finishes, or it fails. Returns
  // the failure, if any; a transfer that finished well returns nothing even
  // when `ready` does not hold.
  template <typename Ready>
  std::optional<HttpError> drive(Ready ready) {
    if (failure) return failure;
    // A pause of the caller between reads is not a pause of the server.
    if (connected) note_activity();
    for (;;) {
      // A stop request is tested first and so wins even over data that is already buffered.
      if (stop.stop_requested()) return fail(make_error(HttpErrorKind::Cancelled, "request cancelled"));
      if (ready()) return std::nullopt;
      // Tested after ready, so bytes that arrived before a broken end are still handed out: the
      // next call then returns the error.
      if (finished) return finish_status();

      int running = 0;
      if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
        return fail(make_error(HttpErrorKind::Other, "HTTP request failed").because(curl_multi_strerror(mc)));
      }
      int queued = 0;
      // Empties curl's message queue; the code in the done message is where the transfer's result
      // is found.
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          finished = true;
          result = msg->data.result;
        }
      }
      // Going back to the top keeps the decisions in one place and avoids sleeping when there is
      // already something to return.
      if (ready() || finished) continue;

      auto now = Clock::now();
      // A stop request wakes the poll, so with no time limit the wait is
      // bounded only to keep the number within an int.
      auto wait = std::chrono::milliseconds(std::chrono::hours(1));
      if (deadline) {
        if (now >= *deadline) {
          return fail(make_error(HttpErrorKind::Timeout,
                                 fmt::format("request timed out after {} ms", options.total_timeout->count())));
        }
        // Rounded up, because a remaining 0.4 ms cut down to 0 would wake the loop just before the
        // deadline.
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
      }
      if (connected && options.idle_timeout) {
        // With a limit of 5000 ms and the last activity 3000 ms ago, the poll waits 2000 ms at
        // most.
        auto idle_end = last_activity + *options.idle_timeout;
        if (now >= idle_end) {
          return fail(make_error(HttpErrorKind::IdleTimeout,
                                 fmt::format("no data received for {} ms", options.idle_timeout->count())));
        }
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(idle_end - now));
      }
      // curl shortens the wait itself when one of its own timers is due.
      if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long long>(wait.count(), 1)),
                                         nullptr);
          mc != CURLM_OK) {
        return fail(make_error(HttpErrorKind::Other, "HTTP request failed").because(curl_multi_strerror(mc)));
      }
    }
  }

  std::expected<std::string, HttpError> read_whole(std::size_t limit) {
    // The sink governs only bytes that arrive from now on, so those already buffered are measured
    // separately below.
    sink = Sink::Whole;
    sink_limit = limit;
    if (buffer.size() > limit) body_too_large = true;
    if (body_too_large) {
      finished = true;
      if (auto e = finish_status()) return std::unexpected(*e);
    }
    // A condition that never holds makes drive run until the transfer ends, fails or is cancelled.
    if (auto e = drive([] { return false; })) return std::unexpected(*e);
    // Leaves the buffer empty, so a second read after a complete one returns an empty body.
    return std::exchange(buffer, {});
  }

  std::expected<CappedBody, HttpError> read_capped(std::size_t limit) {
    sink = Sink::Capped;
    sink_limit = limit;
    // Too many bytes already held are cut rather than refused: with a limit of 4, "abcdef" becomes
    // "abcd" and is marked as truncated.
    if (buffer.size() > limit) {
      buffer.resize(limit);
      cut_at_limit = true;
      finished = true;  // nothing more is read
    }
    // When finished was set above, drive returns without calling curl, unless an earlier failure
    // or a stop request comes first.
    if (auto e = drive([] { return false; })) return std::unexpected(*e);
    return CappedBody{std::exchange(buffer, {}), cut_at_limit};
  }
};

namespace {

// Returns a transfer that is set up but has sent nothing; the first drive gets it moving. Once
// Impl exists, an early return leaves the clean-up to its destructor.
std::expected<std::unique_ptr<StreamedResponse::Impl>, HttpError> start(const Request& request,
                                                                       const Options& options,
                                                                       std::stop_token stop) {
  QIV_TRY(check_method(request.method));
  QIV_TRY(check_url(request.url));
  for (const auto& h : request.headers) QIV_TRY(check_header(h));
  QIV_TRY(check_zero_timeouts(options));
  if (options.https_only && !request.url.starts_with("https://")) {
    return std::unexpected(make_error(HttpErrorKind::InvalidUrl, "invalid URL: only https is allowed"));
  }
  if (stop.stop_requested()) return std::unexpected(make_error(HttpErrorKind::Cancelled, "request cancelled"));

  QIV_TRY(ensure_curl_initialised());
  auto t = std::make_unique<StreamedResponse::Impl>();
  t->options = options;
  t->stop = stop;
  t->easy = curl_easy_init();
  t->multi = curl_multi_init();
  if (t->easy == nullptr || t->multi == nullptr) qiv::fatal("libcurl could not create a handle");

  CURL* e = t->easy;
  // curl copies string options such as this one, so the request need not outlive the call. The
  // option lists and the request body are not copied and therefore live in Impl.
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  // Holds curl itself to the same schemes that the checks above allow.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, options.https_only ? "https" : "http,https");
  if (options.proxy) {
    // An empty proxy string tells curl to use no proxy at all, not even one from the environment,
    // so tunnelling is set only for a non-empty one.
    curl_easy_setopt(e, CURLOPT_PROXY, options.proxy->c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    // Through a given proxy every request is tunnelled (CONNECT), so the
    // proxy relays bytes and never reads or rewrites the request.
    if (!options.proxy->empty()) curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy_list().c_str());
  }
  // Keeps curl from adding credentials out of the user's netrc file.
  curl_easy_setopt(e, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  for (const auto& pin : options.resolve_pins) {
    // A failed append returns null and leaves the old list as it was, so the result goes into a
    // separate variable first.
    curl_slist* next = curl_slist_append(t->resolve_list, pin.c_str());
    if (next == nullptr) qiv::fatal("out of memory building the resolve list");
    t->resolve_list = next;
  }
  if (t->resolve_list != nullptr) curl_easy_setopt(e, CURLOPT_RESOLVE, t->resolve_list);
  for (const auto& mapping : options.connect_to) {
    curl_slist* next = curl_slist_append(t->connect_to_list, mapping.c_str());
    if (next == nullptr) qiv::fatal("out of memory building the connect-to list");
    t->connect_to_list = next;
  }
  if (t->connect_to_list != nullptr) curl_easy_setopt(e, CURLOPT_CONNECT_TO, t->connect_to_list);
  if (options.unix_socket) curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, options.unix_socket->c_str());
  if (options.check_address) {
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &StreamedResponse::Impl::on_open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
  }
  // Keeps curl from using signals for its time-outs, which would not suit a process with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // A redirect comes back to the caller as the reply itself. on_header relies on this, since it
  // takes the first block with a status of 200 or more as final.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // HTTP/2 is offered over TLS only; plain http stays with HTTP/1.1.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to name the host being contacted.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) {
    curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file->c_str());
    // Drops the default certificate directory, so that the given file is not merely an addition to
    // it.
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  // Otherwise a proxy's 200 reply to CONNECT would reach on_header and be taken for the server's
  // head.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &StreamedResponse::Impl::on_header);
  // The raw pointer stays valid when the unique_ptr is moved, because the Impl itself stays where
  // it is on the heap.
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &StreamedResponse::Impl::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  // curl calls the progress function only when this is switched off.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &StreamedResponse::Impl::on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &StreamedResponse::Impl::on_connected);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
  if (options.connect_timeout) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(*options.connect_timeout));

  const std::string& method = request.method;
  // These three methods count as having a body even when it is empty, so they go out with a length
  // of 0.
  const bool has_body = !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  // Tested first, so a body given with HEAD is not sent; the option also tells curl to expect no
  // reply body.
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    t->body_to_send = request.body;
    // The explicit size lets the body hold NUL bytes; without it curl would measure the data as a
    // C string.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body_to_send.size()));
    // curl reads straight from this memory while sending, so body_to_send must not change until
    // the transfer is over.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body_to_send.data());
    // Setting the post fields makes the request a POST, so any other method has to replace the
    // name.
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(t->header_list, line.c_str());
    if (next == nullptr) qiv::fatal("out of memory building request headers");
    t->header_list = next;
  };
  for (const auto& h : request.headers) {
    // "Name:" would tell curl to drop the header; "Name;" sends it empty.
    append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // curl would otherwise label a body as a form and hold large bodies back
  // for a "100 Continue".
  if (has_body && !request.headers.contains("Content-Type")) append("Content-Type:");
  if (!request.headers.contains("Expect")) append("Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

  if (CURLMcode mc = curl_multi_add_handle(t->multi, e); mc != CURLM_OK) {
    return std::unexpected(make_error(HttpErrorKind::Other, "HTTP request failed").because(curl_multi_strerror(mc)));
  }
  // The total time starts here and therefore includes resolving and connecting.
  if (options.total_timeout) t->deadline = Clock::now() + *options.total_timeout;
  // Registered last because it needs the multi handle. If the stop came in meanwhile, the callback
  // runs at once and drive then sees the request itself.
  t->waker.emplace(t->stop, StreamedResponse::Impl::Waker{t->multi});
  return t;
}

}  // namespace

StreamedResponse::StreamedResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moved-from response holds no Impl, so it may only be destroyed.
StreamedResponse::StreamedResponse(StreamedResponse&&) noexcept = default;
StreamedResponse::~StreamedResponse() = default;

// Complete from the start, since open hands out a response only after the final head has arrived.
const ResponseHead& StreamedResponse::head() const { return impl_->head; }

// Returns whatever has gathered since the last call, so chunk borders carry no meaning. No value
// means that the body has ended.
std::expected<std::optional<std::string>, HttpError> StreamedResponse::next_chunk() {
  Impl& t = *impl_;
  if (auto e = t.drive([&] { return !t.buffer.empty(); })) return std::unexpected(*e);
  if (t.buffer.empty()) return std::nullopt;
  return std::exchange(t.buffer, {});
}

// Reaching the limit here is no error: the start of the body is returned and marked as truncated.
std::expected<CappedBody, HttpError> StreamedResponse::read_error_body() {
  return impl_->read_capped(impl_->options.max_error_body_bytes);
}

std::expected<std::string, HttpError> StreamedResponse::read_body() {
  return impl_->read_whole(impl_->options.max_body_bytes);
}

// An error means that no final head arrived; a reply with status 404 or 500 is still a success
// here.
std::expected<StreamedResponse, HttpError> open(const Request& request, const Options& options, std::stop_token stop) {
  auto t = QIV_TRY(start(request, options, std::move(stop)));
  if (auto e = t->drive([&] { return t->head_done; })) return std::unexpected(*e);
  // drive reports nothing wrong when a transfer ends well without a final head, so that case is
  // caught here.
  if (!t->head_done) {
    return std::unexpected(make_error(HttpErrorKind::Receive, "the server closed the connection without a reply"));
  }
  return StreamedResponse(std::move(t));
}

std::expected<Response, HttpError> send(const Request& request, const Options& options, std::stop_token stop) {
  StreamedResponse s = QIV_TRY(open(request, options, std::move(stop)));
  Response r;
  r.status = s.status();
  r.headers = s.headers();
  // Only 2xx bodies must fit whole. Any other status, such as 302 or 404, has its body cut at the
  // error limit, so a long error page does not hide the status.
  if (r.status >= 200 && r.status <= 299) {
    r.body = QIV_TRY(s.read_body());
  } else {
    CappedBody body = QIV_TRY(s.read_error_body());
    r.body = std::move(body.bytes);
    r.body_truncated = body.truncated;
  }
  return r;
}

HttpError line_too_long(std::size_t max_line_bytes) {
  return make_error(HttpErrorKind::LineTooLong,
                    fmt::format("a line of the reply is longer than the limit of {} bytes", max_line_bytes));
}

// Keeps a reference, so the response must outlive the reader and must not be moved while it is in
// use.
LineReader::LineReader(StreamedResponse& body, std::size_t max_line_bytes)
    : body_(body), max_line_bytes_(max_line_bytes) {}

// Returns each line with its line feed; the last one may lack it, and no value means the end.
// start_ marks the first byte not yet returned, and the scanned_ bytes after it are known to hold
// no line feed.
std::expected<std::optional<std::string>, HttpError> LineReader::next_line() {
  auto too_long = [&] { return std::unexpected(line_too_long(max_line_bytes_)); };
  for (;;) {
    // Bytes already searched are skipped: with "ab" scanned and "c\nd" added, the search starts at
    // index 2, finds the line feed at 3 and returns "abc\n".
    auto lf = buffer_.find('\n', start_ + scanned_);
    if (lf != std::string::npos) {
      // The line feed itself is not counted: with a limit of 3, "abc\n" passes and "abcd\n" fails.
      if (lf - start_ > max_line_bytes_) return too_long();
      std::string line = buffer_.substr(start_, lf + 1 - start_);
      start_ = lf + 1;
      scanned_ = 0;
      return line;
    }
    scanned_ = buffer_.size() - start_;
    // Tested before more is fetched, so a line that never ends fails soon after passing the limit
    // instead of filling memory.
    if (scanned_ > max_line_bytes_) return too_long();
    if (ended_) {
      if (scanned_ == 0) return std::nullopt;
      std::string line = buffer_.substr(start_);
      buffer_.clear();
      start_ = scanned_ = 0;
      return line;
    }
    auto chunk = QIV_TRY(body_.next_chunk());
    if (!chunk) {
      // The loop goes round once more to return an unfinished last line, and later calls no longer
      // ask the body for data.
      ended_ = true;
      continue;
    }
    // Only the unfinished line is kept, so the buffer stays as small as the
    // longest line.
    buffer_.erase(0, start_);
    // scanned_ counts from start_, so it stays right when the consumed front is removed.
    start_ = 0;
    buffer_ += *chunk;
  }
}

}  // namespace qiv::model::http
