/*
 * Fetches web addresses while limiting which network addresses a connection may reach. A host is
 * looked up once, its addresses are filtered by the policy, and the survivors are handed to the
 * HTTP layer both as name pins and as a check on the socket address, so a later lookup cannot
 * bring in another one. WebClient::get repeats this for each redirect under a single deadline and
 * can go through a proxy, whose addresses then take the target's place. The public_https functions
 * prepare one https request with the same filter and no proxy.
 */
#include "qiv/tools/web/client.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/error.hpp"

namespace qiv::tools::web {

namespace http = model::http;

namespace {

using Clock = std::chrono::steady_clock;

struct Endpoint {
  IpAddress address;
  std::uint16_t port = 0;
};

// The address is copied into the matching structure instead of cast, which avoids alignment and
// aliasing trouble, and the port is turned from network to host byte order. Any other family gives
// nullopt, which the socket check treats as a refusal.
std::optional<std::uint16_t> port_of(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    return ntohs(in.sin_port);
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    return ntohs(in6.sin6_port);
  }
  return std::nullopt;
}

// Colons separate the parts of a pin, so an IPv6 address, which has colons itself, goes in
// brackets.
std::string pin_address(const IpAddress& a) { return a.v6 ? "[" + a.text() + "]" : a.text(); }

// "host:port:address[,address...]": the host reaches those addresses only.
std::string pin_of(std::string_view host, std::uint16_t port, const std::vector<Endpoint>& list) {
  std::string pin = std::string(host) + ":" + std::to_string(port) + ":";
  for (std::size_t i = 0; i < list.size(); ++i) pin += (i ? "," : "") + pin_address(list[i].address);
  return pin;
}

// The socket check: only the admitted endpoints may be connected to; with
// `any_port` an admitted address at whatever port the connection takes (a
// client that goes through no proxy connects to the address's own port, or
// where a test's connect-to mapping sends it).
std::function<std::optional<std::string>(const sockaddr*)> admit_only(std::vector<Endpoint> admitted, bool any_port) {
  // Returns nullopt to admit an address and a text to refuse it. The list is moved into the
  // function, which may be called long after the caller's own vector is gone.
  return [admitted = std::move(admitted), any_port](const sockaddr* address) -> std::optional<std::string> {
    const auto ip = IpAddress::from_sockaddr(address);
    const auto p = port_of(address);
    if (!ip || !p) return std::string("refused: an address of an unknown family");
    for (const auto& e : admitted) {
      if (e.address == *ip && (any_port || e.port == *p)) return std::nullopt;
    }
    return private_refusal(ip->text());
  };
}

WebError error_of(WebError::Kind kind, const Url& url, std::vector<std::string> causes) {
  return WebError{kind, url.href(), std::move(causes)};
}

// The outer message comes first and its causes follow, so full_text reads from the general failure
// down to the particular one.
std::vector<std::string> causes_of(const http::HttpError& e) {
  std::vector<std::string> out{e.message};
  out.insert(out.end(), e.causes.begin(), e.causes.end());
  return out;
}

// Whether no_proxy names the host: "*", the host itself, or a domain it
// lies under.
bool no_proxy_names(std::string_view list, std::string_view host) {
  std::size_t start = 0;
  // The comparison includes the end, so an empty list and a trailing comma each give one empty
  // entry, which matches nothing. Since start moves past the comma every time, the loop ends.
  while (start <= list.size()) {
    auto comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    // Only the entry is lowered; the host is compared as it comes and must already be in lower
    // case.
    std::string entry = ascii_lowered(list.substr(start, comma - start));
    while (!entry.empty() && entry.front() == ' ') entry.erase(0, 1);
    while (!entry.empty() && entry.back() == ' ') entry.pop_back();
    if (entry == "*") return true;
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    // The dot before the ending keeps the match on a label boundary: ".corp" becomes "corp" and
    // covers "corp" and "db.corp", but not "mycorp". The index cannot fall below zero, because an
    // equal host has matched already and any other host with this ending is longer.
    if (!entry.empty() && (host == entry || (host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.'))) {
      return true;
    }
    start = comma + 1;
  }
  return false;
}

}  // namespace

Resolver system_resolver() {
  return [](const std::string& host, Deadline deadline,
            std::stop_token stop) -> std::expected<std::vector<IpAddress>, std::string> {
    // Held by both the caller and the worker through a shared_ptr, so whichever finishes last
    // frees it. The mutex guards `done` and `result`.
    struct Shared {
      std::mutex mutex;
      std::condition_variable_any done_cv;
      bool done = false;
      std::expected<std::vector<IpAddress>, std::string> result = std::vector<IpAddress>{};
    };
    auto shared = std::make_shared<Shared>();
    // The lookup cannot be interrupted: the worker owns its state and ends
    // on its own when the caller has stopped waiting.
    std::thread([shared, host] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      // Asking for one socket type keeps getaddrinfo from listing each address again for every
      // type.
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
      std::expected<std::vector<IpAddress>, std::string> result = std::vector<IpAddress>{};
      if (rc != 0) {
        result = std::unexpected(std::string(gai_strerror(rc)));
      } else {
        for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
          if (auto ip = IpAddress::from_sockaddr(a->ai_addr)) {
            // Repeats are dropped and the resolver's order is kept. Addresses that cannot be
            // converted are passed over, so a successful lookup can still end with an empty list.
            if (std::ranges::find(*result, *ip) == result->end()) result->push_back(*ip);
          }
        }
        ::freeaddrinfo(found);
      }
      // Locked only once the lookup is over; holding it during the lookup would keep the caller
      // from returning at its deadline.
      std::lock_guard lock(shared->mutex);
      shared->result = std::move(result);
      shared->done = true;
      shared->done_cv.notify_all();
    }).detach();
    std::unique_lock lock(shared->mutex);
    // The wait gives the predicate's value, so a result that is ready counts even if the stop or
    // the deadline came at the same moment. On false the stop token tells a cancelled wait from
    // one that ran out of time.
    if (!shared->done_cv.wait_until(lock, stop, deadline, [&] { return shared->done; })) {
      return std::unexpected(std::string(stop.stop_requested() ? "cancelled" : "name lookup timed out"));
    }
    return shared->result;
  };
}

