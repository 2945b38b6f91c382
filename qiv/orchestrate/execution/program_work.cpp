#include "qiv/orchestrate/execution/program_work.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include "qiv/core/log.hpp"
#include "qiv/core/owned_file.hpp"
#include "qiv/core/records/invocation.hpp"
#include "qiv/model/error.hpp"
#include "qiv/files/folder_snapshot.hpp"
#include "qiv/orchestrate/execution/booking.hpp"
#include "qiv/orchestrate/state/model_source.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/runtime/engine/engine.hpp"
#include "qiv/runtime/events/harness_event.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"

namespace qiv::orchestrate {
namespace {

namespace fs = std::filesystem;
namespace folder = files::folder;
using files::folder_before_read_text;
using files::folder_before_write_text;
using files::folder_compare_before;
using files::folder_path_name;
using files::folder_read_file;
using files::folder_take_before;

constexpr std::string_view kManifest = "before.json";
constexpr std::string_view kCopies = "before";
// A manifest lists at most 20,000 files; anything past this is no manifest.
constexpr std::uint64_t kManifestMaxBytes = 64ull << 20;

std::optional<folder::Before> read_manifest(const fs::path& work) {
  auto text = read_owned_file(work / kManifest, kManifestMaxBytes);
  if (!text || !*text) return std::nullopt;
  auto before = folder_before_read_text(**text);
  return before ? std::optional(std::move(*before)) : std::nullopt;
}

// "wrote 1 file", "removed 3 files", "wrote 1, removed 2".
std::string changes_summary(std::size_t written, std::size_t removed) {
  auto counted = [](std::string verb, std::size_t n) {
    return verb + " " + std::to_string(n) + " file" + (n == 1 ? "" : "s");
  };
  if (removed == 0) return counted("wrote", written);
  if (written == 0) return counted("removed", removed);
  return "wrote " + std::to_string(written) + ", removed " + std::to_string(removed);
}

Json texts(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

}  // namespace

model::ReplyResult ProgramModel::ask(std::string_view, model::Messages, model::Tools, std::stop_token) const {
  return std::unexpected(model::provider_error(label(), std::string(kProgramNoModel)));
}

std::optional<std::string> agent_program_model(std::string_view model) {
  auto name = agent_program_name(model);
  if (!name) return std::nullopt;
  const std::string_view rest = model.substr(std::string_view("agent:").size() + name->size());
  if (!rest.starts_with(':') || rest.size() == 1) return std::nullopt;
  return std::string(rest.substr(1));
}

std::expected<bool, std::string> LookupPrograms::knows(std::string_view name) {
  return programs_ && programs_(name) != nullptr;
}

std::expected<ModelBinding, OrchError> LookupPrograms::bind(std::string_view name, std::string_view model) {
  // Reached through agent_program_resolve, which refuses unknown names in
  // its own words; a name the lookup lost meanwhile binds nothing.
  if (!programs_ || !programs_(name)) return std::unexpected(orch_refusal("`agent:" + std::string(name) + "` names nothing this app can run"));
  ModelBinding binding;
  binding.model = std::string(model);
  binding.client = std::make_shared<ProgramModel>(std::string(name));
  return binding;
}

ProgramWork::ProgramWork(std::shared_ptr<runtime::Engine> engine, ProgramLookup programs)
    : engine_(std::move(engine)), programs_(std::move(programs)) {}

std::optional<fs::path> ProgramWork::work_folder(const fs::path& store_root, std::string_view task) {
  // Only a plain name: removing the folder must never reach another one.
  if (task.empty() || task == "." || task == ".." || task.find('/') != std::string_view::npos ||
      task.find('\0') != std::string_view::npos)
    return std::nullopt;
  return store_root / "work" / std::string(task);
}

std::shared_ptr<Semaphore> ProgramWork::gate_for(const fs::path& folder) {
  std::lock_guard lock(folders_mutex_);
  auto& gate = folders_[folder.lexically_normal()];
  if (!gate) gate = std::make_shared<Semaphore>(1);
  return gate;
}

ProgramTurnResult ProgramWork::run_turn(Orchestrator& orch, const ProgramTurn& turn) {
  auto not_run = [](TurnOutcome outcome) { return ProgramTurnResult{std::move(outcome), false}; };
  auto stopped = [&] { return TurnOutcome::stopped(orch.tasks().stop_reason_or_interrupted(turn.task)); };
  std::shared_ptr<AgentProgram> program = programs_ ? programs_(turn.program) : nullptr;
  if (!program) return not_run(TurnOutcome::failed("`agent:" + turn.program + "` names nothing this app can run"));
  if (!engine_) return not_run(TurnOutcome::failed("no action engine"));
  const auto work = work_folder(orch.store().root(), turn.task);
  if (!work) return not_run(TurnOutcome::failed("the task id `" + turn.task + "` cannot name a work folder"));
  auto folder = engine_->project_workspace(turn.scope);
  if (!folder) return not_run(TurnOutcome::retryable(folder.error().message()));

  const std::string key = orch.project_id() + "/" + turn.task;
  bool holds = false;
  {
    std::lock_guard lock(held_mutex_);
    holds = held_.contains(key);
  }
  if (!holds) {
    auto permit = gate_for(*folder)->acquire(turn.cancel ? turn.cancel->stop_token() : std::stop_token{});
    if (!permit) return not_run(stopped());
    std::lock_guard lock(held_mutex_);
    held_.insert_or_assign(key, std::move(*permit));  // an earlier gate of the task gets its permit back
  }

  std::error_code ec;
  const fs::path manifest = *work / kManifest;
  if (!fs::is_regular_file(fs::symlink_status(manifest, ec))) {
    fs::create_directories(*work, ec);
    if (ec) return not_run(TurnOutcome::retryable("could not make the work folder: " + ec.message()));
    auto text = folder_before_write_text(folder_take_before(*folder, *work / kCopies));
    if (!text) return not_run(TurnOutcome::retryable(text.error()));
    if (auto written = write_file_whole(manifest, *text); !written)
      return not_run(TurnOutcome::retryable(written.error().full_text()));
  }

  std::optional<Json> checkpoint;
  if (auto state = store::store_record_get(orch.store(), kWorkerKind, turn.task); state && *state) {
    program->close_run(**state);
    checkpoint = **state;
  }

  std::weak_ptr<Orchestrator> weak = orch.upgrade_self();
  ProgramRunRequest request{.task = turn.task,
                            .agent = turn.agent,
                            .input = turn.input,
                            .model = turn.model,
                            .folder = *folder,
                            .work_folder = *work,
                            .keep_state = {},
                            .usage = {},
                            .stop = turn.cancel ? turn.cancel->stop_token() : std::stop_token{},
                            .checkpoint = std::move(checkpoint),
                            .events = {},
                            .approvals = turn.approvals};
  request.events = [weak, task = turn.task, agent = turn.agent](const runtime::HarnessEvent& event) {
    if (auto held = weak.lock()) record_model_calls(*held, task, agent, event);
  };
  request.keep_state = [weak, task = turn.task](const Json& state) {
    auto held = weak.lock();
    if (!held) return;
    if (auto put = store::store_record_put(held->store(), kWorkerKind, task, held->project_id(), state); !put)
      log::warn(kOrchestratorLog, "could not keep the run's state: " + put.error().full_text(), {{"task", task}});
  };
  request.usage = [weak, task = turn.task, agent = turn.agent](const ProgramUsage& used) {
    if (auto held = weak.lock())
      record_model_calls(*held, task, agent,
                               runtime::HarnessEvent{runtime::event::ModelCall{
                                   .role = "program", .model = used.model, .usage = used.usage, .elapsed_ms = 0,
                                   .first_token_ms = std::nullopt, .retries = 0}});
  };

  const auto start = std::chrono::steady_clock::now();
  auto ran = program->run(std::move(request));
  orch.tasks().add_run_ms(turn.task, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                 std::chrono::steady_clock::now() - start)
                                                                 .count()));
  const bool cancelled = turn.cancel && turn.cancel->is_cancelled();
  if (!ran) return {cancelled ? stopped() : TurnOutcome::retryable(ran.error()), true};
  if (ran->stopped) return {stopped(), true};
  return {TurnOutcome::answered(std::move(ran->result)), true};
}

