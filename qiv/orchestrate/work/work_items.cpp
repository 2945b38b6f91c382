/*
 * Adds items to boards and changes them, keeping each item's column position, its log and its
 * done, owner and blocked marks in step. add_work_item and change_work_item run inside one
 * board_change_tx: they edit an item outside the held state, store it, put it into that state and
 * queue an event. The work_item_set_ functions edit memory alone and log only a real change. Board
 * and state have to be settled before column_rank is asked, since together they name the column.
 */
#include "qiv/orchestrate/work/work_items.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "qiv/core/text.hpp"
#include "qiv/core/timestamp.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/submission.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/work/board_txn.hpp"
#include "qiv/orchestrate/work/general_state.hpp"
#include "qiv/orchestrate/work/work_reads.hpp"
#include "qiv/store/txn_ops.hpp"
#include "qiv/store/txn_windows.hpp"

namespace qiv::orchestrate {
namespace {

// Stands for the person both as an item's owner and as the one making a change. The names "you",
// "user" and "person" are all stored as this one value.
constexpr std::string_view kPerson = "user";
constexpr std::string_view kNeedsTitle = "an item needs a title";

// work_item_rank among the placed item's neighbours alone: the peer just
// above `before` (or the column's last, when `before` names no peer) read
// from the column's index, beside the column's items the change holds. The
// rank is the one the whole column would give.
std::expected<double, OrchError> column_rank(store::StoreTxn& tx, BoardState& state, const WorkItem& placed,
                                             const std::optional<std::string>& before) {
  // Rows of the index are read as WorkItem below, which holds only while the index covers the same
  // record kind.
  static_assert(kWorkItemKind == std::string_view(store::kWorkItemsByColumn.kind));
  // The index names a column by the state's written form, so the key is made by the same writer as
  // the record.
  const std::string column = rec::write_value(placed.state).get<std::string>();
  // Stays empty when `before` is absent, names the item itself, is unknown or stands in another
  // column. The walk then looks for the column's last item, matching the way work_item_rank falls
  // back to the end.
  std::optional<store::OrderedAt> below;
  if (before && *before != placed.id) {
    const auto peer = state.items.find(*before);
    if (peer != state.items.end() && peer->second.board == placed.board && peer->second.state == placed.state)
      below = store::OrderedAt{peer->second.rank, peer->second.id};
  }
  std::optional<WorkItem> next;
  std::optional<OrchError> failure;
  // The callback returns true to go on and false to stop. It passes over the placed item and those
  // the change holds, whose held copies are used instead, and stops at the first other one. With
  // stored ranks 1, 2 and 3 and `before` naming the third, it stops at 2 and the result is 2.5.
  QIV_TRY(orch_store(store::store_tx_records_ordered_walk(
      tx, store::kWorkItemsByColumn, placed.board, column, below, [&](const Json& value) {
        auto item = WorkItem::from_value(value);
        if (!item) {
          // The callback can only say stop, so the error is kept aside and returned once the walk
          // is over.
          failure = orch_json_error(item.error().message);
          return false;
        }
        if (item->id == placed.id || state.items.holds(item->id)) return true;
        next = std::move(*item);
        return false;
      })));
  if (failure) return std::unexpected(std::move(*failure));
  if (const auto& failed = state.items.failure()) return std::unexpected(*failed);
  std::vector<const WorkItem*> peers;
  if (next) peers.push_back(&*next);
  // Held items of other columns may be among these; work_item_rank filters them out.
  for (const auto& [id, item] : state.items.kept()) peers.push_back(&item);
  return work_item_rank(peers, placed, before);
}

// Whether the item's work still runs, as far as a person moving it between
// columns is concerned: an open task, a run that has not failed, or a General
// submission not yet finished.
std::expected<bool, OrchError> execution_going(store::StoreTxn& tx, const BoardState& state, const WorkItem& item) {
  for (const auto& id : item.tasks) {
    auto task = state.tasks.find(id);
    if (task != state.tasks.end() && is_unfinished(task->second.state)) return true;
  }
  if (item.run) {
    auto value = QIV_TRY(orch_store(store::store_tx_record_get_scoped(tx, kRunKind, *item.run)));
    // A run that is named but not stored is an error, not a sign that the work has ended.
    if (!value) return std::unexpected(orch_refusal("the automation execution is missing"));
    const Run run = QIV_TRY(orch_read(rec::read<Run>(*value)));
    if (run.phase != RunPhase::failed && run.phase != RunPhase::cancelled && run.phase != RunPhase::interrupted)
      return true;
  }
  for (const Submission& submission : QIV_TRY(work_submissions(tx, item.id))) {
    if (!std::holds_alternative<GeneralTarget>(submission.target)) continue;
    switch (QIV_TRY(general_work_result_record(tx, submission.receipt))) {
      case GeneralWorkState::pending:
      case GeneralWorkState::starting:
      case GeneralWorkState::running:
        return true;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

std::expected<WorkChange, rec::ReadError> WorkChange::from_value(const Json& value) {
  return rec::read<WorkChange>(value);
}

std::string_view work_state_label(WorkState state) {
  switch (state) {
    case WorkState::todo:
      return "To do";
    case WorkState::doing:
      return "In progress";
    case WorkState::done:
      return "Done";
  }
  return "To do";
}

// Case, outer whitespace, hyphens and underscores do not matter: " In_Progress " becomes "in
// progress" and gives doing. Any other word gives no state rather than a default.
std::optional<WorkState> work_state_parse(std::string_view text) {
  std::string word = to_lower_full(trim_unicode_whitespace(text));
  std::ranges::replace(word, '-', ' ');
  std::ranges::replace(word, '_', ' ');
  if (word == "todo" || word == "to do") return WorkState::todo;
  if (word == "doing" || word == "progress" || word == "in progress") return WorkState::doing;
  if (word == "done") return WorkState::done;
  return std::nullopt;
}

// Picks a number between the neighbours, so no other item has to be renumbered. With peers at 1
// and 2, going before the second gives 1.5, before the first gives 0, and to the end gives 3. An
// empty column gives 0, and a `before` that is not in the column means the end.
double work_item_rank(const std::vector<const WorkItem*>& items, const WorkItem& placed,
                      const std::optional<std::string>& before) {
  std::vector<const WorkItem*> peers;
  for (const WorkItem* item : items)
    if (item->id != placed.id && item->board == placed.board && item->state == placed.state) peers.push_back(item);
  // Equal ranks stand in id order, as the column's index lists them.
  std::ranges::sort(peers, [](const WorkItem* a, const WorkItem* b) {
    return a->rank != b->rank ? a->rank < b->rank : a->id < b->id;
  });
  if (before) {
    auto at = std::ranges::find_if(peers, [&](const WorkItem* peer) { return peer->id == *before; });
    if (at != peers.end()) {
      if (at == peers.begin()) return (*at)->rank - 1;
      return ((*(at - 1))->rank + (*at)->rank) * 0.5;
    }
  }
  return peers.empty() ? 0 : peers.back()->rank + 1;
}

// Setting the state an item already has keeps its done_ms and adds no log line. Reaching done also
// clears any block, and leaving done clears the finishing time.
void work_item_set_state(WorkItem& item, std::string_view by, WorkState state) {
  if (item.state == state) return;
  item.state = state;
  if (state == WorkState::done) {
    item.done_ms = qiv::unix_now_ms();
    item.blocked.reset();
  } else {
    item.done_ms.reset();
  }
  work_item_log_append(item, by, "moved it to " + std::string(work_state_label(state)));
}

void work_item_set_owner(WorkItem& item, std::string_view by, std::optional<std::string> owner) {
  if (item.owner == owner) return;
  std::string text;
  if (!owner)
    text = "left it unassigned";
  else if (*owner == by)
    text = "took it";
  else if (*owner == kPerson)
    text = "gave it to the person";
  else
    text = "gave it to " + *owner;
  // Moved after the text is built, because the text reads the name from it.
  item.owner = std::move(owner);
  work_item_log_append(item, by, text);
}

// A reason that is blank after trimming lifts the block. The reason is clipped before it is
// compared, so repeating an overlong one counts as no change.
void work_item_set_blocked(WorkItem& item, std::string_view by, std::string_view reason) {
  std::string cut = clip_trimmed(reason, kWorkBlockedChars);
  if (cut.empty()) {
    if (!item.blocked) return;
    item.blocked.reset();
    work_item_log_append(item, by, "unblocked");
    return;
  }
  if (item.blocked == cut) return;
  item.blocked = cut;
  work_item_log_append(item, by, "blocked: " + cut);
}

// An absent field is left alone, while a blank owner unassigns the item and a blank title is
// refused. The title and note may already be altered when the owner is refused, so both callers
// here pass an item they drop on error.
std::expected<void, OrchError> work_item_apply_change(const BoardState& state, WorkItem& item, std::string_view by,
                                                      const WorkChange& change) {
  if (change.title) {
    std::string title = clip_trimmed(*change.title, kWorkTitleChars);
    if (title.empty()) return std::unexpected(orch_refusal(std::string(kNeedsTitle)));
    item.title = std::move(title);
  }
  if (change.note) item.note = clip_trimmed(*change.note, kWorkNoteChars);
  if (change.owner) {
    const std::string named(qiv::trim_unicode_whitespace(*change.owner));
    std::optional<std::string> owner;
    if (named == "you" || named == "user" || named == "person") {
      owner = std::string(kPerson);
    } else if (!named.empty()) {
      auto agent = state.agents.find(named);
      if (agent == state.agents.end() || agent->second.state == AgentState::terminated)
        return std::unexpected(orch_refusal("no agent named `" + named + "`"));
      owner = named;
    }
    if (owner != item.owner) {
      // Walks from the last task back, so the refusal names the latest listed task that is
      // unfinished. Naming the current owner again never gets here.
      for (auto id = item.tasks.rbegin(); id != item.tasks.rend(); ++id) {
        auto task = state.tasks.find(*id);
        if (task != state.tasks.end() && is_unfinished(task->second.state))
          return std::unexpected(orch_refusal(task->second.owner + " is working on it (" + task->second.id +
                                              "); cancel that task first"));
      }
      work_item_set_owner(item, by, std::move(owner));
    }
  }
  if (change.blocked) work_item_set_blocked(item, by, *change.blocked);
  return {};
}

std::expected<WorkItem, OrchError> add_work_item(Orchestrator& orch, std::string_view by, std::string_view title,
                                                 const WorkChange& change) {
  // Checked here because the change applied further down carries no title and so would not refuse
  // an empty one.
  if (clip_trimmed(title, kWorkTitleChars).empty()) return std::unexpected(orch_refusal(std::string(kNeedsTitle)));
  WorkItem added;
  QIV_TRY(board_change_tx(orch, [&](store::StoreTxn& tx, BoardChange& txn) -> std::expected<void, OrchError> {
    BoardState& state = txn.state;
    std::string board_id;
    const std::string named = change.board ? std::string(qiv::trim_unicode_whitespace(*change.board)) : "";
    if (!named.empty()) {
      if (!state.boards.contains(named)) return std::unexpected(orch_refusal(no_board_text(*change.board)));
      board_id = named;
    } else if (const Board* latest = QIV_TRY(board_state_latest(tx, state))) {
      // The board an item goes to when none is named: the first one listed.
      board_id = latest->id;
    } else {
      // With no board at all, one is created in the same transaction, and its event is queued
      // ahead of the item's.
      Board board = QIV_TRY(store_board_apply_change(state, tx, orch.project_id(), std::string(by), "Board",
                                                     std::nullopt));
      board_id = board.id;
      txn.events.push_back(ev::Board{.board = std::move(board), .by = std::string(by)});
    }
    WorkItem item = QIV_TRY(unused_work_item(
        tx, [&] { return WorkItem::make(orch.project_id(), board_id, std::string(by), title); }));
    item.state = change.state.value_or(WorkState::todo);
    // Set directly, since work_item_set_state would log a move that a new item never made.
    if (item.state == WorkState::done) item.done_ms = qiv::unix_now_ms();
    item.rank = QIV_TRY(column_rank(tx, state, item, change.before));
    QIV_TRY(work_item_apply_change(
        state, item, by, WorkChange{.note = change.note, .owner = change.owner, .blocked = change.blocked}));
    auto value = item.write_json();
    if (!value) return std::unexpected(orch_json_error(value.error().message));
    QIV_TRY(orch_store(store::store_tx_record_insert(tx, kWorkItemKind, item.id, *value)));
    state.items.insert_or_assign(item.id, item);
    txn.events.push_back(ev::Work{.item = item, .by = std::string(by)});
    added = std::move(item);
    return {};
  }));
  return added;
}

std::expected<WorkItem, OrchError> change_work_item(Orchestrator& orch, std::string_view by, std::string_view id,
                                                    const WorkChange& change) {
  WorkItem changed;
  QIV_TRY(board_change_tx(orch, [&](store::StoreTxn& tx, BoardChange& txn) -> std::expected<void, OrchError> {
    BoardState& state = txn.state;
    auto found = state.items.find(id);
    if (found == state.items.end()) return std::unexpected(orch_refusal("no board item `" + std::string(id) + "`"));
    // A copy, so a refusal further down leaves the held item as it was.
    WorkItem item = found->second;
    // This holds back the person alone, and only for a real change of state. It runs before any
    // edit, while the item still shows its old state.
    if (by == kPerson && change.state && *change.state != item.state && QIV_TRY(execution_going(tx, state, item)))
      return std::unexpected(orch_refusal("wait for this execution to finish before changing its status"));
    bool moved = false;
    const std::string named = change.board ? std::string(qiv::trim_unicode_whitespace(*change.board)) : "";
    if (!named.empty() && named != item.board) {
      auto board = state.boards.find(named);
      if (board == state.boards.end()) return std::unexpected(orch_refusal(no_board_text(named)));
      item.board = named;
      work_item_log_append(item, by, "moved it to the board \"" + board->second.goal + "\"");
      // A rank has meaning within one column, so a change of board calls for a new one even when
      // the state stays.
      moved = true;
    }
    // Goes before the ranking, which reads the new state. Naming the current state without a
    // `before` still ranks the item anew and sends it to the column's end.
    if (change.state) work_item_set_state(item, by, *change.state);
    if (change.state || change.before || moved)
      item.rank = QIV_TRY(column_rank(tx, state, item, change.before));
    // Board, state and `before` are left out because they were dealt with above.
    QIV_TRY(work_item_apply_change(
        state, item, by,
        WorkChange{.title = change.title, .note = change.note, .owner = change.owner, .blocked = change.blocked}));
    // Stamped on every accepted change, even one that altered nothing else.
    item.updated_ms = qiv::unix_now_ms();
    QIV_TRY(work_item_put(tx, item));
    found->second = item;
    txn.events.push_back(ev::Work{.item = item, .by = std::string(by)});
    changed = std::move(item);
    return {};
  }));
  return changed;
}

}  // namespace qiv::orchestrate
