/*
 * Turns a program's name into an object the orchestrator can run. The lookup opens the name in the
 * table and wraps the outcome: a worker, or the reason there is none, which the run then returns
 * as its error. A worker's run translates the orchestrator's request for the worker, waits for the
 * turn to end and translates the result back. Closing a leftover run uses neither worker nor
 * reason, just the state that run kept.
 */
#include "app/agent_programs.hpp"

#include <stop_token>
#include <variant>

#include "qiv/acp/acp_worker.hpp"
#include "qiv/acp/programs.hpp"
#include "qiv/runtime/events/harness_event.hpp"

namespace qiv::app {
namespace {

// A program the table knows but cannot open here: its run says why.
class UnopenedProgram final : public orchestrate::AgentProgram {
 public:
  explicit UnopenedProgram(std::string why) : why_(std::move(why)) {}
  [[nodiscard]] std::expected<orchestrate::ProgramRunResult, std::string> run(orchestrate::ProgramRunRequest) override {
    return std::unexpected(why_);
  }
  // Works from the kept state alone, so a run left over from earlier can be closed even though the
  // program cannot be opened now.
  void close_run(const Json& state) override { acp::acp_close_leftover(state); }

 private:
  std::string why_;
};

}  // namespace

orchestrate::ProgramLookup agent_program_lookup(std::shared_ptr<const acp::AgentProgramTable> table,
                                                bool changes_without_asking) {
  return [table, changes_without_asking](std::string_view name) -> std::shared_ptr<orchestrate::AgentProgram> {
    if (!table) return nullptr;
    auto opened = table->open(name);
    if (auto* worker = std::get_if<std::shared_ptr<acp::AcpWorker>>(&opened)) {
      return std::make_shared<WorkerProgram>(std::move(*worker), changes_without_asking);
    }
    if (auto* why = std::get_if<std::string>(&opened)) return std::make_shared<UnopenedProgram>(std::move(*why));
    return nullptr;
  };
}

std::expected<orchestrate::ProgramRunResult, std::string> WorkerProgram::run(orchestrate::ProgramRunRequest request) {
  auto cancel = runtime::CancelScope::make();
  // Must stay alive across the await below, since its destructor unregisters the callback. If the
  // stop was requested before this line, the constructor cancels the scope at once.
  std::stop_callback stop(request.stop, [cancel] { cancel->cancel(); });
  auto usage = request.usage;
  auto events = request.events;
  acp::WorkerRequest work{
      .checkpoint = std::move(request.checkpoint),
      .prompt = std::move(request.input),
      .folder = std::move(request.folder),
      .cancel = cancel,
      .on_checkpoint = std::move(request.keep_state),
      // The usage is booked once, through the usage callback; the rest is
      // the task's to show.
      .events =
          [usage, events](const runtime::HarnessEvent& event) {
            // Without a usage callback a model call is dropped here; it does not fall through to
            // events.
            if (const auto* call = std::get_if<runtime::event::ModelCall>(&event)) {
              if (usage) usage(orchestrate::ProgramUsage{.model = call->model, .usage = call->usage});
            } else if (events) {
              events(event);
            }
          },
      .model = std::move(request.model),
      .approvals = std::move(request.approvals),
      .changes_without_asking = static_cast<std::uint8_t>(changes_without_asking_ ? 1 : 0),
  };
  auto result = worker_->start(std::move(work)).await();
  if (!result) return std::unexpected(std::move(result.error()));
  // A cancelled turn is a result and not an error: stopped is set and the text goes along with it.
  return orchestrate::ProgramRunResult{.result = std::move(result->text), .stopped = result->cancelled};
}

void WorkerProgram::close_run(const Json& state) { acp::acp_close_leftover(state); }

}  // namespace qiv::app
