/*
 * Reads a publication row back and checks it against the live rows before any of it is returned.
 * Control runs from the public read, which checks the id lengths and sees that a transaction is
 * open, into one long routine that goes through the publication, the invocation, the outputs and
 * the records in that order. Each stage relies on the one before: the parsed invocation gives the
 * expected output ids, and the scope decides whether records are looked up. A running byte total
 * is carried from the first texts through the output rows.
 */
#include "qiv/store/publications.hpp"

#include <set>
#include <utility>

#include "qiv/store/json_text.hpp"
#include "qiv/store/limits.hpp"
#include "qiv/store/outside_strings.hpp"

namespace qiv::store {
namespace {

StoreError conflict() { return store_error(StoreErrorKind::ImmutableConflict); }
StoreError publication_too_large() { return store_error(StoreErrorKind::RecordTooLarge); }

// Counts bytes, with both ends included: within(kind, 1, 256) refuses an empty kind and one of 257
// bytes.
bool within(std::string_view text, std::size_t low, std::size_t high) {
  return text.size() >= low && text.size() <= high;
}

// The type is tested before get, so a number or a list comes back as a Json error; `what` serves
// only to name the element in that message.
std::expected<std::string, StoreError> text_of(const Json& value, std::string_view what) {
  if (!value.is_string()) return std::unexpected(json_error("invalid type: expected a text for " + std::string(what)));
  return value.get<std::string>();
}

// Reads one capped text column; NULL (over the cap) is RecordTooLarge.
std::expected<std::optional<std::string>, StoreError> capped_text(Statement& st) {
  // No row is an empty optional, not an error, because the two callers differ: a missing
  // publication is an ordinary empty answer, a missing invocation a failure.
  if (!QIV_TRY(st.step())) return std::nullopt;
  if (st.is_null(0)) {
    st.reset();
    return std::unexpected(publication_too_large());
  }
  // SQLite's column text lasts only until the statement is stepped or reset, so it is copied into
  // a string before the reset.
  std::optional<std::string> text(std::string(st.text(0)));
  st.reset();
  return text;
}

std::expected<std::optional<PublishedInvocation>, StoreError> read_in_transaction(Connection& conn,
                                                                                  std::string_view project_id,
                                                                                  std::string_view invocation_id) {
  // The CASE measures the text inside SQLite and gives NULL past 1048576 bytes, so an oversized
  // text is refused without being copied out or parsed.
  auto pub = QIV_TRY(conn.prepare(
      "SELECT CASE WHEN octet_length(json)<=1048576 THEN json ELSE NULL END FROM invocation_publications "
      "WHERE project_id=?1 AND invocation_id=?2"));
  pub.bind(1, project_id).bind(2, invocation_id);
  const auto publication_text = QIV_TRY(capped_text(pub));
  if (!publication_text) return std::nullopt;

  const PublicationText publication = QIV_TRY(invocation_publication_read(*publication_text));
  if (!within(publication.scope, 1, 256) || publication.records.empty() || publication.records.size() > kMaxRecords) {
    return std::unexpected(conflict());
  }
  // Worked out once for the whole read: it decides below whether the records are looked up and
  // whether they and the scope are returned.
  const bool related = QIV_TRY(store_project_tree_root_is(conn, project_id, publication.scope));

  // The status filter makes a call that is not 'ok' look the same as a missing one; both end in
  // the no-row error below.
  auto inv = QIV_TRY(conn.prepare(
      "SELECT CASE WHEN octet_length(json)<=131072 THEN json ELSE NULL END FROM invocations "
      "WHERE project_id=?1 AND id=?2 AND status='ok'"));
  inv.bind(1, project_id).bind(2, invocation_id);
  auto invocation_text = QIV_TRY(capped_text(inv));
  if (!invocation_text) return std::unexpected(sqlite_error("query returned no rows"));
  // A call whose long strings its row keeps in the blob store is its whole
  // text, as the row held it before: compared, capped and read whole.
  if (auto whole = QIV_TRY(outside_strings_read_text(blob_folder(conn), *invocation_text))) {
    // The query's cap measured only what the row itself holds, which can be short while the whole
    // text is long, so the size is tested again here.
    if (whole->size() > kPartCap) return std::unexpected(publication_too_large());
    invocation_text = std::move(whole);
  }
  // Bytes are compared, not Json values, so one added space is a conflict. This has to follow the
  // replacement above, since the publication holds the whole text.
  if (*invocation_text != publication.invocation) return std::unexpected(conflict());
  // The publication text already contains the invocation and output texts, so these count twice. A
  // publication of 1,000,000 bytes with an invocation of 100,000 gives 1,100,000, over the cap of
  // 1,048,576 though each part is under its own.
  std::size_t total = publication_text->size() + invocation_text->size();
  if (total > kPublicationCap) return std::unexpected(publication_too_large());

  auto invocation = Invocation::read_json(*invocation_text);
  if (!invocation) return std::unexpected(json_error(invocation.error().message));
  // The query matched the row's columns; this matches the id and status inside the Json, which
  // could differ from them. It also bounds `produced` before the loop below indexes it.
  if (invocation->id != invocation_id || invocation->status != InvocationStatus::ok ||
      invocation->produced.empty() || invocation->produced.size() > kMaxProduced) {
    return std::unexpected(conflict());
  }

  PublishedInvocation result;
  auto outputs = QIV_TRY(conn.prepare(
      "SELECT ordinal, CASE WHEN octet_length(json)<=131072 THEN json ELSE NULL END FROM invocation_outputs "
      "WHERE project_id=?1 AND invocation_id=?2 ORDER BY ordinal LIMIT 65"));
  outputs.bind(1, project_id).bind(2, invocation_id);
  // A lambda, so that each early return in the loop passes through the one place below that resets
  // the statement.
  auto output_rows = [&]() -> std::expected<void, StoreError> {
    while (QIV_TRY(outputs.step())) {
      // The number of artifacts accepted so far is also the next expected ordinal. With ordinals 0
      // and 2, the second row has n = 1 and 2 != 1, so a gap is a conflict; this needs the query's
      // ORDER BY.
      const std::size_t n = result.artifacts.size();
      const std::int64_t ordinal = outputs.int64(0);
      if (ordinal < 0 || static_cast<std::uint64_t>(ordinal) != n || n >= invocation->produced.size()) {
        return std::unexpected(conflict());
      }
      if (outputs.is_null(1)) return std::unexpected(publication_too_large());
      // A view into the current row: it is compared, counted and parsed before the next step.
      const std::string_view text = outputs.text(1);
      if (n >= publication.outputs.size() || text != publication.outputs[n]) return std::unexpected(conflict());
      total += text.size();
      if (total > kPublicationCap) return std::unexpected(publication_too_large());
      auto artifact = Artifact::read_json(text);
      if (!artifact) return std::unexpected(json_error(artifact.error().message));
      // get_if gives null for any other kind of provenance, so the pointer is tested before its
      // invocation is read. The id must also stand at the same position in `produced`.
      const auto* produced = std::get_if<provenance::Produced>(&artifact->provenance);
      if (artifact->id != invocation->produced[n] || !produced || produced->invocation != invocation_id) {
        return std::unexpected(conflict());
      }
      result.artifacts.push_back(std::move(*artifact));
    }
    return {};
  };
  if (auto read = output_rows(); !read) {
    outputs.reset();
    return std::unexpected(std::move(read).error());
  }
  // The loop refuses surplus rows but cannot see absent ones: with two ids produced and only
  // ordinal 0 stored, it ends normally and 1 != 2 is caught here.
  if (result.artifacts.size() != invocation->produced.size() ||
      result.artifacts.size() != publication.outputs.size()) {
    return std::unexpected(conflict());
  }

  // The key leaves out the text, so one kind and id listed with two different texts is still a
  // duplicate, while the same id under two kinds is allowed.
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& [kind, id, text] : publication.records) {
    if (!within(kind, 1, 256) || !within(id, 1, 256) || text.size() > kPartCap) return std::unexpected(conflict());
    if (!seen.emplace(kind, id).second) return std::unexpected(conflict());
    // Placed after the shape checks, so the records of an unrelated scope still pass through
    // those, then skip both the lookup and the result.
    if (!related) continue;
    // The text is part of the match, so a record that was changed and one that is gone give the
    // same answer: not found, hence a conflict.
    auto exists = QIV_TRY(
        conn.prepare("SELECT EXISTS(SELECT 1 FROM records WHERE kind=?1 AND id=?2 AND scope=?3 AND json=?4)"));
    exists.bind(1, kind).bind(2, id).bind(3, publication.scope).bind(4, text);
    const bool found = QIV_TRY(exists.step()) && exists.int64(0) != 0;
    exists.reset();
    if (!found) return std::unexpected(conflict());
    result.records.push_back(PublishedRecord{kind, id, QIV_TRY(decode_json_text(text))});
  }
  // Left unset for an unrelated scope, which lets a caller tell "records not looked up" from a
  // list that was matched with the store.
  if (related) result.scope = publication.scope;
  result.invocation = std::move(*invocation);
  return std::optional<PublishedInvocation>(std::move(result));
}

}  // namespace

