/*
 * Turns failures from the file system, SQLite and JSON into StoreErrors, each with the prefix of
 * its source. The file-system paths meet in the io_error that takes a kind: file_error and the
 * error-code overload only choose the category and the message. In the same way the sqlite_error
 * that takes a connection picks a text and hands it to the text overload. A kind that does not fit
 * store_error or io_error ends in qiv::fatal, so callers must pick the function that suits the
 * kind.
 */
#include "qiv/store/error.hpp"

#include <cerrno>

#include <sqlite3.h>

#include "qiv/core/error_text.hpp"

namespace qiv::store {

// io_error accepts just the kinds listed here, so a new file-system kind must be added or building
// its error is fatal. WouldBlock counts as a file-system kind, while Busy, for a store root held
// by another process, does not.
bool is_io(StoreErrorKind kind) {
  switch (kind) {
    case StoreErrorKind::Io:
    case StoreErrorKind::NotFound:
    case StoreErrorKind::PermissionDenied:
    case StoreErrorKind::AlreadyExists:
    case StoreErrorKind::WouldBlock:
    case StoreErrorKind::InvalidInput:
    case StoreErrorKind::InvalidData:
      return true;
    default:
      return false;
  }
}

std::string_view error_kind_name(StoreErrorKind kind) {
  switch (kind) {
    case StoreErrorKind::ProjectNameConflict: return "ProjectNameConflict";
    case StoreErrorKind::Memory: return "Memory";
    case StoreErrorKind::RecordTooLarge: return "RecordTooLarge";
    case StoreErrorKind::ImmutableConflict: return "ImmutableConflict";
    case StoreErrorKind::RecordEpochExhausted: return "RecordEpochExhausted";
    case StoreErrorKind::ProjectBusy: return "ProjectBusy";
    case StoreErrorKind::ProjectLocationChanged: return "ProjectLocationChanged";
    case StoreErrorKind::Io: return "Io";
    case StoreErrorKind::NotFound: return "NotFound";
    case StoreErrorKind::PermissionDenied: return "PermissionDenied";
    case StoreErrorKind::AlreadyExists: return "AlreadyExists";
    case StoreErrorKind::WouldBlock: return "WouldBlock";
    case StoreErrorKind::InvalidInput: return "InvalidInput";
    case StoreErrorKind::InvalidData: return "InvalidData";
    case StoreErrorKind::Sqlite: return "Sqlite";
    case StoreErrorKind::Json: return "Json";
    case StoreErrorKind::Core: return "Core";
    case StoreErrorKind::Busy: return "Busy";
  }
  // The switch has no default, so a compiler that warns about unhandled enumerators can point at a
  // new kind without a name.
  return "Unknown";
}

StoreError store_error(StoreErrorKind kind) {
  switch (kind) {
    case StoreErrorKind::ProjectNameConflict:
      return {kind, "a project with that name already exists"};
    case StoreErrorKind::RecordTooLarge:
      return {kind, "record exceeds its read limit"};
    case StoreErrorKind::ImmutableConflict:
      return {kind, "immutable record conflicts with existing data"};
    case StoreErrorKind::RecordEpochExhausted:
      return {kind, "record mutation clock is exhausted"};
    case StoreErrorKind::ProjectBusy:
      return {kind, "project storage is busy; try again"};
    case StoreErrorKind::ProjectLocationChanged:
      return {kind, "project location changed; reload and try again"};
    // The remaining kinds carry details of the failure, such as Busy with its root, and are built
    // by functions of their own.
    default:
      qiv::fatal("store_error: this kind has no fixed text");
  }
}

StoreError io_error(StoreErrorKind category, std::string_view message) {
  if (!is_io(category)) qiv::fatal("io_error: not a file-system category");
  return prefixed_error(category, "io: ", message);
}

StoreError file_error(const qiv::FileError& error) {
  switch (error.kind) {
    case qiv::FileErrorKind::not_found: return io_error(StoreErrorKind::NotFound, error.message);
    case qiv::FileErrorKind::refused:
    case qiv::FileErrorKind::too_large: return io_error(StoreErrorKind::InvalidData, error.message);
    case qiv::FileErrorKind::busy: return io_error(StoreErrorKind::WouldBlock, error.message);
    // A cancelled operation has no kind of its own here: it comes out as plain Io, and only the
    // message can tell it from a failed read.
    case qiv::FileErrorKind::cancelled:
    case qiv::FileErrorKind::io: break;
  }
  return io_error(StoreErrorKind::Io, error.message);
}

StoreError io_error(std::error_code code, std::string_view what) {
  StoreErrorKind kind = StoreErrorKind::Io;
  // A code's number has meaning only within its category: 2 is ENOENT on POSIX systems, but in a
  // library's own category it may be anything. Codes of other categories therefore stay Io and
  // keep just their message.
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    switch (code.value()) {
      case ENOENT:
      case ENOTDIR:
        kind = StoreErrorKind::NotFound;
        break;
      case EACCES:
      case EPERM:
      case EROFS:
        kind = StoreErrorKind::PermissionDenied;
        break;
      case EEXIST:
        kind = StoreErrorKind::AlreadyExists;
        break;
      // On Linux EAGAIN has the same value, so it is covered too, and a second case label for it
      // would not compile there.
      case EWOULDBLOCK:
        kind = StoreErrorKind::WouldBlock;
        break;
      case EINVAL:
        kind = StoreErrorKind::InvalidInput;
        break;
      default:
        break;
    }
  }
  std::string message(what);
  message += ": ";
  // ENOSPC keeps the kind Io and changes only the words: with "write x" as `what` the message
  // starts "io: write x: the disk is full".
  const bool full = (code.category() == std::generic_category() || code.category() == std::system_category()) &&
                    code.value() == ENOSPC;
  message += full ? std::string(kDiskFullText) : code.message();
  return io_error(kind, message);
}

StoreError sqlite_error(sqlite3* db) {
  // SQLite leaves a null handle when it cannot allocate the connection, hence this text. Below,
  // the mask keeps the primary code of an extended one: 266, a read error, gives 10, SQLITE_IOERR.
  if (db == nullptr) return sqlite_error("out of memory");
  // SQLite's own words, "database or disk is full", leave the person to
  // guess which of the two it is; it is the disk.
  if ((sqlite3_errcode(db) & 0xff) == SQLITE_FULL) return sqlite_error(kDiskFullText);
  // Both calls report on the connection's latest failure, so the error must be built before
  // another call on `db` replaces it.
  return sqlite_error(sqlite3_errmsg(db));
}

StoreError sqlite_error(std::string_view text) { return prefixed_error(StoreErrorKind::Sqlite, "sqlite: ", text); }

StoreError json_error(std::string_view text) { return prefixed_error(StoreErrorKind::Json, "json: ", text); }

StoreError memory_error(std::string_view text) { return prefixed_error(StoreErrorKind::Memory, "memory: ", text); }

StoreError busy_error(const std::filesystem::path& root, std::optional<std::uint32_t> pid) {
  std::string text = "another QIV runtime";
  if (pid) text += " (pid " + std::to_string(*pid) + ")";
  text += " is using the store at " + root.string() + "; stop the other writer before opening it";
  // The text leaves the pid out when it is unknown, but the field stays, as null.
  auto fields = ErrorFields().with_text("root", root.string()).with_form("pid", pid ? std::to_string(*pid) : "null");
  return {StoreErrorKind::Busy, std::move(text), std::move(fields)};
}

}  // namespace qiv::store
