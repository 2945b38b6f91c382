/*
 * Drives one turn from the user's input to its result. Starting, an optional plan and preparation
 * come first; then a loop sends the model one request per step and runs the reply's calls, asks
 * again, or leaves through the final phase or the stop exit. The state in p lasts the whole turn,
 * while the reply texts in step_ are cleared before each model call. A phase that fails hands a
 * TurnHalt up through QIV_TRY, and the end of run turns it into an error, or into nothing when the
 * turn was dropped.
 */
#include "qiv/runtime/harness/turn_loop.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "qiv/core/log.hpp"
#include "qiv/core/text.hpp"
#include "qiv/runtime/harness/meta_tools.hpp"
#include "qiv/runtime/harness/turn_state.hpp"

namespace qiv::runtime::harness {

// A sink that can be called, unlike an empty EventSink, which emit has to test for.
EventSink discarding_sink() {
  return [](HarnessEvent) {};
}

namespace detail {
namespace {

// Sent after a reply that could not be used, with the error's detail added in parentheses.
constexpr std::string_view kRepairText =
    "Your last reply could not be used, so nothing ran. Send it again with valid arguments for the tool you meant "
    "to call. Put long text in several smaller edits instead of one large one.";

}  // namespace

TurnRun::TurnRun(EventSink sink, std::string_view input, const HarnessSetup& setup, std::shared_ptr<Engine> engine,
                 const PromptSet& prompts, std::string_view project, const TurnServices& services, std::stop_token drop)
    : sink_(std::move(sink)),
      input_(input),
      setup_(setup),
      engine_(std::move(engine)),
      prompts_(prompts),
      project_(project),
      services_(services),
      drop_(std::move(drop)) {}

void TurnRun::emit(HarnessEvent event) {
  // Once the turn is dropped no further event reaches the caller. An empty sink is allowed;
  // first_request_report passes one.
  if (dropped() || !sink_) return;
  sink_(std::move(event));
}

ModelCallOutcome TurnRun::call_model(ModelRole role, std::string_view system, std::span<const ChatMessage> messages,
                                     std::span<const model::ToolDef> tools, bool stream, const MemoryCheck* memory,
                                     std::string* unusable, const EventSink* events) {
  const EventSink turn_sink = [this](HarnessEvent e) { emit(std::move(e)); };
  ModelCallInput in;
  in.fast_client = setup_.aux_model;
  in.strong_client = setup_.main_model;
  in.retry_policy = setup_.retry_policy;
  in.has_execution = setup_.authority_guard != nullptr;
  in.enforces_permissions = setup_.enforces_permissions;
  in.signals = signals();
  in.role = role;
  in.system = system;
  in.messages = messages;
  in.tools = tools;
  in.stream = stream;
  in.metrics = &p.metrics;
  // A caller's own sink replaces the turn's, so it must pass events on to emit itself, as the
  // recorder in run does. Both are held by pointer and have to live until the call returns.
  in.events = events ? events : &turn_sink;
  in.memory_check = memory;
  in.unusable_text = unusable;
  in.clock = setup_.clock;
  return harness::call_model(in, drop_);
}

Res<std::optional<std::string>> TurnRun::memory_block() {
  // No memory service is not a failure: the turn goes on without a block.
  if (!services_.memories) return std::optional<std::string>();
  auto block = project_memory_block(*services_.memories, project_, p.joined_input, p.context_budget);
  if (!block) return std::unexpected(TurnHalt(block.error()));
  return *block;
}

Res<void> TurnRun::store_research() {
  if (dropped()) return std::unexpected(TurnHalt::dropped());
  // Stamped before the store, so that the stored state carries the new time. A dropped turn has
  // already left and stores nothing.
  p.research.updated_at = Timestamp::now();
  auto stored = services_.research->store(project_, setup_.session_id, p.research);
  if (!stored) return std::unexpected(TurnHalt(stored.error()));
  return {};
}

std::string TurnRun::render_research(std::size_t limit) const { return services_.research->render(p.research, limit); }

std::vector<std::shared_ptr<ToolAdapter>> TurnRun::adapters() const {
  // Asks the turn's engine and not engine_, because adapters acquired during the turn are added to
  // the former alone.
  return p.turn_engine->adapters_for_project(project_);
}

std::optional<ActionDescriptor> TurnRun::descriptor(std::string_view name) const {
  if (auto found = Engine::find_descriptor(adapters(), name)) return found->descriptor;
  return std::nullopt;
}

void TurnRun::push_round(std::vector<ChatMessage> round, std::uint32_t result_tokens) {
  // An empty round is skipped before either list is touched, so the budget and the token counts
  // gain their entries together.
  if (round.empty()) return;
  p.budget.push_round(std::move(round));
  p.round_result_tokens.push_back(result_tokens);
}

std::vector<SteerMessage> TurnRun::take_steering() {
  if (!setup_.steering_queue) return {};
  return setup_.steering_queue->take();
}

void TurnRun::inject_steering(const std::vector<SteerMessage>& messages, std::vector<ChatMessage>& round) {
  for (const SteerMessage& m : messages) {
    std::string display = steering_display_text(m);
    round.push_back(
        user_message("The user added this while you were working. Take it into account and continue:\n" + display));
    // The event carries the message's raw text and context, while the model and p.steered get the
    // display form.
    emit(event::Steered{m.text, m.context});
    p.steered.push_back(std::move(display));
  }
}

std::optional<TurnResult> TurnRun::run() {
  // A lambda, so that QIV_TRY can leave from any phase and the conversion to the caller's result
  // stands in one place below.
  auto spine = [&]() -> Res<TurnOutcome> {
    QIV_TRY(start());
    if (!p.trivial && setup_.planner) QIV_TRY(plan());
    QIV_TRY(prepare());
    while (true) {
      if (dropped()) return std::unexpected(TurnHalt::dropped());
      // Tested before the increment: with max_steps 2, steps 1 and 2 run and the third pass ends
      // the turn. A stop already requested takes precedence over the forced final answer.
      if (p.step_index >= setup_.max_steps) {
        if (p.stop_requested) return stop_exit(true);
        p.forced = true;
        return final_phase();
      }
      // Counted before the request, so a pass that only repeats it, after changed memory or an
      // unusable reply, uses up a step too. That bounds the loop.
      ++p.step_index;
      // What an acquisition brought is offered and runs from this step on:
      // its actions join the loaded ones, and the turn's engine is remade
      // over the turn's adapters and the acquired ones, keeping the guard
      // and settings of the copy it replaces.
      if (!p.acquired_adapters.empty()) {
        for (const auto& adapter : p.acquired_adapters) {
          const DescriptorList list = adapter->descriptor_list();
          for (const ActionDescriptor& d : *list) {
            // A name already loaded is not listed twice, though its adapter still joins the
            // engine.
            if (std::find(p.loaded_actions.begin(), p.loaded_actions.end(), d.name) == p.loaded_actions.end()) {
              p.loaded_actions.push_back(d.name);
            }
          }
        }
        AdapterList extended = adapters();
        extended.insert(extended.end(), std::make_move_iterator(p.acquired_adapters.begin()),
                        std::make_move_iterator(p.acquired_adapters.end()));
        p.turn_engine = p.turn_engine->with_adapters(std::move(extended));
        // The pointers left here are empty after the move; without the clear, the next step would
        // dereference them.
        p.acquired_adapters.clear();
      }
      if (p.stop_requested || handles_set()) {
        p.stop_requested = true;
        return stop_exit(true);
      }

      std::vector<ChatMessage> messages;
      QIV_TRY(step_request(messages));

      step_.streamed_text.clear();
      step_.unusable_reply_text.clear();
      // Keeps the text as the user sees it: deltas "Hel" and "lo", a withdrawal, then "Hi" leave
      // "Hi".
      const EventSink recording = [this](HarnessEvent e) {
        if (auto* delta = std::get_if<event::TextDelta>(&e)) step_.streamed_text += delta->text;
        if (std::holds_alternative<event::TextWithdrawn>(e)) step_.streamed_text.clear();
        emit(std::move(e));
      };
      ModelCallOutcome out = call_model(ModelRole::reason, p.system_text, messages, step_.step_tools.list(), !checks_.hold_reply_text,
                                        step_.step_memory ? &*step_.step_memory : nullptr, &step_.unusable_reply_text, &recording);
      // Comes before the outcome is read, so a dropped turn ends as dropped even if the call
      // reports a cancellation or an error.
      if (dropped()) return std::unexpected(TurnHalt::dropped());
      if (std::holds_alternative<ModelCallCancelled>(out)) {
        p.stop_requested = true;
        return stop_exit(true);
      }
      if (auto* error = std::get_if<RuntimeError>(&out)) {
        // The request was built on memory that has since changed, so the next pass builds it
        // again. No repair is counted.
        if (error->kind == RuntimeErrorKind::MemoryChanged) continue;
        // Allows two repairs in a row and four in the turn. A third unusable reply in succession
        // fails the turn; so does a fifth overall, because a usable reply resets only the count in
        // a row.
        if (error->kind == RuntimeErrorKind::UnusableReply && p.repairs_in_row < 2 && p.repairs_total < 4) {
          ++p.repairs_in_row;
          ++p.repairs_total;
          ++p.metrics.provider_retries;
          emit(event::Retry{"reason", p.repairs_total, 0, error->detail, true});
          std::vector<ChatMessage> round;
          // Shows the model its own failed text, but leaves the message out when there is nothing
          // but whitespace in it.
          if (!trim_unicode_whitespace(step_.unusable_reply_text).empty()) {
            round.push_back(ChatMessage::with_text(ChatRole::assistant, step_.unusable_reply_text));
          }
          round.push_back(user_message(std::string(kRepairText) + " (" + error->detail + ")"));
          push_round(std::move(round), 0);
          continue;
        }
        return std::unexpected(TurnHalt(std::move(*error)));
      }

      model::ModelReply reply = std::get<model::ModelReply>(std::move(out));
      p.repairs_in_row = 0;
      reply_arrived(reply);
      if (!reply.tool_calls.empty()) restatement(reply);
      const ReplyVerdict verdict = QIV_TRY(check_reply(reply));
      if (verdict == ReplyVerdict::run_calls) {
        const Next next = QIV_TRY(tool_phase(std::move(reply)));
        if (next == Next::stop_exit) return stop_exit(true);
        if (next == Next::final_phase) return final_phase();
        continue;
      }
      // Any other verdict falls through to the next pass, and the model is asked again.
      if (verdict == ReplyVerdict::accepted) return final_phase();
    }
  };
  Res<TurnOutcome> result = spine();
  if (result) return TurnResult(std::move(*result));
  // A halt without an error stands for a dropped turn, which the caller sees as an empty optional.
  if (!result.error().error) return std::nullopt;
  return TurnResult(std::unexpected(std::move(*result.error().error)));
}

}  // namespace detail

namespace {
constexpr std::string_view kNoResearchService = "a turn needs a research state service";
}  // namespace

std::optional<TurnResult> run_turn(EventSink sink, std::string_view input, const HarnessSetup& setup,
                                   std::shared_ptr<Engine> engine, const PromptSet& prompts, std::string_view project,
                                   const TurnServices& services, std::stop_token drop) {
  // Checked before anything runs: every phase of the turn reads it.
  if (!services.research) {
    return TurnResult(std::unexpected(RuntimeError::not_allowed(std::string(kNoResearchService))));
  }
  detail::TurnRun run(std::move(sink), input, setup, std::move(engine), prompts, project, services, std::move(drop));
  return run.run();
}

std::expected<ContextReport, RuntimeError> first_request_report(std::string_view input, const HarnessSetup& setup,
                                                                std::shared_ptr<Engine> engine,
                                                                const PromptSet& prompts, std::string_view project,
                                                                const TurnServices& services) {
  if (!services.research) return std::unexpected(RuntimeError::not_allowed(std::string(kNoResearchService)));
  // The empty sink keeps the report silent, and a default stop token can never request a drop.
  detail::TurnRun run(EventSink{}, input, setup, std::move(engine), prompts, project, services, std::stop_token{});
  auto report = run.first_request_report();
  if (report) return std::move(*report);
  // This result type has no way to say dropped, so a halt without an error is given one here.
  return std::unexpected(report.error().error.value_or(RuntimeError::not_allowed("the turn was dropped")));
}

}  // namespace qiv::runtime::harness
