// Conversation sessions: a conversation (SessionRecord) opened with its
// recent turns and the posts waiting to be taken in, and the commit of a
// finished turn into it.
//
//   OpenSession session = QIV_TRY(session_record_insert(store, id, project, CarryPolicy{}, model));
//   Turn turn = Turn::make(session.record.turn_count, input);
//   ... the turn runs, fills answer and metrics ...
//   QIV_TRY(session_turn_record_append(store, session, std::move(turn)));
//
// Committing works on a copy and replaces the open session only when the
// turn and the record are saved (store/session_txns.hpp): the title from
// the first input, the counters, the usage totals, the posts taken in, the
// gists of turns no longer carried whole. On any failure the open session
// stays as it was and nothing is saved.
//
// Opening settles what a stop left behind: a finished turn retained for a
// conversation's work item whose save did not complete is saved now, and a
// turn stored but never counted whose process is gone is committed with the
// error "interrupted: the app stopped before this turn finished".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "qiv/core/records/runtime_error.hpp"
#include "qiv/core/records/session.hpp"
#include "qiv/core/records/turn.hpp"
#include "qiv/core/records/turn_failure.hpp"
#include "qiv/core/timestamp.hpp"
#include "qiv/runtime/harness/transcript.hpp"
#include "qiv/runtime/limits.hpp"
#include "qiv/store/data_version.hpp"
#include "qiv/store/store.hpp"

namespace qiv::runtime::session {

// The record, its loaded turns (oldest first) and its waiting posts.
using OpenSession = harness::ConversationState;

using qiv::kInterruptedTurnError;

// How opening judges a turn stored but not counted.
struct OpenOptions {
  // The runtime is being opened: nothing of this process runs yet, so a turn
  // recorded under this process's id without a start time is a
  // predecessor's (the id reused).
  bool at_start = false;
};

// Makes a new conversation of the project and stores it.
[[nodiscard]] std::expected<OpenSession, RuntimeError> session_record_insert(store::Store& store, std::string id,
                                                                             std::string project, CarryPolicy policy,
                                                                             std::optional<std::string> model);

// Opens the conversation: its last `recent_turns` counted turns, the posts
// after `posts_read` (at most 1,000), and what a stop left behind (above).
[[nodiscard]] std::expected<OpenSession, RuntimeError> session_open(store::Store& store, SessionRecord record,
                                                                    const OpenOptions& options = {});

// The conversation's record as stored; none when it is gone.
[[nodiscard]] std::expected<std::optional<SessionRecord>, RuntimeError> session_record_get(store::Store& store,
                                                                                         std::string_view id);

// The one keeper of a stored record that kept_session_record reads through.
[[nodiscard]] store::KeptAtVersion<std::string, std::optional<SessionRecord>>& kept_session_records();

// The stored record `load` reads (its caller's errors as they come), kept
// while the store's data version stays: a chat's turn and the view after it
// read the record, and the next message sent checks its work against it, with
// no change between. One keeper for every reader, so each of them finds what
// another read.
template <class Load>
auto kept_session_record(store::Store& store, std::string_view id, Load&& load) -> std::invoke_result_t<Load&> {
  return kept_session_records().read(store, std::string(id), load);
}

// When a read of a conversation's counted turns (those below its record's
// count) was made. Every write of a conversation's turn goes to the index its
// stored record is about to count (a running turn's row, its save, a
// settling), so a row the record counts already stays as it was whatever
// this process writes: only another connection (an edit from outside) or the
// conversation gone can change it. What was read of them then still holds
// for a record that counts at least as many, while no other connection
// committed and the conversation is the same (made at the same moment).
struct CountedTurnsRead {
  std::string id;
  std::string project;
  Timestamp created_at;
  store::DataVersion version;
  std::uint32_t turn_count = 0;

  // `at` names the store (its serial) beside its counts.
  static CountedTurnsRead of(const SessionRecord& record, const store::DataVersion& at);
  [[nodiscard]] bool holds_for(const SessionRecord& record, const store::DataVersion& at) const;
};

// The openings of one holder's conversation (a chat's) and its reads of the
// stored record, each kept while the store has not changed since: an
// opening of the same record then reads the same rows, and is answered from
// the one kept (the view after a turn and the next turn open the
// conversation and reload its record from the same store). An opening that
// wrote (settled what a stop left) or left an uncounted turn alone, whose
// owner may stop meanwhile, is not kept. After a change of the store, an
// opening reads only the turns counted since the last one, while no other
// connection committed: what this process writes never changes a turn
// already counted (the view after a turn opens the conversation its turn
// has just moved on by one). Safe to share between threads.
class SessionOpenings {
 public:
  SessionOpenings();
  ~SessionOpenings();
  SessionOpenings(const SessionOpenings&) = delete;
  SessionOpenings& operator=(const SessionOpenings&) = delete;

  // As session_open with the default options.
  [[nodiscard]] std::expected<OpenSession, RuntimeError> open(store::Store& store, SessionRecord record);

  // As session_record_get, through kept_session_record.
  [[nodiscard]] std::expected<std::optional<SessionRecord>, RuntimeError> stored(store::Store& store,
                                                                               std::string_view id);

 private:
  struct Kept;
  struct Counted;
  // The carried turns of `record`, read at `at`.
  [[nodiscard]] std::expected<std::vector<Turn>, RuntimeError> carried_turns(
      store::Store& store, const SessionRecord& record, const std::optional<store::DataVersion>& at);

  std::mutex mutex_;
  std::unique_ptr<const Kept> kept_;
  std::shared_ptr<const Counted> counted_;
};

// The project's most recently written conversation, opened; none without one.
[[nodiscard]] std::expected<std::optional<OpenSession>, RuntimeError> session_open_latest(
    store::Store& store, std::string_view project, const OpenOptions& options = {});

// The one conversation whose id begins with `prefix`, opened; none when no
// conversation or more than one does.
[[nodiscard]] std::expected<std::optional<OpenSession>, RuntimeError> store_find_session_by_prefix(
    store::Store& store, std::string_view prefix, const OpenOptions& options = {});

// The conversation of exactly this id, opened, for work that picks up what
// a run's step left: none when absent, refused when it holds no work item
// (only a work conversation carries a run's work).
[[nodiscard]] std::expected<std::optional<OpenSession>, RuntimeError> session_record_decode(
    store::Store& store, std::string_view id, const OpenOptions& options = {});

// Commits a finished turn (its index is the record's turn_count; its
// metrics are its own) to the open session.
[[nodiscard]] std::expected<void, RuntimeError> session_turn_record_append(store::Store& store, OpenSession& session,
                                                                           Turn turn);

// The project the conversation works in: its own, or its checked execution
// scope.
[[nodiscard]] std::expected<std::string, RuntimeError> session_work_context(store::Store& store,
                                                                            const SessionRecord& record);

}  // namespace qiv::runtime::session
