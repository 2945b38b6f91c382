// Adding and changing work items over a real store: board choice, ranks,
// texts, the log, the execution check, owners, and the all-or-nothing frame.
#include "qiv/orchestrate/work/work_items.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/work/work_test_support.hpp"
#include "qiv/orchestrate/state/work.hpp"
#include "qiv/store/txn_windows.hpp"

namespace qiv::orchestrate {
namespace {

using testing::task_of;

class WorkItems : public testing::WorkFixture {};

TEST(WorkStateParse, ReadsAColumnAsPeopleAndAgentsWriteIt) {
  const struct {
    const char* text;
    std::optional<WorkState> state;
  } cases[] = {
      {"todo", WorkState::todo},
      {"To Do", WorkState::todo},
      {"to-do", WorkState::todo},
      {"doing", WorkState::doing},
      {"In-Progress", WorkState::doing},
      {"  IN_PROGRESS  ", WorkState::doing},
      {"progress", WorkState::doing},
      {"DONE", WorkState::done},
      {"in  progress", std::nullopt},  // two blanks between the words
      {"finished", std::nullopt},
      {"", std::nullopt},
      {"_doing", std::nullopt},  // "-" and "_" are read after the trim
  };
  for (const auto& c : cases) EXPECT_EQ(work_state_parse(c.text), c.state) << '"' << c.text << '"';
}

TEST_F(WorkItems, BlankTitleIsRefusedAndNothingIsWritten) {
  auto added = add_work_item(*orch_, "user", " \t ", {});
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message, "an item needs a title");
  EXPECT_TRUE(event_tags().empty());
  auto boards = store::store_record_list(*store_, kBoardKind, "p1");
  ASSERT_TRUE(boards);
  EXPECT_TRUE(boards->empty());
}

TEST_F(WorkItems, AddingWithoutBoardsMakesTheBoardFirst) {
  auto added = add_work_item(*orch_, "chat", "Draft", WorkChange{.board = "  "});
  ASSERT_TRUE(added) << added.error().full_text();
  auto sent = events();
  ASSERT_EQ(sent.size(), 2u);
  auto* board = std::get_if<ev::Board>(&sent[0].kind);
  ASSERT_NE(board, nullptr);
  EXPECT_EQ(board->board.goal, "Board");
  EXPECT_EQ(board->by, "chat");
  // The board it made is stored under its goal's key.
  auto keyed = store::store_guarded_txn(*store_, "p1", [](store::StoreTxn& tx) {
    return store::store_tx_records_indexed(tx, store::kBoardsByGoalKey.by_key, "board");
  });
  ASSERT_TRUE(keyed) << keyed.error().message;
  EXPECT_EQ(keyed->size(), 1u);
  auto* work = std::get_if<ev::Work>(&sent[1].kind);
  ASSERT_NE(work, nullptr);
  EXPECT_EQ(work->item.id, added->id);
  EXPECT_EQ(added->board, board->board.id);
  EXPECT_TRUE(orch_->work().item(added->id).has_value());
  EXPECT_TRUE(orch_->work().board(board->board.id).has_value());
}

TEST_F(WorkItems, AddingGoesToTheBoardOfLatestActivity) {
  put_board("b-1", "Plans", 1000);
  put_board("b-2", "Later", 5);
  put_board("b-3", "Quiet", 10);
  auto added = add_work_item(*orch_, "user", "Next", {});
  ASSERT_TRUE(added);
  EXPECT_EQ(added->board, "b-1");  // w-1 was updated just now on b-1
  auto missing = add_work_item(*orch_, "user", "Next", WorkChange{.board = "b-9 "});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no board `b-9 `");
}

TEST_F(WorkItems, RanksPlaceItemsInTheirColumn) {
  put_board("b-2", "Ranks", 99'999'999'999'999);
  auto first = add_work_item(*orch_, "user", "A", WorkChange{.board = "b-2"});
  auto second = add_work_item(*orch_, "user", "B", WorkChange{.board = "b-2"});
  ASSERT_TRUE(first && second);
  auto between = add_work_item(*orch_, "user", "C", WorkChange{.before = second->id, .board = "b-2"});
  auto top = add_work_item(*orch_, "user", "D", WorkChange{.before = first->id, .board = "b-2"});
  auto elsewhere = add_work_item(*orch_, "user", "E", WorkChange{.before = "w-1", .board = "b-2"});
  ASSERT_TRUE(between && top && elsewhere);
  EXPECT_EQ(first->rank, 0);
  EXPECT_EQ(second->rank, 1);
  EXPECT_EQ(between->rank, 0.5);
  EXPECT_EQ(top->rank, -1);
  EXPECT_EQ(elsewhere->rank, 2);  // w-1 is on another board: last
}

// A rank reads the placed item's neighbours in its column, never the whole
// column: an unreadable item between them and the column's last is never
// reached, and the ranks are those the whole column gives.
TEST_F(WorkItems, ARankReadsItsNeighboursNotTheColumn) {
  put_board("b-2", "Ranks", 99'999'999'999'999);
  for (const auto& [id, rank] : std::vector<std::pair<std::string, double>>{{"w-a", 0}, {"w-b", 1}, {"w-c", 3}}) {
    WorkItem item = WorkItem::make("p1", "b-2", "user", id);
    item.id = id;
    item.rank = rank;
    put_item(item);
  }
  record(kWorkItemKind, "w-bad",
         Json::parse(R"({"id":"w-bad","project":"p1","board":"b-2","state":"todo","rank":2,"title":7})"));
  // The same column of another board and another column of this one.
  record(kWorkItemKind, "w-x", Json::parse(R"({"id":"w-x","project":"p1","board":"b-3","title":"x","created_ms":1,"state":"todo","rank":9})"));
  record(kWorkItemKind, "w-y", Json::parse(R"({"id":"w-y","project":"p1","board":"b-2","title":"y","created_ms":1,"state":"done","rank":9})"));
  struct Case {
    WorkChange change;
    double rank;
  } cases[] = {
      {WorkChange{.before = "w-b", .board = "b-2"}, 0.5},
      {WorkChange{.before = "w-a", .board = "b-2"}, -1},
      {WorkChange{.board = "b-2"}, 4},
      {WorkChange{.before = "w-y", .board = "b-2"}, 4},  // another column: last
  };
  for (const auto& c : cases) {
    auto added = add_work_item(*orch_, "user", "New", c.change);
    ASSERT_TRUE(added) << added.error().full_text();
    EXPECT_EQ(added->rank, c.rank) << c.change.before.value_or("(none)");
    ASSERT_TRUE(store::store_record_delete(*store_, kWorkItemKind, added->id));
  }
  // Moving w-c up before w-b: w-c itself is passed over, its new neighbour read.
  auto moved = change_work_item(*orch_, "user", "w-c", WorkChange{.before = "w-b"});
  ASSERT_TRUE(moved) << moved.error().full_text();
  EXPECT_EQ(moved->rank, 0.5);
}

TEST_F(WorkItems, AddingAsDoneStampsItWithoutAMoveStep) {
  put_board("b-1", "Plans");
  auto added = add_work_item(*orch_, "user", "Old news",
                             WorkChange{.owner = "person", .blocked = "waiting", .state = WorkState::done});
  ASSERT_TRUE(added);
  EXPECT_EQ(added->state, WorkState::done);
  EXPECT_TRUE(added->done_ms);
  EXPECT_EQ(log_texts(*added), (std::vector<std::string>{"added it", "took it", "blocked: waiting"}));
}

TEST_F(WorkItems, TextsAreCutByCharacters) {
  std::string title;
  for (int i = 0; i < 250; ++i) title += "é";
  auto changed = change_work_item(*orch_, "user", "w-1", WorkChange{.title = title});
  ASSERT_TRUE(changed);
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += "é";
  EXPECT_EQ(changed->title, expected + "…");
}

TEST_F(WorkItems, TheLogKeepsItsLast30Steps) {
  for (int i = 0; i < 30; ++i)
    ASSERT_TRUE(change_work_item(*orch_, "user", "w-1", WorkChange{.blocked = "r" + std::to_string(i)}));
  auto stored = item();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->log.size(), 30u);
  EXPECT_EQ(stored->log.front().text, "blocked: r0");  // "added it" fell off
  EXPECT_EQ(stored->log.back().text, "blocked: r29");
}

