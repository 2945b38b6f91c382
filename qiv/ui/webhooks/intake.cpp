/*
 * Turns a signed HTTP request into a preview reply or an automation run, answering with a status
 * and a JSON body. webhook_receive goes in a fixed order: endpoint, orchestrator, headers,
 * connection, clock, credential and signature, and the body is parsed only once the signature
 * holds. A delivery's body is brought into one sorted form, wrapped in an event and checked, then
 * read back as typed inputs and handed to start_webhook_run. The shared webhook state keeps, for
 * each endpoint, the time of its last throttled log entry, so that unverified requests cannot
 * flood the delivery log.
 */
#include "qiv/ui/webhooks/intake.hpp"

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/log.hpp"
#include "qiv/core/record.hpp"
#include "qiv/orchestrate/automation/execution_admission.hpp"
#include "qiv/orchestrate/automation/triggers.hpp"
#include "qiv/orchestrate/automation/webhook_runs.hpp"
#include "qiv/orchestrate/records/bounded_text.hpp"
#include "qiv/orchestrate/work/work_executions.hpp"
#include "qiv/ui/host/host_notices.hpp"
#include "qiv/ui/limits.hpp"
#include "qiv/ui/turns/host_conversation_work.hpp"
#include "qiv/ui/webhooks/signing.hpp"
#include "qiv/ui/webhooks/webhook_state.hpp"

namespace qiv::ui {
namespace {

using orchestrate::DeliveryState;
using orchestrate::WebhookDelivery;

constexpr std::string_view kLogTarget = "qiv_ui::host::webhooks";
// The least time in milliseconds between two throttled log entries of one endpoint.
constexpr std::uint64_t kRejectLogGapMs = 1000;

WebhookAnswer error_answer(std::string status, std::string_view message) {
  return WebhookAnswer{std::move(status), Json{{"error", std::string(message)}}};
}

// An unknown endpoint, a bad mode, another connection's id and a wrong signature share this one
// answer, so the sender cannot tell them apart.
WebhookAnswer unauthorized() { return error_answer("401 Unauthorized", "Request not verified"); }

std::unexpected<std::string> refused() { return std::unexpected(std::string("the webhook event is invalid")); }

bool trimmed_empty(std::string_view text) { return orchestrate::is_blank(text); }

// The map a delivery's `inputs` holds; anything else ends the mapping.
std::expected<Json, std::string> read_inputs(std::string_view body) {
  // Repeated keys are kept in this first read so that size() counts them: a body giving `inputs`
  // twice has size 2 and is refused, where a merging read would silently keep one.
  auto parsed = parse_json(body, JsonParseOptions{.keep_duplicate_keys = true, .max_depth = kWebhookInputsDepth});
  if (!parsed || !parsed->is_object() || parsed->size() != 1) return refused();
  const auto only = parsed->begin();
  const Json& value = only.value();
  if (only.key() != "inputs" || !value.is_object()) return refused();
  // Keys given twice inside are read once, the later value winning, as the
  // JSON reader does everywhere else.
  auto plain = parse_json(print_json(value), JsonParseOptions{.max_depth = kWebhookInputsDepth});
  if (!plain) return refused();
  // Sorting gives the same payload text for the same inputs, whatever order the sender wrote the
  // keys in.
  return webhook_sorted_json(*plain);
}

}  // namespace

// Recurses through arrays and objects, so {"b":1,"a":{"d":2,"c":3}} becomes
// {"a":{"c":3,"d":2},"b":1}. Array items keep their order, since position carries meaning there.
Json webhook_sorted_json(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(webhook_sorted_json(item));
    return out;
  }
  if (!value.is_object()) return value;
  // The map orders keys by byte value and holds pointers into `value`, so an item is copied only
  // once, when it is written out.
  std::map<std::string, const Json*> sorted;
  for (const auto& [key, item] : value.items()) sorted[key] = &item;
  Json out = Json::object();
  for (const auto& [key, item] : sorted) out[key] = webhook_sorted_json(*item);
  return out;
}

// Limits count bytes, not characters. The four identifying texts must not be blank, while actor
// and subject may be absent and the label empty.
std::expected<void, std::string> webhook_event_check(const WebhookEvent& event) {
  for (const std::string* text : {&event.source, &event.account, &event.key, &event.kind}) {
    if (trimmed_empty(*text) || text->size() > kWebhookEventTextMax) return refused();
  }
  if (event.attributes.size() > kWebhookEventAttributesMax) return refused();
  for (const auto& [name, value] : event.attributes) {
    // Name and value share one limit, so a long name leaves less room for the value.
    if (name.size() + value.size() > kWebhookEventTextMax) return refused();
  }
  for (const auto* text : {&event.actor, &event.subject}) {
    if (*text && (*text)->size() > kWebhookEventTextMax) return refused();
  }
  if (event.label.size() > kWebhookEventTextMax) return refused();
  for (const std::string* text : {&event.source, &event.account, &event.key, &event.kind, &event.label}) {
    if (orchestrate::has_control_char(*text)) return refused();
  }
  for (const auto* text : {&event.actor, &event.subject}) {
    if (*text && orchestrate::has_control_char(**text)) return refused();
  }
  // Only the source is barred from holding a slash; account and key may contain one.
  if (event.source.find('/') != std::string::npos) return refused();
  // This measures the payload as printed again by webhook_event_from_delivery, whose length can
  // differ from that of the received body.
  if (event.payload && event.payload->size() > kWebhookBodyCap) return refused();
  return {};
}

