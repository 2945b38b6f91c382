// Recorded calls (invocations): one row per call of an action in a project,
// written when the call starts and changed as it runs and ends. Each
// operation is one self-contained call under the store's lock.
//
//   QIV_TRY(store_invocation_insert(store, project, call));       // the first write
//   auto next = call; next.status = qiv::InvocationStatus::ok; ...
//   bool moved = QIV_TRY(store_invocation_transition(store, project, call, next));
//
// A row keeps the call's JSON text beside its `action`, its status name
// (pending_approval, running, ok, failed, denied), its `created_at` as the
// store's time text and `output_len`, the bytes of its `output` as compact
// JSON (null counts 4), which project statistics sum without parsing.
//
// Changes that must not overwrite a change made elsewhere go through
// store_invocation_transition (compare-and-swap: it writes only while the
// stored call still equals the one the caller read, as JSON values, so key
// order and spacing of the stored text do not matter) and
// store_invocation_update (the start-up recovery's marking of calls that a
// stopped process left running: it writes only while the row is still
// running with exactly the text that was read). Both leave a row that moved
// on untouched and report false. A transition changes the row's status,
// JSON and output length; its `action` and `created_at` columns keep the
// values of the first write.
//
// Listings decode every row or fail whole with Json.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/records/invocation.hpp"
#include "qiv/store/error.hpp"
#include "qiv/store/sqlite.hpp"
#include "qiv/store/store.hpp"

namespace qiv::store {

// Writes a new call; a (project, id) already stored fails with the
// database's constraint error (Sqlite) and the first row stays.
[[nodiscard]] std::expected<void, StoreError> store_invocation_insert(Store& store, std::string_view project_id,
                                                        const Invocation& call);

// Writes the call, replacing the row of the same project and id.
[[nodiscard]] std::expected<void, StoreError> store_invocation_put(Store& store, std::string_view project_id,
                                                     const Invocation& call);

[[nodiscard]] std::expected<std::optional<Invocation>, StoreError> store_invocation_get(Store& store, std::string_view project_id,
                                                                          std::string_view id);

// The project's oldest call whose id begins with `prefix` (compared as
// text, case and all); none for an empty prefix or when none does.
[[nodiscard]] std::expected<std::optional<Invocation>, StoreError> store_invocation_find_prefix(
    Store& store, std::string_view project_id, std::string_view prefix);

// The project's calls, oldest first.
[[nodiscard]] std::expected<std::vector<Invocation>, StoreError> store_invocation_list(Store& store, std::string_view project_id);

// The project's calls whose `work` is exactly `work`, oldest first.
[[nodiscard]] std::expected<std::vector<Invocation>, StoreError> store_invocations_by_json_field(Store& store,
                                                                                   std::string_view project_id,
                                                                                   std::string_view work);

// At most `limit` of the project's calls whose `work` begins with
// `work_prefix` (a call without `work` never matches) and which produced at
// least one artifact, newest first.
[[nodiscard]] std::expected<std::vector<Invocation>, StoreError> store_invocations_with_products(Store& store,
                                                                                   std::string_view project_id,
                                                                                   std::string_view work_prefix,
                                                                                   std::uint64_t limit);

// Writes `next` when the stored call equals `expected`: true when written,
// false when the call is not stored or differs. `next` must keep the id
// ("an invocation transition cannot change identity", InvalidInput, and
// nothing is read). A failure rolls back and leaves the row as it was.
[[nodiscard]] std::expected<bool, StoreError> store_invocation_transition(Store& store, std::string_view project_id,
                                                            const Invocation& expected, const Invocation& next);

// A call found running, as the start-up recovery reads it: the call, its
// project, and its row's JSON text exactly as stored.
struct RunningInvocation {
  Invocation invocation;
  std::string project_id;
  std::string json;
};

// Every running call of every project (in the database's order). A row
// whose text names another id than its row fails the whole read
// ("invocation identity mismatch", InvalidData).
[[nodiscard]] std::expected<std::vector<RunningInvocation>, StoreError> store_running_invocations(Store& store);

// Marks a call left running failed with `message` (error, status failed,
// finished now): true when the row was still running with the text that was
// read and is now marked; false when it moved on meanwhile, or when the
// given call is not running (nothing is touched then).
[[nodiscard]] std::expected<bool, StoreError> store_invocation_update(Store& store, const RunningInvocation& running,
                                                        std::string_view message);

// Whether the call is stored under that project. Runs on a connection its
// caller already holds (inside a transaction).
[[nodiscard]] std::expected<bool, StoreError> store_invocation_exists(Connection& conn, std::string_view id,
                                                        std::string_view project_id);

namespace detail {

// What a call's row holds besides its project, id, action and created_at.
struct InvocationRow {
  std::string status;
  std::string json;
  std::int64_t output_len = 0;
};
// A long string of the call is kept in the store's blobs (outside_strings.hpp).
[[nodiscard]] std::expected<InvocationRow, StoreError> invocation_row(const Store& store, const Invocation& call);

// Reads column 0 of every remaining row as a call, its strings kept in the
// blob folder `objects` (blob_folder, outside_strings.hpp) read back.
[[nodiscard]] std::expected<std::vector<Invocation>, StoreError> read_invocation_rows(
    const std::filesystem::path& objects, Statement& st);

}  // namespace detail

}  // namespace qiv::store
