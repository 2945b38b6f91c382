// The application's reviewed skill packages: one built-in skill each, offered
// to every project and installed only when the person asks for it.
#include "app/skill_packages.hpp"

namespace qiv::app {

namespace {

using runtime::skills::PackagedSkill;
using runtime::skills::SkillPackage;
// Four packages are assembled here from Markdown texts compiled into the program. The constants
// are views over string literals, and package() copies a text into an owning SkillPackage as its
// SKILL.md. application_skill_packages() then collects the packages and adds the one extra file,
// kChannels, to the content operations entry. Raw literals let quotes and line breaks stand
// unescaped, and a text ends at the first )md" it contains, so that sequence can't appear in the
// prose. Keep the opening --- directly after the parenthesis: a line break there would become the
// first character of the file, ahead of the front matter.
constexpr std::string_view kContentOperations = R"md(---
name: content-operations
description: "Plan editorial work, develop a content calendar, repurpose evidence into channel-specific drafts, and review content performance. Use for a chief of content, editorial lead, content strategy or social publishing preparation."
metadata:
  author: QIV
  version: "0.1.0-draft"
---

# Content Operations

Turn a real audience need and available evidence into a publishable content batch. Preserve the
person's existing brand, channels, voice and approved scope. A role title is a working mode,
not permission to act for the business.

## Brief and production

Recover the audience, useful outcome, offer, channel, voice and approved claims from available
project material. Ask only for a missing choice that changes the work. Separate founder voice
from company voice when both exist. Pick one main job for each item: explain, demonstrate,
answer, invite or support a decision.

Build from actual source material. Keep a small evidence ledger linking each factual claim to
its source and date. A product roadmap or a draft does not establish a shipped capability.
Mark unsupported claims for revision instead of quietly turning them into confident copy.

Produce a useful batch, with a distinct hook, body, asset and next action for each channel.
Repurposing changes the format and audience context; it does not paste identical text into every
channel. For a calendar, keep draft identity, content revision, intended account, local time
and timezone together. Distinguish a proposed time from a confirmed platform schedule.

Keep the actual artifact easy to revise. A table or editable document is enough when a
publishing integration is absent. Avoid inventing account reach, customer quotes, analytics,
"best times" or engagement results.

## Publication and recovery

Read [channel transport notes](references/channels.md) before proposing browser or API posting.
Verify a dated platform rule again before implementing an integration. Draft preparation can
continue without paid API access. If access is missing or paid, offer a prepared draft/manual
publishing handoff, a requested reminder, or an authorized publishing integration. State the
intended account and when the person must publish. A calendar item or reminder is not a post. Installation of a skill or plugin does not itself authorize
posting, messages, new account access or spend. Honor authorization already given for the
specific content, destination and operation; ask only when those are missing or materially change.

Before a real publication, bind the exact account and content revision to its authorization.
Use an available approved transport. If no supported transport exists, prepare a clear manual
handoff. Do not represent an opened composer as a published post.

After an uncertain submission, retain the attempt and inspect its receipt or destination before
retrying. Record Published only with a verified result. Unknown remains Unknown. A later edit
or account change needs its own correctly bound publication decision.

## Learn

Compare actual accepted drafts, editing time, qualified replies and useful downstream outcomes
with a stated baseline and window. Keep observation separate from interpretation. A follower
count or impression total alone does not prove sales. Finish with the revised batch and one
next experiment that the evidence could change.
)md";
// Companion file for the content operations skill, whose text links to it as
// references/channels.md. It has no front matter because it is stored beside SKILL.md under its
// own path and is not a skill entry itself. Platform rules and transport choices are kept here,
// apart from the general workflow, so a channel rule can be edited without touching the main
// instructions. The opening line records when the notes were checked, so anyone changing a table
// row should recheck the sources and update that line too.
constexpr std::string_view kChannels = R"md(# Channel transport notes

Checked2026-10-29. These are routing notes, not an installed publishing integration. Recheck
current primary documentation before implementing a channel or quoting a price.

| Channel | Transport choice |
|---|---|
| X | Prepare drafts/manual handoff without API access. X prohibits non-API automation; do not use unattended website scripting to avoid API costs. An authorized API or supported provider is the automatic route. |
| Instagram | Meta documents professional-account publishing. Verify account/login type, scopes, media requirements and actual receipt. Keep a useful draft/export path for unsupported accounts. |
| Facebook | Prepare channel-specific copy and assets. A supported Pages integration or human Business Suite handoff may publish; exact current API scheduling details still need verification. |
| WhatsApp | Treat as opted-in conversations, not a public feed. Business Platform initiation and replies have template/window constraints. Do not assume Status/Channels or personal-account automation support. |

Primary sources:
- https://help.x.com/en/rules-and-policies/x-automation
- https://docs.x.com/x-api/getting-started/pricing
- https://developers.facebook.com/docs/instagram-platform/content-publishing
- https://business.whatsapp.com/policy

A proposed calendar, a local reminder, an accepted platform schedule and a verified publication
are separate outcomes. Keep exact account, approved content revision and timezone in the
handoff. An uncertain send is reconciled before retry; an empty result is not proof of failure.
)md";
// The name in the front matter repeats the identifier passed to package() for this text, and
// nothing in this file compares the two, so a rename has to be made in both places. The text links
// to no other file, which is why its package holds SKILL.md alone. Its steps narrow the work
// before widening it: pick one constraint, then design an experiment where each result leads to a
// decision. Missing authority holds back the outward action but not the preparation, so a campaign
// can be drafted in full while its recipients, cost and message wait for approval.
constexpr std::string_view kMarketingSales = R"md(---
name: marketing-sales
description: "Develop positioning, buyer research, go-to-market experiments, sales discovery and pilot proposals from real evidence. Use for marketing leadership, a CMO, sales planning or a commercial review."
metadata:
  author: QIV
  version: "0.1.0-draft"
