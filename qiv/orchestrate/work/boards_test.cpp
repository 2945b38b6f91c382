// Boards and work items loaded from a real store, and the board for a goal.
#include "qiv/orchestrate/work/boards.hpp"

#include <gtest/gtest.h>

#include "qiv/store/store.hpp"
#include "qiv/store/txn_ops.hpp"
#include "qiv/store/txn_windows.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/store/test_support.hpp"

namespace qiv::orchestrate {
namespace {

class Boards : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::store_open(dir_ / "store");
    ASSERT_TRUE(opened) << opened.error().full_text();
    store_ = std::move(*opened);
  }

  template <typename F>
  auto txn(F&& body) {
    return store::store_guarded_txn(*store_, "p1", std::forward<F>(body));
  }

  void put(std::string_view kind, std::string_view id, const Json& value) {
    auto done = txn([&](store::StoreTxn& tx) { return store::store_tx_record_upsert(tx, kind, id, value); });
    ASSERT_TRUE(done) << done.error().full_text();
  }

  void put_item(std::string_view row, std::string_view title) {
    WorkItem item = WorkItem::make("p1", "b-1", "chat", title);
    item.id = "w-1";
    auto value = item.write_json();
    ASSERT_TRUE(value);
    put(kWorkItemKind, row, *value);
  }

  void sql(const std::string& text) {
    auto done = store::testing::connection_exec(*store_, text);
    ASSERT_TRUE(done) << done.error().full_text();
  }

  std::size_t board_rows() {
    auto rows = txn([&](store::StoreTxn& tx) { return store::store_tx_record_list_scope(tx, kBoardKind); });
    EXPECT_TRUE(rows);
    return rows ? rows->size() : 0;
  }

  // The board for a goal in a change of its own; `held` counts the boards
  // the change held afterwards.
  std::expected<Board, OrchError> board_for(std::string_view goal, std::size_t* held = nullptr) {
    return txn([&](store::StoreTxn& tx) -> std::expected<Board, OrchError> {
      auto state = QIV_TRY(board_state_load(tx));
      auto board = store_board_apply_change(state, tx, "p1", "chat", goal, std::string("c1"));
      if (held) *held = state.boards.kept().size();
      return board;
    });
  }

  qiv::testing::TempDir dir_;
  std::shared_ptr<store::Store> store_;
};

// A goal is looked up among the boards of its key and the board rows without
// a stored key: one of those whose row does not read fails the lookup; read
// by id, the same board is absent and its error kept.
TEST_F(Boards, AnUnreadableBoardFailsAGoalLookupAndIsAbsentById) {
  put(kBoardKind, "b-9", Json::parse(R"({"id":"b-9","project":"p1","goal":"G"})"));
  auto reached = txn([&](store::StoreTxn& tx) -> std::expected<std::size_t, OrchError> {
    auto state = QIV_TRY(board_state_load(tx));
    return QIV_TRY(board_state_boards_with_goal(tx, state, stored_goal_key("another goal"))).size();
  });
  ASSERT_FALSE(reached);
  EXPECT_EQ(reached.error().kind, OrchErrorKind::Json);
  EXPECT_EQ(reached.error().message, "missing field `created_ms`");
  auto by_id = txn([](store::StoreTxn& tx) -> std::expected<std::string, OrchError> {
    auto state = QIV_TRY(board_state_load(tx));
    if (state.boards.contains("b-9")) return std::string("read");
    return state.failure() ? state.failure()->message : std::string("no failure");
  });
  ASSERT_TRUE(by_id) << by_id.error().full_text();
  EXPECT_EQ(*by_id, "missing field `created_ms`");
}

TEST_F(Boards, StateHoldsBoardsItemsTasksAndAgents) {
  Board board = Board::make("p1", "user", "Board", std::nullopt);
  put(kBoardKind, board.id, board.write_json());
  put_item("w-1", "item");
  TaskRecord task;
  task.id = "t1";
  task.owner = "writer";
  put(kTaskRecordKind, "t1", task.write_json());
  AgentRecord agent;
  agent.name = "writer";
  agent.project = "p1";
  put(kAgentRecordKind, agent_record_id("p1", "writer"), agent.write_json());

  // Every record is read through the open transaction: asked inside it.
  std::vector<bool> found;
  auto state = txn([&](store::StoreTxn& tx) -> std::expected<BoardState, OrchError> {
    auto loaded = QIV_TRY(board_state_load(tx));
    found = {loaded.boards.contains(board.id), loaded.items.contains("w-1"), loaded.items.contains("w-2"),
             loaded.tasks.contains("t1"), loaded.agents.contains("writer"), loaded.agents.contains("critic")};
    return loaded;
  });
  ASSERT_TRUE(state) << state.error().full_text();
  EXPECT_EQ(found, (std::vector<bool>{true, true, false, true, true, false}));
  // What was read stays; what was asked for and absent is known gone.
  ASSERT_EQ(state->boards.kept().size(), 1u);
  EXPECT_TRUE(rec::equal(state->boards.kept().at(board.id), board));
  EXPECT_EQ(state->items.kept().size(), 1u);
  EXPECT_EQ(state->items.gone(), (TxnRecords<WorkItem>::Keys{"w-2"}));
  EXPECT_FALSE(state->failure());
}

