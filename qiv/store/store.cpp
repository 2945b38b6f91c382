#include "qiv/store/store.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fmt/format.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "qiv/core/log.hpp"
#include "qiv/core/owned_file.hpp"
#include "qiv/core/process_identity.hpp"
#include "qiv/store/blobs.hpp"
#include "qiv/store/json_text.hpp"
#include "qiv/store/limits.hpp"
#include "qiv/store/schema.hpp"
#include "qiv/store/store_log.hpp"

namespace qiv::store {
namespace {

namespace fs = std::filesystem;

// The store's own folders, checked at the opening.
constexpr const char* kStoreFolders[] = {"objects", "index"};

// A folder of the store that is a symbolic link would carry the blobs or the
// index wherever it points, outside the store: the opening is refused,
// naming it, and the link is left as it is.
std::expected<void, StoreError> refuse_linked_folders(const fs::path& root) {
  for (const char* name : kStoreFolders) {
    const fs::path folder = root / name;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return std::unexpected(io_error(
          StoreErrorKind::InvalidData,
          fmt::format("the store's folder {} is a symbolic link, which would take its files outside the store; "
                      "it is left as it is",
                      folder.string())));
    }
  }
  return {};
}

// The process-wide map from canonical root to its live Store. Openings hold
// its mutex from the lookup to the end of the opening, so two openings of
// one root never race for the lock file. An entry whose Store is being
// destroyed stays until that Store has let go of the lock file; an opening
// that finds one waits for it to go.
struct Registry {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::filesystem::path, std::weak_ptr<Store>> stores;
};

Registry& registry() {
  // Never destroyed: a Store may outlive static destruction order.
  static Registry* instance = new Registry;
  return *instance;
}

// The writer a temporary's name gives, "<address>.tmp<pid>-<counter>"; none
// for a name of another form.
std::optional<std::uint32_t> temporary_writer(std::string_view suffix) {
  const auto dash = suffix.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(suffix.data(), suffix.data() + dash, pid);
  if (ec != std::errc() || end != suffix.data() + dash) return std::nullopt;
  return pid;
}

// Temporary blob files are named "<address>.tmp<suffix>"; one left by a
// crashed writer is deleted at once when its name gives a writer that no
// longer runs, else once it is an hour old, as another program on the same
// store may still be writing it. Nothing here may fail the opening.
void sweep_stale_temporaries(const std::filesystem::path& objects) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(objects, ec);
  if (ec) return;
  const auto now = fs::file_time_type::clock::now();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    if (std::string_view(name).substr(dot + 1).substr(0, 3) != "tmp") continue;
    if (const auto writer = temporary_writer(std::string_view(name).substr(dot + 4)); writer && !process_alive(*writer)) {
      ::unlink(it->path().c_str());
      continue;
    }
    std::error_code time_ec;
    const auto written = fs::last_write_time(it->path(), time_ec);
    if (time_ec || written > now) continue;
    if (now - written <= std::chrono::seconds(3600)) continue;
    ::unlink(it->path().c_str());  // a folder fails here and stays
  }
}

// What the opening found at meta.db before SQLite looked at it.
enum class DatabaseFile { fresh, ours };

// The first 16 bytes of every SQLite database file.
constexpr std::string_view kSqliteMagic("SQLite format 3\0", 16);

// Bytes 18 and 19 of the header, the file format's write and read versions:
// 1 and 1 for a database with a rollback journal (2 and 2 is WAL).
constexpr std::string_view kRollbackModeBytes("\1\1", 2);
constexpr std::string_view kWalModeBytes("\2\2", 2);

// A new database is made in a file of this name beside meta.db.
constexpr const char* kBuildingSuffix = ".new";

std::uint32_t big_endian_u32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

StoreError not_ours(const fs::path& file, std::string_view why) {
  return io_error(StoreErrorKind::InvalidData,
                  fmt::format("{} {}; it is not a store of this program and is left untouched", file.string(), why));
}

// Whether SQLite takes the file for a damaged database: asked on a
// connection of its own that only reads, whether the schema, which every
// opening reads first, reads as a database's.
bool database_damaged(const fs::path& file) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  sqlite3_close_v2(db);
  return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB;
}

