#include "qiv/store/sqlite.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_map>
#include <utility>

#include <sqlite3.h>

#include "qiv/core/wait.hpp"

namespace qiv::store {
namespace detail {

struct CachedStatement {
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
};

struct ConnectionState {
  sqlite3* db = nullptr;
  std::chrono::milliseconds busy_timeout{5000};
  std::stop_token stop;
  std::chrono::steady_clock::time_point busy_since{};
  std::unordered_map<std::string, CachedStatement> cache;
  bool group_open = false;  // the open transaction is a commit group's
  int open_writes = 0;      // begin_write transactions not yet ended
};

}  // namespace detail

namespace {

// The same back-off SQLite's own busy timeout uses: short naps first, so a
// lock held for a moment costs little, then longer ones.
constexpr std::array<int, 12> kBusyDelaysMs{1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};

int busy_wait(void* arg, int attempts) {
  auto* state = static_cast<detail::ConnectionState*>(arg);
  const auto now = std::chrono::steady_clock::now();
  if (attempts == 0) state->busy_since = now;
  const auto waited = now - state->busy_since;
  if (waited >= state->busy_timeout || state->stop.stop_requested()) return 0;
  const auto index = std::min<std::size_t>(static_cast<std::size_t>(attempts), kBusyDelaysMs.size() - 1);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(state->busy_timeout - waited);
  const auto nap = std::min(std::chrono::milliseconds(kBusyDelaysMs[index]), left);
  if (nap.count() <= 0) return 0;
  // Returns false when stopped during the nap: stop waiting for the lock.
  return qiv::sleep_for(nap, state->stop) ? 1 : 0;
}

void octet_length(sqlite3_context* ctx, int, sqlite3_value** argv) {
  sqlite3_value* value = argv[0];
  switch (sqlite3_value_type(value)) {
    case SQLITE_NULL:
      sqlite3_result_null(ctx);
      return;
    case SQLITE_BLOB:
      sqlite3_result_int64(ctx, sqlite3_value_bytes(value));
      return;
    default:
      // Numbers count the bytes of their text form, as the built-in does.
      if (sqlite3_value_text(value) == nullptr) {
        sqlite3_result_error_nomem(ctx);
        return;
      }
      sqlite3_result_int64(ctx, sqlite3_value_bytes(value));
      return;
  }
}

// Pragmas the store's behaviour rests on, set on every opening rather than
// left to how SQLite was built (a build may turn recursive triggers on, or
// sync the log only at checkpoints, which loses the last commits to a power
// cut). None writes to the file: the store switches to WAL itself, once it
// knows the database is its own (store.cpp). The page cache is 256 KiB,
// not SQLite's 2 MB: the store reads its rows by key, the system's file
// cache holds the file anyway, and with the larger cache a served program
// grew by most of it over its first few hundred chat turns (a chat turn on
// disk took no longer with the smaller one).
constexpr const char* kConnectionPragmas =
    "PRAGMA foreign_keys=ON;"
    "PRAGMA recursive_triggers=OFF;"
    "PRAGMA synchronous=FULL;"
    "PRAGMA cache_size=-256;";

}  // namespace

// ---- Statement ----

Statement::Statement(detail::ConnectionState* state, detail::CachedStatement* cached, sqlite3_stmt* stmt)
    : state_(state), cached_(cached), stmt_(stmt) {}

Statement::Statement(Statement&& other) noexcept
    : state_(other.state_),
      cached_(std::exchange(other.cached_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      bind_error_(std::move(other.bind_error_)) {}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  if (cached_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    cached_->in_use = false;
  } else {
    sqlite3_finalize(stmt_);
  }
}

Statement& Statement::bind(int index, std::string_view text) {
  if (!bind_error_ &&
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    bind_error_ = sqlite_error(state_->db);
  }
  return *this;
}

Statement& Statement::bind_int(int index, std::int64_t value) {
  if (!bind_error_ && sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) bind_error_ = sqlite_error(state_->db);
  return *this;
}

Statement& Statement::bind_double(int index, double value) {
  if (!bind_error_ && sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) bind_error_ = sqlite_error(state_->db);
  return *this;
}

Statement& Statement::bind_unsigned(int index, std::uint64_t value) {
  if (bind_error_) return *this;
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    bind_error_ = sqlite_error("the number " + std::to_string(value) + " is too large to store");
    return *this;
  }
  return bind_int(index, static_cast<std::int64_t>(value));
}

Statement& Statement::bind_null(int index) {
  if (!bind_error_ && sqlite3_bind_null(stmt_, index) != SQLITE_OK) bind_error_ = sqlite_error(state_->db);
  return *this;
}

Statement& Statement::bind_optional(int index, const std::optional<std::string>& text) {
  return text ? bind(index, *text) : bind_null(index);
}

std::expected<bool, StoreError> Statement::step() {
  if (bind_error_) {
    StoreError error = std::move(*bind_error_);
    reset();
    return std::unexpected(std::move(error));
  }
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    sqlite3_reset(stmt_);
    return false;
  }
  StoreError error = sqlite_error(state_->db);
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(error));
}

