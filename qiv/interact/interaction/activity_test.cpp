/*
 * Checks the wording of activity lines and result summaries by comparing whole strings, so a
 * changed blank, quote or ellipsis fails a row. The tables run through activity_line with empty
 * Labels, which leaves the wording to the fixed and generic rules, while element_text and
 * humanise_action are also called directly. A small provider then shows that its words win where
 * it has some and that the built-in rules still serve the rest. The cases share no state, so a new
 * rule usually needs just a new row.
 */
#include "qiv/interact/interaction/activity.hpp"

#include <gtest/gtest.h>

#include <string>


namespace qiv::interact {
namespace {

// One row of a line table: the action and input to pass, and the exact line expected. The input is
// a Json value so that rows can hold wrong types and missing keys as well as good input.
struct LineCase {
  const char* action;
  Json input;
  std::string want;
};

// Covers the rules for the system's own actions. Many rows differ in one key from a neighbour,
// which pins down which key wins and what a missing or mistyped value does.
TEST(ActivityLines, FixedRules) {
  const std::string ellipsis = "\u2026";
  // Longer than the limit for an objective: the rows below expect 59 letters and the ellipsis, so
  // a clipped text is 60 characters long with the ellipsis counted in.
  const std::string hundred(100, 'o');
  // Several rows fix a precedence: a schedule id beats the agent named in "to", a purpose beats
  // the runtime, and a right click beats a double one. Others fix strictness: the state "Done" is
  // not "done", so the line falls back to "Updating", and pause counts only as a real true, not as
  // the text "true". A single board item is named by its title, while none or several are counted.
  // A missing path leaves "Editing " with its trailing blank, and a scroll direction of "left"
  // reads as down.
  const LineCase cases[] = {
      {"board.add", {{"board", "b-7f3a"}, {"items", Json::array({{{"title", "Ship it"}}})}},
       "Adding \"Ship it\" to the board"},
      {"board.add", {{"board", "Launch"}, {"items", Json::array({Json::object(), 1, 2})}},
       "Adding 3 items to \"Launch\""},
      {"board.add", {{"board", "Launch"}, {"items", Json::array()}}, "Adding 0 items to \"Launch\""},
      {"board.add", {{"board", "b"}, {"items", "x"}}, "Adding to \"b\""},
      {"board.add", {{"items", Json::array({{{"title", 5}}})}}, "Adding \"\" to the board"},
      {"board.list", Json::object(), "Reading the boards"},
      {"board.update", {{"item", "w-1"}, {"state", "done"}}, "Marking w-1 done"},
      {"board.update", {{"item", "w-1"}, {"state", "todo"}}, "Moving w-1 to To do"},
      {"board.update", {{"item", "w-1"}, {"state", "doing"}}, "Moving w-1 to In progress"},
      {"board.update", {{"item", "w-1"}, {"state", "Done"}}, "Updating w-1 on the board"},
      {"board.update", {{"item", "w-1"}, {"blocked", "waiting on Ada"}}, "Marking w-1 blocked"},
      {"work.later", Json::object(), "Looking into it"},
      {"agents.wait", Json::object(), "Waiting for delegated work"},
      {"agents.start", {{"to", "Ada"}}, "Starting a conversation with Ada"},
      {"agents.create", {{"name", "Bob"}}, "Creating agent Bob"},
      {"agents.message", {{"to", "Ada"}}, "Messaging Ada"},
      {"agents.delegate", {{"to", "Ada"}}, "Delegating to Ada"},
      {"agents.delegate", {{"to", "Ada"}, {"objective", hundred}},
       "Delegating to Ada: " + std::string(59, 'o') + ellipsis},
      {"agents.schedule", {{"schedule", "s-1"}, {"to", "Ada"}}, "Changing schedule s-1"},
      {"agents.schedule", {{"to", "Ada"}, {"objective", "write the report"}}, "Scheduling Ada to write the report"},
      {"agents.schedule", {{"objective", hundred}}, "Scheduling " + std::string(59, 'o') + ellipsis},
      {"agents.unschedule", {{"pause", true}}, "Pausing a scheduled task"},
      {"agents.unschedule", {{"pause", "true"}}, "Stopping a scheduled task"},
      {"program.files", Json::object(), "Looking at what changed in the folder"},
      {"program.run", {{"title", "Build the site"}}, "Build the site"},
      {"code.run", {{"runtime", "python"}}, "Running Python"},
      {"code.run", Json::object(), "Running code"},
      {"code.run", {{"runtime", "python"}, {"purpose", "count the rows"}}, "Count the rows"},
      {"files.list", {{"path", "./"}}, "Looking in the project folder"},
      {"files.list", {{"path", "./src/"}}, "Looking in src"},
      {"files.read", {{"path", "book.xlsx"}, {"sheet", "Q1"}, {"range", "A1:B9"}}, "Reading book.xlsx \u203A Q1 A1:B9"},
      {"files.read", {{"path", "book.xlsx"}, {"sheet", "Q1"}}, "Reading book.xlsx \u203A Q1"},
      {"files.read", {{"path", "book.xlsx"}, {"range", "A1"}}, "Reading book.xlsx A1"},
      {"files.read", {{"path", "notes.md"}}, "Reading notes.md"},
      {"files.edit", Json::object(), "Editing "},
      {"files.write", {{"path", "a.md"}}, "Writing a.md"},
      {"files.search", {{"query", "todo"}}, "Searching for \"todo\""},
      {"process.list", Json::object(), "Checking the processes"},
      {"process.list", {{"id", "p-1"}}, "Reading the output of p-1"},
      {"process.stop", {{"id", "p-1"}}, "Stopping p-1"},
      {"process.start", {{"command", "npm  run\ndev"}, {"folder", "./web/"}}, "Starting `npm run dev` in web"},
      {"process.start", {{"command", "make"}}, "Starting `make`"},
      {"diagram.read", Json::object(), "Reading a diagram"},
      {"diagram.create", Json::object(), "Drawing a diagram"},
      {"diagram.create", {{"title", "Flow"}}, "Drawing \"Flow\""},
      {"computer.apps", Json::object(), "Listing the open apps"},
      {"computer.active_window", Json::object(),
       "Reading the remembered app's window name and identifier, not its contents or controls"},
      {"computer.see", {{"app", "Mail"}}, "Taking a picture of Mail's window"},
      {"computer.look", {{"app", "Mail"}}, "Looking at Mail"},
      {"computer.open", {{"app", "Mail"}}, "Opening Mail"},
      {"computer.click", {{"right", true}, {"double", true}, {"name", "OK"}, {"app", "Mail"}},
       "Right-clicking \u201COK\u201D in Mail"},
      {"computer.click", {{"double", true}, {"ref", 7}, {"app", "Mail"}}, "Double-clicking element 7 in Mail"},
      {"computer.click", {{"ref", "[e12]"}, {"app", "Mail"}}, "Clicking element e12 in Mail"},
      {"computer.point", {{"app", "Maps"}}, "Clicking a spot in Maps"},
      {"computer.point", {{"what", "the pin"}, {"app", "Maps"}}, "Clicking the pin in Maps"},
      {"computer.type", {{"text", "hi"}, {"name", "\u201CTo\u201D"}, {"app", "Mail"}},
       "Typing \"hi\" into \u201CTo\u201D in Mail"},
      {"computer.keys", {{"keys", "ctrl+s"}, {"app", "Mail"}}, "Pressing ctrl+s in Mail"},
      {"computer.menu", {{"path", "File > Export\u203Apdf "}, {"app", "Mail"}},
       "Choosing File \u203A Export \u203A pdf in Mail"},
      {"computer.menu", {{"app", "Mail"}}, "Reading the menus of Mail"},
      {"computer.draft", {{"text", "hello"}, {"recipient", "Ada"}, {"app", "Mail"}},
       "Drafting \"hello\" to Ada in Mail"},
      {"computer.send", {{"text", "hello"}, {"recipient", "Ada"}, {"app", "Mail"}},
       "Sending \"hello\" to Ada in Mail"},
      {"computer.cancel", {{"recipient", "Ada"}, {"app", "Mail"}}, "Clearing the draft to Ada in Mail"},
      {"computer.scroll", {{"direction", "left"}, {"app", "Mail"}}, "Scrolling down in Mail"},
      {"computer.scroll", {{"direction", "up"}, {"app", "Mail"}}, "Scrolling up in Mail"},
  };
  // Both the action and the input are printed on a failure, because many rows share one action and
  // the name alone would not find the row.
  for (const auto& c : cases) {
    EXPECT_EQ(activity_line(Labels(), c.action, c.input), c.want) << c.action << " " << c.input.dump();
  }
}

// The timing is added after the objective, so these inputs carry both and check the joint between
// them.
TEST(ActivityLines, ScheduleLineCarriesTheTimingText) {
  EXPECT_EQ(activity_line(Labels(), "agents.schedule", {{"to", "Ada"}, {"objective", "check mail"}, {"every_minutes", 30}}),
            "Scheduling Ada to check mail every 30 minutes");
  // Without a "to", the objective follows "Scheduling" directly. A clock time reads as a daily
  // schedule, with the time zone in brackets.
  EXPECT_EQ(activity_line(Labels(), "agents.schedule", {{"objective", "report"}, {"at", "09:00"}, {"tz", "Europe/Paris"}}),
            "Scheduling report every day at 09:00 (Europe/Paris)");
  // A timing the schedules refuse leaves no trailing blank.
  EXPECT_EQ(activity_line(Labels(), "agents.schedule", {{"objective", "report"}, {"every_minutes", 0}}),
            "Scheduling report");
}

TEST(ActivityLines, GenericRule) {
  // The verb comes from the method part: "readme" counts as a read because it starts with "read",
  // and "page_fetch" as a fetch because it ends with it, yet "files_ls" gets no verb though plain
  // "ls" does. With no verb the whole name is humanised, and a subject follows a middle dot, as in
  // "Acme frobnicate · 42". A blank url is passed over in favour of the host. With no usable input
  // the subject is the part before the dot, its dashes and underscores made blanks.
  const LineCase cases[] = {
      {"github.search_issues", {{"query", "crash on start"}}, "Searching \"crash on start\""},
      {"github.search_issues", Json::object(), "Searching github"},
      {"notes.readme", Json::object(), "Reading notes"},
      {"tool.summarise", Json::object(), "Tool summarise"},
      {"x.ls", {{"path", "a"}}, "Listing a"},
      {"x.files_ls", Json::object(), "X files ls"},
      {"acme.frobnicate", {{"id", 42}}, "Acme frobnicate \u00B7 42"},
      {"my-tool_x.get_page", Json::object(), "Fetching my tool x"},
      {"web.page_fetch", {{"url", "  "}, {"host", "example.org"}}, "Fetching example.org"},
      {"db.RunQuery", {{"pattern", "a*"}}, "Searching \"a*\""},  // ends with "query", a row before "run"
      {"program.run", {{"command", "make"}}, "Running make"},
      {"program.run", Json::object(), "Running program"},
      {"shell", {{"cmd", "ls"}}, "Running ls"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(activity_line(Labels(), c.action, c.input), c.want) << c.action;
  }
  EXPECT_EQ(humanise_action("github.search_issues"), "Github search issues");
}

// Quotes already around a name are replaced, not doubled, and a name of 70 letters is cut to 59
// and an ellipsis inside the new quotes. A numeric ref is printed as it stands, but a boolean one
// counts as no ref at all.
TEST(ActivityLines, ElementText) {
  EXPECT_EQ(element_text({{"name", "\"OK\""}}), "\u201COK\u201D");
  EXPECT_EQ(element_text({{"name", std::string(70, 'n')}}), "\u201C" + std::string(59, 'n') + "\u2026\u201D");
  EXPECT_EQ(element_text({{"ref", 3.5}}), "element 3.5");
  EXPECT_EQ(element_text({{"ref", true}}), "an element");
}

// A provider with words for files.read alone. Returning none for other actions is what hands them
// on to the built-in rules.
class Worded final : public LabelProvider {
 public:
  std::optional<std::string> activity_line(std::string_view action, const Json&) const override {
    if (action == "files.read") return "Peeking";
    return std::nullopt;
  }
  std::optional<std::string> result_summary(std::string_view action, bool, std::string_view) const override {
    if (action == "files.read") return "Peeked";
    return std::nullopt;
  }
};

TEST(ActivityLines, ProvidersComeFirst) {
  const Labels labels({std::make_shared<Worded>()});
  EXPECT_EQ(activity_line(labels, "files.read", {{"path", "a"}}), "Peeking");
  // The provider has no line for files.write, so the fixed rule words it even though a provider is
  // present.
  EXPECT_EQ(activity_line(labels, "files.write", {{"path", "a"}}), "Writing a");
  // The built-in rule would cut this output to "a", so "Peeked" can only come from the provider.
  EXPECT_EQ(result_summary(labels, "files.read", true, "a (version 2)"), "Peeked");
}

TEST(ResultSummaries, RulesByAction) {
  struct Case {
    const char* action;
    std::string output;
    std::string want;
  };
  // For code.run the exit line decides: "exit 0" is dropped and the next line capitalised, while
  // "exit 1" stays in front, joined by a semicolon. A bare "wrote" names no file and so gives
  // "Done", and output that merely quotes "exit 0" is returned unchanged. process.start loses its
  // "started: " prefix, files.read keeps what precedes the bracket, and other actions show their
  // first line, which is empty for a lone line break.
  const Case cases[] = {
      {"code.run", "exit 0\nwrote report.csv", "Wrote report.csv"},
      {"code.run", "exit 1\nwrote a.txt", "exit 1; wrote a.txt"},
      {"code.run", "exit 0", "Done"},
      {"code.run", "exit 0\nwrote", "Done"},
      {"code.run", "", ""},
      {"code.run", "\"exit 0\"", "\"exit 0\""},
      {"process.start", "started: dev server on port 5173", "Dev server on port 5173"},
      {"process.start", "ok", "Ok"},
      {"process.list", "", ""},
      {"files.read", "notes.md (version 3, 2 KB)\nmore", "notes.md"},
      {"other.thing", "a\nb", "a"},
      {"other.thing", "\r\n", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(result_summary(Labels(), c.action, true, c.output), c.want) << c.action << " " << c.output;
  }
}

}  // namespace
}  // namespace qiv::interact
