// The tool-call gate: every call of a reply, in order, is refused with a
// fixed text, answered from earlier evidence, dispatched as a meta-tool, or
// admitted to run (after the person's approval where a change needs it).
// Answers always stay in call order: before an answer is added, the calls
// queued before it run.
#include <algorithm>

#include "qiv/core/ids.hpp"
#include "qiv/core/log.hpp"
#include "qiv/core/text.hpp"
#include "qiv/runtime/harness/artifact_args.hpp"
#include "qiv/core/canonical_json.hpp"
#include "qiv/runtime/harness/harness_log.hpp"
#include "qiv/runtime/harness/meta_tools.hpp"
#include "qiv/runtime/harness/plan_note.hpp"
#include "qiv/runtime/harness/turn_state.hpp"
#include "qiv/runtime/harness/turn_text.hpp"
#include "qiv/runtime/harness/words.hpp"
#include "qiv/store/focus_context.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/research.hpp"

namespace qiv::runtime::harness::detail {
namespace {

constexpr std::string_view kNoGuardedContract = "this operation has no guarded effect contract";
constexpr std::string_view kNoGuardedRoute = "this operation has no guarded approval route";
constexpr std::string_view kPlanRefusal = "unavailable in Plan: answer with a plan and do not change state.";
constexpr std::string_view kRanTwice =
    "not run: this exact call already ran twice in this task, with the results above. Running it again gives the "
    "same result. Change the input to fix what went wrong (for a program, fix the error it reported), or answer "
    "from what you have.";
constexpr std::string_view kRanBefore =
    "not run again: this exact change already ran before the work was interrupted, so running it again would make "
    "it twice. Its result";
constexpr std::string_view kFailedTwice =
    "not run: this exact call already failed twice in this turn. QIV already gave it one retry. Use a different "
    "tool or input, or answer from what you know.";
constexpr std::string_view kCutShort =
    "not run: this exact change was under way when the work was interrupted, so it may already have happened, and "
    "only the person can tell. Do not try it again; say in your answer that it was cut short and may need to be "
    "checked.";

// Meta-tools that only read may run under an execution's authority.
bool guard_may_see(std::string_view name) {
  return name == "load_action" || name == "list_actions" || name == "get_evidence" || name == "search_evidence";
}

std::expected<std::optional<EvidenceCard>, RuntimeError> latest_evidence_card(store::Store& store,
                                                                              std::string_view project,
                                                                              std::string_view key) {
  auto found = store::store_evidence_card_by_digest(store, project, key);
  if (!found) return std::unexpected(RuntimeError::from_store(found.error()));
  return std::move(*found);
}

bool before(const Timestamp& a, const Timestamp& b) { return a.unix_nanos() < b.unix_nanos(); }

}  // namespace

void TurnRun::refuse_call(const model::ToolCall& call, std::string key, std::string_view what, std::string said) {
  books_note_undone(p.books, std::move(key), call.name, what);
  gate_.call_refused = true;
  gate_.step_messages.push_back(tool_result_message(call, std::move(said)));
}

Res<Next> TurnRun::tool_phase(model::ModelReply reply) {
  ChatMessage assistant = ChatMessage::with_text(ChatRole::assistant, reply.text);
  assistant.tool_calls = reply.tool_calls;
  gate_.step_messages.clear();
  gate_.step_messages.push_back(std::move(assistant));
  p.knowledge_tokens = 0;
  EngineSettings settings = p.turn_engine->settings();
  settings.narration = call_narration(reply.text);
  gate_.reply_engine = p.turn_engine->derive(std::move(settings));
  gate_.call_batch.clear();

  // Runs the calls queued so far; false when the turn was stopped meanwhile.
  auto flush = [this]() -> Res<bool> {
    if (gate_.call_batch.empty()) return true;
    if (!QIV_TRY(run_batch())) {
      p.stop_requested = true;
      return false;
    }
    return true;
  };
  auto answer = [this](const model::ToolCall& call, std::string text) {
    gate_.step_messages.push_back(tool_result_message(call, std::move(text)));
  };
  // A call the run's authority turns away.
  auto refuse = [&](const model::ToolCall& call, const Json& input, std::string_view why, std::string said) {
    refuse_call(call, call_digest(call.name, input), "was refused: " + std::string(why), std::move(said));
  };

  for (const model::ToolCall& call : reply.tool_calls) {
    if (handles_set()) {
      p.stop_requested = true;
      gate_.call_batch.clear();
      break;
    }
    const bool meta = harness_is_meta_tool(call.name);
    // An action the turn does not have runs nowhere, under a guard or not:
    // it is answered as unknown, and the turn keeps its name so that its
    // caller can tell the work was not done.
    const std::optional<ActionDescriptor> d = meta ? std::nullopt : descriptor(call.name);
    if (!meta && !d) {
      if (!QIV_TRY(flush())) break;
      log::warn(kHarnessLog, "the model called a tool the turn does not have", {{"action", call.name}});
      p.unknown_calls.push_back(call.name);
      answer(call,
             "error: unknown tool `" + call.name + "`. Call load_action(name) first, or check the capability index.");
      continue;
    }
    std::optional<bool> guard_allowed;
    if (setup_.authority_guard) {
      if (meta && !guard_may_see(call.name)) {
        if (!QIV_TRY(flush())) break;
        refuse(call, call.arguments, kNoGuardedContract, "refused: " + std::string(kNoGuardedContract));
        continue;
      }
      const Json input = meta ? call.arguments : harness_artifact_arg(store(), project_, call.arguments);
      // The guard judges every call by a descriptor; a meta-tool's is a read
      // of its name.
      const ActionDescriptor judged = d ? *d : ActionDescriptor::make(call.name, "", RiskTier::read);
      const GuardVerdict verdict = setup_.authority_guard->check(call.name, input, judged);
      if (verdict.kind == GuardVerdict::Kind::refused) {
        if (!QIV_TRY(flush())) break;
        refuse(call, input, verdict.sentence,
               "refused: " + verdict.sentence + ". This run cannot broaden its authority.");
        continue;
      }
      if (verdict.kind == GuardVerdict::Kind::not_covered && (meta || !d || d->risk != RiskTier::mutate)) {
        if (!QIV_TRY(flush())) break;
        refuse(call, input, kNoGuardedRoute, "refused: " + std::string(kNoGuardedRoute));
        continue;
      }
      guard_allowed = verdict.kind == GuardVerdict::Kind::covered;
    }

    if (meta) {
      if (!QIV_TRY(flush())) break;
      QIV_TRY(run_meta(call));
      continue;
    }

    const bool change = d->risk == RiskTier::mutate;
    if (!p.changes_allowed && change && !d->stays_in_plan) {
      if (!QIV_TRY(flush())) break;
      // The person is told what Plan held back, as the model is: the note
      // carries the call, which the page words as its tool line.
      emit(event::Note{std::string(kPlanHeldBack), print_json(Json{{"action", call.name}, {"input", call.arguments}})});
      answer(call, std::string(kPlanRefusal));
      continue;
    }

    Json input = harness_artifact_arg(store(), project_, call.arguments);
    const std::string key = call_digest(call.name, input);
    if (std::any_of(gate_.call_batch.begin(), gate_.call_batch.end(), [&](const QueuedCall& q) { return q.key == key; })) {
      if (!QIV_TRY(flush())) break;
    }

    bool cut_short = false;
    if (change) {
      if (auto runs = gate_.change_runs.find(key); runs != gate_.change_runs.end() && runs->second >= 2) {
        if (!QIV_TRY(flush())) break;
        answer(call, std::string(kRanTwice));
        continue;
      }
      if (auto done = gate_.changes_done_before.find(key); done != gate_.changes_done_before.end()) {
        if (!QIV_TRY(flush())) break;
        const Invocation& earlier = done->second;
        emit(event::Duplicate{call.name, earlier.id + " (" + earlier.action + ")"});
        p.cited.push_back(earlier.id);
        answer(call, std::string(kRanBefore) + " [" + earlier.id +
                         "]: " + std::string(first_chars(print_json(earlier.output), 600)));
        continue;
      }
      if (!QIV_TRY(flush())) break;
      if (gate_.changes_cut_short.contains(key)) {
        if (!setup_.approval_route) {
          answer(call, std::string(kCutShort));
          continue;
        }
        cut_short = true;
      }
    } else if (auto failed = p.books.failures_by_digest.find(key);
               failed != p.books.failures_by_digest.end() && failed->second >= 2) {
      if (!QIV_TRY(flush())) break;
      ++p.metrics.duplicate_tool_calls;
      ++p.metrics.evidence_reused;
      answer(call, std::string(kFailedTwice));
      continue;
    }

    emit(event::ToolCall{call.id, call.name, call.arguments});

    QueuedCall queued;
    queued.call = call;
    queued.call.arguments = input;
    queued.key = key;
    queued.risk = d->risk;
    if (!QIV_TRY(approve(call, *d, guard_allowed, cut_short, queued))) {
      if (p.stop_requested) break;
      continue;
    }

    if (!change && d->reuse != Reuse::volatile_) {
      auto card = latest_evidence_card(store(), project_, key);
      if (!card) return std::unexpected(TurnHalt(card.error()));
      if (*card && (*card)->ok) {
        const EvidenceCard& c = **card;
        const bool fresh = !before(c.created_at, p.turn_started_at) && !before(c.created_at, p.books.last_change_at);
        bool reuse = d->reuse == Reuse::stable || (d->reuse == Reuse::auto_ && fresh);
        if (!reuse && d->reuse == Reuse::auto_ && before(c.created_at, p.turn_started_at)) {
          reuse = harness_read_names_artifact(store(), project_, *d, input);
        }
        if (reuse) {
          if (!QIV_TRY(flush())) break;
          ++p.metrics.duplicate_tool_calls;
          ++p.metrics.evidence_reused;
          const std::string line = store::evidence_row_text(c);
          emit(event::Duplicate{call.name, line});
          p.cited.push_back(c.invocation);
          answer(call, "(reused prior evidence) " + line);
          continue;
        }
      }
    }

    ++gate_.calls_queued;
    queued.seq = gate_.calls_queued;
    if (change) ++gate_.change_runs[key];
    if (!change) {
      auto failed = p.books.failures_by_digest.find(key);
      queued.retry = failed != p.books.failures_by_digest.end() && failed->second > 0;
    }
    const bool volatile_reuse = d->reuse == Reuse::volatile_;
    if (change && !volatile_reuse) {
      const std::string ns(action_name_split_namespace(call.name));
      const DescriptorList all = offered_descriptors(adapters());
      queued.counts_as_change = std::any_of(all->begin(), all->end(), [&](const ActionDescriptor& other) {
        return other.risk == RiskTier::observe && action_name_split_namespace(other.name) == ns;
      });
    }
    queued.counts_as_check = !change || volatile_reuse;
    queue_call(std::move(queued));
    if (change && !QIV_TRY(flush())) break;
  }

  if (p.stop_requested) return Next::stop_exit;
  if (!QIV_TRY(flush())) return Next::stop_exit;
  // A reply hook's short reply is the answer: the model is not asked again.
  if (p.books.short_reply) {
    p.answer = std::move(*p.books.short_reply);
    p.answer_accepted = true;
    if (!p.answer.empty()) emit(event::TextDelta{p.answer});
    return Next::final_phase;
  }
  return progress_check();
}

}  // namespace qiv::runtime::harness::detail
