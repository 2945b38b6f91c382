// The HTTP clients of requests whose address a model chose. Whatever the
// address, its name or a redirect says, no request reaches this machine, the
// person's network or a cloud metadata service:
//   - the host of every request and of every redirect is checked
//     (host_is_private_address) before anything is sent;
//   - names are resolved here (the system resolver on a worker, under the
//     request's deadline), the addresses the policy refuses dropped, and the
//     kept ones pinned for the connection, so a name is never resolved twice
//     and a rebinding name cannot change its answer between check and use;
//   - every socket is checked again against the kept addresses just before
//     it connects;
//   - redirects are followed by our own loop, each hop checked, resolved and
//     pinned afresh, always as a GET, at most 7 of them;
//   - one deadline (20 s) covers the whole chain and the body, 10 s each
//     connection.
// With a proxy from the environment (https_proxy, http_proxy, all_proxy,
// no_proxy), the target is still resolved here and refused when it has only
// private addresses; the socket check then admits the proxy's own address.
//
//   auto client = web_client();
//   auto response = client->get(*parse_url("https://example.org/"), {}, stop);
//   while (auto chunk = QIV_TRY(response->next_chunk())) ...
//
// Failures are WebError values: a kind ("error sending request", "error
// following redirect", "request or response body error"), the address and
// the chain of causes; describe_http_error writes them for a model.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/model/http/http_client.hpp"
#include "qiv/model/http/wire_text.hpp"
#include "qiv/tools/web/private_address.hpp"
#include "qiv/tools/web/url.hpp"

namespace qiv::tools::web {

using Deadline = std::chrono::steady_clock::time_point;

// Resolves a host name to its addresses, in the resolver's order; the error
// text is the lookup's own. Must return by the deadline or a stop.
using Resolver =
    std::function<std::expected<std::vector<IpAddress>, std::string>(const std::string& host, Deadline deadline,
                                                                     std::stop_token stop)>;
// True when the address (with the port the request connects to) must not
// be reached.
using AddressPolicy = std::function<bool(const IpAddress& address, std::uint16_t port)>;

// getaddrinfo on a worker thread; the wait ends at the deadline ("name
// lookup timed out") or a stop ("cancelled"), the worker finishing alone.
Resolver system_resolver();
// The product's policy: ip_is_private, whatever the port.
AddressPolicy private_address_policy();

struct WebError {
  enum class Kind { Request, Redirect, Body };
  Kind kind = Kind::Request;
  std::optional<std::string> url;
  std::vector<std::string> causes;  // nearest first

  // "error sending request", "error following redirect" or "request or
  // response body error", then " for url ({})" when there is an address.
  std::string text() const;
  // The text followed by ": " and each cause.
  std::string full_text() const;
};

// The error's text without the address, then each cause: what a model
// reads after the address it asked for.
std::string describe_http_error(const WebError& error);

// The addresses a request to `url` may connect to: the host check
// (host_is_private_address), then a literal's own address or the name's
// answer, asked once, less what `refuses` refuses at the url's port (its
// own, else the scheme's). Errors: the host check's refusal, the resolver's
// text, or "refused: {host} is this machine or a private network" when no
// address is left.
[[nodiscard]] std::expected<std::vector<IpAddress>, std::string> admitted_addresses(const Url& url,
                                                                                  const Resolver& resolver,
                                                                                  const AddressPolicy& refuses,
                                                                                  Deadline deadline,
                                                                                  std::stop_token stop);

// Follow, or the stop text: "too many redirects" once 8 addresses were
// requested in the chain (the first included), else the host check's
// refusal of the target.
std::optional<std::string> redirect_check(const Url& target, std::size_t requested);

struct WebClientConfig {
  Resolver resolver = system_resolver();
  AddressPolicy refuses = private_address_policy();
  bool follow_redirects = true;
  bool https_only = false;
  bool use_proxy = true;  // the proxy environment variables
  std::chrono::milliseconds total_timeout{20'000};
  std::chrono::milliseconds connect_timeout{10'000};
  // Reads a proxy variable; the process environment by default.
  std::function<std::optional<std::string>(std::string_view name)> environment;
};

class WebResponse {
 public:
  std::uint16_t status() const { return stream_.status(); }
  const model::http::Headers& headers() const { return stream_.headers(); }
  // The address that answered, after redirects.
  const Url& url() const { return url_; }
  // The next piece of the body; none once it has ended.
  [[nodiscard]] std::expected<std::optional<std::string>, WebError> next_chunk();
  // The whole body, at most `limit` bytes: past it, the error "{name} sent
  // more than {limit} bytes" is left to the caller (the flag says so).
  struct Capped {
    std::string bytes;
    bool over = false;
  };
  [[nodiscard]] std::expected<Capped, WebError> read_capped(std::size_t limit);

 private:
  friend class WebClient;
  WebResponse(model::http::StreamedResponse stream, Url url) : stream_(std::move(stream)), url_(std::move(url)) {}
  model::http::StreamedResponse stream_;
  Url url_;
};

class WebClient {
 public:
  explicit WebClient(WebClientConfig config);

  // A GET of the address with the headers; a redirect response is returned
  // as it is when the client follows none.
  [[nodiscard]] std::expected<WebResponse, WebError> get(const Url& url, const model::http::Headers& headers,
                                                         std::stop_token stop) const;

 private:
  WebClientConfig config_;
};

using SharedWebClient = std::shared_ptr<const WebClient>;

// "404 Not Found" (the HTTP layer's one table of reason phrases).
using model::http::status_text;

// The client of the web tools: redirects followed, the environment's proxy.
SharedWebClient web_client(WebClientConfig config = {});

// The client of fixed outside services (a browser's push service, the
// native-push relay), under the same guard as the web tools: the host
// checked, the name resolved once, what the policy refuses dropped, the kept
// addresses pinned and every socket checked against them. It sends only to
// https addresses, ignores the environment's proxy and follows no redirect
// (a 3xx answer is the response). Any method; the request's own time limits
// are the guard's.
//
//   auto client = public_https_client();
//   auto answer = public_https_open(client, {.method = "POST", .url = endpoint, .body = bytes}, stop);
struct PublicHttpsClient {
  // The resolver, the address policy and the time limits; its redirect,
  // scheme and proxy settings are not read.
  WebClientConfig guard;
  // The HTTP layer's other settings (body caps; tests add a CA and a
  // connect-to mapping).
  model::http::Options options;
};

PublicHttpsClient public_https_client();

// The settings one request to `url` goes with, or why it may not go:
// "only https addresses are allowed", the host check's refusal, the
// resolver's text or "refused: {host} is this machine or a private network".
[[nodiscard]] std::expected<model::http::Options, std::string> public_https_options(const PublicHttpsClient& client,
                                                                                  const Url& url, Deadline deadline,
                                                                                  std::stop_token stop);

// The request sent; a refusal of the address is an InvalidUrl (a scheme
// other than https) or a Connect error whose cause is the refusal's text.
[[nodiscard]] std::expected<model::http::StreamedResponse, model::http::HttpError> public_https_open(
    const PublicHttpsClient& client, const model::http::Request& request, std::stop_token stop);

}  // namespace qiv::tools::web
