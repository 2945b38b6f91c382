// Conversation turn saving and result publication: the eight guarded
// transactions that keep the writers of one conversation (the turn that is
// running, a person changing its title, model or mode elsewhere, work posting
// results into it) from losing each other's changes, and that let a save or a
// publication repeated after a crash or a retry find its work already done.
//
// A turn begins with store_session_turn_start, its started record at the
// conversation's count, where store_session_turn_steer keeps the messages
// steered into it. Calling order when a turn ends (the session layer's
// commit):
//   1. the work-context project: store_session_execution_scope when the
//      conversation has an `execution_scope`, else its own project;
//   2. with a `work_item` and no `pid` on the turn:
//      store_session_result_retain(store, project, "<id>/<index>", turn);
//   3. store_session_turn_save(...).
// Opening a conversation with a `work_item` reads
// store_session_result_pending_get at the stored `turn_count`: a retained
// turn there is a finished turn whose save did not complete.
//
// Each operation is one guarded transaction of the conversation's project;
// every failure rolls it back whole. Errors are RuntimeError values:
//   Io           "io: conversation was deleted"
//                "io: the conversation changed while its answer was being saved"
//                "io: the conversation changed before its turn could start"
//                "io: another turn of this conversation is still running"
//                "io: this conversation already has a different retained result"
//                "io: the result's destination conversation was deleted"
//                "io: the result publication receipt is invalid"
//   NotAllowed   "the conversation's work context is unavailable"
//                "the conversation's work context belongs to another work item"
//   ArtifactNotFound  "artifact not found: <id>" (an artifact the turn's calls produced)
//   Store        "store: <the store error>" (another project's row, the database)
//   Json         a stored conversation or retained turn that does not read
//
// A turn's `input` and `answer` are scrubbed of secrets wherever they are
// kept or compared: the retained copy holds the scrubbed turn, and a repeated
// save compares the scrubbed texts with the stored (scrubbed) turn, so a turn
// that held a secret is recognised as saved.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "qiv/core/json.hpp"
#include "qiv/core/key_marks.hpp"
#include "qiv/core/records/post.hpp"
#include "qiv/core/records/runtime_error.hpp"
#include "qiv/core/records/session.hpp"
#include "qiv/core/records/turn.hpp"
#include "qiv/store/error.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/store.hpp"

namespace qiv {
// Lets a guarded transaction whose body fails with RuntimeError hand its
// begin and commit failures over as the Store kind.
RuntimeError from_store_error(std::type_identity<RuntimeError>, store::StoreError error);
}  // namespace qiv

