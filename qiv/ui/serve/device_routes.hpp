// The device interface's shared parts: the device credential and its three
// gates, the device key and mutation epoch, and the routes this build
// answers (bootstrap, hello, device pairing, account pairing, the views,
// new chats, Terminals, result downloads, numbered changes and the device's
// own sign-out). A route whose
// service this runtime lacks (the client services' empty slots among them)
// closes its connection without an answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qiv/ui/serve/admission.hpp"
#include "qiv/ui/serve/http_request.hpp"
#include "qiv/ui/serve/routes.hpp"

namespace qiv::ui {

// Where a client finds newer builds of itself; sent in the bootstrap answer.
inline constexpr std::string_view kClientUpdateUrl = "https://qiv.invalid/clients";

struct DeviceGates {
  std::string bearer;  // "Bearer " credential of the first Authorization header; may be empty
  bool token = false;  // a live access or client token (saved access store only)
  bool device = false; // a live external-client token
  bool push = false;   // the device gate and an account pairing setup
};

inline constexpr std::string_view kSignedOut = "This device is no longer connected. Pair it again.";
// 401 "signed_out": the request has no live device credential.
Answer signed_out(std::string_view display = kSignedOut);

std::string bearer_credential(const HttpRequest& request);
DeviceGates device_gates(const HttpRequest& request, const AccessMode& mode, bool account_pairing);

// Lower-case hex SHA-256 of the credential.
std::string device_key_of(std::string_view credential);
// Lower-case hex SHA-256 of "qiv-native-mutation-epoch", a zero byte and the credential.
std::string mutation_epoch_of(std::string_view credential);

// RFC 3339 in UTC, with a fraction only when the milliseconds are not zero.
std::string rfc3339_ms(std::uint64_t unix_ms);

// A request under /client/v1/ whose bearer is no live token comes from a
// device whose access has ended: its project Terminal routes end, and with
// them its subscriptions to those Terminals. The request goes on as it came.
void forget_gone_device(const RouteContext& cx, const HttpRequest& request);

// The answer of a device route that needs no body, or nothing when the path
// is no such route (GET then goes on to the page files, other methods get
// 405). POST /client/v1/pair reads its body: device_pair.
std::optional<RouteOutcome> device_route(const RouteContext& cx, const HttpRequest& request);

// A result's stored name reduced to ASCII letters, digits, space, ".", "_"
// and "-", at most 120 of them, without leading or trailing dots and
// spaces; "result" when nothing is left. It can stand between the quotes of
// a Content-Disposition header.
std::string result_file_name_sanitize(std::string_view stored);
// By the safe name's extension (any case), else by the result's kind.
std::string_view result_content_type(std::string_view kind, std::string_view safe_name);
// The chat id and result id of /client/v1/chats/{chat}/results/{result},
// both non-empty and without "/", as they stand (not decoded); none for
// any other path, which goes to the chat view.
std::optional<std::pair<std::string_view, std::string_view>> result_download_path(std::string_view path);

// Lower-case hex SHA-256 of the input's compact text as print_json writes
// it: what a change's inputDigest must be.
std::string input_digest_of(const Json& input);

// POST /client/v1/mutations on its head: refused before its body is read
// when the bearer is no live token; none for any other request.
std::optional<HeadStep> device_mutation_head(const RouteContext& cx, const HttpRequest& request,
                                             const Admission& admission);
// The change, with its body read: its epoch, then its input digest, then the
// client-mutation service.
RouteOutcome device_mutation(const RouteContext& cx, const HttpRequest& request);

// POST /client/v1/chats and the five POST /client/v1/terminals/ routes on
// their head: refused before the body is read when the bearer is no live
// token; none for any other request.
std::optional<HeadStep> device_body_head(const RouteContext& cx, const HttpRequest& request,
                                         const Admission& admission);
// The new chat or the Terminal operation, with its body read.
RouteOutcome device_body(const RouteContext& cx, const HttpRequest& request);

// PUT and DELETE /client/v1/push and POST /client/v1/push/presence on their
// head: refused before the body is read without the push gate; none for any
// other request.
std::optional<HeadStep> device_push_head(const RouteContext& cx, const HttpRequest& request,
                                         const Admission& admission);
// The phone's native-push registration, removal or presence, with its body
// read. Every refusal is the route's one 400 "invalid_push".
RouteOutcome device_push(const RouteContext& cx, const HttpRequest& request);

// POST /client/v1/pair, with its body read.
RouteOutcome device_pair(const RouteContext& cx, const HttpRequest& request);

// POST /client/v1/account-pair, with its body read: the bearer is an
// account pairing assertion for this runtime's route and owner. Every
// refusal, a used assertion and a store failure among them, is the same
// 401, so a client cannot tell them apart. Blocks while the verifier
// fetches its keys: run it on a worker.
RouteOutcome device_account_pair(const RouteContext& cx, const HttpRequest& request);

}  // namespace qiv::ui
