// What the server does with a request once it is read: admission, the
// server-wide refusals (webhook prefix, Origin), then the route by method and
// path. Runs on a worker: it may read the access file and wait on the host.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "qiv/ui/host/host.hpp"
#include "qiv/ui/serve/admission.hpp"
#include "qiv/ui/serve/http_request.hpp"

namespace qiv::ui {

struct RouteContext {
  std::shared_ptr<Host> host;
  std::shared_ptr<PageSettings> page;
  const AccessMode* mode = nullptr;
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

RouteOutcome serve_request(const RouteContext& cx, const HttpRequest& request, bool peer_is_loopback);

// Whether the path is a webhook path: at least 13 characters below
// "/webhooks/v1/".
bool is_webhook_path(std::string_view path);

// The strict set test: the relative form of the path is one of the page's
// strict paths.
bool asset_path_in_strict_set(const PageSettings& page, std::string_view path);

}  // namespace qiv::ui
