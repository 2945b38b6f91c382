/*
 * Carries out the three board actions on the orchestrator's boards and work items, and turns their
 * JSON results into text for the model. BoardTools::call picks the function for an action, which
 * reads its input leniently and returns a JSON object. board_result_text later reads that object
 * by the same keys, so a key renamed on one side has to be renamed on the other. The boards
 * summary serves the list result, the description of the list tool and the refusal of an unknown
 * board id.
 */
#include "qiv/orchestrate/agent_tools/board_tools.hpp"

#include <map>
#include <utility>

#include "qiv/core/text.hpp"
#include "qiv/orchestrate/agent_tools/tool_pieces.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/work/board_edits.hpp"
#include "qiv/orchestrate/work/board_queries.hpp"
#include "qiv/orchestrate/work/work_items.hpp"
#include "qiv/runtime/harness/turn_handlers.hpp"

namespace qiv::orchestrate {

namespace {

using runtime::ActionDescriptor;
using runtime::harness::Summary;

constexpr std::string_view kList = "board.list";
constexpr std::string_view kAdd = "board.add";
constexpr std::string_view kUpdate = "board.update";
constexpr std::string_view kActor = "chat";

// Ends in a space because board_descriptors puts the boards summary directly after it.
constexpr std::string_view kListSummary =
    "read the project's boards, one per goal: the work planned, in progress and done, kept across chats and "
    "sessions. Read them before planning or continuing project work. ";
constexpr std::string_view kAddSummary =
    "add items to the board of one goal: pieces of work worth tracking (a deliverable, a step that takes a task), "
    "not every small action. A new goal makes a new board, which the person sees beside the chat. Hand an item to "
    "an agent with agents.delegate and its item id";
constexpr std::string_view kUpdateSummary =
    "change a board item: its state, what blocks it (with owner user when only the person can unblock it; empty "
    "clears it), owner, note or title";

// A string member as it is; "" when missing or not a string.
std::string text_at(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The pointer refers into `object` and holds only while that object lives unchanged. Unlike
// text_at, it lets a caller tell a missing member from an empty string.
const std::string* string_at(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// A string member trimmed; none when missing or not a string.
std::optional<std::string> trimmed_at(const Json& object, std::string_view key) {
  const auto* text = string_at(object, key);
  if (!text) return std::nullopt;
  return std::string(trim_unicode_whitespace(*text));
}

// As trimmed_at, none for a blank text too.
std::optional<std::string> given_at(const Json& object, std::string_view key) {
  auto text = trimmed_at(object, key);
  if (text && text->empty()) return std::nullopt;
  return text;
}

// A lone object gives an empty list here, where json_list_at would take it as a list of one.
std::vector<Json> array_at(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return {};
  return std::vector<Json>(it->begin(), it->end());
}

// For example "Launch" (b-1), with the quotes around the goal.
std::string header(const Json& result) {
  return "\"" + text_at(result, "goal") + "\" (" + text_at(result, "board") + ")";
}

// A view without a string `item` adds no id, so the ids can be fewer than the rows shown.
void add_item_ids(std::vector<std::string>& ids, std::span<const Json> views) {
  for (const auto& view : views) {
    if (const auto* item = string_at(view, "item")) ids.push_back(*item);
  }
}

// A whole number above 0, else 0.
std::uint64_t more_open(const Json& board) {
  if (!board.is_object()) return 0;
  auto it = board.find("more_open");
  if (it == board.end()) return 0;
  // The unsigned case comes first so that a value beyond the signed range is read whole. A signed
  // value counts only above 0; otherwise -1 would turn into a huge count in the cast.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() > 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

// For each board the open rows come first, then the number of open items left out, then the done
// rows. The ids follow the same order: board, open items, done items. The count in more_done is
// not written into the text.
Summary list_text(const Json& result) {
  Summary out{text_at(result, "summary"), {}};
  for (const auto& board : json_list_at(result, "boards")) {
    const auto items = array_at(board, "items");
    const auto done = array_at(board, "done");
    out.text += "\n\nBoard " + header(board) + ":";
    for (const auto& view : items) out.text += "\n" + board_item_row(view);
    if (const auto more = more_open(board); more > 0) out.text += "\n(" + std::to_string(more) + " more open)";
    for (const auto& view : done) out.text += "\n" + board_item_row(view);
    if (const auto* id = string_at(board, "board")) out.identifiers.push_back(*id);
    add_item_ids(out.identifiers, items);
    add_item_ids(out.identifiers, done);
  }
  return out;
}

Summary add_text(const Json& result) {
  const auto added = json_list_at(result, "added");
  std::string rows;
  // The line break goes before each row but the first, so the text does not end in one.
  for (const auto& view : added) rows += (rows.empty() ? "" : "\n") + board_item_row(view);
  const std::string count = added.size() == 1 ? "1 item" : std::to_string(added.size()) + " items";
  Summary out{"added " + count + " to the board " + header(result) + ":\n" + rows, {}};
  if (const auto* id = string_at(result, "board")) out.identifiers.push_back(*id);
  add_item_ids(out.identifiers, added);
  return out;
}

// Only the first view becomes text, though the ids of all are listed. With no view the text ends
// after "now: ".
Summary update_text(const Json& result) {
  const auto updated = json_list_at(result, "updated");
  Summary out{"board item now: " + (updated.empty() ? std::string() : board_item_row(updated.front())), {}};
  add_item_ids(out.identifiers, updated);
  return out;
}

// The items of each board, each list in the items' order.
std::map<std::string, std::vector<const WorkItem*>, std::less<>> items_by_board(std::span<const WorkItem> items) {
  // The lists hold pointers into the caller's items, so that storage has to outlive the map and
  // must not be moved or resized meanwhile.
  std::map<std::string, std::vector<const WorkItem*>, std::less<>> out;
  for (const auto& item : items) out[item.board].push_back(&item);
  return out;
}

// The span borrows the list inside the map. A board without items has no entry in the map and gets
// an empty span. The map's std::less<> lets a string_view be looked up without building a string.
std::span<const WorkItem* const> items_of(const std::map<std::string, std::vector<const WorkItem*>, std::less<>>& by,
                                          std::string_view board) {
  auto it = by.find(board);
  if (it == by.end()) return {};
  return it->second;
}

std::string current_summary(Orchestrator& orch) {
  const auto boards = board_list(orch);
  const auto items = work_items_list(orch);
  return boards_summary(boards, items);
}

ActionDescriptor tool(std::string_view name, std::string summary, Json schema) {
  auto d = ActionDescriptor::make(std::string(name), std::move(summary), RiskTier::observe);
  d.input_schema = std::move(schema);
  return d;
}

Json string_schema(std::string_view description = {}) {
  Json s = Json::object();
  s["type"] = "string";
  if (!description.empty()) s["description"] = description;
  return s;
}

ToolError refusal(std::string_view action, std::string detail) {
  return ToolError::bad_input(std::string(action), std::move(detail));
}

ToolError refusal(std::string_view action, const OrchError& error) { return refusal(action, error.full_text()); }

runtime::ToolResult output(Json value) {
  runtime::ToolOutput out;
  out.value = std::move(value);
  return out;
}

// `items` has to stay alive until the views are built, because `by_board` only points into it. The
// summary counts all items, also those the views leave out.
runtime::ToolResult list_call(Orchestrator& orch) {
  const auto boards = board_list(orch);
  const auto items = work_items_list(orch);
  const auto by_board = items_by_board(items);
  Json result = Json::object();
  result["summary"] = boards_summary(boards, items);
  Json views = Json::array();
  // One allowance is shared by the boards in their order, and board_view lowers it. If the first
  // board has 50 open items it takes all 40, and the next board shows none and reports its own
  // under more_open.
  std::size_t allowance = kOpenItemsShown;
  for (std::size_t i = 0; i < boards.size() && i < kBoardsShown; ++i) {
    views.push_back(board_view(boards[i], items_of(by_board, boards[i].id), allowance));
  }
  result["boards"] = std::move(views);
  return output(std::move(result));
}

// Checks the input, settles the board, then adds the items one by one. The first item refused ends
// the call, and a board made for it stays, as do the items added before.
runtime::ToolResult add_call(Orchestrator& orch, const Json& input, const runtime::CallContext& context) {
  const auto elements = array_at(input, "items");
  // Tested before the board is looked up, so an empty list never makes a board.
  if (elements.empty()) return std::unexpected(refusal(kAdd, "name at least one item"));
  const auto named = given_at(input, "board");
  if (!named) {
    return std::unexpected(refusal(
        kAdd, "name the goal this work is for in `board`: an existing board's goal or id, or a new goal"));
  }
  std::optional<Board> board;
  for (auto& known : board_list(orch)) {
    // Ids are compared exactly, so another capitalization of a known id does not match here.
    if (known.id == *named) {
      board = std::move(known);
      break;
    }
  }
  if (!board) {
    // A text shaped like a board id that names no board is refused, since it would otherwise
    // become the goal of a new board. "b-12ab34cg" has a "g", is not of that shape and goes on as
    // a goal.
    if (is_board_id_form(*named)) {
      return std::unexpected(refusal(kAdd, "no board `" + *named + "`; " + current_summary(orch)));
    }
    // Finds the board with this goal or makes one. The chat taken from the turn's work key is
    // passed along so that a new board can be tied to it.
    auto found = board_for_goal(orch, kActor, *named, board_chat_from_work(context.work));
    if (!found) return std::unexpected(refusal(kAdd, found.error()));
    board = std::move(found->board);
  }
  Json added = Json::array();
  for (const auto& element : elements) {
    // A missing title, or an element that is not an object, becomes "" here and is left for
    // add_work_item to refuse.
    const std::string title = trimmed_at(element, "title").value_or("");
    WorkChange change{.note = given_at(element, "note"), .owner = given_at(element, "owner"), .board = board->id};
    auto item = add_work_item(orch, kActor, title, change);
    if (!item) return std::unexpected(refusal(kAdd, item.error()));
    added.push_back(item->tool_view());
  }
  Json result = Json::object();
  result["board"] = board->id;
  result["goal"] = board->goal;
  result["added"] = std::move(added);
  return output(std::move(result));
}

runtime::ToolResult update_call(Orchestrator& orch, const Json& input) {
  // A missing id becomes "" and is left for change_work_item to answer.
  const std::string item = trimmed_at(input, "item").value_or("");
  WorkChange change;
  // A blank state or one that is not a string counts as not given and leaves the state as it is;
  // only a text that cannot be read as a state is refused.
  if (const auto state = given_at(input, "state")) {
    change.state = work_state_parse(*state);
    if (!change.state) return std::unexpected(refusal(kUpdate, "state is todo, doing or done"));
  }
  // A blank title counts as not given, so the title stays. The three members below use trimmed_at
  // instead: a blank one arrives as "", which asks for it to be cleared, and a missing one as
  // none, which changes nothing.
  change.title = given_at(input, "title");
  change.note = trimmed_at(input, "note");
  change.owner = trimmed_at(input, "owner");
  change.blocked = trimmed_at(input, "blocked");
  auto changed = change_work_item(orch, kActor, item, change);
  if (!changed) return std::unexpected(refusal(kUpdate, changed.error()));
  Json result = Json::object();
  result["updated"] = changed->tool_view();
  return output(std::move(result));
}

}  // namespace

// The blocked number overlaps the others: two items to do and one blocked item in progress give "2
// to do, 1 in progress, 0 done, 1 blocked".
std::string board_counts_text(std::span<const WorkItem* const> items) {
  std::size_t todo = 0, doing = 0, done = 0, blocked = 0;
  for (const auto* item : items) {
    if (item->state == WorkState::todo) ++todo;
    if (item->state == WorkState::doing) ++doing;
    if (item->state == WorkState::done) ++done;
    // A done item can still carry its old `blocked` text, so the state is tested as well.
    if (item->state != WorkState::done && item->blocked) ++blocked;
  }
  std::string text = std::to_string(todo) + " to do, " + std::to_string(doing) + " in progress, " +
                     std::to_string(done) + " done";
  if (blocked > 0) text += ", " + std::to_string(blocked) + " blocked";
  return text;
}

// The counts cover all items of a board, whatever list_call shows of them. Boards past the limit
// appear only as a number: seven boards end in "; 1 older."
std::string boards_summary(std::span<const Board> boards, std::span<const WorkItem> items) {
  if (boards.empty()) return std::string(kNoBoardsYet);
  const auto by_board = items_by_board(items);
  std::string text = "Boards: ";
  for (std::size_t i = 0; i < boards.size() && i < kBoardsShown; ++i) {
    if (i > 0) text += "; ";
    text += "\"" + boards[i].goal + "\" (" + board_counts_text(items_of(by_board, boards[i].id)) + ")";
  }
  if (boards.size() > kBoardsShown) text += "; " + std::to_string(boards.size() - kBoardsShown) + " older";
  return text + ".";
}

// The counters run over all items while the lists stop at their limits, which is how the two
// "more" numbers come about. With an allowance of 40, a board of 50 open and 7 done items shows 40
// and 5, reports 10 and 2 more, and leaves an allowance of 0.
Json board_view(const Board& board, std::span<const WorkItem* const> items, std::size_t& open_allowance) {
  Json open = Json::array();
  Json done = Json::array();
  std::size_t open_count = 0, done_count = 0;
  for (const auto* item : items) {
    if (item->state == WorkState::done) {
      if (done_count++ < kDoneItemsShown) done.push_back(item->tool_view());
      continue;
    }
    if (open_count++ < open_allowance) open.push_back(item->tool_view());
  }
  const std::size_t shown = open.size();
  // At most `open_allowance` items were shown, so this unsigned subtraction cannot wrap.
  open_allowance -= shown;
  Json view = Json::object();
  view["board"] = board.id;
  view["goal"] = board.goal;
  view["items"] = std::move(open);
  view["more_open"] = static_cast<std::uint64_t>(open_count - shown);
  view["done"] = std::move(done);
  // Subtracts only above the limit; with 3 done items the unsigned difference would wrap.
  view["more_done"] = static_cast<std::uint64_t>(done_count > kDoneItemsShown ? done_count - kDoneItemsShown : 0);
  return view;
}

// Members that are missing or not strings read as empty, so a view with the number 3 as `item`,
// the title "t" and no state gives " [] t".
std::string board_item_row(const Json& view) {
  std::string row = text_at(view, "item") + " [" + text_at(view, "state");
  if (const auto owner = text_at(view, "owner"); !owner.empty()) row += ", " + owner;
  row += "] " + text_at(view, "title");
  if (const auto blocked = text_at(view, "blocked"); !blocked.empty()) row += " (blocked: " + blocked + ")";
  return row;
}

std::vector<Json> json_list_at(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end()) return {};
  if (it->is_array()) return std::vector<Json>(it->begin(), it->end());
  if (it->is_object()) return {*it};
  return {};
}

// "session:c-9/4" gives "c-9". Without a slash, find returns npos and substr keeps the whole rest,
// so "session:c-1" gives "c-1"; "session:/3" leaves an empty chat and gives none.
std::optional<std::string> board_chat_from_work(const std::optional<std::string>& work) {
  constexpr std::string_view kPrefix = "session:";
  if (!work || !work->starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = std::string_view(*work).substr(kPrefix.size());
  rest = rest.substr(0, rest.find('/'));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

bool is_board_id_form(std::string_view text) {
  // Ten characters are the two of "b-" and eight digits, so the loop only has to check what each
  // character is.
  if (text.size() != 10 || !text.starts_with("b-")) return false;
  for (const char c : text.substr(2)) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::optional<Summary> board_result_text(std::string_view action, const Json& result) {
  if (action == kList) return list_text(result);
  if (action == kAdd) return add_text(result);
  if (action == kUpdate) return update_text(result);
  return std::nullopt;
}

std::shared_ptr<const runtime::harness::TurnHandler> board_result_presenter() {
  // A function's static is initialized once, also when several threads call at the same time, so
  // callers share this one handler.
  static const auto presenter = runtime::harness::turn_handler_of(&board_result_text);
  return presenter;
}

namespace {

// The three tools, the list's summary ending on the boards of the moment.
std::vector<ActionDescriptor> board_descriptors(std::string_view boards) {
  std::vector<ActionDescriptor> out;
  Json list = Json::object();
  list["type"] = "object";
  list["properties"] = Json::object();
  out.push_back(tool(kList, std::string(kListSummary) + std::string(boards), std::move(list)));

  // Describes one element of `items`. It is built first because it is moved into the schema of
  // board.add below.
  Json item = Json::object();
  item["type"] = "object";
  item["required"] = Json::array({"title"});
  item["properties"] = Json::object();
  item["properties"]["title"] = string_schema("short, what is done when it is done");
  item["properties"]["note"] = string_schema();
  item["properties"]["owner"] = string_schema("an agent, or user for the person");
  Json add = Json::object();
  add["type"] = "object";
  add["required"] = Json::array({"board", "items"});
  add["properties"] = Json::object();
  add["properties"]["board"] =
      string_schema("the goal this work is for, in a few words: an existing board's goal or id (b-…), or a new goal");
  add["properties"]["items"] = Json{{"type", "array"}, {"items", std::move(item)}};
  out.push_back(tool(kAdd, std::string(kAddSummary), std::move(add)));

  Json update = Json::object();
  update["type"] = "object";
  // Only the item id is required, because update_call leaves members that are not given unchanged.
  update["required"] = Json::array({"item"});
  update["properties"] = Json::object();
  update["properties"]["item"] = string_schema("w-…");
  update["properties"]["state"] = Json{{"type", "string"}, {"enum", Json::array({"todo", "doing", "done"})}};
  update["properties"]["blocked"] = string_schema();
  update["properties"]["owner"] = string_schema();
  update["properties"]["note"] = string_schema();
  update["properties"]["title"] = string_schema();
  out.push_back(tool(kUpdate, std::string(kUpdateSummary), std::move(update)));
  return out;
}

}  // namespace

// The summary is read on each call, and the kept list is looked up by it. The builder uses only
// the text it is handed, so the list depends on nothing but that text, which matters because all
// BoardTools instances share `kept`. It is created with new and not deleted, so it stays usable
// while other statics are destroyed at exit.
runtime::DescriptorList BoardTools::descriptor_list() const {
  static auto& kept = *new runtime::KeptDescriptors;
  return kept.get({current_summary(*orch_)}, [](const std::vector<std::string>& texts) {
    return board_descriptors(texts[0]);
  });
}

// Action names are compared exactly, with the "board." prefix. Only board.add needs the context,
// for the chat its board may belong to.
runtime::ToolResult BoardTools::call(std::string_view action, const Json& input,
                                     const runtime::CallContext& context) const {
  if (action == kList) return list_call(*orch_);
  if (action == kAdd) return add_call(*orch_, input, context);
  if (action == kUpdate) return update_call(*orch_, input);
  return std::unexpected(ToolError::unknown_action(std::string(action)));
}

}  // namespace qiv::orchestrate