// An opening of a database of ours that SQLite refuses as damaged fails with
// the file's name and the ways back, which SQLite's own words do not give.
StoreError opening_failure(const fs::path& file, StoreError error) {
  if (error.kind != StoreErrorKind::Sqlite || !database_damaged(file)) return error;
  return io_error(StoreErrorKind::InvalidData,
                  fmt::format("{} is damaged ({}). To start over with an empty store, move it and any {}-wal and "
                              "{}-shm beside it out of {}; to keep what it held, put back a copy made before it was "
                              "damaged",
                              file.string(), error.full_text(), file.filename().string(), file.filename().string(),
                              file.parent_path().string()));
}

// Reads the header of meta.db ourselves, so a file of another program is
// never handed to SQLite (which could roll back its journal or switch its
// mode). A missing file is created empty, 0600, for SQLite to fill; SQLite
// gives its WAL files the mode of the database.
std::expected<DatabaseFile, StoreError> look_at_database_file(const fs::path& file) {
  auto handle = open_owned_file(file, {.access = FileAccess::read_write, .create = true, .max_bytes = std::nullopt});
  if (!handle) return std::unexpected(file_error(handle.error()));
  unsigned char header[100];
  std::size_t got = 0;
  while (got < sizeof header) {
    const ssize_t n = ::pread(handle->fd(), header + got, sizeof header - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_error(std::error_code(errno, std::generic_category()), "reading " + file.string()));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == 0) return DatabaseFile::fresh;
  if (got < sizeof header || std::string_view(reinterpret_cast<const char*>(header), 16) != kSqliteMagic) {
    return std::unexpected(not_ours(file, "is not a SQLite database"));
  }
  const std::uint32_t id = big_endian_u32(header + 68);
  if (id != kStoreApplicationId) {
    return std::unexpected(not_ours(file, fmt::format("has the application id {} where this program's is {}", id,
                                                      kStoreApplicationId)));
  }
  return DatabaseFile::ours;
}

// SQLite opens the database's companion files by name and goes through
// whatever it finds there: a link planted as meta.db-wal would have it write
// its journal into the link's target, a hard link into another file, and a
// FIFO would hang the opening. Only a regular file of the store's own, or
// none, may sit there.
//
// Gives whether any of them is there.
std::expected<bool, StoreError> check_companion_files(const fs::path& db_file) {
  bool any = false;
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const fs::path file = db_file.string() + suffix;
    // Opened by our own rule (no link followed, a FIFO never waited on) only
    // to look at it; SQLite opens it again for itself.
    auto opened = open_owned_file(file, {.access = FileAccess::read, .create = false, .max_bytes = std::nullopt});
    if (!opened) {
      if (opened.error().kind == FileErrorKind::not_found) continue;
      return std::unexpected(file_error(opened.error()));
    }
    struct stat st{};
    if (::fstat(opened->fd(), &st) == 0 && st.st_nlink > 1) {
      return std::unexpected(io_error(
          StoreErrorKind::InvalidData,
          fmt::format("{} has other hard links, so the store's writes would reach another file; it is left as it is",
                      file.string())));
    }
    any = true;
  }
  return any;
}

std::expected<std::int64_t, StoreError> query_number(Connection& conn, std::string_view sql) {
  auto st = QIV_TRY(conn.prepare(sql));
  if (!QIV_TRY(st.step())) return std::unexpected(sqlite_error("no row from " + std::string(sql)));
  const std::int64_t value = st.int64(0);
  st.reset();
  return value;
}

// Gives an empty database our application id and the whole schema, in one
// transaction.
std::expected<void, StoreError> write_new_schema(Connection& conn) {
  QIV_TRY(conn.exec("BEGIN IMMEDIATE"));
  auto created = conn.exec(fmt::format("PRAGMA application_id={}", kStoreApplicationId));
  if (created) created = apply_schema(conn);
  if (created) created = conn.exec("COMMIT");
  conn.rollback_if_open();
  return created;
}

// Brings an adopted database up to the schema. A fresh one (an empty meta.db
// that a log or journal stood beside, so it was not made by create_database)
// gets our application id and its whole schema in one transaction, before
// WAL is turned on, so an opening cut short leaves an empty file, never a
// database that later openings would refuse as not ours.
std::expected<void, StoreError> adopt_database(Connection& conn, DatabaseFile found, const fs::path& file) {
  // SQLite's own view counts too: the header on disk may lag a WAL beside it.
  const auto id = QIV_TRY(query_number(conn, "PRAGMA application_id"));
  if (static_cast<std::uint32_t>(id) != kStoreApplicationId) {
    const auto objects = QIV_TRY(query_number(conn, "SELECT COUNT(*) FROM sqlite_master"));
    if (found != DatabaseFile::fresh || id != 0 || objects != 0) {
      return std::unexpected(not_ours(file, "holds a database without this program's application id"));
    }
    QIV_TRY(write_new_schema(conn));
    return conn.exec("PRAGMA journal_mode=WAL");
  }
  QIV_TRY(conn.exec("PRAGMA journal_mode=WAL"));
  return apply_schema(conn);
}