// A policy answers true to refuse an address. This one looks at the address alone and ignores the
// port.
AddressPolicy private_address_policy() {
  return [](const IpAddress& address, std::uint16_t) { return ip_is_private(address); };
}

std::string WebError::text() const {
  std::string out;
  switch (kind) {
    case Kind::Request: out = "error sending request"; break;
    case Kind::Redirect: out = "error following redirect"; break;
    case Kind::Body: out = "request or response body error"; break;
  }
  if (url) out += " for url (" + *url + ")";
  return out;
}

std::string WebError::full_text() const {
  std::string out = text();
  for (const auto& c : causes) out += ": " + c;
  return out;
}

std::string describe_http_error(const WebError& error) {
  std::string text = error.text();
  if (error.url) {
    const std::string filled = " for url (" + *error.url + ")";
    // Only the general text can hold the inserted address at this point, as the causes are added
    // afterwards and left untouched. Each erase shortens the text, so the loop ends. "error
    // sending request for url (X)" with the cause "refused" becomes "error sending request:
    // refused".
    for (auto at = text.find(filled); at != std::string::npos; at = text.find(filled)) text.erase(at, filled.size());
  }
  for (const auto& c : error.causes) text += ": " + c;
  return text;
}

std::expected<std::vector<IpAddress>, std::string> admitted_addresses(const Url& url, const Resolver& resolver,
                                                                    const AddressPolicy& refuses, Deadline deadline,
                                                                    std::stop_token stop) {
  // A refusal that can be read from the address itself comes before any lookup, so no name query
  // is sent for it.
  if (auto refusal = host_is_private_address(url)) return std::unexpected(std::move(*refusal));
  const std::uint16_t port = url.port_or_default().value_or(0);
  std::vector<IpAddress> found;
  // An address written as numbers skips the resolver but still passes through the policy below.
  if (url.host_kind == HostKind::Ipv4) {
    found.push_back(IpAddress::ipv4(url.ipv4));
  } else if (url.host_kind == HostKind::Ipv6) {
    found.push_back(IpAddress::ipv6(url.ipv6));
  } else {
    auto resolved = resolver(url.host, deadline, std::move(stop));
    if (!resolved) return std::unexpected(std::move(resolved).error());
    found = std::move(*resolved);
  }
  std::vector<IpAddress> admitted;
  // A host with both kinds of addresses stays reachable through the ones the policy lets pass; the
  // request is refused only if none is left. Callers must connect to the returned list and not
  // look the name up again, or the filter has no effect.
  for (const auto& a : found) {
    if (!refuses(a, port)) admitted.push_back(a);
  }
  if (admitted.empty()) return std::unexpected(private_refusal(url.host));
  return admitted;
}

std::optional<std::string> redirect_check(const Url& target, std::size_t requested) {
  // `requested` counts the requests already sent, the first one included. Eight requests can go
  // out, so seven redirects are followed and the eighth is refused.
  if (requested >= 8) return std::string("too many redirects");
  return host_is_private_address(target);
}

std::expected<std::optional<std::string>, WebError> WebResponse::next_chunk() {
  auto chunk = stream_.next_chunk();
  if (!chunk) return std::unexpected(error_of(WebError::Kind::Body, url_, causes_of(chunk.error())));
  return std::move(*chunk);
}