namespace qiv::store {

inline constexpr std::string_view kSessionResultPendingKind = "session_result_pending";
inline constexpr std::string_view kSessionPostReceiptKind = "session_post_receipt";
inline constexpr std::string_view kSessionExecutionScopeKind = "session_execution_scope";

// A store result as the conversation layer's: a failure becomes Store.
template <typename T>
[[nodiscard]] std::expected<T, RuntimeError> lift_store(std::expected<T, StoreError> result) {
  if (!result) return std::unexpected(RuntimeError::from_store(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// "session:<conversation id>/<index>": the `work` of the calls made in a turn.
std::string session_work_tag(std::string_view conversation_id, std::uint32_t index);
// "<conversation id>/<index>": the id of a turn's retained result.
std::string session_result_id(std::string_view conversation_id, std::uint32_t index);
// "session-posts/<conversation id>": the conversation's post stream.
std::string session_posts_stream(std::string_view conversation_id);

// What store_session_turn_save is given.
struct TurnSave {
  const SessionRecord& held;        // the conversation as the caller held it when the turn began
  std::uint32_t index = 0;          // the turn's index
  bool has_pid = false;             // the turn is a record of one still in progress
  const Json& turn;                 // the turn's JSON
  std::string_view result_id;       // the retained-result id
  std::string_view work_project;    // the work-context project
};

// Saves a finished turn with the conversation (see the header). `to_write`
// is the record the caller wants stored (turn_count raised, usage added);
// it takes the stored title when the title was changed elsewhere meanwhile,
// and always the stored model and execution mode (with its revision). When
// the turn is recognised as saved before (the stored conversation counts it
// and holds an equal turn), `to_write` becomes the stored record and only
// the retained result is deleted. A conversation in an execution project
// carries the artifacts its turn's calls produced (all but those whose meta
// "before" is exactly true) into its own project.
[[nodiscard]] std::expected<void, RuntimeError> store_session_turn_save(Store& store, const TurnSave& save,
                                                                        SessionRecord& to_write);

// Held by a turn of this process from its start to its end (its save, its
// failure, or the throw that ends it): while it is held, no other turn of
// this process starts over the row the turn stored. Empty: marks nothing.
using RunningTurnMark = KeyMark;

// Writes the started turn `turn` (its JSON) at the held conversation's
// `turn_count`, where it stands until the turn is saved, and answers the
// mark the turn holds until it ends. A conversation held in memory can lag
// behind the store (another window or program wrote a turn, or left one that
// does not read), and the row at the count is then someone else's: so the
// turn is written only while the stored conversation still counts as held
// and no turn is stored at that index but a started one of this same process
// (the same `pid` and `pid_start` as `turn`) that no turn of this process
// still runs on: one that threw before it was saved, whose row the
// conversation's next turn takes. Otherwise nothing is written and it fails
// with "the conversation changed before its turn could start", or, while
// another turn of this process (a chat's, or a task's of the agent whose
// conversation it is) runs there, "another turn of this conversation is
// still running".
[[nodiscard]] std::expected<RunningTurnMark, RuntimeError> store_session_turn_start(Store& store,
                                                                                    const SessionRecord& held,
                                                                                    const Json& turn);

// Keeps `text`, a message the person sent while the turn ran, in the
// `steered` list of the conversation's running turn: the turn stored at
// `index`, when the stored conversation does not count it yet (a saved turn
// is counted; a chat's failed one keeps this process's `pid`), no later turn
// is stored, it reads as a Turn of that index and it is a started turn of
// this very process (its `pid` and `pid_start`).
// The check and the write are one transaction, so the steered text never
// lands in another process's turn, nor over a turn saved meanwhile. True
// when it was written; false, with nothing written, when the turn there is
// not this process's running turn (or the conversation is gone).
[[nodiscard]] std::expected<bool, RuntimeError> store_session_turn_steer(Store& store, std::string_view project,
                                                                         std::string_view conversation,
                                                                         std::uint32_t index, std::string_view text);

// Counts the turn stored at the held conversation's `turn_count` when it
// does not read as a Turn, so that the next turn is written after it and not
// over it: `to_write` (the caller's record, `turn_count` raised) is stored
// with the stored title, model and execution mode, and the turn's bytes stay
// as they are. Answers false and writes nothing when the stored conversation
// counts otherwise by now, or when the turn there is missing or reads.
[[nodiscard]] std::expected<bool, RuntimeError> store_session_unreadable_turn_count(Store& store,
                                                                                  const SessionRecord& held,
                                                                                  SessionRecord& to_write);

// Keeps the finished (scrubbed) turn as the retained result `result_id`;
// an equal one already kept is fine, a different one fails.
[[nodiscard]] std::expected<void, RuntimeError> store_session_result_retain(Store& store, std::string_view project,
                                                                            std::string_view result_id,
                                                                            const Json& turn);

// The retained result of (conversation, index), or none. Writes nothing.
[[nodiscard]] std::expected<std::optional<Turn>, RuntimeError> store_session_result_pending_get(
    Store& store, std::string_view project, std::string_view conversation_id, std::uint32_t index);

// Checks, inside the caller's transaction of the conversation's project, that
// the execution project `scope` is registered for this very conversation
// and its work item; returns the scope.
[[nodiscard]] std::expected<std::string, RuntimeError> store_tx_session_execution_scope(
    StoreTxn& tx, std::string_view scope, const SessionRecord& conversation);

// The conversation's work-context project: its own project without an
// execution scope, else the checked scope (one transaction).
[[nodiscard]] std::expected<std::string, RuntimeError> store_session_execution_scope(
    Store& store, const SessionRecord& conversation);

struct PublishedPost {
  std::int64_t seq = 0;
  bool appended = false;
};

// Appends the post to the destination's stream at most once per receipt
// (posts with a `work`): a kept receipt, or an identical post already in the
// stream, gives that post's seq, not appended. Sets the post's `after` to
// the destination's last counted turn (none before any turn) when it is
// appended. A post without `work` is appended at every call.
[[nodiscard]] std::expected<PublishedPost, RuntimeError> store_session_post_publish(
    Store& store, std::string_view project, std::string_view destination_id, Post& post,
    std::string_view receipt_id);

}  // namespace qiv::store