TEST_F(WorkItems, ChangesMoveBetweenColumnsAndBoards) {
  put_board("b-1", "Plans");
  put_board("b-2", "Ship");
  auto moved = change_work_item(*orch_, "user", "w-1", WorkChange{.board = " b-2", .state = WorkState::done});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->board, "b-2");
  EXPECT_TRUE(moved->done_ms);
  auto same = change_work_item(*orch_, "user", "w-1", WorkChange{.state = WorkState::done});
  auto back = change_work_item(*orch_, "user", "w-1", WorkChange{.state = WorkState::todo});
  ASSERT_TRUE(same && back);
  EXPECT_FALSE(back->done_ms);
  EXPECT_EQ(log_texts(*back), (std::vector<std::string>{"added it", "moved it to the board \"Ship\"",
                                                         "moved it to Done", "moved it to To do"}));
  auto empty = change_work_item(*orch_, "user", "w-1", {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(event_tags(), (std::vector<std::string>{"work", "work", "work", "work"}));
  auto missing = change_work_item(*orch_, "user", "w-9", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no board item `w-9`");
  auto no_board = change_work_item(*orch_, "user", "w-1", WorkChange{.board = "b-7"});
  ASSERT_FALSE(no_board);
  EXPECT_EQ(no_board.error().message, "no board `b-7`");
}

// A card move reads its own board's items, never another board's: an item
// of another board that no longer reads fails nothing and reaches no memory,
// and only what the move read or wrote is merged into memory.
TEST_F(WorkItems, ACardMoveReadsNoOtherBoardsItems) {
  put_board("b-1", "Plans");
  put_board("b-2", "Elsewhere");
  WorkItem peer = WorkItem::make("p1", "b-1", "user", "Peer");
  peer.id = "w-peer";
  peer.state = WorkState::doing;
  peer.rank = 5;
  put_item(peer);
  record(kWorkItemKind, "w-broken", Json::parse(R"({"id":"w-broken","board":"b-2","rank":"high"})"));
  // Changed in the store behind memory's back: memory keeps its own copy of
  // an item the move does not read.
  WorkItem elsewhere = WorkItem::make("p1", "b-2", "user", "Elsewhere");
  elsewhere.id = "w-else";
  put_item(elsewhere);
  elsewhere.title = "Stored only";
  record(kWorkItemKind, elsewhere.id, elsewhere.write_json().value());

  auto moved = change_work_item(*orch_, "user", "w-1", WorkChange{.state = WorkState::doing});
  ASSERT_TRUE(moved) << moved.error().full_text();
  EXPECT_EQ(moved->rank, 6) << "placed after its column's last peer";
  EXPECT_EQ(orch_->work().item("w-1").value().state, WorkState::doing);
  EXPECT_FALSE(orch_->work().item("w-broken").has_value());
  EXPECT_EQ(orch_->work().item("w-else").value().title, "Elsewhere");
}

TEST_F(WorkItems, OwnersAreReadAndLogged) {
  put_agent("ada");
  put_agent("gone", AgentState::terminated);
  struct Case {
    std::string by, owner, stored, step;
  } cases[] = {
      {"chat", " you ", "user", "gave it to the person"},
      {"user", "person", "user", ""},  // already the person's: no step
      {"user", "ada", "ada", "gave it to ada"},
      {"ada", "ada", "ada", ""},
      {"user", "", "", "left it unassigned"},
      {"user", "user", "user", "took it"},
  };
  for (const auto& c : cases) {
    auto before = item()->log.size();
    auto changed = change_work_item(*orch_, c.by, "w-1", WorkChange{.owner = c.owner});
    ASSERT_TRUE(changed) << c.owner << ": " << changed.error().message;
    EXPECT_EQ(changed->owner.value_or(""), c.stored) << c.owner;
    if (c.step.empty()) {
      EXPECT_EQ(changed->log.size(), before) << c.owner;
    } else {
      EXPECT_EQ(changed->log.back().text, c.step) << c.owner;
    }
  }
  for (std::string refused : {"You", "gone", "nobody"}) {
    auto changed = change_work_item(*orch_, "user", "w-1", WorkChange{.owner = refused});
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message, "no agent named `" + refused + "`");
  }
}

TEST_F(WorkItems, ARefusedOwnerKeepsNothingOfTheChange) {
  put_agent("ada");
  put_agent("bo");
  put_task(task_of("t1", "ada", TaskState::running));
  WorkItem w = *item();
  w.tasks = {"t1"};
  put_item(w);
  event_tags();
  auto changed = change_work_item(*orch_, "user", "w-1", WorkChange{.title = "Renamed", .owner = "bo"});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, "ada is working on it (t1); cancel that task first");
  EXPECT_EQ(item()->title, "Write the plan");
  EXPECT_TRUE(event_tags().empty());
}

