/*
 * Keeps project memories as JSON rows and decides when one may be added, activated or retired. The
 * list and get functions read through a plain connection, while propose and review run inside a
 * guarded transaction and hand its connection to the helpers, so their checks and writes stand or
 * fall together. rows_live serves both the list and the checks for duplicates, the limit and the
 * topic. Both ways to an active memory, a person's proposal and an accepting review, go through
 * activate, which writes the superseded memory but leaves the activated one for its caller to
 * write with row_put.
 */
#include "qiv/store/memory.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/records/uuid.hpp"
#include "qiv/core/text.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/invocations.hpp"

namespace qiv::store {
namespace {

constexpr std::string_view kKind = "project_memory";

StoreError refuse(std::string_view text) { return memory_error(text); }


// Text that does not parse becomes a JSON error, not a memory refusal, so a caller can tell an
// unreadable row from a broken rule.
std::expected<ProjectMemory, StoreError> read_memory(std::string_view text) {
  auto memory = ProjectMemory::read_json(text);
  if (!memory) return std::unexpected(json_error(memory.error().message));
  return std::move(*memory);
}

// The kind stands in the text, not as a parameter: `records` has partial
// indexes on kinds, so a kind bound to a parameter made SQLite prepare the
// kept statement again at every call (most of a turn's reads of memories).
const std::string& kind_is() {
  static const std::string sql = fmt::format("kind='{}'", kKind);
  return sql;
}

// Live is defined by exclusion: a row counts unless its state is rejected, superseded or
// forgotten. The COALESCE matters because a missing state would give NULL, and NULL NOT IN (...)
// is not true, so the row would silently drop out; as '' it is still read. Row order is the order
// of last writing, since row_put gives a row a new rowid.
std::expected<std::vector<ProjectMemory>, StoreError> rows_live(Connection& conn, std::string_view project_id) {
  static const std::string sql =
      "SELECT json FROM records WHERE " + kind_is() +
      " AND scope=?1 AND COALESCE(json_extract(json, '$.state.kind'),'') "
      "NOT IN ('rejected','superseded','forgotten') ORDER BY rowid";
  auto st = QIV_TRY(conn.prepare(sql));
  st.bind(1, project_id);
  std::vector<ProjectMemory> live;
  while (QIV_TRY(st.step())) {
    // Checked when a further row has already been stepped to, so 512 rows pass and the 513th
    // refuses the whole read instead of cutting the list short.
    if (live.size() == kMemoryLiveLimit) {
      st.reset();
      return std::unexpected(refuse("project memory limit exceeded"));
    }
    auto memory = read_memory(st.text(0));
    // The scope column chose the row, but the project inside the JSON must agree with it. One row
    // that disagrees or does not parse fails the whole list.
    if (memory && memory->project != project_id) memory = std::unexpected(refuse("memory scope is invalid"));
    if (!memory) {
      st.reset();
      return std::unexpected(std::move(memory).error());
    }
    live.push_back(std::move(*memory));
  }
  return live;
}

// The scope is part of the lookup, so a memory of another project looks the same as a missing one.
// Rows in any state are found, including forgotten and superseded ones, so callers check the state
// themselves.
std::expected<ProjectMemory, StoreError> row_get(Connection& conn, std::string_view project_id,
                                                 std::string_view memory_id) {
  static const std::string sql = "SELECT json FROM records WHERE " + kind_is() + " AND scope=?1 AND id=?2";
  auto st = QIV_TRY(conn.prepare(sql));
  st.bind(1, project_id).bind(2, memory_id);
  if (!QIV_TRY(st.step())) return std::unexpected(refuse("memory not found in this project"));
  auto memory = read_memory(st.text(0));
  st.reset();
  if (!memory) return std::unexpected(std::move(memory).error());
  // The columns found the row; the JSON must carry the same project and id, or a later row_put,
  // which takes its key from the JSON, would write to a different row.
  if (memory->project != project_id || memory->id != memory_id) {
    return std::unexpected(refuse("memory scope is invalid"));
  }
  return memory;
}

// Replacing deletes the old row and inserts a new one, which moves the memory to the end of the
// rowid order that rows_live follows. The columns are filled from the memory itself, so they match
// the JSON.
std::expected<void, StoreError> row_put(Connection& conn, const ProjectMemory& memory) {
  std::string json;
  if (auto written = memory.write_json(json); !written) return std::unexpected(json_error(written.error().message));
  auto st = QIV_TRY(
      conn.prepare("INSERT OR REPLACE INTO records(kind,id,scope,updated_at,json) VALUES(?1,?2,?3,?4,?5)"));
  st.bind(1, kKind)
      .bind(2, memory.id)
      .bind(3, memory.project)
      .bind(4, memory_row_time_text(memory.updated_at))
      .bind(5, json);
  return st.run();
}

// Makes `x` active, superseding the memory it replaces; the caller writes x.
std::expected<void, StoreError> activate(Connection& conn, ProjectMemory& x, std::string_view reviewer) {
  // x needs its id, project, topic and updated_at set before this call, as the superseded memory
  // takes the id and the time from it.
  const auto live = QIV_TRY(rows_live(conn, x.project));
  for (const ProjectMemory& other : live) {
    // Only another active memory on the same topic stands in the way, and only if x does not name
    // it as the one it replaces. Pending rivals are passed over and stay pending.
    if (other.id == x.id || !other.state.is_active() || !ascii_iequals(other.topic, x.topic)) continue;
    if (!x.replaces || *x.replaces != other.id) {
      return std::unexpected(refuse("this topic changed; propose an explicit replacement"));
    }
  }
  if (x.replaces) {
    ProjectMemory replaced = QIV_TRY(row_get(conn, x.project, *x.replaces));
    // Reached when no other active memory holds the topic, yet the one x names may have been
    // forgotten or superseded since x was proposed.
    if (!replaced.state.is_active()) {
      return std::unexpected(refuse("the previous memory changed; review its current replacement"));
    }
    replaced.state = memory_state::Superseded{x.id};
    replaced.updated_at = x.updated_at;
    QIV_TRY(row_put(conn, replaced));
  }
  x.state = memory_state::Active{};
  x.reviewed_by = std::string(reviewer);
  return {};
}

std::expected<bool, StoreError> project_exists(Connection& conn, std::string_view project_id) {
  auto st = QIV_TRY(conn.prepare("SELECT EXISTS(SELECT 1 FROM projects WHERE id=?1)"));
  st.bind(1, project_id);
  const bool found = QIV_TRY(st.step()) && st.int64(0) != 0;
  st.reset();
  return found;
}

}  // namespace

// Converts to UTC, then trims trailing zeros from the nine-digit fraction but keeps one digit:
// 250000000 ns gives "25", 50000000 gives "05" and 0 gives "0". The hour is the one field without
// padding.
std::string memory_row_time_text(const Timestamp& time) {
  const Timestamp utc = Timestamp::from_unix_nanos(time.unix_nanos());
  std::string fraction = fmt::format("{:09}", utc.nanosecond);
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} +00:00:00", utc.year, utc.month(), utc.day(), utc.hour,
                     utc.minute, utc.second, fraction);
}