std::expected<WebResponse::Capped, WebError> WebResponse::read_capped(std::size_t limit) {
  Capped out;
  // An empty chunk value ends the body, while a read error leaves the function at once and drops
  // what was collected so far.
  while (auto chunk = QIV_TRY(next_chunk())) {
    out.bytes += *chunk;
    // With a limit of 10, chunks of 6 and 6 bytes make 12, are cut to 10 and set `over`. A body of
    // exactly 10 bytes does not set it. After the cut the rest of the body is left unread.
    if (out.bytes.size() > limit) {
      out.bytes.resize(limit);
      out.over = true;
      break;
    }
  }
  return out;
}

WebClient::WebClient(WebClientConfig config) : config_(std::move(config)) {
  if (!config_.environment) {
    config_.environment = [](std::string_view name) -> std::optional<std::string> {
      const char* v = std::getenv(std::string(name).c_str());
      // An empty variable counts as unset, so an empty https_proxy lets the upper-case name or
      // all_proxy be tried.
      if (v == nullptr || *v == '\0') return std::nullopt;
      return std::string(v);
    };
  }
}

std::expected<WebResponse, WebError> WebClient::get(const Url& first, const http::Headers& headers,
                                                    std::stop_token stop) const {
  // Set once before the loop: lookups, redirects and the proxy's lookup all draw on the same time,
  // so a chain of redirects cannot stretch the limit.
  const Deadline deadline = Clock::now() + config_.total_timeout;
  Url url = first;
  std::size_t requested = 0;
  WebError::Kind kind = WebError::Kind::Request;
  for (;;) {
    // Reads `kind` and `url` when it is called, so it names the address being worked on. It has to
    // be used before `url` is replaced at the end of a pass.
    const auto fail = [&](std::string cause) { return std::unexpected(error_of(kind, url, {std::move(cause)})); };
    if (url.scheme != "http" && url.scheme != "https") return fail("only http and https addresses can be read");
    if (config_.https_only && url.scheme != "https") return fail("only https addresses are allowed");
    // Only http and https get this far, and both have a default port, so there is always a value.
    const std::uint16_t port = *url.port_or_default();
    // The target goes through the policy on every pass and even when a proxy will make the
    // connection, so a proxy does not open the way to refused addresses.
    auto target_addresses = admitted_addresses(url, config_.resolver, config_.refuses, deadline, stop);
    if (!target_addresses) return fail(std::move(target_addresses).error());
    std::vector<Endpoint> admitted;
    for (const auto& a : *target_addresses) admitted.push_back({a, port});

    http::Options options;
    options.connect_timeout = config_.connect_timeout;
    // Rounded up, so that 0.4 ms left is passed on as 1 ms rather than cut to nothing.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    options.total_timeout = std::max(left, std::chrono::milliseconds(0));
    options.https_only = config_.https_only;
    options.proxy = "";

    std::optional<std::string> proxy_text;
    if (config_.use_proxy) {
      const auto var = [&](std::string_view a, std::string_view b) {
        auto v = config_.environment(a);
        return v ? v : config_.environment(b);
      };
      auto no_proxy = var("no_proxy", "NO_PROXY");
      if (!no_proxy || !no_proxy_names(*no_proxy, url.host)) {
        // For http only the lower-case name is read: in a CGI program HTTP_PROXY can be filled
        // from a request's Proxy header. https and the general fallback accept either case, lower
        // case first.
        proxy_text = url.scheme == "https" ? var("https_proxy", "HTTPS_PROXY") : config_.environment("http_proxy");
        if (!proxy_text) proxy_text = var("all_proxy", "ALL_PROXY");
      }
    }
    if (proxy_text) {
      // The person's proxy is reached wherever it is; only its own address
      // may be connected to, and the target goes through it by CONNECT.
      const std::string written = proxy_text->find("://") == std::string::npos ? "http://" + *proxy_text : *proxy_text;
      auto proxy = parse_url(written);
      if (!proxy || !proxy->has_host()) return fail("the proxy setting is not an address: " + *proxy_text);
      const std::uint16_t proxy_port = proxy->port.value_or(proxy->scheme == "https" ? 443 : 1080);
      std::vector<IpAddress> proxy_found;
      if (proxy->host_kind == HostKind::Ipv4) {
        proxy_found.push_back(IpAddress::ipv4(proxy->ipv4));
      } else if (proxy->host_kind == HostKind::Ipv6) {
        proxy_found.push_back(IpAddress::ipv6(proxy->ipv6));
      } else {
        auto resolved = config_.resolver(proxy->host, deadline, stop);
        if (!resolved) return fail(resolved.error());
        proxy_found = std::move(*resolved);
      }
      // The proxy's addresses replace the target's and do not pass through the policy, so a proxy
      // on a private network works. With the target's addresses gone from the list, a connection
      // straight to the target would be refused by the socket check.
      admitted.clear();
      for (const auto& a : proxy_found) admitted.push_back({a, proxy_port});
      if (admitted.empty()) return fail("the proxy " + proxy->host + " has no address");
      options.proxy = proxy->scheme + "://" + proxy->host + ":" + std::to_string(proxy_port);
      if (proxy->host_kind == HostKind::Domain) options.resolve_pins.push_back(pin_of(proxy->host, proxy_port, admitted));
    } else if (url.host_kind == HostKind::Domain) {
      // The pin ties the name to the addresses that were just checked, so a second lookup cannot
      // answer differently between check and connection. An address written as numbers has no name
      // to pin.
      options.resolve_pins.push_back(pin_of(url.host, port, admitted));
    }
    // Copies the list and demands the exact port too, whether that of the target or of the proxy.
    options.check_address = admit_only(admitted, false);

    http::Request request;
    request.url = url.href_without_fragment();
    request.headers = headers;
    ++requested;
    auto opened = http::open(request, options, stop);
    if (!opened) return std::unexpected(error_of(kind, url, causes_of(opened.error())));
    const auto status = opened->status();
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    const auto location = opened->headers().get("location");
    // A redirect status without a location header is handed back as an ordinary response, as are
    // other 3xx statuses such as 304.
    if (!config_.follow_redirects || !redirect || !location) {
      return WebResponse(std::move(*opened), std::move(url));
    }
    // From here on, failures are reported as redirect failures, including those of later passes.
    kind = WebError::Kind::Redirect;
    // The current address serves as the base, so a relative location such as "/next" stays on the
    // same host.
    auto target = parse_url(*location, &url);
    if (!target) return fail(std::string(url_error_text(target.error())));
    if (auto stop_text = redirect_check(*target, requested)) {
      // The error names the address that sent the redirect.
      return fail(*stop_text);
    }
    // The next pass repeats the scheme check, lookup, policy and proxy choice for the new address;
    // nothing admitted for the old one carries over.
    url = std::move(*target);
  }
}

