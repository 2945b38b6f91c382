#include "qiv/interact/turn/general_turn.hpp"

#include <optional>
#include <utility>

#include "qiv/core/log.hpp"
#include "qiv/core/process_identity.hpp"
#include "qiv/core/text.hpp"
#include "qiv/interact/interaction/mode_tool.hpp"
#include "qiv/interact/turn/conversation_updates.hpp"
#include "qiv/interact/interaction/trace_lines.hpp"
#include "qiv/interact/turn/trace_recorder.hpp"
#include "qiv/orchestrate/execution/turn_conversation.hpp"
#include "qiv/orchestrate/records/general_work.hpp"
#include "qiv/interact/interaction/error.hpp"
#include "qiv/orchestrate/records/rule_bindings.hpp"
#include "qiv/runtime/engine/adapter.hpp"
#include "qiv/runtime/engine/turn_rules.hpp"
#include "qiv/runtime/engine/workspace.hpp"
#include "qiv/runtime/harness/memory.hpp"
#include "qiv/runtime/harness/recall.hpp"
#include "qiv/runtime/harness/transcript.hpp"
#include "qiv/runtime/harness/turn_context.hpp"
#include "qiv/runtime/harness/turn_plan.hpp"
#include "qiv/runtime/harness/turn_task_text.hpp"
#include "qiv/runtime/harness/unfinished_work.hpp"
#include "qiv/runtime/harness/words.hpp"
#include "qiv/runtime/plugins/engine_plugins.hpp"
#include "qiv/runtime/skills/catalogue_reader.hpp"
#include "qiv/sdk/turn_preparation.hpp"
#include "qiv/store/commit_group.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/session_txns.hpp"

