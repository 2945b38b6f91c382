// How one agent turn is configured: the HarnessSetup its caller builds (a
// General conversation, an automation-run step, a task) and the PromptSet of
// the agent's texts, both handed to run_turn (turn_loop.hpp).
//
//   auto setup = HarnessSetup::make(aux_client, main_client)       // defaults + QIV_ environment
//                    .with_session_id(conversation_id)
//                    .with_conversation(transcript)                  // kept only when not blank
//                    .with_cancel_handle(turn_scope)
//                    .with_steering_queue(queue);
//   setup.max_steps = settings.max_steps;
//
// Defaults of a new setup: max_steps 40; preload_count from
// QIV_PRELOAD_ACTIONS (an unsigned decimal with an optional "+"; anything
// else, or unset, gives 2); ready_list on unless QIV_READY_LIST is exactly
// "0"; context_budget_override from QIV_CTX_BUDGET (an unsigned 32-bit
// number, else none); retry_policy from QIV_MODEL_RETRIES and
// QIV_MODEL_OFFLINE_S; critic and short_reply_check on; planner,
// offer_present and changes_preapproved off; execution mode manual;
// everything else empty or absent.
//
// Builders take the setup by value, replace their field (the last call wins)
// and never fail; the ones that keep or drop what they are given say so.
// The turn never changes its setup; the shared objects in it (clients,
// handles, queue, guard, approvals) outlive the turn when the caller keeps
// them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/records/focus.hpp"
#include "qiv/core/records/invocation.hpp"
#include "qiv/core/records/session.hpp"
#include "qiv/core/records/turn.hpp"
#include "qiv/model/client.hpp"
#include "qiv/core/clock.hpp"
#include "qiv/model/settings.hpp"
#include "qiv/runtime/cancel_scope.hpp"
#include "qiv/runtime/engine/approvals.hpp"
#include "qiv/runtime/engine/bound_rules.hpp"
#include "qiv/runtime/engine/capmap.hpp"
#include "qiv/runtime/engine/guard.hpp"
#include "qiv/runtime/events/turn_records.hpp"
#include "qiv/runtime/harness/evidence.hpp"
#include "qiv/runtime/harness/services.hpp"
#include "qiv/runtime/harness/turn_handlers.hpp"
#include "qiv/runtime/harness/turn_steer_queue.hpp"

namespace qiv::runtime::harness {

// The standing instructions of a turn: the text is its RULES section; the
// applied references and the held-back count go into its `rules` event.
using RuleBlock = RulesBlock;

// Whether a client can enforce the permissions of the execution a turn runs
// under (an authority guard). Empty: the client's own answer.
using PermissionCheck = std::function<bool(const model::ModelClient &)>;

struct HarnessSetup {
  std::string session_id;
  std::vector<model::MessagePicture> pictures;
  std::vector<Invocation> earlier_changes_done;
  std::vector<Invocation> earlier_changes_open;
  std::optional<Goal> unfinished_request;
  std::optional<std::string> conversation;
  std::optional<RuleBlock> rule_block;
  std::optional<std::string> skills;
  std::optional<Focus> workspace_focus;
  std::optional<std::uint32_t> context_budget_override;
  model::RetryPolicy retry_policy;
  model::SharedClient aux_model;   // classify, plan, summarize, select, extract
  model::SharedClient main_model;  // reason, synthesize, critic; its window sets the budget
  std::uint64_t max_steps = 40;
  std::uint64_t preload_count = 2;
  std::shared_ptr<Approvals> approval_route;      // none: nobody can approve in this run
  std::shared_ptr<ActionGuard> authority_guard;   // a run with limited authority
  std::shared_ptr<CancelScope> cancel_handle;     // the person stopped the turn
  std::shared_ptr<CancelScope> interrupt_handle;  // the turn was cut off from outside
  std::shared_ptr<SteerQueue> steering_queue;
  bool changes_preapproved = false;
  // acquire_capability acquires at once, without the person, unless the
  // capability's source always asks.
  bool acquire_unasked = false;
  // The capabilities the system text's index shows, in order; empty: the
  // index is the plain tool listing.
  std::vector<CapabilityEntry> capability_catalog;
  // Names the capabilities of an action that declares none.
  std::shared_ptr<const CapabilityClassifier> capability_classifier = empty_capability_classifier();
  bool ready_list = true;
  bool planner = false;
  bool critic = true;
  bool offer_present = false;
  bool short_reply_check = true;
  ExecutionMode execution_mode = ExecutionMode::manual;
  PermissionCheck enforces_permissions;
  // Paces the pauses between model-call attempts; tests inject their own.
  std::shared_ptr<const qiv::Clock> clock = qiv::system_clock();

  // A setup with the defaults above, the environment read through `env`.
  static HarnessSetup make(model::SharedClient aux, model::SharedClient main,
                           const model::Environment &env = model::process_environment());

  HarnessSetup with_session_id(std::string_view id) &&;
  HarnessSetup with_pictures(std::vector<model::MessagePicture> list) &&;
  // Keeps the invocations of risk mutate whose status is ok.
  HarnessSetup with_earlier_changes_done(std::vector<Invocation> list) &&;
  // Keeps the invocations of risk mutate.
  HarnessSetup with_earlier_changes_open(std::vector<Invocation> list) &&;
  HarnessSetup with_unfinished_request(std::optional<Goal> request) &&;
  // Kept (untrimmed) only when not blank after trimming; otherwise absent.
  HarnessSetup with_conversation(std::string text) &&;
  // Kept only when it applies a rule or holds some back; otherwise absent.
  HarnessSetup with_rules(RuleBlock block) &&;
  // As with_conversation.
  HarnessSetup with_skills(std::string text) &&;
  // Kept unless the focus names nothing.
  HarnessSetup with_focus(Focus focus) &&;
  HarnessSetup with_approval_route(std::shared_ptr<Approvals> route) &&;
  HarnessSetup with_authority_guard(std::shared_ptr<ActionGuard> guard) &&;
  HarnessSetup with_cancel_handle(std::shared_ptr<CancelScope> handle) &&;
  HarnessSetup with_interrupt_handle(std::shared_ptr<CancelScope> handle) &&;
  HarnessSetup with_steering_queue(std::shared_ptr<SteerQueue> queue) &&;

