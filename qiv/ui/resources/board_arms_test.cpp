/*
 * Drives the board operations against the chat's real orchestrator and checks what the page gets
 * back, from the empty view to edits, shared tasks and refusals. Tests send an operation with
 * `call`, then usually read the `board` view again to see what the edit left behind. Agents are
 * made and ended by commands given straight to the orchestrator, since they are only the setting
 * for the boards. Ids are taken from earlier answers, so the steps inside a test depend on their
 * order.
 */
#include "qiv/ui/resources/board_arms.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/ops/commands.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/work.hpp"
#include "qiv/ui/resources/test_support.hpp"

namespace qiv::ui {
namespace {

using K = ResourceOperationKind;
using testing::json;
namespace cmd = orchestrate::cmd;

class BoardArmsTest : public testing::ResourceFixture {
 protected:
  void SetUp() override {
    ResourceFixture::SetUp();
    open_host(true);
  }

  // The reference is always the project, as the boards belong to it; an operation without input
  // sends an empty object.
  CallResult call(K kind, Json input = Json::object()) { return run(ref(ResourceKind::project), kind, std::move(input)); }

  // A fatal assertion leaves only this helper, not the test that called it, so a failed spawn
  // shows up again in the checks that need the agent.
  void spawn(const std::string& name) {
    orchestrate::AgentSpec spec;
    spec.name = name;
    spec.role = "helps with " + name;
    auto made = orchestrate::run_command(*orch, {cmd::SpawnAgent{spec}});
    ASSERT_TRUE(made) << made.error().full_text();
  }

  static std::vector<std::string> names(const Json& agents) {
    std::vector<std::string> out;
    for (const auto& agent : agents) out.push_back(agent["name"].get<std::string>());
    return out;
  }
};

// The project may have agents of its own besides the two made here, so the test looks for names in
// the list and does not compare it as a whole.
TEST_F(BoardArmsTest, AnEmptyProjectShowsOnlyItsLivingAgents) {
  spawn("writer");
  spawn("gone");
  ASSERT_TRUE(orchestrate::run_command(*orch, {cmd::EndAgent{"gone"}}));
  auto view = call(K::board);
  ASSERT_TRUE(view) << view.error();
  // The keys are collected in the order the view holds them, so this fixes their order as well as
  // their names.
  std::vector<std::string> keys;
  for (const auto& [key, value] : view->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"boards", "items", "tasks", "agents"}));
  EXPECT_EQ((*view)["boards"], Json::array());
  EXPECT_EQ((*view)["items"], Json::array());
  EXPECT_EQ((*view)["tasks"], Json::object());
  const auto listed = names((*view)["agents"]);
  EXPECT_NE(std::find(listed.begin(), listed.end(), "writer"), listed.end());
  EXPECT_EQ(std::find(listed.begin(), listed.end(), "gone"), listed.end());
  for (const auto& agent : (*view)["agents"]) {
    EXPECT_NE(agent["state"], "terminated");
    if (agent["name"] == "writer") {
      EXPECT_EQ(agent["role"], "helps with writer");
    }
  }
}

