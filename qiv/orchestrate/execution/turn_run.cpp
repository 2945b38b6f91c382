// One turn of a task: its snapshot, brief and setup, the harness turn loop,
// the closing of its pending work, and the booking of its end.
#include "qiv/orchestrate/execution/booking.hpp"
#include "qiv/orchestrate/execution/turn_bookkeeping.hpp"
#include "qiv/orchestrate/execution/turn_run.hpp"
#include "qiv/orchestrate/execution/turn_setup.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "qiv/core/log.hpp"
#include "qiv/core/text.hpp"
#include "qiv/orchestrate/state/approval_routing.hpp"
#include "qiv/orchestrate/state/model_source.hpp"
#include "qiv/orchestrate/execution/agent_spec_check.hpp"
#include "qiv/orchestrate/execution/step_turn_save.hpp"
#include "qiv/orchestrate/execution/submitted_turn.hpp"
#include "qiv/orchestrate/execution/task_approval_route.hpp"
#include "qiv/orchestrate/execution/task_brief.hpp"
#include "qiv/orchestrate/state/task_store_tx.hpp"
#include "qiv/orchestrate/execution/turn_conversation.hpp"
#include "qiv/orchestrate/execution/turn_rule_sets.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/changes.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/records/stored_runs.hpp"
#include "qiv/orchestrate/records/task_image.hpp"
#include "qiv/orchestrate/records/task_mail.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/state/work.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/orchestrate/state/general_threads.hpp"
#include "qiv/runtime/events/harness_event.hpp"
#include "qiv/runtime/harness/memory.hpp"
#include "qiv/runtime/harness/recall.hpp"
#include "qiv/runtime/harness/turn_plan.hpp"
#include "qiv/runtime/harness/words.hpp"
#include "qiv/runtime/skills/catalogue_reader.hpp"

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
  std::vector<TurnContact> contacts;
  // What the brief tells besides the task: the tasks it runs after, those it
  // delegated, and its board item.
  std::vector<TaskRecord> earlier;
  std::vector<TaskRecord> delegated;
  std::optional<WorkItem> item;
};

std::vector<TaskRecord> task_records(Orchestrator& orch, const std::vector<std::string>& ids) {
  std::vector<TaskRecord> out;
  for (const auto& id : ids) {
    if (auto task = orch.tasks().get(id)) out.push_back(std::move(*task));
  }
  return out;
}

// The reads are separate holds, each whole. A making of the agent that falls
// between them leaves the turn with the newer binding, the one it must use;
// the run token cannot change under it, since only the task's run, which
// runs this turn, rearms it, and a stop that comes in between has already
// cancelled the token the turn reads.
std::optional<Snapshot> take_snapshot(Orchestrator& orch, const TurnRequest& req) {
  auto task = orch.tasks().get(req.task);
  if (!task) return std::nullopt;
  std::optional<AgentRecord> agent;
  std::vector<Mail> for_turn;
  (void)orch.agents().change_if(req.agent, [&](AgentRecord& record) {
    auto split = split_inbox(std::move(record.inbox), turn_mail_scope(*task, record.session), record.session);
    record.inbox = std::move(split.kept);
    for_turn = std::move(split.for_turn);
    agent = record;
    return !for_turn.empty();
  });
  if (!agent) return std::nullopt;
  Snapshot snap{*task,
                *agent,
                req.lane ? req.lane : orch.agents().binding(req.agent),
                orch.agents().program_of(req.agent),
                orch.tasks().run_token(req.task),
                std::move(for_turn),
                turn_contacts(orch, *agent),
                task_records(orch, task->after),
                task_records(orch, task->children),
                std::nullopt};
  if (const auto& item = snap.task.item) snap.item = orch.work().item(*item);
  return snap;
}

// Mail a turn took but never read goes back to the front of the inbox, in
// its order, so a passing fault loses no message.
void put_mail_back(Orchestrator& orch, std::string_view agent, std::vector<Mail> mail) {
  if (mail.empty()) return;
  orch.agents().change(agent, [&mail](AgentRecord& record) {
    record.inbox.insert(record.inbox.begin(), std::make_move_iterator(mail.begin()),
                        std::make_move_iterator(mail.end()));
  });
}