namespace qiv::interact {

namespace harness = runtime::harness;

namespace {

constexpr std::string_view kNoModelText = "no model configured: set .provider(), .router(), or the QIV_PROVIDER env var";

// The stored conversation must still be the one in memory: same project,
// same execution scope. It then takes the stored work binding.
std::expected<void, RuntimeError> refresh_work_context(GeneralConversation& c) {
  auto stored = QIV_TRY(c.openings ? c.openings->stored(*c.store, c.record().id)
                                   : runtime::session::session_record_get(*c.store, c.record().id));
  if (!stored) return std::unexpected(RuntimeError::not_allowed("the conversation was deleted"));
  if (stored->project != c.record().project || stored->execution_scope != c.record().execution_scope)
    return std::unexpected(RuntimeError::not_allowed("the conversation's work context changed"));
  c.record().work_item = stored->work_item;
  c.record().execution_scope = stored->execution_scope;
  return {};
}

// The project's standing instructions for `request`: the rule sets bound
// to the project and its own instruction file (the runtime's names for it,
// else AGENTS.md). A failed read of the bindings is logged and leaves the
// turn the project's file alone.
harness::TurnRulesSource chat_rules(const GeneralConversation& c, const GeneralTurnDeps& deps,
                                    std::string_view request) {
  const std::string& project = c.record().project;
  harness::TurnRulesSource rules;
  const std::vector<orchestrate::RuleScope> scopes{orchestrate::ProjectRuleScope{project}};
  if (auto bound = orchestrate::ruleset_load_for_run(*c.store, scopes)) {
    rules.sets = std::move(*bound);
  } else {
    log::warn(kInteractionLog, "could not read the project's rule sets: " + bound.error().full_text(),
              {{"project", project}});
  }
  if (auto found = runtime::project_workspace(*c.store, project)) rules.notes_folder = std::move(*found);
  rules.notes_names = deps.runtime && !deps.runtime->instruction_files.empty() ? deps.runtime->instruction_files
                                                                              : runtime::default_project_notes_names();
  rules.request = std::string(request);
  return rules;
}

// The skills the turn reads: the caller's, else those of the project, the
// home and the program that the runtime's skill list names.
std::shared_ptr<const harness::SkillReader> chat_skills(const GeneralTurnDeps& deps) {
  if (deps.skills || !deps.runtime) return deps.skills;
  return std::make_shared<runtime::skills::CatalogueSkillReader>(
      deps.engine, deps.runtime->skill_folders, deps.runtime->skill_patterns, runtime::skills::kTurnSkillTokens);
}

// The Turn that stands for the running turn in the store until it is saved.
Turn started_turn(const GeneralConversation& c, const std::string& message) {
  Turn turn = Turn::make(c.record().turn_count, message);
  turn.pid = current_process_id();
  turn.pid_start = current_process_start();
  turn.goal = c.running.goal;
  turn.images = c.running.pictures;
  turn.execution_mode = c.running.mode.value_or(c.record().execution_mode);
  return turn;
}

struct TurnInputs {
  std::string message;
  std::optional<Focus> focus;
  runtime::AdapterList own_adapters;
  // The caller has just reloaded the work context and nothing ran since
  // that could change it.
  bool work_context_fresh = false;
};

// What a turn runs with, prepared the same way for the turn and for the
// preview of its first request.
struct PreparedTurn {
  std::string project;       // the work context
  std::string text;          // the resumed goal's lines, or the message
  std::optional<Goal> goal;  // the resumed goal
  std::shared_ptr<runtime::Engine> engine;
  harness::HarnessSetup setup;
  harness::PromptSet prompts;  // the caller's, with the turn's handlers and context provider
  std::optional<std::string> transcript;  // the conversation's, alone
};

enum class Preparing { turn, preview };

// From the reload to the finished setup. Only a turn brings the message's
// files into the work context; only a turn's control gives the handles.
std::expected<PreparedTurn, TurnError> prepare_turn(const TurnInputs& in, GeneralConversation& c,
                                                   const GeneralTurnDeps& deps, Preparing preparing,
                                                   TurnControl* control) {
  auto runtime_error = [](RuntimeError e) { return std::unexpected(TurnError::from_runtime(std::move(e))); };
  if (!in.work_context_fresh)
    if (auto r = refresh_work_context(c); !r) return runtime_error(r.error());
  auto work = runtime::session::session_work_context(*c.store, c.record());
  if (!work) return runtime_error(work.error());
  if (preparing == Preparing::turn)
    if (auto r = conversation_bring_attachments(c, in.message); !r) return runtime_error(r.error());
  if (!c.models.fast || !c.models.strong) return std::unexpected(TurnError::no_model());

  auto unfinished = harness::unfinished_work(*c.store, c.session);
  if (!unfinished) return runtime_error(unfinished.error());
  std::optional<harness::UnfinishedWork>& recall = *unfinished;
  if (recall) harness::goal_add_follow_up(recall->goal, in.message);
  std::string text = recall ? harness::text_with_lines(recall->goal) : in.message;

  // The turn's built-in tools: recall of the project's other chats.
  runtime::AdapterList adapters = in.own_adapters;
  auto recall_applies = harness::conversation_recall_applies(*c.store, c.record());
  if (!recall_applies) return runtime_error(recall_applies.error());
  if (*recall_applies)
    adapters.push_back(std::make_shared<harness::ConversationsAdapter>(c.record().project, c.record().id, c.store));
  if (auto r = conversation_load_new_posts(c); !r) return runtime_error(r.error());

  harness::TurnPlanRequest request;
  request.aux = c.models.fast;
  request.main = c.models.strong;
  request.env = deps.env;
  request.session_id = c.record().id;
  request.conversation = &c.session;
  request.rules = chat_rules(c, deps, in.message);
  request.skills = chat_skills(deps);
  request.skills_project = c.record().project;
  request.approvals = deps.approvals;
  if (recall) {
    request.unfinished = recall->goal;
    request.earlier_done = recall->calls;
    request.earlier_open = harness::uncertain_calls(*recall);
    request.note = [&recall, &work](const runtime::Engine& engine, const harness::HarnessSetup& setup) {
      return harness::interrupted_turn_note(*recall, engine.adapters_for_project(*work),
                                            harness::context_budget_tokens(setup));
    };
  }
  if (control) {
    request.pictures = control->pictures;
    request.cancel = control->cancel;
    request.steering = control->steer;
  }
  if (in.focus && !focus_context_is_empty(*in.focus)) request.focus = in.focus;
  request.execution_mode = c.record().execution_mode;
  if (deps.runtime) request.limits = sdk::turn_limits(*deps.runtime);
  request.tools.base = deps.engine;
  request.tools.scope = *work;
  request.tools.before = std::move(adapters);
  // The runtime's turn tools join last, each with its presenter, and the
  // turn's context provider the runtime's and theirs.
  const std::string owner = runtime::chat_turn_tool_owner(c.record().id);
  std::optional<sdk::AppliedItems> applied;
  if (deps.runtime) {
    request.tools.finish = [&](std::shared_ptr<runtime::Engine> engine) {
      applied.emplace(sdk::apply_turn_items(*deps.runtime, std::move(engine),
                                            sdk::turn_tool_items(*deps.runtime, {}, c.models.strong, owner)));
      return applied->engine;
    };
  }
  request.tools.settings = [key = orchestrate::general_turn_work_key(c.record().id, c.record().turn_count)](
                               runtime::EngineSettings& settings) { settings.work = key; };
  // memory.suggest when the message asks to remember or the project keeps
  // memories.
  auto memory = harness::turn_memory_adapter(deps.services.memories, *work, text);
  if (!memory) return runtime_error(std::move(memory).error());
  request.tools.memory = std::move(*memory);
  request.tune = deps.tune_setup;
  auto plan = harness::turn_plan_make(std::move(request));
  if (!plan) return runtime_error(std::move(plan).error());
  harness::PromptSet prompts = deps.prompts;
  // The mode tool every General turn carries (own_adapters) comes with its
  // reply hook.
  prompts.reply_hooks.push_back(mode_reply);
  if (applied) {
    sdk::turn_context_provider(*deps.runtime, applied->config, owner);
    sdk::turn_prompts_apply(applied->config.get(), prompts);
  }
  std::optional<Goal> goal;
  if (recall) goal = std::move(recall->goal);
  return PreparedTurn{.project = std::move(*work), .text = std::move(text), .goal = std::move(goal),
                      .engine = std::move(plan->engine), .setup = std::move(plan->setup),
                      .prompts = std::move(prompts), .transcript = std::move(plan->transcript)};
}

// The tools every General turn carries besides the runtime's: the caller's
// and mode.set over the given slot.
runtime::AdapterList own_adapters(const GeneralTurnDeps& deps, std::shared_ptr<ModeSlot> mode, ExecutionMode current) {
  runtime::AdapterList own = deps.turn_adapters;
  own.push_back(std::make_shared<ModeTool>(std::move(mode), current));
  return own;
}

// Step T: the turn proper, from the reload to the saved answer. `closing`
// is opened when the harness begins its closing records, which then share
// one commit with the saved turn and its trace: the caller commits it once
// the trace is saved.
GeneralTurnOutcome run_turn_proper(const TurnInputs& in, GeneralConversation& c, TurnControl& control,
                                   const GeneralTurnDeps& deps, TurnTraceRecorder& recorder,
                                   const harness::EventSink& forward, std::optional<store::CommitGroup>& closing) {
  auto runtime_error = [](RuntimeError e) { return std::unexpected(TurnError::from_runtime(std::move(e))); };
  auto prepared = prepare_turn(in, c, deps, Preparing::turn, &control);
  if (!prepared) return std::unexpected(std::move(prepared).error());
  auto& [project, text, goal, engine, setup, prompts, transcript] = *prepared;

  c.running.goal = goal;
  c.running.mode = c.record().execution_mode;
  c.running.steered.clear();
  c.running.pictures = control.picture_names;
  Turn turn = started_turn(c, in.message);
  auto turn_json = turn.write_json();
  if (!turn_json) return runtime_error(RuntimeError::from_json(turn_json.error()));
  // The stored turn, the research state of the turn's start and the trace
  // of its first event share one commit, which the harness makes before
  // the turn waits on anything.
  store::CommitGroup starting(*c.store);
  // Held to the turn's end, through its save.
  auto running = store::store_session_turn_start(*c.store, c.record(), *turn_json);
  if (!running) {
    control.stored->set(running.error().message());
    return runtime_error(std::move(running).error());
  }
  control.stored->set(std::nullopt);

  harness::EventSink sink = [&](runtime::HarnessEvent event) {
    control.note_event(event);
    recorder.on_event(event, control);
    if (forward) forward(std::move(event));
  };
  harness::TurnServices services = deps.services;
  services.closing = [&] {
    if (!closing) closing.emplace(*c.store);
    recorder.closing();
  };
  auto result = harness::run_turn(sink, text, setup, engine, prompts, project, services);
  std::optional<harness::TurnResult> ran = std::move(result);
  if (!ran) ran = harness::TurnResult(std::unexpected(RuntimeError::not_allowed("the turn was dropped")));
  // Committed already unless the turn ended before its first wait.
  if (auto kept = starting.commit(); !kept && *ran) *ran = std::unexpected(RuntimeError::from_store(kept.error()));
  if (auto closed = control.cancel->finish(); !closed && *ran) *ran = std::unexpected(RuntimeError::io(closed.error().message));

  if (!*ran) {
    const RuntimeError failure = ran->error();
    if (auto recorded = conversation_record_failed_turn(c, in.message, failure.message()); !recorded)
      return runtime_error(recorded.error());
    return runtime_error(failure);
  }
  auto saved = orchestrate::session_save_turn_result(*c.store, c.session, std::move(turn), **ran);
  if (!saved) return std::unexpected(TurnError::result_not_stored((*ran)->answer, saved.error().message()));
  return std::move(**ran);
}

}  // namespace

TurnError TurnError::admission_rejected(std::string reason) {
  return TurnError{.kind = TurnErrorKind::AdmissionRejected, .runtime = std::nullopt, .detail = std::move(reason),
                   .answer = {}};
}
TurnError TurnError::from_runtime(RuntimeError error) {
  return TurnError{.kind = TurnErrorKind::Runtime, .runtime = std::move(error), .detail = {}, .answer = {}};
}
TurnError TurnError::result_not_stored(std::string answer, std::string reason) {
  return TurnError{.kind = TurnErrorKind::ResultNotStored, .runtime = std::nullopt, .detail = std::move(reason),
                   .answer = std::move(answer)};
}
TurnError TurnError::no_model() {
  return TurnError{.kind = TurnErrorKind::NoModel, .runtime = std::nullopt, .detail = {}, .answer = {}};
}

std::string TurnError::text() const {
  switch (kind) {
    case TurnErrorKind::NoModel:
      return std::string(kNoModelText);
    case TurnErrorKind::Runtime:
      return runtime ? runtime->message() : detail;
    case TurnErrorKind::ResultNotStored:
      return "the answer could not be saved: " + detail;
    case TurnErrorKind::Provider:
    case TurnErrorKind::AdmissionRejected:
      return detail;
  }
  return detail;
}

void load_project_artifacts(GeneralConversation& c) {
  c.artifacts.clear();
  auto listed = store::store_artifact_list(*c.store, c.record().project);
  if (!listed) return;
  for (auto& artifact : *listed) c.artifacts.emplace(std::move(artifact.id), std::move(artifact.name));
}

std::expected<ContextPreview, TurnError> general_context_preview(std::string_view message, GeneralConversation& c,
                                                               const GeneralTurnDeps& deps) {
  TurnInputs in{.message = std::string(message), .focus = c.focus,
                .own_adapters = own_adapters(deps, std::make_shared<ModeSlot>(), c.record().execution_mode)};
  auto prepared = prepare_turn(in, c, deps, Preparing::preview, nullptr);
  if (!prepared) return std::unexpected(std::move(prepared).error());
  auto report = harness::first_request_report(prepared->text, prepared->setup, prepared->engine, prepared->prompts,
                                              prepared->project, deps.services);
  if (!report) return std::unexpected(TurnError::from_runtime(std::move(report).error()));
  return ContextPreview{.report = std::move(*report),
                        .transcript_tokens = harness::estimate_tokens(prepared->transcript.value_or(""))};
}

std::expected<std::string, RuntimeError> conversation_switch_model(GeneralConversation& c, std::string spec,
                                                                   runtime::ModelPair models) {
  // A lane can open without a client (its provider answered no models); the
  // turn is refused rather than run on a missing model.
  if (!models.fast || !models.strong)
    return std::unexpected(RuntimeError::from_provider("the model `" + spec + "` opened no model to run on"));
  std::string label = models.fast->label();
  if (models.strong != models.fast) label += " \u00b7 " + models.strong->label();
  QIV_TRY(conversation_set_model(c, std::move(spec)));
  c.models = std::move(models);
  c.model_ready = true;
  return label;
}

GeneralTurnResult run_general_turn(std::string message, GeneralConversation& c, TurnControl& control,
                                   const GeneralTurnDeps& deps, const harness::EventSink& forward) {
  load_project_artifacts(c);
  {
    auto live = control.live();
    *live = TurnRecord{.input = message, .events = {}, .elapsed_ms = 0, .cancelled = false, .error = std::nullopt,
                       .live = true};
  }
  TurnInputs in{.message = message, .focus = c.focus,
                .own_adapters = own_adapters(deps, control.mode, c.record().execution_mode)};
  const std::uint64_t revision = c.record().execution_mode_revision;

  std::optional<TurnError> refusal;
  std::optional<orchestrate::WorkReceipt> receipt;
  if (auto refreshed = refresh_work_context(c); !refreshed) {
    refusal = TurnError::admission_rejected(refreshed.error().message());
  } else if (!c.record().work_item) {
    in.work_context_fresh = true;
  } else {
    if (!deps.work) {
      refusal = TurnError::admission_rejected("this conversation's work cannot run in this application");
    } else if (auto begun = deps.work->begin(c.record().id, message, c.record().model); !begun) {
      refusal = TurnError::admission_rejected(std::move(begun).error());
    } else {
      receipt = std::move(*begun);
      if (auto prepared = deps.work->prepare(*receipt); !prepared) {
        refusal = TurnError::admission_rejected(std::move(prepared).error());
      } else if (auto label = conversation_switch_model(c, prepared->spec, prepared->models); !label) {
        refusal = TurnError::admission_rejected(label.error().message());
      }
      auto state = deps.work->state(*receipt);
      if (!state)
        refusal = TurnError::admission_rejected(std::move(state).error());
      else if (*state == orchestrate::GeneralWorkState::cancelled)
        refusal = TurnError::admission_rejected("this message was cancelled before starting");
    }
  }

  const std::uint32_t count_before = c.record().turn_count;
  TurnTraceRecorder recorder(c.store, c.record().id, count_before, turn_trace_level(*deps.env), deps.clock);
  std::optional<store::CommitGroup> closing;
  // A closing commit that fails takes back every write of the turn (its
  // saved turn, a mode it applied): the conversation is then held as it was,
  // as the store still has it, or the next turn would find the store behind
  // it and be refused as if another window had changed it.
  std::optional<runtime::session::OpenSession> before;
  if (!refusal) before = c.session;
  GeneralTurnOutcome outcome = refusal ? GeneralTurnOutcome(std::unexpected(std::move(*refusal)))
                                       : run_turn_proper(in, c, control, deps, recorder, forward, closing);

  if (auto mode = control.mode->get()) {
    if (auto applied = conversation_apply_mode(c, revision, *mode); !applied)
      log::warn(kInteractionLog, "the mode the chat asked for was not applied",
                {{"error", applied.error().message()}});
  }
  if (receipt) deps.work->finish(*receipt);
  control.stored->set(std::nullopt);  // a turn refused before it was stored

  GeneralTurnResult result{.outcome = std::move(outcome), .phrases = {}, .steering = {}, .recorded = false,
                           .newest_index = 0, .elapsed_ms = 0};
  TurnRecord finished;
  {
    auto live = control.live();
    live->elapsed_ms = control.elapsed_ms();
    live->cancelled = result.outcome && result.outcome->stopped;
    live->error = result.outcome ? std::nullopt : std::optional<std::string>(result.outcome.error().text());
    live->live = false;
    finished = *live;
  }
  result.elapsed_ms = finished.elapsed_ms;
  result.recorded = c.record().turn_count > count_before;
  result.newest_index = c.record().turn_count - 1;
  if (result.recorded)
    recorder.save_final(finished);
  else
    recorder.save_pending(control);
  if (closing) {
    // The saved turn was only as durable as this commit.
    auto committed = closing->commit();
    closing.reset();
    if (!committed) {
      if (result.outcome)
        result.outcome = std::unexpected(TurnError::result_not_stored(
            result.outcome->answer, RuntimeError::from_store(committed.error()).message()));
      if (before) c.session = std::move(*before);
      result.recorded = c.record().turn_count > count_before;
      result.newest_index = c.record().turn_count - 1;
    }
  }
  if (result.outcome && !result.outcome->stopped) {
    const auto& o = *result.outcome;
    const auto plan = o.metrics.model_calls.find("plan");
    const bool direct = plan == o.metrics.model_calls.end() || plan->second == 0;
    result.phrases = turn_usage_phrases(o.metrics, finished.elapsed_ms, !o.cited.empty(), direct);
  }
  c.turns.push_back(RecentTurn{.recorded = result.recorded, .newest_index = result.newest_index,
                               .record = std::move(finished)});
  while (c.turns.size() > kRecentTurnsKept) c.turns.pop_front();
  load_project_artifacts(c);
  result.steering = steering_take_all(*control.steer);
  return result;
}

}  // namespace qiv::interact
