// The orchestrator's limits on what agents and the person hand it, in one
// table: each name, its value and why it is what it is. A refusal that
// states a limit builds its words from the constant here, so the text and
// the check cannot drift apart.
//
// Characters are Unicode scalar values; bytes are bytes.
//
// Limits of the orchestrator not yet gathered here still sit beside their
// one user (kMax... and k...Chars in the sub-folders).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qiv::orchestrate {

// ---- Agents ----

// An agent's name, in bytes of its ASCII alphabet: it is a part of store
// keys ("<project>/a/<name>"), which stay short.
inline constexpr std::size_t kAgentNameMaxBytes = 64;
// What the page shows of an agent: its title, its description and its look.
inline constexpr std::size_t kTitleMaxChars = 120;
inline constexpr std::size_t kDescriptionMaxChars = 500;
inline constexpr std::size_t kLookMaxChars = 64;
// An agent's role: one line that every roster and contact list quotes.
inline constexpr std::size_t kRoleChars = 500;
// The instructions an agent made by another agent starts with.
inline constexpr std::size_t kInstructionChars = 16000;
// A brief handed to another agent: what to achieve, and what it needs to
// know (it does not see the conversation that asked).
inline constexpr std::size_t kObjectiveChars = 8000;
inline constexpr std::size_t kContextChars = 16000;

// ---- Requests ----

// The files one request may pass on ("art:" references in its text), and so
// one chat message: each is read into the turn that takes it.
inline constexpr std::size_t kMaxPassedFiles = 32;

// ---- Webhooks ----

// The window, in milliseconds, that every hourly quota counts over.
inline constexpr std::uint64_t kHourMs = 3'600'000;
// The runs one webhook endpoint may have waiting or running: a sender that
// fires faster than its runs finish is refused rather than queued without end.
inline constexpr std::size_t kWebhookPendingRuns = 20;
// The webhook runs admitted in one hour over all endpoints of a project,
// beside each endpoint's own hourly quota.
inline constexpr std::size_t kWebhookRunsPerHour = 1000;

// ---- Groups ----

// A group's name, shown in every member's preface.
inline constexpr std::size_t kGroupNameChars = 80;
// The members of one group: each member's turn reads the others' messages.
inline constexpr std::size_t kMaxGroupMembers = 8;
// A group's rules, each always applied to every member's turn.
inline constexpr std::size_t kMaxGroupRules = 20;
inline constexpr std::size_t kGroupRuleChars = 300;
// Who a new member of a group is, in the person's words.
inline constexpr std::size_t kPersonalityChars = 4000;
// An agent's standing instructions (its role as set in a chat), read at
// the start of every one of its turns.
inline constexpr std::size_t kStandingMaxChars = 4000;
// The rules one agent follows across all its groups: each of its turns
// reads every one.
inline constexpr std::size_t kMaxFollowedRules = 20;
// What a member's turn reads of the group: its newest unseen messages, and
// no more characters than a turn's objective should carry.
inline constexpr std::size_t kTranscriptMessages = 20;
inline constexpr std::size_t kTranscriptChars = 6000;
// A message the person posts to a group: no member's turn reads more of
// the group than that.
inline constexpr std::size_t kGroupPostChars = kTranscriptChars;
// A member's role in the members' prefaces and in the router's prompt, and
// each message text of that prompt.
inline constexpr std::size_t kGroupRoleChars = 300;
// What the group router reads of a group: its newest messages.
inline constexpr std::size_t kRouterMessages = 6;
// The answers one group run gives before the members still waiting are
// dropped: two members naming each other would talk for ever.
inline constexpr std::size_t kMaxRunAnswers = 6;
// A failed member turn as the group shows it: its first line, cut.
inline constexpr std::size_t kFailureSummaryChars = 120;
// The messages a group's page reads at once: the newest.
inline constexpr std::size_t kGroupMessagesShown = 200;

// ---- Names the person gives ----

// A project's name, shown in the page's top bar and picker and in every
// projects listing: bounded as a group's is.
inline constexpr std::size_t kProjectNameChars = kGroupNameChars;
// A chat's title: a longer one is cut to 79 characters and "…".
inline constexpr std::size_t kSessionTitleChars = 80;

}  // namespace qiv::orchestrate
