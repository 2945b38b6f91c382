// One turn of a task: its snapshot, brief and setup, the harness turn loop,
// the closing of its pending work, and the booking of its end.
#include "qiv/orchestrate/execution/turn_run.hpp"
#include "qiv/orchestrate/execution/turn_setup.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "qiv/core/log.hpp"
#include "qiv/core/text.hpp"
#include "qiv/orchestrate/automation/execution_guard.hpp"
#include "qiv/orchestrate/automation/run_approvals.hpp"
#include "qiv/orchestrate/execution/model_source.hpp"
#include "qiv/orchestrate/execution/step_turn_save.hpp"
#include "qiv/orchestrate/execution/submitted_turn.hpp"
#include "qiv/orchestrate/execution/task_approval_route.hpp"
#include "qiv/orchestrate/execution/task_brief.hpp"
#include "qiv/orchestrate/execution/task_store_tx.hpp"
#include "qiv/orchestrate/execution/turn_conversation.hpp"
#include "qiv/orchestrate/execution/turn_rule_sets.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/changes.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/records/task_image.hpp"
#include "qiv/orchestrate/records/task_mail.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/runtime/engine/turn_rules.hpp"
#include "qiv/runtime/events/harness_event.hpp"
#include "qiv/runtime/harness/transcript.hpp"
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

