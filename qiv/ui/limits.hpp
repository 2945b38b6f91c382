// The ui module's limits on what the page, a device, a peer or a webhook
// sender may hand it and on what it keeps for them, in one table: each name,
// its value and why it is what it is. A refusal that states a limit builds
// its words from the constant here, so the text and the check cannot drift
// apart.
//
// Characters are Unicode scalar values; bytes are bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "qiv/runtime/limits.hpp"
#include "qiv/transcribe/limits.hpp"

namespace qiv::ui {

// ---- Requests to the server ----

// Every byte of a request's head, from its first byte to the empty line
// that ends it, line ends included: no route needs more, and a head is held
// whole before anything else is read.
inline constexpr std::uint32_t kHeadCap = 65'536;
// The largest body of a call (`/rpc`) and of a device's mutation: a call
// carries its uploads inline.
inline constexpr std::uint64_t kCallBodyCap = 33'554'432;
// The largest body of every other route that reads one: those anyone may
// call (pairing, signing in, push) and webhooks, none of which carries a
// file.
inline constexpr std::uint64_t kSmallBodyCap = 65'536;
// The most a call's value may weigh once read (EnvelopeFacts::weight): with
// the body itself, four times the largest body at most.
inline constexpr std::uint64_t kCallValueWeight = 64ull << 20;
// A result file a device opens is read whole into its answer.
inline constexpr std::uint64_t kDeviceResultBytes = 52'428'800;
// A pairing code may be used this long after it is made.
inline constexpr std::uint64_t kPairingCodeMs = 600'000;
// A paired device's session, whether paired by a code or by its account:
// 90 days, then the device pairs again.
inline constexpr std::chrono::seconds kPairingSession{7'776'000};

// ---- Pairing codes ----

// This many code-shaped misses within the window, whoever sent them, void
// every pairing code.
inline constexpr std::size_t kPairingMissLimit = 5;
inline constexpr std::uint64_t kPairingMissWindowMs = 600'000;
// The access file is read whole; a file past this is not ours.
inline constexpr std::uint64_t kAccessFileMaxBytes = 16u << 20;

// ---- Webhooks ----

// The webhook traffic the server lets in, decided straight after the head:
// a token bucket of this many that refills at this many a second, and the
// requests worked on at once.
inline constexpr double kWebhookBurst = 16.0;
inline constexpr double kWebhookRefillPerSecond = 8.0;
inline constexpr std::size_t kWebhookPermits = 8;
// A webhook's body: what a sender signs and the event's payload.
inline constexpr std::size_t kWebhookBodyCap = 65'536;
// How far a signed request's time may lie from this computer's clock: a
// replayed request older than this is refused.
inline constexpr std::uint64_t kWebhookClockSkewMs = 300'000;
// A webhook's token in its address.
inline constexpr std::size_t kWebhookTokenMax = 128;
// The base address a webhook is published under.
inline constexpr std::size_t kWebhookAddressMax = 4096;
// The request identity a webhook's setup carries.
inline constexpr std::size_t kWebhookRequestIdMax = 256;
// Deliveries an hour, when the webhook names none, and the most it may name.
inline constexpr std::uint32_t kWebhookHourlyDefault = 60;
inline constexpr std::uint32_t kWebhookHourlyMax = 1000;
// Each of an event's texts (its source, account, key, kind, actor, subject
// and label, and each attribute's name and value together), and how many
// attributes it carries.
inline constexpr std::size_t kWebhookEventTextMax = 4096;
inline constexpr std::size_t kWebhookEventAttributesMax = 64;
// How deep a webhook's inputs may nest when they are read.
inline constexpr std::size_t kWebhookInputsDepth = 128;
// A webhook check's destinations, the bytes of the answer it reads from
// each and how long the whole exchange may take.
inline constexpr std::size_t kWebhookDestinationsMax = 64;
inline constexpr std::size_t kWebhookReplyMax = 8192;
inline constexpr std::chrono::seconds kWebhookCheckLimit{8};

// ---- Waiting on other computers ----

// How long pairing with another computer may take, and how long the set-up
// waits for the runtime there to answer a hello through its new tunnel.
inline constexpr std::chrono::seconds kPairingLimit{15};
inline constexpr std::chrono::seconds kTunnelHelloWait{30};
// How long one script run there while a computer is removed may take.
inline constexpr std::chrono::seconds kRemovalRemoteLimit{60};
// A call to another runtime is tried this many times, each attempt longer
// than any one upload of a batch should take over a slow line yet short
// enough that a runtime that stopped answering ends a copy in minutes.
inline constexpr int kRemoteAttempts = 3;
inline constexpr std::chrono::seconds kRemoteAttemptLimit{60};
// How long a held chat or a project Terminal waits for its place to answer,
// and how long a question that only checks or refreshes something may take.
inline constexpr std::chrono::milliseconds kPlaceWait{5'000};
inline constexpr std::chrono::milliseconds kPlacedQuestionLimit{3'000};

// ---- Uploads, files and artifacts ----

// The bytes of the uploads one call carries together.
inline constexpr std::uint64_t kUploadCallBytes = 8'388'608;
// An upload no call took is removed after a day.
inline constexpr std::chrono::seconds kUploadMaxAge{86'400};
// The entries one folder listing shows; the rest are counted.
inline constexpr std::size_t kListedEntries = 500;
// The bytes of an artifact one read answers, when it names none, and at most.
inline constexpr std::uint64_t kArtifactSliceByDefault = 262'144;
inline constexpr std::uint64_t kArtifactSliceAtMost = 1'048'576;

// ---- Terminals ----

// The output a Terminal keeps (older bytes are dropped, their offsets stay).
inline constexpr std::size_t kTerminalKeptBytes = 262'144;
// How long a write may wait for a program that reads none of its input.
inline constexpr std::chrono::seconds kTerminalWriteLimit{10};
// What one write of a device to a Terminal carries.
inline constexpr std::uint64_t kClientTerminalWriteBytes = 16'384;

// ---- The page's events ----

// The events the hub keeps for a page that reconnects (ring and broadcast
// capacity), and those it keeps of one running turn.
inline constexpr std::size_t kPageEventsKept = 8'192;
inline constexpr std::size_t kTurnEventsKept = 20'000;
// The most bytes the ring's events hold together (and the feed's), and one
// running turn's: 8,192 reads of a process's output would be 64 MiB.
inline constexpr std::size_t kPageEventsBytes = 16u << 20;
inline constexpr std::size_t kTurnEventsBytes = 16u << 20;

// ---- Focus ----

// The focus the page reports, printed whole, and the file selection in it:
// the focus goes into every turn's context.
inline constexpr std::size_t kFocusBytes = 16'384;
inline constexpr std::size_t kFocusSelectionBytes = 2'048;
// A selection's label, its coordinates, and its properties: how many, and
// each one's key and value.
inline constexpr std::size_t kFocusLabelChars = 120;
inline constexpr std::size_t kFocusCoordinates = 6;
inline constexpr std::size_t kFocusProperties = 16;
inline constexpr std::size_t kFocusPropertyKeyChars = 64;
inline constexpr std::size_t kFocusPropertyValueChars = 256;

// ---- Dictation ----

// One chunk of audio the page sends, and one dictation's audio together:
// the longest recording the transcriber takes, in 16-bit samples.
inline constexpr std::uint64_t kDictationChunkBytes = 262'144;
inline constexpr std::uint64_t kDictationMaxBytes = transcribe::kMaxRecordingSamples * 2;
inline constexpr std::uint64_t kDictationShortestBytes = 3'200;  // a tenth of a second
// A dictation nothing was sent to for this long is dropped.
inline constexpr std::chrono::seconds kDictationIdleLimit{600};

// ---- Lists and pages ----

// The rows of one page of work, when the call names none, and at most, and
// the turns of a work's transcript read at once.
inline constexpr std::size_t kWorkPageByDefault = 50;
inline constexpr std::size_t kWorkPageAtMost = 100;
inline constexpr std::uint64_t kWorkTranscriptTurns = 30;
// A project's events one read answers, when it names none, and at most; and
// the task timeline and feed entries kept.
inline constexpr std::uint64_t kEventsByDefault = 200;
inline constexpr std::uint64_t kEventsAtMost = 2'000;
inline constexpr std::size_t kTaskFeedKept = 2'000;
// A schedule's runs one read answers, when it names none, and at most.
inline constexpr std::uint64_t kScheduleRunsByDefault = 20;
inline constexpr std::uint64_t kScheduleRunsAtMost = 50;
// The results a device's chat view lists: as many as a conversation's
// produced results.
inline constexpr std::size_t kChatResultsMax = runtime::session::kProducedResultsMax;
// The messages of one talk between agents that its view keeps, and each
// message's text.
inline constexpr std::size_t kTalkMessagesKept = 200;
inline constexpr std::size_t kTalkTextChars = 2000;

// ---- Calendar ----

// The longest window a calendar shows: 62 days.
inline constexpr std::uint64_t kCalendarMaxWindowMs = 5'356'800'000;
// The occurrences one calendar lists, and the bytes of its document.
inline constexpr std::size_t kCalendarMaxEvents = 1'000;
inline constexpr std::size_t kCalendarMaxBytes = 1'048'576;
// The schedules a calendar reads, and the tasks and runs together: each is
// expanded into occurrences in memory.
inline constexpr std::size_t kCalendarMaxSchedules = 1'000;
inline constexpr std::size_t kCalendarMaxExecutions = 1'000;

// ---- Project copies ----

// The decoded bytes of one copy_put part a peer sends.
inline constexpr std::size_t kCopyPutMaxBytes = 8'388'608;
// A first copy larger than either asks the person first; the same numbers
// make a place's changes too big to bring without asking.
inline constexpr std::uint64_t kCopyAskBytes = 524'288'000;
inline constexpr std::uint64_t kCopyAskFiles = 20'000;
// A project's listing for a copy stops with a refusal past this many files
// and folders (ten times what a copy asks about, so a confirmed large copy
// still lists) or folders this deep (one open descriptor per level).
inline constexpr std::uint64_t kCopyListEntries = 10 * kCopyAskFiles;
inline constexpr std::size_t kCopyListDepth = 64;

// ---- Notices ----

// Browsers that get notices, all together, and a device name's characters.
inline constexpr std::size_t kPushDevicesMax = 10;
inline constexpr std::size_t kPushDeviceNameMax = 60;
// Phone registrations of the whole runtime, every phone counted.
inline constexpr std::size_t kNativePushRegistrationsMax = 10;
// A payload beyond this would not fit one 4,096-byte record.
inline constexpr std::size_t kPushPayloadMaxBytes = 3'993;
// A relay answer is read up to this many bytes.
inline constexpr std::size_t kReceiptMaxBytes = 4'096;

}  // namespace qiv::ui

namespace qiv::ui::scene {

// ---- Scenes ----

// A scene request's text, read whole before it is checked.
inline constexpr std::size_t max_scene_request_bytes = 8 * 1024 * 1024;
// How far from the origin, in metres, a scene's geometry may reach.
inline constexpr double world_limit = 10000;

}  // namespace qiv::ui::scene
