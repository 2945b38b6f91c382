// The start of a turn, its plan call, its set-up, and the request of every
// step.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/log.hpp"
#include "qiv/core/text.hpp"
#include "qiv/runtime/engine/capmap.hpp"
#include "qiv/runtime/harness/artifact_args.hpp"
#include "qiv/core/canonical_json.hpp"
#include "qiv/runtime/harness/harness_log.hpp"
#include "qiv/runtime/harness/meta_tools.hpp"
#include "qiv/runtime/harness/turn_capabilities.hpp"
#include "qiv/runtime/harness/turn_state.hpp"
#include "qiv/runtime/harness/turn_task_text.hpp"
#include "qiv/runtime/harness/turn_text.hpp"
#include "qiv/runtime/harness/words.hpp"
#include "qiv/runtime/harness/working_state.hpp"
#include "qiv/store/commit_group.hpp"
#include "qiv/store/focus_context.hpp"

namespace qiv::runtime::harness::detail {

namespace {

// The turn's start as file times count it. The kernel stamps files from its
// coarse clock, which runs up to a tick behind the precise one: a file
// written just after a precise "now" can carry an earlier time and would
// read as written before the turn.
std::filesystem::file_time_type file_clock_coarse_now() {
  timespec ts{};
  // If the coarse clock cannot be read, the precise file clock stands in, and the turn still gets
  // a start time.
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0) return std::filesystem::file_time_type::clock::now();
  const std::chrono::sys_time<std::chrono::nanoseconds> sys{std::chrono::seconds(ts.tv_sec) +
                                                             std::chrono::nanoseconds(ts.tv_nsec)};
  // The kernel counts from the Unix epoch, while file times may use another one, so from_sys
  // converts the epoch before the cast to the resolution of file_time_type.
  return std::chrono::time_point_cast<std::filesystem::file_time_type::duration>(std::chrono::file_clock::from_sys(sys));
}

}  // namespace

