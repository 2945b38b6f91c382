/*
 * Carries out the changes to a conversation that must be decided and written in one transaction:
 * starting, steering and saving a turn, keeping a result until its turn is saved, and publishing
 * posts. The functions that start, steer, count or save a turn first read the stored row and
 * compare its turn count with the one the caller knows, so a caller working from an old copy
 * cannot overwrite newer state. Inside a callback, QIV_TRY leaves at the first error and
 * lift_store brings store errors into RuntimeError. Records and posts passed by reference change
 * only after the transaction has succeeded.
 */
#include "qiv/store/session_txns.hpp"

#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "qiv/core/process_identity.hpp"
#include "qiv/core/scrub.hpp"
#include "qiv/store/txn_ops.hpp"
#include "qiv/store/txn_session.hpp"
#include "qiv/store/txn_windows.hpp"

namespace qiv {

// The type_identity argument carries no data; it selects this overload for callers that want a
// store error expressed as a RuntimeError.
RuntimeError from_store_error(std::type_identity<RuntimeError>, store::StoreError error) {
  return RuntimeError::from_store(error);
}

}  // namespace qiv

namespace qiv::store {
namespace {

constexpr std::string_view kConversationChanged = "the conversation changed while its answer was being saved";
constexpr std::string_view kChangedBeforeStart = "the conversation changed before its turn could start";
constexpr std::string_view kTurnStillRunning = "another turn of this conversation is still running";
constexpr std::string_view kDifferentRetained = "this conversation already has a different retained result";
constexpr std::string_view kContextUnavailable = "the conversation's work context is unavailable";
constexpr std::string_view kContextOfAnotherItem = "the conversation's work context belongs to another work item";
constexpr std::string_view kDestinationDeleted = "the result's destination conversation was deleted";
constexpr std::string_view kReceiptInvalid = "the result publication receipt is invalid";

// The keys by which a stored turn is recognised as this turn.
constexpr std::string_view kTurnIdentityKeys[] = {"input", "answer", "cancelled", "error", "incomplete"};

template <typename T>
using Result = std::expected<T, RuntimeError>;

Result<SessionRecord> read_session(const Json& value) {
  auto record = SessionRecord::from_json(value);
  if (!record) return std::unexpected(RuntimeError::from_json(record.error()));
  return std::move(*record);
}

// The held row's record, decoded when the row was first read with its text.
Result<SessionRecord> read_session(const HeldSession& held) {
  // The decoded record is const here, so the return copies it and a caller may normalise its copy
  // without touching the held row.
  const auto& record = held.record();
  if (!record) return std::unexpected(RuntimeError::from_json(record.error()));
  return *record;
}

Result<Json> write_session(const SessionRecord& record) {
  auto value = record.write_json();
  if (!value) return std::unexpected(RuntimeError::from_json(value.error()));
  return std::move(*value);
}

// A record written before mode revisions were kept counts as auto.
void normalise(SessionRecord& record) {
  if (record.execution_mode_revision == 0) record.execution_mode = ExecutionMode::auto_;
}

// Treats a non-object, a missing key and an explicit null alike. The result refers into `value` or
// to the static null, so `value` must outlive it.
const Json& member_or_null(const Json& value, std::string_view key) {
  static const Json null;
  if (!value.is_object()) return null;
  const auto found = value.find(key);
  return found == value.end() ? null : *found;
}

// An absent key equals a null one, so a stored turn without "error" still matches a turn whose
// "error" is null. Differences under other keys are ignored.
bool same_turn(const Json& stored, const Json& turn) {
  for (const auto key : kTurnIdentityKeys)
    if (!json_equal(member_or_null(stored, key), member_or_null(turn, key))) return false;
  return true;
}

// Whether `stored` is a started turn of the process starting `turn`: the
// same process id and start mark, which no other process shares. A turn
// that threw before it was saved leaves such a row at the count, and the
// chat's next turn takes its place.
bool started_by_same_process(const Json& stored, const Json& turn) {
  // Both marks must be present in `turn`: a process id alone can be reused by a later process, so
  // without a start mark nothing matches.
  const Json& pid = member_or_null(turn, "pid");
  const Json& start = member_or_null(turn, "pid_start");
  return !pid.is_null() && !start.is_null() && json_equal(member_or_null(stored, "pid"), pid) &&
         json_equal(member_or_null(stored, "pid_start"), start);
}

// The `pid` and `pid_start` a turn this process starts carries.
Json this_process_mark() {
  Json mark = Json::object();
  mark["pid"] = current_process_id();
  if (const auto start = current_process_start()) mark["pid_start"] = *start;
  return mark;
}

// The started turns this process runs, marked by store root, conversation
// and index: what their rows alone cannot tell, as a turn that threw leaves
// the same `pid` and `pid_start` as one that still runs.
KeyMarks& running_turns() {
  static KeyMarks& running = KeyMarks::lasting();
  return running;
}

std::string running_turn_key(const Store& store, std::string_view conversation, std::uint32_t index) {
  // Conversation "c1" at index 3 gives the root, "c1" and "3" on separate lines. The separators
  // keep "a" at 11 apart from "a1" at 1, which would run together without them.
  std::string key = store.root().string();
  key += '\n';
  key += conversation;
  key += '\n';
  key += std::to_string(index);
  return key;
}

// Stays at the largest value instead of wrapping to 0, which would make a full conversation look
// like a new one.
std::uint32_t next_index(std::uint32_t index) {
  return index == std::numeric_limits<std::uint32_t>::max() ? index : index + 1;
}

// Writes every artifact the turn's calls produced in the work-context
// project into the conversation's own project, except snapshots taken before
// a change (meta "before" exactly true).
Result<void> carry_artifacts(StoreTxn& tx, std::string_view work_project, const std::string& work_tag) {
  // Finds the calls by the turn's work tag. An id listed by a call but absent from the work
  // project is an error, which fails the whole save and not just the one copy.
  const auto calls = QIV_TRY(lift_store(store_tx_invocations_by_field(tx, work_project, work_tag)));
  for (const auto& call : calls) {
    for (const auto& id : call.produced) {
      auto artifact = QIV_TRY(lift_store(store_tx_artifact_get_checked(tx, work_project, id)));
      if (!artifact) return std::unexpected(RuntimeError::artifact_not_found(id));
      const Json& before = member_or_null(artifact->meta, "before");
      if (before.is_boolean() && before.get<bool>()) continue;
      QIV_TRY(lift_store(store_tx_artifact_put(tx, *artifact)));
    }
  }
  return {};
}

Result<void> delete_retained(StoreTxn& tx, std::string_view result_id) {
  QIV_TRY(lift_store(store_tx_record_delete_scoped(tx, kSessionResultPendingKind, result_id)));
  return {};
}

// A missing, fractional or negative sequence is an error. Treating it as no receipt would let the
// same post be appended again.
Result<std::int64_t> receipt_sequence(const Json& receipt) {
  const Json& sequence = member_or_null(receipt, "sequence");
  if (sequence.is_number_unsigned()) return static_cast<std::int64_t>(sequence.get<std::uint64_t>());
  if (sequence.is_number_integer() && sequence.get<std::int64_t>() >= 0) return sequence.get<std::int64_t>();
  return std::unexpected(RuntimeError::io(std::string(kReceiptInvalid)));
}

Result<void> insert_receipt(StoreTxn& tx, std::string_view receipt_id, std::int64_t seq) {
  return lift_store(store_tx_record_insert(tx, kSessionPostReceiptKind, receipt_id, Json{{"sequence", seq}}));
}

}  // namespace

// For conversation "c1" and index 3 this is "session:c1/3". The save looks up the turn's calls by
// this exact text, so calls must be recorded under the same form.
std::string session_work_tag(std::string_view conversation_id, std::uint32_t index) {
  return "session:" + session_result_id(conversation_id, index);
}

std::string session_result_id(std::string_view conversation_id, std::uint32_t index) {
  return std::string(conversation_id) + "/" + std::to_string(index);
}

std::string session_posts_stream(std::string_view conversation_id) {
  return "session-posts/" + std::string(conversation_id);
}

// Stores a finished turn and its conversation record together. save.held is the record as the
// caller last knew it, and to_write is the record to store; on success to_write holds what was
// actually stored. Repeating a save that already went through succeeds without writing the turn
// again.
std::expected<void, RuntimeError> store_session_turn_save(Store& store, const TurnSave& save,
                                                          SessionRecord& to_write) {
  // Changes go into a copy, so a failed transaction leaves the caller's record as it was.
  SessionRecord updated = to_write;
  auto saved = store_guarded_txn(store, save.held.project, [&](StoreTxn& tx) -> Result<void> {
    const auto held = QIV_TRY(lift_store(store_tx_session_hold(tx, save.held.id)));
    if (!held) return std::unexpected(RuntimeError::io(std::string(kConversationDeleted)));
    SessionRecord stored = QIV_TRY(read_session(*held));
    normalise(stored);

    // The count has moved on, which is accepted only as a repeat of this very save. With index 3,
    // the stored count must be 4 and the turn at 3 must match; a count of 5 is refused even if the
    // turn matches.
    if (stored.turn_count != save.index) {
      const auto turn = QIV_TRY(lift_store(store_tx_session_turn_get(tx, save.held.id, save.index)));
      // The stored turn was scrubbed as it was written: compare it with
      // this one scrubbed the same way.
      const bool saved_before =
          turn && same_turn(*turn, scrub_turn_texts(save.turn)) && stored.turn_count == next_index(save.index);
      if (!saved_before) return std::unexpected(RuntimeError::io(std::string(kConversationChanged)));
      // The caller gets the stored record back in place of its own, including any change made
      // since the first save.
      updated = std::move(stored);
      if (save.held.work_item) QIV_TRY(delete_retained(tx, save.result_id));
      return {};
    }

    // A title changed by someone else since the caller read it wins; otherwise the caller's new
    // title stands. With "A" held, a stored "B" is kept, while a stored "A" gives way to a "C" in
    // to_write. Model and execution mode are taken from the stored record in either case.
    if (stored.title != save.held.title) updated.title = stored.title;
    updated.model = stored.model;
    updated.execution_mode = stored.execution_mode;
    updated.execution_mode_revision = stored.execution_mode_revision;
    if (save.held.execution_scope && !save.has_pid)
      QIV_TRY(carry_artifacts(tx, save.work_project, session_work_tag(save.held.id, save.index)));
    QIV_TRY(lift_store(store_tx_session_turn_put(tx, *held, save.index, save.turn)));
    const Json record = QIV_TRY(write_session(updated));
    QIV_TRY(lift_store(store_tx_session_update(tx, *held, record)));
    // The retained copy goes in the same transaction that stores the turn, so the result is not
    // dropped before its turn is in place.
    if (save.held.work_item) QIV_TRY(delete_retained(tx, save.result_id));
    return {};
  });
  if (!saved) return std::unexpected(std::move(saved).error());
  to_write = std::move(updated);
  return {};
}

// Writes the row of a turn about to run, at the conversation's current count. The count itself
// does not move; that is left to the save. The caller must keep the returned mark for as long as
// the turn runs, since it is what turns away a second start at the same index.
std::expected<RunningTurnMark, RuntimeError> store_session_turn_start(Store& store, const SessionRecord& held,
                                                                     const Json& turn) {
  const std::string key = running_turn_key(store, held.id, held.turn_count);
  // Taken while the transaction holds the writer, so that two turns of this
  // process starting at once cannot both find the row free; let go again
  // when the transaction fails.
  std::optional<RunningTurnMark> mark;
  auto started = store_guarded_txn(store, held.project, [&](StoreTxn& tx) -> Result<void> {
    const auto session = QIV_TRY(lift_store(store_tx_session_hold(tx, held.id)));
    if (!session) return std::unexpected(RuntimeError::io(std::string(kConversationDeleted)));
    const SessionRecord stored = QIV_TRY(read_session(*session));
    if (stored.turn_count != held.turn_count)
      return std::unexpected(RuntimeError::io(std::string(kChangedBeforeStart)));
    const auto there = QIV_TRY(lift_store(store_tx_session_turn_get(tx, *session, held.turn_count)));
    if (there && !started_by_same_process(*there, turn))
      return std::unexpected(RuntimeError::io(std::string(kChangedBeforeStart)));
    // Should the callback run again, the mark from the earlier run is kept. Taking the key a
    // second time would find it held by this very call and wrongly report another running turn.
    if (!mark && !(mark = running_turns().take(key)))
      return std::unexpected(RuntimeError::io(std::string(kTurnStillRunning)));
    return lift_store(store_tx_session_turn_put(tx, *session, held.turn_count, turn));
  });
  if (!started) return std::unexpected(std::move(started).error());
  return std::move(*mark);
}

// Adds text to a turn that is still under way in this process. False means there was nothing to
// steer: the conversation is gone, the turn is already counted, its row is missing or unreadable,
// or another process started it. Only failures of the store or of encoding are errors.
std::expected<bool, RuntimeError> store_session_turn_steer(Store& store, std::string_view project,
                                                          std::string_view conversation, std::uint32_t index,
                                                          std::string_view text) {
  return store_guarded_txn(store, project, [&](StoreTxn& tx) -> Result<bool> {
    const auto session = QIV_TRY(lift_store(store_tx_session_hold(tx, conversation)));
    if (!session) return false;
    // A turn the conversation counts is saved, whatever mark it keeps (a
    // chat's failed turn keeps this process's).
    if (QIV_TRY(read_session(*session)).turn_count != index) return false;
    const auto there = QIV_TRY(lift_store(store_tx_session_latest_turn_at(tx, *session, index)));
    if (!there || !started_by_same_process(*there, this_process_mark())) return false;
    // Only a turn read as stored is written back: one that does not read
    // would lose what it holds.
    auto turn = Turn::from_json(*there);
    if (!turn || turn->index != index) return false;
    turn->steered.emplace_back(text);
    auto value = turn->write_json();
    if (!value) return std::unexpected(RuntimeError::from_store(json_error(value.error().message)));
    QIV_TRY(lift_store(store_tx_session_turn_put(tx, *session, index, *value)));
    return true;
  });
}

// Moves a conversation past a turn row that exists but cannot be decoded. The new count comes from
// the caller in to_write; title, model and execution mode come from the stored record. It returns
// false and writes nothing when the count has moved, no row is there, or the turn reads after all.
std::expected<bool, RuntimeError> store_session_unreadable_turn_count(Store& store, const SessionRecord& held,
                                                                    SessionRecord& to_write) {
  SessionRecord updated = to_write;
  auto counted = store_guarded_txn(store, held.project, [&](StoreTxn& tx) -> Result<bool> {
    const auto value = QIV_TRY(lift_store(store_tx_session_get_scoped(tx, held.id)));
    if (!value) return std::unexpected(RuntimeError::io(std::string(kConversationDeleted)));
    SessionRecord stored = QIV_TRY(read_session(*value));
    normalise(stored);
    if (stored.turn_count != held.turn_count) return false;
    const auto turn = QIV_TRY(lift_store(store_tx_session_turn_get(tx, held.id, held.turn_count)));
    if (!turn || Turn::from_json(*turn)) return false;
    updated.title = stored.title;
    updated.model = stored.model;
    updated.execution_mode = stored.execution_mode;
    updated.execution_mode_revision = stored.execution_mode_revision;
    const Json record = QIV_TRY(write_session(updated));
    QIV_TRY(lift_store(store_tx_session_update(tx, held.id, record)));
    return true;
  });
  if (!counted) return std::unexpected(std::move(counted).error());
  if (*counted) to_write = std::move(updated);
  return *counted;
}

// Retaining the same result twice is harmless, while a different one under the same id is refused
// and the first stays. The turn is scrubbed before the comparison because the kept copy was
// scrubbed too; comparing the raw turn could report a false difference.
std::expected<void, RuntimeError> store_session_result_retain(Store& store, std::string_view project,
                                                              std::string_view result_id, const Json& turn) {
  const Json scrubbed = scrub_turn_texts(turn);
  return store_guarded_txn(store, project, [&](StoreTxn& tx) -> Result<void> {
    const auto kept = QIV_TRY(lift_store(store_tx_record_get_scoped(tx, kSessionResultPendingKind, result_id)));
    if (!kept) return lift_store(store_tx_record_insert(tx, kSessionResultPendingKind, result_id, scrubbed));
    if (json_equal(*kept, scrubbed)) return {};
    return std::unexpected(RuntimeError::io(std::string(kDifferentRetained)));
  });
}

// An empty optional means nothing is retained for this turn. A kept result that does not decode is
// an error, so it cannot be mistaken for an absent one.
std::expected<std::optional<Turn>, RuntimeError> store_session_result_pending_get(Store& store,
                                                                                  std::string_view project,
                                                                                  std::string_view conversation_id,
                                                                                  std::uint32_t index) {
  const std::string id = session_result_id(conversation_id, index);
  return store_guarded_txn(store, project, [&](StoreTxn& tx) -> Result<std::optional<Turn>> {
    const auto kept = QIV_TRY(lift_store(store_tx_record_get_scoped(tx, kSessionResultPendingKind, id)));
    if (!kept) return std::nullopt;
    auto turn = Turn::from_json(*kept);
    if (!turn) return std::unexpected(RuntimeError::from_json(turn.error()));
    return std::optional<Turn>(std::move(*turn));
  });
}

// Confirms that the scope is registered to exactly this conversation and its work item before
// handing it back. It takes an open transaction, so a caller can make the check and its own writes
// in one step.
std::expected<std::string, RuntimeError> store_tx_session_execution_scope(StoreTxn& tx, std::string_view scope,
                                                                          const SessionRecord& conversation) {
  QIV_TRY(lift_store(store_tx_execution_project_check(tx, scope)));
  const auto registration = QIV_TRY(lift_store(store_tx_record_get_scoped(tx, kSessionExecutionScopeKind, scope)));
  if (!registration) return std::unexpected(RuntimeError::not_allowed(std::string(kContextUnavailable)));
  const Json& session = member_or_null(*registration, "session");
  const Json& work = member_or_null(*registration, "work");
  // The work item is tested first because the last comparison dereferences it; a conversation
  // without one is refused.
  const bool matches = conversation.work_item && session.is_string() &&
                       session.get<std::string>() == conversation.id && work.is_string() &&
                       work.get<std::string>() == *conversation.work_item;
  if (!matches) return std::unexpected(RuntimeError::not_allowed(std::string(kContextOfAnotherItem)));
  return std::string(scope);
}

// Without an execution scope the work happens in the conversation's own project, and no
// transaction is needed.
std::expected<std::string, RuntimeError> store_session_execution_scope(Store& store,
                                                                       const SessionRecord& conversation) {
  if (!conversation.execution_scope) return conversation.project;
  return store_guarded_txn(store, conversation.project, [&](StoreTxn& tx) -> Result<std::string> {
    return store_tx_session_execution_scope(tx, *conversation.execution_scope, conversation);
  });
}

// Appends a post to the destination's stream. A post with `work` is published once: a repeat
// returns the earlier sequence with false. A post without `work` has no receipt and is appended at
// each call.
std::expected<PublishedPost, RuntimeError> store_session_post_publish(Store& store, std::string_view project,
                                                                      std::string_view destination_id, Post& post,
                                                                      std::string_view receipt_id) {
  const std::string stream = session_posts_stream(destination_id);
  Post to_append = post;
  auto published = store_guarded_txn(store, project, [&](StoreTxn& tx) -> Result<PublishedPost> {
    const auto value = QIV_TRY(lift_store(store_tx_session_get_scoped(tx, destination_id)));
    if (!value) return std::unexpected(RuntimeError::io(std::string(kDestinationDeleted)));
    const SessionRecord destination = QIV_TRY(read_session(*value));

    if (post.work) {
      const auto receipt = QIV_TRY(lift_store(store_tx_record_get_scoped(tx, kSessionPostReceiptKind, receipt_id)));
      if (receipt) {
        const auto seq = QIV_TRY(receipt_sequence(*receipt));
        return PublishedPost{seq, false};
      }
      const std::vector<std::pair<std::string, Json>> fields = {
          {"work", *post.work}, {"text", post.text}, {"ok", post.ok}};
      // No receipt, but the stream already has an event with the same work, text and outcome. It
      // gets a receipt now, so the next repeat is answered by the lookup above without a search.
      if (const auto match = QIV_TRY(lift_store(store_tx_event_find(tx, stream, fields)))) {
        QIV_TRY(insert_receipt(tx, receipt_id, *match));
        return PublishedPost{*match, false};
      }
    }

    // Places the post after the last counted turn: a count of 4 gives 3. With no turns it stays
    // empty, since 0 - 1 would wrap around in an unsigned type.
    to_append.after = destination.turn_count > 0 ? std::optional<std::uint32_t>(destination.turn_count - 1)
                                                 : std::nullopt;
    auto json = to_append.write_json();
    if (!json) return std::unexpected(RuntimeError::from_json(json.error()));
    const std::int64_t seq = QIV_TRY(lift_store(store_tx_event_append(tx, stream, *json)));
    if (post.work) QIV_TRY(insert_receipt(tx, receipt_id, seq));
    return PublishedPost{seq, true};
  });
  // Only a post that was really appended takes on the new `after`; for a repeat the caller's post
  // is left alone.
  if (published && published->appended) post = std::move(to_append);
  return published;
}

}  // namespace qiv::store
