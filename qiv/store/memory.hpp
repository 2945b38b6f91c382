// Project memory: the few reviewed corrections a project keeps for its
// agents, each a row of the `records` table of kind "project_memory" scoped
// by the project, moved through its life cycle by the store itself.
//
//   auto m = QIV_TRY(store_memory_propose(store, project, "Build", "use make -j4",
//                                         memory_source::Agent{call_id}, std::nullopt));  // pending
//   QIV_TRY(store_memory_review(store, project, m.id, MemoryReview::accept, chat_id));     // active
//   auto live = QIV_TRY(store_memory_list(store, project));
//
// Rules the store keeps:
//   - a topic is one line of 1 to 128 bytes without "|", a correction 1 to
//     2,000 bytes, both stored trimmed of white space;
//   - a project has at most 512 live (pending or active) memories;
//   - at most one active memory per topic, topics compared with ASCII letters
//     in either case; a new memory for a topic that has one must name it as
//     the memory it replaces, which then becomes superseded by it;
//   - a person's memory is active at once; an agent's waits for a person's
//     review; a person proposing exactly what is pending accepts it;
//   - the proposing chat or call, and the reviewing chat, belong to the
//     project.
// Every refusal is StoreError Memory with its text ("memory: this topic
// already has a memory; replace it explicitly"). A proposal or review runs as
// one guarded transaction and leaves no trace when it fails.
//
// The list gives the live memories in row order, which every write moves to
// the end: oldest change first. A row's updated_at column holds the memory's
// time as "2025-03-04 5:06:07.25 +00:00:00" (this form only here).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/records/project_memory.hpp"
#include "qiv/store/error.hpp"
#include "qiv/store/limits.hpp"
#include "qiv/store/store.hpp"

namespace qiv::store {

enum class MemoryReview { accept, reject, forget };

[[nodiscard]] std::expected<std::vector<ProjectMemory>, StoreError> store_memory_list(Store& store,
                                                                                      std::string_view project_id);
// "memory not found in this project" for a memory of another project.
[[nodiscard]] std::expected<ProjectMemory, StoreError> store_memory_get(Store& store, std::string_view project_id,
                                                                        std::string_view memory_id);
// The new memory, or the identical live one it matched.
[[nodiscard]] std::expected<ProjectMemory, StoreError> store_memory_propose(
    Store& store, std::string_view project_id, std::string_view topic, std::string_view correction,
    const MemorySource& source, const std::optional<std::string>& replaces);
// The memory after the action (unchanged when it already stood so).
[[nodiscard]] std::expected<ProjectMemory, StoreError> store_memory_review(Store& store, std::string_view project_id,
                                                                           std::string_view memory_id,
                                                                           MemoryReview action,
                                                                           std::string_view reviewer_session);

// The updated_at column's form of a time (in UTC).
std::string memory_row_time_text(const Timestamp& time);

}  // namespace qiv::store
