#include "qiv/connect/connections/oauth.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>

#include "qiv/core/base64.hpp"
#include "qiv/core/digest.hpp"
#include "qiv/core/json.hpp"
#include "qiv/core/records/uuid.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/model/http/wire_text.hpp"
#include "qiv/os/stop_wake.hpp"

namespace qiv::connect {

namespace {

using SteadyClock = std::chrono::steady_clock;

// A UUID's 36 characters less its four dashes leave 32 hex digits.
std::string hex32() {
  std::string id = new_uuid_v4();
  std::erase(id, '-');
  return id;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes form encoding: "a%2Bb+c" becomes "a+b c". A '%' without two hex digits after it is kept
// as it stands, so "100%" passes unchanged.
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      // "%3A" gives 3 * 16 + 10 = 58, the colon.
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  // UTF-8 is checked only once all bytes are together, because one character may span several
  // escapes, as in "%C3%A9".
  return utf8::decode_lossy(out);
}

// Appends the pairs to an address's query, after any it already carries and
// before its fragment.
std::string with_query(std::string_view address, std::string_view pairs) {
  const auto hash = address.find('#');
  std::string head(address.substr(0, hash));
  const std::string_view fragment = hash == std::string_view::npos ? "" : address.substr(hash);
  if (head.find('?') == std::string::npos) {
    head += '?';
  } else if (!head.ends_with('?') && !head.ends_with('&')) {
    head += '&';
  }
  return head + std::string(pairs) + std::string(fragment);
}

// The fault of "http://127.0.0.1" followed by the target as an address, by
// the address standard's words; or its query (none when it has none).
std::expected<std::optional<std::string>, std::string> target_query(std::string_view target) {
  const auto authority_end = std::min(target.find_first_of("/?#\\"), target.size());
  std::string authority = "127.0.0.1" + std::string(target.substr(0, authority_end));
  // What stands before the last '@' is user information, not host.
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string_view host = authority;
  if (const auto colon = authority.find(':'); colon != std::string::npos) {
    const std::string_view port = std::string_view(authority).substr(colon + 1);
    host = std::string_view(authority).substr(0, colon);
    const bool digits = std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; });
    // std::stoul sees at most five digits, so it can neither overflow nor throw. An empty port
    // counts as 0 and is accepted.
    const auto value = digits && port.size() <= 5 && !port.empty() ? std::stoul(std::string(port)) : 0;
    if (!digits || port.size() > 5 || value > 65535) return std::unexpected("invalid port number");
  }
  if (host.empty()) return std::unexpected("empty host");
  if (std::ranges::any_of(host, [](char c) {
        // Through unsigned char, bytes from 0x80 up are not negative and so do not fall under the
        // 0x21 limit.
        const auto u = static_cast<unsigned char>(c);
        return u < 0x21 || u == 0x7F || std::string_view("<>^|%[]").find(c) != std::string_view::npos;
      })) {
    return std::unexpected("invalid domain character");
  }
  const auto rest = target.substr(authority_end);
  const auto question = rest.find('?');
  // A '?' after a '#' belongs to the fragment, so it starts no query. The inner optional keeps "no
  // query" apart from a fault.
  if (question == std::string_view::npos || rest.substr(0, question).find('#') != std::string_view::npos) {
    return std::optional<std::string>{};
  }
  auto query = rest.substr(question + 1);
  return std::optional<std::string>(query.substr(0, query.find('#')));
}