// One board's items come from its own index entries: an unreadable item of
// another board is never read, the change's own versions stand for the
// stored ones, and an item it took out is not among them.
TEST_F(Boards, ItemsOfABoardAreReadWithoutTheOtherBoards) {
  for (const auto& [id, board] : std::vector<std::pair<std::string, std::string>>{
           {"w-a", "b-1"}, {"w-b", "b-1"}, {"w-c", "b-1"}, {"w-x", "b-2"}}) {
    WorkItem item = WorkItem::make("p1", board, "user", id);
    item.id = id;
    put(kWorkItemKind, id, item.write_json().value());
  }
  put(kWorkItemKind, "w-bad", Json::parse(R"({"id":"w-bad","board":"b-2","rank":"high"})"));
  auto seen = txn([](store::StoreTxn& tx) -> std::expected<std::vector<std::string>, OrchError> {
    auto state = QIV_TRY(board_state_load(tx));
    auto changed = state.items.find("w-b");
    if (changed == state.items.end()) return std::unexpected(orch_refusal("w-b is missing"));
    changed->second.title = "changed";
    state.items.erase("w-c");
    std::vector<std::string> out;
    for (const WorkItem* item : QIV_TRY(board_state_items_on(tx, state, "b-1"))) out.push_back(item->title);
    if (state.failure()) return std::unexpected(*state.failure());
    out.push_back(std::to_string(state.items.kept().size()));
    return out;
  });
  ASSERT_TRUE(seen) << seen.error().full_text();
  EXPECT_EQ(*seen, (std::vector<std::string>{"w-a", "changed", "2"}));

  auto other = txn([](store::StoreTxn& tx) -> std::expected<std::size_t, OrchError> {
    auto state = QIV_TRY(board_state_load(tx));
    return QIV_TRY(board_state_items_on(tx, state, "b-2")).size();
  });
  ASSERT_FALSE(other) << "the unreadable item of b-2 fails the list of b-2";
  EXPECT_EQ(other.error().kind, OrchErrorKind::Json);
}

// The latest board by activity: each board's newest stored item from its
// index, or the change's own version of an item.
TEST_F(Boards, TheLatestBoardWeighsEachBoardsNewestItem) {
  for (const auto& [id, created] : std::vector<std::pair<std::string, std::uint64_t>>{{"b-1", 100}, {"b-2", 200}}) {
    Board board = Board::make("p1", "user", id, std::nullopt);
    board.id = id;
    board.created_ms = created;
    put(kBoardKind, id, board.write_json());
  }
  auto latest = [&](std::optional<std::uint64_t> stored, std::optional<std::uint64_t> changed) {
    if (stored) {
      WorkItem item = WorkItem::make("p1", "b-1", "user", "old");
      item.id = "w-1";
      item.updated_ms = *stored;
      put(kWorkItemKind, item.id, item.write_json().value());
    }
    auto found = txn([&](store::StoreTxn& tx) -> std::expected<std::string, OrchError> {
      auto state = QIV_TRY(board_state_load(tx));
      if (changed) {
        WorkItem item = WorkItem::make("p1", "b-1", "user", "new");
        item.id = "w-1";
        item.updated_ms = *changed;
        state.items.insert_or_assign(item.id, item);
      }
      const Board* board = QIV_TRY(board_state_latest(tx, state));
      return board ? board->id : std::string("-");
    });
    EXPECT_TRUE(found) << found.error().full_text();
    return found.value_or("failed");
  };
  EXPECT_EQ(latest(std::nullopt, std::nullopt), "b-2");
  EXPECT_EQ(latest(300, std::nullopt), "b-1");
  EXPECT_EQ(latest(std::nullopt, 150), "b-2") << "the change's own item stands for the stored one";

  // Equal activity: the greater id. An item whose board is missing counts
  // for no board, and what is older than the latest activity is never read:
  // an unreadable old item fails nothing.
  Board tied = Board::make("p1", "user", "b-3", std::nullopt);
  tied.id = "b-3";
  tied.created_ms = 300;
  put(kBoardKind, tied.id, tied.write_json());
  WorkItem orphan = WorkItem::make("p1", "b-gone", "user", "orphan");
  orphan.id = "w-orphan";
  orphan.updated_ms = 900;
  put(kWorkItemKind, orphan.id, orphan.write_json().value());
  put(kWorkItemKind, "w-old", Json::parse(R"({"id":"w-old","board":"b-1","updated_ms":1,"title":7})"));
  EXPECT_EQ(latest(std::nullopt, std::nullopt), "b-3");
  EXPECT_EQ(latest(std::nullopt, 400), "b-1");
}

