// The goal boards as agents keep them, on a real store: the three tools,
// the views and their limits, the refusals, and the texts the model reads.
#include "qiv/orchestrate/agent_tools/board_tools.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/orchestrate/work/board_edits.hpp"
#include "qiv/orchestrate/work/board_queries.hpp"
#include "qiv/orchestrate/work/work_items.hpp"
#include "qiv/orchestrate/state/work.hpp"
#include "qiv/store/projects.hpp"

namespace qiv::orchestrate {
namespace {

// Runs the tools against a store and an orchestrator set up anew for each test. The helpers below
// make boards and items directly as the actor "user", so what the tools make as "chat" can be told
// apart.
class GoalBoardTools : public testing::OrchFixture {
 protected:
  void SetUp() override {
    // The base goes first, because `store_` is used right after it.
    OrchFixture::SetUp();
    ASSERT_TRUE(store::store_project_put(*store_, testing::project_named("p1")));
    orch_ = open();
    testing::add_agent(*orch_, testing::agent_of("writer"));
    tools_ = std::make_shared<BoardTools>(orch_);
  }

  // The result, or the error's text.
  Json call(std::string_view action, const Json& input = Json::object(), std::optional<std::string> work = {}) {
    runtime::CallContext context;
    context.work = std::move(work);
    auto result = tools_->call(action, input, context);
    // A refusal becomes an object with the single member "error", so a test can compare results
    // and refusals in the same way.
    if (!result) return Json{{"error", result.error().text()}};
    return result->value;
  }

  Board board(std::string goal) {
    auto made = board_for_goal(*orch_, "user", goal, std::nullopt);
    EXPECT_TRUE(made) << made.error().message;
    return made->board;
  }

  // A board under a chosen id, stored and known, as making one leaves it.
  Board known_board(std::string id, std::string goal) {
    // Board::make gives the board an id of its own, which is replaced before the board is stored.
    // The board then goes both into the store and into the orchestrator's work state, because the
    // tools look it up through the orchestrator.
    auto made = Board::make("p1", "user", goal, std::nullopt);
    made.id = std::move(id);
    EXPECT_TRUE(store::store_record_put(*store_, kBoardKind, made.id, "p1", made.write_json()));
    orch_->work().put(made);
    return made;
  }

  void items(const Board& on, std::size_t count, WorkState state = WorkState::todo) {
    for (std::size_t i = 0; i < count; ++i) {
      // Titles are numbered from "item 0", and the state is set as the item is added. A failed
      // ASSERT leaves only this helper, not the test that called it.
      auto added = add_work_item(*orch_, "user", "item " + std::to_string(i), WorkChange{.board = on.id, .state = state});
      ASSERT_TRUE(added) << added.error().message;
    }
  }

