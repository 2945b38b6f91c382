/*
 * Sends one signed preview to a draft webhook connection and stores the outcome on that draft.
 * webhook_check loads the endpoint, hands it to exchange, then writes the verified or pending
 * state through record. Because the network exchange runs between the two store accesses, record
 * loads the endpoint again and compares the draft's id before changing it. exchange settles where
 * the request may go before sending: it parses the address, compares it with the listeners
 * registered in the shared webhook state, resolves the host and screens the results. One signing
 * context serves both to sign the request and to check the reply.
 */
#include "qiv/ui/webhooks/check.hpp"

#include <chrono>

#include "qiv/core/records/uuid.hpp"
#include "qiv/model/http/http_client.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/ui/limits.hpp"
#include "qiv/ui/webhooks/signing.hpp"
#include "qiv/ui/webhooks/webhook_state.hpp"

namespace qiv::ui {
namespace {

using orchestrate::WebhookAvailability;
using orchestrate::WebhookEndpoint;
using tools::web::IpAddress;


// A block of IPv4 addresses: `base` is the network address with its first octet in the top byte,
// `bits` the prefix length. Bits of `base` below the prefix must be zero, because in_v4 compares
// it unmasked.
struct Range {
  std::uint32_t base;
  int bits;
};

// The IPv4 ranges no public connection may reach.
constexpr Range kNotPublicV4[] = {
    {0x00000000, 8},  {0x0a000000, 8},  {0x64400000, 10}, {0x7f000000, 8},  {0xa9fe0000, 16},
    {0xac100000, 12}, {0xc0000000, 24}, {0xc0000200, 24}, {0xc0a80000, 16}, {0xc6120000, 15},
    {0xc6336400, 24}, {0xcb007100, 24}, {0xe0000000, 3},
};

bool in_v4(std::uint32_t value, const Range& range) {
  // Shifting a 32-bit value by 32 is undefined, so a zero-length prefix gets its mask directly.
  // For 12 bits the shift is 20 and the mask 0xfff00000: 0xac1f0001 masks to 0xac100000 and falls
  // in that block, while 0xac200001 does not.
  const std::uint32_t mask = range.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - range.bits);
  return (value & mask) == range.base;
}

// The first `bits` bits of the address equal those of the prefix's first
// two pieces.
bool in_v6(const IpAddress& address, std::uint16_t first, std::uint16_t second, int bits) {
  // Each of the first three bytes is widened before its shift, so a byte of 0x80 or more cannot
  // run into the sign bit of an int.
  const std::uint32_t top = (std::uint32_t{address.bytes[0]} << 24) | (std::uint32_t{address.bytes[1]} << 16) |
                            (std::uint32_t{address.bytes[2]} << 8) | address.bytes[3];
  const std::uint32_t prefix = (std::uint32_t{first} << 16) | second;
  // `bits` must lie between 1 and 32, since 0 would shift by the full width. With 3 the mask is
  // 0xe0000000, so a first piece of 0x2000 matches everything from 0x2000 to 0x3fff.
  const std::uint32_t mask = ~std::uint32_t{0} << (32 - bits);
  return (top & mask) == (prefix & mask);
}

// One store transaction over the draft: `edit` changes it when it is still
// the checked connection.
template <typename Edit>
std::expected<WebhookEndpoint, orchestrate::OrchError> record(orchestrate::Orchestrator& orch, std::string_view id,
                                                             std::string_view connection, Edit edit) {
  // The draft is loaded afresh inside the transaction, so `edit` works on the stored fields as
  // they are now and not on the copy the exchange started from. A replaced draft returns before
  // anything is stored.
  return store::store_guarded_txn(
      orch.store(), orch.project_id(), [&](store::StoreTxn& tx) -> std::expected<WebhookEndpoint, orchestrate::OrchError> {
        auto endpoint = QIV_TRY(orchestrate::webhook_endpoint_load(tx, id));
        if (endpoint.draft.id != connection) {
          return std::unexpected(orchestrate::orch_refusal("the webhook connection changed before verification"));
        }
        edit(endpoint);
        QIV_TRY(orchestrate::store_record(tx, orchestrate::kWebhookKind, endpoint.id, endpoint, false));
        return endpoint;
      });
}

std::uint64_t now_or_zero(orchestrate::Orchestrator& orch) { return orch.now_ms(); }

// Steps 3 to 19: the exchange; its answer is whether the address is loopback.
std::expected<bool, std::string> exchange(WebhookState& state, const WebhookEndpoint& endpoint,
                                          std::stop_token stop) {
  const auto& draft = endpoint.draft;
  auto credential = webhook_credential_new(state, draft.id, false);
  if (!credential) return std::unexpected(credential.error().full_text());
  // The challenge also serves as the event id of the preview, so it has to be a valid token; hex
  // digits are.
  const std::string challenge = new_uuid_v4_hex();
  const std::string body = webhook_challenge_write(challenge);
  auto now = webhook_now_ms(state);
  if (!now) return std::unexpected(now.error().full_text());
  const WebhookSigningContext cx{endpoint.id, draft.id, std::move(*credential)};
  const auto signed_headers =
      webhook_sign_request(cx, WebhookMode::preview, static_cast<std::uint64_t>(*now), challenge, body);

  auto url = tools::web::parse_url(draft.url);
  if (!url) return std::unexpected(std::string(tools::web::url_error_text(url.error())));
  // The comparison is exact, so a trailing slash after the endpoint id is refused too.
  if (url->pathname() != "/webhooks/v1/" + endpoint.id) {
    return std::unexpected(std::string("The webhook address names another endpoint."));
  }
  // One empty segment stands for the root path, so webhook_base_check judges the address without
  // the endpoint's own path.
  tools::web::Url base = *url;
  base.path.clear();
  base.path.push_back("");
  auto checked = webhook_base_check(base.href());
  if (!checked) return std::unexpected(checked.error().full_text());
  const bool loopback = webhook_host_is_loopback(*url);
  const auto port = url->port_or_default();
  if (!port) return std::unexpected(std::string("The webhook address needs a port."));
  bool trusted = false;
  {
    // The lock covers only these lookups and is released before the name lookup and the request,
    // either of which may take seconds.
    auto registry = state.listeners.lock();
    if (registry->count == 0) return std::unexpected(std::string("The runtime has no webhook listener."));
    // A loopback address must be plain http on a port this runtime itself listens on; otherwise
    // the signed preview could go to some other program on the machine.
    if (loopback && (url->scheme != "http" || !registry->ports.contains(*port))) {
      return std::unexpected(std::string("Use this runtime's actual local connection."));
    }
    // An origin among the registered bases skips the public address screen below, so it may
    // resolve to a private address.
    trusted = registry->bases.contains(webhook_origin(*url));
  }
  if (!url->has_host() || url->host.empty()) return std::unexpected(std::string("The webhook address needs a host."));
  std::vector<IpAddress> destinations;
  // A literal address needs no lookup, but it goes into the same list so that the checks below
  // treat it like a resolved one.
  if (url->host_kind == tools::web::HostKind::Ipv4) {
    destinations.push_back(IpAddress::ipv4(url->ipv4));
  } else if (url->host_kind == tools::web::HostKind::Ipv6) {
    destinations.push_back(IpAddress::ipv6(url->ipv6));
  } else {
    // The lookup has no limit of its own; a stop abandons it.
    auto found = state.resolve(url->host, std::chrono::steady_clock::time_point::max(), stop);
    if (!found) return std::unexpected(std::move(found).error());
    destinations = std::move(*found);
  }
  // An empty list would pass the screening loop below with nothing screened, so it has to be
  // refused here.
  if (destinations.empty() || destinations.size() > kWebhookDestinationsMax) {
    return std::unexpected(std::string("The webhook address did not resolve to a bounded destination."));
  }
  if (!loopback && !trusted) {
    // One address that is not public refuses the whole host, because the request may connect to
    // any address in the pin.
    for (const auto& destination : destinations) {
      if (!webhook_address_is_public(destination)) {
        return std::unexpected(
            std::string("Choose a public HTTPS address or an existing trusted runtime connection."));
      }
    }
  }

  // From here on the request address and the pin must both use the mapped port: a pin holds for
  // one pair of host and port, and a mismatch would leave the host to an ordinary lookup. If 443
  // maps to 8443, both say 8443.
  std::uint16_t reached = *port;
  tools::web::Url target = *url;
  if (const auto mapped = state.port_map.find(*port); mapped != state.port_map.end()) {
    reached = mapped->second;
    target.port = reached;
  }

  model::http::Options options;
  options.proxy = "";
  // This limit covers the send alone; time spent in the lookup above does not count.
  options.total_timeout = kWebhookCheckLimit;
  options.max_body_bytes = kWebhookReplyMax;
  options.ca_file = state.ca_file;
  // The pin has the form host:port:first,second with IPv6 addresses in brackets. Literal hosts
  // have no name to look up and need none.
  if (url->host_kind == tools::web::HostKind::Domain) {
    std::string pin = url->host + ":" + std::to_string(reached) + ":";
    for (std::size_t i = 0; i < destinations.size(); ++i) {
      if (i > 0) pin += ',';
      pin += destinations[i].v6 ? "[" + destinations[i].text() + "]" : destinations[i].text();
    }
    options.resolve_pins.push_back(std::move(pin));
  }
  model::http::Request request;
  request.method = "POST";
  request.url = target.href();
  request.headers.add("content-type", "application/json");
  for (const auto& [name, value] : signed_headers) request.headers.add(name, value);
  request.body = body;
  auto reply = model::http::send(request, options, stop);
  if (!reply) {
    if (reply.error().kind == model::http::HttpErrorKind::BodyTooLarge) {
      return std::unexpected(std::string("The webhook preview response is too large."));
    }
    return std::unexpected(reply.error().full_text());
  }
  // A redirect status such as 302 counts as no answer, and the body is read only after a 2xx
  // status.
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected(std::string("The webhook connection did not answer its preview."));
  }
  auto parsed = webhook_challenge_reply_read(reply->body);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  // The challenge is passed twice because it was signed as the event id as well as sent in the
  // body.
  if (auto verified = webhook_check_preview_reply(cx, challenge, challenge, *parsed); !verified) {
    return std::unexpected(std::move(verified).error());
  }
  return loopback;
}

}  // namespace

