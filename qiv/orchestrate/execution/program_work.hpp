// Work run by an agent program: an outside agent that edits the project
// folder by itself, so its edits never pass the action engine as calls. The
// orchestrator brackets its work.
//
// Start side (run_turn, one turn of the task):
//   - the folder gate: one program per working folder (folders compared
//     component by component). A task takes its folder's one permit at its
//     first program turn and keeps it until its output is kept; a stop of
//     the task while it waits ends the turn without starting the program;
//   - the snapshot: <store root>/work/<task id>/before.json (written through
//     a temporary file, flushed and renamed) with copies under "before";
//     a task that resumes keeps the snapshot of its first turn;
//   - a run state the program kept earlier ("orch_worker", id the task) is
//     handed to close_run, not restored;
//   - the run, with a keep-state callback (writes "orch_worker") and a usage
//     callback (books the usage on the task and its agent, once).
// End side (keep_program_output, once the task has ended): the run state
// closed and deleted, the folder compared with the snapshot, what the
// program wrote and the earlier versions kept as artifacts of one
// `program.files` invocation shown as a tool call and its result, the work
// folder removed and the gate released. When the manifest does not read,
// the run is still closed, its state deleted and its folder removed, with
// one warning. Nothing on the end side fails the task.
//
// A task id that is not one plain path component names no work folder: such
// a task runs no program.
//
//   auto work = std::make_shared<ProgramWork>(engine, programs);
//   TurnOutcome outcome = work->run_turn(orch, turn);      // blocking
//   work->keep_program_output(orch, task);                 // after its end
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/model/client.hpp"
#include "qiv/orchestrate/execution/agent_programs.hpp"
#include "qiv/orchestrate/execution/task_run.hpp"
#include "qiv/runtime/cancel_scope.hpp"

namespace qiv::runtime {
class Approvals;
class Engine;
struct HarnessEvent;
}  // namespace qiv::runtime

namespace qiv::orchestrate {

class Orchestrator;

inline constexpr std::string_view kWorkerKind = "orch_worker";
inline constexpr std::string_view kProgramFilesAction = "program.files";
inline constexpr std::string_view kProgramNoModel = "it runs on its own program, not on a model";
inline constexpr std::size_t kProgramFileRecords = 50;
inline constexpr std::uint64_t kProgramFileReadBytes = 26'214'400;

// What a program reports it used.
struct ProgramUsage {
  std::string model;
  model::Usage usage;
};

// One turn's work for the program.
struct ProgramRunRequest {
  std::string task;
  std::string agent;
  std::string input;                 // the turn's brief
  std::optional<std::string> model;  // what follows "agent:<program>:"
  std::filesystem::path folder;      // the working folder
  std::filesystem::path work_folder;
  std::function<void(const Json& state)> keep_state;
  std::function<void(const ProgramUsage& usage)> usage;
  std::stop_token stop;
  // The run state kept last (the task's "orch_worker"), so that a run cut
  // short by a restart can be taken up again; none for a first run.
  std::optional<Json> checkpoint = std::nullopt;
  // The task's event sink: what the program shows of its work.
  std::function<void(const runtime::HarnessEvent& event)> events = {};
  // The project's approvals, through which the program asks the person.
  std::shared_ptr<runtime::Approvals> approvals = {};
};

struct ProgramRunResult {
  std::string result;
  bool stopped = false;
};

// An outside agent program (no back end is built yet; tests script one).
class AgentProgram {
 public:
  virtual ~AgentProgram() = default;
  // Carries out one turn; blocking. An error carries the program's text.
  [[nodiscard]] virtual std::expected<ProgramRunResult, std::string> run(ProgramRunRequest request) = 0;
  // Closes the run a kept state describes.
  virtual void close_run(const Json& state) = 0;
};

// The program of that name; none when unknown.
using ProgramLookup = std::function<std::shared_ptr<AgentProgram>(std::string_view name)>;

// The model client of an agent that runs on a program: every question is
// answered with the provider error "it runs on its own program, not on a
// model".
class ProgramModel : public model::ModelClient {
 public:
  explicit ProgramModel(std::string program) : program_(std::move(program)) {}
  [[nodiscard]] model::ReplyResult ask(std::string_view system, model::Messages messages, model::Tools tools,
                                       std::stop_token stop) const override;
  std::string label() const override { return "agent:" + program_; }
  std::string spec() const override { return "agent:" + program_; }

 private:
  std::string program_;
};

struct ProgramTurn {
  std::string task;
  std::string agent;
  std::string program;
  std::optional<std::string> model;
  std::string scope;  // the project the turn works in, whose folder the program works in
  std::string input;
  std::shared_ptr<runtime::CancelScope> cancel;
  std::shared_ptr<runtime::Approvals> approvals = {};
};

struct ProgramTurnResult {
  TurnOutcome outcome;
  bool ran = false;  // the program started (and took the turn's input)
};

// What follows "agent:<program>:" in a model text; none without it.
std::optional<std::string> agent_program_model(std::string_view model);

// The agent programs the orchestrator resolves agents' models with, over the
// lookup the program work runs them with, so that both know the same ones.
// An agent bound to a program asks it no model: its binding's client is a
// ProgramModel and opens no lane.
class LookupPrograms final : public AgentPrograms {
 public:
  explicit LookupPrograms(ProgramLookup programs) : programs_(std::move(programs)) {}
  [[nodiscard]] std::expected<bool, std::string> knows(std::string_view name) override;
  [[nodiscard]] std::expected<ModelBinding, OrchError> bind(std::string_view name, std::string_view model) override;

 private:
  const ProgramLookup programs_;
};

class ProgramWork {
 public:
  ProgramWork(std::shared_ptr<runtime::Engine> engine, ProgramLookup programs);

  ProgramTurnResult run_turn(Orchestrator& orch, const ProgramTurn& turn);
  void keep_program_output(Orchestrator& orch, std::string_view task);

  // <store root>/work/<task>; none for an id that is not one plain component.
  static std::optional<std::filesystem::path> work_folder(const std::filesystem::path& store_root,
                                                          std::string_view task);

 private:
  std::shared_ptr<Semaphore> gate_for(const std::filesystem::path& folder);

  const std::shared_ptr<runtime::Engine> engine_;
  const ProgramLookup programs_;
  std::mutex folders_mutex_;
  std::map<std::filesystem::path, std::shared_ptr<Semaphore>> folders_;
  std::mutex held_mutex_;
  std::map<std::string, Semaphore::Guard, std::less<>> held_;  // by "<project>/<task>"
};

}  // namespace qiv::orchestrate
