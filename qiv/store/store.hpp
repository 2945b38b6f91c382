// The store: everything the system keeps about its projects, under one root
// folder.
//
//   <root>/meta.db        the SQLite database (with its WAL files)
//   <root>/objects/       content-addressed blobs
//   <root>/index/         the full-text index of artifacts
//   <root>/runtime.lock   the process id of the process holding the store
//
// The root and its folders are made 0700, its files are 0600, and none of
// them is reached through a link. The store adopts only its own database: a
// new meta.db gets kStoreApplicationId in its header and its whole schema in
// one transaction; any other non-empty file (another program's database, a
// database without the id) is refused with InvalidData and left byte for
// byte as it was.
//
// Opening:
//
//   auto store = QIV_TRY(qiv::store::store_open(home / "store"));
//   QIV_TRY(store_record_put(*store, "orch_agent", id, project, value));  // records.hpp
//   QIV_TRY(store_guarded_txn(*store, project, body));                  // guarded_txn.hpp
//
// One process holds a root at a time: an opening while another process
// holds it fails with Busy, naming that process's id. Within this process
// every opening of a root (by any spelling of its path) gets the same shared
// Store while one is alive, with its one connection and one lock; the root is
// let go when the last user drops its reference. A Store is safe to share
// between threads: each operation takes the store's lock for its whole run.
// Operations are blocking calls; a statement that meets a database locked by
// another program waits up to the busy timeout and then fails with Sqlite;
// nothing in the store retries.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/core/sync.hpp"
#include "qiv/store/artifact_index.hpp"
#include "qiv/store/error.hpp"
#include "qiv/store/sqlite.hpp"
#include "qiv/store/writer_lock.hpp"

namespace qiv::store {

// "QIVD": the application id in the header of every meta.db of this program.
inline constexpr std::uint32_t kStoreApplicationId = 0x51495644;

struct StoreOptions {
  // How long a statement waits for a lock held by another connection. Taken
  // from the opening that creates the Store; later openings share it.
  std::chrono::milliseconds busy_timeout{5000};
  // The bytes a new store's database starts as: a database new_database_file
  // made (the build keeps one, qiv/store/image), so a new store's schema is
  // one write rather than each statement compiled twice over. Empty: the
  // schema is made statement by statement. A new store refuses bytes that are
  // not a database of this program in WAL mode, and nothing is left of them.
  std::span<const std::uint8_t> new_database{};
};

// Makes the database a new store starts from at `file` (none there yet, or
// an empty file), statement by statement, in WAL mode with no log beside it.
[[nodiscard]] std::expected<void, StoreError> new_database_file(const std::filesystem::path& file);

// For a program that never reads SQLite's memory figures: SQLite stops
// counting them, a count that takes a lock at each of its allocations (a
// tenth of the instructions of a served start). It takes effect only before
// the first store of the process opens, and changes nothing after.
void store_memory_uncounted();

class Store;

namespace detail {
struct CommitGroupState;

// Whether an operation's answer can carry a StoreError.
template <typename R>
inline constexpr bool kAnswersStoreError = false;
template <typename T>
inline constexpr bool kAnswersStoreError<std::expected<T, StoreError>> = true;
}  // namespace detail

// Opens or creates the store at `root` (creating the folder and its parents),
// brings its schema up to date and returns the shared handle. Fails with
// Busy when another process holds the root, Io (or a category of it) for
// folder and lock-file failures, Sqlite or InvalidData for the database.
[[nodiscard]] std::expected<std::shared_ptr<Store>, StoreError> store_open(const std::filesystem::path& root,
                                                             StoreOptions options = {});

class Store {
 public:
  struct Passkey {
   private:
    friend std::expected<std::shared_ptr<Store>, StoreError> store_open(const std::filesystem::path&, StoreOptions);
    Passkey() = default;
  };
  Store(Passkey, std::filesystem::path root, WriterLock writer, Connection conn);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // The canonical root (absolute, links resolved).
  const std::filesystem::path& root() const { return root_; }

  // The full-text index of artifacts, or null when it could not be opened
  // (see artifact_index.hpp for the operations over it). It is opened at its
  // first use, not with the store: a start that searches nothing pays none
  // of its files and syncs.
  ArtifactIndex* index() const;

  // Commits on the store's connection since it opened that wrote to the
  // log, whether a guarded transaction or one statement on its own. With
  // the database's full synchronous mode each is one sync of the log: the
  // count is how tests hold a piece of work to its fewest synced commits. A
  // transaction that changed nothing is not one. The first commit of a new
  // store made from an image is synced with the image's file, not the log,
  // and counts as one as well.
  std::uint64_t commit_count() const { return commits_.load(std::memory_order_relaxed); }

  // Whether the database was made from its image by this store's opening
  // and has taken no commit since: it holds no record yet, so nothing a stop
  // or a crash left behind can be in it.
  bool untouched_since_made();

  // A number no other store of this process has had: a store opened where
  // one closed may take its address and root, but never its serial.
  std::uint64_t serial() const { return serial_; }

