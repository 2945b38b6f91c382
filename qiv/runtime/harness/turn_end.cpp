// How a turn ends: the final phase of an answered turn (a closing model call
// when no answer was accepted, the stored replacement, the grounding check
// and the critic's revision, then the note, research state, checkpoint, log
// line and answer event) and the stop exit of a cancelled or interrupted
// one. Text already shown to the person that the answer no longer uses is
// taken back with text_withdrawn before the answer goes out.
#include <algorithm>
#include <array>

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/log.hpp"
#include "qiv/core/record.hpp"
#include "qiv/core/text.hpp"
#include "qiv/runtime/harness/harness_log.hpp"
#include "qiv/runtime/harness/metrics.hpp"
#include "qiv/runtime/harness/turn_state.hpp"
#include "qiv/runtime/harness/turn_task_text.hpp"
#include "qiv/runtime/harness/turn_text.hpp"
#include "qiv/runtime/harness/words.hpp"
#include "qiv/runtime/harness/working_state.hpp"
#include "qiv/store/commit_group.hpp"
#include "qiv/store/projects.hpp"

namespace qiv::runtime::harness::detail {

// Judges in a fixed order: an empty answer fails first, then a change left unchecked, and only
// then is grounding looked at. So an answer with citations still fails when a change was not
// checked after the turn was reminded or forced to end.
AnswerCheck harness_answer_check(std::string_view answer, std::size_t evidence, bool trivial, std::uint64_t steps,
                                 const ChangeMarkers& changes) {
  if (answer.empty()) return {false, "no answer produced"};
  const std::string changed = "changed " + std::to_string(changes.changes);
  // An unchecked change fails the answer only after a reminder or in a forced turn. Otherwise it
  // goes on to the grounding test, and a pass may then read "answered; 1 evidence item cited;
  // changed 2; checked after: no".
  if (changes.changes > 0 && !changes.checked_after && (changes.asked_to_check || changes.forced)) {
    return {false, changed + "; checked after: no"};
  }
  static constexpr std::array<std::string_view, 5> kHedges = {"unknown", "cannot determine", "not enough",
                                                              "no evidence", "unable to"};
  // The hedges are found as plain substrings of the lowered answer, so "Unable to" counts wherever
  // it stands. New entries must be lower case.
  const std::string lower = ascii_lowered(answer);
  const bool hedged = std::any_of(kHedges.begin(), kHedges.end(),
                                  [&](std::string_view h) { return lower.find(h) != std::string::npos; });
  // Any one of these is enough. An answer fails as ungrounded only when it took two or more steps,
  // is not trivial, cites nothing and admits no uncertainty.
  if (answer.find("inv:") != std::string_view::npos || evidence > 0 || trivial || steps < 2 || hedged) {
    std::string detail =
        "answered; " + std::to_string(evidence) + " evidence " + (evidence == 1 ? "item" : "items") + " cited";
    if (changes.changes > 0) detail += "; " + changed + "; checked after: " + (changes.checked_after ? "yes" : "no");
    return {true, std::move(detail)};
  }
  return {false, "answer is ungrounded: no evidence cited and no uncertainty acknowledged"};
}

// Ends a stopped turn with an ordinary outcome marked `stopped`, not with an error. Only a dropped
// turn or a failing store or hook gives an error. Both stops within final_phase pass false and so
// leave the research state unstored.
Res<TurnOutcome> TurnRun::stop_exit(bool store_research_state) {
  // Comes before the research state is stored, so that a commit group the caller opens in this
  // hook also covers that write.
  if (services_.closing && !dropped()) services_.closing();
  if (store_research_state) QIV_TRY(store_research());
  if (dropped()) return std::unexpected(TurnHalt::dropped());
  p.metrics.finish();
  // Asked for once, so the emitted event and the `interrupted` flag cannot disagree.
  const HarnessEvent stop = signals().stop_event();
  const bool interrupted = std::holds_alternative<event::Interrupted>(stop);
  emit(stop);
  TurnOutcome out;
  out.cited = p.cited;
  out.research = p.research;
  out.steered = p.steered;
  out.unknown_calls = p.unknown_calls;
  out.undone_calls = books_undone_calls(p.books);
  out.metrics = p.metrics;
  out.steps = p.steps;
  out.trivial = p.trivial;
  out.stopped = true;
  out.interrupted = interrupted;
  // A turn stopped after a call whose outside effect could not be confirmed
  // still says so: it is what the person must check, whatever stopped it.
  if (services_.final_reply) {
    // There is no draft at this point, so the hook gets an empty one and whatever it returns
    // becomes the answer.
    auto text = services_.final_reply(project_, p.cited, std::string());
    if (!text) return std::unexpected(TurnHalt(text.error()));
    out.answer = std::move(*text);
  }
  return out;
}

Res<TurnOutcome> TurnRun::final_phase() {
  // An accepted answer counts as already shown. This flag later decides whether a replacement must
  // first withdraw it.
  if (p.answer_accepted) closing_.answer_streamed = !p.answer.empty();

  // The closing call, when the steps gave no answer.
  if (p.answer.empty()) {
    // Runs at most three times, with attempts 0, 1 and 2. Only a MemoryChanged error on the first
    // two leads to another round; any other error, or a third MemoryChanged, ends the turn.
    for (closing_.final_attempt = 0;; ++closing_.final_attempt) {
      // Read again on each attempt, because a retry means the memory changed. The rendered text,
      // the budget's head and the memory check below all depend on this value.
      p.context.memory = QIV_TRY(memory_block());
      const std::string rendered = render_sections(p.context);
      p.budget.set_head(attach_pictures(setup_, rendered));
      // Must outlive the measuring below, since RequestMeasure holds only a view of it.
      const std::string working_text = render_research(8);
      ChatMessage working = working_state_user_message(working_text);
      ChatMessage synthesis = user_message(prompts_.synthesis_prompt);
      const std::uint32_t synthesis_tokens = message_tokens(synthesis);
      // The working state and the closing prompt are added after the fold, so their cost is handed
      // in beforehand; otherwise the fold would not know of them.
      StepBudget::Fold fold = p.budget.fold_earlier_steps(p.system_text, message_tokens(working) + synthesis_tokens);
      std::vector<ChatMessage> messages = std::move(fold.messages);
      messages.push_back(std::move(working));
      messages.push_back(std::move(synthesis));
      p.metrics.peak_prompt_tokens = std::max(p.metrics.peak_prompt_tokens, fold.tokens);

      const std::vector<model::ToolDef> no_tools;
      RequestMeasure in;
      in.setup = &setup_;
      in.instructions = prompts_.instructions;
      in.system = &p.system;
      in.working_state_text = working_text;
      in.context = &p.context;
      in.context_message_tokens = estimate_tokens(rendered) + picture_token_cost(setup_) + 4;
      in.folded_rounds = p.budget.folded();
      in.ledger_tokens = p.budget.ledger() ? message_tokens(*p.budget.ledger()) : 0;
      in.model_output_tokens = p.budget.model_output_tokens();
      in.round_result_tokens = &p.round_result_tokens;
      in.total = fold.tokens;
      in.tools = &no_tools;
      in.loaded_actions = p.loaded_actions.size();
      in.step = p.steps;
      ContextReport report = measure_request(in);
      report.role = "synthesize";
      // measure_request has no field for the closing prompt and leaves its cost in tool_rounds.
      // Moving it to the task keeps the sum: with 50 in tool_rounds and a prompt of 12, 38 stay
      // and the task grows by 12.
      report.task += synthesis_tokens;
      report.tool_rounds = tokens_minus(report.tool_rounds, synthesis_tokens);
      emit(event::Context{report});

      std::optional<MemoryCheck> check;
      if (services_.memories) {
        check = MemoryCheck{services_.memories, project_, p.joined_input, p.context_budget, p.context.memory};
      }
      ModelCallOutcome out = call_model(ModelRole::synthesize, p.system_text, messages, {}, true,
                                        check ? &*check : nullptr, nullptr, nullptr);
      // Tested before the outcome is read, so a dropped turn ends as dropped even if the call also
      // came back cancelled or failed.
      if (dropped()) return std::unexpected(TurnHalt::dropped());
      if (std::holds_alternative<ModelCallCancelled>(out)) return stop_exit(false);
      if (auto* error = std::get_if<RuntimeError>(&out)) {
        if (error->kind == RuntimeErrorKind::MemoryChanged && closing_.final_attempt < 2) continue;
        return std::unexpected(TurnHalt(std::move(*error)));
      }
      // A reply of only whitespace leaves the answer empty and is not retried. Unless the
      // final_reply hook supplies a text, the check below then fails with "no answer produced".
      p.answer = std::string(trim_unicode_whitespace(std::get<model::ModelReply>(out).text));
      closing_.answer_streamed = !p.answer.empty();
      break;
    }
  }

  // Replaces the answer; text the person already saw is taken back.
  auto replace_answer = [&](std::string text) {
    // Has to go out before the assignment, because the event carries the old text.
    if (closing_.answer_streamed && !p.answer.empty()) emit(event::TextWithdrawn{p.answer});
    p.answer = std::move(text);
    // The new text has not been shown, so a second replacement withdraws nothing and the answer
    // event reports it as not streamed.
    closing_.answer_streamed = false;
  };
  auto override_answer = [&]() -> Res<void> {
    if (!services_.final_reply) return {};
    auto text = services_.final_reply(project_, p.cited, p.answer);
    if (!text) return std::unexpected(TurnHalt(text.error()));
    // An unchanged text is left alone, which keeps the streamed flag and avoids withdrawing an
    // answer that still stands.
    if (*text != p.answer) replace_answer(std::move(*text));
    return {};
  };

  // Done before the check so that the verdict is about the text that would go out, and again after
  // the critic, whose revision may differ from it.
  QIV_TRY(override_answer());

  const bool checked_after = !change_unchecked();
  const ChangeMarkers markers{p.books.checkable_changes, checked_after, checks_.change_reminded.has_value(), p.forced};
  const AnswerCheck verdict = harness_answer_check(p.answer, p.cited.size(), p.trivial, p.steps, markers);
  emit(event::SelfCheck{verdict.passed, verdict.detail});

  // The same condition under which harness_answer_check fails a change, written in the negative.
  // The critic is skipped then, because rewording the answer cannot supply the missing check. Keep
  // the two conditions in step.
  const bool unchecked_change = !(p.books.checkable_changes == 0 || checked_after || (!checks_.change_reminded && !p.forced));
  if (!verdict.passed && setup_.critic && !p.trivial && !unchecked_change) {
    const std::string working_text = render_research(8);
    const std::string system =
        p.system_text + "\n\n" + prompts_.critic_prompt + " (the check that failed: " + verdict.detail + ")";
    const std::vector<ChatMessage> messages{
        user_message("== WORKING STATE ==\n" + working_text + "\n\n== DRAFT ANSWER ==\n" + p.answer)};
    // Filled by hand because this request has no context sections and no tools, only the system
    // text and one message.
    ContextReport report;
    report.role = "critic";
    report.instructions = estimate_tokens(prompts_.instructions);
    report.project = tokens_minus(estimate_tokens(p.system_text), report.instructions);
    report.working_state = estimate_tokens(working_text);
    report.task = tokens_minus(estimate_tokens(system), estimate_tokens(p.system_text));
    // What remains of the message after the working state: the draft, both headings and the fixed
    // message cost.
    report.model_output = tokens_minus(message_tokens(messages.front()), report.working_state);
    report.total = estimate_tokens(system) + message_tokens(messages.front());
    report.budget = context_budget_tokens(setup_);
    emit(event::Context{report});

    ModelCallOutcome out = call_model(ModelRole::critic, system, messages, {}, false, nullptr, nullptr, nullptr);
    if (dropped()) return std::unexpected(TurnHalt::dropped());
    // A stop during the critic's call stops the turn; the draft is not kept as the answer.
    if (std::holds_alternative<ModelCallCancelled>(out) || handles_set()) return stop_exit(false);
    // An error from the critic is not fatal: the draft stays, as it does when the revision is
    // empty. A revision is not judged again, so the SelfCheck event already sent describes the
    // draft.
    if (auto* reply = std::get_if<model::ModelReply>(&out)) {
      const std::string_view revised = trim_unicode_whitespace(reply->text);
      if (!revised.empty()) replace_answer(std::string(revised));
    }
  }

  QIV_TRY(override_answer());

  if (dropped()) return std::unexpected(TurnHalt::dropped());
  if (services_.closing) services_.closing();
  {
    // The note, the research state and the checkpoint share one commit
    // (the caller's, when it opened a group at `closing`). Each stands on
    // its own as before: when one fails, the ones before it are still
    // committed as the group ends.
    store::CommitGroup kept(store());
    Note note = Note::make(NoteKind::finding, p.answer, Author::agent);
    note.cites_invocations = p.cited;
    if (auto put = store_note_put(store(), project_, note); !put) {
      return std::unexpected(TurnHalt(RuntimeError::from_store(put.error())));
    }
    QIV_TRY(store_research());
    // Comes before the metrics are written to the checkpoint, the log line and the outcome, so all
    // three use the finished values.
    p.metrics.finish();
    Json checkpoint = Json::object();
    checkpoint["goal"] = p.research.goal;
    checkpoint["steps"] = p.steps;
    checkpoint["metrics"] = rec::write_value(p.metrics);
    checkpoint["cited"] = p.cited;
    // Last point at which a drop holds back the checkpoint. The note and the research state have
    // already been put by now.
    if (dropped()) return std::unexpected(TurnHalt::dropped());
    if (auto put = store::store_put_checkpoint(store(), project_, checkpoint); !put) {
      return std::unexpected(TurnHalt(RuntimeError::from_store(put.error())));
    }
    // Committed explicitly because a failure has to be returned to the caller, which a destructor
    // cannot do.
    if (auto committed = kept.commit(); !committed)
      return std::unexpected(TurnHalt(RuntimeError::from_store(committed.error())));
  }
  log::info(kHarnessLog, "turn finished",
            {{"steps", std::to_string(p.steps)},
             {"model_calls", std::to_string(metrics_total(p.metrics.model_calls))},
             {"prompt_tokens", std::to_string(p.metrics.prompt_tokens)},
             {"cached_tokens", std::to_string(p.metrics.cached_tokens)},
             {"completion_tokens", std::to_string(p.metrics.completion_tokens)},
             {"tool_calls", std::to_string(p.metrics.tool_calls)},
             {"duplicates", std::to_string(p.metrics.duplicate_tool_calls)},
             {"retries", std::to_string(p.metrics.provider_retries)},
             {"ms", std::to_string(p.metrics.elapsed_ms)}});
  // Sent only after the commit has succeeded; each store failure above returns first, so no answer
  // event goes out for a turn whose records were not kept.
  emit(event::Answer{p.answer, closing_.answer_streamed});

  TurnOutcome out;
  out.answer = p.answer;
  out.cited = p.cited;
  out.research = p.research;
  out.steered = p.steered;
  out.unknown_calls = p.unknown_calls;
  out.undone_calls = books_undone_calls(p.books);
  out.metrics = p.metrics;
  out.steps = p.steps;
  out.trivial = p.trivial;
  out.forced = p.forced;
  return out;
}

}  // namespace qiv::runtime::harness::detail
