/*
 * Answers the requests a paired device makes under /client/. Requests without a body go through
 * `device_route`; those with one take two steps, a head function that decides from method, path
 * and credential whether the body may be read and up to what size, then a function that works on
 * the body and checks the credential again. `device_gates` makes that check, and the credential's
 * hash is the key under which routes, push and changes are kept for the device. An empty optional
 * means the request belongs elsewhere, while `NoAnswer` marks a failure the device gets no account
 * of.
 */
#include "qiv/ui/serve/device_routes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <limits>

#include "qiv/account/pairing_verifier.hpp"
#include "qiv/core/ascii_case.hpp"
#include "qiv/core/clock.hpp"
#include "qiv/core/records/uuid.hpp"
#include "qiv/core/digest.hpp"
#include "qiv/core/log.hpp"
#include "qiv/core/record.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/ui/app/launch.hpp"
#include "qiv/ui/chat/client_models.hpp"
#include "qiv/ui/devices/client/client_terminals.hpp"
#include "qiv/ui/devices/client/client_views.hpp"
#include "qiv/ui/devices/client/native_push.hpp"
#include "qiv/ui/devices/views/chat_results.hpp"
#include "qiv/ui/devices/views/client_hello.hpp"
#include "qiv/ui/notify/attention_items.hpp"
#include "qiv/ui/host/page_settings.hpp"
#include "qiv/ui/host/turn_services.hpp"
#include "qiv/ui/limits.hpp"
#include "qiv/ui/devices/mutations/mutation_records.hpp"
#include "qiv/ui/resources/services.hpp"
#include "qiv/ui/resources/terminal_arms.hpp"

namespace qiv::ui {
namespace {

struct PairRequest {
  std::string code;
  std::string device_name;
  std::string installation_nonce;
};

struct AccountPairRequest {
  std::string route_id;
  std::string device_name;
  std::string installation_id;
};

// The wire form of a model choice; `new_chat` turns it into a `ModelSelection`.
struct NewChatModel {
  std::string spec;
  std::optional<std::string> effort_id;
};

// Without a `request_id`, `new_chat` makes a fresh UUID, so the same body sent twice without one
// counts as two requests. A device that wants a repeat tied to its first try has to send its own
// id.
struct NewChatRequest {
  std::string project;
  std::optional<NewChatModel> model;
  std::optional<std::string> request_id;
};

}  // namespace
}  // namespace qiv::ui

// A specialization of `qiv::rec::Form` cannot be declared inside `qiv::ui`, so the namespaces are
// closed above and opened again below. The forms also have to stand before the first
// `rec::read_text` that uses them.
template <>
struct qiv::rec::Form<qiv::ui::NewChatModel> {
  using T = qiv::ui::NewChatModel;
  static constexpr std::string_view name = "ModelSelection";
  static constexpr auto fields = Table{required("spec", &T::spec), defaulted("effortId", &T::effort_id, omit_none)};
};

template <>
struct qiv::rec::Form<qiv::ui::NewChatRequest> {
  using T = qiv::ui::NewChatRequest;
  static constexpr std::string_view name = "NewChatRequest";
  // The array form holds all three values.
  static constexpr auto fields = Table{required("project", &T::project), optional("model", &T::model, omit_none),
                                       optional("requestId", &T::request_id, omit_none)};
};

template <>
struct qiv::rec::Form<qiv::ui::PairRequest> {
  using T = qiv::ui::PairRequest;
  static constexpr std::string_view name = "PairRequest";
  static constexpr auto fields = Table{required("code", &T::code), required("deviceName", &T::device_name),
                                       required("installationNonce", &T::installation_nonce)};
};

template <>
struct qiv::rec::Form<qiv::ui::AccountPairRequest> {
  using T = qiv::ui::AccountPairRequest;
  static constexpr std::string_view name = "AccountPairRequest";
  static constexpr auto fields = Table{required("routeId", &T::route_id), required("deviceName", &T::device_name),
                                       required("installationId", &T::installation_id)};
};

// `input` is kept as JSON and not read into a type, because `device_mutation` takes its digest
// over the whole value before any operation looks at it.
template <>
struct qiv::rec::Form<qiv::ui::MutationRequest> {
  using T = qiv::ui::MutationRequest;
  static constexpr std::string_view name = "MutationRequest";
  static constexpr auto fields =
      Table{required("epoch", &T::epoch),       required("counter", &T::counter),
            required("operation", &T::operation), required("target", &T::target),
            required("inputDigest", &T::input_digest), required("input", &T::input)};
};