// Builds the schema into `building` (an empty file no one else reads): it
// needs no journal and no sync of its own, and the last connection to close
// folds the log into the file and removes it.
std::expected<void, StoreError> build_schema(const fs::path& building, const ConnectionOptions& options) {
  Connection conn = QIV_TRY(Connection::open(building, options));
  QIV_TRY(conn.exec("PRAGMA synchronous=OFF; PRAGMA journal_mode=OFF;"));
  QIV_TRY(write_new_schema(conn));
  return conn.exec("PRAGMA journal_mode=WAL");
}

// Writes the bytes of a database new_database_file made into `file`, once
// they read as one: SQLite's header, this program's id, WAL mode (bytes 18
// and 19 are 2), and as long as the header's page size and count say. The
// file is written in rollback mode (1 and 1 there): its first commit goes
// into it with no log beside it, and place_database gives it back its mode.
std::expected<void, StoreError> write_image(const FileHandle& file, const fs::path& building,
                                            std::span<const std::uint8_t> image) {
  auto refused = [&] {
    return std::unexpected(io_error(StoreErrorKind::InvalidData,
                                    fmt::format("{} is not made: the bytes given for it are not a new store's database",
                                                building.string())));
  };
  if (image.size() < 100 || std::string_view(reinterpret_cast<const char*>(image.data()), 16) != kSqliteMagic) return refused();
  const std::uint32_t size_field = std::uint32_t{image[16]} << 8 | image[17];
  const std::uint32_t page = size_field == 1 ? 65536 : size_field;
  if (big_endian_u32(image.data() + 68) != kStoreApplicationId || image[18] != 2 || image[19] != 2 ||
      std::uint64_t{page} * big_endian_u32(image.data() + 28) != image.size()) {
    return refused();
  }
  const std::string_view bytes(reinterpret_cast<const char*>(image.data()), image.size());
  if (!write_all(file.fd(), bytes.substr(0, 18)) || !write_all(file.fd(), kRollbackModeBytes) ||
      !write_all(file.fd(), bytes.substr(20)))
    return std::unexpected(io_error(std::error_code(errno, std::generic_category()), "writing " + building.string()));
  return {};
}

// Removes what a creation in `building` left, its own files and SQLite's
// beside them.
void remove_building(const fs::path& building) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((building.string() + suffix).c_str());
}

// Makes a new store's database whole beside meta.db, statement by
// statement, and renames it over the empty meta.db: the application id, the
// schema and the WAL mode land at once, so an opening cut short (even by a
// power cut) leaves the empty file or the finished database, never a
// half-made one. Built in a file no one else reads, it needs no journal and
// no sync of its own; the finished file is flushed before the rename counts.
// The folder is not flushed here: until a first commit nothing is lost when
// the rename is, and SQLite flushes the folder of a log it opens at the log's
// first sync, before it writes the first commit's pages. SQLite's own way (a
// journalled creation, then a journalled switch to WAL) synced eight times; a
// flush is milliseconds while other programs write to the disk.
std::expected<void, StoreError> create_database(const fs::path& db_file, const ConnectionOptions& options) {
  const fs::path building = db_file.string() + kBuildingSuffix;
  // A leftover of a cut-short creation is ours (the writer lock is held).
  remove_building(building);
  QIV_TRY(check_companion_files(building));
  auto built = [&]() -> std::expected<void, StoreError> {
    {
      auto made = open_owned_file(building, {.access = FileAccess::read_write, .create = true, .max_bytes = std::nullopt});
      if (!made) return std::unexpected(file_error(made.error()));
    }
    QIV_TRY(build_schema(building, options));
    auto file = open_owned_file(building, {.access = FileAccess::read_write, .create = false, .max_bytes = std::nullopt});
    if (!file) return std::unexpected(file_error(file.error()));
    if (::fdatasync(file->fd()) != 0)
      return std::unexpected(io_error(std::error_code(errno, std::generic_category()), "flushing " + building.string()));
    if (::rename(building.c_str(), db_file.c_str()) != 0)
      return std::unexpected(io_error(std::error_code(errno, std::generic_category()),
                                      "moving the new database into place at " + db_file.string()));
    return {};
  }();
  if (!built) remove_building(building);
  return built;
}