std::vector<TaskRecord> task_records(const OrchestratorState& s, const std::vector<std::string>& ids) {
  std::vector<TaskRecord> out;
  for (const auto& id : ids) {
    if (auto it = s.tasks.find(id); it != s.tasks.end()) out.push_back(it->second.record);
  }
  return out;
}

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
    snap = Snapshot{t->second.record,      agent.record,           agent.binding,           agent.program,
                    t->second.cancel_scope, std::move(split.for_turn), turn_contacts(*s, agent.record),
                    task_records(*s, t->second.record.after), task_records(*s, t->second.record.children),
                    std::nullopt};
    if (const auto& item = snap->task.item) {
      if (auto w = s->works.find(*item); w != s->works.end()) snap->item = w->second;
    }
  }
  if (changed) orch.persist_agent(*changed);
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
// interrupted turn made before it could book them).
std::string brief_of(Orchestrator& orch, const Snapshot& snap, bool resumed) {
  std::vector<std::string> calls;
  if (resumed) {
    calls = task_calls_done(snap.task);
    for (const auto& call :
         orch.unrecorded_invocations(snap.task.id, snap.task.execution_scope.value_or(snap.agent.scope))) {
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
    // A step's task acts only under its run's authority and asks the person
    // through the run.
    std::optional<AutomationTaskGate> gate;
    std::optional<Run> run;
    if (snap->task.run) {
      if (snap->program) return early(TurnOutcome::failed("this agent program has no verified automation containment contract"));
      auto opened = automation_task_gate(orch, snap->task);
      if (!opened) return early(TurnOutcome::failed(opened.error().full_text()));
      gate = std::move(*opened);
      auto read = store_read_run_tx(orch, *snap->task.run);
      if (!read) return early(TurnOutcome::failed(read.error().full_text()));
      run = std::move(*read);
    }
    if (snap->program) {
      if (!config->programs) return early(TurnOutcome::failed("this runtime runs no agent programs"));
      ProgramTurn turn{.task = req.task,
                       .agent = req.agent,
                       .program = *snap->program,
                       .model = agent_program_model(snap->agent.spec.model.value_or("")),
                       .scope = snap->agent.scope,
                       .input = brief_of(orch, *snap, req.resuming),
                       .cancel = snap->scope};
      auto ran = config->programs->run_turn(orch, turn);
      return ran.ran ? std::move(ran.outcome) : early(std::move(ran.outcome));
    }
    if (!snap->binding || !snap->binding->client) {
      return early(TurnOutcome::retryable("agent " + req.agent + " has no model lane"));
    }
    if (!config->engine) return early(TurnOutcome::failed("no action engine"));
    const bool submitted = snap->task.submission.has_value();
    if (submitted) {
      if (auto fresh = submitted_agent_check(orch, req.agent); !fresh) {
        return early(TurnOutcome::failed(fresh.error().full_text()));
      }
    }
    auto child = snap->scope->child();
    if (snap->scope->is_cancelled()) return early(TurnOutcome::stopped(stop_after_turn(orch, req.task)));

    const std::string turn_scope = snap->task.execution_scope.value_or(snap->agent.scope);
    if (submitted) {
      auto spec = task_apply_work_submission(orch, snap->task, turn_scope);
      if (!spec) return early(TurnOutcome::failed(spec.error().full_text()));
      if (*spec) snap->agent.spec = std::move(**spec);
    }
    auto pictures = turn_pictures(*config->engine, *snap, turn_scope);
    if (!pictures) return early(TurnOutcome::failed(std::move(pictures).error()));
    // The rule sets bound to the task, its agent, its project and its groups:
    // the rules that fit the request go into the turn, all of them into its
    // rules tools.
    auto rules = runtime::turn_rules_build(task_turn_rule_sets(orch, snap->task), std::nullopt,
                                           snap->task.objective + "\n" + snap->task.context, {});
    // The skills the agent's spec names, of the project, the home and the
    // program; an agent that names none gets neither listing nor tools.
    std::optional<harness::TurnSkills> skills;
    if (!snap->agent.spec.skills.empty()) {
      namespace skill = runtime::skills;
      const auto folders = skill::skill_folders_for_project(*config->engine, turn_scope, config->skill_folders);
      skills = skill::turn_skills_of(skill::agent_skills_choose(skill::skill_catalogue_load(folders), snap->agent.spec.skills),
                                     skill::kTurnSkillTokens);
    }
    const TurnToolRequest facts{snap->task, snap->agent, snap->contacts};
    auto engine = task_turn_engine(orch, *config, facts, turn_scope, rules.tools, skills ? skills->adapter : nullptr,
                                   run ? &*run : nullptr);
    const auto prompts = task_turn_prompts(orch, *config, facts);
    auto conversation = task_turn_conversation(orch, facts, turn_scope);
    if (!conversation) return early(std::move(conversation).error());
    if (submitted) {
      auto fits = submitted_work_context_check(orch.store(), conversation->record, turn_scope, snap->task.item);
      if (!fits) return early(TurnOutcome::failed(fits.error().full_text()));
    }

    const std::string brief = brief_of(orch, *snap, req.resuming);
    auto queue = std::make_shared<harness::SteerQueue>();
    auto setup = harness::HarnessSetup::make(snap->binding->client, snap->binding->client)
                     .with_pictures(std::move(*pictures))
                     .with_cancel_handle(child)
                     .with_steering_queue(queue);
    if (gate) {
      setup = std::move(setup)
                  .with_authority_guard(std::make_shared<ExecutionGuard>(gate->authority))
                  .with_approval_route(std::make_shared<runtime::Approvals>(gate->approvals));
    } else if (config->approvals) {
      // The turn asks through a question on its task; the host's approvals
      // keep the grants and show the card beside it.
      auto route = std::make_shared<TaskApprovalRoute>(orch.upgrade_self(), req.agent, req.task, config->approvals);
      setup = std::move(setup).with_approval_route(std::make_shared<runtime::Approvals>(std::move(route)));
    }
    setup = std::move(setup).with_session_id(conversation->record.id);
    if (auto earlier = harness::conversation_transcript(*conversation)) {
      setup = std::move(setup).with_conversation(std::move(*earlier));
    }
    std::optional<RunFacts::Rules> applied;
    if (rules.block) {
      applied = RunFacts::Rules{rules.block->applied, rules.block->held_back};
      setup = std::move(setup).with_rules(std::move(*rules.block));
    }
    if (skills) setup = std::move(setup).with_skills(std::move(skills->text));
    const RuntimeAgentSettings& runtime_settings = orch.agent_settings();
    setup.max_steps = snap->task.budget.max_steps.value_or(
        snap->task.schedule || snap->task.run ? std::min<std::uint64_t>(runtime_settings.turn_width, 16)
                                              : runtime_settings.turn_width);
    setup.planner = snap->agent.spec.planner.value_or(runtime_settings.planner_default);
    setup.critic = snap->agent.spec.critic.value_or(runtime_settings.critic_default);
    if (runtime_settings.turn_limit) setup.context_budget_override = runtime_settings.turn_limit;
    if (config->tune_setup) config->tune_setup(setup);

    // From here on the turn owns the mail: it is in the brief.
    const StepExecutionHold hold(orch, req.task, gate.has_value());
    const auto brief_tokens = static_cast<std::uint32_t>(std::min<std::size_t>(brief.size() / 4, UINT32_MAX));
    auto started = orch.tasks().begin_run(req.task, RunFacts{snap->binding->model, brief_tokens, applied});
    const std::uint32_t attempt = started ? started->attempts : 1;
    {
      auto s = orch.state();
      if (auto it = s->tasks.find(req.task); it != s->tasks.end()) it->second.steering = queue;
    }
    // A task of the agent's own conversation makes it the agent's session.
    const bool own_conversation = !snap->task.conversation && !snap->task.thread;
    orch.agents().task_started(req.agent, req.task,
                            own_conversation ? std::optional(conversation->record.id) : std::nullopt);
    orch.agent_state_recompute(req.agent, false);
    orch.emit_event(ev::TaskStarted{req.task, req.agent, attempt, snap->binding->model, brief_tokens});
    if (applied && (!applied->applied.empty() || applied->held_back > 0)) {
      orch.emit_event(ev::RulesApplied{req.task, applied->applied, applied->held_back});
    }

    // The time limit stops the task through its cancel scope.
    std::jthread watchdog;
    if (auto secs = snap->task.budget.timeout_secs) {
      watchdog = std::jthread([&orch, task = req.task, secs = *secs, clock = config->clock](std::stop_token stop) {
        if (clock->sleep_for(std::chrono::seconds(secs), stop)) {
          orch.budget_check_after_turn(task, "time: " + std::to_string(secs) + "s");
        }
      });
    }

    std::vector<std::string> picture_paths;
    for (const auto& image : snap->task.images) picture_paths.push_back(image.path);
    auto opening = session_turn_record_build(orch.store(), *conversation, first_user_text(snap->task, brief),
                                             std::move(picture_paths));
    if (!opening) {
      if (snap->task.conversation) {
        if (watchdog.joinable()) {
          watchdog.request_stop();
          watchdog.join();
        }
        std::ignore = child->finish();
        return TurnOutcome::failed("could not record the turn start: " + opening.error().message());
      }
      log::warn(kOrchestratorLog, "could not record the turn start: " + opening.error().message(),
                {{"task", req.task}});
    }

    const auto start = std::chrono::steady_clock::now();
    harness::EventSink sink = [&orch, task = req.task, agent = req.agent](runtime::HarnessEvent event) {
      orch.record_model_calls(task, agent, std::move(event));
    };
    auto ran = harness::run_turn(sink, brief, setup, engine, prompts, turn_scope, config->services);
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

    orch.tasks().book_turn(req.task, start, std::nullopt);
    orch.record_produced_artifacts(req.task, req.agent, turn_scope);
    orch.steering_to_inbox(req.task, req.agent, queue, snap->task.thread);

    if (!*result) {
      if (opening) {
        if (auto saved = session_save_failed_turn(orch.store(), *conversation, *opening, result->error().message());
            !saved) {
          if (submitted) {
            return TurnOutcome::failed(result->error().message() +
                                       "; the failed turn could not be saved: " + saved.error().message());
          }
          warn_unrecorded("could not record the failed turn", req.task, saved.error());
        }
      }
      auto reason = orch.tasks().stop_reason(req.task);
      if (reason) return TurnOutcome::stopped(*reason);
      if (orch.runtime_stopping()) return TurnOutcome::stopped(StopReason::interrupted());
      return classify_turn_error(result->error());
    }
    if (opening) {
      const auto& ended = **result;
      // A step's result, and a submission's unless interrupted, is kept once
      // as the task's result before its conversation hears of it; an
      // interrupted submission's turn is only written into the conversation.
      if (gate || (submitted && !ended.interrupted)) {
        if (auto kept = automation_step_turn_save(orch, req.task, *conversation, *opening, ended); !kept) {
          std::string why = std::string(ended.stopped ? "the stopped turn could not be saved: "
                                                      : "the answer is retained but its conversation could not be "
                                                        "saved: ") +
                            kept.error().full_text();
          return gate ? TurnOutcome::failed(std::move(why))
                      : TurnOutcome::failed_with_result(ended.answer, std::move(why));
        }
      } else if (auto saved = session_save_turn_result(orch.store(), *conversation, *opening, ended); !saved) {
        if (submitted) return TurnOutcome::failed("the interrupted turn could not be saved: " + saved.error().message());
        warn_unrecorded(ended.stopped ? "could not record the stopped turn" : "could not record the turn", req.task,
                        saved.error());
      }
    }
    if ((*result)->stopped) return TurnOutcome::stopped(stop_after_turn(orch, req.task));
    return TurnOutcome::answered((*result)->answer);
  };
}

}  // namespace qiv::orchestrate
