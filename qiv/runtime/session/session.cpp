/*
 * Loads a stored conversation into an in-memory session and writes turns back into it. A plain
 * append and the settling of a finished or abandoned turn both end in commit_turn, which builds
 * the next state on a copy and swaps it in after the save. Opening reads the carried turns first,
 * then the waiting posts, and settles at most one turn found at the record's count.
 * SessionOpenings puts two caches in front of that path, one for a whole opening and one for
 * counted turns. Both are tied to the store's data version and guarded by one mutex, which is not
 * held during store reads.
 */
#include "qiv/runtime/session/session.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#include "qiv/core/text.hpp"
#include "qiv/runtime/session/process_liveness.hpp"
#include "qiv/store/data_version.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/session_txns.hpp"

namespace qiv::runtime::session {
namespace {

using store::lift_store;

template <typename T>
using Result = std::expected<T, RuntimeError>;

Result<SessionRecord> read_record(const Json& value) {
  auto record = SessionRecord::from_json(value);
  if (!record) return std::unexpected(RuntimeError::from_json(record.error()));
  return std::move(*record);
}

template <typename T>
void add_saturating(T& total, std::uint64_t more) {
  constexpr auto most = std::numeric_limits<T>::max();
  // Compares against the room left instead of adding first, so the sum cannot wrap. With a 32-bit
  // total of 4294967290 the room is 5: adding 3 gives 4294967293, adding 10 stops at 4294967295.
  total = more >= static_cast<std::uint64_t>(most - total) ? most : static_cast<T>(total + more);
}

void add_usage(SessionUsage& usage, const Metrics& metrics) {
  std::uint64_t model_calls = 0;
  for (const auto& [model, count] : metrics.calls_by_model) model_calls += count;
  // Taken before the turn counter is raised below. The first turn decides `measured` by itself,
  // whatever value the new record started with.
  const bool first = usage.turns == 0;
  add_saturating(usage.turns, 1);
  add_saturating(usage.prompt_tokens, metrics.prompt_tokens);
  add_saturating(usage.completion_tokens, metrics.completion_tokens);
  add_saturating(usage.cached_tokens, metrics.cached_tokens);
  add_saturating(usage.cache_write_tokens, metrics.cache_write_tokens);
  add_saturating(usage.model_calls, model_calls);
  add_saturating(usage.tool_calls, metrics.tool_calls);
  add_saturating(usage.duplicate_tool_calls, metrics.duplicate_tool_calls);
  add_saturating(usage.elapsed_ms, metrics.elapsed_ms);
  // A maximum, not a sum: turns peaking at 50, 20 and 5 leave 50.
  usage.peak_prompt_tokens = std::max(usage.peak_prompt_tokens, metrics.peak_prompt_tokens);
  // After the first turn, a false value stays false. A turn that made no model calls has nothing
  // to measure, so it leaves the value as it was.
  usage.measured = (first || usage.measured) && (metrics.tokens_measured || model_calls == 0);
}

// Commits the turn; `take_posts` marks the waiting posts as handed to it.
Result<void> commit_turn(store::Store& store, OpenSession& session, Turn turn, bool take_posts) {
  OpenSession next = session;
  SessionRecord& record = next.record;
  // Only an empty title is filled, so later turns never rename the conversation.
  if (record.title.empty()) record.title = one_line_title(turn.input, kTitleChars);
  add_saturating(record.turn_count, 1);
  if (take_posts && !next.posts.empty()) {
    // Relies on the last post having the highest sequence number, since everything up to it counts
    // as read from now on. The floor of 0 keeps a negative number from turning into a huge
    // unsigned one.
    record.posts_read = static_cast<std::uint64_t>(std::max<std::int64_t>(next.posts.back().seq, 0));
    next.posts.clear();
  }
  add_usage(record.usage, turn.metrics);
  record.updated_at = Timestamp::now();
  // The index, the process mark and the JSON are all taken here because the turn is moved into
  // `recent` below. The JSON is also made before any store write, so a turn that cannot be written
  // fails early.
  const std::uint32_t index = turn.index;
  const bool has_pid = turn.pid.has_value();
  const auto turn_json = turn.write_json();
  if (!turn_json) return std::unexpected(RuntimeError::from_json(turn_json.error()));
  next.recent.push_back(std::move(turn));
  // Runs after the new turn is added, so that turn counts towards the limit. With a limit of 2,
  // the third turn pushes the first one into a gist.
  harness::fold_turns_into_gists(next, record.policy.recent_turns, record.policy.max_gists);

  // The record as it stood before this turn. The save receives it beside the new one, and a
  // session whose held record has fallen behind the store is refused there.
  const SessionRecord& held = session.record;
  const std::string work_project = QIV_TRY(store::store_session_execution_scope(store, held));
  const std::string result_id = store::session_result_id(held.id, index);
  // Kept ahead of the save on purpose: if the save then fails, the next opening finds the finished
  // turn as pending and commits it. A turn that still carries a process id is not finished, so it
  // is not retained.
  if (held.work_item && !has_pid)
    QIV_TRY(store::store_session_result_retain(store, held.project, result_id, *turn_json));
  QIV_TRY(store::store_session_turn_save(store,
                                         store::TurnSave{.held = held,
                                                         .index = index,
                                                         .has_pid = has_pid,
                                                         .turn = *turn_json,
                                                         .result_id = result_id,
                                                         .work_project = work_project},
                                         record));
  session = std::move(next);
  return {};
}

// The turn stored at the record's turn_count, past the counted ones: read,
// or as stored when it does not read. Looked up by its row, so that a
// damaged turn already counted is not taken for an uncounted one (counting
// it would take the store's writer at every opening, and find nothing to do).
struct Uncounted {
  // At most one of the two is set. Both empty means there is nothing to settle.
  std::optional<Turn> turn;
  std::optional<Json> unreadable;
};

Result<Uncounted> uncounted_turn(store::Store& store, const SessionRecord& record) {
  auto stored = QIV_TRY(lift_store(store::store_session_turn_get(store, record.id, record.turn_count)));
  if (!stored) return Uncounted{};
  auto read = Turn::from_json(*stored);
  if (!read) return Uncounted{.turn = std::nullopt, .unreadable = std::move(*stored)};
  // A row whose own index disagrees with its position is treated as nothing to settle.
  if (read->index != record.turn_count) return Uncounted{};
  return Uncounted{.turn = std::move(*read), .unreadable = std::nullopt};
}

// Whose an unreadable turn at the count was cannot be told, so it is not
// marked interrupted; it is counted as it stands (its placeholder carried),
// or the next turn would be written over its bytes.
Result<void> count_unreadable_turn(store::Store& store, OpenSession& session, const Json& stored) {
  OpenSession next = session;
  SessionRecord& record = next.record;
  Turn placeholder = read_turn_record(stored);
  // The damaged JSON may hold no usable index, so the placeholder is numbered by its row. With a
  // count of 2 it becomes turn 2 and the count moves to 3. Its metrics are not added to the usage
  // totals.
  placeholder.index = record.turn_count;
  add_saturating(record.turn_count, 1);
  next.recent.push_back(std::move(placeholder));
  harness::fold_turns_into_gists(next, record.policy.recent_turns, record.policy.max_gists);
  // A false answer is no error: the store counted nothing, as when another opening has already
  // moved the count on. The session then stays as the caller gave it.
  if (!QIV_TRY(store::store_session_unreadable_turn_count(store, session.record, record))) return {};
  session = std::move(next);
  return {};
}

}  // namespace

std::expected<OpenSession, RuntimeError> session_record_insert(store::Store& store, std::string id,
                                                               std::string project, CarryPolicy policy,
                                                               std::optional<std::string> model) {
  SessionRecord record = SessionRecord::make(std::move(id), std::move(project), policy, std::move(model));
  // Written out before the record is moved into the result. The new session starts with empty
  // turns and posts, without reading the store.
  auto json = record.write_json();
  if (!json) return std::unexpected(RuntimeError::from_json(json.error()));
  QIV_TRY(lift_store(store::store_session_insert(store, record.id, record.project, *json)));
  return OpenSession{std::move(record), {}, {}};
}

namespace {

// The newest `count` stored turns before `before`, oldest first. A turn that
// does not read is carried as its placeholder, so one damaged record never
// keeps the conversation from opening.
Result<std::vector<Turn>> read_turns_before(store::Store& store, const std::string& id, std::uint32_t before,
                                            std::uint64_t count) {
  const auto turns = QIV_TRY(lift_store(store::store_session_turns_before(store, id, before, count)));
  std::vector<Turn> read;
  read.reserve(turns.size());
  for (const auto& value : turns) read.push_back(read_turn_record(value));
  return read;
}

Result<std::vector<Turn>> read_carried_turns(store::Store& store, const SessionRecord& rec) {
  // The bound is the record's count, so a turn stored but not yet counted is left out. With a
  // count of 8 and 3 carried, the rows are 5, 6 and 7.
  return read_turns_before(store, rec.id, rec.turn_count, harness::carried_turn_count(rec));
}

// Opens the conversation over its carried turns, read already; `left_alone`
// is set when a turn stored but not counted was left as it stands, its
// owner still running.
Result<OpenSession> open_session(store::Store& store, SessionRecord record, std::vector<Turn> carried,
                                 const OpenOptions& options, bool& left_alone) {
  OpenSession session{std::move(record), std::move(carried), {}};
  // Refers into `session`, so once a commit replaces the session this shows the record already
  // moved on. Each settling branch returns without reading it again.
  const SessionRecord& rec = session.record;
  // The stored position is unsigned and the query takes a signed one. Without the clamp, a value
  // past the signed maximum would turn negative and bring back posts already read.
  const auto after = static_cast<std::int64_t>(
      std::min<std::uint64_t>(rec.posts_read, std::numeric_limits<std::int64_t>::max()));
  const auto rows = QIV_TRY(lift_store(store::store_events_after(
      store, store::session_posts_stream(rec.id), after, static_cast<std::int64_t>(kUnreadPostsMax))));
  session.posts = posts_from_rows(rows);

  // Looked up before the row at the same index, which may still show the turn as running and would
  // then be marked interrupted although its result is at hand.
  if (rec.work_item) {
    auto retained =
        QIV_TRY(store::store_session_result_pending_get(store, rec.project, rec.id, rec.turn_count));
    if (retained) {
      // Posts are not taken in here: this turn never saw them, so they stay waiting for the next
      // one.
      QIV_TRY(commit_turn(store, session, std::move(*retained), false));
      return session;
    }
  }
  auto uncounted = QIV_TRY(uncounted_turn(store, rec));
  if (uncounted.unreadable) {
    QIV_TRY(count_unreadable_turn(store, session, *uncounted.unreadable));
    return session;
  }
  auto& unfinished = uncounted.turn;
  if (!unfinished) return session;
  if (!work_owner_alive(unfinished->pid, unfinished->pid_start, options.at_start)) {
    unfinished->error = std::string(kInterruptedTurnError);
    unfinished->incomplete = true;
    // Cleared before the commit, because commit_turn reads the process id to tell a running turn
    // from a finished one. With it gone, a work conversation's turn is also retained ahead of its
    // save.
    unfinished->pid.reset();
    unfinished->pid_start.reset();
    QIV_TRY(commit_turn(store, session, std::move(*unfinished), false));
  } else {
    left_alone = true;
  }
  return session;
}

// What an opening reads of the record: the rows it reads follow from these.
struct OpeningKey {
  std::string id;
  std::string project;
  std::uint32_t turn_count = 0;
  std::uint64_t carried = 0;
  std::uint64_t posts_read = 0;
  bool work_item = false;

