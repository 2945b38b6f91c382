/*
 * Carries one step of an automation run from its bindings to a stored output, and from there to a
 * turn in the run's conversation. Bindings become text and file ids, the ids are looked up in
 * artifact scopes, and the values are then stored as the step's output or put into a question that
 * must be accepted first. Changes to the run itself go through change_run, while publish_step has
 * its own transaction because it writes artifacts, the session and a marker but not the run.
 * Publishing reads the stored output, so it belongs after complete_step or accept_approved_step.
 */
#include "qiv/orchestrate/automation/run_steps.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "qiv/core/records/session.hpp"
#include "qiv/core/records/turn.hpp"
#include "qiv/core/timestamp.hpp"
#include "qiv/orchestrate/automation/execution_authority.hpp"
#include "qiv/orchestrate/records/orch_refuse.hpp"
#include "qiv/orchestrate/records/question_index.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/records/stored_runs.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/txn_ops.hpp"

namespace qiv::orchestrate {

namespace {

// One change of an owned run in one transaction, then its event.
template <typename Change>
std::expected<std::string, OrchError> change_run(Orchestrator& orch, std::string_view run_id, Change&& change) {
  // The event below waits for this result. QIV_TRY returns on an error, so listeners do not hear
  // of a change that was refused.
  auto automation = QIV_TRY(store::store_guarded_txn(
      orch.store(), orch.project_id(), [&](store::StoreTxn& tx) -> std::expected<std::string, OrchError> {
        // The run is read here rather than taken from the caller, whose copy may be older than the
        // latest change of steps or owner.
        Run run = QIV_TRY(owned_run(tx, run_id, orch.owner_id()));
        QIV_TRY(change(tx, run));
        QIV_TRY(automation_run_save(tx, run, orch.now_ms()));
        return run.automation;
      }));
  orch.events().emit(ev::Automation{automation, std::string(run_id)});
  return automation;
}

// Hands the index back so that it can be checked inside the subscript itself. With three steps, 0
// to 2 pass and 3 is refused before the vector is touched.
std::expected<std::size_t, OrchError> checked_index(const Run& run, std::size_t index) {
  if (index >= run.steps.size()) return orch_refused(std::string(kRunUnavailable));
  return index;
}

// The separator goes in front of a part and only when text is already there, so the result has no
// blank line at either end.
void add_text(std::string& text, std::string_view part) {
  if (part.empty()) return;
  if (!text.empty()) text += "\n\n";
  text += part;
}

// The first reference with an id wins. If an input names f-2 by id alone and a step output later
// brings f-2 with a name, the nameless one stays until resolve_bound_files fills it in.
void add_file(std::vector<ArtifactRef>& files, ArtifactRef file) {
  if (std::ranges::any_of(files, [&](const ArtifactRef& f) { return f.id == file.id; })) return;
  files.push_back(std::move(file));
}

// The text a step's turn in the run's conversation opens with.
std::expected<std::string, OrchError> published_input(const Run& run, std::size_t index, const Step& step) {
  // StepAction derives from its variant, and the cast at the end hands std::visit that base.
  return std::visit(
      [&](const auto& action) -> std::expected<std::string, OrchError> {
        using A = std::decay_t<decltype(action)>;
        if constexpr (std::is_same_v<A, AgentAction>) {
          // Rendered again from the run as it stands, and only the text is used. A prompt "Write
          // it" with bound text "tea" gives "Write it", a blank line, then "tea"; bound files
          // leave no trace in the turn's input.
          auto bound = QIV_TRY(render_step_input(run, index, action.inputs));
          std::string input = action.prompt;
          if (!bound.text.empty()) input += "\n\n" + bound.text;
          return input;
        } else if constexpr (std::is_same_v<A, ApprovalAction>) {
          return action.title;
        } else {
          return step.name;
        }
      },
      static_cast<const StepAction::variant&>(step.action));
}

}  // namespace

// Run "ar-1" and step "s1" give "ar-1/s1". The step id alone would not do, since two runs of the
// same draft can share it.
std::string step_work_key(std::string_view run, std::string_view step) {
  return std::string(run) + "/" + std::string(step);
}

// The end is exclusive and chosen by the caller: resolve_bound_files passes the step's index to
// leave out its own scope, publish_step passes index + 1 to include it. An end past the last step
// is harmless, as the loop also stops at the size.
std::expected<std::optional<Artifact>, OrchError> find_bound_artifact_txn(store::StoreTxn& tx, const Run& run,
                                                                          std::size_t end, std::string_view id) {
  if (auto found = QIV_TRY(orch_store(store::store_tx_artifact_get_checked(tx, run.project, id)))) return found;
  for (std::size_t i = 0; i < end && i < run.steps.size(); ++i) {
    if (auto found = QIV_TRY(orch_store(store::store_tx_artifact_get_checked(tx, run.steps[i].scope, id)))) {
      return found;
    }
  }
  return std::nullopt;
}

std::expected<Run, OrchError> poll_run(store::Store& store, std::string_view project, std::string_view id) {
  auto value = QIV_TRY(orch_store(store::store_record_get(store, kRunKind, id)));
  if (!value) return orch_refused(std::string(kRunUnavailable));
  auto run = QIV_TRY(read_record_as<Run>(*value));
  // Another project's run gets the same refusal as a missing one, so the caller cannot tell from
  // the message that the id exists.
  if (run.project != project) return orch_refused(std::string(kRunUnavailable));
  return run;
}

// Runs inside the caller's transaction, so the ownership check and the writes that follow it
// belong to the same unit of work. The run's project is not compared here, unlike in poll_run.
std::expected<Run, OrchError> owned_run(store::StoreTxn& tx, std::string_view run_id, std::string_view token) {
  auto run = QIV_TRY(stored_record<Run>(tx, kRunKind, run_id));
  if (!run) return orch_refused(std::string(kRunUnavailable));
  if (!run->owner || run->owner->token != token) return orch_refused("another runtime owns this execution");
  return std::move(*run);
}

// The order of the bindings decides the order of both text and files. This needs no store, so it
// can also be called from within a transaction, as publish_step does through published_input.
std::expected<Output, OrchError> render_step_input(const Run& run, std::size_t index,
                                                   const std::vector<Binding>& bindings) {
  Output out;
  auto add_output = [&](const Output& value, Port port) {
    // The port picks one half of the output and drops the other: a step bound by its files adds
    // none of its text.
    if (port == Port::files) {
      for (const auto& f : value.files) add_file(out.files, f);
    } else {
      add_text(out.text, value.text);
    }
  };
  for (const auto& binding : bindings) {
    if (const auto* literal = std::get_if<LiteralBinding>(&binding)) {
      add_text(out.text, literal->text);
    } else if (const auto* artifact = std::get_if<ArtifactBinding>(&binding)) {
      add_file(out.files, ArtifactRef{artifact->id, "", ""});
    } else if (const auto* input = std::get_if<InputBinding>(&binding)) {
      auto it = run.inputs.find(input->name);
      // An input the run was not given is skipped, whereas a step without output further down
      // refuses the whole input.
      if (it == run.inputs.end()) continue;
      // The kind of the stored value decides where it goes; the binding's own port is not
      // consulted. Whatever is not a FilesInput must be a TextInput, or std::get throws.
      if (const auto* files = std::get_if<FilesInput>(&it->second)) {
        for (const auto& id : files->ids) add_file(out.files, ArtifactRef{id, "", ""});
      } else {
        add_text(out.text, std::get<TextInput>(it->second).value);
      }
    } else {
      const auto& bound = std::get<StepBinding>(binding);
      // Id, phase and output must all match, so a step that is still waiting or running counts as
      // having nothing to give.
      const auto it = std::ranges::find_if(run.steps, [&](const StepExecution& s) {
        return s.id == bound.step && s.phase == StepPhase::completed && s.output;
      });
      if (it == run.steps.end()) return orch_refused("a bound step has no completed output");
      add_output(*it->output, bound.port);
    }
  }
  (void)index;  // bindings name steps by id; a step bound before it ran has no output yet
  // Checked on the joined result, so separators count towards the text and repeated files count
  // once. Exactly 262144 bytes or 128 files still pass.
  if (out.text.size() > kBoundTextLimit || out.files.size() > kBoundFileLimit) {
    return orch_refused("the bound step input exceeds the execution limit");
  }
  return out;
}

std::expected<Output, OrchError> resolve_bound_files(Orchestrator& orch, const Run& run, std::size_t index,
                                                     const std::vector<Binding>& bindings) {
  Output bound = QIV_TRY(render_step_input(run, index, bindings));
  // Without files there is nothing to look up, and the transaction is spared.
  if (bound.files.empty()) return bound;
  QIV_TRY(store::store_guarded_txn(orch.store(), orch.project_id(),
                                   [&](store::StoreTxn& tx) -> std::expected<void, OrchError> {
                                     // Each reference is overwritten in place with one built from
                                     // the stored artifact, including references that came named
                                     // from a step's output. One missing file refuses the whole
                                     // input instead of being dropped.
                                     for (auto& file : bound.files) {
                                       auto found = QIV_TRY(find_bound_artifact_txn(tx, run, index, file.id));
                                       if (!found) return orch_refused("an explicitly bound file is unavailable");
                                       file = artifact_ref_of(*found);
                                     }
                                     return {};
                                   }));
  return bound;
}

// Every completion replaces run.output, so the step completed last decides it. The run's phase is
// left alone, and a repeated call overwrites the earlier output.
std::expected<std::string, OrchError> complete_step(Orchestrator& orch, std::string_view run_id, std::size_t index,
                                                    const Output& output) {
  return change_run(orch, run_id, [&](store::StoreTxn&, Run& run) -> std::expected<void, OrchError> {
    auto& step = run.steps[QIV_TRY(checked_index(run, index))];
    step.output = output;
    step.phase = StepPhase::completed;
    run.output = output;
    return {};
  });
}

std::expected<std::string, OrchError> ask_step_approval(Orchestrator& orch, std::string_view run_id,
                                                        std::size_t index, const Step& definition,
                                                        const Output& bound) {
  return change_run(orch, run_id, [&](store::StoreTxn& tx, Run& run) -> std::expected<void, OrchError> {
    auto& step = run.steps[QIV_TRY(checked_index(run, index))];
    // A repeated call keeps the first question with its id, values and digest, and ignores the
    // newly bound input. The phases are still set and the event is still sent.
    if (!step.question) {
      const auto* approval = std::get_if<ApprovalAction>(&definition.action);
      RunQuestion question;
      question.id = new_run_question_id();
      question.title = approval != nullptr ? approval->title : definition.name;
      question.detail = bound.text;
      // The digest ties the revision, the step id and the shown values together;
      // accept_approved_step computes it again from the same three.
      question.digest = run_question_digest(run.revision.digest, definition.id, bound);
      question.files = bound.files;
      step.question = std::move(question);
    }
    QIV_TRY(question_index_record(tx, QuestionIndex{run.project, run.id, step.question->id, step.question->digest}));
    step.phase = StepPhase::waiting_approval;
    run.phase = RunPhase::waiting_approval;
    return {};
  });
}

// The output comes from the stored question, not from a fresh rendering of the bindings. Unlike
// complete_step, this leaves run.output as it was.
std::expected<std::string, OrchError> accept_approved_step(Orchestrator& orch, std::string_view run_id,
                                                           std::size_t index, const Step& definition) {
  return change_run(orch, run_id, [&](store::StoreTxn&, Run& run) -> std::expected<void, OrchError> {
    auto& step = run.steps[QIV_TRY(checked_index(run, index))];
    if (!step.question) return orch_refused(std::string(kRunUnavailable));
    // Detail and files go back into the places they were taken from in ask_step_approval, so
    // unchanged values give the same digest.
    Output values{step.question->detail, step.question->files};
    if (run_question_digest(run.revision.digest, definition.id, values) != step.question->digest) {
      return orch_refused("the approved values changed");
    }
    step.output = std::move(values);
    step.phase = StepPhase::completed;
    run.phase = RunPhase::running;
    return {};
  });
}

std::expected<std::optional<SavedResult>, OrchError> read_retained_step_result_txn(store::StoreTxn& tx,
                                                                                   std::string_view work_key) {
  return stored_record<SavedResult>(tx, kTurnResultKind, work_key);
}

// The marker, file copies, turn and turn count share one transaction. A failure part way keeps
// none of them, and the call can be repeated.
std::expected<void, OrchError> publish_step(Orchestrator& orch, std::string_view run_id, std::size_t index) {
  return store::store_guarded_txn(orch.store(), orch.project_id(), [&](store::StoreTxn& tx)
                                                                        -> std::expected<void, OrchError> {
    const Run run = QIV_TRY(owned_run(tx, run_id, orch.owner_id()));
    const auto& step = run.steps[QIV_TRY(checked_index(run, index))];
    // The index is used on two lists, the run's executions and the draft's step definitions, so it
    // must be in range for both.
    if (index >= run.revision.draft.steps.size()) return orch_refused(std::string(kRunUnavailable));
    const std::string key = step_work_key(run.id, step.id);
    // Checked before any write, so a repeated call returns success without a second turn.
    if (QIV_TRY(orch_store(store::store_tx_record_get_scoped(tx, kPublicationKind, key)))) return {};

    if (step.output) {
      for (const auto& file : step.output->files) {
        auto found = QIV_TRY(find_bound_artifact_txn(tx, run, index + 1, file.id));
        if (!found) return orch_refused("a public output file is unavailable");
        QIV_TRY(orch_store(store::store_tx_artifact_put(tx, *found)));
      }
    }
    auto stored = QIV_TRY(orch_store(store::store_tx_session_get_scoped(tx, run.conversation)));
    if (!stored) return orch_refused(std::string(kRunUnavailable));
    auto session = QIV_TRY(orch_read(SessionRecord::from_json(*stored)));

    Turn turn;
    turn.input = QIV_TRY(published_input(run, index, run.revision.draft.steps[index]));
    // The fixed word stands in only when there is no output at all; an output with empty text
    // gives an empty answer.
    turn.answer = step.output ? step.output->text : "Approved";
    turn.at = Timestamp::now();
    // At the maximum, the increment below would wrap to 0 and a later turn would take an index
    // already in use.
    if (session.turn_count == std::numeric_limits<std::uint32_t>::max()) {
      return orch_refused("the conversation turn limit was reached");
    }
    // Turns count from zero: with four turns stored, this one gets index 4 and the count becomes
    // 5.
    turn.index = session.turn_count;
    auto turn_json = turn.write_json();
    if (!turn_json) return std::unexpected(orch_json_error(turn_json.error().message));
    QIV_TRY(orch_store(store::store_tx_session_turn_put(tx, run.conversation, turn.index, *turn_json)));
    session.turn_count += 1;
    auto session_json = session.write_json();
    if (!session_json) return std::unexpected(orch_json_error(session_json.error().message));
    QIV_TRY(orch_store(store::store_tx_session_update(tx, run.conversation, *session_json)));
    return orch_store(store::store_tx_record_insert(tx, kPublicationKind, key, Json::object({{"index", turn.index}})));
  });
}

}  // namespace qiv::orchestrate
