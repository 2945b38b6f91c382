// The work item: one piece of work on a project's board. Kind "orch_work",
// stored under its id.
//
// Written (keys in this order):
//   id, project, board, title, note, state, owner, blocked, tasks,
//   conversation (left out when none), archived_by (left out when empty),
//   run (left out when none), rank (always a float: 3.0), log, by,
//   created_ms, updated_ms, done_ms
// with owner, blocked and done_ms as null when none: 15 to 18 keys. Read from
// an object (id, project, title and created_ms required; null accepted for
// owner, blocked, conversation, run and done_ms) or an array of 16 to 18
// elements. A rank that is not finite cannot be written: writing fails
// rather than store a null that no reader would take back.
//
// The log keeps the newest 30 steps; work_item_log_append is the one way
// steps are added.
//
//   WorkItem item = WorkItem::make(project, board.id, "chat", "Draft the notes");
//   work_item_log_append(item, "chat", "started it");
//   auto value = item.write_json();   // expected<Json, WriteError>
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"
#include "qiv/orchestrate/records/board.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/store/guarded_txn.hpp"

namespace qiv::orchestrate {

inline constexpr std::string_view kWorkItemKind = "orch_work";

inline constexpr std::size_t kWorkTitleChars = 200;
inline constexpr std::size_t kWorkLogEntries = 30;
inline constexpr std::size_t kWorkLogTextChars = 300;
inline constexpr std::size_t kWorkViewNoteChars = 300;

enum class WorkState { todo, doing, done };

struct WorkItem {
  std::string id;
  std::string project;
  std::string board;
  std::string title;
  std::string note;
  WorkState state = WorkState::todo;
  std::optional<std::string> owner;    // an agent's name, or "user" for the person
  std::optional<std::string> blocked;  // what blocks it, in words
  std::vector<std::string> tasks;
  std::optional<std::string> conversation;
  std::vector<std::string> archived_by;  // persons who archived it from their own list
  std::optional<std::string> run;        // the automation run tied to it
  double rank = 0;                       // its place among its board's items, lower first
  std::vector<WorkStep> log;             // oldest first
  std::string by;
  std::uint64_t created_ms = 0;
  std::uint64_t updated_ms = 0;
  std::optional<std::uint64_t> done_ms;

  // A new item, not stored: id "w-" and 8 characters of a new random UUID,
  // the title trimmed and cut to 200 characters, state todo, rank 0, created
  // and updated now, and one log step "added it" by `by`.
  static WorkItem make(std::string project, std::string board, std::string by, std::string_view title);

  // What an agent is shown of the item, keys in this order: item, title,
  // state, owner (only when it has one), blocked (likewise), note (only when
  // not empty: trimmed and cut to 300 characters and "…").
  Json tool_view() const;

  // Fails only on a rank that is not finite.
  [[nodiscard]] std::expected<Json, rec::WriteError> write_json() const;
  [[nodiscard]] static std::expected<WorkItem, rec::ReadError> from_value(const Json& value);
};

// Appends a step: `text` trimmed and cut to 300 characters, `by` as given,
// stamped now; keeps the newest 30 steps and sets updated_ms to now.
void work_item_log_append(WorkItem& item, std::string_view by, std::string_view text);

// A new item, drawn by `draw` (WorkItem::make) again while a stored record
// holds its id (unused_record, stored_record.hpp); after 16 draws, "no free
// work item id".
[[nodiscard]] std::expected<WorkItem, OrchError> unused_work_item(store::StoreTxn& tx,
                                                                const std::function<WorkItem()>& draw);

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::EnumForm<qiv::orchestrate::WorkState> {
  static constexpr std::string_view names[] = {"todo", "doing", "done"};
};

template <>
struct qiv::rec::Form<qiv::orchestrate::WorkItem> {
  using T = qiv::orchestrate::WorkItem;
  static constexpr std::string_view name = "WorkItem";
  static constexpr auto fields = Table{required("id", &T::id),
                                       required("project", &T::project),
                                       defaulted("board", &T::board, always),
                                       required("title", &T::title),
                                       defaulted("note", &T::note, always),
                                       defaulted("state", &T::state, always),
                                       defaulted("owner", &T::owner, always),
                                       defaulted("blocked", &T::blocked, always),
                                       defaulted("tasks", &T::tasks, always),
                                       defaulted("conversation", &T::conversation, omit_none),
                                       defaulted("archived_by", &T::archived_by, omit_empty),
                                       defaulted("run", &T::run, omit_none),
                                       defaulted("rank", &T::rank, always),
                                       defaulted("log", &T::log, always),
                                       defaulted("by", &T::by, always),
                                       required("created_ms", &T::created_ms),
                                       defaulted("updated_ms", &T::updated_ms, always),
                                       defaulted("done_ms", &T::done_ms, always)};
};

// Compiled once, in work_item.cpp.
QIV_RECORD_OUT_OF_LINE_CAN_FAIL(qiv::orchestrate::WorkItem);
