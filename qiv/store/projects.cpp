/*
 * Puts projects, artifacts and checkpoints into the store's tables as JSON text and reads them
 * back. A put encodes its record before it asks for the connection, so a record that cannot be
 * written fails without touching the database. Reads select the `json` column and decode it
 * through the detail readers, which turn a parse failure into a Json error. store_project_get goes
 * through a set of decoded rows shared by the process, while the other reads decode at each call.
 * Name uniqueness is decided inside the writing statement, and store_project_put learns of a
 * refusal from the count of changed rows.
 */
#include "qiv/store/projects.hpp"

#include <memory>
#include <utility>

#include "qiv/store/decoded_rows.hpp"
#include "qiv/store/json_text.hpp"
#include "qiv/store/schema.hpp"

namespace qiv::store {
namespace {

// Writes only when the name rule allows it; see store_project_put.
constexpr const char* kProjectPut =
    "INSERT OR REPLACE INTO projects(id, created_at, json)\n"
    "SELECT ?1, ?2, ?3 WHERE (?4 IS NOT NULL OR EXISTS (\n"
    "SELECT 1 FROM projects WHERE id = ?1 AND json_extract(json, '$.name') = ?5\n"
    "AND json_extract(json, '$.parent') IS ?4) OR NOT EXISTS (\n"
    "SELECT 1 FROM projects WHERE id != ?1\n"
    "AND json_extract(json, '$.parent') IS NULL\n"
    "AND json_extract(json, '$.name') = ?5)) AND (?6 OR NOT EXISTS (\n"
    "SELECT 1 FROM projects WHERE id = ?1 AND (json_extract(json, '$.workspace') IS NOT ?7\n"
    "OR json_extract(json, '$.parent') IS NOT ?4)))";

// Decodes the first row, or gives none when there is no row. The decoding comes before the reset
// because SQLite's column text lasts only until the statement is stepped or reset.
template <typename T, typename Read>
std::expected<std::optional<T>, StoreError> read_one(Statement& st, Read read) {
  if (!QIV_TRY(st.step())) return std::nullopt;
  auto record = read(st.text(0));
  st.reset();
  if (!record) return std::unexpected(std::move(record).error());
  return std::optional<T>(std::move(*record));
}

// All or nothing: the first row that does not decode ends the loop, and the records read so far
// are dropped. That way out resets the statement, since rows may still be waiting in it.
template <typename T, typename Read>
std::expected<std::vector<T>, StoreError> read_all(Statement& st, Read read) {
  std::vector<T> out;
  while (QIV_TRY(st.step())) {
    auto record = read(st.text(0));
    if (!record) {
      st.reset();
      return std::unexpected(std::move(record).error());
    }
    out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace

namespace detail {

// A time with zero offsets is formatted as it stands; another is rebuilt from its instant, so
// 07:06:07+02:00 is written as 05:06:07Z. A time the formatter refuses gives the empty text, not
// an error.
std::string record_time_text(const Timestamp& time) {
  const bool utc = time.offset_hours == 0 && time.offset_minutes == 0 && time.offset_seconds == 0;
  auto text = format_rfc3339(utc ? time : Timestamp::from_unix_nanos(time.unix_nanos()));
  return text ? std::move(*text) : std::string();
}

std::expected<ArtifactRow, StoreError> artifact_row(const Artifact& artifact) {
  ArtifactRow row;
  if (auto written = artifact.write_json(row.json); !written) {
    return std::unexpected(json_error(written.error().message));
  }
  // A kind that is written as a bare JSON string gives its name to the column.
  // artifact_kind::Other is written as an object, so its row gets "blob" and the real kind stays
  // in the JSON.
  const Json kind = rec::write_value(artifact.kind);
  row.kind = kind.is_string() ? kind.get<std::string>() : std::string("blob");
  row.created_at = record_time_text(artifact.created_at);
  return row;
}

std::expected<Artifact, StoreError> read_artifact(std::string_view text) {
  auto artifact = Artifact::read_json(text);
  if (!artifact) return std::unexpected(json_error(artifact.error().message));
  return std::move(*artifact);
}

std::expected<Project, StoreError> read_project(std::string_view text) {
  auto project = Project::read_json(text);
  if (!project) return std::unexpected(json_error(project.error().message));
  return std::move(*project);
}

std::expected<std::string, StoreError> project_text(const Project& project) {
  std::string text;
  if (auto written = project.write_json(text); !written) return std::unexpected(json_error(written.error().message));
  return text;
}

}  // namespace detail

// ---- Projects ----

namespace {

// A project's row as store_project_get answers it. A turn reads its
// project's row several times (its folder, its focus, its artifacts' list),
// each time the same text.
struct DecodedProject {
  // A copy, because the view handed to the decoder is SQLite's column text, which ends with the
  // statement's reset.
  std::string text;
  // Holds the Json error as well as a success, so a row that does not read makes an entry too and
  // store_project_get can return its error.
  std::expected<Project, StoreError> project;
};

// The rows are asked for by text alone, without a store or an id. That is enough, since the
// decoded project depends on nothing but that text.
DecodedRows<DecodedProject>& decoded_projects() {
  static DecodedRows<DecodedProject>& rows = DecodedRows<DecodedProject>::lasting();
  return rows;
}

}  // namespace

// The row is selected at each call, so a change made through another connection shows at the next
// read. What the shared rows can spare is the decoding, not the query.
std::expected<std::optional<Project>, StoreError> store_project_get(Store& store, std::string_view id) {
  return store.with_connection([&](Connection& conn) -> std::expected<std::optional<Project>, StoreError> {
    auto st = QIV_TRY(conn.prepare("SELECT json FROM projects WHERE id=?1"));
    st.bind(1, id);
    if (!QIV_TRY(st.step())) return std::nullopt;
    const auto row = decoded_projects().of(st.text(0), [](std::string_view text) {
      return DecodedProject{.text = std::string(text), .project = detail::read_project(text)};
    });
    st.reset();
    if (!row->project) return std::unexpected(row->project.error());
    // Copied rather than moved out, as the entry may answer later reads of the same text.
    return std::optional<Project>(*row->project);
  });
}

std::expected<void, StoreError> store_project_put(Store& store, const Project& project) {
  const std::string json = QIV_TRY(detail::project_text(project));
  const std::string created_at = detail::record_time_text(project.created_at);
  return store.with_connection([&](Connection& conn) -> std::expected<void, StoreError> {
    auto st = QIV_TRY(conn.prepare(kProjectPut));
    // With a parent bound at 4 the name rule passes at once. Without one, either the project's own
    // row already holds this name and no parent, or no other top-level row may hold it. The 1
    // bound at 6 makes the last condition true, so a stored workspace or parent that differs from
    // 7 or 4 does not stop the write.
    st.bind(1, project.id)
        .bind(2, created_at)
        .bind(3, json)
        .bind_optional(4, project.parent)
        .bind(5, project.name)
        .bind_int(6, 1)
        .bind_optional(7, project.workspace);
    QIV_TRY(st.run());
    // A false WHERE inserts no row and is still a successful run, so the count of changes is what
    // tells a write from a refusal.
    if (conn.changes() > 0) return {};
    // Refused. A stored row that no longer reads is the more pressing fault.
    auto stored = QIV_TRY(conn.prepare("SELECT json FROM projects WHERE id=?1"));
    stored.bind(1, project.id);
    // Run for its error alone: a stored row that reads, or no stored row, goes on to the name
    // conflict.
    QIV_TRY(read_one<Project>(stored, detail::read_project));
    return std::unexpected(store_error(StoreErrorKind::ProjectNameConflict));
  });
}

std::expected<std::vector<Project>, StoreError> store_project_list(Store& store) {
  return store.with_connection([&](Connection& conn) -> std::expected<std::vector<Project>, StoreError> {
    // The order goes through time_order_sql and not the bare column: as plain text "05:06:05.25Z"
    // sorts before "05:06:05Z", because "." is below "Z", though it is the later time.
    static const std::string sql = "SELECT json FROM projects ORDER BY " + time_order_sql("created_at") + " DESC";
    auto st = QIV_TRY(conn.prepare(sql));
    return read_all<Project>(st, detail::read_project);
  });
}

// Takes the front of the newest-first list. Every match is decoded on the way, so an older match
// that does not read fails the find even when the newest one is sound.
std::expected<std::optional<Project>, StoreError> store_project_find(Store& store, std::string_view text) {
  auto projects = QIV_TRY(store_projects_named(store, text));
  if (projects.empty()) return std::nullopt;
  return std::optional<Project>(std::move(projects.front()));
}

std::expected<std::vector<Project>, StoreError> store_projects_named(Store& store, std::string_view text) {
  // Ids that begin with `text` lie from it up to the first text past every
  // one of them: `text` with its last byte below 0xFF raised by one (and
  // what followed it dropped). None such: they run to the end.
  std::string past(text);
  while (!past.empty() && static_cast<unsigned char>(past.back()) == 0xFF) past.pop_back();
  // "0aa" becomes "0ab", so the range takes in "0aa1-old" and stops before "0ab". The unsigned
  // casts keep bytes of 0x80 and up from counting as negative where char is signed.
  if (!past.empty()) past.back() = static_cast<char>(static_cast<unsigned char>(past.back()) + 1);
  return store.with_connection([&](Connection& conn) -> std::expected<std::vector<Project>, StoreError> {
    // The JSON test stands before the name term, so a row that is not JSON can be selected by its
    // id alone; it then fails the list when it is decoded.
    auto sql = [](const char* ids) {
      return std::string("SELECT json FROM projects WHERE (") + kProjectRowIsJson + " AND " + kProjectNameTerm +
             "=?1) OR (" + ids + ") ORDER BY " + time_order_sql("created_at") + " DESC";
    };
    static const std::string below = sql("id>=?1 AND id<?2"), to_end = sql("id>=?1");
    // `past` is empty for the empty text and for one made wholly of 0xFF bytes. Only the bounded
    // statement has a second parameter, which is why its bind below is conditional too.
    auto st = QIV_TRY(conn.prepare(past.empty() ? to_end : below));
    st.bind(1, text);
    if (!past.empty()) st.bind(2, past);
    return read_all<Project>(st, detail::read_project);
  });
}

// ---- Artifacts ----

std::expected<std::optional<Artifact>, StoreError> store_artifact_get(Store& store, std::string_view project_id,
                                                                      std::string_view artifact_id) {
  return store.with_connection([&](Connection& conn) -> std::expected<std::optional<Artifact>, StoreError> {
    auto st = QIV_TRY(conn.prepare("SELECT json FROM artifacts WHERE project_id=?1 AND id=?2"));
    st.bind(1, project_id).bind(2, artifact_id);
    return read_one<Artifact>(st, detail::read_artifact);
  });
}

std::expected<void, StoreError> store_artifact_put(Store& store, std::string_view project_id,
                                                   const Artifact& artifact) {
  // Built by the helper the header shares with the transaction's writer, so the kind and time
  // columns come out alike on both ways in.
  const auto row = QIV_TRY(detail::artifact_row(artifact));
  return store.with_connection([&](Connection& conn) -> std::expected<void, StoreError> {
    auto st =
        QIV_TRY(conn.prepare("INSERT OR REPLACE INTO artifacts(project_id, id, kind, name, created_at, json) "
                             "VALUES(?1, ?2, ?3, ?4, ?5, ?6)"));
    st.bind(1, project_id)
        .bind(2, artifact.id)
        .bind(3, row.kind)
        .bind(4, artifact.name)
        .bind(5, row.created_at)
        .bind(6, row.json);
    return st.run();
  });
}

std::expected<std::vector<Artifact>, StoreError> store_artifact_list(Store& store, std::string_view project_id) {
  return store.with_connection([&](Connection& conn) -> std::expected<std::vector<Artifact>, StoreError> {
    static const std::string sql =
        "SELECT json FROM artifacts WHERE project_id=?1 ORDER BY " + time_order_sql("created_at") + " DESC";
    auto st = QIV_TRY(conn.prepare(sql));
    st.bind(1, project_id);
    return read_all<Artifact>(st, detail::read_artifact);
  });
}

std::expected<ArtifactsNewest, StoreError> store_artifacts_newest(Store& store, std::string_view project_id,
                                                                std::uint64_t limit) {
  // Count and list run within one with_connection call, so they share one hold of the store's
  // lock. The count decodes nothing: it takes in rows beyond the limit and rows that would not
  // read.
  return store.with_connection([&](Connection& conn) -> std::expected<ArtifactsNewest, StoreError> {
    ArtifactsNewest out;
    auto counted = QIV_TRY(conn.prepare("SELECT COUNT(*) FROM artifacts WHERE project_id=?1"));
    counted.bind(1, project_id);
    // COUNT(*) without grouping gives a row even for a project without artifacts, so the step's
    // answer needs no check. The reset below is needed because the statement still stands on that
    // row.
    QIV_TRY(counted.step());
    out.total = static_cast<std::uint64_t>(counted.int64(0));
    counted.reset();
    static const std::string sql =
        "SELECT json FROM artifacts WHERE project_id=?1 ORDER BY " + time_order_sql("created_at") + " DESC LIMIT ?2";
    auto st = QIV_TRY(conn.prepare(sql));
    st.bind(1, project_id).bind_unsigned(2, limit);
    out.newest = QIV_TRY(read_all<Artifact>(st, detail::read_artifact));
    return out;
  });
}

std::expected<std::optional<Artifact>, StoreError> store_artifact_find(Store& store, std::string_view project_id,
                                                                       std::string_view key) {
  return store.with_connection([&](Connection& conn) -> std::expected<std::optional<Artifact>, StoreError> {
    // substr/length compare the beginning as text, so `%` or `_` in the key
    // match only themselves.
    static const std::string sql =
        "SELECT json FROM artifacts WHERE project_id=?1 AND (id=?2 OR substr(id,1,length(?2))=?2 OR "
        "json_extract(json,'$.name')=?2) ORDER BY " + time_order_sql("created_at") + " DESC LIMIT 1";
    // For the empty key, substr(id,1,0) is empty and equals it, so each artifact of the project
    // matches and the newest is returned.
    auto st = QIV_TRY(conn.prepare(sql));
    st.bind(1, project_id).bind(2, key);
    return read_one<Artifact>(st, detail::read_artifact);
  });
}

// ---- Checkpoints ----

std::expected<void, StoreError> store_put_checkpoint(Store& store, std::string_view project_id,
                                                     const Json& checkpoint) {
  const std::string json = QIV_TRY(encode_json_text(checkpoint));
  return store.with_connection([&](Connection& conn) -> std::expected<void, StoreError> {
    // The conflict on project_id turns a second put into an update of the same row. The time comes
    // from store_time_text at the put, since a checkpoint is free JSON and no time is read from
    // it.
    auto st = QIV_TRY(conn.prepare(
        "INSERT INTO checkpoints(project_id, updated_at, json) VALUES(?1, ?2, ?3)\n"
        "             ON CONFLICT(project_id) DO UPDATE SET updated_at=excluded.updated_at,json=excluded.json"));
    st.bind(1, project_id).bind(2, store_time_text()).bind(3, json);
    return st.run();
  });
}

}  // namespace qiv::store