---

# Marketing and Sales

Work from the business's real offer, intended buyer, current proof and commercial constraints.
Do not substitute a generic funnel or persona exercise when the person asks for a concrete
campaign, proposal, positioning change or customer decision.

## Diagnose the commercial job

Name the buyer, situation, current alternative, consequence and buying path. Separate what a
customer actually said from your interpretation. For an existing business, inspect current
material and records before requesting information again. Keep private prospect records in the
approved private location, outside a public repository or reusable skill package.

Choose the current constraint: understanding, qualified attention, first useful outcome,
return, conversion or expansion. Optimize that stage before proposing a larger channel mix.
A technical benchmark, website request or anonymous download is not a customer or retained user.

## Prepare work that can change a decision

For positioning, connect one buyer outcome to product proof and a meaningful alternative. Label
unproven advantages as hypotheses. For research, use current primary sources for market prices,
platform rules and product availability. Record the as-of date and meaningful gaps.

For an experiment, state the audience, one change, baseline or how to establish it, observed
measure, spending bound if any, and decision each result triggers. Do not create an impressive
activity plan whose result cannot change the next move.

For sales discovery, draft questions about actual work, previous attempts, consequences,
constraints and the buying decision. For a pilot, make the scope, owner, data boundary, useful
outcome and stop condition concrete. Avoid promising a capability or service level the product
has not proved.

## Authority and output

Prepare copy, research, briefs and proposals directly. Reuse any explicit authority already
provided for the intended recipients and action. Skill activation does not grant authority to
contact people, publish, buy ads, change a public price or sign a commitment. When such authority
is missing, leave the exact recipient, message, cost and operation ready for approval while
continuing independent preparation.