// Tasks and agents are read one at a time as a change asks for them: an
// unreadable task that no change touches costs nothing and fails nothing;
// the one asked for is absent and its error is kept for the frame.
TEST_F(Boards, TasksAndAgentsAreReadWhenAskedFor) {
  TaskRecord task;
  task.id = "t1";
  task.owner = "writer";
  put(kTaskRecordKind, "t1", task.write_json());
  put(kTaskRecordKind, "t-bad", Json::parse(R"({"id":"t-bad","owner":7})"));
  task.id = "t-elsewhere";
  put(kTaskRecordKind, "t-moved", task.write_json());

  auto asked = txn([](store::StoreTxn& tx) -> std::expected<std::vector<std::string>, OrchError> {
    auto state = QIV_TRY(board_state_load(tx));
    std::vector<std::string> seen;
    for (const char* id : {"t1", "t1", "t-missing", "t-moved"}) {
      auto found = state.tasks.find(id);
      seen.push_back(found == state.tasks.end() ? "-" : found->second.owner);
    }
    if (state.failure()) return std::unexpected(*state.failure());
    state.tasks.find("t1")->second.owner = "critic";
    seen.push_back(state.tasks.find("t1")->second.owner);
    seen.push_back(state.tasks.contains("t-bad") ? "read" : "absent");
    seen.push_back(state.failure() ? state.failure()->kind == OrchErrorKind::Json ? "json" : "other" : "none");
    return seen;
  });
  ASSERT_TRUE(asked) << asked.error().full_text();
  EXPECT_EQ(*asked, (std::vector<std::string>{"writer", "writer", "-", "-", "critic", "absent", "json"}));
}

TEST_F(Boards, FindsTheBoardOfAGoalOrMakesOne) {
  auto made = board_for("  Ship the release ");
  ASSERT_TRUE(made) << made.error().full_text();
  EXPECT_EQ(made->goal, "Ship the release");
  EXPECT_EQ(made->by, "chat");
  EXPECT_EQ(made->chat, "c1");
  EXPECT_EQ(board_rows(), 1u);

  auto again = board_for("SHIP  the\tRelease");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, made->id);
  EXPECT_EQ(board_rows(), 1u);

  auto other = board_for("ship the releases");
  ASSERT_TRUE(other);
  EXPECT_NE(other->id, made->id);
  EXPECT_EQ(board_rows(), 2u);

  // Capitals and white space beyond ASCII are folded as the goal key folds
  // them: a no-break space, a capital É and "İ" (two characters lower).
  auto accented = board_for("\u00C9T\u00C9\u00A0PLAN \u0130");
  ASSERT_TRUE(accented) << accented.error().full_text();
  for (const char* same : {"\u00E9t\u00E9 plan i\u0307", " \u00C9t\u00E9  Plan\t\u0130"}) {
    auto found = board_for(same);
    ASSERT_TRUE(found) << found.error().full_text();
    EXPECT_EQ(found->id, accented->id) << same;
  }
  EXPECT_EQ(board_rows(), 3u);

  // A board loaded back reads as the one made.
  auto loaded = txn([&](store::StoreTxn& tx) -> std::expected<std::optional<Board>, OrchError> {
    auto state = QIV_TRY(board_state_load(tx));
    auto found = state.boards.find(made->id);
    if (found == state.boards.end()) return std::nullopt;
    return found->second;
  });
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_TRUE(rec::equal(**loaded, *made));

  // Found among the listed boards of a change, too.
  auto listed = txn([&](store::StoreTxn& tx) -> std::expected<Board, OrchError> {
    auto state = QIV_TRY(board_state_load(tx));
    return store_board_apply_change(state, tx, "p1", "chat", "SHIP the release", std::nullopt);
  });
  ASSERT_TRUE(listed) << listed.error().full_text();
  EXPECT_EQ(listed->id, made->id);
  EXPECT_EQ(board_rows(), 3u);
}

