// The six operations a paired device's change may name, as the protocol of
// mutation_apply.hpp runs them: the shape of each one's target and input,
// what is checked before a new change is accepted, and what each does once
// accepted. Every operation may run more than once for one change (a
// repeated request, the resume pass) and first looks for the trace of its
// own earlier run:
//
//   chat.send                  the record's "effect" (client_send.cpp)
//   chat.model                 the orchestrator's orch_model_change record, or the chat's model
//   agent.create               the agent's creation_request
//   project.create             the project id, made from the mutation id
//   attention.answer           {"answered": true} in the record's "effect"
//   agent.conversation.start   {"conversation"} in the record's "effect"
#pragma once

#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/ui/chat/client_chat.hpp"
#include "qiv/ui/devices/client_services.hpp"
#include "qiv/ui/devices/mutations/mutation_apply.hpp"
#include "qiv/ui/devices/views/chat_results.hpp"
#include "qiv/ui/host/call_context.hpp"
#include "qiv/ui/resources/agent_conversations.hpp"

namespace qiv::ui {

// What an operation ends with: the receipt's status and display, and the
// thing it made or acted on when it names one.
struct MutationOutcome {
  std::string status;
  std::string display;
  std::optional<std::string> resource_id{};
};

inline MutationOutcome outcome(std::string_view status, std::string_view display,
                               std::optional<std::string> resource = std::nullopt) {
  return MutationOutcome{std::string(status), std::string(display), std::move(resource)};
}

// The change being run: who sent it, under which id, and its stored record,
// which the operation may add an "effect" to and store again.
struct MutationRun {
  Host& host;
  const MutationServices& services;
  std::string device;
  std::string id;
  const MutationRequest& request;
  Json& record;
  std::stop_token stop;
};

// What a pre-check found that the same call's run uses: chat.model's
// resolved selection.
struct Prechecked {
  std::optional<std::string> model;
};

using OperationResult = std::expected<MutationOutcome, MutationRefusal>;

// The operation's name and its input's shape.
bool client_mutation_validate(const MutationRequest& request, const CallContext& call);
// agent.create's and project.create's input rules.
bool creation_input_valid(const MutationRequest& request);
[[nodiscard]] std::expected<Prechecked, MutationRefusal> client_mutation_precheck(
    const CallContext& call, const MutationServices& services, const MutationRequest& request, std::stop_token stop);
[[nodiscard]] OperationResult client_mutation_run_operation(const MutationRun& run, const Prechecked& prechecked);

// Whether the host was opened with agent services (a table of the
// projects' orchestrators).
bool host_offers_agents(const CallContext& call);

// A store failure, as the approval answer tells one it may retry from one
// that is no longer applicable.
bool storage_failure_in_chain(const UiError& error);

// The record stored again after its effect changed.
[[nodiscard]] std::expected<void, MutationRefusal> store_mutation_record(const MutationRun& run);

// "agent:<project>:<name>" of an agent (read back by agent_conversation_key).
std::string agent_reference(std::string_view project, std::string_view name);

// The agent a conversation belongs to: for a reference, the agent of that
// name in that project; for a conversation id, the first agent whose current
// session it is or whose own context is the stored conversation's project.
// None for a plain id no agent has. A reference that is unusable or names no
// agent is the refusal kAgentUnavailable (NotFound); the store's failure is
// Store.
[[nodiscard]] std::expected<std::optional<AgentEntry>, UiError> agent_for_conversation(
    const CallContext& call, std::string_view conversation);

// chat.model's selection: {"model": {"spec", "effortId"?}}; none when the
// input does not read so.
std::optional<ModelSelection> chat_model_input(const Json& input);
// The selection text when the first listed model of its spec offers it (an
// effort must be one of that model's), none otherwise. `models` are the
// Models view's model choices {spec, efforts: [{id}]}.
std::optional<std::string> model_selection_available(const std::vector<Json>& models, const ModelSelection& selection);
// The same over the Models view's rows as the services read them now.
std::optional<std::string> model_selection_resolve(const MutationServices& services, const ModelSelection& selection,
                                                   std::stop_token stop);

// Whether one of the turns has that index and that input.
bool turn_recorded(const std::vector<Json>& turns, std::uint64_t index, std::string_view text);

// The operations of client_send.cpp and client_creation.cpp.
[[nodiscard]] OperationResult client_chat_send(const MutationRun& run);
[[nodiscard]] OperationResult client_agent_create(const MutationRun& run);
[[nodiscard]] OperationResult client_chat_model(const MutationRun& run, const std::optional<std::string>& resolved);

}  // namespace qiv::ui
