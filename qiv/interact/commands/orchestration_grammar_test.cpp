// The orchestration commands' argument grammar, the lines their outcomes
// show, and the board and schedule reports, over records the tests build by
// hand.
#include "qiv/interact/commands/orchestration_views.hpp"

#include <gtest/gtest.h>

#include "qiv/interact/commands/orchestration_views_test_support.hpp"

namespace qiv::interact {
namespace {

using testing::item;
using testing::lines;
using testing::parsed;

// Verbs must be in lower case and surplus words are mostly ignored, but /task answer counts them.
// With two words after the task, as in "answer t-1 yes please", the first is the question and the
// second the decision, so "please" is refused; with three the usage line comes back.
TEST(OrchestrationGrammar, EachArgumentTextGivesItsCommandOrItsRefusal) {
  // "refused: " is the test's own mark for a parser that returned text instead of a command; the
  // person sees the rest without it.
  const std::string agent_usage =
      "refused: usage: /agent new <name> [provider:model] | pause|resume|end <name> | message <name> <text>";
  // A first word that is no complete sub-command is taken as an agent's name. That is why "cancel"
  // alone becomes a task for an agent called "cancel", with an empty objective, while "cancel t-1"
  // cancels.
  const std::string task_usage =
      "refused: usage: /task <agent> <objective> | cancel <task> | retry <task> | answer <task> [question] "
      "once|session|always|deny";
  // The shorter usage line belongs to an answer with too few or too many words; a wrong decision
  // word is quoted in a message of its own.
  const std::string answer_usage = "refused: usage: /task answer <task> [question] once|session|always|deny";
  const std::string schedules_usage = "refused: usage: /schedules [run|pause|resume|stop <schedule>]";
  // Column names are looser than verbs: "In-Progress", "in_progress" and "to do" are all
  // understood, while "Remove" is refused.
  const std::string board_usage =
      "refused: usage: /board add <title> | done <item> | move <item> todo|doing|done | give <item> <agent> | remove <item>";
  // The parsers share one signature, so a function pointer per row lets a single table cover all
  // four commands. A new form of argument needs only a new row.
  const struct {
    ParsedCommand (*parse)(std::string_view);
    std::string_view args;
    std::string expected;
  } cases[] = {
      {parse_agent_command, "", agent_usage},
      {parse_agent_command, "make writer", agent_usage},
      {parse_agent_command, "New writer", agent_usage},
      {parse_agent_command, "new", "refused: /agent new needs an agent name"},
      {parse_agent_command, "end", "refused: /agent end needs an agent name"},
      {parse_agent_command, "new writer mock:m1 extra", "spawn writer on mock:m1"},
      {parse_agent_command, "new writer", "spawn writer"},
      {parse_agent_command, "pause writer now", "pause writer"},
      {parse_agent_command, "resume writer", "resume writer"},
      {parse_agent_command, "end writer", "end writer"},
      {parse_agent_command, "message writer", "message writer ''"},
      {parse_agent_command, "message writer  look   here ", "message writer 'look here'"},
      {parse_task_command, "   ", task_usage},
      {parse_task_command, "writer draft the release notes", "submit writer 'draft the release notes'"},
      {parse_task_command, "writer", "submit writer ''"},
      {parse_task_command, "cancel", "submit cancel ''"},
      {parse_task_command, "retry", "submit retry ''"},
      {parse_task_command, "cancel t-1", "cancel t-1"},
      {parse_task_command, "retry  t-1 ", "retry t-1"},
      {parse_task_command, "answer t-1 yes", "answer t-1 allow_once"},
      {parse_task_command, "answer t-1 once", "answer t-1 allow_once"},
      {parse_task_command, "answer t-1 allow", "answer t-1 allow_once"},
      {parse_task_command, "answer t-1 session", "answer t-1 allow_session"},
      {parse_task_command, "answer t-1 always", "answer t-1 allow_always"},
      {parse_task_command, "answer t-1 no", "answer t-1 deny"},
      {parse_task_command, "answer t-1 deny", "answer t-1 deny"},
      {parse_task_command, "answer t-1 Yes", "refused: `Yes`: answer once, session, always or deny"},
      {parse_task_command, "answer t-1", answer_usage},
      {parse_task_command, "answer t-1 yes please", "refused: `please`: answer once, session, always or deny"},
      {parse_task_command, "answer t-1 q-7 session", "answer t-1 q-7 allow_session"},
      {parse_task_command, "answer t-1 q-7 yes please", answer_usage},
      {parse_schedules_command, "pause  weekly  report  ", "pause 'weekly  report'"},
      {parse_schedules_command, "run daily", "run 'daily'"},
      {parse_schedules_command, "resume daily", "resume 'daily'"},
      {parse_schedules_command, "stop daily", "stop 'daily'"},
      {parse_schedules_command, "Pause daily", schedules_usage},
      {parse_schedules_command, "list", schedules_usage},
      {parse_schedules_command, "pause", schedules_usage},
      {board_command_parse, "add", board_usage},
      {board_command_parse, "add  write   the plan ", "add 'write   the plan'"},
      {board_command_parse, "done w-1 really", "move w-1 to done"},
      {board_command_parse, "move w-1 In-Progress", "move w-1 to doing"},
      {board_command_parse, "move w-1 in_progress", "move w-1 to doing"},
      {board_command_parse, "move w-1 to do", "move w-1 to todo"},
      {board_command_parse, "move w-1 later", board_usage},
      {board_command_parse, "move w-1", board_usage},
      {board_command_parse, "give w-1", board_usage},
      {board_command_parse, "give w-1 writer now", "give w-1 to writer"},
      {board_command_parse, "remove w-1", "remove w-1"},
      {board_command_parse, "Remove w-1", board_usage},
      {board_command_parse, "done", board_usage},
  };
  // The argument text is added to a failure because the cases share this one line and could not be
  // told apart otherwise.
  for (const auto& c : cases) EXPECT_EQ(parsed(c.parse(c.args)), c.expected) << c.args;
}

TEST(CommandOutcome, EachOutcomeHasItsLines) {
  namespace r = orchestrate::reply;
  // Only the fields that the lines print are filled in, here and in the board and the run below.
  orchestrate::AgentRecord writer;
  writer.name = "writer";
  orchestrate::Board board;
  board.id = "b-1";
  board.goal = "Ship it";
  orchestrate::Run run;
  run.id = "run-1";
  // One character over the limit, with spaces around it: the reason is trimmed first and then cut,
  // leaving 120 of the 121 letters and an ellipsis. Were the spaces counted, fewer letters would
  // remain.
  const auto blocked = item("w-1", orchestrate::WorkState::doing, "user", "  " + std::string(121, 'x') + " ");
  // The two `MessageSent` rows differ only in the flag, which chooses between "sent into" the
  // running task and "kept for" the next one. The owner "user" reads "the person" in these lines,
  // and an item without an owner shows its state alone.
  const struct {
    orchestrate::CommandReply reply;
    std::vector<std::string> lines;
  } cases[] = {
      {{r::AgentCreated{writer}}, {"[success] writer is ready"}},
      {{r::TaskSubmitted{"t-1"}}, {"[success] started task t-1", "[muted] Follow it with /agents t-1"}},
      {{r::RunStarted{run}}, {"[success] started execution run-1"}},
      {{r::MessageSent{"writer", true}}, {"[success] sent into writer's running task"}},
      {{r::MessageSent{"writer", false}}, {"[success] kept for writer's next task"}},
      {{r::BoardItem{blocked}},
       {"[success] w-1 [doing, the person] title of w-1 (blocked: " + std::string(120, 'x') + "\u2026)"}},
      {{r::BoardItem{item("w-2", orchestrate::WorkState::todo)}}, {"[success] w-2 [todo] title of w-2"}},
      {{r::BoardChanged{board}}, {"[success] Ship it \u00b7 b-1"}},
      {{r::Text{"writer paused"}}, {"[success] writer paused"}},
  };
  for (const auto& c : cases) {
    const Report report = command_outcome_view(c.reply);
    EXPECT_EQ(lines(report), c.lines);
    // Outcomes are bare lines: a title or attached data would not show up in the compared lines,
    // so both are checked apart.
    EXPECT_FALSE(report.title);
    EXPECT_FALSE(report.data);
  }
}

// One report covers the columns, the counts, the cuts and the order at once, since the whole list
// of lines is compared.
TEST(BoardsReport, ColumnsCountsOwnersAndBlockedItems) {
  EXPECT_EQ(lines(boards_report({}, {})),
            (std::vector<std::string>{
                "[muted] There are no boards yet. Add an item with /board add <title>, or ask in words."}));
  orchestrate::Board one;
  one.id = "b-1";
  one.goal = "Ship it";
  // A board without items still gets its heading, followed by a line saying that nothing is on it.
  orchestrate::Board two;
  two.id = "b-2";
  two.goal = "Empty";
  std::vector<orchestrate::WorkItem> items;
  // In the report the owner "user" is shown as "you", unlike the outcome lines, which say "the
  // person".
  items.push_back(item("w-1", orchestrate::WorkState::todo, "user"));
  // The line break in the reason must become a space, or the row would run over two lines.
  items.push_back(item("w-2", orchestrate::WorkState::doing, "writer", "waits for\nthe numbers"));
  // Longer than a title may be in the table: 69 letters and the ellipsis make 70 characters. The
  // blocked note is added after the cut and so is not shortened with it.
  items.back().title = std::string(100, 't');
  // More finished items than the report lists. The heading counts all 12, but only the first five,
  // d-0 to d-4, get a row, in the order they were given.
  for (int i = 0; i < 12; ++i) items.push_back(item("d-" + std::to_string(i), orchestrate::WorkState::done));
  // Belongs to a board that is not among those passed in, so it appears nowhere, and the count of
  // the first column stays at 1 although this item is also to do.
  items.push_back(item("w-9", orchestrate::WorkState::todo, {}, {}, "b-other"));
  const auto shown = lines(boards_report({one, two}, items));
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "# Ship it \u00b7 b-1",
                       "# To do (1)",
                       "columns item owner title",
                       "| w-1 | you | title of w-1 ",
                       "# In progress (1)",
                       "columns item owner title",
                       "| w-2 | writer | " + std::string(69, 't') + "\u2026  (blocked: waits for the numbers) [warning] ",
                       "# Done (12)",
                       "columns item owner title",
                       "| d-0 | - | title of d-0 ",
                       "| d-1 | - | title of d-1 ",
                       "| d-2 | - | title of d-2 ",
                       "| d-3 | - | title of d-3 ",
                       "| d-4 | - | title of d-4 ",
                       "# Empty \u00b7 b-2",
                       "[muted] Nothing on it yet.",
                       "[muted] /board add <title> \u00b7 done <item> \u00b7 move <item> todo|doing|done \u00b7 give <item> "
                       "<agent> \u00b7 remove <item>",
                   }));
}