void write_whole(int fd, std::string_view bytes) {
  // A browser that stopped reading must not hold the wait.
  const int flags = ::fcntl(fd, F_GETFL);
  // The sockets are accepted non-blocking. Sending blocks instead, so that the two-second send
  // limit set next takes effect.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval limit{.tv_sec = 2, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a browser that has closed its end would raise SIGPIPE,
    // which by default ends the process.
    const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    // A timeout or a lost browser just drops the rest of the page; the sign-in's outcome does not
    // depend on its being read.
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

void write_page(int fd, int status, std::string_view body) {
  write_whole(fd, fmt::format("HTTP/1.1 {} OK\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: {}\r\n"
                              "connection: close\r\n\r\n{}",
                              status, body.size(), body));
}

void write_see_other(int fd, std::string_view location) {
  write_whole(fd, fmt::format("HTTP/1.1 303 See Other\r\nlocation: {}\r\ncontent-length: 0\r\nconnection: close\r\n\r\n",
                              location));
}

// One accepted browser connection and the request read so far. `complete` means reading is over
// for whatever reason: the headers ended, the size limit was reached, the peer closed, reading
// failed, or `until` passed. There is no destructor, so close_connection must be called before an
// entry is dropped.
struct OpenConnection {
  int fd = -1;
  std::string bytes;
  SteadyClock::time_point until;
  bool complete = false;
};

void close_connection(OpenConnection& connection) {
  if (connection.fd >= 0) ::close(connection.fd);
  // Cleared so that a second call cannot close a descriptor number the system has since given to
  // something else.
  connection.fd = -1;
}

// What one request means for the wait: go on (none), or its outcome.
std::optional<std::expected<std::string, ConnectError>> answer(const PendingSignIn& sign_in, int fd,
                                                               std::string_view bytes) {
  const std::string text = utf8::decode_lossy(bytes);
  const auto words = split_unicode_whitespace(text);
  // The target is the second word of "GET /?code=... HTTP/1.1". A connection that sent nothing is
  // treated as asking for "/", which gets a 404 and lets the wait go on.
  const std::string_view target = words.size() >= 2 ? words[1] : std::string_view("/");
  auto query = target_query(target);
  if (!query) return std::unexpected(connect_error(ConnectErrorKind::Provider, query.error()));
  const auto value = [&](std::string_view key) { return *query ? query_value(**query, key) : std::nullopt; };
  const auto code = value("code");
  const auto error = value("error");
  const auto state = value("state");
  // Browsers also ask for things like /favicon.ico; such requests must not end the wait.
  if (!code && !error) {
    write_page(fd, 404, "");
    return std::nullopt;
  }
  // State is compared before the code or the error is acted on, so a redirect from another sign-in
  // cannot supply either.
  if (!state || *state != sign_in.state) {
    write_page(fd, 400, result_page("This sign-in link is not the one QIV started. Go back to QIV and try again."));
    return std::unexpected(connect_error(ConnectErrorKind::Provider, "the sign-in came back with another state"));
  }
  // Checked before the code is used: a redirect carrying both counts as not allowed.
  if (error) {
    write_page(fd, 200, result_page("Not connected. You can close this tab and go back to QIV."));
    return std::unexpected(
        connect_error(ConnectErrorKind::Cancelled, fmt::format("the sign-in was not allowed ({})", *error)));
  }
  if (sign_in.return_address) {
    write_see_other(fd, *sign_in.return_address);
  } else {
    write_page(fd, 200, result_page("Connected. You can close this tab and go back to QIV."));
  }
  return *code;
}

}  // namespace

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

// Each early return destroys `listener`, which closes the socket if it was opened.
std::expected<LoopbackListener, ConnectError> LoopbackListener::bind() {
  LoopbackListener listener;
  listener.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener.fd_ < 0) return std::unexpected(io_error(errno, "opening the sign-in listener"));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free one; getsockname below finds out which.
  address.sin_port = 0;
  if (::bind(listener.fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.fd_, 64) != 0) {
    return std::unexpected(io_error(errno, "binding the sign-in listener to 127.0.0.1"));
  }
  socklen_t length = sizeof address;
  if (::getsockname(listener.fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(io_error(errno, "reading the sign-in listener's port"));
  }
  listener.port_ = ntohs(address.sin_port);
  return listener;
}

