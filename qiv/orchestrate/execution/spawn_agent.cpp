// Making an agent of the project, or making an existing one again.
#include "qiv/orchestrate/execution/spawn_agent.hpp"

#include <utility>

#include "qiv/core/records/uuid.hpp"
#include "qiv/orchestrate/execution/agent_programs.hpp"
#include "qiv/orchestrate/execution/agent_spec_check.hpp"
#include "qiv/orchestrate/execution/live_elsewhere.hpp"
#include "qiv/orchestrate/state/model_source.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"

namespace qiv::orchestrate {

namespace {

std::vector<std::string> profile_names(const std::vector<AgentProfile>& profiles) {
  std::vector<std::string> names;
  for (const auto& profile : profiles) names.push_back(profile.name);
  return names;
}

}  // namespace

void observe_agent_session(Orchestrator& orch, const std::string& agent, const ModelBinding& binding) {
  if (!binding.session) return;
  std::weak_ptr<Orchestrator> weak = orch.weak_from_this();
  binding.session->set_observer(std::make_shared<const model::SessionObserver>(
      [weak, agent](const model::SessionEvent& event) {
        if (auto held = weak.lock()) held->events().emit(ev::Session{agent, event});
      }));
}

std::expected<AgentRecord, OrchError> spawn_agent(Orchestrator& orch, AgentSpec spec, SpawnOptions options,
                                                 std::stop_token stop) {
  QIV_TRY(agent_live_elsewhere_check(orch, spec.name));
  QIV_TRY(agent_spec_check(spec, profile_names(orch.profiles())));
  const std::string key = agent_record_id(orch.project_id(), spec.name);
  const auto& models = orch.capacity();

  // A model change opens a new binding, which retires the lane the agent
  // uses: refuse it while the agent works, before anything is opened.
  if (options.model_change && orch.agents().state_of(spec.name) != AgentState::idle) {
    return std::unexpected(orch_refusal("the agent is busy"));
  }
  if (!models) return std::unexpected(orch_runtime_error("no model source to bind the agent"));
  const std::uint64_t token = models->token();
  auto program = QIV_TRY(agent_program_resolve(orch.programs().get(), spec.model.value_or("")));
  ModelBinding binding;
  if (program) {
    binding = QIV_TRY(orch.programs()->bind(*program, *spec.model));
  } else {
    binding = QIV_TRY(models->open_binding(key, spec.model, token, stop));
  }
  observe_agent_session(orch, spec.name, binding);

  // A making of an existing agent keeps its record (identity, history,
  // scope, mail, running tasks, state) and takes the new spec, but for an
  // empty standing role or group list; a terminated agent is idle again.
  const AgentSpec asked = spec;
  const auto remade = [&](AgentRecord old) {
    AgentSpec next = asked;
    if (next.standing.empty()) next.standing = old.spec.standing;
    if (next.groups.empty()) next.groups = old.spec.groups;
    if (old.state == AgentState::terminated) old.state = AgentState::idle;
    old.updated_ms = orch.now_ms();
    old.spec = std::move(next);
    old.model = binding.model;
    old.account = binding.account;
    return old;
  };

  // The checks, the store write and the entering are three steps: the
  // store is never written with the state lock held. Makings are serialised
  // by the creation lock their callers hold; a creating turn that stops
  // after the check is as one that stops just after the making.
  AgentRecord record;
  if (!orch.agents().state_of(spec.name)) {
    auto project = Project::make(spec.name, spec.role);
    project.parent = orch.project_id();
    QIV_TRY(orch_store(store::store_project_put(orch.store(), project)));
    record.name = spec.name;
    record.project = orch.project_id();
    record.scope = project.id;
    record.creation_request = options.creation_request;
    if (options.creator) {
      record.creation_task = options.creator->task;
      record.creation_root = options.creator->root;
    }
    record.created_ms = orch.now_ms();
    record.updated_ms = orch.now_ms();
    record.spec = spec;
    record.model = binding.model;
    record.account = binding.account;
  }

  std::uint64_t read_version = 0;
  auto stored = [&]() -> std::expected<void, OrchError> {
    // The agent may have changed (or come to be) since the first look: its
    // live record is the one made again, so nothing it gained meanwhile is
    // lost.
    auto live = orch.agents().making_check(spec.name, options.model_change.has_value(), options.creator);
    if (!live) return std::unexpected(std::move(live).error());
    if (*live) {
      record = remade((*live)->first);
      read_version = (*live)->second;
    }
    std::vector<store::RecordPut> puts{{std::string(kAgentRecordKind), key, orch.project_id(), record.write_json()}};
    if (options.model_change) {
      puts.push_back({std::string(kModelChangeKind), *options.model_change, orch.project_id(),
                      Json::object({{"agent", spec.name},
                                    {"project", orch.project_id()},
                                    {"model", spec.model ? Json(*spec.model) : Json(nullptr)}})});
    } else if (options.chat_creation) {
      if (!options.creation_request) return std::unexpected(orch_refusal("missing creation request"));
      puts.push_back({std::string(kChatCreationKind), *options.creation_request, orch.project_id(), *options.chat_creation});
    }
    return orch_store(store::store_record_put_many(orch.store(), puts));
  }();
  if (!stored) {
    if (options.creator) models->release(key);
    return std::unexpected(std::move(stored).error());
  }
  auto shared = std::make_shared<const ModelBinding>(std::move(binding));
  // The binding itself moves into the entry in the same call that may remake
  // the record, so its model and account are taken here.
  const auto remade_with = [&remade, model = shared->model, account = shared->account](AgentRecord old) {
    old = remade(std::move(old));
    old.model = model;
    old.account = account;
    return old;
  };
  record = orch.agents().enter_made(std::move(record), read_version, remade_with, std::move(shared), program, token);
  orch.events().emit(ev::AgentSpawned{spec.name, spec.parent, record.model});
  return record;
}

}  // namespace qiv::orchestrate
