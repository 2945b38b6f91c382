// What one agent turn carries, assembled once for every kind of turn: the
// model pair, the standing rules, the skills, the earlier conversation, the
// pictures, the approvals and authority, and the tools of its engine. A
// General conversation, a task and an automation step each say what they
// know in a TurnPlanRequest; turn_plan_make turns it into the setup and the
// engine that run_turn takes.
//
//   TurnPlanRequest request;
//   request.aux = request.main = client;
//   request.session_id = conversation.record.id;
//   request.conversation = &conversation;              // its transcript becomes the conversation text
//   request.rules = TurnRulesSource{.sets = sets, .request = objective};
//   request.tools.base = engine;
//   request.tools.scope = project;
//   TurnPlan plan = QIV_TRY(turn_plan_make(std::move(request)));
//   run_turn(sink, input, plan.setup, plan.engine, prompts, project, services);
//
// What the callers give differs where their turns differ: a conversation
// reads the project's own instruction file beside its bound rule sets and a
// task does not; a task's skills are those its agent names, a
// conversation's those the runtime lists; an automation step carries no
// rules, skills, earlier conversation or memory.suggest, its session is its
// run and its earlier calls are only those done; only a conversation
// resumes unfinished work, sees the person's focus and runs in a chat mode.
// The limits are the caller's configuration (TurnLimits).
//
// The engine's tools, in this order: the scope's own tools and `offered`,
// through `narrow`; `before`; the rules tools (only when a rule set is
// bound); the skills tools (only when a skill resolves); `after`; each of
// `unless_present` whose namespace the list does not hold yet; then
// `memory`, the adapter of memory.suggest, when the caller offers it. The
// caller's `finish` then makes the turn's engine from that one, before the
// note reads the engine's tools.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qiv/core/records/focus.hpp"
#include "qiv/core/records/invocation.hpp"
#include "qiv/core/records/runtime_error.hpp"
#include "qiv/core/records/rules.hpp"
#include "qiv/model/client.hpp"
#include "qiv/model/settings.hpp"
#include "qiv/runtime/cancel_scope.hpp"
#include "qiv/runtime/engine/approvals.hpp"
#include "qiv/runtime/engine/bound_rules.hpp"
#include "qiv/runtime/engine/engine.hpp"
#include "qiv/runtime/engine/guard.hpp"
#include "qiv/runtime/harness/transcript.hpp"
#include "qiv/runtime/harness/turn_setup_record.hpp"
#include "qiv/runtime/harness/turn_skills.hpp"
#include "qiv/runtime/harness/turn_steer_queue.hpp"

namespace qiv::runtime::harness {

// The limits and switches the caller's configuration sets; the defaults
// are those of a new setup.
struct TurnLimits {
  std::uint64_t max_steps = 40;
  // Replaces the environment's budget (QIV_CTX_BUDGET) when set.
  std::optional<std::uint32_t> context_budget;
  bool planner = false;
  bool critic = true;
  bool changes_preapproved = false;
  bool short_reply_check = true;
};

// Where the turn's standing rules come from: the rule sets bound to it and,
// when a folder is given, the project's own instruction file (the first of
// `notes_names` found there), both chosen for `request`.
struct TurnRulesSource {
  std::vector<RuleSet> sets;
  std::optional<std::filesystem::path> notes_folder;
  std::vector<std::string> notes_names;
  std::string request;
};

struct TurnToolsRequest {
  std::shared_ptr<const Engine> base;  // the engine the turn's is derived from; none: no engine
  std::string scope;                   // the project the turn's calls act in
  AdapterList offered;                 // joined to the scope's tools before `narrow`
  std::function<AdapterList(AdapterList)> narrow;  // none: every tool offered stays
  AdapterList before;
  AdapterList after;
  AdapterList unless_present;
  // memory.suggest's adapter (turn_memory_adapter), last of all; none: the
  // turn is not offered it.
  std::shared_ptr<ToolAdapter> memory;
  // Changes the settings the turn's engine takes over the scope's.
  std::function<void(EngineSettings&)> settings;
  // The caller's last step over the engine (its turn's own tool items); none:
  // the engine stays as made.
  std::function<std::shared_ptr<Engine>(std::shared_ptr<Engine>)> finish;
};

struct TurnPlanRequest {
  model::SharedClient aux;   // classify, plan, summarize, select, extract
  model::SharedClient main;  // reason, synthesize, critic
  const model::Environment* env = &model::process_environment();
  std::string session_id;
  // The conversation whose transcript the turn reads; none: no earlier
  // conversation.
  const ConversationState* conversation = nullptr;
  // A note after the transcript (the unfinished turns' calls), given the
  // turn's engine and its setup before the caller's last changes.
  std::function<std::optional<std::string>(const Engine&, const HarnessSetup&)> note;
  std::vector<model::MessagePicture> pictures;
  std::optional<TurnRulesSource> rules;  // none: the turn carries no rules
  // The skills of `skills_project`; none: the turn carries no skills.
  std::shared_ptr<const SkillReader> skills;
  std::string skills_project;
  std::shared_ptr<Approvals> approvals;   // none: nobody can approve
  std::shared_ptr<ActionGuard> authority;  // the execution's authority the turn runs under
  PermissionCheck enforces_permissions;
  std::vector<Invocation> earlier_done;  // calls an earlier turn made
  std::vector<Invocation> earlier_open;  // calls whose end an earlier turn never saw
  std::optional<Goal> unfinished;
  std::shared_ptr<CancelScope> cancel;
  std::shared_ptr<CancelScope> interrupt;
  std::shared_ptr<SteerQueue> steering;
  std::optional<Focus> focus;
  ExecutionMode execution_mode = ExecutionMode::manual;
  TurnLimits limits;
  TurnToolsRequest tools;
  // The caller's last changes to the setup (tests shorten retry pauses).
  std::function<void(HarnessSetup&)> tune;
};

struct TurnPlan {
  HarnessSetup setup;
  std::shared_ptr<Engine> engine;  // none when the request named no base engine
  // The rules the turn was given, also when they apply nothing (the setup
  // keeps the block only when it applies or holds back a rule).
  std::optional<RulesBlock> rules;
  // The conversation's transcript alone (without a note after it), which
  // the setup's conversation text begins with.
  std::optional<std::string> transcript;
};

// Fails only when the skills cannot be read.
[[nodiscard]] std::expected<TurnPlan, RuntimeError> turn_plan_make(TurnPlanRequest request);

}  // namespace qiv::runtime::harness