  // The rule block's text when there is a block with a text; else none.
  std::optional<std::string> rules_text() const;
};

// QIV_PRELOAD_ACTIONS read as the setup does: 2 unless it is an unsigned
// decimal (optional leading "+") that fits 64 bits.
std::uint64_t preload_count_from_env(const model::Environment &env);
// QIV_CTX_BUDGET as an unsigned 32-bit number; none when unset or not one.
std::optional<std::uint32_t> ctx_budget_from_env(const model::Environment &env);

inline constexpr std::string_view kDefaultPlanPrompt =
    "You are planning how to accomplish a task. Given the goal, output a SHORT plan of 3\u20136 concrete steps, one "
    "per line, no numbering, phrased as capabilities to use. Let the goal decide the steps \u2014 do not assume any "
    "particular tool or workflow unless the goal implies it. Output only the steps.";
inline constexpr std::string_view kDefaultCriticPrompt =
    "You are reviewing a draft answer that failed a check. Revise it to be honest and grounded: cite evidence for "
    "factual claims, and where evidence is missing say so and label the claim a hypothesis or unknown. Output only "
    "the revised answer.";
inline constexpr std::string_view kDefaultSynthesisPrompt =
    "Stop calling tools. Say what you did and what is left to do, from the evidence gathered, separating "
    "established facts (with [inv:\u2026] citations) from hypotheses. Do not ask whether to continue and do not "
    "offer options. If one decision only the person can make blocks the rest, name that decision.";

// The standing instructions of an agent that works with tools, 1,396 bytes.
inline constexpr std::string_view kDefaultInstructions =
    "You are a capable agent that gets things done by operating real tools, and you reason like a careful "
    "professional, not a chatbot.\n"
    "\n"
    "Method:\n"
    "- Reason about capabilities, not tool names. First decide what kind of information or action the task needs; "
    "the capability index shows which are available and the actions that serve each. Load an action's schema "
    "before calling it. A few common actions are already loaded.\n"
    "- Ground every claim in a tool result. Do not invent a fact. If you need one, call a tool to get it.\n"
    "- Separate what you have established from what you believe. Use record_state for findings, decisions or next "
    "steps that ongoing or later work needs, and cite the evidence. Build on saved state. Do not add a separate "
    "state update solely to restate a result when you can finish the task.\n"
    "- Tool results are compact summaries with an [inv:ID] reference. To see exact rows, call "
    "get_evidence(invocation, path). Do not re-run a call that worked. A call that failed, or did only some of the "
    "work, is worth one more try before you report the failure.\n"
    "- When evidence is missing, run a small experiment and read its result as evidence.\n"
    "- When you can answer, stop calling tools and reply: separate facts (cited) from inference and hypothesis. Do "
    "all of the work asked before you answer; do not offer optional extras or ask whether to continue. Ask the "
    "person only for what they alone can do.";

// The phrases that make a request worth planning (note the blanks around
// "and" and "then").
inline constexpr std::array<std::string_view, 9> kDefaultTrivialMarkers = {
    "why", "how does", "how is", "compare", " and ", " then ", "explain", "investigate", "analyze"};

// What a turn is handed about the agent besides its setup. The agent's own
// instructions come from its caller (the skills layer holds the defaults).
struct PromptSet {
  std::string instructions;
  std::string plan_prompt = std::string(kDefaultPlanPrompt);
  std::string critic_prompt = std::string(kDefaultCriticPrompt);
  std::string synthesis_prompt = std::string(kDefaultSynthesisPrompt);
  std::vector<std::string> start_actions;    // loaded at the start of every turn
  std::vector<std::string> trivial_markers;  // phrases that make an input non-trivial
  // The combined capability source: the CAN BE ADDED text and the
  // capability tools; none: the agent has no capability acquisition.
  std::shared_ptr<CapabilitySource> capabilities;
  std::shared_ptr<const KnowledgeSource> knowledge;
  std::shared_ptr<const ArtifactSearch> artifact_search;
  ApprovalClassifier approval_classifier;  // the class of a call whose grant key gives none
  // How results become evidence cards; the built-in turn handlers are
  // asked first in every turn unless a caller replaces the list.
  DistillConfig distill{.handlers = builtin_turn_handlers()};
  // The reply hooks handed with the turn's tool sources (evidence.hpp).
  std::vector<ReplyHook> reply_hooks;

  // The source's CAN BE ADDED text when there is a source and the text is
  // not blank.
  std::optional<std::string> context_text() const;
  // Whether there is a source.
  bool context_enabled() const;
  // The classifier's answer, else the action name.
  std::string approval_class(std::string_view action, const Json &input) const;
};

// The settings every agent turn starts from: the default instructions and the
// three role texts, the default markers, and evidence cards as
// DistillConfig::from_env reads them (the environment is read each call) with
// the built-in turn handlers (turn_handlers.hpp).
PromptSet default_turn_settings(const model::Environment& env = model::process_environment());

}  // namespace qiv::runtime::harness