bool webhook_address_is_public(const IpAddress& address) {
  if (!address.v6) {
    const std::uint32_t value = address.v4_value();
    for (const auto& range : kNotPublicV4) {
      if (in_v4(value, range)) return false;
    }
    return true;
  }
  // An IPv4-mapped address starts with a zero piece and so fails here, which keeps a private IPv4
  // address from passing in IPv6 form.
  if (!in_v6(address, 0x2000, 0, 3)) return false;
  // The 23-bit block covers second pieces 0x0000 to 0x01ff. Addresses under 0x2002 (6to4) carry an
  // IPv4 address inside them, which could be a private one.
  return !in_v6(address, 0x2001, 0x0000, 23) && !in_v6(address, 0x2001, 0x0db8, 32) &&
         !in_v6(address, 0x2002, 0, 16) && !in_v6(address, 0x3fff, 0, 16);
}

std::expected<WebhookEndpoint, orchestrate::OrchError> webhook_record_verified(orchestrate::Orchestrator& orch,
                                                                              std::string_view endpoint,
                                                                              std::string_view connection,
                                                                              bool loopback) {
  return record(orch, endpoint, connection, [&](WebhookEndpoint& e) {
    e.draft.availability = loopback ? WebhookAvailability::local : WebhookAvailability::verified;
    // The clock is read twice, so the two times may differ slightly.
    e.draft.verified_ms = now_or_zero(orch);
    e.updated_ms = now_or_zero(orch);
  });
}