// Each edit is the person's command; the page sees the item, what it started
// or nothing.
TEST_F(BoardArmsTest, ItemsAreAddedChangedGivenAndRemoved) {
  // The agent has to exist before the item can be given to it further down.
  spawn("writer");
  auto added = call(K::board_add, json(R"({"title":"Write the plan","owner":"user"})"));
  ASSERT_TRUE(added) << added.error();
  const std::string item = (*added)["id"].get<std::string>();
  EXPECT_EQ((*added)["title"], "Write the plan");
  EXPECT_EQ((*added)["owner"], "user");

  // A change that does not read changes nothing.
  EXPECT_EQ(outcome(call(K::board_change, Json{{"item", item}, {"change", "done"}})),
            orchestrate::WorkChange::from_value(Json("done")).error().message);
  // The refused change was the bare string `done`; reading the board again shows that it did not
  // slip through as a state.
  auto unchanged = call(K::board);
  ASSERT_TRUE(unchanged) << unchanged.error();
  EXPECT_EQ((*unchanged)["items"][0]["state"], "todo");

  // These inputs all read well, even the empty change, so the refusals come from the orchestrator
  // looking for an item or board that does not exist.
  const struct {
    K kind;
    Json input;
    std::string outcome;
  } refusals[] = {
      {K::board_change, Json{{"item", "x"}, {"change", Json::object()}}, "no board item `x`"},
      {K::board_give, Json{{"item", "x"}, {"agent", "writer"}}, "no board item `x`"},
      {K::board_remove, Json{{"item", "x"}}, "no board item `x`"},
      {K::board_rename, Json{{"board", "b-none"}, {"goal", "Other"}}, "no board `b-none`"},
      {K::board_delete, Json{{"board", "b-none"}}, "no board `b-none`"},
  };
  for (const auto& c : refusals) EXPECT_EQ(outcome(call(c.kind, c.input)), c.outcome) << c.input;

  auto given = call(K::board_give, Json{{"item", item}, {"agent", "writer"}});
  ASSERT_TRUE(given) << given.error();
  // One key means the reply was a submitted task; an automation run would have given three.
  ASSERT_EQ(given->size(), 1u) << given->dump();
  ASSERT_TRUE((*given)["task"].is_string()) << given->dump();
  const std::string task = (*given)["task"].get<std::string>();

  // The view finds the task through the item that was given away, which now names it.
  auto view = call(K::board);
  ASSERT_TRUE(view) << view.error();
  ASSERT_TRUE((*view)["tasks"].contains(task)) << view->dump();
  std::vector<std::string> keys;
  for (const auto& [key, value] : (*view)["tasks"][task].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"owner", "state", "objective", "result", "error", "outputs",
                                            "finished_ms", "question"}));
  EXPECT_EQ((*view)["tasks"][task]["owner"], "writer");

  // The item given is its task's until the task ends; another moves freely.
  EXPECT_EQ(outcome(call(K::board_change, Json{{"item", item}, {"change", Json{{"state", "done"}}}})),
            "wait for this execution to finish before changing its status");
  // This item has no task, so its state can be set to done at once, while the same change on the
  // given item was just refused.
  auto other = call(K::board_add, json(R"({"title":"Review"})"));
  ASSERT_TRUE(other) << other.error();
  auto done = call(K::board_change, Json{{"item", (*other)["id"]}, {"change", Json{{"state", "done"}}}});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ((*done)["state"], "done");
  EXPECT_EQ(outcome(call(K::board_remove, Json{{"item", (*other)["id"]}})), "ok {}");

  // Removing is allowed even for the item whose status was held by its task, and it starts
  // nothing.
  EXPECT_EQ(outcome(call(K::board_remove, Json{{"item", item}})), "ok {}");
  auto after = call(K::board);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ((*after)["items"], Json::array());
}

// A task two items name is listed once, under its own id.
TEST_F(BoardArmsTest, ATaskTwoItemsNameIsListedOnce) {
  spawn("writer");
  auto first = call(K::board_add, json(R"({"title":"Draft the letter"})"));
  auto second = call(K::board_add, json(R"({"title":"Send the letter"})"));
  ASSERT_TRUE(first && second);
  auto given = call(K::board_give, Json{{"item", (*first)["id"]}, {"agent", "writer"}});
  ASSERT_TRUE(given) << given.error();
  const std::string task = (*given)["task"].get<std::string>();
  {
    // The second item gets the task's id directly in the orchestrator's records: the item is read,
    // extended and put back. This makes two items share one task without a second `board_give`.
    auto held = orch->work().item((*second)["id"].get<std::string>());
    ASSERT_TRUE(held);
    held->tasks.push_back(task);
    orch->work().put(std::move(*held));
  }
  auto view = call(K::board);
  ASSERT_TRUE(view) << view.error();
  // Both items keep naming the task, and the view still has a single entry for it, which is the
  // skip in `board_view` at work. The objective is the title of the item that was given.
  ASSERT_EQ((*view)["items"].size(), 2u);
  for (const auto& item : (*view)["items"]) EXPECT_EQ(item["tasks"], Json::array({task})) << item.dump();
  ASSERT_EQ((*view)["tasks"].size(), 1u) << view->dump();
  EXPECT_EQ((*view)["tasks"][task]["objective"], "Draft the letter");
}

