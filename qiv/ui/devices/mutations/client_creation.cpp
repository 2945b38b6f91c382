// agent.create and chat.model: each asks the orchestrator to act under the
// mutation id, so that a later run of the same change finds the agent (by
// its creation_request) or the model change (by its orch_model_change
// record) the first run made.
#include "qiv/core/record.hpp"
#include "qiv/orchestrate/execution/request_agents.hpp"
#include "qiv/orchestrate/execution/spawn_agent.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/ui/chat/lookup.hpp"
#include "qiv/ui/chat/operations.hpp"
#include "qiv/ui/devices/mutations/mutation_ops.hpp"
#include "qiv/ui/devices/mutations/mutation_records.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/host/page_events.hpp"
#include "qiv/ui/turns/host_conversation_work.hpp"

namespace qiv::ui {
namespace {

// Title and look are optional: absent or not text, they become empty text, so the spec always gets
// a string.
Json text_or_empty(const Json& input, std::string_view key) {
  const auto it = input.find(key);
  return it != input.end() && it->is_string() ? *it : Json("");
}

void publish_sessions(Host& host, const std::string& reference) {
  host.publish_event(page_event(SessionsEvent{.session = reference}));
}

// The outcomes returned here are settled answers for the device, while mutation_unavailable
// reports a failure that says nothing about the request itself, so that the change can be run
// again.
OperationResult agent_chat_model(const MutationRun& run, const AgentEntry& entry, const std::string& selection) {
  std::vector<Json> models;
  // Without the service, or when its rows cannot be read, `models` stays empty and the selection
  // is checked against no choices.
  if (run.services.model_rows) {
    if (auto rows = run.services.model_rows(run.stop)) {
      for (const Json& provider : usable_model_choices(*rows)) {
        for (const Json& model : provider["models"]) models.push_back(model);
      }
    }
  }
  if (!model_selection_available(models, *chat_model_input(run.request.input))) {
    return outcome("refused", "That model is no longer available");
  }
  auto orch = agent_conversations_for_project(run.host, entry.project.id);
  if (!orch) return std::unexpected(mutation_unavailable(orch.error().full_text()));
  // The change is made under run.id, which is how client_chat_model recognises it on a later run.
  auto changed = orchestrate::change_agent_model_for_request(**orch, entry.agent.name, selection, run.id, run.stop);
  if (!changed) {
    const auto& error = changed.error();
    if (error.kind == orchestrate::OrchErrorKind::UnknownAgent) {
      return outcome("no_longer_applicable", "That agent is no longer available");
    }
    // NotAllowed alone does not say why, so the text is compared as well. Should the busy error
    // ever carry more than kAgentBusy, it would fall through to unavailable.
    if (error.kind == orchestrate::OrchErrorKind::NotAllowed && error.full_text() == orchestrate::kAgentBusy) {
      return outcome("refused", "Wait for this agent to finish");
    }
    return std::unexpected(mutation_unavailable(error.full_text()));
  }
  publish_sessions(run.host, agent_reference(entry.project.id, entry.agent.name));
  return outcome("completed", "Model changed");
}

// Nothing is recorded under run.id for a plain chat. A repeated run is recognised by its result
// instead: the stored model already equals the selection's text, and the change completes without
// taking a lock.
OperationResult plain_chat_model(const MutationRun& run, const ModelSelection& selection,
                                 const std::optional<std::string>& resolved) {
  const std::string text = selection.text();
  auto stored = store::store_session_get(run.host.store(), run.request.target);
  if (!stored) return std::unexpected(mutation_unavailable(stored.error().full_text()));
  if (*stored && (*stored)->value("model", Json()) == text) return outcome("completed", "Model changed");
  std::optional<std::string> model = resolved;
  // Resolved before the locks are taken, so that sends to chats do not wait for it.
  if (!model) model = model_selection_resolve(run.services, selection, run.stop);
  if (!model) return outcome("refused", "That model is no longer available");

  // The send lock comes before the session lock, as in chat_route; the opposite order could
  // deadlock with it. chat_route also begins its turn under this lock, so a device's message
  // cannot start one between the running check and the change of model.
  auto chat_lock = run.host.send_lock().acquire(run.stop);
  if (!chat_lock) return std::unexpected(mutation_unavailable(std::string(kCallStopped)));
  auto chat = find_chat(run.host, run.request.target, "", false, run.stop);
  if (!chat) return outcome("refused", "That chat is no longer available");
  if ((*chat)->is_turn_running()) return outcome("refused", "Wait for this reply to finish");
  auto held = (*chat)->lock_session(run.stop);
  if (!held) return std::unexpected(mutation_unavailable(std::string(kCallStopped)));
  if (auto changed = held->session().change_model(*model); !changed) {
    return outcome("refused", "That model could not be changed");
  }
  // Refreshed while the session is still held, so what is refreshed is the state this change left.
  refresh_changed_chat(run.host, **chat, held->session());
  return outcome("completed", "Model changed");
}

}  // namespace

OperationResult client_agent_create(const MutationRun& run) {
  auto project = store::store_project_get(run.host.store(), run.request.target);
  if (!project) return std::unexpected(mutation_unavailable(project.error().full_text()));
  // A project that has a parent is answered like a missing one: agents are created here only in
  // top-level projects.
  if (!*project || (*project)->parent) return outcome("no_longer_applicable", "That project is no longer available");
  auto orch = agent_conversations_for_project(run.host, run.request.target);
  if (!orch) return std::unexpected(mutation_unavailable(orch.error().full_text()));
  const Json& input = run.request.input;
  // The device chooses only name, role, title and look; tools, mutation, delegation and model are
  // fixed here. Name and role are indexed directly, so the input must already be known to hold
  // them.
  const Json asked{{"name", input["name"]},
                   {"role", input["role"]},
                   {"tools", Json::array({"*"})},
                   {"title", text_or_empty(input, "title")},
                   {"look", text_or_empty(input, "look")},
                   {"allow_mutate", false},
                   {"delegates_to", Json::array()},
                   {"model", nullptr}};
  auto spec = rec::read<orchestrate::AgentSpec>(asked);
  if (!spec) return std::unexpected(mutation_unavailable(spec.error().message));
  auto made = orchestrate::create_agent_for_request(**orch, std::move(*spec), run.id, run.stop);
  if (!made) {
    // Read as a name clash with some other agent: a repeat of this same change finds its own agent
    // through run.id.
    if (made.error().kind == orchestrate::OrchErrorKind::NotAllowed) {
      return outcome("refused", "An agent with that name already exists");
    }
    return std::unexpected(mutation_unavailable(made.error().full_text()));
  }
  const std::string reference = agent_reference((*project)->id, made->name);
  publish_sessions(run.host, reference);
  return outcome("completed", "Agent created", reference);
}

OperationResult client_chat_model(const MutationRun& run, const std::optional<std::string>& resolved) {
  // The dereference needs an input that chat_model_input can read, as does the one in
  // agent_chat_model.
  const ModelSelection selection = *chat_model_input(run.request.input);
  const std::string text = selection.text();
  // Looked up before the agent or the models, so that a change already made still answers
  // completed after its agent has gone or its model is no longer offered.
  auto earlier = store::store_record_get(run.host.store(), orchestrate::kModelChangeKind, run.id);
  if (!earlier) return std::unexpected(mutation_unavailable(earlier.error().full_text()));
  if (*earlier) {
    const Json& change = **earlier;
    const std::string reference =
        agent_reference(record_text(change, "project"), record_text(change, "agent"));
    // Only an "agent:" target can be compared with the reference; for a plain conversation id the
    // model alone decides. An id that returns with another model or agent is a conflict, not a
    // repeat.
    const bool same_target = !run.request.target.starts_with("agent:") || run.request.target == reference;
    if (record_text(change, "model") == text && same_target) return outcome("completed", "Model changed");
    return std::unexpected(mutation_refusal(MutationRefusalKind::counter_conflict));
  }
  auto agent = agent_for_conversation(run.host, run.request.target);
  if (!agent) return std::unexpected(mutation_unavailable(agent.error().full_text()));
  // An agent's model is checked against the usable choices, so `resolved` serves only the plain
  // chat.
  if (*agent) return agent_chat_model(run, **agent, text);
  return plain_chat_model(run, selection, resolved);
}

}  // namespace qiv::ui
