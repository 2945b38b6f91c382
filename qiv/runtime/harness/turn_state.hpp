// The running record of one turn and the phases that change it; shared by
// the turn loop's own sources only (turn_loop.cpp is the spine, each phase
// has its own file). The record is split by phase: the spine holds what
// every phase reads, and each phase's own state sits beside it (the gate's,
// the reply checks', the step's, progress control's, the final phase's), so
// a phase's file names the state it changes. Nothing here is used outside a
// running turn.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qiv/core/records/invocation.hpp"
#include "qiv/core/records/runtime_error.hpp"
#include "qiv/core/records/turn.hpp"
#include "qiv/core/timestamp.hpp"
#include "qiv/model/client.hpp"
#include "qiv/runtime/engine/engine.hpp"
#include "qiv/runtime/harness/memory.hpp"
#include "qiv/runtime/harness/meta_tools.hpp"
#include "qiv/runtime/harness/model_step.hpp"
#include "qiv/runtime/harness/records.hpp"
#include "qiv/runtime/harness/tool_results.hpp"
#include "qiv/runtime/harness/turn_budget.hpp"
#include "qiv/runtime/harness/turn_context.hpp"
#include "qiv/runtime/harness/turn_loop.hpp"
#include "qiv/runtime/harness/turn_services.hpp"
#include "qiv/runtime/harness/turn_setup_record.hpp"
#include "qiv/runtime/harness/waits.hpp"

namespace qiv::runtime::harness::detail {

// The input has fewer than 15 words and none of the marker phrases (the
// text lower-cased).
bool turn_is_trivial(std::string_view text, const std::vector<std::string>& markers);

// The steps of a plan reply: its lines trimmed, stripped of leading "*",
// "-", "•", then of leading digits, ")" and ".", kept when 4 bytes remain;
// at most six.
std::vector<std::string> plan_steps_from_reply(std::string_view text);

// The grounding check of a final answer.
struct ChangeMarkers {
  std::uint32_t changes = 0;    // state-changing calls that succeeded
  bool checked_after = true;    // a check came after the last change (or there was none)
  bool asked_to_check = false;  // the model was already reminded to check
  bool forced = false;          // the answer came from the final phase unasked
};
struct AnswerCheck {
  bool passed = false;
  std::string detail;
};
AnswerCheck harness_answer_check(std::string_view answer, std::size_t evidence, bool trivial, std::uint64_t steps,
                                 const ChangeMarkers& changes);

// Why a turn ends before its outcome: an error, or (no error) the caller
// dropped it.
struct TurnHalt {
  std::optional<RuntimeError> error;
  TurnHalt(RuntimeError e) : error(std::move(e)) {}  // NOLINT: errors pass up as halts
  static TurnHalt dropped() { return TurnHalt(); }

 private:
  TurnHalt() = default;
};

template <typename T>
using Res = std::expected<T, TurnHalt>;

// Where the loop goes after a phase.
enum class Next { loop_head, final_phase, stop_exit };

// A call the gate let through, waiting for the batch to run.
using QueuedCall = PlannedCall;

// What every phase of the turn reads: the spine.
struct TurnProgress {
  std::uint64_t step_index = 0;
  std::uint64_t steps = 0;
  bool stop_requested = false;
  bool trivial = false;
  std::uint32_t context_budget = 0;
  Metrics metrics;
  ResearchState research;
  Timestamp turn_started_at;
  std::filesystem::file_time_type turn_started_file_time;
  std::shared_ptr<Engine> turn_engine;
  std::vector<std::shared_ptr<ToolAdapter>> acquired_adapters;
  std::vector<std::string> loaded_actions;
  std::vector<std::string> deferred_actions;
  RequestContext context;
  StepBudget budget{0};
  SystemTextPair system;
  std::string system_text;
  std::string joined_input;
  bool changes_allowed = true;
  MetaToolSwitches tool_switches;
  std::string answer;
  bool answer_accepted = false;
  std::vector<std::string> cited;
  std::vector<std::string> steered;
  std::vector<std::string> unknown_calls;
  std::uint32_t repairs_in_row = 0;
  std::uint32_t repairs_total = 0;
  std::vector<std::uint32_t> round_result_tokens;
  bool forced = false;

  // Tool results: failures per call key, the latest change and check (by
  // sequence number), files written, cards of repeated failures.
  ToolBookkeeping books;
  std::uint32_t knowledge_tokens = 0;
};

// The gate, the batch of calls it let through, and their approvals.
struct GateState {
  std::set<std::string> meta_calls_made;
  std::map<std::string, std::uint32_t> change_runs;
  std::map<std::string, Invocation> changes_done_before;
  std::set<std::string> changes_cut_short;
  std::vector<QueuedCall> call_batch;
  std::vector<ChatMessage> step_messages;
  bool call_refused = false;
  std::uint32_t evidence_tool_calls = 0;
  std::uint32_t calls_queued = 0;
  std::shared_ptr<Engine> reply_engine;
  std::set<std::string> approved_classes;
};

// The checks of a reply without calls, and the nudges they already gave.
struct ReplyChecks {
  bool hold_reply_text = false;
  std::optional<std::string> held_reply_text;
  std::optional<std::string> restated_answer;
  bool tool_text_nudged = false;
  bool files_claim_nudged = false;
  bool reply_nudged = false;
  std::uint32_t reply_nudges = 0;
  bool tool_step_seen = false;
  bool tool_step_text = false;
  bool short_reply_action_used = false;
  std::optional<std::uint32_t> change_reminded;
};

// What one step's request offered and its reply streamed.
struct StepState {
  RequestTools step_tools;
  std::optional<MemoryCheck> step_memory;
  std::string streamed_text;
  std::string unusable_reply_text;
};

// Progress control: steps without new evidence.
struct PaceState {
  std::uint32_t idle_steps = 0;
  std::uint32_t progress_baseline = 0;
};

// The final phase's closing attempts.
struct ClosingState {
  std::uint32_t final_attempt = 0;
  bool answer_streamed = false;
};

// How a reply left the checks: its calls run, or (without calls) the
// person's messages were taken in, it was sent back, or it is the answer.
enum class ReplyVerdict { run_calls, steered, reasked, accepted };

class TurnRun {
 public:
  TurnRun(EventSink sink, std::string_view input, const HarnessSetup& setup, std::shared_ptr<Engine> engine,
          const PromptSet& prompts, std::string_view project, const TurnServices& services, std::stop_token drop);

