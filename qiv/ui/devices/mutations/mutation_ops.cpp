/*
 * Takes a requested mutation through three stages: client_mutation_validate judges the shape of
 * the request, client_mutation_precheck reads current state, and client_mutation_run_operation
 * dispatches to the code that makes the change. Validation has to come first, because the later
 * stages read input members without checking them again. Pre-checking a model change also yields
 * the resolved model text, which travels to the run inside Prechecked. Two operations note their
 * effect in run.record and store it, so a rerun with that record returns the earlier result
 * instead of acting twice. Refusals travel as unexpected values, while a request that was settled,
 * even negatively, ends as an outcome.
 */
#include "qiv/ui/devices/mutations/mutation_ops.hpp"

#include <algorithm>

#include "qiv/core/digest.hpp"
#include "qiv/core/log.hpp"
#include "qiv/core/records/project.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/state/agent_threads.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/ui/chat/lookup.hpp"
#include "qiv/ui/devices/mutations/mutation_records.hpp"
#include "qiv/ui/host/call_reads.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/host/page_events.hpp"
#include "qiv/ui/host/turn_services.hpp"
#include "qiv/ui/turns/host_conversation_work.hpp"

namespace qiv::ui {
namespace {

constexpr std::string_view kLogTarget = "qiv_ui::host";

// The returned pointer points into `object`, so it must not outlive it. A key that is present with
// a JSON null gives a non-null pointer, which lets callers tell null from absent.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Absent, null and non-string members all give nullptr. An empty string still gives a pointer, so
// callers that need content test for emptiness themselves.
const std::string* text_member(const Json& object, std::string_view key) {
  const Json* found = member(object, key);
  return found && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

bool has_control(std::string_view text) {
  bool found = false;
  utf8::for_each_char(text, [&](const utf8::Char& c) {
    // Tab and newline fall below 32 and count as controls; the second range covers DEL and U+0080
    // to U+009F.
    if (c.cp < 32 || (c.cp >= 127 && c.cp <= 159)) found = true;
    return !found;
  });
  return found;
}

// Counts characters, not bytes, so accented or non-Latin text gets the same allowance as ASCII.
bool within_chars(std::string_view text, std::size_t max) { return utf8::char_count(text) <= max; }

// A string without control characters within `max` characters; null too
// when `nullable`.
bool plain_text(const Json* value, std::size_t max, bool nullable) {
  // An absent member fails even when `nullable` is set, which is why callers with optional members
  // test for presence first.
  if (!value) return false;
  if (value->is_null()) return nullable;
  if (!value->is_string()) return false;
  const auto& text = value->get_ref<const std::string&>();
  return within_chars(text, max) && !has_control(text);
}

bool agent_name_char(char c) {
  // std::isalnum is undefined for negative values, so the char is widened as unsigned. The 0x80
  // bound then keeps out bytes of multi-byte characters whatever the locale says.
  const auto u = static_cast<unsigned char>(c);
  return u < 0x80 && (std::isalnum(u) || c == '-' || c == '.' || c == '_');
}

bool agent_create_input(const Json& input) {
  if (!input.is_object()) return false;
  for (const auto& [key, value] : input.items()) {
    // One unknown key rejects the whole input rather than being ignored.
    if (key != "name" && key != "role" && key != "title" && key != "look") return false;
  }
  const std::string* name = text_member(input, "name");
  // size() counts bytes, but only ASCII can pass agent_name_char, so the limit is also 40
  // characters. The colon is not an accepted character, which matters to agent_reference.
  if (!name || name->empty() || name->size() > 40 || !std::ranges::all_of(*name, agent_name_char)) return false;
  const Json* role = member(input, "role");
  if (!role || !role->is_string() || !plain_text(role, 120, false)) return false;
  // Title and look may be left out or be null; role above must be a string, though it may be
  // empty.
  if (const Json* title = member(input, "title"); title && !plain_text(title, 120, true)) return false;
  if (const Json* look = member(input, "look"); look && !plain_text(look, 64, true)) return false;
  return true;
}

bool project_create_input(const MutationRequest& request) {
  const Json& input = request.input;
  // The target must be empty because project_create derives the id itself. A size of exactly one,
  // together with the name lookup below, rules out extra keys.
  if (!request.target.empty() || !input.is_object() || input.size() != 1) return false;
  const std::string* name = text_member(input, "name");
  if (!name) return false;
  const std::string_view trimmed = trim_unicode_whitespace(*name);
  // Surrounding whitespace is refused, not trimmed away: " Home" trims to "Home", differs from the
  // input and fails.
  return !trimmed.empty() && trimmed == *name && !has_control(*name) && within_chars(*name, 120);
}

// ---- pre-checks ----

std::expected<void, MutationRefusal> chat_model_available(ChatHandle& chat, std::stop_token stop) {
  // `held` stays alive until the function returns, so the model is read while the session is
  // locked. Failing to get the lock is reported as a stopped call, not as a missing model.
  auto held = chat.lock_session(std::move(stop));
  if (!held) return std::unexpected(mutation_unavailable(std::string(kCallStopped)));
  if (!held->session().first_model()) return std::unexpected(mutation_refusal(MutationRefusalKind::model_unavailable));
  return {};
}

// Only a stored, non-agent conversation with no work reported and no running turn reaches the
// model check at the end. The other successful paths return early and let the send proceed.
std::expected<void, MutationRefusal> chat_send_precheck(const CallContext& call, const MutationRequest& request,
                                                        std::stop_token stop) {
  auto agent = agent_for_conversation(call, request.target);
  if (agent && *agent) return {};
  if (!agent) {
    // agent_for_conversation gives NotFound for an "agent:" reference that matches no record. That
    // passes here; other errors mean the lookup itself failed.
    if (agent.error().kind == UiErrorKind::NotFound) return {};
    return std::unexpected(mutation_unavailable(agent.error().full_text()));
  }
  auto stored = store::store_session_get(call.store, request.target);
  if (!stored) return std::unexpected(mutation_unavailable(stored.error().full_text()));
  if (!*stored) return {};
  auto work = host_conversation_work(call, request.target);
  if (!work) return std::unexpected(mutation_unavailable(work.error().full_text()));
  if (*work) return {};
  auto chat = find_chat(call, request.target, "", false, stop);
  if (!chat) return std::unexpected(mutation_refusal(MutationRefusalKind::model_unavailable));
  if ((*chat)->is_turn_running()) return {};
  return chat_model_available(**chat, stop);
}

// Stricter than the send check: a running turn, or an agent that is not idle, refuses the change
// as busy.
std::expected<Prechecked, MutationRefusal> chat_model_precheck(const CallContext& call,
                                                               const MutationServices& services,
                                                               const MutationRequest& request, std::stop_token stop) {
  auto agent = agent_for_conversation(call, request.target);
  if (!agent) return std::unexpected(mutation_unavailable(agent.error().full_text()));
  if (*agent) {
    if ((*agent)->agent.state != orchestrate::AgentState::idle) {
      return std::unexpected(mutation_refusal(MutationRefusalKind::chat_busy));
    }
  } else {
    auto chat = find_chat(call, request.target, "", false, stop);
    if (!chat) return std::unexpected(mutation_refusal(MutationRefusalKind::model_unavailable));
    if ((*chat)->is_turn_running()) return std::unexpected(mutation_refusal(MutationRefusalKind::chat_busy));
  }
  // The dereference relies on client_mutation_validate having accepted this input, since
  // chat_model_input returns nullopt for a malformed one.
  auto resolved = model_selection_resolve(services, *chat_model_input(request.input), stop);
  if (!resolved) return std::unexpected(mutation_refusal(MutationRefusalKind::model_unavailable));
  return Prechecked{std::move(resolved)};
}

// ---- this file's operations ----

OperationResult project_create(const MutationRun& run) {
  // The id is derived from the run id, so a repeat of the same run arrives at the same project and
  // the lookup below reports it as completed.
  const std::string id = "client-" + sha256_hex(run.id);
  auto existing = store::store_project_get(run.host.store(), id);
  if (!existing) return std::unexpected(mutation_unavailable(existing.error().full_text()));
  if (*existing) return outcome("completed", "Project created", id);
  Project project{.id = id,
                  .name = run.request.input["name"].get<std::string>(),
                  .target = "",
                  .workspace = std::nullopt,
                  .parent = std::nullopt,
                  .created_at = Timestamp::now()};
  if (auto put = store::store_project_put(run.host.store(), project); !put) {
    // A name conflict is a final answer to the request, so it becomes an outcome; other store
    // errors are returned as unavailable.
    if (put.error().kind == store::StoreErrorKind::ProjectNameConflict) {
      return outcome("refused", "A project with that name already exists");
    }
    return std::unexpected(mutation_unavailable(put.error().full_text()));
  }
  // Published only after the put succeeded. The early return for an existing project publishes
  // nothing.
  run.host.publish_event(page_event(SummaryEvent{.summary = chat_resource_scope(run.host)}));
  return outcome("completed", "Project created", id);
}

OperationResult attention_answer(const MutationRun& run) {
  // An answer already recorded by an earlier run whose final receipt was
  // not written: asking "approve" again would find nothing to answer and
  // tell the person that nothing changed.
  if (const Json* effect = member(run.record, "effect"); effect && member(*effect, "answered") &&
                                                         *member(*effect, "answered") == true) {
    return outcome("completed", "Recorded");
  }
  // A target that reads as a counter is sent as a JSON number, and anything else as the original
  // text.
  const auto number = mutation_counter_read(run.request.target);
  Json params{{"id", number ? Json(*number) : Json(run.request.target)},
              {"decision", run.request.input["choiceId"]}};
  // The paired phone answers the person's questions as the person's own
  // page does.
  CallStamp persons;
  persons.person = true;
  auto answered = run.host.call("approve", std::move(params), persons, run.stop);
  if (!answered) {
    // Only a storage failure is returned as unavailable. Any other error is logged and settles the
    // request as no longer applicable.
    if (storage_failure_in_chain(answered.error())) {
      return std::unexpected(mutation_unavailable(answered.error().full_text()));
    }
    log::info(kLogTarget, "approval answer was no longer applicable", {{"error", answered.error().full_text()}});
    return outcome("no_longer_applicable", "Nothing changed");
  }
  // Stored before the outcome is returned, so that a rerun given this record takes the early
  // return at the top.
  run.record["effect"] = Json{{"answered", true}};
  if (auto put = store_mutation_record(run); !put) return std::unexpected(std::move(put).error());
  return outcome("completed", "Recorded");
}

OperationResult agent_conversation_start(const MutationRun& run) {
  // A recorded conversation id is handed back as it is, so a rerun does not start a second
  // conversation.
  if (const Json* effect = member(run.record, "effect")) {
    if (const std::string* conversation = text_member(*effect, "conversation")) {
      return outcome("completed", "Started", *conversation);
    }
  }
  const std::string project = run.request.input["project"].get<std::string>();
  const std::string agent = run.request.input["agent"].get<std::string>();
  auto entries = project_agent_records(run.host.store());
  if (!entries) return std::unexpected(mutation_unavailable(entries.error().full_text()));
  // Both project id and agent name must match; the name alone could pick an agent of another
  // project.
  const auto entry = std::ranges::find_if(
      *entries, [&](const AgentEntry& e) { return e.project.id == project && e.agent.name == agent; });
  if (entry == entries->end()) return outcome("no_longer_applicable", "That agent is no longer available");
  auto orch = agent_conversations_for_project(run.host, entry->project.id);
  if (!orch) return std::unexpected(mutation_unavailable(orch.error().full_text()));
  auto started = orchestrate::start_agent_conversation(**orch, agent);
  if (!started) {
    // An unknown or terminated agent and a disallowed start are settled outcomes; the remaining
    // kinds count as unavailable.
    switch (started.error().kind) {
      case orchestrate::OrchErrorKind::UnknownAgent:
      case orchestrate::OrchErrorKind::Terminated:
        return outcome("no_longer_applicable", "That agent is no longer available");
      case orchestrate::OrchErrorKind::NotAllowed:
        return outcome("refused", "That agent keeps one conversation");
      default:
        return std::unexpected(mutation_unavailable(started.error().full_text()));
    }
  }
  // The id is copied into the record here because the last return moves it out of `started`.
  run.record["effect"] = Json{{"conversation", *started}};
  if (auto put = store_mutation_record(run); !put) return std::unexpected(std::move(put).error());
  return outcome("completed", "Started", std::move(*started));
}

}  // namespace

bool host_offers_agents(const CallContext& call) { return static_cast<bool>(call.turn_services.project_orchestrator); }

// Tests the kind of the error passed in and nothing further.
bool storage_failure_in_chain(const UiError& error) { return error.kind == UiErrorKind::Store; }

bool creation_input_valid(const MutationRequest& request) {
  if (request.operation == "agent.create") return agent_create_input(request.input);
  if (request.operation == "project.create") return project_create_input(request);
  return false;
}

// Unknown operations are invalid. Only agent.conversation.start depends on the host as well as the
// request; agent.create leaves that question to the pre-check.
bool client_mutation_validate(const MutationRequest& request, const CallContext& call) {
  const std::string_view op = request.operation;
  const Json& input = request.input;
  if (op == "chat.send") {
    const std::string* body = text_member(input, "body");
    return body && !trim_unicode_whitespace(*body).empty();
  }
  if (op == "chat.model") return chat_model_input(input).has_value();
  if (op == "agent.create" || op == "project.create") return creation_input_valid(request);
  // Any string will do, even an empty one; the "approve" call receives it unchanged.
  if (op == "attention.answer") return text_member(input, "choiceId") != nullptr;
  if (op == "agent.conversation.start") {
    const std::string* project = text_member(input, "project");
    const std::string* agent = text_member(input, "agent");
    return project && !project->empty() && agent && !agent->empty() && host_offers_agents(call);
  }
  return false;
}

std::expected<Prechecked, MutationRefusal> client_mutation_precheck(const CallContext& call,
                                                                   const MutationServices& services,
                                                                   const MutationRequest& request,
                                                                   std::stop_token stop) {
  if (request.operation == "agent.create") {
    auto project = store::store_project_get(call.store, request.target);
    if (!project) return std::unexpected(mutation_unavailable(project.error().full_text()));
    // The empty-project test must precede the parent test, which dereferences it. A project that
    // has a parent is refused like a missing one.
    if (!host_offers_agents(call) || !*project || (*project)->parent) {
      return std::unexpected(mutation_refusal(MutationRefusalKind::unsupported_operation));
    }
    return Prechecked{};
  }
  if (request.operation == "chat.send") {
    QIV_TRY(chat_send_precheck(call, request, stop));
    return Prechecked{};
  }
  if (request.operation == "chat.model") return chat_model_precheck(call, services, request, stop);
  // The remaining operations have nothing to check in advance, and an unknown one is refused only
  // when it is run.
  return Prechecked{};
}

// `prechecked` matters to chat.model alone, which receives the model text resolved earlier.
OperationResult client_mutation_run_operation(const MutationRun& run, const Prechecked& prechecked) {
  const std::string_view op = run.request.operation;
  if (op == "chat.send") return client_chat_send(run);
  if (op == "chat.model") return client_chat_model(run, prechecked.model);
  if (op == "agent.create") return client_agent_create(run);
  if (op == "project.create") return project_create(run);
  if (op == "attention.answer") return attention_answer(run);
  if (op == "agent.conversation.start") return agent_conversation_start(run);
  return std::unexpected(mutation_refusal(MutationRefusalKind::unsupported_operation));
}

// Writes run.record as it stands, so callers must set the effect before calling.
std::expected<void, MutationRefusal> store_mutation_record(const MutationRun& run) {
  if (auto put = store::store_record_put(run.host.store(), kClientMutationKind, run.id, run.device, run.record); !put) {
    return std::unexpected(mutation_unavailable(put.error().full_text()));
  }
  return {};
}

// Project "p1" and name "bo" give "agent:p1:bo". Names accepted by agent_create_input contain no
// colon, so the part after the last colon is the whole name.
std::string agent_reference(std::string_view project, std::string_view name) {
  return "agent:" + std::string(project) + ":" + std::string(name);
}

// An "agent:" reference yields either an entry or an error, never nullopt. For other ids, nullopt
// means that the conversation belongs to no agent.
std::expected<std::optional<AgentEntry>, UiError> agent_for_conversation(const CallContext& call,
                                                                         std::string_view conversation) {
  const bool reference = conversation.starts_with("agent:");
  std::optional<AgentConversationKey> named;
  if (reference) {
    auto key = agent_conversation_key(conversation);
    if (!key || !*key) return std::unexpected(ui_not_found(std::string(kAgentUnavailable)));
    named = std::move(**key);
  }
  auto entries = project_agent_records(call.store);
  if (!entries) return std::unexpected(std::move(entries).error());
  if (named) {
    for (AgentEntry& entry : *entries) {
      if (entry.project.id == named->project && entry.agent.name == named->name) return std::move(entry);
    }
    return std::unexpected(ui_not_found(std::string(kAgentUnavailable)));
  }
  // Stays empty when there is no stored session or it has no text project; then only the session
  // comparison below can match.
  std::optional<std::string> project;
  auto stored = store::store_session_get(call.store, conversation);
  if (!stored) return std::unexpected(ui_error(std::move(stored).error()));
  if (*stored) {
    if (const std::string* p = text_member(**stored, "project")) project = *p;
  }
  for (AgentEntry& entry : *entries) {
    // The first entry that matches either way wins. With conversation "c1" stored under project
    // "p9", that is the first one whose session is "c1" or whose scope is "p9".
    if (entry.agent.session == conversation || (project && entry.agent.scope == *project)) return std::move(entry);
  }
  return std::nullopt;
}

std::optional<ModelSelection> chat_model_input(const Json& input) {
  const Json* model = member(input, "model");
  if (!model || !model->is_object()) return std::nullopt;
  const std::string* spec = text_member(*model, "spec");
  if (!spec) return std::nullopt;
  ModelSelection selection{*spec, std::nullopt};
  // A missing or null effort means no effort was chosen, whereas one of another type rejects the
  // whole selection.
  if (const Json* effort = member(*model, "effortId"); effort && !effort->is_null()) {
    if (!effort->is_string()) return std::nullopt;
    selection.effort = effort->get<std::string>();
  }
  return selection;
}

// The first row with the requested spec decides. If the selection is "m1" with effort "high" and
// that row lists only "low", the result is nullopt, and later rows are not tried.
std::optional<std::string> model_selection_available(const std::vector<Json>& models, const ModelSelection& selection) {
  for (const Json& model : models) {
    const std::string* spec = text_member(model, "spec");
    if (!spec || *spec != selection.spec) continue;
    if (!selection.effort) return selection.spec;
    const Json* efforts = member(model, "efforts");
    if (!efforts || !efforts->is_array()) return std::nullopt;
    const bool listed = std::ranges::any_of(*efforts, [&](const Json& e) {
      const std::string* id = text_member(e, "id");
      return id && *id == *selection.effort;
    });
    return listed ? std::optional(selection.text()) : std::nullopt;
  }
  return std::nullopt;
}

// No row source, a failed read and an unlisted model all give nullopt, so chat_model_precheck
// reports each as model_unavailable.
std::optional<std::string> model_selection_resolve(const MutationServices& services, const ModelSelection& selection,
                                                   std::stop_token stop) {
  if (!services.model_rows) return std::nullopt;
  auto rows = services.model_rows(std::move(stop));
  if (!rows) return std::nullopt;
  std::vector<Json> models;
  // Flattening keeps the order of providers and their models, which settles the winner when a spec
  // appears twice.
  for (const Json& provider : usable_model_choices(*rows)) {
    for (const Json& model : provider["models"]) models.push_back(model);
  }
  return model_selection_available(models, selection);
}

}  // namespace qiv::ui
