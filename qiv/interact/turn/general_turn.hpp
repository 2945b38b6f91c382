// run_general_turn: one turn of a conversation answered by General, from the
// person's message to everything the conversation, the host and the page
// need afterwards.
//
//   auto control = TurnControl::make();            // made by the host per turn
//   GeneralTurnResult r = run_general_turn("Write a.md", conversation, *control, deps, forward);
//   if (!r.outcome) r.outcome.error().text() ...  // shown to the person
//   r.phrases  r.steering  r.recorded  r.newest_index  r.elapsed_ms
//
// An ordinary chat goes straight to the turn. A conversation bound to a work
// item first goes through its work path (deps.work): the message is admitted
// and its turn slot claimed, the admitted model is opened and installed, and
// a message cancelled meanwhile ends with "this message was cancelled before
// starting"; after the turn the work path always finishes (lane, ownership,
// result). A refusal calls no model but still ends the turn normally: the
// live record carries the refusal as its error and the recent-turn list gets
// an entry.
//
// The turn itself: the conversation is reloaded (its work context must not
// have changed), the message's files are brought into the work context, the
// work of the trailing unfinished turns is resumed (their goal with this
// message as its newest follow-up; the calls they made, those whose effect
// is uncertain and the tools' lines about them in a note after the
// transcript), the harness runs on an engine derived over the conversation's
// tools and the turn's own (mode.set; recall of the project's other chats
// for an ordinary chat once another has turns; the rules tools when a rule
// set is bound to the project; the project's skills) and with the project's
// standing rules (its bound rule sets and its own instruction file), and
// the answer is saved into the conversation, or a failed Turn recorded.
// Every harness event goes to the live record, the trace recorder and
// `forward`, in that order. After the turn a mode the agent asked for is applied against the
// revision the conversation had when the turn began (a stale one only
// warns); the stored trace is written once a Turn was recorded.
//
// Blocking, on the caller's thread; the caller holds the conversation. It
// never fails: every failure is the outcome's TurnError.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/clock.hpp"
#include "qiv/core/records/runtime_error.hpp"
#include "qiv/interact/turn/conversation.hpp"
#include "qiv/interact/turn/turn_control.hpp"
#include "qiv/interact/turn/turn_error.hpp"
#include "qiv/model/error.hpp"
#include "qiv/model/settings.hpp"
#include "qiv/orchestrate/records/general_work.hpp"
#include "qiv/orchestrate/records/work.hpp"
#include "qiv/runtime/engine/approvals.hpp"
#include "qiv/runtime/engine/engine.hpp"
#include "qiv/runtime/harness/turn_loop.hpp"
#include "qiv/runtime/harness/turn_skills.hpp"
#include "qiv/sdk/runtime.hpp"

namespace qiv::interact {

using GeneralTurnOutcome = std::expected<runtime::harness::TurnOutcome, TurnError>;

struct GeneralTurnResult {
  GeneralTurnOutcome outcome;
  std::vector<std::string> phrases;                      // empty when the turn failed or was cancelled
  std::vector<runtime::harness::SteerMessage> steering;  // left in the queue at the end
  bool recorded = false;                                 // a Turn was added to the conversation
  std::uint32_t newest_index = 0;                        // turn_count - 1, wrapping
  std::uint64_t elapsed_ms = 0;
};

// The work path of a conversation bound to a work item, as the turn uses it.
// Every refusal is the text the person reads.
class GeneralWorkPath {
 public:
  struct Prepared {
    std::string spec;  // "provider:model" of the opened lane
    runtime::ModelPair models;
  };

  virtual ~GeneralWorkPath() = default;
  // Admits the message (or takes the admitted one) and claims its turn.
  [[nodiscard]] virtual std::expected<orchestrate::WorkReceipt, std::string> begin(
      std::string_view conversation, std::string_view message, const std::optional<std::string>& model) = 0;
  // Brings the submission's files in and opens the admitted model.
  [[nodiscard]] virtual std::expected<Prepared, std::string> prepare(const orchestrate::WorkReceipt& receipt) = 0;
  [[nodiscard]] virtual std::expected<orchestrate::GeneralWorkState, std::string> state(
      const orchestrate::WorkReceipt& receipt) = 0;
  // Gives the lane back, releases the turn and keeps its result; logs its
  // own failures.
  virtual void finish(const orchestrate::WorkReceipt& receipt) = 0;
};

// What every General turn of a runtime shares.
struct GeneralTurnDeps {
  std::shared_ptr<runtime::Engine> engine;  // the conversation's engine
  // The runtime whose turn settings and per-turn tools the turn takes; none:
  // the setup's defaults and no per-turn tools.
  std::shared_ptr<const sdk::QivRuntime> runtime;
  runtime::harness::PromptSet prompts;
  runtime::harness::TurnServices services;
  std::shared_ptr<runtime::Approvals> approvals;  // none: nobody can approve
  std::shared_ptr<GeneralWorkPath> work;          // none: bound conversations are refused
  // Tools of this turn besides mode.set (the orchestrator's agents family).
  std::vector<std::shared_ptr<runtime::ToolAdapter>> turn_adapters;
  // The project's skills (the SKILLS text and skills.read); none: those of
  // the project, the home and the program that the runtime's skill list
  // names, and no skills without a runtime.
  std::shared_ptr<const runtime::harness::SkillReader> skills;
  const model::Environment* env = &model::process_environment();
  std::shared_ptr<const Clock> clock = system_clock();
  // Adjusts the harness setup last (retry pacing in tests, limits).
  std::function<void(runtime::harness::HarnessSetup&)> tune_setup;
};

GeneralTurnResult run_general_turn(std::string message, GeneralConversation& conversation, TurnControl& control,
                                   const GeneralTurnDeps& deps, const runtime::harness::EventSink& forward = {});

// The conversation's artifacts by id; empty when the store cannot list them.
void load_project_artifacts(GeneralConversation& conversation);

// What the turn's first request for `message` would hold and weigh, the
// turn prepared as run_general_turn prepares it (same work context, resumed
// goal, tools, transcript and setup) without calling a model, bringing in
// the message's files or recording anything: the report equals the
// `context` event of that turn's first step.
// Beside it, the tokens of the conversation's transcript it holds, for what
// else is counted of the same conversation at once.
struct ContextPreview {
  runtime::ContextReport report;
  std::uint32_t transcript_tokens = 0;
};
[[nodiscard]] std::expected<ContextPreview, TurnError> general_context_preview(std::string_view message,
                                                                             GeneralConversation& conversation,
                                                                             const GeneralTurnDeps& deps);

// Installs the pair and saves the spec; answers the label the page shows
// ("p m", or both labels joined by " · " for two clients).
[[nodiscard]] std::expected<std::string, RuntimeError> conversation_switch_model(GeneralConversation& conversation,
                                                                               std::string spec,
                                                                               runtime::ModelPair models);

}  // namespace qiv::interact