std::expected<WebhookEndpoint, orchestrate::OrchError> webhook_record_unverified(orchestrate::Orchestrator& orch,
                                                                                std::string_view endpoint,
                                                                                std::string_view connection) {
  return record(orch, endpoint, connection, [&](WebhookEndpoint& e) {
    e.draft.availability = WebhookAvailability::pending;
    // A draft that was verified earlier loses that time when a later check fails, so a
    // verification time does not stand beside `pending`.
    e.draft.verified_ms.reset();
    e.updated_ms = now_or_zero(orch);
  });
}

std::expected<WebhookEndpoint, UiError> webhook_check(const WebhooksCall& call, orchestrate::Orchestrator& orch,
                                                      std::string_view id, std::string_view connection,
                                                      std::stop_token stop) {
  auto endpoint = webhook_store_txn(orch, id);
  if (!endpoint) return std::unexpected(std::move(endpoint).error());
  // A stale request ends here without touching the draft, because the failure would belong to a
  // connection that is no longer there.
  if (endpoint->draft.id != connection) {
    return std::unexpected(ui_refusal("The webhook connection changed. Reload it before checking."));
  }
  auto checked = exchange(webhook_state(call), *endpoint, std::move(stop));
  // The test is on the expected, not on the bool inside it: a successful check of an address that
  // is not loopback holds false.
  if (!checked) {
    auto recorded = webhook_record_unverified(orch, id, connection);
    if (!recorded) {
      return std::unexpected(ui_refusal("The connection check failed: " + checked.error() +
                                        ". Its status could not be saved: " + recorded.error().full_text()));
    }
    return std::unexpected(ui_refusal(std::move(checked).error()));
  }
  // If the draft was replaced during the exchange, or the store fails, the caller gets an error
  // although the exchange succeeded, and nothing is set to `pending`.
  auto recorded = webhook_record_verified(orch, id, connection, *checked);
  if (!recorded) return std::unexpected(ui_error(std::move(recorded).error()));
  return std::move(*recorded);
}

}  // namespace qiv::ui