// A resumed task is told what it already did: its recorded calls, and the
// calls of its scope since it started that no task recorded (those its
// interrupted turn made before it could book them). Calls that cannot be
// read end the attempt: a turn not told of them would make them again.
std::expected<std::string, TurnOutcome> brief_of(Orchestrator& orch, const Snapshot& snap, bool resumed) {
  std::vector<std::string> calls;
  if (resumed) {
    calls = task_calls_done(snap.task);
    auto unrecorded = unrecorded_invocations(orch, snap.task.id, snap.task.execution_scope.value_or(snap.agent.scope));
    if (!unrecorded) return std::unexpected(TurnOutcome::failed(unrecorded.error().full_text()));
    for (const auto& call : *unrecorded) {
      if (call.status == InvocationStatus::ok) calls.push_back(call.action);
    }
  }
  return task_brief(BriefInputs{.task = snap.task,
                                .resumed = resumed,
                                .delegated = snap.delegated,
                                .calls_done = calls,
                                .earlier = snap.earlier,
                                .mail = snap.mail,
                                .item = snap.item ? &*snap.item : nullptr});
}

// The task's pictures, loaded again from the turn scope's folder and checked
// against what was sent; nothing is read for a task without any.
std::expected<std::vector<model::MessagePicture>, std::string> turn_pictures(const runtime::Engine& engine,
                                                                             const Snapshot& snap,
                                                                             std::string_view scope) {
  std::vector<model::MessagePicture> out;
  if (snap.task.images.empty()) return out;
  auto folder = engine.project_workspace(scope);
  if (!folder) return std::unexpected(folder.error().message());
  auto loaded = load_task_images(*folder, snap.agent.name + "'s folder", snap.task.images);
  if (!loaded) return std::unexpected(loaded.error().full_text());
  for (auto& image : *loaded) {
    out.push_back(model::MessagePicture{
        std::move(image.media_type),
        std::make_shared<const std::vector<std::uint8_t>>(image.bytes.begin(), image.bytes.end())});
  }
  return out;
}

// What opens the turn in its conversation: nothing for a task that continues
// the conversation, the brief, or in a work conversation the objective (and
// its context when there is one).
std::string first_user_text(const TaskRecord& task, const std::string& brief) {
  if (task.continues) return {};
  if (!task.conversation) return brief;
  if (trim_unicode_whitespace(task.context).empty()) return task.objective;
  return task.objective + "\n\n" + task.context;
}

void warn_unrecorded(std::string_view what, const std::string& task, const RuntimeError& error) {
  log::warn(kOrchestratorLog, std::string(what), {{"task", task}, {"error", error.message()}});
}

// While a step's task takes its turn this runtime executes it: the run's
// gate takes calls only from a task its runtime executes, and the run's
// driver waits for the task until nobody does.
class StepExecutionHold {
 public:
  StepExecutionHold(Orchestrator& orch, std::string task, bool step) : orch_(orch), task_(std::move(task)), held_(step) {
    if (!held_) return;
    orch_.tasks().change(task_, [&](TaskRecord& t) { t.stamp_execution(orch_.owner_id()); });
  }
  StepExecutionHold(const StepExecutionHold&) = delete;
  StepExecutionHold& operator=(const StepExecutionHold&) = delete;
  ~StepExecutionHold() {
    if (!held_) return;
    orch_.tasks().change(task_, [](TaskRecord& t) { t.clear_execution(); });
  }

 private:
  Orchestrator& orch_;
  std::string task_;
  bool held_;
};

StopReason stop_after_turn(Orchestrator& orch, std::string_view task) {
  return orch.tasks().stop_reason_or_interrupted(task);
}

// A step's task acts only under its run's authority and asks the person
// through the run.
struct StepAuthority {
  std::optional<StepTurnGate> gate;
  std::optional<Run> run;
};