  // Runs fn(Connection&) under the store's lock and returns what it returns.
  // This is how the store's own operations reach the database; fn must not
  // call another operation of this store (the lock is not re-entrant). On
  // a thread with an open commit group (commit_group.hpp) fn runs inside
  // the group's transaction; on any other thread the open group of another
  // is committed first. Where fn answers a StoreError, a commit that did
  // not last (a new store's database that could not be moved into place
  // with it) is the answer's error.
  template <typename F>
  decltype(auto) with_connection(F&& fn) {
    auto conn = conn_.lock();
    if (!building_.empty()) [[unlikely]] return while_building(*conn, std::forward<F>(fn));
    const GroupUse use(*this, *conn);
    return std::invoke(std::forward<F>(fn), *conn);
  }

 private:
  friend std::expected<std::shared_ptr<Store>, StoreError> store_open(const std::filesystem::path&, StoreOptions);
  friend class CommitGroup;
  friend std::expected<void, StoreError> store_commit_group(Store& store);

  // Commit groups (commit_group.cpp); every member below is used only under
  // the connection's lock.
  bool enter_group(Connection& conn);
  void leave_group(Connection& conn);
  void settle_group(Connection& conn);
  class GroupUse {
   public:
    GroupUse(Store& store, Connection& conn)
        : store_(store), conn_(conn), joined_(store.groups_.empty() && !store.group_txn_ ? false
                                                                                        : store.enter_group(conn)) {}
    GroupUse(const GroupUse&) = delete;
    ~GroupUse() {
      if (joined_) store_.leave_group(conn_);
    }

   private:
    Store& store_;
    Connection& conn_;
    bool joined_;
  };
  std::vector<detail::CommitGroupState*> groups_;   // the open groups, at most one a thread
  detail::CommitGroupState* group_txn_ = nullptr;   // the group whose transaction is open

  // A new store made from an image writes its first commit into the image's
  // file beside meta.db, with no log and no sync of its own, and moves it
  // into place at the end of that commit: the file the connection is on
  // until then (meta.db itself once it is moved but the store's own
  // connection could not be opened), empty once it is in place. Used only
  // under the connection's lock, as the groups are.
  std::filesystem::path building_;
  ConnectionOptions connection_options_;
  // The change counter in the header of the file as it was made: SQLite
  // raises it at every commit that changed the file, and only then.
  std::uint32_t building_counter_ = 0;
  // Set when the last placement failed: until one succeeds the connection
  // on the file only reads, and every operation tries again first.
  bool placement_failed_ = false;
  // Places the database once a commit went into it, with no transaction
  // open; the failure is the commit's.
  [[nodiscard]] std::expected<void, StoreError> place_once_committed(Connection& conn);
  [[nodiscard]] std::expected<void, StoreError> place_database(Connection& conn);
  [[nodiscard]] std::expected<void, StoreError> move_database();
  bool commit_went_in() const;
  void count_log_commits(Connection& conn);
  void warn_unplaced(const StoreError& error) const;

  // An operation while the database is not in place: a placement that
  // failed before is tried again first, and one that fails (then or after
  // fn's commit) is the operation's answer when it answers a StoreError, so
  // that a commit not in place is never told as lasting.
  template <typename F>
  std::invoke_result_t<F, Connection&> while_building(Connection& conn, F&& fn) {
    using R = std::invoke_result_t<F, Connection&>;
    if constexpr (detail::kAnswersStoreError<R>) {
      if (placement_failed_ && !conn.in_transaction()) {
        if (auto placed = place_database(conn); !placed) return R(std::unexpect, std::move(placed).error());
      }
      R result = [&]() -> R {
        const GroupUse use(*this, conn);
        return std::invoke(std::forward<F>(fn), conn);
      }();
      if (auto placed = place_once_committed(conn); !placed && result) result = std::unexpected(std::move(placed).error());
      return result;
    } else {
      struct PlaceAfter {
        Store& store;
        Connection& conn;
        ~PlaceAfter() {
          if (auto placed = store.place_once_committed(conn); !placed) store.warn_unplaced(placed.error());
        }
      };
      const PlaceAfter after{*this, conn};
      const GroupUse use(*this, conn);
      return std::invoke(std::forward<F>(fn), conn);
    }
  }

  // Members go in this order on purpose: the connection closes first, then
  // the root's lock file is released, and only then does the registry
  // forget the root, so a new opening never finds the old lock still held.
  struct RegistryEntry {
    std::filesystem::path root;
    bool active = false;
    ~RegistryEntry();
  };
  RegistryEntry entry_;
  std::filesystem::path root_;
  WriterLock writer_;
  std::atomic<std::uint64_t> commits_{0};
  const std::uint64_t serial_;
  qiv::Guarded<Connection> conn_;
  mutable std::once_flag index_opened_;
  mutable ArtifactIndexPtr index_;
};

// Whether `target` is `start` itself or the top of start's parent chain in
// `projects` (an ancestor on the way does not count; a top more than seven
// links above start, a cycle or a missing project gives false). A project
// text over 1 MiB is RecordTooLarge, one that is not a project record Json,
// and a stored project whose own id differs from its row ImmutableConflict.
// Runs on a connection its caller already holds (inside a transaction).
[[nodiscard]] std::expected<bool, StoreError> store_project_tree_root_is(Connection& conn, std::string_view start,
                                                           std::string_view target);

}  // namespace qiv::store