std::expected<std::vector<ProjectMemory>, StoreError> store_memory_list(Store& store, std::string_view project_id) {
  return store.with_connection([&](Connection& conn) { return rows_live(conn, project_id); });
}

std::expected<ProjectMemory, StoreError> store_memory_get(Store& store, std::string_view project_id,
                                                          std::string_view memory_id) {
  return store.with_connection([&](Connection& conn) { return row_get(conn, project_id, memory_id); });
}

std::expected<ProjectMemory, StoreError> store_memory_propose(Store& store, std::string_view project_id,
                                                              std::string_view topic_text,
                                                              std::string_view correction,
                                                              const MemorySource& source,
                                                              const std::optional<std::string>& replaces) {
  const std::string_view topic = trim_unicode_whitespace(topic_text);
  // Sizes are bytes after trimming, so a topic with accented letters reaches 128 sooner than its
  // character count suggests.
  if (topic.empty() || topic.size() > 128 || topic.find_first_of("\r\n|") != std::string_view::npos) {
    return std::unexpected(refuse("topic must be one line of 1 to 128 bytes without |"));
  }
  const std::string_view body = trim_unicode_whitespace(correction);
  if (body.empty() || body.size() > 2000) return std::unexpected(refuse("correction must contain 1 to 2000 bytes"));
  const auto* person = std::get_if<memory_source::Person>(&source);

  return store_guarded_txn(store, project_id, [&](StoreTxn& tx) -> std::expected<ProjectMemory, StoreError> {
    Connection& conn = tx.connection();
    if (!QIV_TRY(project_exists(conn, project_id))) return std::unexpected(refuse("project not found"));
    // The source must belong to the same project: a chat for a person, a call for an agent.
    if (person) {
      if (!QIV_TRY(store_session_exists(conn, person->session, project_id))) {
        return std::unexpected(refuse("source chat not found in this project"));
      }
    } else if (!QIV_TRY(store_invocation_exists(conn, std::get<memory_source::Agent>(source).invocation, project_id))) {
      return std::unexpected(refuse("source call not found in this project"));
    }

    const auto live = QIV_TRY(rows_live(conn, project_id));
    for (const ProjectMemory& m : live) {
      // A match needs the same topic in either ASCII case, the same body byte for byte and the
      // same replaced memory.
      if (!ascii_iequals(m.topic, topic) || m.body != body || m.replaces != replaces) continue;
      if (person && m.state.is_pending()) {
        // The agent's row is accepted in place, so it keeps its id, source and creation time. The
        // new time is set first because activate copies it to a superseded memory.
        ProjectMemory accepted = m;
        accepted.updated_at = Timestamp::now();
        QIV_TRY(activate(conn, accepted, person->session));
        QIV_TRY(row_put(conn, accepted));
        return accepted;
      }
      if (person || m.state.is_pending()) return m;  // already active, or the agent's own pending proposal
    }

    // A person's replacement is let through at 512 because it retires one live memory as it adds
    // one. An agent's replacement waits as an extra pending row, so it would make 513 and
    // rows_live would then refuse.
    if (live.size() >= kMemoryLiveLimit && !(person && replaces)) {
      return std::unexpected(refuse(fmt::format("project has {} active or pending memories; review or forget one first", kMemoryLiveLimit)));
    }
    if (replaces) {
      const ProjectMemory target = QIV_TRY(row_get(conn, project_id, *replaces));
      if (!target.state.is_active() || !ascii_iequals(target.topic, topic)) {
        return std::unexpected(refuse("replacement must name an active memory with the same topic"));
      }
    } else {
      // Only active memories block a topic; several pending proposals may compete for it until one
      // is accepted.
      for (const ProjectMemory& m : live) {
        if (m.state.is_active() && ascii_iequals(m.topic, topic)) {
          return std::unexpected(refuse("this topic already has a memory; replace it explicitly"));
        }
      }
    }

    ProjectMemory memory;
    memory.id = new_uuid_v4();
    memory.project = std::string(project_id);
    memory.topic = std::string(topic);
    memory.body = std::string(body);
    memory.source = source;
    memory.state = memory_state::Pending{};
    memory.replaces = replaces;
    memory.created_at = memory.updated_at = Timestamp::now();
    // The new memory has no row yet, so activate sees only its rivals.
    if (person) QIV_TRY(activate(conn, memory, person->session));
    QIV_TRY(row_put(conn, memory));
    return memory;
  });
}