std::expected<std::vector<WebhookEvent>, std::string> webhook_event_from_delivery(std::string_view account,
                                                                                 std::string_view automation,
                                                                                 std::string_view body,
                                                                                 std::uint64_t timestamp,
                                                                                 std::string_view event) {
  auto inputs = read_inputs(body);
  if (!inputs) return std::unexpected(std::move(inputs).error());
  WebhookEvent made;
  made.source = "webhook";
  made.account = std::string(account);
  // The sender's event id becomes the key and the automation the subject, so both must pass the
  // text checks below.
  made.key = std::string(event);
  made.kind = "webhook";
  made.subject = std::string(automation);
  made.label = "Webhook event";
  // The inputs go back under their own key, which is where webhook_receive looks for them after
  // parsing the payload.
  made.payload = print_json(Json{{"inputs", std::move(*inputs)}});
  made.at = timestamp;
  if (auto checked = webhook_event_check(made); !checked) return std::unexpected(std::move(checked).error());
  // Success holds exactly one event, so the caller may take front() without testing for an empty
  // list.
  return std::vector<WebhookEvent>{std::move(made)};
}

std::expected<WebhookAnswer, UiError> webhook_receive(const WebhooksCall& call, std::string_view endpoint_id,
                                                      const std::vector<std::pair<std::string, std::string>>& headers,
                                                      std::string_view body) {
  WebhookState& state = webhook_state(call);
  auto found = orchestrate::webhook_endpoint_lookup(call.store, endpoint_id);
  if (!found) return std::unexpected(ui_error(std::move(found).error()));
  // A missing endpoint is answered like a bad signature; a failing store is an error instead.
  if (!*found) return unauthorized();
  const orchestrate::WebhookEndpoint& endpoint = **found;
  auto orch_found = agent_conversations_for_project(call, endpoint.project);
  if (!orch_found) return std::unexpected(std::move(orch_found).error());
  orchestrate::Orchestrator& orch = **orch_found;

  WebhookHeaderMap kept;
  for (const auto& [name, value] : headers) {
    const std::string lowered = ascii_lowered(name);
    if (!lowered.starts_with("x-qiv-")) continue;
    // Names are compared in lower case, so X-Qiv-Mode and x-qiv-mode collide here. A repeated
    // header refuses the request, because it would be unclear which of the two values was signed.
    if (!kept.emplace(lowered, value).second) return unauthorized();
  }
  const auto mode_word = kept.find("x-qiv-mode");
  if (mode_word == kept.end() || (mode_word->second != "preview" && mode_word->second != "deliver")) {
    return unauthorized();
  }
  // The mode is only the sender's claim at this point. It picks the connection whose credential
  // checks the signature, and that signature covers the mode as well.
  const WebhookMode mode = mode_word->second == "preview" ? WebhookMode::preview : WebhookMode::deliver;
  // Points into `endpoint`, which `found` owns for the whole call. Previews go to the draft and
  // deliveries to the active connection, so an endpoint without an active one refuses every
  // delivery.
  const orchestrate::WebhookConnection* connection = nullptr;
  if (mode == WebhookMode::preview) {
    connection = &endpoint.draft;
  } else if (endpoint.active) {
    connection = &*endpoint.active;
  }
  if (connection == nullptr) return unauthorized();
  const auto named = kept.find("x-qiv-connection");
  // A request for a replaced connection stops here, before any credential is loaded and without a
  // log entry.
  if ((named == kept.end() ? std::string() : named->second) != connection->id) return unauthorized();

  auto clock = webhook_now_ms(state);
  if (!clock) return std::unexpected(std::move(clock).error());
  // A negative clock reading becomes 0, because the cast alone would wrap it to a huge time.
  const std::uint64_t now = *clock < 0 ? 0 : static_cast<std::uint64_t>(*clock);
  // Entries of one request share the single `now`. A failed append ends the request with an error,
  // so no answer goes out for an outcome that should have been logged but was not.
  auto log = [&](DeliveryState what, std::optional<std::string> reason,
                 std::optional<std::string> run) -> std::expected<void, UiError> {
    auto appended = orchestrate::log_webhook_delivery(orch, endpoint.id, WebhookDelivery{now, what, reason, run});
    if (!appended) return std::unexpected(ui_error(std::move(appended).error()));
    return {};
  };
  // Refusals before a request is verified are written at most once a gap.
  auto unthrottled = [&] {
    auto throttle = state.reject_throttle.lock();
    auto& last = (*throttle)[endpoint.id];
    // Testing `now < last` first keeps the unsigned subtraction from wrapping if the clock steps
    // back. After an entry at 5000, a request at 5900 is not logged and one at 6000 is.
    if (now < last || now - last < kRejectLogGapMs) return false;
    last = now;
    return true;
  };

  auto credential = webhook_credential_new(state, connection->id, false);
  if (!credential) {
    // The sender hears only that the webhook is unavailable; the person's
    // automation view and the list of what waits say why.
    const std::string why = credential.error().full_text();
    if (credential.error().kind == UiErrorKind::Connect) tell_secrets_unopenable(call, call.notices, why);
    if (unthrottled()) {
      if (auto logged = log(DeliveryState::rejected, std::string(kWebhookUnavailable) + ": " + why, std::nullopt);
          !logged) {
        return std::unexpected(std::move(logged).error());
      }
    }
    return std::unexpected(std::move(credential).error());
  }

  const WebhookSigningContext cx{std::string(endpoint_id), connection->id, std::move(*credential)};
  // Nothing in the body is parsed before this succeeds.
  auto verified = webhook_verify_request(cx, kept, body, mode, now);
  if (!verified) {
    if (unthrottled()) {
      if (auto logged = log(DeliveryState::rejected, "Request not verified", std::nullopt); !logged) {
        return std::unexpected(std::move(logged).error());
      }
    }
    return unauthorized();
  }

  if (mode == WebhookMode::preview) {
    auto challenge = webhook_challenge_read(body);
    if (!challenge) return error_answer("400 Bad Request", "Invalid preview");
    // A challenge that is JSON text but no token is the sender's own bad
    // request, answered and not logged like an unreadable one.
    auto reply = webhook_preview_reply(cx, verified->event, *challenge);
    if (!reply) return error_answer("400 Bad Request", "Invalid preview");
    if (auto logged = log(DeliveryState::preview, std::nullopt, std::nullopt); !logged) {
      return std::unexpected(std::move(logged).error());
    }
    // The text was printed just above, so parsing it back yields a value; the round trip is needed
    // because the answer carries JSON and not text.
    return WebhookAnswer{"200 OK", parse_json(webhook_challenge_reply_write(*reply)).value()};
  }

  // These entries are not throttled, since the sender has already proved it holds the credential.
  auto invalid_body = [&]() -> std::expected<WebhookAnswer, UiError> {
    if (auto logged = log(DeliveryState::rejected, "Invalid input body", std::nullopt); !logged) {
      return std::unexpected(std::move(logged).error());
    }
    return error_answer("400 Bad Request", "Invalid input body");
  };
  auto events = webhook_event_from_delivery(endpoint.account, endpoint.automation, body, verified->timestamp,
                                            verified->event);
  if (!events) return invalid_body();
  const WebhookEvent& event = events->front();
  // The payload holds the body's `inputs`; a value that is no automation
  // input (text or files) cannot start a run either.
  auto payload = parse_json(*event.payload, JsonParseOptions{.max_depth = kWebhookInputsDepth});
  if (!payload) return invalid_body();
  auto inputs = rec::read<std::map<std::string, orchestrate::InputValue>>((*payload)["inputs"]);
  if (!inputs) return invalid_body();

  auto started = orchestrate::start_webhook_run(
      orch, {endpoint.id, connection->id, verified->event, verified->timestamp, std::move(*inputs)});
  if (!started) {
    std::string status;
    std::string message;
    // NotAllowed is a refusal by rule and becomes 429 or 409. Any other kind is a failure of the
    // runtime and becomes 503, with its full text kept to the program's log.
    if (started.error().kind == orchestrate::OrchErrorKind::NotAllowed) {
      const bool limit = orchestrate::is_admission_limit(started.error());
      status = limit ? "429 Too Many Requests" : "409 Conflict";
      message = limit ? "Admission limit reached" : "The event was not admitted";
    } else {
      log::error(kLogTarget, "webhook admission failed",
                 {{"endpoint", endpoint.id}, {"error", started.error().full_text()}});
      status = "503 Service Unavailable";
      message = "The event was not admitted";
    }
    if (auto logged = log(DeliveryState::rejected, message, std::nullopt); !logged) {
      return std::unexpected(std::move(logged).error());
    }
    return error_answer(std::move(status), message);
  }
  const orchestrate::Run& run = started->run;
  // A duplicate is logged under its own state but still answered 202 with a run's ids, so a sender
  // that retries gets an answer of the same shape.
  if (auto logged = log(started->duplicate ? DeliveryState::duplicate : DeliveryState::admitted, std::nullopt, run.id);
      !logged) {
    return std::unexpected(std::move(logged).error());
  }
  // The run has been started and logged by now, and a failure here undoes neither. The step also
  // runs for duplicates, so a repeated delivery tries it again.
  if (auto carried = orchestrate::take_over_run(orch, run.id); !carried) {
    return std::unexpected(ui_error(std::move(carried).error()));
  }
  return WebhookAnswer{"202 Accepted", Json{{"run", run.id},
                                            {"work", run.work},
                                            {"conversation", run.conversation},
                                            {"duplicate", started->duplicate}}};
}

}  // namespace qiv::ui
