/*
 * Turns one request into a TurnPlan: the engine with the turn's tools, the setup, the rule block
 * and the transcript. turn_plan_make builds rules and skills first because their adapters go into
 * the engine, and the engine before the conversation text because the note is computed from engine
 * and setup. Parts of the request are moved out along the way, so the order of reads matters. If
 * the skills lookup fails, its error is returned instead of a plan.
 */
#include "qiv/runtime/harness/turn_plan.hpp"

#include <algorithm>
#include <utility>

#include "qiv/core/error.hpp"
#include "qiv/runtime/engine/turn_rules.hpp"
#include "qiv/runtime/plugins/engine_plugins.hpp"

namespace qiv::runtime::harness {

namespace {

bool holds_namespace(const AdapterList& adapters, std::string_view ns) {
  return std::ranges::any_of(adapters, [ns](const auto& adapter) { return adapter->namespace_name() == ns; });
}

// Adapter order is project, offered, before, rules, skills, after, unless_present, memory. Without
// a base engine the result is null, and the plan then carries no engine.
std::shared_ptr<Engine> turn_engine(TurnToolsRequest tools, std::shared_ptr<ToolAdapter> rules,
                                    std::shared_ptr<ToolAdapter> skills) {
  if (!tools.base) return nullptr;
  const auto context = project_tool_context(*tools.base, tools.scope);
  AdapterList adapters = context->adapters_for_project(tools.scope);
  adapters.insert(adapters.end(), std::make_move_iterator(tools.offered.begin()),
                  std::make_move_iterator(tools.offered.end()));
  // narrow sees the project's and the offered adapters alone; whatever is appended after this
  // point escapes it.
  if (tools.narrow) adapters = tools.narrow(std::move(adapters));
  adapters.insert(adapters.end(), std::make_move_iterator(tools.before.begin()),
                  std::make_move_iterator(tools.before.end()));
  if (rules) adapters.push_back(std::move(rules));
  if (skills) adapters.push_back(std::move(skills));
  adapters.insert(adapters.end(), std::make_move_iterator(tools.after.begin()),
                  std::make_move_iterator(tools.after.end()));
  // Each adapter added here counts for the next, so of two candidates with one namespace the first
  // wins.
  for (auto& adapter : tools.unless_present) {
    // A family the turn already has keeps its namespace.
    if (adapter && !holds_namespace(adapters, adapter->namespace_name())) adapters.push_back(std::move(adapter));
  }
  if (tools.memory) adapters.push_back(std::move(tools.memory));
  // The project context's settings are the starting values, which the request may then adjust.
  EngineSettings settings = context->settings();
  if (tools.settings) tools.settings(settings);
  auto engine = context->derive(std::move(settings), std::move(adapters));
  return tools.finish ? tools.finish(std::move(engine)) : engine;
}

void apply_limits(HarnessSetup& setup, const TurnLimits& limits) {
  setup.max_steps = limits.max_steps;
  // Unlike the other limits, a missing budget leaves the setup's own value in place.
  if (limits.context_budget) setup.context_budget_override = limits.context_budget;
  setup.planner = limits.planner;
  setup.critic = limits.critic;
  setup.changes_preapproved = limits.changes_preapproved;
  setup.short_reply_check = limits.short_reply_check;
}

// The transcript, then the note; either alone when the other is absent.
std::optional<std::string> conversation_text(std::optional<std::string> transcript, std::optional<std::string> note) {
  // Transcript "A" and note "B" give "A\nB"; with neither, the setup gets no conversation.
  if (transcript && note) return *transcript + "\n" + *note;
  return transcript ? std::move(transcript) : std::move(note);
}

}  // namespace

std::expected<TurnPlan, RuntimeError> turn_plan_make(TurnPlanRequest request) {
  // env is dereferenced here, so it must be set.
  TurnPlan plan{.setup = HarnessSetup::make(request.aux, request.main, *request.env), .engine = nullptr,
                .rules = std::nullopt, .transcript = std::nullopt};
  TurnRules rules;
  if (request.rules) {
    auto& source = *request.rules;
    rules = turn_rules_build(std::move(source.sets), source.notes_folder, source.request, source.notes_names);
  }
  std::optional<TurnSkills> skills;
  if (request.skills) skills = QIV_TRY(request.skills->turn_skills(request.skills_project));
  plan.engine = turn_engine(std::move(request.tools), std::move(rules.tools), skills ? skills->adapter : nullptr);

  HarnessSetup& setup = plan.setup;
  apply_limits(setup, request.limits);
  setup = std::move(setup)
              .with_pictures(std::move(request.pictures))
              .with_session_id(request.session_id)
              .with_earlier_changes_done(std::move(request.earlier_done))
              .with_earlier_changes_open(std::move(request.earlier_open))
              .with_unfinished_request(std::move(request.unfinished));
  if (request.approvals) setup = std::move(setup).with_approval_route(std::move(request.approvals));
  if (request.authority) setup = std::move(setup).with_authority_guard(std::move(request.authority));
  setup.enforces_permissions = std::move(request.enforces_permissions);
  if (request.cancel) setup = std::move(setup).with_cancel_handle(std::move(request.cancel));
  if (request.interrupt) setup = std::move(setup).with_interrupt_handle(std::move(request.interrupt));
  if (request.steering) setup = std::move(setup).with_steering_queue(std::move(request.steering));
  std::optional<std::string> note;
  // Runs on a setup that has its limits and handles but not yet the conversation, rules, skills,
  // focus or execution mode.
  if (request.note && plan.engine) note = request.note(*plan.engine, setup);
  std::optional<std::string> transcript;
  if (request.conversation) transcript = conversation_transcript(*request.conversation);
  // Copied before the move below, and without the note.
  plan.transcript = transcript;
  if (auto text = conversation_text(std::move(transcript), std::move(note)))
    setup = std::move(setup).with_conversation(std::move(*text));
  if (rules.block) {
    // Copied first, since the next line moves the block out.
    plan.rules = rules.block;
    setup = std::move(setup).with_rules(std::move(*rules.block));
  }
  if (skills) setup = std::move(setup).with_skills(std::move(skills->text));
  if (request.focus) setup = std::move(setup).with_focus(std::move(*request.focus));
  setup.execution_mode = request.execution_mode;
  // Runs last, so it can override whatever was set above.
  if (request.tune) request.tune(setup);
  return plan;
}

}  // namespace qiv::runtime::harness