std::expected<StepAuthority, TurnOutcome> step_authority(Orchestrator& orch, const TaskTurnConfig& config,
                                                         const Snapshot& snap) {
  StepAuthority out;
  if (!snap.task.run) return out;
  if (snap.program) return std::unexpected(TurnOutcome::failed("this agent program has no verified automation containment contract"));
  // Without its run's gate a step's task must not act at all.
  if (!config.step_gate) return std::unexpected(TurnOutcome::failed(std::string(kRunUnavailable)));
  auto opened = config.step_gate(orch, snap.task);
  if (!opened) return std::unexpected(TurnOutcome::failed(opened.error().full_text()));
  out.gate = std::move(*opened);
  auto read = store_read_run_and_task_tx(orch, *snap.task.run, snap.task.id);
  if (!read) return std::unexpected(TurnOutcome::failed(read.error().full_text()));
  // The run's agents tools work on the task's step: without one the turn
  // would run without them.
  if (!snap.task.execution_step) return std::unexpected(TurnOutcome::failed("the task has no execution step"));
  out.run = std::move(read->first);
  return out;
}

// A task's turn made ready to run on the harness.
struct ReadyTurn {
  StepAuthority step;
  bool submitted = false;
  std::shared_ptr<runtime::CancelScope> child;
  std::string scope;  // the turn scope: the task's execution scope, else the agent's
  runtime::session::OpenSession conversation;
  harness::PromptSet prompts;
  std::string brief;
  std::shared_ptr<harness::SteerQueue> queue = std::make_shared<harness::SteerQueue>();
  harness::TurnPlan plan;
};

// The step limit of a task's turn: its budget's, else the runtime's turn
// width, at most 16 for a scheduled or automation task; planner and
// critic as the agent's spec sets them, else the runtime's defaults.
harness::TurnLimits task_turn_limits(const RuntimeAgentSettings& settings, const Snapshot& snap) {
  harness::TurnLimits limits;
  limits.max_steps = snap.task.budget.max_steps.value_or(
      snap.task.schedule || snap.task.run ? std::min<std::uint64_t>(settings.turn_width, 16) : settings.turn_width);
  limits.context_budget = settings.turn_limit;
  limits.planner = snap.agent.spec.planner.value_or(settings.planner_default);
  limits.critic = snap.agent.spec.critic.value_or(settings.critic_default);
  return limits;
}

// How a turn of the task asks the person, on the model's road and on an
// agent program's: a question on the task beside the host's card, with the
// lasting grants of the project the turn works in, which for a turn given a
// scope of its own is that scope alone and not the agent's project, whose
// grants the host holds. None when the host has no approvals.
std::shared_ptr<runtime::Approvals> task_turn_approvals(Orchestrator& orch, const TaskTurnConfig& config,
                                                        const TurnRequest& req, const TaskRecord& task,
                                                        const std::string& scope) {
  if (!config.approvals) return nullptr;
  const HostGrants grants = task_grant_scope(orch, task) ? HostGrants::session : HostGrants::all;
  auto approvals = std::make_shared<runtime::Approvals>(
      std::make_shared<TaskApprovalRoute>(orch.upgrade_self(), req.agent, req.task, config.approvals, grants));
  approvals->set_route(orch.store_handle(), scope);
  return approvals;
}