std::expected<ProjectMemory, StoreError> store_memory_review(Store& store, std::string_view project_id,
                                                             std::string_view memory_id, MemoryReview action,
                                                             std::string_view reviewer_session) {
  return store_guarded_txn(store, project_id, [&](StoreTxn& tx) -> std::expected<ProjectMemory, StoreError> {
    Connection& conn = tx.connection();
    const ProjectMemory stored = QIV_TRY(row_get(conn, project_id, memory_id));
    // The untouched copy is what a repeated accept or reject returns, with its old time and
    // without a write, so the row also keeps its place in the list.
    ProjectMemory memory = stored;
    if (!QIV_TRY(store_session_exists(conn, reviewer_session, project_id))) {
      return std::unexpected(refuse("review chat not found in this project"));
    }
    memory.updated_at = Timestamp::now();
    switch (action) {
      case MemoryReview::reject:
        if (std::holds_alternative<memory_state::Rejected>(memory.state)) return stored;
        if (!memory.state.is_pending()) return std::unexpected(refuse("only a pending memory can be reviewed"));
        memory.state = memory_state::Rejected{};
        memory.reviewed_by = std::string(reviewer_session);
        break;
      case MemoryReview::forget:
        // Forgetting works from any state and wipes the words but keeps the row, so a replacement
        // that names this id still finds it and is refused as changed. It does not bring back a
        // memory this one had superseded.
        memory.topic.clear();
        memory.body.clear();
        memory.state = memory_state::Forgotten{};
        memory.reviewed_by = std::string(reviewer_session);
        break;
      case MemoryReview::accept:
        if (memory.state.is_active()) return stored;
        if (!memory.state.is_pending()) return std::unexpected(refuse("only a pending memory can be reviewed"));
        QIV_TRY(activate(conn, memory, reviewer_session));
        break;
    }
    QIV_TRY(row_put(conn, memory));
    return memory;
  });
}

}  // namespace qiv::store