  // Holds what open_session and the carried-turn read take from the record to choose rows, and
  // leaves out fields such as the title. If either starts to depend on another field, that field
  // has to join the key, or a kept opening would answer for the wrong rows.
  static OpeningKey of(const SessionRecord& record) {
    return OpeningKey{.id = record.id, .project = record.project, .turn_count = record.turn_count,
                      .carried = harness::carried_turn_count(record), .posts_read = record.posts_read,
                      .work_item = record.work_item.has_value()};
  }
  friend bool operator==(const OpeningKey&, const OpeningKey&) = default;
};

}  // namespace

std::expected<OpenSession, RuntimeError> session_open(store::Store& store, SessionRecord record,
                                                      const OpenOptions& options) {
  // Needed only by SessionOpenings::open to decide on keeping; dropped here.
  bool left_alone = false;
  auto carried = QIV_TRY(read_carried_turns(store, record));
  return open_session(store, std::move(record), std::move(carried), options, left_alone);
}

// The record is not held: a hit pairs these rows with the caller's own record, which may differ in
// fields outside the key.
struct SessionOpenings::Kept {
  store::DataVersion version;  // names the store too
  OpeningKey key;
  std::vector<Turn> recent;
  std::vector<SeqPost> posts;
};

// The version comes from the caller and has to be one taken before the rows were read. A later one
// could hide a change made in between.
CountedTurnsRead CountedTurnsRead::of(const SessionRecord& record, const store::DataVersion& at) {
  return CountedTurnsRead{.id = record.id, .project = record.project, .created_at = record.created_at,
                          .version = at, .turn_count = record.turn_count};
}

bool CountedTurnsRead::holds_for(const SessionRecord& record, const store::DataVersion& at) const {
  // Our own counts may grow but not shrink, so a version older than the read is refused. A read
  // made at count 5 can serve a record counting 7, but not one counting 4.
  return at.store == version.store && id == record.id && project == record.project &&
         created_at == record.created_at && at.others == version.others && at.own >= version.own &&
         at.commits >= version.commits && turn_count <= record.turn_count;
}

// The newest counted turns an opening read, oldest first, each numbered one
// past the one before and the last one before the read's count.
struct SessionOpenings::Counted {
  CountedTurnsRead read;
  std::vector<Turn> turns;
};

namespace {

bool numbered_before(const std::vector<Turn>& turns, std::uint32_t end) {
  // Keeps the unsigned subtraction below from wrapping. With an end of 8, turns 5, 6, 7 pass and
  // 4, 6, 7 do not; an empty list passes for every end.
  if (turns.size() > end) return false;
  for (std::size_t i = 0; i < turns.size(); ++i)
    if (turns[i].index != end - turns.size() + i) return false;
  return true;
}

}  // namespace

SessionOpenings::SessionOpenings() = default;
SessionOpenings::~SessionOpenings() = default;

std::expected<std::vector<Turn>, RuntimeError> SessionOpenings::carried_turns(
    store::Store& store, const SessionRecord& record, const std::optional<store::DataVersion>& at) {
  const std::uint64_t carried = harness::carried_turn_count(record);
  std::shared_ptr<const Counted> counted;
  {
    // Held only to copy the pointer. The shared ownership keeps these turns alive if another
    // thread replaces them while this one reads the store.
    const std::lock_guard lock(mutex_);
    counted = counted_;
  }
  // The turns counted since the last opening are read, the ones it read
  // already taken as they were.
  if (counted && at && counted->read.holds_for(record, *at)) {
    // Cannot wrap, since holds_for has checked the order of the counts. Example: turns 2, 3, 4
    // kept at count 5, a record now counting 7 and carrying 3. Then `newer` is 2, `start` 4 and
    // `first_kept` 2, so two kept turns are skipped, turn 4 is reused, and turns 5 and 6 are read.
    const std::uint32_t newer = record.turn_count - counted->read.turn_count;
    const std::uint64_t start = record.turn_count - carried;
    const std::uint64_t first_kept = counted->read.turn_count - counted->turns.size();
    // The first test keeps the copy below from starting past the end of the kept turns. The second
    // fails when the kept turns begin too late, as when the policy now carries more; the full read
    // then answers.
    if (newer <= carried && first_kept <= start) {
      // Each by its row: a row missing is seen as missing, where a read of
      // the newest few would take an older one in its place.
      std::vector<Turn> read;
      read.reserve(newer);
      for (std::uint32_t index = counted->read.turn_count; index < record.turn_count; ++index) {
        auto value = QIV_TRY(lift_store(store::store_session_turn_get(store, record.id, index)));
        // Leaves `read` short, so the size check below fails and the full read takes over.
        if (!value) break;
        read.push_back(read_turn_record(*value));
      }
      if (read.size() == newer && numbered_before(read, record.turn_count)) {
        std::vector<Turn> turns;
        turns.reserve(carried);
        // Copied, not moved, because other threads may be using the same kept turns.
        turns.insert(turns.end(), counted->turns.begin() + static_cast<std::ptrdiff_t>(start - first_kept),
                     counted->turns.end());
        std::move(read.begin(), read.end(), std::back_inserter(turns));
        return turns;
      }
    }
  }
  // Also the path taken when the store gives no data version.
  return read_carried_turns(store, record);
}

std::expected<OpenSession, RuntimeError> SessionOpenings::open(store::Store& store, SessionRecord record) {
  // Taken before any row is read, so a change that lands during the reads leaves the kept data
  // with an older version, not a newer one.
  const auto before = store::store_data_version(store);
  OpeningKey key = OpeningKey::of(record);
  {
    const std::lock_guard lock(mutex_);
    if (kept_ && before && kept_->version == *before && kept_->key == key)
      return OpenSession{std::move(record), kept_->recent, kept_->posts};
  }
  auto carried = carried_turns(store, record, before);
  if (!carried) return std::unexpected(std::move(carried).error());
  // Read outside a transaction only: inside one the rows may yet be taken
  // back.
  std::shared_ptr<const Counted> counted;
  // The copy is made before open_session, which may add a settled turn to the list and fold older
  // ones away. A gap in the numbering rules it out, as carried_turns finds its place by arithmetic
  // on the indices.
  if (before && numbered_before(*carried, record.turn_count))
    counted = std::make_shared<const Counted>(Counted{.read = CountedTurnsRead::of(record, *before),
                                                      .turns = *carried});
  bool left_alone = false;
  auto opened = open_session(store, std::move(record), std::move(*carried), OpenOptions{}, left_alone);
  const auto after = store::store_data_version(store);
  // Kept even when the opening failed or settled something, since it covers only turns counted
  // before that. It carries the earlier version, so another connection's commit in the meantime
  // makes it fail holds_for later.
  if (counted && after) {
    const std::lock_guard lock(mutex_);
    counted_ = std::move(counted);
  }
  std::unique_ptr<const Kept> kept;
  // A settling can find its turn saved already (a record behind the store)
  // and write nothing: the store unchanged does not tell it, the record does.
  if (opened && !left_alone && before && after == before && OpeningKey::of(opened->record) == key)
    kept = std::make_unique<const Kept>(Kept{.version = *after, .key = std::move(key),
                                             .recent = opened->recent, .posts = opened->posts});
  const std::lock_guard lock(mutex_);
  // Replaced even when there is nothing new to keep, which drops the previous opening.
  kept_ = std::move(kept);
  return opened;
}

std::expected<std::optional<SessionRecord>, RuntimeError> SessionOpenings::stored(store::Store& store,
                                                                                std::string_view id) {
  return kept_session_record(store, id, [&] { return session_record_get(store, id); });
}

store::KeptAtVersion<std::string, std::optional<SessionRecord>>& kept_session_records() {
  // Allocated once and never destroyed, so code that runs while statics are torn down can still
  // use it.
  static auto& kept = *new store::KeptAtVersion<std::string, std::optional<SessionRecord>>;
  return kept;
}

std::expected<std::optional<OpenSession>, RuntimeError> session_open_latest(store::Store& store,
                                                                            std::string_view project,
                                                                            const OpenOptions& options) {
  const auto latest = QIV_TRY(lift_store(store::store_session_latest(store, project)));
  if (!latest) return std::nullopt;
  SessionRecord record = QIV_TRY(read_record(*latest));
  return std::optional<OpenSession>(QIV_TRY(session_open(store, std::move(record), options)));
}

std::expected<std::optional<OpenSession>, RuntimeError> store_find_session_by_prefix(store::Store& store,
                                                                                     std::string_view prefix,
                                                                                     const OpenOptions& options) {
  // A prefix that fits several conversations also comes back as nothing found, so callers cannot
  // tell it from no match.
  const auto found = QIV_TRY(lift_store(store::store_session_find_prefix(store, prefix)));
  if (!found) return std::nullopt;
  SessionRecord record = QIV_TRY(read_record(*found));
  return std::optional<OpenSession>(QIV_TRY(session_open(store, std::move(record), options)));
}

std::expected<std::optional<SessionRecord>, RuntimeError> session_record_get(store::Store& store, std::string_view id) {
  const auto stored = QIV_TRY(lift_store(store::store_session_get(store, id)));
  if (!stored) return std::nullopt;
  return QIV_TRY(read_record(*stored));
}

std::expected<std::optional<OpenSession>, RuntimeError> session_record_decode(store::Store& store,
                                                                              std::string_view id,
                                                                              const OpenOptions& options) {
  auto found = QIV_TRY(session_record_get(store, id));
  if (!found) return std::nullopt;
  SessionRecord record = std::move(*found);
  // Checked before opening, because opening may write to the store by settling a turn.
  if (!record.work_item) return std::unexpected(RuntimeError::not_allowed("execution recovery requires a work conversation"));
  return std::optional<OpenSession>(QIV_TRY(session_open(store, std::move(record), options)));
}

std::expected<void, RuntimeError> session_turn_record_append(store::Store& store, OpenSession& session, Turn turn) {
  // Unlike the settling commits, this takes in the posts held by the session, so they must be the
  // ones the turn was given.
  return commit_turn(store, session, std::move(turn), true);
}

std::expected<std::string, RuntimeError> session_work_context(store::Store& store, const SessionRecord& record) {
  // The same lookup commit_turn makes before saving, so both arrive at the project in the same
  // way.
  return store::store_session_execution_scope(store, record);
}

}  // namespace qiv::runtime::session