  std::shared_ptr<Orchestrator> orch_;
  std::shared_ptr<BoardTools> tools_;
};

TEST_F(GoalBoardTools, AProjectWithoutBoardsSaysSoInTheResultAndTheDescription) {
  // The whole object is compared, so an additional member would fail the test too.
  EXPECT_EQ(call("board.list"), (Json{{"summary", "There are no boards yet."}, {"boards", Json::array()}}));
  const auto descriptors = tools_->descriptors();
  ASSERT_EQ(descriptors.size(), 3u);
  EXPECT_EQ(descriptors[0].name, "board.list");
  EXPECT_EQ(descriptors[1].name, "board.add");
  EXPECT_EQ(descriptors[2].name, "board.update");
  // The leading space is the one that ends the fixed part of the description.
  EXPECT_TRUE(descriptors[0].summary.ends_with(" There are no boards yet."));
  // Made afresh: the description follows the boards.
  items(board("Launch"), 2);
  EXPECT_TRUE(tools_->descriptors()[0].summary.ends_with(" Boards: \"Launch\" (2 to do, 0 in progress, 0 done)."));
  EXPECT_EQ(call("board.nothing"), (Json{{"error", "unknown action: board.nothing"}}));
}

TEST_F(GoalBoardTools, TheListShowsSixBoardsFortyOpenItemsAndFiveDoneOfEach) {
  const auto second = board("Second");
  items(second, 3);
  const auto first = board("First");
  items(first, 50);
  items(first, 7, WorkState::done);
  // Five more boards make seven in all, one above the limit of six, which gives the "1 older"
  // expected below.
  for (int i = 0; i < 5; ++i) board("older " + std::to_string(i));
  // Activity decides the order: the boards just made come first, then
  // first (its items are newer), then second.
  const auto listed = call("board.list");
  ASSERT_EQ(listed["boards"].size(), 6u);
  EXPECT_TRUE(listed["summary"].get<std::string>().ends_with("; 1 older."));
  // The summary counts all 50 open and 7 done items, although the view of the board shows fewer.
  EXPECT_NE(listed["summary"].get<std::string>().find("\"First\" (50 to do, 0 in progress, 7 done)"), std::string::npos);

  const auto& views = listed["boards"];
  std::map<std::string, Json> by_goal;
  // Keyed by goal, so the checks below do not depend on the places of the boards in the list.
  for (const auto& view : views) by_goal[view["goal"]] = view;
  ASSERT_TRUE(by_goal.contains("First"));
  // The boards ahead of this one have no items and use none of the allowance, so it gets all 40:
  // 50 - 40 leaves 10 more open, and 7 - 5 leaves 2 more done.
  EXPECT_EQ(by_goal["First"]["items"].size(), 40u);
  EXPECT_EQ(by_goal["First"]["more_open"], 10);
  EXPECT_EQ(by_goal["First"]["done"].size(), 5u);
  EXPECT_EQ(by_goal["First"]["more_done"], 2);
  // The seventh board, the oldest by activity, is the one left out.
  EXPECT_FALSE(by_goal.contains("Second"));

  // Without the older boards: the second board gets none of the allowance.
  for (int i = 0; i < 5; ++i) {
    for (const auto& b : board_list(*orch_)) {
      if (b.goal == "older " + std::to_string(i)) {
        ASSERT_TRUE(remove_board(*orch_, b.id));
      }
    }
  }
  // With only two boards left, the first uses up the 40, so the three open items of the second are
  // all reported under more_open.
  const auto two = call("board.list")["boards"];
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0]["goal"], "First");
  EXPECT_EQ(two[0]["items"].size(), 40u);
  EXPECT_EQ(two[1]["goal"], "Second");
  EXPECT_EQ(two[1]["items"].size(), 0u);
  EXPECT_EQ(two[1]["more_open"], 3);
  EXPECT_EQ(two[1]["more_done"], 0);
}

TEST_F(GoalBoardTools, AddFindsItsBoardByIdOrGoalAndRefusesWhatNamesNone) {
  // The chosen id lets the cases below spell it out. The two blanks in the goal show that goals
  // are matched with runs of blanks ignored, while the goal itself is kept as written.
  const auto launch = known_board("b-1a2b3c4d", "Launch  the Plan");
  struct Case {
    Json input;
    std::string answer;  // the error, or the goal of the board added to
  };
  const auto item = Json::array({Json{{"title", "Draft"}}});
  // The order matters: two refusals quote a summary with "0 to do", so they have to come before
  // the cases that add items. "b-1A2B3C4D" differs from the known id only in capitals and is still
  // refused. The last text has a "g", so it is no board id and becomes the goal of a new board.
  const Case cases[] = {
      {Json{{"board", launch.id}, {"items", Json::array()}}, "invalid input for `board.add`: name at least one item"},
      {Json{{"items", item}}, "invalid input for `board.add`: name the goal this work is for in `board`: an existing "
                              "board's goal or id, or a new goal"},
      {Json{{"board", "  "}, {"items", item}}, "invalid input for `board.add`: name the goal this work is for in "
                                               "`board`: an existing board's goal or id, or a new goal"},
      {Json{{"board", "b-12AB34CD"}, {"items", item}},
       "invalid input for `board.add`: no board `b-12AB34CD`; Boards: \"Launch  the Plan\" (0 to do, 0 in progress, "
       "0 done)."},
      {Json{{"board", "b-1A2B3C4D"}, {"items", item}},
       "invalid input for `board.add`: no board `b-1A2B3C4D`; Boards: \"Launch  the Plan\" (0 to do, 0 in progress, "
       "0 done)."},
      {Json{{"board", launch.id}, {"items", item}}, "Launch  the Plan"},
      {Json{{"board", "  launch THE plan "}, {"items", item}}, "Launch  the Plan"},
      {Json{{"board", "b-12ab34cg"}, {"items", item}}, "b-12ab34cg"},
  };
  for (const auto& [input, answer] : cases) {
    SCOPED_TRACE(input.dump());
    const auto result = call("board.add", input);
    // The answer is the error for a refused call, else the goal of the board the item went to.
    EXPECT_EQ(result.contains("error") ? result["error"] : result["goal"], answer);
  }
  // The two are the known board and the one made for "b-12ab34cg".
  EXPECT_EQ(board_list(*orch_).size(), 2u) << "a goal in other capitals and blanks makes no board";
}

