// The work item form and its log.
#include "qiv/orchestrate/records/work_item.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "qiv/orchestrate/records/record_test_support.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/store.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::orchestrate {
namespace {

using testing::json;
using testing::keys_of;
using testing::read_error;

// Holds the four required keys and no others, so anything more in the written form comes from
// defaults.
constexpr const char* kMinimal = R"({"id":"w-1","project":"p","title":"t","created_ms":4})";

// Uses EXPECT because ASSERT returns void and cannot stand in a function with a result. The
// message after << is evaluated on failure alone, so error() is not called on a value that is
// present.
Json work_item_written(const WorkItem& item) {
  auto value = item.write_json();
  EXPECT_TRUE(value) << value.error().message;
  return value ? *value : Json();
}

// Of the 18 keys, conversation, archived_by and run are left out. updated_ms stays 0 when absent;
// it is not filled from created_ms.
TEST(WorkItemForm, MinimalItemWritesFifteenKeys) {
  auto item = WorkItem::from_value(json(kMinimal));
  ASSERT_TRUE(item) << item.error().message;
  EXPECT_EQ(print_json(work_item_written(*item)),
            R"({"id":"w-1","project":"p","board":"","title":"t","note":"","state":"todo","owner":null,)"
            R"("blocked":null,"tasks":[],"rank":0.0,"log":[],"by":"","created_ms":4,"updated_ms":0,"done_ms":null})");
}

TEST(WorkItemForm, FullItemRoundTripsInTableOrder) {
  // The keys stand in the reverse of table order, so the order checked below has to come from the
  // writer. The unknown key "priority" is accepted and dropped, and rank is given as the integer
  // 3.
  const char* full =
      R"({"done_ms":9,"updated_ms":8,"created_ms":4,"by":"chat","log":[{"at_ms":4,"by":"chat","text":"added it"}],)"
      R"("rank":3,"run":"ar-1","archived_by":["u1"],"conversation":"c1","tasks":["t1"],"blocked":"keys",)"
      R"("owner":"user","state":"done","note":"n","title":"t","board":"b-1","project":"p","id":"w-1","priority":2})";
  auto item = WorkItem::from_value(json(full));
  ASSERT_TRUE(item) << item.error().message;
  EXPECT_EQ(item->rank, 3.0);
  const Json value = work_item_written(*item);
  EXPECT_EQ(keys_of(value), (std::vector<std::string>{"id", "project", "board", "title", "note", "state", "owner",
                                                      "blocked", "tasks", "conversation", "archived_by", "run",
                                                      "rank", "log", "by", "created_ms", "updated_ms", "done_ms"}));
  EXPECT_EQ(print_json(value.at("rank")), "3.0");
  // Reading the written value back and comparing whole items shows that no field is lost on the
  // way out.
  auto back = WorkItem::from_value(value);
  ASSERT_TRUE(back);
  EXPECT_TRUE(rec::equal(*back, *item));
}

TEST(WorkItemForm, NullOrEmptyOptionalsAreLeftOut) {
  auto item = WorkItem::from_value(
      json(R"({"id":"w-1","project":"p","title":"t","created_ms":4,"conversation":null,"run":null,"archived_by":[]})"));
  ASSERT_TRUE(item) << item.error().message;
  EXPECT_EQ(keys_of(work_item_written(*item)).size(), 15u);
}

TEST(WorkItemForm, ArrayFormNeedsSixteenElements) {
  // Elements go by table position, so conversation, archived_by and run keep their places here
  // although an object may omit them. The sixteenth element is created_ms, the last required
  // field; updated_ms and done_ms fall back to their defaults.
  Json sixteen = json(R"(["w-1","p","b","t","n","doing",null,null,[],null,[],null,1.5,[],"chat",4])");
  auto item = WorkItem::from_value(sixteen);
  ASSERT_TRUE(item) << item.error().message;
  EXPECT_EQ(item->updated_ms, 0u);
  EXPECT_FALSE(item->done_ms);
  EXPECT_EQ(item->state, WorkState::doing);

  // Index 15 is created_ms. Without it the array is too short, and the message names the full 18
  // elements, not the 16 that would do.
  sixteen.erase(15);
  EXPECT_EQ(read_error<WorkItem>(sixteen), "invalid length 15, expected struct WorkItem with 18 elements");
  // The elements after created_ms are 5 for updated_ms, null for done_ms, and a 0 that has no
  // field left.
  Json nineteen = json(R"(["w-1","p","b","t","n","doing",null,null,[],null,[],null,1.5,[],"chat",4,5,null,0])");
  EXPECT_EQ(read_error<WorkItem>(nineteen), "invalid length 19, expected fewer elements in array");
}

TEST(WorkItemForm, RefusesWhatItCannotRead) {
  struct Case {
    const char* extra;
    const char* error;
  };
  // Each `extra` is added to an otherwise valid object, so the error comes from that key. A
  // default covers a missing key, not a null one: board, tasks, state and rank all refuse null.
  // State names are matched by exact case.
  const Case cases[] = {
      {R"("state":"Doing")", "unknown variant `Doing`, expected one of `todo`, `doing`, `done`"},
      {R"("state":null)", "invalid type: null, expected string or map"},
      {R"("rank":"3")", R"(invalid type: string "3", expected f64)"},
      {R"("rank":null)", "invalid type: null, expected f64"},
      {R"("board":null)", "invalid type: null, expected a string"},
      {R"("tasks":null)", "invalid type: null, expected a sequence"},
      {R"("log":[{"at_ms":1,"by":"x"}])", "missing field `text`"},
      {R"("updated_ms":-1)", "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(R"({"id":"w-1","project":"p","title":"t","created_ms":4,)") + c.extra + "}";
    EXPECT_EQ(read_error<WorkItem>(json(text)), c.error) << text;
  }
  EXPECT_EQ(read_error<WorkItem>(json(R"({"id":"w-1","project":"p","title":"t"})")), "missing field `created_ms`");
}

// Covers both ways of writing. try_append_text must also leave the target string as it was, so
// that a failed write never leaves half a record behind the text already there.
TEST(WorkItemForm, ARankThatIsNotFiniteIsNotWritten) {
  for (const double rank : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity()}) {
    WorkItem item = WorkItem::make("p", "b-1", "chat", "t");
    item.rank = rank;
    auto value = item.write_json();
    ASSERT_FALSE(value) << rank;
    EXPECT_EQ(value.error().message, std::isnan(rank) ? "a floating point NaN cannot be written as JSON"
                                                      : "a floating point infinity cannot be written as JSON");
    std::string text = "kept";
    EXPECT_FALSE(rec::try_append_text(text, item));
    EXPECT_EQ(text, "kept");
  }
}

TEST(WorkItemMake, StartsWithOneStep) {
  // The two leading spaces are trimmed before counting. That leaves 201 characters, one too many,
  // so 200 are kept and the ellipsis is added after them.
  const WorkItem item = WorkItem::make("p", "b-1", "chat", "  " + std::string(201, 't'));
  EXPECT_EQ(item.title, std::string(200, 't') + "\u2026");
  EXPECT_EQ(item.id.substr(0, 2), "w-");
  EXPECT_EQ(item.id.size(), 10u);
  EXPECT_EQ(item.state, WorkState::todo);
  EXPECT_EQ(item.by, "chat");
  EXPECT_EQ(item.board, "b-1");
  EXPECT_EQ(item.created_ms, item.updated_ms);
  ASSERT_EQ(item.log.size(), 1u);
  EXPECT_EQ(item.log[0].by, "chat");
  EXPECT_EQ(item.log[0].text, "added it");
  EXPECT_EQ(item.log[0].at_ms, item.created_ms);
}

// A new item's id is drawn again while a stored item of this project or of
// another holds it: the insert of a taken id failed the admission whole
// ("UNIQUE constraint failed"). Draws that never find a free id end in
// words.
TEST(WorkItemMake, ATakenIdIsDrawnAgain) {
  qiv::testing::TempDir dir;
  auto store = store::store_open(dir / "store");
  ASSERT_TRUE(store) << store.error().message;
  // One taken id belongs to the project that asks, p-1, and one to p-2, since ids must be free
  // across projects.
  for (const auto& [id, project] : {std::pair{"w-0000here", "p-1"}, std::pair{"w-000other", "p-2"}}) {
    WorkItem stored = WorkItem::make(project, "b-1", "user", "stored");
    stored.id = id;
    ASSERT_TRUE(store::store_record_put(**store, kWorkItemKind, id, project, *stored.write_json()));
  }
  struct Case {
    std::vector<std::string> ids;  // what the draws give, in turn
    std::optional<std::string> made;
    int draws;
  };
  // The third case meets the other project's id, then its own project's, and succeeds on draw 3.
  // The last offers 20 taken ids but expects 16 draws, so it is the limit that ends the search and
  // not the end of the list.
  const std::vector<Case> cases = {
      {{"w-00000new"}, "w-00000new", 1},
      {{"w-0000here", "w-00000new"}, "w-00000new", 2},
      {{"w-000other", "w-0000here", "w-00000new"}, "w-00000new", 3},
      {std::vector<std::string>(20, "w-0000here"), std::nullopt, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ids.front() + " first, " + std::to_string(c.ids.size()) + " draws given");
    int drawn = 0;
    const auto draw = [&] {
      WorkItem item = WorkItem::make("p-1", "b-1", "user", "new");
      // at() throws when a case draws more often than it has ids, so an unexpected extra draw
      // cannot pass unnoticed.
      item.id = c.ids.at(static_cast<std::size_t>(drawn++));
      return item;
    };
    auto made = store::store_guarded_txn(**store, "p-1", [&](store::StoreTxn& tx) { return unused_work_item(tx, draw); });
    // Checked for success and failure alike. The counter is not reset inside the transaction, so a
    // body that ran twice would show up as too many draws.
    EXPECT_EQ(drawn, c.draws);
    if (c.made) {
      ASSERT_TRUE(made) << made.error().message;
      EXPECT_EQ(made->id, *c.made);
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().message, "no free work item id");
    }
  }
}