TEST_F(WorkItems, APersonWaitsForTheExecutionBeforeMovingIt) {
  // Each case arranges its own item (and its own task or run).
  using Arrange = std::function<void(WorkFixture&, WorkItem&, const std::string& n)>;
  struct Case {
    std::string name;
    Arrange arrange;
    std::string refusal;  // empty: allowed
  };
  const std::string wait = "wait for this execution to finish before changing its status";
  auto with_task = [](TaskState state) -> Arrange {
    return [state](WorkFixture& f, WorkItem& w, const std::string& n) {
      f.put_task(task_of("t" + n, "ada", state));
      w.tasks = {"t" + n, "t-gone"};
    };
  };
  auto with_run = [](RunPhase phase) -> Arrange {
    return [phase](WorkFixture& f, WorkItem& w, const std::string& n) {
      f.put_run("r" + n, phase);
      w.run = "r" + n;
    };
  };
  const std::vector<Case> cases = {
      {"queued task", with_task(TaskState::queued), wait},
      {"suspended task", with_task(TaskState::suspended), wait},
      {"done task", with_task(TaskState::done), ""},
      {"failed task", with_task(TaskState::failed), ""},
      {"pending run", with_run(RunPhase::pending), wait},
      {"running run", with_run(RunPhase::running), wait},
      {"approval run", with_run(RunPhase::waiting_approval), wait},
      {"completed run", with_run(RunPhase::completed), wait},
      {"failed run", with_run(RunPhase::failed), ""},
      {"cancelled run", with_run(RunPhase::cancelled), ""},
      {"interrupted run", with_run(RunPhase::interrupted), ""},
      {"missing run", [](WorkFixture&, WorkItem& w, const std::string&) { w.run = "r-gone"; },
       "the automation execution is missing"},
      {"pending General message",
       [](WorkFixture& f, WorkItem& w, const std::string&) {
         w.id = "w-1";  // the item the conversation's messages work for
         f.submit("s1", "go");
       },
       wait},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkItem w = WorkItem::make("p1", "b-1", "user", "Case");
    w.id = "w-c" + std::to_string(++n);
    c.arrange(*this, w, std::to_string(n));
    put_item(w);
    event_tags();
    auto by_person = change_work_item(*orch_, "user", w.id, WorkChange{.state = WorkState::doing});
    if (c.refusal.empty()) {
      EXPECT_TRUE(by_person) << by_person.error().message;
      continue;
    }
    ASSERT_FALSE(by_person);
    EXPECT_EQ(by_person.error().message, c.refusal);
    EXPECT_EQ(item(w.id)->state, WorkState::todo);
    EXPECT_TRUE(event_tags().empty());
    auto same_state = change_work_item(*orch_, "user", w.id, WorkChange{.state = WorkState::todo});
    EXPECT_TRUE(same_state) << "the same column is no move";
    auto by_agent = change_work_item(*orch_, "chat", w.id, WorkChange{.state = WorkState::doing});
    EXPECT_TRUE(by_agent) << by_agent.error().message;
  }
}