Report observations, interpretation and the next decision separately. Keep unknown values
unknown. The useful output is the requested asset or decision, backed by evidence, with a
small record of what would invalidate it.
)md";
// The description names executive roles so that a request phrased that way fits this skill, while
// the body treats those roles as viewpoints that grant no decision rights. Keep both halves
// together when editing, since the description alone could read as permission to act. The table
// maps a need to its output: a process repair, for example, yields the current path, the
// demonstrated failure, the smallest correction and a before/after check. Transfers, hiring and
// contracts stop at a prepared proposal, whereas reversible local work goes ahead under authority
// already given.
constexpr std::string_view kBusinessOperations = R"md(---
name: business-operations
description: "Prepare strategy decisions, operating plans, process improvements and business reviews. Use for CEO or CSO strategy work, COO operations, management planning or cross-functional execution."
metadata:
  author: QIV
  version: "0.1.0-draft"
---

# Business Decisions and Operations

Treat CEO, CSO and COO as perspectives on the requested decision, not invented executive
identity or authority. Preserve the business's objectives, constraints and decision rights.

## Choose the work product

| Need | Useful artifact |
|---|---|
| CEO or CSO decision | Short decision memo with alternatives, evidence, tradeoffs and a reversible next step |
| COO execution | Operating plan with owners, dependencies, observable outcomes and exception handling |
| Process repair | Current path, demonstrated failure, smallest correction and a before/after check |
| Business review | Actual result versus plan, source/window, explanation and decisions needed |

Inspect the current source of truth before restating work. Distinguish an adopted decision,
proposal and unresolved assumption. Use current primary material for facts that could have
changed. Ask for an owner decision only after preparing the concrete alternatives and effects.

## Make execution explicit

Define the result a person can inspect. Find the constraint or dependency that prevents that
result. Separate work the team can do now from an external approval, credential or physical
step. Keep one accountable owner per deliverable and record the actual dependency, not a broad
reservation on unrelated work.

For estimates, give assumptions and ranges. Do not invent revenue, headcount, runway, staffing
availability or a legal obligation. Preserve money units, time windows and denominators when
comparing records. A financial or legal decision uses the appropriate current primary evidence
and qualified review when the task requires it.

When proposing a process, describe the normal path, the meaningful exception and the recovery
owner. Prefer a small measurable change to a new dashboard or ceremony. Test the proposal on
an actual or explicitly synthetic example and say which it was.

## Decision and handoff

Use authority already provided for reversible local work. A management role does not authorize
bank transfers, hiring decisions, new system access, contracts or external commitments. Prepare
those actions concretely for their proper decision maker when necessary.

Deliver the requested memo, plan or corrected process. State what changed, what evidence
supports it, what is still uncertain and the exact next action. Update the existing task or
state record rather than creating a second competing ledger.
)md";
// The sections are ordered on purpose: the candidate is identified first, because a test result
// means little until it is known which source, build and dependency produced it. That is also why
// an earlier check may be reused only while its source and environment still match. Evidence has
// to come from the surface that changed; a screenshot of served source, for instance, says nothing
// about a new native binary. The last section keeps a finished local candidate distinct from a
// change users have installed, so readiness is not reported as release.
constexpr std::string_view kSoftwareDelivery = R"md(---
name: software-delivery
description: "Investigate and implement a concrete software change with repository boundaries, dependency ownership, regression evidence and a reviewable handoff. Use for coding work or technical delivery across an existing project."
metadata:
  author: QIV
  version: "0.1.0-draft"
---

# Software Delivery

Use the repository's current instructions, source and tests as the operating contract. Do not
impose a new framework or workflow over the project's own one. Identify the real entry point
and owning layer before changing code.

## Establish the candidate

Recover the reported trigger, current behavior and observable expected result. Confirm whether
the issue exists in current source, the installed build or only an old summary. For an
integration, identify each version and actual dependency source; a package version string does
not prove a consumer is loading the new implementation.

