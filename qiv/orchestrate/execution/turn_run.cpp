// One turn of a task: its snapshot, brief and setup, the harness turn loop,
// the closing of its pending work, and the booking of its end.
#include "qiv/orchestrate/execution/turn_run.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "qiv/core/log.hpp"
#include "qiv/orchestrate/agent_tools/project_tools.hpp"
#include "qiv/orchestrate/records/task_mail.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"

namespace qiv::orchestrate {

namespace {

namespace harness = runtime::harness;

struct Snapshot {
  TaskRecord task;
  AgentRecord agent;
  std::shared_ptr<const ModelBinding> binding;
  std::optional<std::string> program;
  std::shared_ptr<runtime::CancelScope> scope;
  std::vector<Mail> mail;  // taken from the inbox for this turn, in order
};

std::optional<Snapshot> take_snapshot(Orchestrator& orch, const TurnRequest& req) {
  std::optional<AgentCopy> changed;
  std::optional<Snapshot> snap;
  {
    auto s = orch.state();
    auto t = s->tasks.find(req.task);
    auto a = s->agents.find(req.agent);
    if (t == s->tasks.end() || a == s->agents.end()) return std::nullopt;
    auto& agent = a->second;
    auto split = split_inbox(std::move(agent.record.inbox), turn_mail_scope(t->second.record, agent.record.session),
                             agent.record.session);
    agent.record.inbox = std::move(split.kept);
    if (!split.for_turn.empty()) changed = agent.changed();
    snap = Snapshot{t->second.record, agent.record,     agent.binding, agent.program,
                    t->second.cancel_scope, std::move(split.for_turn)};
  }
  if (changed) orch.persist_agent(*changed);
  return snap;
}

// Mail a turn took but never read goes back to the front of the inbox, in
// its order, so a passing fault loses no message.
void put_mail_back(Orchestrator& orch, std::string_view agent, std::vector<Mail> mail) {
  if (mail.empty()) return;
  orch.change_agent(agent, [&mail](AgentRecord& record) {
    record.inbox.insert(record.inbox.begin(), std::make_move_iterator(mail.begin()),
                        std::make_move_iterator(mail.end()));
  });
}

std::string brief_of(const Snapshot& snap) {
  std::string brief = snap.task.objective;
  if (!snap.task.context.empty()) brief += "\n\n" + snap.task.context;
  for (const auto& m : snap.mail) {
    brief += "\n\nMessage from " + m.from + ": " + m.text;
    if (!m.context.empty()) brief += "\n" + m.context;
  }
  return brief;
}

void drain_steering(Orchestrator& orch, const std::string& task, const std::string& agent,
                    const std::optional<std::string>& thread) {
  std::shared_ptr<SteeringInbox> inbox;
  {
    auto s = orch.state();
    if (auto it = s->tasks.find(task); it != s->tasks.end()) inbox = std::move(it->second.steering);
  }
  auto queue = std::dynamic_pointer_cast<harness::SteerQueue>(inbox);
  if (!queue) return;
  for (auto& m : queue->take()) {
    orch.agent_push_inbox(agent, MailParts{"?", std::move(m.text), task, thread, false});
  }
}

StopReason stop_after_turn(Orchestrator& orch, std::string_view task) {
  return orch.task_stop_reason_or_interrupted(task);
}

}  // namespace

TurnOutcome classify_turn_error(const RuntimeError& error) {
  using K = RuntimeErrorKind;
  switch (error.kind) {
    case K::UnknownAction:
    case K::ProjectNotFound:
    case K::OutOfCredit:
    case K::Plugin:
      return TurnOutcome::failed(error.message());
    default:
      return TurnOutcome::retryable(error.message());
  }
}

TurnRunner harness_turn_runner(std::shared_ptr<const TaskTurnConfig> config) {
  return [config](Orchestrator& orch, const TurnRequest& req) -> TurnOutcome {
    auto snap = take_snapshot(orch, req);
    if (!snap) return TurnOutcome::failed("no task `" + req.task + "`");
    auto early = [&](TurnOutcome outcome) {
      put_mail_back(orch, req.agent, std::move(snap->mail));
      return outcome;
    };
    if (snap->task.run) return early(TurnOutcome::failed("the turn of an automation step is not built yet"));
    if (snap->program) return early(TurnOutcome::failed("the turn of an agent program is not built yet"));
    if (!snap->binding || !snap->binding->client) {
      return early(TurnOutcome::retryable("agent " + req.agent + " has no model lane"));
    }
    if (!config->engine) return early(TurnOutcome::failed("no action engine"));
    auto child = snap->scope->child();
    if (snap->scope->is_cancelled()) return early(TurnOutcome::stopped(stop_after_turn(orch, req.task)));

    const std::string brief = brief_of(*snap);
    auto queue = std::make_shared<harness::SteerQueue>();
    auto setup = harness::HarnessSetup::make(snap->binding->client, snap->binding->client)
                     .with_cancel_handle(child)
                     .with_steering_queue(queue);
    setup.max_steps = snap->task.budget.max_steps.value_or(
        snap->task.schedule || snap->task.run ? std::min<std::uint64_t>(config->default_max_steps, 16)
                                              : config->default_max_steps);
    if (config->tune_setup) config->tune_setup(setup);

    // From here on the turn owns the mail: it is in the brief.
    const auto brief_tokens = static_cast<std::uint32_t>(std::min<std::size_t>(brief.size() / 4, UINT32_MAX));
    auto started = orch.task_begin_run(req.task, RunFacts{snap->binding->model, brief_tokens, std::nullopt});
    const std::uint32_t attempt = started ? started->attempts : 1;
    {
      auto s = orch.state();
      if (auto it = s->tasks.find(req.task); it != s->tasks.end()) it->second.steering = queue;
    }
    orch.agent_task_started(req.agent, req.task, std::nullopt);
    orch.agent_state_recompute(req.agent, false);
    orch.emit_event(ev::TaskStarted{req.task, req.agent, attempt, snap->binding->model, brief_tokens});

    // The time limit stops the task through its cancel scope.
    std::jthread watchdog;
    if (auto secs = snap->task.budget.timeout_secs) {
      watchdog = std::jthread([&orch, task = req.task, secs = *secs, clock = config->clock](std::stop_token stop) {
        if (clock->sleep_for(std::chrono::seconds(secs), stop)) {
          orch.budget_check_after_turn(task, "time: " + std::to_string(secs) + "s");
        }
      });
    }

    const auto start = std::chrono::steady_clock::now();
    harness::EventSink sink = [&orch, task = req.task, agent = req.agent](runtime::HarnessEvent event) {
      orch.record_model_calls(task, agent, std::move(event));
    };
    const std::string turn_scope = snap->task.execution_scope.value_or(snap->agent.scope);
    auto engine = engine_with_agent_tools(orch, *config->engine, turn_scope, req.agent, req.task);
    auto ran = harness::run_turn(sink, brief, setup, engine, config->prompts, turn_scope, config->services);
    if (watchdog.joinable()) {
      watchdog.request_stop();
      watchdog.join();
    }
    std::optional<harness::TurnResult> result = std::move(ran);
    if (!result) result = harness::TurnResult(std::unexpected(RuntimeError::not_allowed("the turn was dropped")));
    if (auto closed = child->finish(); !closed) {
      *result = std::unexpected(RuntimeError::io(closed.error().message));
    }
    // A close that keeps failing is retried until it succeeds or the runtime
    // stops; finishing closes again what is left then.
    std::ignore = close_pending_changes(orch, req.task, *child, *config->clock,
                             config->runtime_stop ? config->runtime_stop->stop_token() : std::stop_token{});

    orch.task_book_turn(req.task, start, std::nullopt);
    drain_steering(orch, req.task, req.agent, snap->task.thread);

    if (!*result) {
      auto reason = orch.task_stop_reason(req.task);
      if (reason) return TurnOutcome::stopped(*reason);
      if (orch.runtime_stopping()) return TurnOutcome::stopped(StopReason::interrupted());
      return classify_turn_error(result->error());
    }
    if ((*result)->stopped) return TurnOutcome::stopped(stop_after_turn(orch, req.task));
    return TurnOutcome::answered((*result)->answer);
  };
}

}  // namespace qiv::orchestrate
