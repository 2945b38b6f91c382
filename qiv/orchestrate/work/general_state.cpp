/*
 * Works out where a General turn stands, and its result once it has ended, by comparing stored
 * records with the processes that are alive now. general_work_result_record decides the state from
 * the stored result, the conversation, the slot and the turn, in that order.
 * general_work_result_settle prefers a stored result; otherwise it takes that state, confirms that
 * the conversation counts the turn as finished, and gathers the answer and the produced files. The
 * key rule is the turn count: turn k is finished only when turn_count is greater than k. Both read
 * through one transaction, so their repeated reads of a record agree.
 */
#include "qiv/orchestrate/work/general_state.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "qiv/core/process_identity.hpp"
#include "qiv/core/records/turn.hpp"
#include "qiv/store/txn_ops.hpp"

namespace qiv::orchestrate {
namespace {

constexpr std::string_view kExecutionScopeKind = "session_execution_scope";

// A JSON integer from 0 to max, or none for anything else: stored turns and
// conversations are read leniently here, an odd value meaning "not known".
std::optional<std::uint64_t> lenient_unsigned(const Json& object, std::string_view key,
                                              std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(std::string(key));
  if (it == object.end()) return std::nullopt;
  std::uint64_t value = 0;
  // A non-negative integer held as signed is accepted as well. Fractions such as 1.0, strings and
  // negative numbers give none.
  if (it->is_number_unsigned())
    value = it->get<std::uint64_t>();
  else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    value = static_cast<std::uint64_t>(it->get<std::int64_t>());
  else
    return std::nullopt;
  if (value > max) return std::nullopt;
  return value;
}

// Only the boolean true counts; a string such as "yes" is taken as false.
bool lenient_true(const Json& object, std::string_view key) {
  const auto it = object.find(std::string(key));
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// An absent key and an explicit null are treated alike. The pointer refers into object and is
// valid only while that stays unchanged.
const Json* present(const Json& object, std::string_view key) {
  const auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

const std::string* string_at(const Json& object, std::string_view key) {
  const auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::expected<std::optional<GeneralWorkResult>, OrchError> stored_result(store::StoreTxn& tx,
                                                                         const WorkReceipt& receipt) {
  auto value = QIV_TRY(orch_store(store::store_tx_record_get_scoped(tx, kGeneralResultKind, receipt.id)));
  if (!value) return std::nullopt;
  return QIV_TRY(orch_read(GeneralWorkResult::from_value(*value)));
}

// The state a finished turn ended in; the first match wins.
GeneralWorkState finished_state(const Json& turn) {
  // This comes before the cancelled flag, so a turn that carries both the app's interruption error
  // and cancelled is interrupted.
  const Json* error = present(turn, "error");
  if (error && error->is_string() && error->get_ref<const std::string&>() == kTurnInterruptedError)
    return GeneralWorkState::interrupted;
  // Cancelled outranks incomplete and other errors: a cancelled turn with the error "boom" is
  // cancelled, not failed.
  if (lenient_true(turn, "cancelled")) return GeneralWorkState::cancelled;
  if (lenient_true(turn, "incomplete")) return GeneralWorkState::failed;
  if (!error) return GeneralWorkState::completed;
  return GeneralWorkState::failed;
}

// Whole milliseconds since the epoch, truncated toward it; none a
// millisecond or more before it.
std::optional<std::uint64_t> epoch_ms(const Timestamp& at) {
  // The value is rounded down, so a time half a millisecond before the epoch gives -1 with 500,000
  // ns left over, which truncates to 0. Exactly one millisecond before leaves no remainder and
  // gives none.
  const std::int64_t floor_ms = at.unix_millis();
  if (floor_ms >= 0) return static_cast<std::uint64_t>(floor_ms);
  if (floor_ms == -1 && at.nanosecond % 1'000'000 != 0) return 0;
  return std::nullopt;
}

// The files the turn's calls produced, each once, without copies kept from
// before a change; a file that is gone sets the note.
struct Outputs {
  std::vector<ArtifactRef> refs;
  bool missing = false;
};

std::expected<Outputs, OrchError> turn_outputs(store::StoreTxn& tx, std::string_view scope,
                                               const std::string& work_key) {
  Outputs out;
  const auto calls = QIV_TRY(orch_store(store::store_tx_invocations_by_field(tx, scope, work_key)));
  for (const auto& call : calls) {
    for (const auto& id : call.produced) {
      bool listed = false;
      // Several calls may name the same file. Refs keep the order of first appearance, and the
      // scan is linear in the files listed so far.
      for (const auto& ref : out.refs) listed = listed || ref.id == id;
      if (listed) continue;
      const auto artifact = QIV_TRY(orch_store(store::store_tx_artifact_get_checked(tx, scope, id)));
      if (!artifact) {
        // The loop goes on after a missing file, so the files that remain are still listed.
        out.missing = true;
        continue;
      }
      // The flag marks a copy kept from before a change. Metadata that is not an object cannot
      // carry it, and such a file is listed.
      if (artifact->meta.is_object() && lenient_true(artifact->meta, "before")) continue;
      out.refs.push_back(
          ArtifactRef{.id = artifact->id, .name = artifact->name, .kind = qiv::artifact_kind_text(artifact->kind)});
    }
  }
  return out;
}

}  // namespace

std::expected<GeneralWorkState, OrchError> general_work_result_record(store::StoreTxn& tx, const WorkReceipt& receipt) {
  // Only a stored cancelled result is final here, and it holds even after the conversation is
  // removed. Other stored results are passed over, and the state is worked out from the turn.
  if (const auto result = QIV_TRY(stored_result(tx, receipt)); result && result->state == GeneralWorkState::cancelled)
    return GeneralWorkState::cancelled;

  const auto conversation = QIV_TRY(orch_store(store::store_tx_session_get_scoped(tx, receipt.conversation)));
  if (!conversation) return GeneralWorkState::deleted;
  if (!receipt.turn) return std::unexpected(orch_refusal("this is not a General turn"));
  const std::uint32_t turn_index = *receipt.turn;

  const auto slot_value = QIV_TRY(orch_store(
      store::store_tx_record_get_scoped(tx, kGeneralSlotKind, general_slot_key(receipt.conversation, turn_index))));
  // The slot is required even for a finished turn, so a receipt without its slot is refused
  // whatever the turn says.
  if (!slot_value) return std::unexpected(orch_refusal("the admitted General turn is missing"));
  const auto slot = QIV_TRY(orch_read(GeneralSlot::from_value(*slot_value)));
  // A slot without an owner counts as not claimed, and so does one whose owner has ended.
  const bool claimant_alive = slot.owner && process_owner_alive(slot.owner->pid, slot.owner->pid_start);

  const auto turn = QIV_TRY(orch_store(store::store_tx_session_turn_get(tx, receipt.conversation, turn_index)));
  const auto turn_count = lenient_unsigned(*conversation, "turn_count");
  if (!turn) {
    // For turn 2, a count of 2 means the turn is still to come: starting with a live claimant,
    // otherwise pending. A count of 3 means that it was counted but is not stored, which gives
    // interrupted, as does a count that cannot be read.
    if (turn_count == turn_index) return claimant_alive ? GeneralWorkState::starting : GeneralWorkState::pending;
    return GeneralWorkState::interrupted;
  }
  // An unreadable count does not prove that the turn finished, so it is judged by its processes
  // below.
  if (turn_count && *turn_count > turn_index) return finished_state(*turn);

  // The turn is open: it runs while both its claimant and its own process do.
  const auto pid = lenient_unsigned(*turn, "pid", std::numeric_limits<std::uint32_t>::max());
  // The bound above keeps the later cast to 32 bits exact: 4294967296 is rejected instead of
  // becoming process 0.
  if (!pid) return GeneralWorkState::interrupted;
  const bool turn_alive = process_owner_alive(static_cast<std::uint32_t>(*pid), lenient_unsigned(*turn, "pid_start"));
  return claimant_alive && turn_alive ? GeneralWorkState::running : GeneralWorkState::interrupted;
}

std::expected<std::optional<GeneralWorkResult>, OrchError> general_work_result_settle(store::StoreTxn& tx,
                                                                                      const WorkReceipt& receipt) {
  // A stored result is returned as it is, even if the turn seems to be running or the conversation
  // is gone.
  if (auto result = QIV_TRY(stored_result(tx, receipt))) return result;

  const auto state = QIV_TRY(general_work_result_record(tx, receipt));
  // Pending, starting, running and deleted have nothing to settle.
  if (state != GeneralWorkState::completed && state != GeneralWorkState::failed &&
      state != GeneralWorkState::cancelled && state != GeneralWorkState::interrupted)
    return std::nullopt;
  if (!receipt.turn) return std::unexpected(orch_refusal("this is not a General turn"));
  const std::uint32_t turn_index = *receipt.turn;

  const auto conversation = QIV_TRY(orch_store(store::store_tx_session_get_scoped(tx, receipt.conversation)));
  if (!conversation) return std::nullopt;
  const auto turn_count = lenient_unsigned(*conversation, "turn_count");
  // Interrupted is also the state of an open turn whose process died. That turn is not yet
  // counted, so it yields no result here although its state passed the check above.
  if (!turn_count || *turn_count <= turn_index) return std::nullopt;
  const auto turn_value = QIV_TRY(orch_store(store::store_tx_session_turn_get(tx, receipt.conversation, turn_index)));
  if (!turn_value) return std::nullopt;
  // This reading is strict, unlike the lenient one behind the state: a turn that does not decode
  // fails with a Json error.
  const auto turn = QIV_TRY(orch_read(Turn::from_json(*turn_value)));

  const std::string* scope_text = string_at(*conversation, "execution_scope");
  // Calls and files are looked up in the conversation's own execution scope when it names one,
  // else in the receipt's project.
  const std::string scope = scope_text ? *scope_text : receipt.project;
  // The scope must be within the transaction's project. This goes first, so a foreign scope gives
  // a Store error before its context record is read.
  QIV_TRY(orch_store(store::store_tx_execution_project_check(tx, scope)));
  // A separate scope must be tied by its context record to this very conversation and work item;
  // otherwise the outputs of other work could be reported under this receipt. The receipt's own
  // project needs no such record.
  if (scope != receipt.project) {
    const auto context = QIV_TRY(orch_store(store::store_tx_record_get_scoped(tx, kExecutionScopeKind, scope)));
    if (!context) return std::unexpected(orch_refusal("the conversation's work context is unavailable"));
    const std::string* session = string_at(*context, "session");
    const std::string* work = string_at(*context, "work");
    if (!session || *session != receipt.conversation || !work || *work != receipt.work)
      return std::unexpected(orch_refusal("the conversation's work context belongs to another work item"));
  }

  auto outputs = QIV_TRY(turn_outputs(tx, scope, general_turn_work_key(receipt.conversation, turn_index)));
  GeneralWorkResult result;
  result.receipt = receipt.id;
  result.conversation = receipt.conversation;
  result.turn = turn_index;
  // A lost file overrides whatever state the turn ended in, so a completed turn becomes failed
  // while its answer is kept.
  result.state = outputs.missing ? GeneralWorkState::failed : state;
  if (!turn.answer.empty()) result.answer = turn.answer;
  // The turn's own error has priority; the note about a missing file is used only when there is
  // none.
  if (turn.error)
    result.error = turn.error;
  else if (outputs.missing)
    result.error = std::string(kMissingOutputNote);
  result.outputs = std::move(outputs.refs);
  result.at_ms = epoch_ms(turn.at);
  return result;
}

}  // namespace qiv::orchestrate