// Begins a new store's database from `image` beside meta.db and opens the
// store's connection on it, to take the store's first commit with no log
// and no sync (a failed transaction is undone from its journal in memory):
// the store moves it into place at the end of that commit (place_database),
// so the start of a new home flushes its database file and its folder and
// nothing else, where a first commit into a new log synced the log's header,
// the folder and the commit itself on top of the image's own flush. Until
// it is moved, meta.db is the empty file a crash leaves for the next opening
// to make anew, with this file's leftovers removed.
std::expected<Connection, StoreError> begin_from_image(const fs::path& building, const ConnectionOptions& options,
                                                       std::span<const std::uint8_t> image) {
  remove_building(building);
  QIV_TRY(check_companion_files(building));
  auto begun = [&]() -> std::expected<Connection, StoreError> {
    {
      auto made = open_owned_file(building, {.access = FileAccess::read_write, .create = true, .max_bytes = std::nullopt});
      if (!made) return std::unexpected(file_error(made.error()));
      QIV_TRY(write_image(*made, building, image));
    }
    Connection conn = QIV_TRY(Connection::open(building, options));
    QIV_TRY(conn.exec("PRAGMA synchronous=OFF; PRAGMA journal_mode=MEMORY;"));
    return conn;
  }();
  if (!begun) remove_building(building);
  return begun;
}

}  // namespace

std::expected<void, StoreError> new_database_file(const std::filesystem::path& file) {
  {
    auto made = open_owned_file(file, {.access = FileAccess::read_write, .create = true, .max_bytes = std::nullopt});
    if (!made) return std::unexpected(file_error(made.error()));
  }
  return build_schema(file, ConnectionOptions{});
}

void store_memory_uncounted() { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); }

namespace {
std::atomic<std::uint64_t> next_store_serial{1};
}  // namespace

Store::Store(Passkey, std::filesystem::path root, WriterLock writer, Connection conn)
    : root_(std::move(root)),
      writer_(std::move(writer)),
      serial_(next_store_serial.fetch_add(1, std::memory_order_relaxed)),
      conn_("store connection", std::move(conn)) {
  count_log_commits(*conn_.lock());
}

void Store::count_log_commits(Connection& conn) {
  // The log hook sees every commit that wrote pages to the log, which with
  // the full synchronous mode is every commit that syncs; a commit that
  // changed nothing writes no frame and is not counted. Setting it replaces
  // SQLite's own automatic checkpoint, so it checkpoints as that one does,
  // once the log holds kAutoCheckpointFrames frames.
  sqlite3_wal_hook(
      conn.handle(),
      [](void* counter, sqlite3* db, const char* name, int frames) {
        static_cast<std::atomic<std::uint64_t>*>(counter)->fetch_add(1, std::memory_order_relaxed);
        if (frames >= kAutoCheckpointFrames) (void)sqlite3_wal_checkpoint(db, name);
        return SQLITE_OK;
      },
      &commits_);
}

// The new database in its own file holds the store's first commit: it is
// given back its WAL mode, flushed, renamed over the empty meta.db and the
// folder flushed, so that the commit has lasted once this returns, as one
// through the log would have; then the store's connection is opened on
// meta.db as on any opening. A crash before the rename leaves the empty
// meta.db, which the next opening makes anew (removing this file), and one
// after it the whole flushed database: either is a consistent store, and
// only the commit still being placed is lost. From a failure on, the
// connection that wrote the file without a journal only reads it, until
// the store's own takes its place.
std::expected<void, StoreError> Store::place_database(Connection& conn) {
  const fs::path db_file = root_ / "meta.db";
  const bool committed = commit_went_in();
  auto placed = [&]() -> std::expected<void, StoreError> {
    if (building_ != db_file) QIV_TRY(move_database());
    QIV_TRY(detail::sync_folder(root_, "the store's folder " + root_.string()));
    auto opened = Connection::open(db_file, connection_options_);
    if (!opened) return std::unexpected(opening_failure(db_file, std::move(opened).error()));
    QIV_TRY(opened->exec("PRAGMA journal_mode=WAL"));  // the file's mode already: nothing is written
    count_log_commits(*opened);
    conn = std::move(*opened);
    return {};
  }();
  if (!placed) {
    (void)conn.exec("PRAGMA query_only=ON");
    placement_failed_ = true;
    return placed;
  }
  building_.clear();
  // A connection on the file while a placement failed may have left its
  // files beside it under the file's old name.
  if (std::exchange(placement_failed_, false)) remove_building(db_file.string() + kBuildingSuffix);
  // The commit it holds was synced once, with the file: it counts as a
  // commit through the log would.
  if (committed) commits_.fetch_add(1, std::memory_order_relaxed);
  return {};
}