// The plan of a task's turn: the binding's fast client for the quick roles
// and its client for the others; the rule sets bound to the task, its
// agent, its project and its groups, chosen for
// its objective and context (no instruction file of the project); the
// skills the agent's spec names, of the project, the home and the program;
// its conversation's transcript and its pictures; the run's authority and
// approvals for a step's task, else a question on the task whose card the
// host's approvals show.
std::expected<harness::TurnPlan, TurnOutcome> task_turn_plan(Orchestrator& orch, const TaskTurnConfig& config,
                                                             const TurnRequest& req, const Snapshot& snap,
                                                             ReadyTurn& ready,
                                                             std::vector<model::MessagePicture> pictures) {
  harness::TurnPlanRequest request;
  request.aux = snap.binding->fast_client();
  request.main = snap.binding->client;
  request.session_id = ready.conversation.record.id;
  request.conversation = &ready.conversation;
  request.pictures = std::move(pictures);
  request.rules = harness::TurnRulesSource{.sets = task_turn_rule_sets(orch, snap.task),
                                           .notes_folder = std::nullopt,
                                           .notes_names = {},
                                           .request = snap.task.objective + "\n" + snap.task.context};
  request.skills = std::make_shared<runtime::skills::CatalogueSkillReader>(
      config.engine, config.skill_folders, snap.agent.spec.skills, runtime::skills::kTurnSkillTokens);
  request.skills_project = ready.scope;
  if (const auto& gate = ready.step.gate) {
    request.authority = gate->authority;
    request.approvals = std::make_shared<runtime::Approvals>(gate->approvals);
  } else {
    request.approvals = task_turn_approvals(orch, config, req, snap.task, ready.scope);
  }
  request.cancel = ready.child;
  request.steering = ready.queue;
  request.execution_mode = task_execution_mode(orch, snap.task, snap.agent, ready.conversation.record);
  request.limits = task_turn_limits(orch.agent_settings(), snap);
  request.tools = task_turn_tools(
      orch, config, TurnToolRequest{snap.task, snap.agent, snap.contacts, ready.step.run ? &*ready.step.run : nullptr},
      ready.scope);
  // memory.suggest and the recall of the project's other chats only for a
  // task given from outside the agents, neither admitted work nor an
  // automation run's; what cannot be read now may be on the next attempt.
  if (!snap.task.submission && !snap.task.run && std::holds_alternative<ExternalOrigin>(snap.task.origin)) {
    auto memory = harness::turn_memory_adapter(config.services.memories, ready.scope,
                                               snap.task.objective + "\n" + snap.task.context);
    if (!memory) return std::unexpected(TurnOutcome::retryable(memory.error().message()));
    request.tools.memory = std::move(*memory);
    if (const auto current = snap.task.thread ? snap.task.thread : snap.agent.session) {
      auto recall = recall_has_other_conversations(orch.store(), ready.scope, *current);
      if (!recall) return std::unexpected(TurnOutcome::retryable(recall.error().full_text()));
      if (*recall) {
        request.tools.after.push_back(
            std::make_shared<harness::ConversationsAdapter>(ready.scope, *current, orch.store_handle()));
      }
    }
  }
  request.tune = config.tune_setup;
  auto plan = harness::turn_plan_make(std::move(request));
  if (!plan) return std::unexpected(TurnOutcome::failed(plan.error().message()));
  return std::move(*plan);
}

// Everything a model turn of the task needs before it starts, or the
// outcome that ends the attempt first.
std::expected<ReadyTurn, TurnOutcome> ready_turn(Orchestrator& orch, const TaskTurnConfig& config,
                                                 const TurnRequest& req, Snapshot& snap, StepAuthority step) {
  using Fail = std::unexpected<TurnOutcome>;
  if (!snap.binding || !snap.binding->client) return Fail(TurnOutcome::retryable("agent " + req.agent + " has no model lane"));
  if (!config.engine) return Fail(TurnOutcome::failed("no action engine"));
  // A step's every action must come back through its run's approvals; the
  // agent's model may have changed to one that acts on its own since the
  // step was admitted, and then the step must not start on it.
  if (step.gate) {
    if (auto routed = check_approval_routing(*snap.binding, {}); !routed)
      return Fail(TurnOutcome::failed(routed.error().full_text()));
  }
  ReadyTurn ready;
  ready.step = std::move(step);
  ready.submitted = snap.task.submission.has_value();
  if (ready.submitted) {
    if (auto fresh = submitted_agent_check(orch, req.agent); !fresh) return Fail(TurnOutcome::failed(fresh.error().full_text()));
  }
  ready.child = snap.scope->child();
  if (snap.scope->is_cancelled()) return Fail(TurnOutcome::stopped(stop_after_turn(orch, req.task)));

  ready.scope = snap.task.execution_scope.value_or(snap.agent.scope);
  if (ready.submitted) {
    auto spec = task_apply_work_submission(orch, snap.task, ready.scope);
    if (!spec) return Fail(TurnOutcome::failed(spec.error().full_text()));
    if (*spec) snap.agent.spec = std::move(**spec);
  }
  if (auto offered = agent_profile_offered(snap.agent.spec, orch.profiles()); !offered)
    return Fail(TurnOutcome::failed(offered.error().full_text()));
  auto pictures = turn_pictures(*config.engine, snap, ready.scope);
  if (!pictures) return Fail(TurnOutcome::failed(std::move(pictures).error()));
  const TurnToolRequest facts{snap.task, snap.agent, snap.contacts};
  ready.prompts = task_turn_prompts(orch, config, facts);
  auto conversation = task_turn_conversation(orch, facts, ready.scope);
  if (!conversation) return Fail(std::move(conversation).error());
  ready.conversation = std::move(*conversation);
  if (ready.submitted) {
    auto fits = submitted_work_context_check(orch.store(), ready.conversation.record, ready.scope, snap.task.item);
    if (!fits) return Fail(TurnOutcome::failed(fits.error().full_text()));
  }
  auto brief = brief_of(orch, snap, req.resuming);
  if (!brief) return Fail(std::move(brief).error());
  ready.brief = std::move(*brief);
  auto plan = task_turn_plan(orch, config, req, snap, ready, std::move(*pictures));
  if (!plan) return Fail(std::move(plan).error());
  ready.plan = std::move(*plan);
  return ready;
}