TEST_F(WorkItems, ARefusedWriteLeavesRowsMemoryAndEventsAsTheyWere) {
  ASSERT_TRUE(change_work_item(*orch_, "user", "w-1", {}));  // memory now holds w-1
  event_tags();
  auto before = item();
  exec("CREATE TRIGGER refuse_work BEFORE UPDATE ON records WHEN NEW.kind = 'orch_work' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  exec("CREATE TRIGGER refuse_new_work BEFORE INSERT ON records WHEN NEW.kind = 'orch_work' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto changed = change_work_item(*orch_, "user", "w-1", WorkChange{.title = "Renamed"});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind, OrchErrorKind::Store);
  auto added = add_work_item(*orch_, "user", "More", {});
  ASSERT_FALSE(added);
  EXPECT_EQ(item()->title, before->title);
  EXPECT_EQ(item()->updated_ms, before->updated_ms);
  auto boards = store::store_record_list(*store_, kBoardKind, "p1");
  ASSERT_TRUE(boards);
  EXPECT_TRUE(boards->empty()) << "the board made on the way was rolled back";
  {
    EXPECT_EQ(orch_->work().items().size(), 1u);
    EXPECT_EQ(orch_->work().item("w-1").value().title, "Write the plan");
    EXPECT_TRUE(orch_->work().tables().boards.empty());
  }
  EXPECT_TRUE(event_tags().empty());
}