std::expected<PublicationText, StoreError> invocation_publication_read(std::string_view text) {
  const Json value = QIV_TRY(decode_json_text(text));
  if (!value.is_array()) return std::unexpected(json_error("invalid type: expected a publication array"));
  // The length is settled before value[0] to value[3] are indexed. An object with the keys "0" to
  // "3" has already failed the array test.
  if (value.size() != 4) {
    return std::unexpected(json_error("invalid length " + std::to_string(value.size()) + ", expected 4 elements"));
  }
  PublicationText out;
  out.scope = QIV_TRY(text_of(value[0], "the scope"));
  out.invocation = QIV_TRY(text_of(value[1], "the invocation"));
  if (!value[2].is_array()) return std::unexpected(json_error("invalid type: expected a list of output texts"));
  for (const Json& output : value[2]) out.outputs.push_back(QIV_TRY(text_of(output, "an output")));
  if (!value[3].is_array()) return std::unexpected(json_error("invalid type: expected a list of records"));
  for (const Json& record : value[3]) {
    if (!record.is_array() || record.size() != 3) {
      return std::unexpected(json_error("invalid type: expected a record of three texts"));
    }
    out.records.push_back({QIV_TRY(text_of(record[0], "a record kind")), QIV_TRY(text_of(record[1], "a record id")),
                           QIV_TRY(text_of(record[2], "a record text"))});
  }
  return out;
}

std::expected<std::optional<PublishedInvocation>, StoreError> store_published_invocation_read(
    Store& store, std::string_view project_id, std::string_view invocation_id) {
  // An id outside its range is a conflict, not an empty answer, and is refused before the database
  // is touched: a project id of 128 bytes passes, one of 129 does not.
  if (!within(project_id, 1, 128) || !within(invocation_id, 1, 96)) return std::unexpected(conflict());
  return store.with_connection(
      [&](Connection& conn) -> std::expected<std::optional<PublishedInvocation>, StoreError> {
        // Inside a commit group's open transaction the read is one already.
        const bool own = !conn.in_transaction();
        // One transaction around all the queries gives them the same snapshot, so a write between
        // two of them cannot make the parts appear to disagree. DEFERRED takes no lock until the
        // first read.
        if (own) QIV_TRY(conn.exec("BEGIN DEFERRED"));
        auto result = read_in_transaction(conn, project_id, invocation_id);
        if (own && result && *result) {
          if (auto committed = conn.exec("COMMIT"); !committed) result = std::unexpected(std::move(committed).error());
        }
        conn.rollback_if_open();
        return result;
      });
}

}  // namespace qiv::store