TEST_F(GoalBoardTools, AddKeepsWhatItAddedBeforeARefusal) {
  // The first element is valid and has blanks around its title; the second has no title and ends
  // the call.
  const auto refused = call("board.add", Json{{"board", "Release"},
                                              {"items", Json::array({Json{{"title", " Write notes "}, {"owner", "writer"}},
                                                                     Json{{"note", "no title"}}})}});
  EXPECT_EQ(refused["error"], "invalid input for `board.add`: an item needs a title");
  const auto items = work_items_list(*orch_);
  ASSERT_EQ(items.size(), 1u);
  // The title was trimmed before it was stored.
  EXPECT_EQ(items[0].title, "Write notes");
  EXPECT_EQ(items[0].owner, "writer");
  // The item is recorded as made by "chat", the tools' actor, and not by its owner "writer".
  EXPECT_EQ(items[0].by, "chat");

  // A plain string is no item: the new board stays, empty.
  EXPECT_EQ(call("board.add", Json{{"board", "Empty goal"}, {"items", Json::array({"Draft"})}})["error"],
            "invalid input for `board.add`: an item needs a title");
  // One board is "Release" from the first call, the other "Empty goal" from the second; both
  // outlive their refusals.
  ASSERT_EQ(board_list(*orch_).size(), 2u);
}