SharedWebClient web_client(WebClientConfig config) {
  // Overrides whatever the given configuration says about redirects.
  config.follow_redirects = true;
  return std::make_shared<const WebClient>(std::move(config));
}

PublicHttpsClient public_https_client() { return PublicHttpsClient{}; }

std::expected<http::Options, std::string> public_https_options(const PublicHttpsClient& client, const Url& url,
                                                               Deadline deadline, std::stop_token stop) {
  if (url.scheme != "https") return std::unexpected(std::string("only https addresses are allowed"));
  const auto& guard = client.guard;
  const std::uint16_t port = *url.port_or_default();
  auto found = QIV_TRY(admitted_addresses(url, guard.resolver, guard.refuses, deadline, std::move(stop)));
  std::vector<Endpoint> admitted;
  for (const auto& a : found) admitted.push_back({a, port});
  // Starts from the client's own options and then overwrites those that decide where a connection
  // goes, so a proxy or pins set there by a caller have no effect.
  http::Options options = client.options;
  options.https_only = true;
  options.proxy = "";
  options.connect_timeout = guard.connect_timeout;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  options.total_timeout = std::max(left, std::chrono::milliseconds(0));
  options.resolve_pins.clear();
  if (url.host_kind == HostKind::Domain) options.resolve_pins.push_back(pin_of(url.host, port, admitted));
  // Here the port may differ from the address's own, but the network address must still be an
  // admitted one.
  options.check_address = admit_only(std::move(admitted), true);
  return options;
}

std::expected<http::StreamedResponse, http::HttpError> public_https_open(const PublicHttpsClient& client,
                                                                        const http::Request& request,
                                                                        std::stop_token stop) {
  auto url = parse_url(request.url);
  if (!url) return std::unexpected(http::HttpError(http::HttpErrorKind::InvalidUrl, std::string(url_error_text(url.error()))));
  // Checked here as well as in public_https_options so that a wrong scheme is reported as
  // InvalidUrl; a refusal from there comes out as Connect.
  if (url->scheme != "https") {
    return std::unexpected(http::HttpError(http::HttpErrorKind::InvalidUrl, "only https addresses are allowed"));
  }
  auto options = public_https_options(client, *url, Clock::now() + client.guard.total_timeout, stop);
  if (!options) {
    http::HttpError refused(http::HttpErrorKind::Connect, options.error());
    return std::unexpected(std::move(refused).because(options.error()));
  }
  return http::open(request, *options, std::move(stop));
}

}  // namespace qiv::tools::web