// The time limit stops the task through its cancel scope.
class TurnWatchdog {
 public:
  TurnWatchdog(Orchestrator& orch, const std::string& task, std::optional<std::uint64_t> secs,
               std::shared_ptr<const Clock> clock) {
    if (!secs) return;
    thread_ = std::jthread([&orch, task, secs = *secs, clock = std::move(clock)](std::stop_token stop) {
      if (clock->sleep_for(std::chrono::seconds(secs), stop)) {
        budget_check_after_turn(orch, task, "time: " + std::to_string(secs) + "s");
      }
    });
  }
  void stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
  }

 private:
  std::jthread thread_;
};

// The task and its agent marked running, the turn's steering queue kept
// with the task, and the start announced; `session`, when given, becomes
// the agent's session.
void announce_start(Orchestrator& orch, const TurnRequest& req, const std::string& model, std::string_view brief,
                    const std::shared_ptr<harness::SteerQueue>& queue, std::optional<std::string> session,
                    const std::optional<RunFacts::Rules>& applied) {
  const std::uint32_t brief_tokens = harness::estimate_tokens(brief);
  auto started = orch.tasks().begin_run(req.task, RunFacts{model, brief_tokens, applied});
  const std::uint32_t attempt = started ? started->attempts : 1;
  orch.tasks().set_steering(req.task, queue);
  orch.agents().task_started(req.agent, req.task, std::move(session));
  orch.agents().recompute_state(req.agent, false);
  orch.events().emit(ev::TaskStarted{req.task, req.agent, attempt, model, brief_tokens});
  if (applied && (!applied->applied.empty() || applied->held_back > 0)) {
    orch.events().emit(ev::RulesApplied{req.task, applied->applied, applied->held_back});
  }
}

void announce_turn_start(Orchestrator& orch, const TurnRequest& req, const Snapshot& snap, const ReadyTurn& ready) {
  std::optional<RunFacts::Rules> applied;
  if (const auto& rules = ready.plan.rules) applied = RunFacts::Rules{rules->applied, rules->held_back};
  // A task of the agent's own conversation makes it the agent's session.
  const bool own_conversation = !snap.task.conversation && !snap.task.thread;
  announce_start(orch, req, snap.binding->model, ready.brief, ready.queue,
                 own_conversation ? std::optional(ready.conversation.record.id) : std::nullopt, applied);
}