TEST_F(GoalBoardTools, ABoardMadeInAChatIsShownBesideIt) {
  // The last argument is the work key of the turn, from which the new board takes its chat "c-9".
  const auto added = call("board.add", Json{{"board", "Beside"}, {"items", Json::array({Json{{"title", "One"}}})}},
                          "session:c-9/4");
  ASSERT_FALSE(added.contains("error")) << added.dump();
  const auto made = board_list(*orch_);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].chat, "c-9");
  EXPECT_EQ(made[0].by, "chat");

  // The chat ends at the first slash or at the end of the text. An empty chat, another prefix and
  // a missing key all give none.
  const std::pair<std::optional<std::string>, std::optional<std::string>> works[] = {
      {"session:c-1/3", "c-1"}, {"session:c-1", "c-1"}, {"session:", std::nullopt},
      {"session:/3", std::nullopt}, {"task:t-1", std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (const auto& [work, chat] : works) EXPECT_EQ(board_chat_from_work(work), chat) << work.value_or("none");
}

TEST_F(GoalBoardTools, UpdateReadsStatesLooselyAndKeepsWhatIsNotGiven) {
  // The note is there so that clearing it can be seen at the end of the test.
  auto item = add_work_item(*orch_, "user", "Outline", WorkChange{.note = "first notes"});
  ASSERT_TRUE(item);
  struct Case {
    Json change;
    std::string answer;  // the state after, or the error
  };
  // The cases share one item, so each starts from the state the last one left. The blank state and
  // the number 3 expect "doing" because they change nothing: the third case set it, and the
  // refused "started" left it alone.
  const Case cases[] = {
      {Json{{"state", "In-Progress"}}, "doing"},
      {Json{{"state", " TODO "}}, "todo"},
      {Json{{"state", "in_progress"}}, "doing"},
      {Json{{"state", "started"}}, "invalid input for `board.update`: state is todo, doing or done"},
      {Json{{"state", "  "}}, "doing"},
      {Json{{"state", 3}}, "doing"},
      {Json{{"state", "done"}}, "done"},
  };
  for (const auto& [change, answer] : cases) {
    SCOPED_TRACE(change.dump());
    auto input = change;
    input["item"] = item->id;
    const auto result = call("board.update", input);
    EXPECT_EQ(result.contains("error") ? result["error"] : result["updated"]["state"], answer);
  }
  // The blanks around the id are trimmed. The blank note clears the stored one, so the view has no
  // `note`, while the blank title leaves "Outline" in place.
  const auto cleared = call("board.update", Json{{"item", " " + item->id + " "}, {"note", "  "}, {"title", " "}});
  EXPECT_EQ(cleared, (Json{{"updated", Json{{"item", item->id}, {"title", "Outline"}, {"state", "done"}}}}));
  EXPECT_EQ(call("board.update", Json{{"item", "w-1"}})["error"], "invalid input for `board.update`: no board item `w-1`");
}

TEST_F(GoalBoardTools, ItemViewsAndRows) {
  // Built by hand and never stored, so views and rows are tested apart from the store.
  WorkItem item;
  item.id = "w-1a2b3c4d";
  item.title = "Write the outline";
  item.state = WorkState::doing;
  item.owner = "writer";
  EXPECT_EQ(item.tool_view(), (Json{{"item", "w-1a2b3c4d"}, {"title", "Write the outline"}, {"state", "doing"},
                                    {"owner", "writer"}}));
  EXPECT_EQ(board_item_row(item.tool_view()), "w-1a2b3c4d [doing, writer] Write the outline");
  item.blocked = "waiting for the brief";
  EXPECT_EQ(board_item_row(item.tool_view()),
            "w-1a2b3c4d [doing, writer] Write the outline (blocked: waiting for the brief)");
  // An empty owner and a missing one differ in the view, which keeps "" as a member, but not in
  // the row, which leaves out both.
  item.owner = "";
  item.state = WorkState::todo;
  EXPECT_EQ(item.tool_view()["owner"], "");
  EXPECT_EQ(board_item_row(item.tool_view()), "w-1a2b3c4d [todo] Write the outline (blocked: waiting for the brief)");
  item.owner.reset();
  item.blocked.reset();
  EXPECT_EQ(board_item_row(item.tool_view()), "w-1a2b3c4d [todo] Write the outline");

  // A note is shown up to 300 characters. The second one is trimmed before it is cut, since the
  // leading blank would otherwise take one of the 300 places. A note of blanks is shown as "",
  // while an empty one leaves no member.
  const std::pair<std::string, std::optional<std::string>> notes[] = {
      {std::string(300, 'n'), std::string(300, 'n')},
      {" " + std::string(301, 'n'), std::string(300, 'n') + "…"},
      {"   ", ""},
      {"", std::nullopt},
  };
  for (const auto& [note, shown] : notes) {
    item.note = note;
    const auto view = item.tool_view();
    EXPECT_EQ(view.contains("note") ? std::optional(view["note"].get<std::string>()) : std::nullopt, shown);
  }
  // The id is a number and so reads as empty, and the missing state leaves the brackets empty.
  EXPECT_EQ(board_item_row(Json{{"item", 3}, {"title", "t"}}), " [] t");
}

TEST_F(GoalBoardTools, TheModelReadsEachResultAsText) {
  // These views are written by hand, so the texts are tested without any board or item in the
  // store.
  const Json open = Json{{"item", "w-1"}, {"title", "One"}, {"state", "todo"}};
  const Json doing = Json{{"item", "w-2"}, {"title", "Two"}, {"state", "doing"}, {"owner", "writer"}};
  const Json done = Json{{"item", "w-3"}, {"title", "Three"}, {"state", "done"}};
  const Json listed = {
      {"summary", "Boards: \"Launch\" (1 to do, 1 in progress, 1 done)."},
      {"boards", Json::array({Json{{"board", "b-1"}, {"goal", "Launch"}, {"items", Json::array({open, doing})},
                                   {"more_open", 3}, {"done", Json::array({done})}, {"more_done", 0}}})}};
  auto text = board_result_text("board.list", listed);
  ASSERT_TRUE(text);
  // The line for the 3 hidden items stands between the open rows and the done row.
  EXPECT_EQ(text->text,
            "Boards: \"Launch\" (1 to do, 1 in progress, 1 done).\n\nBoard \"Launch\" (b-1):\nw-1 [todo] One\n"
            "w-2 [doing, writer] Two\n(3 more open)\nw-3 [done] Three");
  EXPECT_EQ(text->identifiers, (std::vector<std::string>{"b-1", "w-1", "w-2", "w-3"}));
  // Zero, a negative number and a number given as a string all leave out the line about more
  // items.
  for (const Json& more : {Json(0), Json(-1), Json("3")}) {
    auto changed = listed;
    changed["boards"][0]["more_open"] = more;
    EXPECT_EQ(board_result_text("board.list", changed)->text.find("more open"), std::string::npos) << more.dump();
  }

  // Here `added` is a single object instead of an array, and it reads as a list of one.
  const auto one = board_result_text("board.add", Json{{"board", "b-1"}, {"goal", "Launch"}, {"added", open}});
  EXPECT_EQ(one->text, "added 1 item to the board \"Launch\" (b-1):\nw-1 [todo] One");
  EXPECT_EQ(one->identifiers, (std::vector<std::string>{"b-1", "w-1"}));
  const auto two =
      board_result_text("board.add", Json{{"board", "b-1"}, {"goal", "Launch"}, {"added", Json::array({open, doing})}});
  EXPECT_EQ(two->text, "added 2 items to the board \"Launch\" (b-1):\nw-1 [todo] One\nw-2 [doing, writer] Two");

  const auto now = board_result_text("board.update", Json{{"updated", doing}});
  EXPECT_EQ(now->text, "board item now: w-2 [doing, writer] Two");
  EXPECT_EQ(now->identifiers, std::vector<std::string>{"w-2"});
  // An empty list is no failure: the text simply ends after the colon, and no ids are named.
  const auto none = board_result_text("board.update", Json{{"updated", Json::array()}});
  EXPECT_EQ(none->text, "board item now: ");
  EXPECT_TRUE(none->identifiers.empty());

  // Names are matched with their capitals, and the action of another tool gets no text from here.
  EXPECT_FALSE(board_result_text("Board.list", listed));
  EXPECT_FALSE(board_result_text("agents.delegate", listed));
  // The presenter has to give the same text as the function it wraps.
  EXPECT_EQ(board_result_presenter()->present("board.update", Json{{"updated", doing}})->text, now->text);
}

TEST_F(GoalBoardTools, CountsNameBlockedItemsThatAreNotDone) {
  WorkItem todo1, todo2, doing, done;
  todo1.state = todo2.state = WorkState::todo;
  doing.state = WorkState::doing;
  doing.blocked = "the brief";
  done.state = WorkState::done;
  // This leftover text on a done item must not add a blocked count below.
  done.blocked = "kept from before";
  const WorkItem* all[] = {&todo1, &todo2, &doing};
  EXPECT_EQ(board_counts_text(all), "2 to do, 1 in progress, 0 done, 1 blocked");
  const WorkItem* with_done[] = {&todo1, &done};
  EXPECT_EQ(board_counts_text(with_done), "1 to do, 0 in progress, 1 done");
  // Digits of either case pass. The others fail by a letter that is no hex digit, by seven digits,
  // by a wrong prefix and by nine digits.
  const std::pair<std::string_view, bool> ids[] = {{"b-12AB34CD", true}, {"b-12ab34cg", false}, {"b-12ab34c", false},
                                                   {"x-12ab34cd", false}, {"b-12ab34cd0", false}};
  for (const auto& [id, form] : ids) EXPECT_EQ(is_board_id_form(id), form) << id;
}

}  // namespace
}  // namespace qiv::orchestrate
