// The store's SQLite connection and its prepared statements.
//
// This is the layer every store operation is written on; nothing outside
// qiv/store needs it. A Connection is opened once per store root (see
// store.hpp) and is used only under the store's lock, so it is opened without
// SQLite's own mutex.
//
// What a Connection guarantees on every opening, whatever SQLite was built
// with:
//   - the file is opened by the path given, never read as a URI (callers pass
//     the canonical absolute path, which never begins with "file:"), and
//     never through a symbolic link;
//   - nothing is written to the file by the opening itself (the store turns
//     on WAL once it has checked the database is its own);
//   - extended result codes; PRAGMA foreign_keys=ON,
//     recursive_triggers=OFF (the watched-record epochs count one step per
//     trigger only with recursive triggers off) and synchronous=FULL (every
//     commit synced to the log);
//   - the function octet_length(X) (bytes of X's text, or of the blob; NULL
//     for NULL), which this SQLite is too old to have, registered as
//     deterministic and innocuous so triggers and views may call it;
//   - plans that never depend on the values bound (SQLite's query planner
//     stability guarantee), so a kept statement is compiled once for its
//     text, not again at each new binding;
//   - a busy wait: a statement that finds the database locked by another
//     connection retries for up to `busy_timeout`, and gives up at once when
//     the stop token set with stop_on() is stopped; it then fails with the
//     engine's busy error ("sqlite: database is locked").
//
// Statements are prepared once per SQL text and kept for the life of the
// connection; prepare() lends one out. Parameters are bound by position (1 is
// the first); a value the engine cannot take is reported by the next step().
//
//   QIV_TRY(conn.exec("PRAGMA user_version=1"));
//   auto st = QIV_TRY(conn.prepare("SELECT json FROM records WHERE kind=?1 AND id=?2"));
//   st.bind(1, kind).bind(2, id);
//   while (QIV_TRY(st.step())) use(st.text(0));
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/store/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace qiv::store {

struct ConnectionOptions {
  // How long a statement waits for another connection's lock.
  std::chrono::milliseconds busy_timeout{5000};
};

namespace detail {
struct ConnectionState;
struct CachedStatement;
}  // namespace detail

// A prepared statement lent by a Connection. Going out of scope resets it and
// clears its parameters; it must not outlive its connection.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, std::string_view text);
  Statement& bind_int(int index, std::int64_t value);
  // Numbers above the largest signed 64-bit value cannot be bound: step()
  // then fails with a Sqlite error and the statement does not run.
  Statement& bind_unsigned(int index, std::uint64_t value);
  Statement& bind_double(int index, double value);
  Statement& bind_null(int index);
  // Binds the text, or NULL when there is none.
  Statement& bind_optional(int index, const std::optional<std::string>& text);

  // Runs to the next row: true with a row to read, false when done (the
  // statement is then reset and can be run again with new parameters).
  [[nodiscard]] std::expected<bool, StoreError> step();
  // Runs to the end, ignoring rows; the statement is reset afterwards.
  [[nodiscard]] std::expected<void, StoreError> run();
  // Resets the statement and clears its parameters.
  void reset();

  // Columns of the current row (0 is the first). Texts stay valid until the
  // next step or reset.
  bool is_null(int column) const;
  // True when the column holds text (not NULL, a number or a blob).
  bool is_text(int column) const;
  std::string_view text(int column) const;
  std::int64_t int64(int column) const;

 private:
  friend class Connection;
  Statement(detail::ConnectionState* state, detail::CachedStatement* cached, sqlite3_stmt* stmt);

  detail::ConnectionState* state_;
  detail::CachedStatement* cached_;  // null when prepared for this use only
  sqlite3_stmt* stmt_;
  std::optional<StoreError> bind_error_;
};

class Connection {
 public:
  // Opens (creating if missing) the database file. Failures are Sqlite errors.
  [[nodiscard]] static std::expected<Connection, StoreError> open(const std::filesystem::path& file,
                                                    ConnectionOptions options = {});

  Connection(Connection&& other) noexcept;
  // Closes this connection and takes the other's place.
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  ~Connection();

  // A statement for one SQL text (one statement, parameters as ?1, ?2, ...).
  // The same text is prepared once and reused; a text still in use elsewhere
  // (a nested read of the same query) gets a fresh statement of its own.
  // Every distinct text is kept while the connection lives, so SQL built at
  // run time must come from a small fixed set of shapes.
  [[nodiscard]] std::expected<Statement, StoreError> prepare(std::string_view sql);

  // Runs a batch of fixed statements without parameters; rows are ignored.
  // Never for SQL that holds outside input.
  [[nodiscard]] std::expected<void, StoreError> exec(const std::string& sql);

  // True while a transaction is open (BEGIN ... not yet ended).
  bool in_transaction() const;
  // Rolls back the innermost write transaction still open (begin_write);
  // outside a commit group, whatever transaction is open. Its own failure
  // is ignored (there is nothing left to undo that a caller could act on).
  void rollback_if_open();

  // The write transaction of one store operation. Outside a commit group
  // (commit_group.hpp) it is a transaction of its own, BEGIN IMMEDIATE ...
  // COMMIT; inside one, whose transaction is already open, it is a
  // savepoint within it, so that a failing operation still undoes only its
  // own writes and the group's other writes stand.
  [[nodiscard]] std::expected<void, StoreError> begin_write();
  // COMMIT, or RELEASE of the savepoint; when that fails, what it would
  // have kept is rolled back and the failure returned.
  [[nodiscard]] std::expected<void, StoreError> commit_write();
  // How many write transactions begun with begin_write are still open.
  int open_writes() const;

  // For the store: marks the open transaction as a commit group's, which
  // the store itself commits.
  void set_group_open(bool open);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;

  // Makes busy waits on this connection end when `stop` is stopped, until the
  // returned scope ends.
  class StopScope {
   public:
    StopScope(StopScope&&) = delete;
    ~StopScope();

   private:
    friend class Connection;
    StopScope(detail::ConnectionState* state, std::stop_token stop);
    detail::ConnectionState* state_;
    std::stop_token previous_;
  };
  [[nodiscard]] StopScope stop_on(std::stop_token stop);

  sqlite3* handle() const { return db_; }

 private:
  Connection(sqlite3* db, std::unique_ptr<detail::ConnectionState> state);
  void close();

  sqlite3* db_ = nullptr;
  std::unique_ptr<detail::ConnectionState> state_;
};

}  // namespace qiv::store
