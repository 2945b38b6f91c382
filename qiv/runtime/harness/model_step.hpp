// The model call of one step: the one way a turn asks a language model.
//
// call_model sends one request (system text, messages, tool definitions) to
// the client that serves the step's role (roles classify..extract: the
// turn's fast client; reason, synthesize, critic: its strong client) and:
//   - forwards the pieces the client streams as text_delta events when
//     `stream` is set (the first-token time is measured either way);
//   - before every attempt re-checks the project-memory block the request
//     was built with, failing with the memory-changed error when it moved;
//   - retries failed attempts under the turn's RetryPolicy (retry_policy.hpp)
//     with a pause between them, withdrawing (text_withdrawn) what a failed
//     attempt had streamed and reporting each retry (a `retry` event and the
//     WARN log "model call failed; retrying");
//   - hands a malformed reply's streamed text to `unusable_text`, when the
//     caller gave one, instead of retrying it;
//   - books a successful call in the turn's Metrics and emits `model_call`;
//   - ends at once, emitting nothing more, when the turn is stopped (either
//     signal, or the caller's stop token) during a request or a pause.
//
//   ModelCallInput in;
//   in.fast_client = setup.fast; in.strong_client = setup.strong;
//   in.retry_policy = setup.retry_policy; in.signals = setup.signals;
//   in.role = ModelRole::reason; in.system = system; in.messages = messages; in.tools = tools;
//   in.stream = true; in.metrics = &state.metrics; in.events = &state.events;
//   ModelCallOutcome out = call_model(in, stop);
//   if (auto* reply = std::get_if<model::ModelReply>(&out)) ...
//   else if (std::holds_alternative<ModelCallCancelled>(out)) ...   // end the turn as stopped
//   else std::get<RuntimeError>(out) ...
//
// Blocking: runs on the turn's thread; the client's sink is called on that
// same thread. Pauses go through `clock` so tests need no real waiting.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "qiv/core/records/runtime_error.hpp"
#include "qiv/core/records/turn.hpp"
#include "qiv/model/client.hpp"
#include "qiv/core/clock.hpp"
#include "qiv/runtime/harness/memory.hpp"
#include "qiv/runtime/harness/records.hpp"
#include "qiv/runtime/harness/retry_policy.hpp"
#include "qiv/runtime/harness/waits.hpp"

namespace qiv::runtime::harness {

// Whether a client can enforce the permissions of the execution a turn runs
// in. A caller may pass its own answer; without one the client's own
// (client_enforces_permissions) holds.
using PermissionCheck = std::function<bool(const model::ModelClient&)>;

// The program's check: what the client says of itself.
inline bool client_enforces_permissions(const model::ModelClient& client) { return client.enforces_permissions(); }

struct ModelCallInput {
  model::SharedClient fast_client;
  model::SharedClient strong_client;
  RetryPolicy retry_policy;
  // The turn runs inside an execution whose permissions the client must
  // enforce; the client is then asked enforces_permissions first.
  bool has_execution = false;
  PermissionCheck enforces_permissions;  // empty: client_enforces_permissions
  TurnSignals signals;

  ModelRole role = ModelRole::reason;
  std::string_view system;
  std::span<const ChatMessage> messages;
  std::span<const model::ToolDef> tools;
  bool stream = false;

  Metrics* metrics = nullptr;            // required
  const EventSink* events = nullptr;     // none: events are dropped
  const MemoryCheck* memory_check = nullptr;
  std::string* unusable_text = nullptr;  // receives a malformed reply's streamed text

  std::shared_ptr<const qiv::Clock> clock = qiv::system_clock();
};

// The turn was stopped while the call ran; nothing more was emitted.
struct ModelCallCancelled {
  friend bool operator==(const ModelCallCancelled&, const ModelCallCancelled&) = default;
};

using ModelCallOutcome = std::variant<model::ModelReply, RuntimeError, ModelCallCancelled>;

inline constexpr std::string_view kCannotEnforcePermissions =
    "the selected model cannot enforce this execution's permissions";

ModelCallOutcome call_model(const ModelCallInput& input, std::stop_token stop = {});

}  // namespace qiv::runtime::harness