// Boards' ids are as short: a taken one is drawn again too (the start's
// board for orphaned items wrote a new board over a taken id's).
TEST(WorkItemMake, ATakenBoardIdIsDrawnAgain) {
  qiv::testing::TempDir dir;
  auto store = store::store_open(dir / "store");
  ASSERT_TRUE(store) << store.error().message;
  Board stored = Board::make("p-1", "user", "Stored", std::nullopt);
  stored.id = "b-0000here";
  ASSERT_TRUE(store::store_record_put(**store, kBoardKind, stored.id, "p-1", board_record_json(stored)));
  int drawn = 0;
  auto made = store::store_guarded_txn(**store, "p-1", [&](store::StoreTxn& tx) {
    return unused_record<Board>(tx, kBoardKind, "board", [&] {
      Board board = Board::make("p-1", "user", "New", std::nullopt);
      // The first draw gives the taken id and any later one the free id, so a count of 2 means
      // exactly one retry.
      board.id = drawn++ == 0 ? "b-0000here" : "b-00000new";
      return board;
    });
  });
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->id, "b-00000new");
  EXPECT_EQ(drawn, 2);
}

TEST(WorkItemLog, KeepsTheNewestThirtyAndCutsTexts) {
  WorkItem item = WorkItem::make("p", "b-1", "chat", "t");
  // make has already stamped the current time; clearing it lets the check below prove that
  // appending sets updated_ms.
  item.updated_ms = 0;
  // Twenty-nine steps join "added it" to make exactly 30, the limit, so nothing is dropped yet.
  for (int i = 1; i < 30; ++i) work_item_log_append(item, "a", std::to_string(i));
  ASSERT_EQ(item.log.size(), 30u);
  EXPECT_EQ(item.log.front().text, "added it");
  EXPECT_GT(item.updated_ms, 0u);

  // The 31st step pushes out "added it", and "1" becomes the oldest. The text is trimmed, but `by`
  // is kept with its spaces.
  work_item_log_append(item, "  bot  ", "  done  ");
  ASSERT_EQ(item.log.size(), 30u);
  EXPECT_EQ(item.log.front().text, "1");
  EXPECT_EQ(item.log.back().text, "done");
  EXPECT_EQ(item.log.back().by, "  bot  ");

  struct Case {
    std::string text;
    std::string stored;
  };
  // The limit is on characters and excludes the ellipsis: 300 stay whole, 301 become 300 and the
  // ellipsis. A two-byte character in place 301 is dropped whole. Blank or empty text still makes
  // a step.
  const Case cases[] = {
      {std::string(301, 'x'), std::string(300, 'x') + "\u2026"},
      {std::string(300, 'x'), std::string(300, 'x')},
      {std::string(300, 'x') + "\u00e9", std::string(300, 'x') + "\u2026"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    work_item_log_append(item, "a", c.text);
    EXPECT_EQ(item.log.back().text, c.stored);
    // The log was full before the loop, so each append also drops one old step.
    EXPECT_EQ(item.log.size(), 30u);
  }
}

}  // namespace
}  // namespace qiv::orchestrate
