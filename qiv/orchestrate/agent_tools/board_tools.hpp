// The goal boards as agents keep them: the tool adapter `BoardTools`
// (namespace "board") with board.list, board.add and board.update, and the
// presenter through which the model reads their results.
//
//   adapters.push_back(std::make_shared<BoardTools>(orch));
//   prompts.distill.handlers.push_back(board_result_presenter());
//
// Boards and items made or changed here name the actor "chat". The tools
// never remove a board or an item. board.list shows the first 6 boards
// (latest activity first), 40 open items in all among them and at most 5
// done items of each; the description of board.list carries the boards
// summary of the moment, read on every request; the descriptors are built
// again when it changes.
//
// Refusals are invalid input of the called action: "name at least one item",
// "name the goal this work is for in `board`: an existing board's goal or
// id, or a new goal", "no board `<text>`; <summary>" (a board id that names
// no board), "state is todo, doing or done", and the orchestrator's own
// ("an item needs a title", "no board item `<id>`", ...). Items board.add
// made before a refusal stay.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/orchestrate/records/board.hpp"
#include "qiv/orchestrate/records/work_item.hpp"
#include "qiv/runtime/engine/adapter.hpp"
#include "qiv/runtime/harness/evidence.hpp"

namespace qiv::orchestrate {

class Orchestrator;

inline constexpr std::size_t kBoardsShown = 6;
inline constexpr std::size_t kOpenItemsShown = 40;
inline constexpr std::size_t kDoneItemsShown = 5;

inline constexpr std::string_view kNoBoardsYet = "There are no boards yet.";

// "Boards: "{goal}" ({counts}); ...; {n} older." over the first 6 boards, or
// "There are no boards yet."; boards and items in the orders of board_list
// and work_items_list.
std::string boards_summary(std::span<const Board> boards, std::span<const WorkItem> items);
// "{todo} to do, {doing} in progress, {done} done", then ", {n} blocked"
// when items not done are blocked.
std::string board_counts_text(std::span<const WorkItem* const> items);
// {board, goal, items, more_open, done, more_done} of one board; `items`
// are the project's, in work_items_list order; `open_allowance` is lowered
// by the open items shown.
Json board_view(const Board& board, std::span<const WorkItem* const> items, std::size_t& open_allowance);
// "{item} [{state}, {owner}] {title} (blocked: {blocked})", the owner and the
// blocked part only when non-empty strings.
std::string board_item_row(const Json& view);
// The key's array as its elements; an object as a list of itself; else none.
std::vector<Json> json_list_at(const Json& object, std::string_view key);
// The chat of a turn's work key "session:<chat>/...", none otherwise.
std::optional<std::string> board_chat_from_work(const std::optional<std::string>& work);
// Exactly "b-" and 8 hexadecimal digits of either case.
bool is_board_id_form(std::string_view text);

// The text the model reads of a board tool's result and the ids it names;
// none for any other action (compared exactly).
std::optional<runtime::harness::Summary> board_result_text(std::string_view action, const Json& result);
// The turn handler that presents board_result_text; one shared instance.
std::shared_ptr<const runtime::harness::TurnHandler> board_result_presenter();

class BoardTools final : public runtime::ToolAdapter {
 public:
  explicit BoardTools(std::shared_ptr<Orchestrator> orch) : orch_(std::move(orch)) {}

  static constexpr std::string_view kNamespace = "board";
  std::string namespace_name() const override { return std::string(kNamespace); }
  std::vector<runtime::ActionDescriptor> descriptors() const override { return *descriptor_list(); }
  runtime::DescriptorList descriptor_list() const override;
  std::optional<runtime::ActionDescriptor> descriptor(std::string_view action) const override {
    return runtime::descriptor_in_namespace(*this, kNamespace, action);
  }
  [[nodiscard]] runtime::ToolResult call(std::string_view action, const Json& input,
                                         const runtime::CallContext& context) const override;

 private:
  std::shared_ptr<Orchestrator> orch_;
};

}  // namespace qiv::orchestrate