// What a read change sets, member by member; "-" for a member left alone.
std::string set_members(const WorkChange& c) {
  auto text = [](const std::optional<std::string>& v) { return v ? *v : std::string("-"); };
  const std::string state = c.state ? std::string(rec::write_value(*c.state).get<std::string>()) : "-";
  return text(c.title) + "|" + text(c.note) + "|" + state + "|" + text(c.owner) + "|" + text(c.blocked) + "|" +
         text(c.before) + "|" + text(c.board);
}

TEST(WorkChangeRead, ReadsTheRecordAndItsArrayForm) {
  const struct {
    const char* json;
    const char* set;      // the members set, when it reads
    const char* refusal;  // the reader's message, when it does not
  } cases[] = {
      {"{}", "-|-|-|-|-|-|-", nullptr},
      {"[]", "-|-|-|-|-|-|-", nullptr},
      {R"({"state": "doing"})", "-|-|doing|-|-|-|-", nullptr},
      {R"({"state": {"doing": null}})", "-|-|doing|-|-|-|-", nullptr},
      {R"({"state": null, "title": null})", "-|-|-|-|-|-|-", nullptr},
      {R"({"state": "Doing"})", nullptr, "unknown variant `Doing`, expected one of `todo`, `doing`, `done`"},
      {R"({"state": {}})", nullptr, "invalid value: map, expected map with a single key"},
      {R"({"state": {"todo": null, "done": null}})", nullptr, "invalid value: map, expected map with a single key"},
      {R"({"state": 5})", nullptr, "invalid type: integer `5`, expected string or map"},
      {R"({"owner": 3})", nullptr, "invalid type: integer `3`, expected a string"},
      {R"({"color": "red", "blocked": "", "before": "w-2", "board": "b-1"})", "-|-|-|-||w-2|b-1", nullptr},
      {"[null, null, null, null, null, null, null, null]", nullptr,
       "invalid length 8, expected fewer elements in array"},
      {R"(["Plan", "notes"])", "Plan|notes|-|-|-|-|-", nullptr},
      {R"(["T", null, "done", "ann", "why", "w-3", "b-2"])", "T|-|done|ann|why|w-3|b-2", nullptr},
      {"true", nullptr, "invalid type: boolean `true`, expected struct WorkChange"},
      {"5", nullptr, "invalid type: integer `5`, expected struct WorkChange"},
      {"1.5", nullptr, "invalid type: floating point `1.5`, expected struct WorkChange"},
      {"null", nullptr, "invalid type: null, expected struct WorkChange"},
      {R"("later")", nullptr, "invalid type: string \"later\", expected struct WorkChange"},
  };
  for (const auto& c : cases) {
    auto read = WorkChange::from_value(parse_json(c.json).value());
    if (c.set) {
      ASSERT_TRUE(read) << c.json << ": " << read.error().message;
      EXPECT_EQ(set_members(*read), c.set) << c.json;
    } else {
      ASSERT_FALSE(read) << c.json;
      EXPECT_EQ(read.error().message, c.refusal) << c.json;
    }
  }
}

TEST(WorkStateRead, ANameOrAnObjectOfThatOneName) {
  EXPECT_EQ(rec::read<WorkState>(Json("done")).value(), WorkState::done);
  EXPECT_EQ(rec::read<WorkState>(parse_json(R"({"todo": null})").value()).value(), WorkState::todo);
  EXPECT_EQ(rec::read<WorkState>(Json("later")).error().message,
            "unknown variant `later`, expected one of `todo`, `doing`, `done`");
  EXPECT_EQ(rec::read<WorkState>(Json(true)).error().message, "invalid type: boolean `true`, expected string or map");
}

}  // namespace
}  // namespace qiv::orchestrate