TEST(SchedulesReport, RowsOrTheLineThatNothingIsScheduled) {
  // With no rows the hint about sub-commands is left out too, as there is nothing to run, pause or
  // stop.
  EXPECT_EQ(lines(schedules_report({})),
            (std::vector<std::string>{"[muted] Nothing is scheduled. Ask in words: \"every day at 2 AM, recount the "
                                      "stock and send me a summary\"."}));
  orchestrate::ScheduleStatusRow row;
  row.id = "s-1";
  row.says = "every day at 09:00";
  // The status is a finished text by the time it gets here, and the report prints it as it stands.
  row.status = "paused";
  row.runs = 4;
  // The objective is cut to 60 characters, 59 letters and the ellipsis, which is shorter than the
  // limit for a board item's title.
  row.objective = std::string(100, 'o');
  EXPECT_EQ(lines(schedules_report({row})),
            (std::vector<std::string>{"columns schedule when now runs> task",
                                      "| s-1 | every day at 09:00 | paused | 4 | " + std::string(59, 'o') + "\u2026 ",
                                      "[muted] /schedules run|pause|resume|stop <schedule>, or ask in words."}));
}

// Covers the table built straight from schedule records, which has other columns than the report
// above: the next run is the fourth cell and the task the sixth.
TEST(SchedulesTable, NextRunPausedOrNone) {
  orchestrate::When when;
  when.every_minutes = 60;
  when.tz = "UTC";
  // `create` supplies a complete record, and the assignments then replace whatever it worked out
  // for the id, the next run and the wording, so the expected cells depend only on the values
  // given here.
  auto make = [&](std::string id, std::optional<std::uint64_t> next, bool paused) {
    auto s = orchestrate::ScheduleRecord::create("p", "writer", {}, when, 0);
    s.id = std::move(id);
    s.next_ms = next;
    s.paused = paused;
    s.says = "every hour";
    s.task.objective = "line one\nline two";
    return s;
  };
  // Neither record has a next run, so the paused flag alone decides the cell: "paused" for the
  // first and "-" for the second.
  const block::Table table = schedules_table({make("s-1", std::nullopt, true), make("s-2", std::nullopt, false)}, 0);
  ASSERT_EQ(table.rows.size(), 2u);
  EXPECT_EQ(table.rows[0].cells[3].text, "paused");
  EXPECT_EQ(table.rows[1].cells[3].text, "-");
  // The objective's line break is folded into a space, which keeps the row on one line.
  EXPECT_EQ(table.rows[1].cells[5].text, "line one line two");
  EXPECT_EQ(table.columns[4].align, Align::right);
}

}  // namespace
}  // namespace qiv::interact
