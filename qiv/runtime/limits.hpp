// The runtime's limits on what it reads into a turn and keeps between
// turns, in one table: each name, its value and why it is what it is. A
// refusal that states a limit builds its words from the constant here.
//
// Characters are Unicode scalar values; bytes are bytes; tokens are the
// harness's estimate (characters / 4).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qiv::runtime::skills {

// One file of a skill (its SKILL.md, a file beside it, a file of a
// package): read whole into a turn, so no larger than a model reads at once.
inline constexpr std::size_t kFileBytes = 65'536;
// Walking a skill's folder stops after this many entries, so a skill that
// points at a large tree cannot stall a turn.
inline constexpr std::size_t kWalkEntries = 1'024;
// A skill's instructions as skills.read hands them to the model; the rest
// is said to be clipped.
inline constexpr std::size_t kInstructionChars = 24'000;
// The files beside a skill's instructions that skills.read lists.
inline constexpr std::size_t kListedFiles = 40;
// The files of one skill package.
inline constexpr std::size_t kPackageFiles = 64;
// The packages one store keeps, and the bytes of one package imported: each
// is read whole when it is installed.
inline constexpr std::size_t kPackageLimit = 128;
inline constexpr std::size_t kImportLimit = 1'048'576;
// The listing budget of a session's or conversation's turn, in estimated tokens.
inline constexpr std::size_t kTurnSkillTokens = 600;

}  // namespace qiv::runtime::skills

namespace qiv::runtime {

// ---- The action engine ----

// A call's identity in its cancel scope: it names the call in every log
// line and event of it.
inline constexpr std::size_t kMaxIdentityBytes = 256;
// Pictures the latest calls made that a turn may still attach.
inline constexpr std::size_t kRecentPictures = 12;
// What calls left behind for their caller (pictures not yet taken, prior
// file states) is kept for the latest calls only: an engine lives as long as
// the program, and a caller that never asks must not make it grow.
inline constexpr std::size_t kPendingPictureCalls = 64;
inline constexpr std::size_t kPriorStateCalls = 256;
// A workspace folder's name, and how many folders up a workspace is looked
// for from where the program started.
inline constexpr std::size_t kMaxFolderNameBytes = 128;
inline constexpr int kMaxParentReads = 8;
// How long each request of a plugin server's start-up exchange (the
// handshake, the tool list) may wait for its answer. A tool call has no
// limit of its own: it waits for its answer, its turn's cancelling or the
// server's end.
inline constexpr std::chrono::milliseconds kPluginStartLimit{20'000};
// The plugin registry's file: a list of server commands, never large.
inline constexpr std::uint64_t kRegistryFileMaxBytes = 4u * 1024 * 1024;

// ---- Rules and project notes ----

// What a turn's bound rules and the project's notes may take of its
// context, in estimated tokens, and what the notes' frame costs besides.
inline constexpr std::uint32_t kBoundRulesBudget = 400;
inline constexpr std::uint32_t kProjectNotesBudget = 1500;
inline constexpr std::uint32_t kNotesOverhead = 170;
// A notes file is read to this many bytes; walking a project for its rules
// stops after this many entries, so a large tree cannot stall a turn.
inline constexpr std::size_t kNotesReadBytes = 65536;
inline constexpr std::size_t kRulesWalkEntries = 4000;
// The folders of rules listed, the titles of rules not shown that are
// named, and what each such title quotes.
inline constexpr std::size_t kFoldersListed = 12;
inline constexpr std::size_t kTitlesNamed = 12;
inline constexpr std::size_t kRuleTitleChars = 48;
// The rules the rules tool answers when the model names no limit.
inline constexpr std::uint64_t kRulesDefaultLimit = 8;

}  // namespace qiv::runtime

namespace qiv::runtime::harness {

// ---- The turn loop ----

// Calls of one batch that run at once.
inline constexpr std::size_t kMaxRunsInFlight = 4;
// A steering message's context, and what all pending ones may hold: each is
// read into the running turn's next step.
inline constexpr std::size_t kSteerContextMaxBytes = 8192;
inline constexpr std::size_t kSteerPendingContextMaxBytes = 65536;
// What one picture costs of a step's context, in estimated tokens.
inline constexpr std::uint32_t kPictureTokens = 1600;
// How much of a failed call's error the sentence that says its work was
// not done quotes: enough for the cause, short enough for a step's error.
inline constexpr std::size_t kUndoneErrorChars = 300;

// ---- Evidence ----

// The identifiers one evidence card keeps, and the largest stored output a
// card is matched against.
inline constexpr std::uintmax_t kMaxMatchBlobBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxIdentifiers = 12;
// What an evidence lookup hands back: a reply's bytes and a text's
// characters, the rest said to be cut.
inline constexpr std::size_t kLookupReplyBytes = 6000;
inline constexpr std::size_t kLookupTextChars = 6000;
// The project's newest artifacts a turn's text lists.
inline constexpr std::size_t kArtifactsShown = 12;

// ---- Earlier conversations ----

// conversations.search looks at this many conversations and their latest
// turns, quoting so many characters of each hit; conversations.read reads
// so many characters of one.
inline constexpr std::size_t kMaxConversations = 200;
inline constexpr std::uint64_t kTurnsSearched = 40;
inline constexpr std::size_t kSearchChars = 2000;
inline constexpr std::size_t kReadChars = 4000;
// A gist names this many citations; a transcript shows this many later posts.
inline constexpr std::size_t kCitesInGist = 3;
inline constexpr std::size_t kPostsShown = 3;
// What is read to tell whether the last turns left work unfinished: the
// newest turns taken (one more read, to know whether there were more), the
// two glanced at first, and what each follow-up quotes and how many are
// kept.
inline constexpr std::uint64_t kTurnsRead = 21;
inline constexpr std::size_t kTurnsTaken = 20;
inline constexpr std::uint64_t kTurnsGlanced = 2;
inline constexpr std::size_t kFollowUpChars = 500;
inline constexpr std::size_t kFollowUpsKept = 8;

}  // namespace qiv::runtime::harness

namespace qiv::runtime::session {

// ---- Sessions ----

// The unread posts of a conversation read at once.
inline constexpr std::uint64_t kUnreadPostsMax = 1000;
// A conversation's title made from its first message.
inline constexpr std::size_t kTitleChars = 60;
// What a recap line quotes of a call's result.
inline constexpr std::size_t kRecapResultChars = 100;
// The research items of each section a session's summary shows.
inline constexpr std::size_t kSummaryResearchLimit = 6;
// The results a session lists as produced.
inline constexpr std::size_t kProducedResultsMax = 50;

}  // namespace qiv::runtime::session
