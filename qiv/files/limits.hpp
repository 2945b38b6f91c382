// The file modules' limits, in one table: each name, its value and why it
// is what it is. A refusal that states a limit builds its words from the
// constant here, so the text and the check cannot drift apart.
//
// Bytes are bytes; MB is a million bytes, MiB 1,048,576.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qiv::files {

// ---- Opening and reading ----

// The largest project file opened (25 MiB): it is read whole, to show it or
// hand its text to a model.
inline constexpr std::uint64_t kReadCap = 26'214'400;
// A text, Markdown or map file's source is shown up to 64 MiB, an IFC
// model's up to 2 MiB: the page's editor holds the whole text.
inline constexpr std::uint64_t kTextSourceViewBytes = 67'108'864;
inline constexpr std::uint64_t kSourceViewBytes = 2'097'152;
// The numbered text a model reads of one file at once; notes say how to ask
// for the rest.
inline constexpr std::size_t kTextViewBudget = 12'000;
// A picture files.read attaches for the model (3.5 MiB); a larger one is
// described, not attached.
inline constexpr std::uint64_t kPictureLimit = 3'670'016;

// ---- Listing and searching ----

// The entries files.list answers, the hits files.search answers, and the
// largest file a search reads.
inline constexpr std::size_t kListLimit = 400;
inline constexpr std::size_t kHitLimit = 60;
inline constexpr std::uint64_t kSearchFileCap = 4'194'304;

// ---- Pictures sent with a message ----

// Pictures of the project one message carries, each one's bytes (3.5 MB) and
// all of them together (20 MB): what a model takes with one message.
inline constexpr std::size_t kMessagePictureCount = 8;
inline constexpr std::uint64_t kMessagePictureBytes = 3'500'000;
inline constexpr std::uint64_t kMessagePicturesTotal = 20'000'000;

// ---- Spreadsheets ----

// A workbook read to show or search stops a sheet at this many cells (a
// read for rewriting is always whole); files.read stops a CSV file after the
// row that brings it to this many, and counts the rest in rows_not_read.
inline constexpr std::size_t kXlsxDisplayCellLimit = 100'000;
inline constexpr std::size_t kCsvCellLimit = 100'000;
// A range a formula may read (past it the formula is #NUM!), how deep a
// formula may nest through parentheses and calls, and the signs on one
// operand: parsing and evaluating never recurse past what a person writes.
inline constexpr std::uint64_t kMaxRangeCells = 1'000'000;
inline constexpr std::size_t kMaxFormulaNesting = 100;
inline constexpr std::size_t kMaxFormulaSigns = 64;
// The points of one chart series; a longer series is thinned to this many.
inline constexpr std::size_t kChartPointLimit = 1'000;

}  // namespace qiv::files

namespace qiv::files::folder {

// ---- Folder snapshots ----

// The entries one snapshot walks, the largest file it copies, the bytes it
// copies together, and the prior versions it keeps.
inline constexpr std::size_t kMaxEntries = 20'000;
inline constexpr std::uint64_t kMaxFileCopy = 268'435'456;
inline constexpr std::uint64_t kMaxCopies = 536'870'912;
inline constexpr std::size_t kMaxBeforeVersions = 50;

}  // namespace qiv::files::folder
