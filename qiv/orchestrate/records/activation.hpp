// Activations and webhooks of automations:
//
//   FrozenSelection      a model and the agent that runs on it; the agent is
//                        none for a step whose target is General.
//   WebhookSnapshot      the webhook an activation was made with.
//   Activation           the grant one revision runs under, sealed by its
//                        "v2:" grant digest; PreparedActivation stores it
//                        (kind `automation_activation`) with the agents'
//                        specs as observed when it was prepared.
//   WebhookConnection    an address with its hourly limit and how far it was
//                        checked; WebhookEndpoint (kind `automation_webhook`)
//                        the one endpoint of a project's automation.
//   WebhookSetupReceipt  the answer to one webhook setup request.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "qiv/core/record.hpp"
#include "qiv/orchestrate/records/agent_spec.hpp"
#include "qiv/orchestrate/records/automation_phase.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/runtime/engine/descriptor.hpp"

namespace qiv::store {
class StoreTxn;
}

namespace qiv::orchestrate {

inline constexpr std::string_view kActivationKind = "automation_activation";
inline constexpr std::string_view kWebhookKind = "automation_webhook";
inline constexpr std::string_view kWebhookSetupKind = "automation_webhook_setup";

struct FrozenSelection {
  std::string model;
  std::optional<AgentSpec> agent;
};

struct WebhookSnapshot {
  std::string endpoint;
  std::string connection;
  std::string account;
  std::string url;
  std::uint32_t max_per_hour = 0;
};

struct Activation {
  std::optional<WebhookSnapshot> webhook;
  std::string id;  // "ag-" and 32 hex digits
  std::string automation;
  std::uint64_t revision = 0;
  std::string digest;
  std::map<std::string, FrozenSelection> selections;
  std::map<std::string, AgentSpec> agents;
  std::map<std::string, runtime::ActionDescriptor> descriptors;
  ActivationPhase phase = ActivationPhase::prepared;
  std::uint64_t created_ms = 0;
};

// "v2:" over [revision digest, selections, agents, descriptors, webhook or
// null], each in its record form.
std::string activation_grant_digest(const Activation& activation, std::string_view revision_digest);

struct PreparedActivation {
  Activation value;
  std::map<std::string, AgentSpec> observed;
};

enum class WebhookAvailability { pending, local, verified };

struct WebhookConnection {
  std::string id;  // "hc-" and 64 hex digits
  std::string url;
  std::uint32_t max_per_hour = 0;
  WebhookAvailability availability = WebhookAvailability::pending;
  std::optional<std::uint64_t> verified_ms;
};

struct WebhookEndpoint {
  std::string id;  // "wh-" and 64 hex digits
  std::string project;
  std::string automation;
  std::string account;
  WebhookConnection draft;
  std::optional<WebhookConnection> active;
  std::uint64_t active_since_ms = 0;
  bool enabled = false;
  std::uint64_t created_ms = 0;
  std::uint64_t updated_ms = 0;
};

struct WebhookSetupReceipt {
  std::string endpoint;
  std::string request;
  std::string digest;
  WebhookConnection connection;
  std::uint64_t created_ms = 0;
};

// One endpoint per project and automation: "wh-" over [project, automation].
std::string webhook_endpoint_id(std::string_view project, std::string_view automation);
// "hc-" over [project, automation, setup request id].
std::string webhook_connection_id(std::string_view project, std::string_view automation, std::string_view request);
// "v1:" over [automation, expected revision, url, max_per_hour].
std::string webhook_setup_digest(std::string_view automation, std::uint64_t expected_revision, std::string_view url,
                                 std::uint32_t max_per_hour);

// The transaction's project's endpoint stored under `id`; none for a missing
// one, or one that names another id.
[[nodiscard]] std::expected<std::optional<WebhookEndpoint>, OrchError> webhook_endpoint_find(store::StoreTxn& tx,
                                                                                             std::string_view id);
// The same, with none refused as "the webhook is unavailable".
[[nodiscard]] std::expected<WebhookEndpoint, OrchError> webhook_endpoint_load(store::StoreTxn& tx,
                                                                              std::string_view id);

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::Form<qiv::orchestrate::FrozenSelection> {
  using T = qiv::orchestrate::FrozenSelection;
  static constexpr std::string_view name = "FrozenSelection";
  static constexpr auto fields = Table{required("model", &T::model), optional("agent", &T::agent, always)};
};
template <>
struct qiv::rec::Form<qiv::orchestrate::WebhookSnapshot> {
  using T = qiv::orchestrate::WebhookSnapshot;
  static constexpr std::string_view name = "WebhookSnapshot";
  static constexpr auto fields =
      Table{required("endpoint", &T::endpoint), required("connection", &T::connection),
            required("account", &T::account), required("url", &T::url), required("max_per_hour", &T::max_per_hour)};
};
template <>
struct qiv::rec::Form<qiv::orchestrate::Activation> {
  using T = qiv::orchestrate::Activation;
  static constexpr std::string_view name = "Activation";
  static constexpr auto fields = Table{optional("webhook", &T::webhook, always),
                                       required("id", &T::id),
                                       required("automation", &T::automation),
                                       required("revision", &T::revision),
                                       required("digest", &T::digest),
                                       required("selections", &T::selections),
                                       required("agents", &T::agents),
                                       required("descriptors", &T::descriptors),
                                       required("phase", &T::phase),
                                       required("created_ms", &T::created_ms)};
};
template <>
struct qiv::rec::Form<qiv::orchestrate::PreparedActivation> {
  using T = qiv::orchestrate::PreparedActivation;
  static constexpr std::string_view name = "PreparedActivation";
  static constexpr auto fields = Table{required("value", &T::value), required("observed", &T::observed)};
};
template <>
struct qiv::rec::EnumForm<qiv::orchestrate::WebhookAvailability> {
  static constexpr std::string_view names[] = {"pending", "local", "verified"};
};
template <>
struct qiv::rec::Form<qiv::orchestrate::WebhookConnection> {
  using T = qiv::orchestrate::WebhookConnection;
  static constexpr std::string_view name = "WebhookConnection";
  static constexpr auto fields =
      Table{required("id", &T::id), required("url", &T::url), required("max_per_hour", &T::max_per_hour),
            required("availability", &T::availability), optional("verified_ms", &T::verified_ms, always)};
};
// `active` may be left out; in the array form only the seventh element
// (`active_since_ms`) may be missing, as 0.
template <>
struct qiv::rec::Form<qiv::orchestrate::WebhookEndpoint> {
  using T = qiv::orchestrate::WebhookEndpoint;
  static constexpr std::string_view name = "WebhookEndpoint";
  static constexpr auto fields = Table{required("id", &T::id),
                                       required("project", &T::project),
                                       required("automation", &T::automation),
                                       required("account", &T::account),
                                       required("draft", &T::draft),
                                       optional("active", &T::active, always),
                                       defaulted("active_since_ms", &T::active_since_ms, always),
                                       required("enabled", &T::enabled),
                                       required("created_ms", &T::created_ms),
                                       required("updated_ms", &T::updated_ms)};
};
template <>
struct qiv::rec::Form<qiv::orchestrate::WebhookSetupReceipt> {
  using T = qiv::orchestrate::WebhookSetupReceipt;
  static constexpr std::string_view name = "WebhookSetupReceipt";
  static constexpr auto fields =
      Table{required("endpoint", &T::endpoint), required("request", &T::request), required("digest", &T::digest),
            required("connection", &T::connection), required("created_ms", &T::created_ms)};
};

// Compiled once, in activation.cpp.
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::FrozenSelection);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::WebhookSnapshot);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::Activation);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::PreparedActivation);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::WebhookConnection);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::WebhookEndpoint);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::WebhookSetupReceipt);