// Gives the file the WAL mode it is made for, flushes it and renames it
// over meta.db. Until the rename the file must stay in the rollback mode it
// was written in: a connection that read 2 and 2 there would open a log
// beside it, whose commits the rename would leave behind. So a failure puts
// those bytes back.
std::expected<void, StoreError> Store::move_database() {
  const fs::path db_file = root_ / "meta.db";
  auto file = open_owned_file(building_, {.access = FileAccess::read_write, .create = false, .max_bytes = std::nullopt});
  if (!file) return std::unexpected(file_error(file.error()));
  // A short write sets no errno: it is told as an I/O error.
  const auto put_mode = [&](std::string_view mode) {
    const ssize_t put = ::pwrite(file->fd(), mode.data(), mode.size(), 18);
    return put == static_cast<ssize_t>(mode.size()) ? 0 : put < 0 ? errno : EIO;
  };
  const auto failed = [&](int code, std::string_view what) {
    std::string text = fmt::format("{} {}", what, building_.string());
    if (const int undone = put_mode(kRollbackModeBytes); undone != 0)
      text += fmt::format("; its rollback mode could not be put back ({})", std::generic_category().message(undone));
    return std::unexpected(io_error(std::error_code(code, std::generic_category()), text));
  };
  if (const int code = put_mode(kWalModeBytes); code != 0) return failed(code, "setting the log mode of");
  if (::fdatasync(file->fd()) != 0) return failed(errno, "flushing");
  if (::rename(building_.c_str(), db_file.c_str()) != 0) return failed(errno, "moving into place at meta.db");
  building_ = db_file;
  return {};
}

bool Store::commit_went_in() const {
  auto file = open_owned_file(building_, {.access = FileAccess::read, .create = false, .max_bytes = std::nullopt});
  unsigned char counter[4];
  // Unread, it is taken as changed: the placement then tells what is wrong.
  if (!file || ::pread(file->fd(), counter, sizeof counter, 24) != static_cast<ssize_t>(sizeof counter)) return true;
  return big_endian_u32(counter) != building_counter_;
}

std::expected<void, StoreError> Store::place_once_committed(Connection& conn) {
  if (building_.empty() || conn.in_transaction()) return {};
  if (!placement_failed_ && !commit_went_in()) return {};
  return place_database(conn);
}

void Store::warn_unplaced(const StoreError& error) const {
  log::warn(kStoreLog, fmt::format("a new store's database is not in place, and what was written to it since the "
                                   "opening is only in {}: {}",
                                   building_.string(), error.full_text()));
}

Store::~Store() {
  // A store closed before its first commit still leaves its database.
  auto conn = conn_.lock();
  if (building_.empty()) return;
  if (auto placed = place_database(*conn); !placed) warn_unplaced(placed.error());
}

bool Store::untouched_since_made() {
  auto conn = conn_.lock();
  // A failed placement keeps the file it was on, with the commit in it.
  return !building_.empty() && !placement_failed_;
}

ArtifactIndex* Store::index() const {
  std::call_once(index_opened_, [this] {
    // An index that cannot be opened only costs search, never the store. Its
    // folder is private like the rest of the root.
    std::expected<ArtifactIndexPtr, std::string> index = std::unexpected(std::string());
    if (auto made = make_private_folder(root_ / "index"); made) {
      index = store_index_open(root_ / "index");
    } else {
      index = std::unexpected(file_error(made.error()).message);
    }
    if (index)
      index_ = std::move(*index);
    else
      log::warn(kStoreLog, "search index unavailable: " + index.error());
  });
  return index_.get();
}

Store::RegistryEntry::~RegistryEntry() {
  if (!active) return;
  Registry& reg = registry();
  {
    std::lock_guard lock(reg.mutex);
    auto found = reg.stores.find(root);
    if (found != reg.stores.end() && found->second.expired()) reg.stores.erase(found);
  }
  reg.changed.notify_all();
}