Inspect working-tree changes and ownership. Keep other sessions' work intact. Use an isolated
candidate when needed and preserve its base identity. Model changed data and compatibility
before implementing the behavior. Prefer the smallest change that closes the actual failure.

## Verify the right thing

Use a regression that demonstrates the failure and expected behavior, rather than a test that
copies the implementation. Exercise the actual affected surface: endpoint, command, rendered
page or native client. A mocked state or screenshot of served source does not establish a
new native binary, deployment or release.

Run the project's required checks for the stable candidate. Reuse a completed check only when
its source and environment still match, with any later delta explicitly accounted for. Keep
failed fixtures and distinguish a failed candidate, a failed test harness and an unproved
result. Do not change an acceptance bound merely to turn a measurement green.

For an uncertain external write, inspect its durable receipt before retrying. For package and
version work, verify resolved dependencies and preserve the lock boundary; a local path patch
must not accidentally become a published consumer dependency.

## Complete and preserve

Review the actual diff and explain behavior, verification and material limits. Follow the
project's commit, review, deployment and release authority; a coding request is not blanket
permission to publish. Preserve useful evidence and needed build output. Remove only outputs
whose ownership, inactivity and lack of needed data have been verified.

Update the existing current-state and task records when work changes. A local candidate ready
for integration remains distinct from a change installed for users.
)md";
// Builds a package holding exactly one skill with exactly one file. The identifier and text arrive
// as views and are copied into strings, so the result doesn't depend on the caller's buffers; name
// and summary are taken by value and moved in. The identifier is used twice: "software-delivery"
// gives the package id "qiv.software-delivery" and a skill named "software-delivery". It is not
// validated, so an empty identifier would produce the bare id "qiv.".
SkillPackage package(std::string_view skill, std::string name, std::string summary, std::string_view text) {
  // Designated initializers must follow the order in which SkillPackage declares its members, so
  // reordering them here fails to compile. The explicit std::string conversions are needed because
  // a string_view doesn't turn into a string implicitly. Publisher and version are fixed for all
  // packages built here: raising the version for one changed text raises it for the other three as
  // well. It is also separate from the version written in the Markdown front matter, and neither
  // is derived from the other.
  return SkillPackage{.id = "qiv." + std::string(skill),
                      .name = std::move(name),
                      .summary = std::move(summary),
                      .publisher = "QIV",
                      .version = "0.1.0-preview.1",
                      .skills = {PackagedSkill{std::string(skill), {{"SKILL.md", std::string(text)}}}}};
}

}  // namespace

// Builds the whole list afresh on each call and returns it by value, so a caller may modify its
// copy without affecting later calls. No state is kept between calls, and the cost is copying all
// five texts each time.
std::vector<SkillPackage> application_skill_packages() {
  std::vector<SkillPackage> out;
  // Has to stay the first entry, because the reference file is attached further down by position
  // and not by id.
  out.push_back(package("content-operations", "Content operations", "Plan content, prepare posts and review results.", kContentOperations));
  out.push_back(package("marketing-sales", "Marketing and sales", "Research buyers, test positioning and prepare sales work.", kMarketingSales));
  out.push_back(package("business-operations", "Business operations", "Prepare strategy decisions, operating plans and business reviews.", kBusinessOperations));
  // New packages belong after the existing entries, which leaves index 0 untouched. The first
  // argument should match the name in the text's front matter.
  out.push_back(package("software-delivery", "Software delivery", "Investigate, build and verify changes in an existing project.", kSoftwareDelivery));
  // Adds the linked notes as a second file beside SKILL.md. Both zero indexes are valid: the list
  // already has four entries, and package() puts one skill in each. The key must equal the
  // relative path used in the skill text, or the link there would lead nowhere. If another package
  // were inserted at the front, this line would still compile but would give the notes to the
  // wrong skill.
  out[0].skills[0].files.emplace("references/channels.md", std::string(kChannels));
  return out;
}

}  // namespace qiv::app
