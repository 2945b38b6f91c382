// The error of every store operation.
//
// StoreError is qiv::Error<StoreErrorKind>: a kind and the text a person or a
// caller sees. Each kind has a fixed text or a fixed prefix:
//
//   ProjectNameConflict     "a project with that name already exists"
//   Memory                  "memory: <text>"
//   RecordTooLarge          "record exceeds its read limit"
//   ImmutableConflict       "immutable record conflicts with existing data"
//   RecordEpochExhausted    "record mutation clock is exhausted"
//   ProjectBusy             "project storage is busy; try again"
//   ProjectLocationChanged  "project location changed; reload and try again"
//   file-system errors      "io: <message>"   (see below)
//   Sqlite                  "sqlite: <the engine's text>" ("sqlite: the disk is
//                           full; ..." for SQLITE_FULL, as "io: <what>: the disk
//                           is full; ..." for ENOSPC)
//   Json                    "json: <the JSON reader's or writer's text>"
//   Core                    the core error's own text, unchanged
//   Busy                    "another QIV runtime (pid N) is using the store at
//                            <root>; stop the other writer before opening it"
//                           (the pid part only when the holder is known)
//
// File-system errors carry their category as their kind: NotFound,
// PermissionDenied, AlreadyExists, WouldBlock, InvalidInput, InvalidData, and
// Io for every other failure. is_io() tells them apart from the rest; all of
// them read "io: " followed by the message.
//
// debug() names the kind and what it carries, the text without its prefix:
// Sqlite("database is locked"), NotFound("open x: No such file or directory"),
// Busy { root: "/srv/store", pid: 4242 } (pid null when the holder is unknown),
// RecordTooLarge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "qiv/core/error.hpp"
#include "qiv/core/owned_file.hpp"

struct sqlite3;

namespace qiv::store {

enum class StoreErrorKind {
  ProjectNameConflict,
  Memory,
  RecordTooLarge,
  ImmutableConflict,
  RecordEpochExhausted,
  ProjectBusy,
  ProjectLocationChanged,
  Io,
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  Sqlite,
  Json,
  Core,
  Busy,
};

using StoreError = qiv::Error<StoreErrorKind>;

// True for the file-system kinds (Io and its categories).
bool is_io(StoreErrorKind kind);

// The kind's name ("ProjectBusy"), the head of debug().
std::string_view error_kind_name(StoreErrorKind kind);

// The kinds with a fixed text: ProjectNameConflict, RecordTooLarge,
// ImmutableConflict, RecordEpochExhausted, ProjectBusy, ProjectLocationChanged.
StoreError store_error(StoreErrorKind kind);

// A file-system error of the given category (one of the is_io kinds).
StoreError io_error(StoreErrorKind category, std::string_view message);
// A file-system error from an operating-system error code; the category
// follows the code (ENOENT is NotFound, EACCES PermissionDenied, ...).
StoreError io_error(std::error_code code, std::string_view what);

// A failure of the rules for files of ours (qiv/core/owned_file.hpp) as a
// file-system error: a link or a FIFO in a file's place is InvalidData, a
// missing file NotFound, a lock held elsewhere WouldBlock.
StoreError file_error(const qiv::FileError& error);

// What a full disk is told as, whether SQLite (SQLITE_FULL) or the file
// system (ENOSPC) found it.
inline constexpr std::string_view kDiskFullText = "the disk is full; free some space on it and try again";

// The engine's current error text on the connection; a full disk reads as
// kDiskFullText.
StoreError sqlite_error(sqlite3* db);
// An engine error with a text of our own (a value the engine cannot take).
StoreError sqlite_error(std::string_view text);

StoreError json_error(std::string_view text);
StoreError memory_error(std::string_view text);

// Another process holds the store root: `root` is the canonical root, `pid`
// the holder's process id when runtime.lock could be read and held one.
StoreError busy_error(const std::filesystem::path& root, std::optional<std::uint32_t> pid);

}  // namespace qiv::store