std::expected<std::shared_ptr<Store>, StoreError> store_open(const std::filesystem::path& root, StoreOptions options) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (auto made = make_private_folder(root); !made) return std::unexpected(file_error(made.error()));
  const fs::path canonical = fs::canonical(root, ec);
  if (ec) return std::unexpected(io_error(ec, "cannot resolve the store root " + root.string()));
  QIV_TRY(refuse_linked_folders(canonical));
  if (auto made = make_private_folder(canonical / "objects"); !made) return std::unexpected(file_error(made.error()));

  Registry& reg = registry();
  std::unique_lock lock(reg.mutex);
  while (true) {
    auto found = reg.stores.find(canonical);
    if (found == reg.stores.end()) break;
    if (auto live = found->second.lock()) return live;
    reg.changed.wait(lock);
  }

  WriterLock writer = QIV_TRY(WriterLock::take(canonical));
  sweep_stale_temporaries(canonical / "objects");
  const fs::path db_file = canonical / "meta.db";
  const DatabaseFile found = QIV_TRY(look_at_database_file(db_file));
  const fs::path building = db_file.string() + kBuildingSuffix;
  // What a creation cut short left beside a database that is in place.
  if (found == DatabaseFile::ours) remove_building(building);
  const bool companions = QIV_TRY(check_companion_files(db_file));
  const ConnectionOptions connection_options{options.busy_timeout};
  // An empty meta.db with a log or journal beside it may hold a database in
  // them: SQLite opens that one as it is.
  const bool create = found == DatabaseFile::fresh && !companions;
  const bool from_image = create && !options.new_database.empty();
  std::optional<Connection> conn;
  if (from_image) {
    conn = QIV_TRY(begin_from_image(building, connection_options, options.new_database));
  } else {
    if (create) QIV_TRY(create_database(db_file, connection_options));
    auto opened = Connection::open(db_file, connection_options);
    if (!opened) return std::unexpected(opening_failure(db_file, std::move(opened).error()));
    conn = std::move(*opened);
    if (create) {
      QIV_TRY(conn->exec("PRAGMA journal_mode=WAL"));  // the file's mode already: nothing is written
    } else if (auto adopted = adopt_database(*conn, found, db_file); !adopted) {
      return std::unexpected(opening_failure(db_file, std::move(adopted).error()));
    }
  }

  // The index's folder is made with the root's (private like the rest); the
  // index itself at its first use. A folder that cannot be made is told then.
  (void)make_private_folder(canonical / "index");

  auto store = std::make_shared<Store>(Store::Passkey(), canonical, std::move(writer), std::move(*conn));
  if (from_image) {
    store->building_ = building;
    store->building_counter_ = big_endian_u32(options.new_database.data() + 24);
  }
  store->connection_options_ = connection_options;
  store->entry_.root = canonical;
  store->entry_.active = true;
  reg.stores[canonical] = store;
  return store;
}

std::expected<bool, StoreError> store_project_tree_root_is(Connection& conn, std::string_view start,
                                                           std::string_view target) {
  if (start == target) return true;
  std::string current(start);
  std::set<std::string> visited;
  for (int read = 0; read < 8; ++read) {
    if (!visited.insert(current).second) return false;
    auto st = QIV_TRY(
        conn.prepare("SELECT CASE WHEN octet_length(json)<=1048576 THEN json ELSE NULL END FROM projects WHERE id=?1"));
    st.bind(1, current);
    if (!QIV_TRY(st.step())) return false;
    if (st.is_null(0)) return std::unexpected(store_error(StoreErrorKind::RecordTooLarge));
    const Json project = QIV_TRY(decode_json_text(st.text(0)));
    if (!project.is_object()) return std::unexpected(json_error("a project record must be an object"));
    const auto id = project.find("id");
    if (id == project.end() || !id->is_string()) {
      return std::unexpected(json_error("a project record needs the text field `id`"));
    }
    if (id->get_ref<const std::string&>() != current) {
      return std::unexpected(store_error(StoreErrorKind::ImmutableConflict));
    }
    const auto parent = project.find("parent");
    if (parent == project.end() || parent->is_null()) return current == target;
    if (!parent->is_string()) return std::unexpected(json_error("a project's `parent` must be text"));
    current = parent->get<std::string>();
  }
  return false;
}

}  // namespace qiv::store