// How the turn ended, recorded in its conversation (or as a step's or a
// submission's result), turned into the task's outcome.
TurnOutcome turn_end_outcome(Orchestrator& orch, const TurnRequest& req, ReadyTurn& ready,
                             const std::expected<StartedTurn, RuntimeError>& opening,
                             const harness::TurnResult& result) {
  if (!result) {
    if (opening) {
      if (auto saved =
              session_save_failed_turn(orch.store(), ready.conversation, opening->turn, result.error().message());
          !saved) {
        if (ready.submitted) {
          return TurnOutcome::failed(result.error().message() +
                                     "; the failed turn could not be saved: " + saved.error().message());
        }
        warn_unrecorded("could not record the failed turn", req.task, saved.error());
      }
    }
    auto reason = orch.tasks().stop_reason(req.task);
    if (reason) return TurnOutcome::stopped(*reason);
    if (orch.runtime_stopping()) return TurnOutcome::stopped(StopReason::interrupted());
    return classify_turn_error(result.error());
  }
  const auto& ended = *result;
  if (opening) {
    // A step's result, and a submission's unless interrupted, is kept once
    // as the task's result before its conversation hears of it; an
    // interrupted submission's turn is only written into the conversation.
    const bool step = ready.step.gate.has_value();
    if (step || (ready.submitted && !ended.interrupted)) {
      if (auto kept = automation_step_turn_save(orch, req.task, ready.conversation, opening->turn, ended); !kept) {
        std::string why = std::string(ended.stopped ? "the stopped turn could not be saved: "
                                                    : "the answer is retained but its conversation could not be "
                                                      "saved: ") +
                          kept.error().full_text();
        return step ? TurnOutcome::failed(std::move(why)) : TurnOutcome::failed_with_result(ended.answer, std::move(why));
      }
    } else if (auto saved = session_save_turn_result(orch.store(), ready.conversation, opening->turn, ended); !saved) {
      if (ready.submitted) return TurnOutcome::failed("the interrupted turn could not be saved: " + saved.error().message());
      warn_unrecorded(ended.stopped ? "could not record the stopped turn" : "could not record the turn", req.task,
                      saved.error());
    }
  }
  if (ended.stopped) return TurnOutcome::stopped(stop_after_turn(orch, req.task));
  if (ready.step.gate) {
    if (auto undone = step_turn_left_undone(ended)) return TurnOutcome::failed_with_result(ended.answer, std::move(*undone));
  }
  return TurnOutcome::answered(ended.answer);
}

// The ready turn from its start to its outcome: the harness turn loop under
// the time limit, the closing of its pending work and the booking of its
// time, its artifacts and what was steered in too late.
TurnOutcome run_ready_turn(Orchestrator& orch, const TaskTurnConfig& config, const TurnRequest& req,
                           const Snapshot& snap, ReadyTurn& ready) {
  // From here on the turn owns the mail: it is in the brief.
  const StepExecutionHold hold(orch, req.task, ready.step.gate.has_value());
  announce_turn_start(orch, req, snap, ready);
  TurnWatchdog watchdog(orch, req.task, snap.task.budget.timeout_secs, config.clock);

  std::vector<std::string> picture_paths;
  for (const auto& image : snap.task.images) picture_paths.push_back(image.path);
  auto opening = session_turn_record_build(orch.store(), ready.conversation, first_user_text(snap.task, ready.brief),
                                           std::move(picture_paths));
  if (!opening) {
    if (snap.task.conversation) {
      watchdog.stop();
      std::ignore = ready.child->finish();
      return TurnOutcome::failed("could not record the turn start: " + opening.error().message());
    }
    log::warn(kOrchestratorLog, "could not record the turn start: " + opening.error().message(),
              {{"task", req.task}});
  }

  const auto start = std::chrono::steady_clock::now();
  harness::EventSink sink = [&orch, task = req.task, agent = req.agent](runtime::HarnessEvent event) {
    record_model_calls(orch, task, agent, std::move(event));
  };
  auto ran = harness::run_turn(sink, ready.brief, ready.plan.setup, ready.plan.engine, ready.prompts, ready.scope,
                               config.services);
  watchdog.stop();
  harness::TurnResult result =
      ran ? std::move(*ran) : harness::TurnResult(std::unexpected(RuntimeError::not_allowed("the turn was dropped")));
  if (auto closed = ready.child->finish(); !closed) result = std::unexpected(RuntimeError::io(closed.error().message));
  // A close that keeps failing is retried until it succeeds or the runtime
  // stops; finishing closes again what is left then.
  std::ignore = close_pending_changes(orch, req.task, *ready.child, *config.clock,
                                      config.runtime_stop ? config.runtime_stop->stop_token() : std::stop_token{});

  orch.tasks().book_turn(req.task, start, std::nullopt);
  record_produced_artifacts(orch, req.task, req.agent, ready.scope);
  orch.agents().steering_to_inbox(req.task, req.agent, ready.queue, snap.task.thread);
  return turn_end_outcome(orch, req, ready, opening, result);
}

