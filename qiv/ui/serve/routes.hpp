// What the server does with a request: admission, the server-wide refusals
// (webhook prefix, Origin), then the route by method and path. It goes in
// two steps so that no body is read before its sender is known: the head
// alone decides every refusal and every route that needs no body; a route
// that needs one names its cap, and runs once the body is read. Both steps
// run on a worker: they may read the access file and wait on the host.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <variant>

#include "qiv/ui/devices/client_services.hpp"
#include "qiv/ui/limits.hpp"
#include "qiv/ui/serve/admission.hpp"
#include "qiv/ui/serve/http_request.hpp"

namespace qiv::ui {

class Host;
struct HostedPairing;
struct PageSettings;

// What the device routes use besides the host.
struct DeviceServices {
  // The id this runtime is reached under from outside; none: no models view.
  std::optional<std::string> route_id{};
  // The Backend rows of the chat services' Models view.
  std::function<std::expected<Json, UiError>(std::stop_token)> model_rows{};
  ClientServices client{};
};

struct RouteContext {
  std::shared_ptr<Host> host;
  std::shared_ptr<PageSettings> page;
  const AccessMode* mode = nullptr;
  const HostedPairing* account_pairing = nullptr;  // none: account pairing is not offered
  const DeviceServices* device = nullptr;
  std::optional<std::string> entry_url;
  std::uint16_t port = 0;
  std::stop_token stop;
};

// The connection ends with nothing written: a route's own failure (a store
// that cannot be written) or a service this build does not have.
struct NoAnswer {};
// The browser event stream starts; its caller secret is re-checked while it
// runs (saved access store only).
struct BrowserStream {
  std::optional<std::string> recheck_secret;
};
// The device event stream starts after replaying what the device missed
// since `after`; the bearer credential is re-checked while it runs.
struct DeviceStream {
  std::string bearer;
  std::uint64_t after = 0;
};
using RouteOutcome = std::variant<Answer, NoAnswer, BrowserStream, DeviceStream>;

// Who is asking, as the connection sees it.
struct Peer {
  bool loopback = false;
};

// Where a body goes as it arrives, piece by piece, instead of being read
// whole first: its length is the Content-Length its head declared (the
// route refuses a head without one). Destroyed without `done`, the sender
// having gone, it leaves nothing half-made.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // An answer refuses the body: nothing more is taken and it is written.
  [[nodiscard]] virtual std::optional<Answer> take(std::span<const std::uint8_t> piece) = 0;
  // Every declared byte came.
  [[nodiscard]] virtual Answer done() = 0;
};

// A route admitted on its head that reads the body, at most `cap` bytes;
// with a sink, the body goes there as it comes.
struct BodyRoute {
  enum class Kind { rpc, pair, sign_in, device_pair, account_pair, connection, mutation, push, device, webhook, sink };
  Kind kind = Kind::rpc;
  std::uint64_t cap = kSmallBodyCap;
  Admission admission;
  std::shared_ptr<BodySink> sink{};
};
using HeadStep = std::variant<RouteOutcome, BodyRoute>;

// The head alone: `request.body` is not looked at.
HeadStep serve_head(const RouteContext& cx, const HttpRequest& request, const Peer& peer);
// Whether the head's step can run where the head was read: it neither
// waits on the host nor reads the access file (the one-time token's
// admission compares texts, and /health answers from constants), so it
// costs less than the hand-over to a worker and back.
bool head_step_is_immediate(const HttpRequest& request, const AccessMode& mode);
// The body's route, with the body read (at most the route's cap).
RouteOutcome serve_body(const RouteContext& cx, const HttpRequest& request, const BodyRoute& route);

// What a call envelope's text says before any value is built: its `method`,
// the last "method" member of a JSON object when it is a string (empty when
// the text is no JSON object or has no such member), and the bytes the JSON
// reader takes at its peak to build the whole value (0 with no method).
struct EnvelopeFacts {
  std::string method;
  std::uint64_t weight = 0;
  // The text nests deeper than the JSON reader takes (it has no method).
  bool too_deep = false;
};
EnvelopeFacts rpc_envelope_facts(std::string_view body);

// Whether the path is a webhook path: at least 13 characters below
// "/webhooks/v1/".
bool is_webhook_path(std::string_view path);

// The headers a page file is served with, by the relative form of its path:
// one of the page's strict paths (workers), one of its frame pages, or the
// page's own.
SecurityBlock asset_security(const PageSettings& page, std::string_view path);

}  // namespace qiv::ui
