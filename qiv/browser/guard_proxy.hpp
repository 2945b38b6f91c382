// The agents' browser reaches the web only through this forwarding proxy
// of ours on loopback, so that a redirect, a script, a meta refresh or a
// page's own requests pass the same guard as the web tools' requests: each
// target (a plain request's absolute address, a tunnel's host and port) is
// checked before anything leaves (host_is_private_address, a name resolved
// once, the addresses the policy refuses dropped), and only a kept address
// is connected to.
//
//   auto proxy = QIV_TRY(GuardProxy::start(WebGuard{}));
//   // the browser: --proxy-server=<proxy->server()> --proxy-bypass-list=<-loopback>
//   //   (without the bypass entry the browser sends loopback addresses direct)
//
// A refusal is answered "403 Forbidden" with the refusal as the page's text,
// a name that does not resolve or a target that cannot be reached "502 Bad
// Gateway". Each plain request gets an upstream connection of its own,
// asked to close after its answer, and the browser's connection closes with
// it. Every connection runs on a thread of its own (never on a shared
// server's I/O threads); the last holder stops the listener and every
// connection, and joins their threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "qiv/browser/limits.hpp"
#include "qiv/core/threads.hpp"
#include "qiv/tools/web/client.hpp"

namespace qiv::browser {

// How the agents' browser's targets are judged: the web tools' resolver and
// address policy unless a caller (a test) gives its own.
struct WebGuard {
  tools::web::Resolver resolver = tools::web::system_resolver();
  tools::web::AddressPolicy refuses = tools::web::private_address_policy();
};

// Admits a target on this computer that the guard refuses: a page that a
// process of the owner's project serves.
using LocalAdmission = std::function<bool(const tools::web::Url& target)>;

// The bypass list that makes the browser send loopback targets through the
// proxy too.
inline constexpr std::string_view kProxyBypassNone = "<-loopback>";

class GuardProxy {
 public:
  struct State;

  // Listens on 127.0.0.1 at a port the system picks: "could not start the
  // browser's web guard: {error}" when it cannot.
  [[nodiscard]] static std::expected<std::shared_ptr<GuardProxy>, std::string> start(WebGuard guard,
                                                                                     LocalAdmission local = {});
  GuardProxy(const GuardProxy&) = delete;
  GuardProxy& operator=(const GuardProxy&) = delete;
  ~GuardProxy();

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}", the browser's proxy server.
  std::string server() const;

 private:
  GuardProxy() = default;
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
  Thread acceptor_;
};

}  // namespace qiv::browser
