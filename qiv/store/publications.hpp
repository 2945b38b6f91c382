// Published invocations: a fixed, self-checking account of a call's result
// kept beside its invocation row, read back by the action engine's guarded
// approval route. Nothing in the store writes publications; a writer must
// produce rows that pass the checks below.
//
// A publication row (project, invocation) holds the JSON array
//   [scope, invocation text, [output text, ...], [[kind, id, record text], ...]]
// where the invocation text equals the invocation row's `json` byte for byte,
// the outputs equal the `invocation_outputs` rows (ordinals 0, 1, ... in
// `produced` order) byte for byte, and each record exists unchanged in the
// `records` table under the scope.
//
//   auto found = QIV_TRY(store_published_invocation_read(store, project, call_id));
//   if (found) use(found->invocation, found->artifacts, found->records);
//
// The read runs in one read transaction. Any disagreement between the parts
// or with the live rows is ImmutableConflict; a part over its cap
// RecordTooLarge (publication 1 MiB, invocation and each output 128 KiB, all
// texts together 1 MiB); an invocation row that is missing or not `ok` the
// database's no-row error (Sqlite); text that does not parse Json. The
// records (and the scope) come back only when the scope is the project asked
// for or the top project of its tree; for any other scope they are checked
// for shape only, never looked up.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/records/artifact.hpp"
#include "qiv/core/records/invocation.hpp"
#include "qiv/store/error.hpp"
#include "qiv/store/store.hpp"

namespace qiv::store {

// The four parts of a publication text.
struct PublicationText {
  std::string scope;
  std::string invocation;
  std::vector<std::string> outputs;
  std::vector<std::array<std::string, 3>> records;  // kind, id, record text
};

// Reads the form only (an array of exactly four elements of the types above,
// triples of exactly three texts); the checks of content belong to the read
// below. Failures carry the reader's text as Json.
[[nodiscard]] std::expected<PublicationText, StoreError> invocation_publication_read(std::string_view text);

struct PublishedRecord {
  std::string kind;
  std::string id;
  Json value;
};

struct PublishedInvocation {
  Invocation invocation;
  std::vector<Artifact> artifacts;  // in ordinal order
  std::optional<std::string> scope;  // with the records, only for a related scope
  std::vector<PublishedRecord> records;
};

[[nodiscard]] std::expected<std::optional<PublishedInvocation>, StoreError> store_published_invocation_read(
    Store& store, std::string_view project_id, std::string_view invocation_id);

}  // namespace qiv::store