void ProgramWork::keep_program_output(Orchestrator& orch, std::string_view task_id) {
  const std::string task(task_id);
  std::optional<Semaphore::Guard> gate;  // given back when this returns
  {
    std::lock_guard lock(held_mutex_);
    if (auto it = held_.find(orch.project_id() + "/" + task); it != held_.end()) {
      gate = std::move(it->second);
      held_.erase(it);
    }
  }
  const auto work = work_folder(orch.store().root(), task);
  std::error_code ec;
  if (!work || !fs::is_directory(fs::symlink_status(*work, ec))) return;
  const std::optional<folder::Before> before = read_manifest(*work);

  std::optional<std::string> owner;
  std::optional<std::string> scope;
  std::optional<std::string> program_name;
  if (auto t = orch.tasks().get(task)) {
    owner = t->owner;
    if (auto a = orch.agents().get(*owner)) {
      scope = a->scope;
      program_name = orch.agents().program_of(*owner);
    }
  }
  std::shared_ptr<AgentProgram> program = program_name && programs_ ? programs_(*program_name) : nullptr;
  if (auto state = store::store_record_get(orch.store(), kWorkerKind, task); state && *state && program)
    program->close_run(**state);

  if (!before) {
    log::warn(kOrchestratorLog, "the program's snapshot could not be read; what it changed is not recorded",
              {{"task", task}});
  } else if (scope && engine_) {
    if (auto folder = engine_->project_workspace(*scope)) {
      folder::Changes changes = folder_compare_before(*before, *folder);
      if (!changes.written.empty() || !changes.removed.empty()) {
        std::vector<runtime::ProducedItem> items;
        for (std::size_t i = 0; i < changes.written.size() && i < kProgramFileRecords; ++i) {
          const std::string& path = changes.written[i];
          if (auto bytes = folder_read_file(*folder, path, kProgramFileReadBytes))
            items.push_back({folder_path_name(path), std::move(*bytes), path, std::nullopt, {}, false});
        }
        for (auto& version : changes.before_versions)
          items.push_back({version.name, std::move(version.content), version.path, std::nullopt, {}, true});

        Invocation call =
            Invocation::make(std::string(kProgramFilesAction), RiskTier::mutate, Json{{"task", task}, {"agent", *owner}});
        call.status = InvocationStatus::running;
        auto kept = engine_->keep_produced(*scope, call, std::move(items));
        if (!kept)
          log::warn(kOrchestratorLog, "could not keep what the program wrote: " + kept.error().message(),
                    {{"task", task}});
        else
          call.produced = *kept;
        call.output = Json{{"written", texts(changes.written)},
                           {"removed", texts(changes.removed)},
                           {"no_copy", texts(changes.no_copy)}};
        call.status = InvocationStatus::ok;
        call.finished_at = Timestamp::now();
        if (auto stored = store::store_invocation_put(orch.store(), *scope, call); !stored) {
          log::warn(kOrchestratorLog, "could not record the work: " + stored.error().full_text(), {{"task", task}});
        } else {
          std::vector<runtime::FileBefore> befores;
          for (const auto& id : call.produced) {
            auto artifact = store::store_artifact_get(orch.store(), *scope, id);
            if (!artifact || !*artifact || !(*artifact)->meta.is_object()) continue;
            const Json& meta = (*artifact)->meta;
            if (meta.value("before", false) && meta.contains("path") && meta["path"].is_string() &&
                std::ranges::find(changes.written, meta["path"].get<std::string>()) != changes.written.end())
              befores.push_back({meta["path"].get<std::string>(), id});
          }
          const std::string event_id = "work-" + call.id;
          record_model_calls(orch, task, *owner,
                                  runtime::HarnessEvent{runtime::event::ToolCall{
                                      .id = event_id, .action = std::string(kProgramFilesAction), .input = call.input}});
          runtime::event::ToolResult result;
          result.id = event_id;
          result.action = std::string(kProgramFilesAction);
          result.ok = true;
          result.summary = changes_summary(changes.written.size(), changes.removed.size());
          result.invocation = call.id;
          result.files = changes.written;
          result.before = std::move(befores);
          record_model_calls(orch, task, *owner, runtime::HarnessEvent{std::move(result)});
        }
      }
    }
  }
  (void)store::store_record_delete(orch.store(), kWorkerKind, task);
  fs::remove_all(*work, ec);
}

}  // namespace qiv::orchestrate