namespace qiv::ui {
namespace {

constexpr std::string_view kLogTarget = "qiv_ui::serve";

// The hello's next counter: the device's high-water mark plus one, held at
// the largest counter. Without the mutation service no change can have been
// taken, so it is 1.
std::optional<std::string> next_mutation_counter(const RouteContext& cx, const DeviceGates& gates) {
  // A device whose highest counter is 4 is told "5", and one with none taken, at 0, is told "1",
  // the same as `pairing_answer` says. The mark is read under both the device key and the epoch.
  const DeviceServices* device = cx.device;
  if (!device || !device->client.mutation_highwater_read) return "1";
  auto highwater = device->client.mutation_highwater_read(cx.host->store(), device_key_of(gates.bearer),
                                                          mutation_epoch_of(gates.bearer));
  // An unreadable mark must not pass for 0: the device would start again at counters it has
  // already used. The hello goes unanswered instead.
  if (!highwater) return std::nullopt;
  // The largest value is tested before the addition, since adding 1 to it would wrap round to 0.
  return std::to_string(*highwater == std::numeric_limits<std::uint64_t>::max() ? *highwater : *highwater + 1);
}

// Returns a reference, so the empty value for a server without device services has to be static to
// outlive the call.
const std::optional<std::string>& route_id_of(const RouteContext& cx) {
  static const std::optional<std::string> none;
  return cx.device ? cx.device->route_id : none;
}

// The route id this runtime is reached under: the server's own, else the
// one account pairing names.
std::optional<std::string> runtime_route_id(const RouteContext& cx) {
  if (const auto& own = route_id_of(cx)) return own;
  if (cx.account_pairing) return cx.account_pairing->route_id;
  return std::nullopt;
}

// The token is checked before the counter is read, since the counter is looked up by the hash of
// the credential sent.
RouteOutcome hello(const RouteContext& cx, const DeviceGates& gates) {
  if (!gates.token) return signed_out();
  auto next = next_mutation_counter(cx, gates);
  if (!next) return NoAnswer{};
  ClientHelloFacts facts{.route_id = runtime_route_id(cx),
                         .account_pairing = cx.account_pairing != nullptr,
                         // Agent conversations are offered where the host opens
                         // project orchestrators for turns.
                         .agent_services = static_cast<bool>(turn_services_of(*cx.host).project_orchestrator),
                         .native_relay_in_force = false,
                         // Connections are authorized through the account
                         // pairing's sign-in.
                         .account_connections = cx.account_pairing != nullptr};
  // Offered only to a caller the push routes serve: a token that is no
  // paired device would be refused there.
  const auto& relay = cx.host->native_push_relay();
  // Worked out after `facts` is built because it compares against the route id stored there.
  // `until` is in whole seconds: at 5999 ms the clock counts as 5, so a relay good until 5 is
  // already out of force and one good until 6 is not. The earlier conditions keep an absent relay
  // or route id from being read.
  facts.native_relay_in_force = gates.push && relay && facts.route_id && relay->route == *facts.route_id &&
                                relay->until > system_clock()->unix_ms() / 1000;
  const ClientHello record = client_hello(facts, mutation_epoch_of(gates.bearer), std::move(*next));
  return Answer{.status = "200 OK", .content_type = "application/json", .body = record.serialize()};
}

Answer no_content() { return Answer{.status = "204 No Content", .content_type = "text/plain", .body = ""}; }

// ---- native push ----

constexpr std::string_view kResolvePrefix = "/client/v1/push/resolve/";
// The push routes' signed-out answer leaves "Pair it again." out.
constexpr std::string_view kSignedOutShort = "This device is no longer connected.";

// Push refusals share one code, so a device can tell them apart by their text alone.
Answer push_refused(std::string_view display) { return device_error("400 Bad Request", "invalid_push", display); }

// The refusal's own text stays here: the device sees only its route's.
void note_push_refusal(std::string_view route, std::string_view error) {
  log::info(kLogTarget, "native push request refused", {{"route", std::string(route)}, {"error", std::string(error)}});
}

// Turns the locator of a delivered notification into where the device should go. The state is
// "current" while the notice still waits, "chat" when it is settled but its chat can be opened,
// and "resolved" when neither is left. The search takes the device's own key along with the
// locator, so the locator is not enough by itself.
RouteOutcome push_resolve(const RouteContext& cx, const DeviceGates& gates, std::string_view locator) {
  if (!gates.push) return signed_out(kSignedOutShort);
  if (!cx.host->notifier()) return NoAnswer{};
  constexpr std::string_view kGone = "This notification is no longer available.";
  Json target{{"attentionId", std::string(locator)}, {"state", "resolved"}};
  auto found = native_push_delivery_find(*cx.host->notifier(), device_key_of(gates.bearer), locator);
  if (!found) {
    note_push_refusal("resolve", found.error());
    return push_refused(kGone);
  }
  // A locator with no delivery is no error: the device gets the plain "resolved" target, as for a
  // notice long settled.
  if (!*found) return json_answer("200 OK", target);
  std::optional<std::string> chat;
  // The chat is named only if its session is still stored, so a notification for a deleted chat
  // does not send the device to it. A store that cannot be read is refused rather than taken for a
  // missing chat.
  if ((*found)->chat_id) {
    auto session = store::store_session_get(cx.host->store(), *(*found)->chat_id);
    if (!session) {
      note_push_refusal("resolve", session.error().message);
      return push_refused(kGone);
    }
    if (*session) chat = *(*found)->chat_id;
  }
  const std::string& notice = (*found)->notice_id;
  const auto items = attention_items(*cx.host);
  const auto waiting = std::ranges::find(items, notice, &AttentionItem::id);
  if (waiting != items.end()) {
    // The waiting item can supply the chat when the delivery gave none: the route "chat:S" gives
    // "S", the 5 being the length of "chat:".
    if (!chat && waiting->route.starts_with("chat:")) chat = waiting->route.substr(5);
  }
  if (chat) target["chatId"] = *chat;
  // A waiting notice wins over the chat for the state, yet `chatId` is sent in both cases, so
  // "current" may come with or without a chat.
  if (waiting != items.end()) {
    target["state"] = "current";
    target["itemId"] = notice;
  } else if (chat) {
    target["state"] = "chat";
  }
  return json_answer("200 OK", target);
}

// ---- results ----

// Shared by every server of the process: at most four result files are held
// for their answers at once.
Semaphore& download_slots() {
  // A static local, so every caller in the process draws on the same four permits.
  static Semaphore slots(4);
  return slots;
}

RouteOutcome result_download(const RouteContext& cx, const DeviceGates& gates, std::string_view chat,
                             std::string_view result) {
  const DeviceServices* device = cx.device;
  if (!device || !device->client.result_read) return NoAnswer{};
  if (!gates.token) return signed_out();
  // Does not wait for a permit: while four are out, a fifth request is told to try again. It comes
  // after the token check so that a caller without a live credential never takes one.
  auto permit = download_slots().try_acquire();
  if (!permit) return device_error("429 Too Many Requests", "result_busy", "Another result is opening. Try again.");
  // The permit has to outlast this function, because the file's bytes stay in memory until the
  // answer is done with. It is therefore shared and handed to the answer, whose end gives it back;
  // failure answers carry it too.
  auto held = std::make_shared<Semaphore::Guard>(std::move(*permit));
  auto read = device->client.result_read(*cx.host, chat, result, kDeviceResultBytes);
  Answer answer;
  if (read) {
    // The cleaned name holds no quote, backslash or line break, which is what lets it stand inside
    // the quoted `filename` of the header below. The content type is chosen from the same name.
    std::string name = result_file_name_sanitize(read->name);
    answer = Answer{.status = "200 OK",
                    .content_type = std::string(result_content_type(read->kind, name)),
                    .body = std::move(read->bytes),
                    .extra_headers = "Content-Disposition: attachment; filename=\"" + name + "\"\r\n"};
  } else {
    // A missing chat and a missing result get the same answer, so the device does not learn which
    // it was. The cause of a store failure goes to the log alone.
    switch (read.error().kind) {
      case ResultReadFailure::ChatMissing:
      case ResultReadFailure::ResultMissing:
        answer = device_error("404 Not Found", "result_missing", "That result is no longer available.");
        break;
      case ResultReadFailure::TooLarge:
        answer = device_error("413 Content Too Large", "result_too_large",
                              "This result is too large to open on this device.");
        break;
      case ResultReadFailure::Store:
        log::error(kLogTarget, "could not read client result: " + read.error().cause);
        answer = device_error("500 Internal Server Error", "result_unavailable",
                              "That result could not be opened. Try again.");
        break;
    }
  }
  answer.held = std::move(held);
  return answer;
}

// ---- views ----

RouteOutcome agents_view(const RouteContext& cx, const DeviceGates& gates) {
  if (!gates.token) return signed_out();
  auto list = resource_services(*cx.host).agent_conversations(cx.host->store());
  if (!list) return NoAnswer{};
  return json_answer("200 OK", Json{{"agents", std::move(*list)}});
}

// The device ends its own pairing: what it watched first, then its
// credential. Nothing removed still answers 204.
RouteOutcome device_sign_out(const RouteContext& cx, const DeviceGates& gates) {
  if (!gates.token) return signed_out(kSignedOutShort);
  end_device_routes(*cx.host, device_key_of(gates.bearer));
  // `store` can be used without a check of its own: the token gate opens only when the mode is a
  // saved one.
  if (!cx.mode->store->revoke_secret(gates.bearer)) return NoAnswer{};
  return no_content();
}

RouteOutcome models_view(const RouteContext& cx, const DeviceGates& gates) {
  if (!gates.token) return signed_out();
  // The route the hello names is the one the models are asked for.
  const auto route_id = runtime_route_id(cx);
  // Both are needed: the route id names what the models are asked for, and the device services
  // supply the rows.
  if (!route_id || !cx.device) {
    return device_error("503 Service Unavailable", "models_unavailable", "Models are not available on this connection.");
  }
  auto view = client_models_view(*cx.host, *route_id, cx.device->model_rows, cx.stop);
  if (!view) return NoAnswer{};
  return json_answer("200 OK", std::move(*view));
}

RouteOutcome view_outcome(CallResult view) {
  // A failed view is not answered: its error never reaches the device.
  if (!view) return NoAnswer{};
  return json_answer("200 OK", *view);
}

ModelRowsSource model_rows_of(const RouteContext& cx) { return cx.device ? cx.device->model_rows : ModelRowsSource{}; }

// /client/v1/agents/{project}/{agent}/conversations with both segments
// percent-decoded and within the agent key's rules; none for any other path.
std::optional<AgentConversationKey> agent_conversations_path(std::string_view path) {
  constexpr std::string_view kPrefix = "/client/v1/agents/";
  constexpr std::string_view kSuffix = "/conversations";
  // 32 is the prefix's 18 characters plus the suffix's 14. Without it
  // "/client/v1/agents/conversations", 31 long, would pass both tests by sharing one slash, and
  // the length of the middle, 31 - 18 - 14, would wrap to a huge number.
  if (path.size() < 32 || !path.starts_with(kPrefix) || !path.ends_with(kSuffix)) return std::nullopt;
  const std::string_view middle = path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
  // Split before decoding, so an encoded slash inside a segment cannot move the border between
  // project and agent.
  const auto slash = middle.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto project = path_segment_decode(middle.substr(0, slash));
  auto agent = path_segment_decode(middle.substr(slash + 1));
  if (!project || !agent) return std::nullopt;
  // The key's own rules: a decoded "/" or ":" is no character of either part.
  auto key = agent_conversation_key("agent:" + *project + ":" + *agent);
  // The key is read from a joined string, so a ":" inside a part could shift what counts as
  // project and what as name. Comparing both with the decoded segments refuses any key that did
  // not come back as it went in.
  if (!key || !*key || (*key)->project != *project || (*key)->name != *agent) return std::nullopt;
  return std::move(**key);
}

RouteOutcome agent_conversations_view(const RouteContext& cx, const DeviceGates& gates,
                                      const AgentConversationKey& key) {
  if (!gates.token) return signed_out();
  // Two levels of result: the outer one failing means the list could not be read and gets no
  // answer, while an empty inner one means there is no such agent and gets a 404.
  auto list = client_agent_conversations(*cx.host, key.project, key.name);
  if (!list) return NoAnswer{};
  if (!*list) return device_error("404 Not Found", "agent_missing", "That agent is no longer available.");
  return json_answer("200 OK", Json{{"conversations", std::move(**list)}});
}

// A chat's request id: 1 to 128 bytes of ASCII.
bool request_id_fits(std::string_view id) {
  // The cast matters where `char` is signed: bytes from 0x80 up would be negative there and pass
  // as less than 0x80.
  return !id.empty() && id.size() <= 128 &&
         std::ranges::all_of(id, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Does not check the token itself; `device_body` has done so before calling it. An unreadable
// body, an empty project and an unfit request id get one and the same refusal.
RouteOutcome new_chat(const RouteContext& cx, const DeviceGates& gates, const HttpRequest& request) {
  auto body = rec::read_text<NewChatRequest>(request.body);
  if (!body || body->project.empty() || (body->request_id && !request_id_fits(*body->request_id))) {
    return device_error("400 Bad Request", "invalid_request", "Choose a project and try again.");
  }
  std::optional<ModelSelection> model;
  if (body->model) model = ModelSelection{.spec = body->model->spec, .effort = body->model->effort_id};
  // The device key goes with the request id, so the host knows whose request it is.
  auto chat = client_new_chat(*cx.host, device_key_of(gates.bearer), body->project,
                              body->request_id.value_or(new_uuid_v4()), model, model_rows_of(cx), cx.stop);
  if (chat) return json_answer("200 OK", *chat);
  // The two failures the device can act on have answers of their own, both 409 but with different
  // codes; the rest fall through to no answer.
  switch (chat.error().kind) {
    case NewChatFailure::conflict:
      return device_error("409 Conflict", "request_conflict", "Keep the original choices or start a new chat.");
    case NewChatFailure::model_unavailable:
      return device_error("409 Conflict", "model_unavailable",
                          "That model is no longer available here. Choose another one.");
    case NewChatFailure::other: break;
  }
  return NoAnswer{};
}

// One Terminal route: its body read as `Request`, refused as unreadable
// with `unreadable`, its operation's failure answered as `code` `refused`.
template <typename Request, typename Operation>
RouteOutcome terminal_route(const RouteContext& cx, const DeviceGates& gates, const HttpRequest& request,
                            std::string_view unreadable, std::string_view code, std::string_view refused,
                            Operation operation) {
  // The operation is given the device's key along with the body, so it can hold a terminal to the
  // device that owns it. Its full error is logged with the path, and the device sees just the
  // fixed text its route passes in.
  auto body = rec::read_text<Request>(request.body);
  if (!body) return device_error("400 Bad Request", "invalid_request", unreadable);
  auto answer = operation(*cx.host, device_key_of(gates.bearer), *body, cx.stop);
  if (!answer) {
    log::info(kLogTarget, "device Terminal request refused",
              {{"route", std::string(request.path)}, {"error", answer.error().full_text()}});
    return device_error("409 Conflict", code, refused);
  }
  return json_answer("200 OK", *answer);
}

constexpr std::string_view kTerminalDetails = "Check the Terminal details and try again.";
constexpr std::string_view kTerminalChanged = "This Terminal changed. Reopen it.";

// ---- mutations ----

Answer mutation_refused(const MutationRefusal& refusal) {
  // Each refusal the device can act on returns from the switch with its own code. Leaving the
  // switch means an internal failure, where it is not known whether the change was kept; hence the
  // log entry and the request to send the same change again.
  switch (refusal.kind) {
    case MutationRefusalKind::invalid_counter:
      return device_error("400 Bad Request", "invalid_counter", "Pair this device again before sending more changes.");
    case MutationRefusalKind::counter_conflict:
      return device_error("409 Conflict", "counter_conflict",
                          "This change conflicts with an earlier one. Refresh before trying again.");
    case MutationRefusalKind::counter_gap:
      return device_error("409 Conflict", "counter_gap",
                          "A previous change is still settling. Refresh before trying again.");
    case MutationRefusalKind::already_applied:
      return device_error("409 Conflict", "already_applied",
                          "That change was already accepted. Refreshing will show its result.");
    case MutationRefusalKind::unsupported_operation:
      return device_error("400 Bad Request", "unsupported_operation", "Update this device before using that action.");
    case MutationRefusalKind::model_unavailable:
      return device_error("409 Conflict", "model_unavailable",
                          "That model is no longer available here. Choose another one.");
    case MutationRefusalKind::chat_busy:
      return device_error("409 Conflict", "chat_busy", "Wait for this reply to finish before changing the model.");
    case MutationRefusalKind::internal: break;
  }
  log::error(kLogTarget, "could not retain the client change", {{"error", refusal.error}});
  return device_error("503 Service Unavailable", "mutation_unavailable",
                      "Could not confirm this change. Retry the same request.");
}

// Both kinds of pairing end here. The device id and the mutation epoch are derived from the new
// credential, so pairing again changes both, and the counters start again at 1 under the new
// epoch.
Answer pairing_answer(const IssuedToken& t) {
  return json_answer("200 OK", Json{{"deviceId", device_key_of(t.token)},
                                    {"credential", t.token},
                                    {"expiresAt", rfc3339_ms(t.expires_ms)},
                                    {"mutationEpoch", mutation_epoch_of(t.token)},
                                    {"nextMutationCounter", "1"}});
}

// Not empty once trimmed, and within its limit.
bool field_fits(std::string_view value, std::size_t max, bool count_chars) {
  // Trimming decides only whether the value is empty; the limit applies to the value as sent,
  // outer spaces included. With `count_chars`, 80 letters "é" fit a limit of 80 though they take
  // 160 bytes; without it they would not.
  if (trim_unicode_whitespace(value).empty()) return false;
  return (count_chars ? utf8::char_count(value) : value.size()) <= max;
}

}  // namespace

Answer signed_out(std::string_view display) {
  return device_error("401 Unauthorized", "signed_out", display);
}

// No paired credential is needed here: the bearer value is the account's assertion, which the
// verifier checks against this computer's route and owner. A wrong route, a failed check and a
// pairing the store turns down all get the same refusal, so the device cannot tell which it was.
RouteOutcome device_account_pair(const RouteContext& cx, const HttpRequest& request) {
  constexpr std::string_view kOwner = "QIV Account";
  constexpr std::string_view kRefused = "This account cannot connect to this computer.";
  const HostedPairing* setup = cx.account_pairing;
  // The store is used further down on the strength of this `saved()` check.
  if (!setup || !cx.mode->saved()) {
    return device_error("404 Not Found", "account_pairing_unavailable",
                        "This computer is not available for account pairing.");
  }
  auto body = rec::read_text<AccountPairRequest>(request.body);
  if (!body || !field_fits(body->route_id, 200, false) || !field_fits(body->device_name, 80, true) ||
      !field_fits(body->installation_id, 200, false)) {
    return device_error("400 Bad Request", "invalid_request", "Try connecting this computer again.");
  }
  auto refused = [&] { return device_error("401 Unauthorized", "account_pairing_refused", kRefused); };
  // Compared before the verifier runs, so a request for another route costs no fetch of keys.
  if (body->route_id != setup->route_id) return refused();
  // The verifier may fetch its keys for up to 10 s; this runs on a worker.
  auto verified = setup->verifier->verify(bearer_credential(request), setup->route_id, setup->owner_subject, cx.stop);
  if (!verified || verified->sub != setup->owner_subject) return refused();
  // The assertion's `jti` and `exp` go to the store with the redemption. The result has two
  // levels: an error is logged before the refusal, while an empty value is a plain refusal.
  auto issued = cx.mode->store->redeem_pairing_assertion(kOwner, body->device_name, body->installation_id, kPairingSession,
                                                         verified->jti, verified->exp);
  if (!issued) {
    log::warn("qiv_ui::serve", "account pairing credential was not issued: " + issued.error().full_text());
    return refused();
  }
  if (!*issued) return refused();
  return pairing_answer(**issued);
}

// Open to callers without a credential, as the code is what they have to show.
RouteOutcome device_pair(const RouteContext& cx, const HttpRequest& request) {
  if (!cx.mode->saved()) {
    return device_error("404 Not Found", "pairing_unavailable", "This computer is not available for device pairing.");
  }
  auto body = rec::read_text<PairRequest>(request.body);
  if (!body) return device_error("400 Bad Request", "invalid_request", "Check the pairing address and code.");
  auto told = cx.mode->store->redeem_pairing_code_told(body->code, body->device_name, true);
  // A failing store is kept apart from a refused code: the device is not told that its code is
  // invalid when the code was never judged.
  if (!told) return NoAnswer{};
  if (!told->issued) {
    // A browser's code stays for a browser; the phone is told so, under the
    // same code its refusals always had.
    return device_error("401 Unauthorized", "pairing_code",
                        told->other_kind ? "That code is for a browser or another computer. Make one for a phone in QIV: "
                                           "Settings › Devices › Add a device."
                                         : "That pairing code is no longer valid. Make a new one in QIV.");
  }
  return pairing_answer(*told->issued);
}

// Keeps ASCII letters, digits, space, dot, underscore and hyphen, then strips dots and spaces from
// both ends. "../a b.txt" loses its slash to become "..a b.txt" and ends as "a b.txt". The limit
// of 120 counts the characters kept, before stripping, so a long name can lose its extension.
std::string result_file_name_sanitize(std::string_view stored) {
  std::string kept;
  for (const char c : stored) {
    if (kept.size() == 120) break;
    // `isalnum` is undefined for a negative `char`, hence the cast.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && (std::isalnum(u) || c == ' ' || c == '.' || c == '_' || c == '-')) kept.push_back(c);
  }
  const auto first = kept.find_first_not_of(". ");
  // Reached when nothing was kept or nothing but dots and spaces, so the header never gets an
  // empty name.
  if (first == std::string::npos) return "result";
  return kept.substr(first, kept.find_last_not_of(". ") - first + 1);
}

// The extension decides before the stored kind does, and the kind counts only when the extension
// is missing or not in the table. "a.PDF" is a PDF whatever its kind; "notes.log" of kind "text"
// is plain text, and of an unlisted kind it is a plain byte stream.
std::string_view result_content_type(std::string_view kind, std::string_view safe_name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> types = {{
      {"md", "text/plain; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"json", "application/json"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
  }};
  // The last dot counts: "a.tar.zip" is looked up as "zip".
  if (const auto dot = safe_name.rfind('.'); dot != std::string_view::npos) {
    const std::string_view extension = safe_name.substr(dot + 1);
    for (const auto& [ext, type] : types) {
      if (ascii_iequals(extension, ext)) return type;
    }
  }
  if (kind == "text" || kind == "source") return "text/plain; charset=utf-8";
  if (kind == "json") return "application/json";
  return "application/octet-stream";
}

// "/client/v1/chats/S/results/r1" gives "S" and "r1". Both are views into `path`, not decoded, and
// must not be used after it is gone.
std::optional<std::pair<std::string_view, std::string_view>> result_download_path(std::string_view path) {
  constexpr std::string_view kChats = "/client/v1/chats/";
  constexpr std::string_view kResults = "/results/";
  if (path.size() <= 16 || !path.starts_with(kChats)) return std::nullopt;
  const std::string_view rest = path.substr(kChats.size());
  const auto at = rest.find(kResults);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view chat = rest.substr(0, at);
  const std::string_view result = rest.substr(at + kResults.size());
  // An empty part or a further slash makes it no download. `device_route` then takes the path for
  // a chat's, with all that follows the prefix as the chat id.
  if (chat.empty() || result.empty() || chat.contains('/') || result.contains('/')) return std::nullopt;
  return std::pair{chat, result};
}

// Hashes the value as `print_json` writes it, not the bytes that arrived, so spacing in the
// request does not matter; the device has to hash that same printed form.
std::string input_digest_of(const Json& input) { return sha256_hex(print_json(input)); }

std::optional<HeadStep> device_mutation_head(const RouteContext& cx, const HttpRequest& request,
                                             const Admission& admission) {
  if (request.method != "POST" || request.path != "/client/v1/mutations") return std::nullopt;
  // `device_mutation` calls `mutation_submit` without looking for it again, so it relies on this
  // check having come first.
  if (!cx.device || !cx.device->client.mutation_submit) return HeadStep{RouteOutcome{NoAnswer{}}};
  // Nothing of the body is read for a caller without a live credential.
  if (!device_gates(request, *cx.mode, cx.account_pairing != nullptr).token) return HeadStep{RouteOutcome{signed_out()}};
  return HeadStep{BodyRoute{BodyRoute::Kind::mutation, kCallBodyCap, admission}};
}

RouteOutcome device_mutation(const RouteContext& cx, const HttpRequest& request) {
  // Checked anew although the head did so already: the credential may have been revoked while the
  // body was arriving.
  const DeviceGates gates = device_gates(request, *cx.mode, cx.account_pairing != nullptr);
  if (!gates.token) return signed_out();
  auto body = rec::read_text<MutationRequest>(request.body);
  if (!body) {
    return device_error("400 Bad Request", "invalid_request",
                        "That change could not be read. Update this device and try again.");
  }
  // The epoch first: a device paired again is told to refresh rather than
  // judged by the counters of its old credential.
  if (body->epoch != mutation_epoch_of(gates.bearer)) {
    return device_error("409 Conflict", "mutation_epoch", "This connection changed. Refresh before trying again.");
  }
  // A mismatch means that the input read here is not the one the device took its digest from, so
  // the change is refused before it is submitted and no counter is spent on it.
  if (body->input_digest != input_digest_of(body->input)) {
    return device_error("400 Bad Request", "input_digest", "That change was not accepted. Refresh and try again.");
  }
  auto submitted = cx.device->client.mutation_submit(*cx.host, device_key_of(gates.bearer), *body, cx.stop);
  // The refusal's kind picks the answer; an accepted change is answered with its receipt.
  if (!submitted) return mutation_refused(submitted.error());
  return Answer{.status = "200 OK", .content_type = "application/json", .body = print_json(receipt_json(*submitted))};
}

std::optional<HeadStep> device_body_head(const RouteContext& cx, const HttpRequest& request,
                                         const Admission& admission) {
  if (request.method != "POST") return std::nullopt;
  // Has to match the branches of `device_body`. A path added here without a branch there would end
  // up in the last return and be read as a request to end a Terminal.
  static constexpr std::array<std::string_view, 6> kPaths = {
      "/client/v1/chats",           "/client/v1/terminals/open",   "/client/v1/terminals/read",
      "/client/v1/terminals/write", "/client/v1/terminals/resize", "/client/v1/terminals/end"};
  if (std::ranges::find(kPaths, std::string_view(request.path)) == kPaths.end()) return std::nullopt;
  // Nothing of the body is read for a caller without a live credential.
  if (!device_gates(request, *cx.mode, cx.account_pairing != nullptr).token) return HeadStep{RouteOutcome{signed_out()}};
  return HeadStep{BodyRoute{BodyRoute::Kind::device, kCallBodyCap, admission}};
}

RouteOutcome device_body(const RouteContext& cx, const HttpRequest& request) {
  // A second check, after the body has been read, for a credential that ended in the meantime.
  const DeviceGates gates = device_gates(request, *cx.mode, cx.account_pairing != nullptr);
  if (!gates.token) return signed_out();
  const std::string_view p = request.path;
  if (p == "/client/v1/chats") return new_chat(cx, gates, request);
  if (p == "/client/v1/terminals/open") {
    return terminal_route<TerminalOpenRequest>(cx, gates, request, kTerminalDetails, "terminal_unavailable",
                                               "This Terminal is not available. Check the project and computer.",
                                               client_terminal_open);
  }
  if (p == "/client/v1/terminals/read") {
    return terminal_route<TerminalReadRequest>(cx, gates, request, kTerminalDetails, "terminal_stale",
                                               kTerminalChanged, client_terminal_read);
  }
  if (p == "/client/v1/terminals/write") {
    return terminal_route<TerminalWriteRequest>(
        cx, gates, request, "Check the Terminal input and try again.", "terminal_write_refused",
        "This Terminal did not accept that input. Reopen it before typing again.", client_terminal_write);
  }
  if (p == "/client/v1/terminals/resize") {
    return terminal_route<TerminalResizeRequest>(cx, gates, request, "Check the Terminal size and try again.",
                                                 "terminal_stale", kTerminalChanged, client_terminal_resize);
  }
  // No comparison is left to make: of the paths `device_body_head` lets through,
  // "/client/v1/terminals/end" is the one that remains.
  return terminal_route<TerminalEndRequest>(cx, gates, request, kTerminalDetails, "terminal_stale",
                                            "This Terminal already ended.", client_terminal_end);
}

std::optional<HeadStep> device_push_head(const RouteContext& cx, const HttpRequest& request,
                                         const Admission& admission) {
  const std::string_view m = request.method;
  const std::string_view p = request.path;
  // Method and path are matched together, so a GET of "/client/v1/push" is not taken here and
  // counts as no push route at all.
  const bool push_route = (p == "/client/v1/push" && (m == "PUT" || m == "DELETE")) ||
                          (p == "/client/v1/push/presence" && m == "POST");
  if (!push_route) return std::nullopt;
  // Nothing of the body is read without the push gate.
  if (!device_gates(request, *cx.mode, cx.account_pairing != nullptr).push) {
    return HeadStep{RouteOutcome{signed_out(kSignedOutShort)}};
  }
  // `device_push` uses the notifier without a check, so a host that has none must be turned away
  // here.
  if (!cx.host->notifier()) return HeadStep{RouteOutcome{NoAnswer{}}};
  return HeadStep{BodyRoute{BodyRoute::Kind::push, kSmallBodyCap, admission}};
}

// PUT registers, DELETE removes, and what is left is the POST of presence, since
// `device_push_head` lets nothing else through. Each has one text for both an unreadable body and
// a refused operation; the reason for the latter goes to the log.
RouteOutcome device_push(const RouteContext& cx, const HttpRequest& request) {
  const DeviceGates gates = device_gates(request, *cx.mode, cx.account_pairing != nullptr);
  if (!gates.push) return signed_out(kSignedOutShort);
  Notifier& notifier = *cx.host->notifier();
  const std::string device = device_key_of(gates.bearer);
  if (request.method == "PUT") {
    constexpr std::string_view kRefused = "Could not enable notifications.";
    auto body = rec::read_text<NativePushRegistrationRequest>(request.body);
    if (!body) return push_refused(kRefused);
    // Registered under the same route id that the hello reports.
    auto answer = native_push_register(notifier, device, runtime_route_id(cx).value_or(""), *body);
    if (!answer) {
      note_push_refusal("register", answer.error());
      return push_refused(kRefused);
    }
    return Answer{.status = "200 OK", .content_type = "application/json", .body = rec::write_text(*answer)};
  }
  if (request.method == "DELETE") {
    constexpr std::string_view kRefused = "Could not remove notifications.";
    auto body = rec::read_text<NativePushRemoveRequest>(request.body);
    if (!body) return push_refused(kRefused);
    if (auto removed = native_push_remove(notifier, device, body->registration_id); !removed) {
      note_push_refusal("remove", removed.error());
      return push_refused(kRefused);
    }
    return no_content();
  }
  constexpr std::string_view kRefused = "Could not update notification state.";
  auto body = rec::read_text<NativePushPresenceRequest>(request.body);
  if (!body) return push_refused(kRefused);
  if (auto set = native_push_presence(notifier, device, *body); !set) {
    note_push_refusal("presence", set.error());
    return push_refused(kRefused);
  }
  return no_content();
}

// An empty string stands for no credential, whether the header is missing, has another scheme or
// has nothing after "Bearer ". The scheme is matched with exact case, and the 7 is its length with
// the space; what follows is not trimmed.
std::string bearer_credential(const HttpRequest& request) {
  const auto auth = header_value(request, "authorization");
  if (!auth || !auth->starts_with("Bearer ")) return {};
  return std::string(auth->substr(7));
}

// The gates narrow step by step: `token` needs a live credential of any scope, `device` one issued
// to an external client, and `push` also needs account pairing on this server. A live credential
// of another scope can thus read the views but is refused by the push routes. Without a saved
// store, or with an empty credential, all three stay shut.
DeviceGates device_gates(const HttpRequest& request, const AccessMode& mode, bool account_pairing) {
  DeviceGates g;
  g.bearer = bearer_credential(request);
  if (mode.saved() && !g.bearer.empty()) {
    const auto found = mode.store->lookup(g.bearer);
    g.token = found.has_value();
    g.device = found && found->scope == CredentialScope::external_client;
  }
  g.push = g.device && account_pairing;
  return g;
}

// Names the device by a hash, so the key can be stored and compared without holding the
// credential. A new credential makes a new key, even for the same phone.
std::string device_key_of(std::string_view credential) { return sha256_hex(credential); }

// The label in front makes the epoch differ from `device_key_of` for the same credential, so
// neither can be mistaken for the other. Changing the label would change the epoch of every paired
// device.
std::string mutation_epoch_of(std::string_view credential) {
  Sha256 hash;
  hash.update("qiv-native-mutation-epoch");
  // The length is given because a view made from the bare literal would stop at the zero byte and
  // add nothing to the hash.
  hash.update(std::string_view("\0", 1));
  hash.update(credential);
  return hash.finish_hex();
}

// Writes UTC with as many decimals as the milliseconds need: 1500 gives "1970-01-01T00:00:01.5Z"
// and 1000 gives "1970-01-01T00:00:01Z".
std::string rfc3339_ms(std::uint64_t unix_ms) {
  // Held at the largest `time_t`, since a greater value could turn negative in the cast and give a
  // date before 1970.
  const auto seconds = static_cast<std::time_t>(std::min<std::uint64_t>(
      unix_ms / 1000, static_cast<std::uint64_t>(std::numeric_limits<std::time_t>::max())));
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (const auto ms = unix_ms % 1000; ms != 0) {
    // Padded to three digits before the zeros are cut: 50 ms becomes "050" and then "05", where an
    // unpadded "50" would end as "5", half a second. As `ms` is not 0, a digit is always left.
    std::string fraction = fmt::format("{:03}", ms);
    while (fraction.ends_with('0')) fraction.pop_back();
    out += "." + fraction;
  }
  return out + "Z";
}

// Has to run before the request is answered. It is how routes end for a device that comes back
// with a revoked or expired credential and holds no open stream.
void forget_gone_device(const RouteContext& cx, const HttpRequest& request) {
  if (!request.path.starts_with("/client/v1/") || !cx.host) return;
  const DeviceGates gates = device_gates(request, *cx.mode, cx.account_pairing != nullptr);
  // A request without a credential names no device, and a live one has nothing to end. The key
  // comes from the credential sent, so other devices' routes are not touched.
  if (gates.bearer.empty() || gates.token) return;
  end_device_routes(*cx.host, device_key_of(gates.bearer));
}

// Matches exact paths first and open-ended prefixes after them. Every path but the bootstrap needs
// a credential.
std::optional<RouteOutcome> device_route(const RouteContext& cx, const HttpRequest& request) {
  const std::string_view m = request.method;
  const std::string_view p = request.path;
  // Answered without any credential, so a device can compare protocol versions before it is
  // paired.
  if (m == "GET" && p == "/client/bootstrap") {
    return json_answer("200 OK", Json{{"protocols", Json::array({Json{{"major", 1}, {"latestMinor", 11}}})},
                                      {"runtimeVersion", kVersion},
                                      {"updateUrl", kClientUpdateUrl}});
  }
  const bool account_pairing = cx.account_pairing != nullptr;
  if (m == "GET" && p == "/client/v1/hello") return hello(cx, device_gates(request, *cx.mode, account_pairing));
  // Takes the view as a function to call, so nothing is built for a caller who fails the gate.
  const auto view = [&](auto&& build) -> RouteOutcome {
    if (!device_gates(request, *cx.mode, account_pairing).token) return signed_out();
    return view_outcome(build());
  };
  if (m == "GET" && p == "/client/v1/home") return view([&] { return client_home_view(*cx.host, cx.stop); });
  if (m == "GET" && p == "/client/v1/chats") return view([&] { return client_chats_view(*cx.host, cx.stop); });
  if (m == "GET" && p == "/client/v1/agents") return agents_view(cx, device_gates(request, *cx.mode, account_pairing));
  if (m == "GET") {
    if (const auto key = agent_conversations_path(p)) {
      return agent_conversations_view(cx, device_gates(request, *cx.mode, account_pairing), *key);
    }
  }
  if (m == "GET" && p == "/client/v1/models") return models_view(cx, device_gates(request, *cx.mode, account_pairing));
  if (m == "GET" && p == "/client/v1/projects") return view([&] { return client_projects_view(*cx.host, cx.stop); });
  if (m == "GET" && p == "/client/v1/computers") return view([&] { return client_computers_view(*cx.host, cx.stop); });
  if (m == "GET") {
    // Must come before the chat prefix below, which matches every path under it and would take a
    // download for a chat with a long id.
    if (const auto download = result_download_path(p)) {
      return result_download(cx, device_gates(request, *cx.mode, account_pairing), download->first,
                             download->second);
    }
    constexpr std::string_view kChats = "/client/v1/chats/";
    if (p.starts_with(kChats)) {
      // The id as it stands: not decoded, perhaps empty or holding "/".
      const std::string_view chat = p.substr(kChats.size());
      return view([&] { return client_chat_view(*cx.host, chat, model_rows_of(cx), cx.stop); });
    }
  }
  if (m == "GET" && p == "/client/v1/events") {
    DeviceGates gates = device_gates(request, *cx.mode, account_pairing);
    if (!gates.token) {
      Answer refusal = signed_out();
      // Closes the connection after the refusal, unlike the other signed-out answers here.
      refusal.close_after = true;
      return refusal;
    }
    // The stream takes the credential along, not just the verdict on it, and so can end once that
    // credential is revoked. A missing or unreadable `after` counts as 0, and a leading plus sign
    // is accepted.
    return DeviceStream{std::move(gates.bearer), parse_u64_plus(query_value(request, "after").value_or("")).value_or(0)};
  }
  // All that follows the prefix is the locator, not decoded and perhaps empty; the lookup decides
  // whether it names anything.
  if (m == "GET" && p.starts_with(kResolvePrefix)) {
    return push_resolve(cx, device_gates(request, *cx.mode, account_pairing), p.substr(kResolvePrefix.size()));
  }
  if (m == "DELETE" && p == "/client/v1/session") return device_sign_out(cx, device_gates(request, *cx.mode, account_pairing));
  return std::nullopt;
}

}  // namespace qiv::ui