TEST_F(BoardArmsTest, BoardsAreRenamedAndDeleted) {
  // No board is named here, so adding the item also brings the one board that the rest of the test
  // renames and deletes.
  auto added = call(K::board_add, json(R"({"title":"First step"})"));
  ASSERT_TRUE(added) << added.error();
  auto view = call(K::board);
  ASSERT_TRUE(view) << view.error();
  ASSERT_EQ((*view)["boards"].size(), 1u) << view->dump();
  const std::string board = (*view)["boards"][0]["id"].get<std::string>();

  auto renamed = call(K::board_rename, Json{{"board", board}, {"goal", "Launch plan"}});
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ((*renamed)["id"], board);
  EXPECT_EQ((*renamed)["goal"], "Launch plan");

  // Deleting the board takes its item along, which is why the last view is empty in both lists.
  EXPECT_EQ(outcome(call(K::board_delete, Json{{"board", board}})), "ok {}");
  auto after = call(K::board);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ((*after)["boards"], Json::array());
  EXPECT_EQ((*after)["items"], Json::array());
}

// The person's input is itself the change: what does not read is refused
// with the reader's words before anything is looked at.
TEST_F(BoardArmsTest, ThePersonsInputsReachTheChangesOrTheirReaderRefusals) {
  // A title of blanks counts as none. The title of 5 gets the reader's type message and not the
  // one about needing a title, because the change is read before the command runs.
  const struct {
    const char* json;
    const char* refusal;
  } refused_adds[] = {
      {"{}", "an item needs a title"},
      {R"({"title": "   "})", "an item needs a title"},
      {R"({"title": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"title": "Plan", "state": "Later"})", "unknown variant `Later`, expected one of `todo`, `doing`, `done`"},
  };
  for (const auto& c : refused_adds) EXPECT_EQ(outcome(call(K::board_add, json(c.json))), c.refusal) << c.json;
  // One look after all the refusals is enough to show that none of them left an item behind.
  auto empty = call(K::board);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ((*empty)["items"], Json::array());

  // The input carries a stray `kind`, which the reader ignores, and a note with blanks around it,
  // which comes back trimmed.
  auto first =
      call(K::board_add, json(R"({"title": "Plan", "state": "doing", "note": " first ", "kind": "board_add"})"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["title"], "Plan");
  EXPECT_EQ((*first)["state"], "doing");
  EXPECT_EQ((*first)["note"], "first");
  EXPECT_EQ((*first)["by"], "user");
  const std::string item = (*first)["id"].get<std::string>();
  // Naming the first item's board puts the second item on that same board.
  auto second = call(K::board_add, Json{{"title", "Check"}, {"board", (*first)["board"]}});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["board"], (*first)["board"]);

  // With no `change` at all the reader sees null and refuses. In the next check the empty object
  // reads as a change, so the call gets as far as looking for the item.
  EXPECT_EQ(outcome(call(K::board_change, Json{{"item", item}})), "invalid type: null, expected struct WorkChange");
  EXPECT_EQ(outcome(call(K::board_change, Json{{"item", "w-9"}, {"change", Json::object()}})), "no board item `w-9`");
  auto blocked = call(K::board_change, Json{{"item", item}, {"change", Json{{"blocked", "keys"}}}});
  ASSERT_TRUE(blocked) << blocked.error();
  EXPECT_EQ((*blocked)["blocked"], "keys");
  auto cleared = call(K::board_change, Json{{"item", item}, {"change", Json{{"blocked", ""}}}});
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_TRUE((*cleared)["blocked"].is_null()) << cleared->dump();
}

}  // namespace
}  // namespace qiv::ui
