/*
 * Checks the heading and buttons for each kind of approval request, with requests built in memory
 * and no store. The first test goes through the branches by action, class and flags; the second
 * gives schedule inputs to the timing check and compares whole choices, so the hints count too.
 */
#include "qiv/ui/views/approval_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qiv/core/record.hpp"

namespace qiv::ui {
namespace {

using runtime::ApprovalDecision;

// The fields left at their defaults matter: no agent makes the heading say "QIV", and with both
// flags off a request can reach the later branches.
runtime::ApprovalRequest asked(std::string action, std::string class_, std::string preview = "") {
  runtime::ApprovalRequest r;
  r.action = std::move(action);
  r.class_ = std::move(class_);
  r.preview = std::move(preview);
  return r;
}

// For cases where the wording and order of the buttons are the point; decisions and hints are not
// compared.
std::vector<std::string> labels_of(const std::vector<Choice>& choices) {
  std::vector<std::string> out;
  for (const auto& c : choices) out.push_back(c.label);
  return out;
}

TEST(ApprovalText, HeadingsAndChoices) {
  using D = ApprovalDecision;
  using Labels = std::vector<std::string>;
  auto connect = asked("acquire_capability", "acquire_capability", "Gmail (read)");
  EXPECT_EQ(approval_heading(connect), "QIV needs this to finish:");
  EXPECT_EQ(approval_choices(connect),
            (std::vector<Choice>{{"Gmail", D::allow_once, std::nullopt}, {"Not now", D::deny, std::nullopt}}));
  // Two ways to lose the name: a first word that holds a parenthesis, and a preview with no words
  // at all.
  EXPECT_EQ(labels_of(approval_choices(asked("acquire_capability", "c", "(beta) Gmail"))),
            (Labels{"Connect", "Not now"}));
  EXPECT_EQ(labels_of(approval_choices(asked("acquire_capability", "c", " "))), (Labels{"Connect", "Not now"}));

  auto cut = asked("files.write", "files.write");
  // The class is an ordinary one, so the flag alone changes the heading and swaps the buttons,
  // with the denying one first.
  cut.cut_short = true;
  EXPECT_EQ(approval_heading(cut), "This was cut short and may already have happened. Do it again?");
  EXPECT_EQ(labels_of(approval_choices(cut)), (Labels{"Skip", "Do it again"}));

  auto computer = asked("computer.click", "computer");
  computer.agent = "Ada";
  EXPECT_EQ(approval_heading(computer), "Ada wants to use your computer:");
  EXPECT_EQ(labels_of(approval_choices(computer)), (Labels{"Allow", "Deny"}));

  auto each = asked("files.write", "files.write");
  each.ask_each_time = true;
  EXPECT_EQ(labels_of(approval_choices(each)), (Labels{"Allow once", "Deny"}));

  EXPECT_EQ(labels_of(approval_choices(asked("process.start", "process.start:make test"))),
            (Labels{"Allow once", "Allow this command for this session", "Always allow this command", "Deny"}));
  // Starts with "process.start" but goes on with other letters before the colon, so a test of the
  // prefix alone would wrongly give it the command buttons.
  const auto generic = approval_choices(asked("process.starter", "process.starter:x"));
  EXPECT_EQ(labels_of(generic), (Labels{"Allow once", "Allow for this session", "Always in this project", "Deny"}));
  EXPECT_EQ(generic[1].hint, "don't ask again for `process.starter:x`");
  EXPECT_EQ(generic[2].hint, "until you remove it in /grants");
  // A choice without a hint is written without the key, not with a null, and the decision is
  // written by its name.
  EXPECT_EQ(rec::write_value(generic[0]), Json::parse(R"j({"label":"Allow once","decision":"allow_once"})j"));
  EXPECT_EQ(approval_heading(asked("files.write", "files.write")), "QIV wants to:");
}

// A schedule whose timing the schedules refuse cannot run however it is
// allowed: its card offers Deny alone, saying why; a timing that passes, or
// a change that names none, keeps the usual choices.
TEST(ApprovalText, AScheduleThatCannotRunOffersOnlyDeny) {
  using D = ApprovalDecision;
  struct Case {
    const char* input;
    std::vector<Choice> choices;
  };
  // What `ask_each_time` gives when no timing is refused, so these two buttons show that the
  // refusal did not step in.
  const std::vector<Choice> allow_or_deny = {{"Allow once", D::allow_once, std::nullopt},
                                             {"Deny", D::deny, std::nullopt}};
  // The first cron line asks for 30 February, a day that never comes. The last two inputs are the
  // ones that pass: an interval of 30 minutes, and a change that carries no timing.
  const Case cases[] = {
      {R"({"objective":"x","cron":"0 0 30 2 *"})", {{"Deny", D::deny, "`0 0 30 2 *` never runs"}}},
      {R"({"objective":"x","every_minutes":2})", {{"Deny", D::deny, "every_minutes must be at least 5"}}},
      {R"({"objective":"x","at":"9:00","tz":"Mars/Base"})",
       {{"Deny", D::deny, "`Mars/Base` is not a time zone; use an IANA name, e.g. Europe/Madrid"}}},
      {R"({"schedule":"s-1","every_minutes":1})", {{"Deny", D::deny, "every_minutes must be at least 5"}}},
      {R"({"objective":"x","every_minutes":30})", allow_or_deny},
      {R"({"schedule":"s-1","run_now":true})", allow_or_deny},
  };
  for (const auto& c : cases) {
    auto request = asked("agents.schedule", "agents.schedule");
    request.ask_each_time = true;
    request.input = Json::parse(c.input);
    EXPECT_EQ(approval_choices(request), c.choices) << c.input;
  }
  // Holds the same interval of 2 that is refused above, under another action, so only the action
  // can explain the different result.
  auto other = asked("notes.write", "notes.write");
  other.ask_each_time = true;
  other.input = Json::parse(R"({"every_minutes":2})");
  EXPECT_EQ(approval_choices(other), allow_or_deny) << "only the schedule tool's input is a timing";
}

}  // namespace
}  // namespace qiv::ui
