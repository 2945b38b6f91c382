// Adding and changing work items, and the item setters every change of an
// item goes through. Texts are trimmed and cut by characters (title 200,
// note 4,000, blocked 300, a log step 300; a cut text ends with "…").
//
//   work_item_rank          the rank that places an item in its column: just
//                           above `before` when that names a peer (the mean of
//                           its neighbours' ranks, or the first rank - 1),
//                           else last (the last rank + 1, or 0 alone).
//   work_item_set_state     moves the item to a column and logs
//                           "moved it to <label>"; done stamps done_ms and
//                           clears blocked, leaving done clears done_ms.
//   work_item_set_owner     sets or clears the owner and logs "took it",
//                           "gave it to the person", "gave it to <agent>" or
//                           "left it unassigned".
//   work_item_set_blocked   sets ("blocked: <reason>") or clears
//                           ("unblocked") the blocking reason.
//   work_item_apply_change  the title, note, owner and blocked parts of a
//                           change; refuses a blank title, an owner that is
//                           no living agent, and a new owner while a task of
//                           the item is still open.
//
//   add_work_item / change_work_item   the whole operations, each one
//   transaction of board_change_tx; `by` is "user" for the person and "chat"
//   for an agent's board tools. A refusal leaves the store, memory and the
//   event log as they were.
//
//   auto item = QIV_TRY(add_work_item(orch, "user", "Write the plan", WorkChange{.state = WorkState::doing}));
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/work_item.hpp"
#include "qiv/orchestrate/work/boards.hpp"

namespace qiv::orchestrate {

class Orchestrator;

inline constexpr std::size_t kWorkNoteChars = 4000;
inline constexpr std::size_t kWorkBlockedChars = 300;

// A change of one work item; an absent part leaves that part unchanged.
//
// Read from a person's input as a record form (below): every member
// optional, null the same as absent, unknown members skipped, or an array of
// at most seven values in the order title, note, state, owner, blocked,
// before, board. Its state is a name or {"doing": null}.
struct WorkChange {
  std::optional<std::string> title = {};
  std::optional<std::string> note = {};
  std::optional<std::string> owner = {};    // empty unassigns; "you", "user", "person" mean the person
  std::optional<std::string> blocked = {};  // empty unblocks
  std::optional<std::string> before = {};   // the id of an item to place this one just above
  std::optional<std::string> board = {};    // the id of the board to move the item to
  std::optional<WorkState> state = {};

  [[nodiscard]] static std::expected<WorkChange, rec::ReadError> from_value(const Json& value);
};


// "To do", "In progress", "Done".
std::string_view work_state_label(WorkState state);

// A column as a person or an agent writes it: trimmed, lower-cased, "-" and
// "_" read as blanks; then "todo" or "to do", "doing", "progress" or
// "in progress", "done". None for any other text.
std::optional<WorkState> work_state_parse(std::string_view text);

// `items` are those of the placed item's board (others are passed over).
double work_item_rank(const std::vector<const WorkItem*>& items, const WorkItem& placed,
                      const std::optional<std::string>& before);

void work_item_set_state(WorkItem& item, std::string_view by, WorkState state);
void work_item_set_owner(WorkItem& item, std::string_view by, std::optional<std::string> owner);
void work_item_set_blocked(WorkItem& item, std::string_view by, std::string_view reason);

// Only title, note, owner and blocked of `change` are applied. On a refusal
// the item may be part changed: the caller drops the whole change.
[[nodiscard]] std::expected<void, OrchError> work_item_apply_change(const BoardState& state, WorkItem& item,
                                                                    std::string_view by, const WorkChange& change);

// The change's own title is ignored: `title` is the item's.
[[nodiscard]] std::expected<WorkItem, OrchError> add_work_item(Orchestrator& orch, std::string_view by,
                                                               std::string_view title, const WorkChange& change);

[[nodiscard]] std::expected<WorkItem, OrchError> change_work_item(Orchestrator& orch, std::string_view by,
                                                                  std::string_view id, const WorkChange& change);

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::Form<qiv::orchestrate::WorkChange> {
  using T = qiv::orchestrate::WorkChange;
  static constexpr std::string_view name = "WorkChange";
  static constexpr auto fields =
      Table{defaulted("title", &T::title, always),     defaulted("note", &T::note, always),
            defaulted("state", &T::state, always),     defaulted("owner", &T::owner, always),
            defaulted("blocked", &T::blocked, always), defaulted("before", &T::before, always),
            defaulted("board", &T::board, always)};
};