// One turn of the task: a step's authority, the turn of an agent program,
// or a model turn on the harness. Mail taken for a turn that never starts
// goes back to the inbox.
TurnOutcome task_turn(Orchestrator& orch, const TaskTurnConfig& config, const TurnRequest& req) {
  auto snap = take_snapshot(orch, req);
  if (!snap) return TurnOutcome::failed("no task `" + req.task + "`");
  auto early = [&](TurnOutcome outcome) {
    put_mail_back(orch, req.agent, std::move(snap->mail));
    return outcome;
  };
  auto step = step_authority(orch, config, *snap);
  if (!step) return early(std::move(step).error());
  if (snap->program) {
    if (!config.programs) return early(TurnOutcome::failed("this runtime runs no agent programs"));
    // The program is held to what a model turn is checked for before it
    // starts: the agent's profile still offered, and the pictures sent with
    // the task still there as they were sent. The program is not handed the
    // pictures, but it must not work on a task whose pictures are gone.
    // Submitted work runs on the agent as stored now, in the turn's scope
    // with what its submission brought, and on the spec it was admitted with.
    const bool submitted = snap->task.submission.has_value();
    if (submitted) {
      if (auto fresh = submitted_agent_check(orch, req.agent); !fresh)
        return early(TurnOutcome::failed(fresh.error().full_text()));
    }
    // A task stopped before its program starts is no attempt of it.
    if (snap->scope->is_cancelled()) return early(TurnOutcome::stopped(stop_after_turn(orch, req.task)));
    const std::string scope = snap->task.execution_scope.value_or(snap->agent.scope);
    if (submitted) {
      auto spec = task_apply_work_submission(orch, snap->task, scope);
      if (!spec) return early(TurnOutcome::failed(spec.error().full_text()));
      if (*spec) snap->agent.spec = std::move(**spec);
    }
    if (auto offered = agent_profile_offered(snap->agent.spec, orch.profiles()); !offered)
      return early(TurnOutcome::failed(offered.error().full_text()));
    if (!snap->task.images.empty()) {
      if (!config.engine) return early(TurnOutcome::failed("no action engine"));
      auto pictures = turn_pictures(*config.engine, *snap, scope);
      if (!pictures) return early(TurnOutcome::failed(std::move(pictures).error()));
    }
    auto brief = brief_of(orch, *snap, req.resuming);
    if (!brief) return early(std::move(brief).error());
    ProgramTurn turn{.task = req.task,
                     .agent = req.agent,
                     .program = *snap->program,
                     .model = agent_program_model(snap->agent.spec.model.value_or("")),
                     .scope = scope,
                     .input = std::move(*brief),
                     .cancel = snap->scope,
                     .approvals = task_turn_approvals(orch, config, req, snap->task, scope)};
    // While the program works its task runs as a turn's does: an attempt of
    // this process, announced, held to its time limit, and what is steered
    // to it meanwhile kept for the agent's next turn.
    auto queue = std::make_shared<harness::SteerQueue>();
    announce_start(orch, req, snap->binding ? snap->binding->model : snap->agent.spec.model.value_or(""), turn.input,
                   queue, std::nullopt, std::nullopt);
    TurnWatchdog watchdog(orch, req.task, snap->task.budget.timeout_secs, config.clock);
    auto ran = config.programs->run_turn(orch, turn);
    watchdog.stop();
    orch.agents().steering_to_inbox(req.task, req.agent, queue, snap->task.thread);
    return ran.ran ? std::move(ran.outcome) : early(std::move(ran.outcome));
  }
  auto ready = ready_turn(orch, config, req, *snap, std::move(*step));
  if (!ready) return early(std::move(ready).error());
  return run_ready_turn(orch, config, req, *snap, *ready);
}

}  // namespace

std::optional<std::string> step_turn_left_undone(const harness::TurnOutcome& outcome) {
  if (!outcome.unknown_calls.empty()) {
    std::string names;
    for (const auto& name : outcome.unknown_calls) {
      const std::string quoted = "`" + name + "`";
      if (names.find(quoted) == std::string::npos) names += (names.empty() ? "" : ", ") + quoted;
    }
    return "the step called " + names + ", which it does not have, so that work was not done";
  }
  // Each reason once, in call order.
  std::string why;
  std::set<std::string_view> said;
  for (const auto& call : outcome.undone_calls) {
    if (!said.insert(call.why).second) continue;
    why += (why.empty() ? "" : "; ") + call.why;
  }
  if (!why.empty()) return why;
  return std::nullopt;
}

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
  return [config](Orchestrator& orch, const TurnRequest& req) -> TurnOutcome { return task_turn(orch, *config, req); };
}

}  // namespace qiv::orchestrate