// The digest's 32 raw bytes are encoded, not their hex form, as S256 requires.
std::string pkce_challenge(std::string_view verifier) {
  const Digest32 digest = sha256_bytes(verifier);
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::expected<std::pair<PendingSignIn, std::string>, ConnectError> begin_sign_in(
    const Provider& provider, std::string client_id, const std::vector<std::string>& requested_scopes) {
  const auto scheme_end = provider.oauth.auth_url.find("://");
  if (scheme_end == std::string::npos || scheme_end == 0) {
    return std::unexpected(connect_error(ConnectErrorKind::Provider, "auth_url: relative URL without a base"));
  }
  if (scheme_end + 3 >= provider.oauth.auth_url.size() ||
      std::string_view("/?#").find(provider.oauth.auth_url[scheme_end + 3]) != std::string_view::npos) {
    return std::unexpected(connect_error(ConnectErrorKind::Provider, "auth_url: empty host"));
  }
  auto listener = QIV_TRY(LoopbackListener::bind());
  // Two hex32 strings make a verifier of 64 characters, within the 43 to 128 that PKCE allows.
  PendingSignIn sign_in{.listener = std::move(listener),
                        .state = hex32(),
                        .code_verifier = hex32() + hex32(),
                        .redirect_uri = "",
                        .provider = provider,
                        .client_id = std::move(client_id),
                        .return_address = std::nullopt};
  // Set only now because it needs the port the system chose. The exchange must repeat this address
  // exactly.
  sign_in.redirect_uri = fmt::format("http://127.0.0.1:{}/", sign_in.listener.port());

  // Identity scopes come first and repeats are dropped: "openid", "email" with "email", "x"
  // requested gives "openid email x".
  std::vector<std::string> scopes = provider.oauth.identity_scopes;
  for (const auto& scope : requested_scopes) {
    if (std::ranges::find(scopes, scope) == scopes.end()) scopes.push_back(scope);
  }
  std::string scope_text;
  for (const auto& scope : scopes) scope_text += (scope_text.empty() ? "" : " ") + scope;

  FormPairs pairs{{"response_type", "code"},
                  {"client_id", sign_in.client_id},
                  {"redirect_uri", sign_in.redirect_uri},
                  {"scope", scope_text},
                  {"state", sign_in.state},
                  {"code_challenge", pkce_challenge(sign_in.code_verifier)},
                  {"code_challenge_method", "S256"}};
  for (const auto& [key, value] : provider.oauth.params) pairs.emplace_back(key, value);
  auto address = with_query(provider.oauth.auth_url, model::http::form_urlencode(pairs));
  return std::pair{std::move(sign_in), std::move(address)};
}

std::expected<std::string, ConnectError> wait_for_redirect(const PendingSignIn& sign_in, Clock::Instant deadline,
                                                           std::stop_token stop) {
  // Gives poll a descriptor to watch for a stop, which would otherwise go unnoticed until the poll
  // timed out.
  os::StopWake wake(stop);
  // Several connections are kept at once because a browser may open some it sends nothing on, and
  // these must not hold up the one with the redirect.
  std::list<OpenConnection> open;
  // Closes what is still open on every return. It is declared after `open` and so destroyed before
  // it, while the list still exists.
  struct Closer {
    std::list<OpenConnection>& open;
    ~Closer() {
      for (auto& connection : open) close_connection(connection);
    }
  } closer{open};

  for (;;) {
    if (stop.stop_requested()) {
      return std::unexpected(connect_error(ConnectErrorKind::Cancelled, "the sign-in was stopped"));
    }
    auto now = SteadyClock::now();
    if (now >= deadline) {
      return std::unexpected(connect_error(ConnectErrorKind::Cancelled, "the sign-in was not finished in time"));
    }
    // Requests whose reading is over, in the order they became so.
    for (auto it = open.begin(); it != open.end();) {
      // A connection out of time is answered with whatever it has sent so far.
      if (!it->complete && now >= it->until) it->complete = true;
      if (!it->complete) {
        ++it;
        continue;
      }
      // The answer is written before the socket is closed, and the entry is erased before
      // returning, so Closer does not meet it again.
      auto outcome = answer(sign_in, it->fd, it->bytes);
      close_connection(*it);
      it = open.erase(it);
      if (outcome) return std::move(*outcome);
    }

    // Sleep until the earliest moment something falls due: the whole deadline or one connection's
    // reading limit.
    auto wake_at = deadline;
    for (const auto& connection : open) wake_at = std::min(wake_at, connection.until);
    // Rounded up: with 0.4 ms left, rounding down would make poll return at once, over and over,
    // until the time had passed.
    const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(wake_at - now).count();
    std::vector<pollfd> fds{{wake.fd(), POLLIN, 0}, {sign_in.listener.fd(), POLLIN, 0}};
    for (const auto& connection : open) fds.push_back({connection.fd, POLLIN, 0});
    // The upper bound keeps the value within an int; a longer wait simply goes round the loop
    // again.
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(wait_ms, 0, 60'000)));
    if (ready < 0 && errno != EINTR) return std::unexpected(io_error(errno, "waiting for the browser"));
    if (ready <= 0) continue;

    // Entries 0 and 1 are the wake descriptor and the listener. The rest match `open` one to one,
    // which holds because new connections are added only after this loop.
    std::size_t index = 2;
    for (auto& connection : open) {
      const auto revents = fds[index++].revents;
      if (revents == 0) continue;
      char buffer[kRedirectReadBytes];
      // At least one byte, since a full connection is marked complete and removed before the next
      // poll. With no room, recv would return 0 and look like a closed peer.
      const auto room = kRedirectReadBytes - connection.bytes.size();
      const auto got = ::recv(connection.fd, buffer, room, 0);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) {
        // Closed or failed: what arrived before is still answered at the top of the loop.
        connection.complete = true;
        continue;
      }
      connection.bytes.append(buffer, static_cast<std::size_t>(got));
      // The blank line ends the headers. Nothing after it is needed, as code and state travel in
      // the target.
      if (connection.bytes.size() >= kRedirectReadBytes || connection.bytes.find("\r\n\r\n") != std::string::npos) {
        connection.complete = true;
      }
    }
    if (fds[1].revents != 0) {
      const int accepted = ::accept4(sign_in.listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (accepted < 0) {
        // The browser may have gone between poll and accept; that is no reason to give up the
        // sign-in.
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
        return std::unexpected(io_error(errno, "accepting the browser's connection"));
      }
      if (open.size() >= kRedirectOpenConnections) {
        // New entries go to the back, so the first match is the oldest. Silent connections are
        // given up first, to spare one that is already sending its request.
        auto oldest = std::ranges::find_if(open, [](const OpenConnection& c) { return c.bytes.empty(); });
        if (oldest == open.end()) oldest = open.begin();
        close_connection(*oldest);
        open.erase(oldest);
      }
      open.push_back({.fd = accepted, .bytes = {}, .until = SteadyClock::now() + kRedirectReadLimit, .complete = false});
    }
  }
}

std::expected<TokenReply, ConnectError> complete_sign_in(const PendingSignIn& sign_in,
                                                         std::chrono::nanoseconds time_limit,
                                                         const OAuthTransport& transport, std::stop_token stop,
                                                         const model::Environment& env) {
  // The time limit covers the wait for the browser only. `stop` is copied here because the token
  // request below still needs it.
  const auto code = QIV_TRY(wait_for_redirect(sign_in, later(SteadyClock::now(), time_limit), stop));
  FormPairs form{{"grant_type", "authorization_code"},
                 {"code", code},
                 {"redirect_uri", sign_in.redirect_uri},
                 {"client_id", sign_in.client_id},
                 {"code_verifier", sign_in.code_verifier}};
  // Added only when one resolves for this provider; otherwise the form goes without it.
  if (auto secret = sign_in.provider.oauth.resolve_client_secret(env)) {
    form.emplace_back("client_secret", std::move(*secret));
  }
  return request_tokens(transport, sign_in.provider, form, std::move(stop));
}

// Returns the first match, so "a=1&a=2" gives "1" for "a". A key without '=' gives an empty
// string, which differs from none for a missing key.
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const auto amp = std::min(query.find('&'), query.size());
    const auto pair = query.substr(0, amp);
    // The last pair has no '&' after it; the min keeps the step from going past the end.
    query.remove_prefix(std::min(amp + 1, query.size()));
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    // Keys are decoded too, so "c%6Fde=x" is found as "code".
    if (form_decode(pair.substr(0, eq)) != key) continue;
    return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

// The message goes into the HTML as it is, so it must be text that is fit for markup; `answer`
// passes fixed sentences.
std::string result_page(std::string_view message) {
  return fmt::format(
      "<!doctype html><meta charset=utf-8><title>QIV</title><body "
      "style=\"font:16px system-ui;margin:4em auto;max-width:32em\"><p>{}</p></body>",
      message);
}

// Takes the middle of a token's dot-separated parts and looks the claim up in its JSON. Whatever
// does not fit gives none: no dot, bad base64url, JSON that is not an object, a missing claim, or
// one that is not a string.
std::optional<std::string> id_token_claim(std::string_view token, std::string_view claim) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto payload = token.substr(first + 1);
  payload = payload.substr(0, payload.find('.'));
  while (payload.ends_with('=')) payload.remove_suffix(1);
  // JWT parts are normally written without padding, so any trailing '=' is taken off first and
  // both forms read alike.
  const auto bytes = base64url_decode(payload);
  if (!bytes) return std::nullopt;
  auto parsed = parse_json(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto found = parsed->find(std::string(claim));
  if (found == parsed->end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace qiv::connect
