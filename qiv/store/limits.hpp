// The store's limits, in one table: each name, its value and why it is what
// it is. A refusal that states a limit builds its words from the constant
// here, so the text and the check cannot drift apart.
//
// Characters are Unicode scalar values; bytes are bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qiv::store {

// ---- Project memory ----

// The active and pending memories of one project: every turn of the
// project reads them all, so past this the person reviews or forgets one
// before another is kept.
inline constexpr std::size_t kMemoryLiveLimit = 512;

// ---- Record windows and pages ----

// The rows one record window answers: a view or a scheduler reads what
// overlaps a period, and a period that holds more asks again from the last.
inline constexpr std::uint64_t kRecordWindowCap = 1001;
// The rows of one page of a list: a page the page shows at once.
inline constexpr std::uint64_t kRecordPageCap = 100;
// The fields one event match may name: each is one more condition of the
// one query that looks for the event.
inline constexpr std::size_t kEventFieldsMax = 16;

// ---- Focus context ----

// The evidence rows a focus context reads, newest first.
inline constexpr std::size_t kFocusEvidenceRows = 8;
// How many evidence rows every turn loop shows in its block.
inline constexpr std::size_t kFocusRowsShown = 6;
// What one evidence row quotes of its call's summary (its first line).
inline constexpr std::size_t kSummaryChars = 160;
// A selection's text shorter than this names nothing to match calls by.
inline constexpr std::size_t kMinTermBytes = 2;

// ---- Evidence cards ----

// The longest call digest a card's row keeps whole; a longer one (a call
// with a large input) is kept as a reference to the call, whose own row
// holds the input. A short digest stays whole, so that a card read by it
// reads no call.
inline constexpr std::size_t kCardDigestInRow = 1024;

// ---- Published invocations ----

// A publication row whole, and all its texts together: it is read back
// whole inside one read transaction.
inline constexpr std::size_t kPublicationCap = 1'048'576;
// The invocation text and each output text of a publication.
inline constexpr std::size_t kPartCap = 131'072;
// The records one publication names, and the artifacts its invocation
// produced: each is looked up again when it is read.
inline constexpr std::size_t kMaxRecords = 64;
inline constexpr std::size_t kMaxProduced = 64;

// ---- Search and files ----

// The hits one artifact search answers at most, whatever the caller asks.
inline constexpr std::uint64_t kArtifactSearchMaxLimit = 1000;
// Unique names tried for a blob's temporary file before the write gives
// up: each clash is another writer's file of the same moment.
inline constexpr int kTemporaryAttempts = 128;
// A string of a stored call or trace this long or longer is kept in the
// blob store, and its row names it (outside_strings.hpp): a call's row is
// written again at each step of the call and a trace's again and again while
// its turn runs, each version into the log, so a string kept in them takes
// the store several times its size. Far above what a turn's own words take,
// at what a file's text given to a tool may take. A published call is
// compared and read as its whole text, its strings put back.
inline constexpr std::size_t kOutsideStringBytes = 64 * 1024;
// The write-ahead log is checkpointed once it holds this many frames, as
// SQLite's own automatic checkpoint does (PRAGMA wal_autocheckpoint).
inline constexpr int kAutoCheckpointFrames = 1000;

}  // namespace qiv::store