std::expected<void, StoreError> Statement::run() {
  while (true) {
    auto more = step();
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_error_.reset();
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

bool Statement::is_text(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_TEXT; }

std::string_view Statement::text(int column) const {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (data == nullptr) return {};
  return {data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

std::int64_t Statement::int64(int column) const { return sqlite3_column_int64(stmt_, column); }

// ---- Connection ----

Connection::Connection(sqlite3* db, std::unique_ptr<detail::ConnectionState> state)
    : db_(db), state_(std::move(state)) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), state_(std::move(other.state_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    state_ = std::move(other.state_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (state_) {
    for (auto& [sql, cached] : state_->cache) sqlite3_finalize(cached.stmt);
    state_->cache.clear();
  }
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
  state_.reset();
}

std::expected<Connection, StoreError> Connection::open(const std::filesystem::path& file,
                                                       ConnectionOptions options) {
  // No SQLITE_OPEN_URI: the name is a file name. (This SQLite is built to
  // read "file:" names as URIs anyway; the canonical absolute paths the store
  // passes never begin with one.) A link is refused, never followed.
  constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &db, kFlags, nullptr);
  if (rc != SQLITE_OK) {
    StoreError error = db ? sqlite_error(db) : sqlite_error(sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  auto state = std::make_unique<detail::ConnectionState>();
  state->db = db;
  state->busy_timeout = options.busy_timeout;
  Connection conn(db, std::move(state));

  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_handler(db, &busy_wait, conn.state_.get());
  // A plan that looked at a bound value (a kind beside the partial indexes
  // of single kinds, a LIKE pattern's prefix) would be made again at every
  // new binding, so a kept statement was compiled again at every call. None
  // of the store's plans gains from those values: a query that needs a
  // partial index writes the index's own terms into its text.
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_QPSG, 1, nullptr) != SQLITE_OK) {
    return std::unexpected(sqlite_error(db));
  }
  if (sqlite3_create_function_v2(db, "octet_length", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                 nullptr, &octet_length, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(sqlite_error(db));
  }
  QIV_TRY(conn.exec(kConnectionPragmas));
  return conn;
}

std::expected<Statement, StoreError> Connection::prepare(std::string_view sql) {
  auto found = state_->cache.find(std::string(sql));
  if (found != state_->cache.end() && !found->second.in_use) {
    found->second.in_use = true;
    return Statement(state_.get(), &found->second, found->second.stmt);
  }
  const bool keep = found == state_->cache.end();
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), keep ? SQLITE_PREPARE_PERSISTENT : 0, &stmt,
                         &tail) != SQLITE_OK) {
    return std::unexpected(sqlite_error(db_));
  }
  if (stmt == nullptr) return std::unexpected(sqlite_error("the statement is empty"));
  if (!keep) return Statement(state_.get(), nullptr, stmt);
  auto [it, inserted] = state_->cache.emplace(std::string(sql), detail::CachedStatement{stmt, true});
  return Statement(state_.get(), &it->second, stmt);
}

std::expected<void, StoreError> Connection::exec(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    // The message exec hands back is the connection's own, which the
    // connection's error reads (and words a full disk as such).
    StoreError error = sqlite_error(db_);
    sqlite3_free(message);
    return std::unexpected(std::move(error));
  }
  return {};
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

void Connection::rollback_if_open() {
  if (!state_->group_open) {
    if (in_transaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    state_->open_writes = 0;
    return;
  }
  if (state_->open_writes == 0) return;  // the group's own transaction is not ours to end
  --state_->open_writes;
  // An error that ended the whole transaction took the savepoint with it.
  if (in_transaction())
    sqlite3_exec(db_, "ROLLBACK TO qiv_write; RELEASE qiv_write", nullptr, nullptr, nullptr);
}

std::expected<void, StoreError> Connection::begin_write() {
  auto st = QIV_TRY(prepare(state_->group_open ? "SAVEPOINT qiv_write" : "BEGIN IMMEDIATE"));
  QIV_TRY(st.run());
  ++state_->open_writes;
  return {};
}

std::expected<void, StoreError> Connection::commit_write() {
  auto committed = [&]() -> std::expected<void, StoreError> {
    auto st = QIV_TRY(prepare(state_->group_open ? "RELEASE qiv_write" : "COMMIT"));
    return st.run();
  }();
  if (!committed) {
    rollback_if_open();
    return committed;
  }
  if (state_->open_writes > 0) --state_->open_writes;
  // A COMMIT that returned without ending the transaction is undone.
  if (!state_->group_open) rollback_if_open();
  return {};
}

int Connection::open_writes() const { return state_->open_writes; }

void Connection::set_group_open(bool open) {
  state_->group_open = open;
  state_->open_writes = 0;
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

Connection::StopScope::StopScope(detail::ConnectionState* state, std::stop_token stop)
    : state_(state), previous_(std::exchange(state->stop, std::move(stop))) {}

Connection::StopScope::~StopScope() { state_->stop = std::move(previous_); }

Connection::StopScope Connection::stop_on(std::stop_token stop) { return StopScope(state_.get(), std::move(stop)); }

}  // namespace qiv::store
