// The application's reviewed skill packages: one built-in skill each, offered
// to every project and installed only when the person asks for it.
#include "app/skill_packages.hpp"

namespace qiv::app {

namespace {

using runtime::skills::PackagedSkill;
using runtime::skills::SkillPackage;
constexpr std::string_view kContentOperations = R"md(---
name: content-operations
description: Plan content, prepare posts for each channel and review how published pieces did.
---
# Content operations

Use this skill when the person wants to plan what to publish, prepare a piece
for one or more channels, or look back at how earlier pieces did.

## Plan
1. Ask what the piece is for: who should read it and what they should do next.
2. Collect the facts it rests on (product notes, dates, numbers, links) and
   keep the source of each.
3. Propose a short calendar: what goes out, where and when. Keep it to what
   the person can actually produce.

## Prepare
1. Write one core message of two or three sentences first.
2. Adapt it to each channel; `references/channels.md` gives the reader, length
   and rhythm of the usual ones.
3. Give every version a title or first line that states the point.
4. Mark anything you could not check so the person checks it before it goes out.

## Review
1. Ask for the numbers each channel reports (opens, clicks, replies, views).
2. Compare pieces with the same channel and a similar audience only.
3. End with two or three concrete changes for the next round.

Never publish, send or schedule anything yourself unless the person asks for
that step explicitly.
)md";
constexpr std::string_view kMarketingSales = R"md(---
name: marketing-sales
description: Research buyers, test positioning and prepare sales work such as outreach, call notes and proposals.
---
# Marketing and sales

Use this skill for work that helps the person find, convince and serve buyers.

## Research buyers
1. Write down who buys, who uses and who signs; they are often not the same.
2. For each, note the problem they pay to solve, what they use today and what
   would make them switch.
3. Prefer evidence the person can show (interviews, support tickets, reviews)
   over guesses, and say which is which.

## Test positioning
1. State the offer in one sentence: for whom, what it does, why it is better
   than the usual alternative.
2. Offer two or three different statements and name what each one bets on.
3. Propose a cheap test for each (a landing page, a short email, a call script)
   and what result would count as a win.

## Prepare sales work
- Outreach: short, personal, one question; no attachments in the first message.
- Call notes: the buyer's words, their next step and its date.
- Proposals: the problem in their words, the outcome, the price, the terms and
  what happens after they say yes.

Keep claims to what the product does today. Send nothing on the person's
behalf without asking.
)md";
constexpr std::string_view kBusinessOperations = R"md(---
name: business-operations
description: Prepare strategy decisions, operating plans and regular business reviews from the person's own numbers.
---
# Business operations

Use this skill when the person has to decide where the business goes, plan how
to get there or review how it is doing.

## Strategy decisions
1. Write the decision as a question with two to four real options.
2. For each option: what it costs, what it could bring, what must be true for
   it to work and how soon that can be known.
3. Recommend one, say why, and name the sign that would change the choice.

## Operating plans
1. Start from the goal of the period and the few numbers that show progress.
2. Break it into workstreams with an owner, a deadline and the resources each
   needs.
3. List risks with an early warning and a fallback for each.

## Business reviews
1. Collect the same numbers every time (revenue, costs, cash, customers and
   the plan's own measures) and note where each comes from.
2. Compare with the plan and with the last review; explain the largest gaps.
3. End with decisions to take and who takes them.

Work from the person's figures. When a number is missing, ask for it or mark
the estimate plainly; never invent one.
)md";
constexpr std::string_view kSoftwareDelivery = R"md(---
name: software-delivery
description: Investigate, build and verify changes in an existing software project without breaking what works.
---
# Software delivery

Use this skill for changes to a codebase that already exists: fixing a fault,
adding a feature or making a part faster or clearer.

## Investigate
1. Read the project's own notes first (README, contributing notes, the build
   and test commands).
2. Reproduce the problem or find the place the feature belongs before writing
   code. Note the files and functions involved.
3. Run the existing tests once so you know what already fails.

## Build
1. Make the smallest change that does the job, in the style of the code around it.
2. Add or update a test that fails without the change and passes with it.
3. Keep unrelated clean-ups out of the change.

## Verify
1. Build and run the tests again; compare with the first run.
2. Try the change the way a user would, including one wrong input.
3. Summarise what changed, why, how it was checked and anything left open.

Do not push, deploy or delete branches unless the person asks for it.
)md";
constexpr std::string_view kChannels = R"md(# Channels

Each channel has its own reader, length and rhythm. Adapt one message to each
channel rather than pasting the same text everywhere.

| channel | reader | length | rhythm |
|---|---|---|---|
| Newsletter | people who asked to hear from you | 300 to 800 words | weekly or monthly |
| Blog post | people searching for an answer | 800 to 2,000 words | when there is something to teach |
| Short social post | people scrolling past | one to three sentences | several times a week |
| Professional network post | peers and buyers | 100 to 300 words | once or twice a week |
| Release notes | current users | a list of changes | with each release |

## Per channel

- Newsletter: one main story, one call to action, a subject line under 60
  characters. Say why the reader gets this today.
- Blog post: a title that states the answer, a first paragraph that delivers
  it, headings a reader can scan, and a closing step to take next.
- Short social post: lead with the point, not the build-up. One link at most.
  Write the text so it still makes sense without the picture.
- Professional network post: open with a concrete observation from your own
  work. End with a question only when you want answers.
- Release notes: what changed for the user, in their words; group fixes apart
  from new features; name anything they must do.

## Before publishing

Check names, numbers, dates and links against their source. Read the text
aloud once. Note where and when it went out, so the results can be read later.

Keep one sheet of what went out, per channel, with date and link.
)md";
SkillPackage package(std::string_view skill, std::string name, std::string summary, std::string_view text) {
  return SkillPackage{.id = "qiv." + std::string(skill),
                      .name = std::move(name),
                      .summary = std::move(summary),
                      .publisher = "QIV",
                      .version = "0.1.0-preview.1",
                      .skills = {PackagedSkill{std::string(skill), {{"SKILL.md", std::string(text)}}}}};
}

}  // namespace

std::vector<SkillPackage> application_skill_packages() {
  std::vector<SkillPackage> out;
  out.push_back(package("content-operations", "Content operations", "Plan content, prepare posts and review results.", kContentOperations));
  out.push_back(package("marketing-sales", "Marketing and sales", "Research buyers, test positioning and prepare sales work.", kMarketingSales));
  out.push_back(package("business-operations", "Business operations", "Prepare strategy decisions, operating plans and business reviews.", kBusinessOperations));
  out.push_back(package("software-delivery", "Software delivery", "Investigate, build and verify changes in an existing project.", kSoftwareDelivery));
  out[0].skills[0].files.emplace("references/channels.md", std::string(kChannels));
  return out;
}

}  // namespace qiv::app