// Counts words as changes from space to non-space, so runs of spaces add nothing. Fourteen words
// can be trivial, fifteen cannot. Markers are sought as plain substrings of the lowered text: one
// also matches inside a longer word, and a marker written with ASCII capitals cannot match.
bool turn_is_trivial(std::string_view text, const std::vector<std::string>& markers) {
  const std::string lower = ascii_lowered(text);
  std::size_t words = 0;
  bool in_word = false;
  for (const turn_text::Char& c : turn_text::decode(lower)) {
    const bool space = turn_text::is_space(c.cp);
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  if (words >= 15) return false;
  return std::none_of(markers.begin(), markers.end(),
                      [&](const std::string& m) { return lower.find(m) != std::string::npos; });
}

// Turns each line of a reply into a step by removing bullets, then numbering, with a trim after
// each. "- 1) Read the log" becomes "1) Read the log" and then "Read the log". Prose lines are
// kept too, since a bullet is not required.
std::vector<std::string> plan_steps_from_reply(std::string_view text) {
  std::vector<std::string> steps;
  for (std::string_view line : turn_text::lines(text)) {
    std::string_view s = trim_unicode_whitespace(line);
    while (true) {
      if (s.starts_with("*") || s.starts_with("-")) {
        s.remove_prefix(1);
      } else if (s.starts_with("\u2022")) {
        s.remove_prefix(std::string_view("\u2022").size());
      } else {
        break;
      }
    }
    s = trim_unicode_whitespace(s);
    while (!s.empty() && ((s.front() >= '0' && s.front() <= '9') || s.front() == ')' || s.front() == '.')) {
      s.remove_prefix(1);
    }
    s = trim_unicode_whitespace(s);
    // Drops leftovers such as a bare "3." or a rule of dashes. The size is in bytes, so a short
    // word in a non-Latin script can pass.
    if (s.size() < 4) continue;
    steps.emplace_back(s);
    // The first six usable lines win; the rest of the reply is not looked at.
    if (steps.size() == 6) break;
  }
  return steps;
}

// The order matters: start_state sets the goal and the trivial flag, the research state is stored
// next, and only then are events emitted. A failed load or store therefore ends the turn before
// anything is reported.
Res<void> TurnRun::start() {
  QIV_TRY(start_state());
  QIV_TRY(store_research());
  emit(event::Classified{p.trivial});
  if (setup_.rule_block) emit(event::Rules{setup_.rule_block->applied, setup_.rule_block->held_back});
  // The records of the start that the caller grouped with these (its
  // stored turn, the trace of these events) are durable before the turn
  // waits on a model or runs a tool.
  if (auto kept = store::store_commit_group(store()); !kept)
    return std::unexpected(TurnHalt(RuntimeError::from_store(kept.error())));
  return {};
}

// Fills the turn's state without storing or emitting anything itself, which lets
// first_request_report use it without opening a real turn.
Res<void> TurnRun::start_state() {
  // The guard goes onto an engine derived for this turn, so engine_ itself does not receive it.
  // Without a guard the turn uses engine_ directly.
  if (setup_.authority_guard) {
    p.turn_engine = engine_->derive(engine_->settings());
    p.turn_engine->add_guard(setup_.authority_guard);
  } else {
    p.turn_engine = engine_;
  }
  p.metrics = Metrics::start();
  p.turn_started_at = Timestamp::now();
  p.turn_started_file_time = file_clock_coarse_now();
  p.books.last_change_at = p.turn_started_at;
  p.changes_allowed = setup_.execution_mode != ExecutionMode::plan;

  auto loaded = services_.research->load(project_, setup_.session_id);
  if (!loaded) return std::unexpected(TurnHalt(loaded.error()));
  // Two levels are unpacked here: a load error has already halted the turn, while a missing row
  // just means starting from an empty state.
  p.research = *loaded ? std::move(**loaded) : ResearchState{};

  p.joined_input = prompt_join_lines(setup_, input_);
  const bool unfinished =
      setup_.unfinished_request && !trim_unicode_whitespace(setup_.unfinished_request->request).empty();
  // While an earlier request is unfinished, its text stays the goal, so that a short follow-up
  // such as "go on" does not replace it. A request of only whitespace counts as none.
  p.research.goal = unfinished ? setup_.unfinished_request->request : input_;
  p.context_budget = context_budget_tokens(setup_);
  p.trivial = turn_is_trivial(p.joined_input, prompts_.trivial_markers);
  p.stop_requested = false;
  return {};
}

// Asks the model once for steps. The plan is optional: a call that yields no reply, or a reply
// without usable steps, lets the turn go on. A cancel sets stop_requested and returns normally,
// whereas a dropped turn returns a halt, so dropped() has to be tested first.
Res<void> TurnRun::plan() {
  if (handles_set()) {
    p.stop_requested = true;
    return {};
  }
  const std::vector<ChatMessage> goal{user_message("Goal: " + input_)};
  ContextReport report;
  report.role = "plan";
  report.instructions = estimate_tokens(prompts_.plan_prompt);
  report.task = message_tokens(goal.front());
  report.total = report.instructions + report.task;
  report.budget = context_budget_tokens(setup_);
  emit(event::Context{report});

  ModelCallOutcome out = call_model(ModelRole::plan, prompts_.plan_prompt, goal, {}, false, nullptr, nullptr, nullptr);
  if (dropped()) return std::unexpected(TurnHalt::dropped());
  if (handles_set() || std::holds_alternative<ModelCallCancelled>(out)) {
    p.stop_requested = true;
    return {};
  }
  const auto* reply = std::get_if<model::ModelReply>(&out);
  if (!reply) return {};
  // The plan call offers no tools, so a call in its reply runs nowhere; the
  // turn keeps it, so that its caller can tell it was not made.
  for (const model::ToolCall& call : reply->tool_calls) {
    log::warn(kHarnessLog, "the plan reply asked for a call, which was not run", {{"action", call.name}});
    books_note_undone(p.books, call_digest(call.name, harness_artifact_arg(store(), project_, call.arguments)),
                      call.name, "was not run: it was asked for in the reply to the plan call, which offers no tools");
  }
  std::vector<std::string> steps = plan_steps_from_reply(reply->text);
  // Returning here leaves the next actions that were loaded from the store in place.
  if (steps.empty()) return {};
  emit(event::Plan{steps});
  p.research.next_actions = std::move(steps);
  return store_research();
}

// Gathers what stays the same between steps: system text, loaded actions, context sections and the
// digests of earlier changes. It needs start_state to have run, as it reads changes_allowed,
// joined_input and context_budget. step_report later refreshes the memory section and the tool
// list.
Res<void> TurnRun::prepare() {
  // What the turn offers, collected once for the capability index, the
  // choice, the abilities line and the ready list below: the list joined for
  // an earlier turn while no adapter's list changed.
  const DescriptorList offered_list = offered_descriptors(adapters());
  const std::vector<ActionDescriptor>& offered = *offered_list;
  const CapmapSetup capmap{prompts_.instructions, setup_.capability_catalog, setup_.capability_classifier.get(),
                           offered_list};
  // Building the index asks adapters for their health, which may block, so it runs under the
  // turn's signals and hands the stop token on.
  auto texts = until_cancelled(signals(), drop_, [&](std::stop_token stop) {
    return capmap_build(adapters(), capmap, stop);
  });
  if (dropped()) return std::unexpected(TurnHalt::dropped());
  if (!texts || !*texts) {
    // Stopped while an adapter's health was asked: the loop's head ends the turn.
    p.stop_requested = true;
    return {};
  }
  p.system = SystemTextPair{std::move((*texts)->instructions), std::move((*texts)->index)};
  p.system_text = join_with_blank_line(p.system.instructions, p.system.capabilities);
  p.tool_switches.offer_present = setup_.offer_present;
  p.tool_switches.offer_capabilities = p.changes_allowed && prompts_.context_enabled();
  p.tool_switches.offer_knowledge = prompts_.knowledge != nullptr;

  auto view = store::focus_context_build(store(), setup_.workspace_focus, project_);
  if (!view) return std::unexpected(TurnHalt(RuntimeError::from_store(view.error())));

  for (std::string& name : loaded_action_schemas(offered, prompts_.start_actions)) {
    // Keeps each name once in loaded_actions; the visibility test on the next line then leaves out
    // actions that this turn's mode does not show.
    if (std::ranges::find(p.loaded_actions, name) != p.loaded_actions.end()) continue;
    if (harness_tool_visible(offered, p.changes_allowed, name)) p.loaded_actions.push_back(std::move(name));
  }
  std::vector<std::string> preloaded;
  const std::string words = prompt_join_words(setup_, p.joined_input);
  for (const std::string& name : choose_preload_actions(offered_list, words, setup_.preload_count)) {
    if (!harness_tool_visible(offered, p.changes_allowed, name)) continue;
    if (std::find(p.loaded_actions.begin(), p.loaded_actions.end(), name) != p.loaded_actions.end()) continue;
    p.loaded_actions.push_back(name);
    preloaded.push_back(name);
  }
  // For a client that keeps its conversation, the preloaded actions are held back from the first
  // request, and step_request adds them at the second. Start actions stay loaded: with start
  // action a and the choices a and b, preloaded holds only b, so a remains and b is deferred.
  if (setup_.main_model && setup_.main_model->keeps_conversation()) {
    for (const std::string& name : preloaded) std::erase(p.loaded_actions, name);
    p.deferred_actions = preloaded;
  }

  auto project = render_project_artifacts(store(), project_);
  if (!project) return std::unexpected(TurnHalt(project.error()));
  p.context.project = std::move(*project);
  const bool pictures = setup_.main_model && setup_.main_model->accepts_pictures();
  p.context.session = abilities_summary_line(offered, p.changes_allowed, pictures);
  p.context.memory = QIV_TRY(memory_block());
  p.context.workspace = store::focus_context_render_clip(*view, store::kFocusRowsShown);
  p.context.conversation = setup_.conversation;
  p.context.rules = setup_.rules_text();
  p.context.skills = setup_.skills;
  if (p.changes_allowed) p.context.can_be_added = prompts_.context_text();
  // Lists deferred actions together with loaded ones, so the ready text names the same actions
  // whether or not the preload was deferred.
  std::vector<std::string> ready = p.loaded_actions;
  ready.insert(ready.end(), p.deferred_actions.begin(), p.deferred_actions.end());
  p.context.ready = render_ready_to_call(setup_.ready_list, offered, ready);
  p.context.task = task_text_for_mode(setup_, input_, p.context_budget);

  p.budget = StepBudget(p.context_budget);
  p.budget.set_head(attach_pictures(setup_, render_sections(p.context)));

  // Digests let the gate recognise a call that an earlier turn already made. Finished changes and
  // those cut short are kept apart.
  gate_.changes_done_before = invocations_by_digest(store(), project_, setup_.earlier_changes_done);
  gate_.changes_cut_short = digest_set(store(), project_, setup_.earlier_changes_open);
  return {};
}

// Prepares one step. p.steps still counts the earlier steps on entry, so the test for 1 is true at
// the second request. The deferred actions must join before step_report, which builds the tool
// schemas from loaded_actions.
Res<void> TurnRun::step_request(std::vector<ChatMessage>& messages) {
  if (p.steps == 1) {
    for (const std::string& name : p.deferred_actions) {
      if (std::find(p.loaded_actions.begin(), p.loaded_actions.end(), name) == p.loaded_actions.end()) {
        p.loaded_actions.push_back(name);
      }
    }
    p.deferred_actions.clear();
  }
  ++p.steps;
  ++p.metrics.steps;
  emit(event::Step{p.steps});
  pace_.progress_baseline = progress_score();
  emit(event::Context{QIV_TRY(step_report(messages))});

  // The reply text is held while a change is unchecked and change_reminded does not yet stand at
  // the latest checkable change.
  checks_.hold_reply_text = change_unchecked() && checks_.change_reminded != p.books.last_checkable_change;
  checks_.held_reply_text.reset();
  if (services_.memories) {
    // Takes the memory text that step_report has just refreshed, so this has to come after that
    // call.
    step_.step_memory = MemoryCheck{services_.memories, project_, p.joined_input, p.context_budget, p.context.memory};
  } else {
    step_.step_memory.reset();
  }
  return {};
}

// Builds the messages of one request and measures them. The head is rendered anew because memory
// may have changed since the last step; the earlier content of messages is replaced.
Res<ContextReport> TurnRun::step_report(std::vector<ChatMessage>& messages) {
  p.context.memory = QIV_TRY(memory_block());
  const std::string rendered = render_sections(p.context);
  const std::uint32_t context_tokens = estimate_tokens(rendered) + picture_token_cost(setup_) + 4;
  p.budget.set_head(attach_pictures(setup_, rendered));

  const std::string working_text = render_research(6);
  ChatMessage working_message = working_state_message(working_text, p.steered);
  const std::uint32_t working_tokens = message_tokens(working_message);

  // The fold is told the size of the working state message beforehand, because that message is
  // appended only afterwards, as the last one.
  StepBudget::Fold fold = p.budget.fold_earlier_steps(p.system_text, working_tokens);
  messages = std::move(fold.messages);
  messages.push_back(std::move(working_message));
  p.metrics.peak_prompt_tokens = std::max(p.metrics.peak_prompt_tokens, fold.tokens);

  step_.step_tools = meta_tool_schemas(*p.turn_engine, project_, p.changes_allowed, p.loaded_actions, p.tool_switches);

  // Holds pointers to members and to locals of this function, so it must be measured before they
  // go out of scope.
  RequestMeasure in;
  in.setup = &setup_;
  in.instructions = prompts_.instructions;
  in.system = &p.system;
  in.working_state_text = working_text;
  in.context = &p.context;
  in.context_message_tokens = context_tokens;
  in.folded_rounds = p.budget.folded();
  in.ledger_tokens = p.budget.ledger() ? message_tokens(*p.budget.ledger()) : 0;
  in.model_output_tokens = p.budget.model_output_tokens();
  in.round_result_tokens = &p.round_result_tokens;
  in.total = fold.tokens;
  in.tools = step_.step_tools.tools.get();
  in.tool_tokens = step_.step_tools.tokens.get();
  in.loaded_actions = p.loaded_actions.size();
  in.step = p.steps;
  ContextReport report = measure_request(in);
  // Moves the shortfall from tool_rounds to working_state and leaves the total alone. With
  // working_tokens 130, working_state 100 and tool_rounds 50, the result is 130 and 20. If
  // tool_rounds were 20 it would become 0, since an unsigned subtraction would wrap.
  if (working_tokens > report.working_state) {
    const std::uint32_t d = working_tokens - report.working_state;
    report.working_state += d;
    report.tool_rounds = report.tool_rounds > d ? report.tool_rounds - d : 0;
  }
  return report;
}

// Measures what a first request would hold without calling start, plan or step_request, so no
// Classified, Rules or Step event is emitted here. The step counters are set by hand for that
// reason, and deferred actions stay out as they do in a real first step.
Res<ContextReport> TurnRun::first_request_report() {
  QIV_TRY(start_state());
  QIV_TRY(prepare());
  p.steps = 1;
  p.metrics.steps = 1;
  std::vector<ChatMessage> messages;
  return step_report(messages);
}

}  // namespace qiv::runtime::harness::detail