// The boards of a goal come from the store's index of goal keys: a lookup
// beside many boards reads as much as beside a few, and holds only the board
// of its goal and the rows without a stored key (an older build's, written
// here as it wrote them), whose goal is compared as any other. An opening of
// the store gives those the key this program stores.
TEST_F(Boards, AGoalLookupReadsOnlyTheBoardsOfItsKey) {
  Board legacy = Board::make("p1", "user", "Legacy  GOAL", std::nullopt);
  put(kBoardKind, legacy.id, legacy.write_json());
  const Board target = board_for("Target").value();
  std::size_t boards = 2;
  const auto add_boards = [&](std::size_t up_to) {
    auto added = txn([&](store::StoreTxn& tx) -> std::expected<void, store::StoreError> {
      for (; boards < up_to; ++boards) {
        Board board = Board::make("p1", "user", "goal " + std::to_string(boards), std::nullopt);
        QIV_TRY(store::store_tx_record_insert(tx, kBoardKind, board.id, board_record_json(board)));
      }
      return {};
    });
    ASSERT_TRUE(added) << added.error().full_text();
  };
  struct Seen {
    std::string id;
    std::size_t held = 0;
    std::uint64_t steps = 0;
  };
  const auto look_up = [&](std::string_view goal) {
    Seen seen;
    store::testing::StepCounter counter(*store_);
    auto found = board_for(goal, &seen.held);
    seen.steps = counter.steps();
    EXPECT_TRUE(found) << found.error().full_text();
    seen.id = found ? found->id : "-";
    return seen;
  };
  add_boards(10);
  const Seen few = look_up("  target ");
  add_boards(3000);
  const Seen many = look_up("TARGET");
  EXPECT_EQ(few.id, target.id);
  EXPECT_EQ(many.id, target.id);
  EXPECT_EQ(few.held, 2u);
  EXPECT_EQ(many.held, 2u);
  EXPECT_LE(many.steps, few.steps + few.steps / 2) << few.steps;
  EXPECT_EQ(look_up("legacy goal").id, legacy.id);

  store_.reset();
  auto reopened = store::store_open(dir_ / "store");
  ASSERT_TRUE(reopened) << reopened.error().full_text();
  store_ = std::move(*reopened);
  auto lacking = txn([](store::StoreTxn& tx) { return store::store_tx_records_lacking_key(tx, store::kBoardsByGoalKey); });
  ASSERT_TRUE(lacking) << lacking.error().full_text();
  EXPECT_TRUE(lacking->empty());
  auto stored = txn([&](store::StoreTxn& tx) { return store::store_tx_record_get_scoped(tx, kBoardKind, legacy.id); });
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, board_record_json(legacy));
  const Seen keyed = look_up("LEGACY goal");
  EXPECT_EQ(keyed.id, legacy.id);
  EXPECT_EQ(keyed.held, 1u);
}

TEST_F(Boards, AFailedInsertAddsNoBoard) {
  sql("CREATE TEMP TRIGGER refuse BEFORE INSERT ON records BEGIN SELECT RAISE(ABORT, 'refused'); END");
  std::size_t held = 99;
  auto made = board_for("goal", &held);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, OrchErrorKind::Store);
  EXPECT_EQ(held, 0u);
  sql("DROP TRIGGER refuse");
  EXPECT_EQ(board_rows(), 0u);
}

Board board_at(std::string id, std::uint64_t created_ms) {
  Board board = Board::make("p1", "user", id, std::nullopt);
  board.id = std::move(id);
  board.created_ms = created_ms;
  return board;
}

WorkItem item_at(std::string id, std::string board, std::uint64_t updated_ms) {
  WorkItem item = WorkItem::make("p1", std::move(board), "user", "Item");
  item.id = std::move(id);
  item.updated_ms = updated_ms;
  return item;
}

std::vector<std::string> listed(const rec::OrderedMap<Board>& boards, const rec::OrderedMap<WorkItem>& items) {
  std::vector<std::string> ids;
  for (const Board* board : board_activity_order(boards, items)) ids.push_back(board->id);
  return ids;
}

TEST(BoardActivityOrder, LatestActivityFirstAndTheGreaterIdOnATie) {
  rec::OrderedMap<Board> boards{{"b-old", board_at("b-old", 100)}, {"b-new", board_at("b-new", 200)}};
  rec::OrderedMap<WorkItem> items;
  EXPECT_EQ(listed(boards, items), (std::vector<std::string>{"b-new", "b-old"})) << "newest created first";

  // An item updated after the other board was made brings its board first.
  items.insert_or_assign("w-1", item_at("w-1", "b-old", 250));
  EXPECT_EQ(listed(boards, items), (std::vector<std::string>{"b-old", "b-new"}));

  // An item older than its board's creation does not move it back.
  items.insert_or_assign("w-2", item_at("w-2", "b-new", 50));
  EXPECT_EQ(listed(boards, items), (std::vector<std::string>{"b-old", "b-new"}));

  // Equal activity: descending byte order of the ids.
  rec::OrderedMap<Board> tied{{"b-a", board_at("b-a", 7)}, {"b-c", board_at("b-c", 7)}, {"b-B", board_at("b-B", 7)}};
  EXPECT_EQ(listed(tied, {}), (std::vector<std::string>{"b-c", "b-a", "b-B"}));
  EXPECT_TRUE(listed({}, items).empty());
}

}  // namespace
}  // namespace qiv::orchestrate