  std::optional<TurnResult> run();

  // ---- Shared by the phases ----
  void emit(HarnessEvent event);
  bool dropped() const { return drop_.stop_requested(); }
  TurnSignals signals() const { return TurnSignals{setup_.cancel_handle, setup_.interrupt_handle}; }
  bool handles_set() const { return signals().stop_requested(); }
  store::Store& store() const { return *engine_->store(); }
  // A model call of this turn; `events` replaces the turn's sink.
  ModelCallOutcome call_model(ModelRole role, std::string_view system, std::span<const ChatMessage> messages,
                              std::span<const model::ToolDef> tools, bool stream, const MemoryCheck* memory,
                              std::string* unusable, const EventSink* events);
  [[nodiscard]] Res<std::optional<std::string>> memory_block();
  [[nodiscard]] Res<void> store_research();
  std::string render_research(std::size_t limit) const;
  std::optional<ActionDescriptor> descriptor(std::string_view name) const;
  std::vector<std::shared_ptr<ToolAdapter>> adapters() const;
  void push_round(std::vector<ChatMessage> round, std::uint32_t result_tokens);
  // A change succeeded and no check came after it.
  bool change_unchecked() const {
    const auto& change = p.books.last_checkable_change;
    const auto& check = p.books.last_observation;
    return change && (!check || *check < *change);
  }
  std::vector<SteerMessage> take_steering();
  void inject_steering(const std::vector<SteerMessage>& messages, std::vector<ChatMessage>& round);

  // ---- Phases ----
  [[nodiscard]] Res<void> start();                                            // turn_setup.cpp
  [[nodiscard]] Res<void> start_state();                                      // turn_setup.cpp: writes and emits nothing
  [[nodiscard]] Res<void> plan();                                             // turn_setup.cpp
  [[nodiscard]] Res<void> prepare();                                          // turn_setup.cpp
  [[nodiscard]] Res<void> step_request(std::vector<ChatMessage>& messages);   // turn_setup.cpp
  [[nodiscard]] Res<ContextReport> step_report(std::vector<ChatMessage>& messages);  // turn_setup.cpp: the step's request
  [[nodiscard]] Res<ContextReport> first_request_report();                           // turn_setup.cpp: writes nothing
  [[nodiscard]] Res<Next> tool_phase(model::ModelReply reply);                // turn_gate.cpp
  [[nodiscard]] Res<bool> run_batch();                                        // turn_dispatch.cpp: false when stopped
  [[nodiscard]] Res<void> run_meta(const model::ToolCall& call);              // turn_dispatch.cpp
  [[nodiscard]] Res<std::string> dispatch_meta(const model::ToolCall& call);  // turn_dispatch.cpp
  void queue_call(QueuedCall call);                             // turn_dispatch.cpp
  // A call the turn does not run: the model is told `said`, the turn keeps
  // that the call (`key`) did not do its work and `what` became of it.
  void refuse_call(const model::ToolCall& call, std::string key, std::string_view what, std::string said);  // turn_gate.cpp
  [[nodiscard]] Res<bool> approve(const model::ToolCall& call, const ActionDescriptor& d, std::optional<bool> guard_allowed,
                    bool cut_short, QueuedCall& queued);          // turn_approvals.cpp: false = answered
  bool restatement(model::ModelReply& reply);                     // turn_reply.cpp
  [[nodiscard]] Res<ReplyVerdict> check_reply(const model::ModelReply& reply);  // turn_reply.cpp
  void reply_arrived(const model::ModelReply& reply);             // turn_reply.cpp
  void release_held();                                            // turn_reply.cpp
  Next progress_check();                                          // turn_progress.cpp
  std::uint32_t progress_score() const;                           // turn_progress.cpp
  [[nodiscard]] Res<TurnOutcome> final_phase();                                 // turn_end.cpp
  [[nodiscard]] Res<TurnOutcome> stop_exit(bool store_research_state);          // turn_end.cpp

  TurnProgress p;
  GateState gate_;
  ReplyChecks checks_;
  StepState step_;
  PaceState pace_;
  ClosingState closing_;
  EventSink sink_;
  std::string input_;
  const HarnessSetup& setup_;
  std::shared_ptr<Engine> engine_;
  const PromptSet& prompts_;
  std::string project_;
  const TurnServices& services_;
  std::stop_token drop_;
};

}  // namespace qiv::runtime::harness::detail
