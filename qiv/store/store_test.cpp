#include "qiv/store/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "qiv/store/commit_group.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/schema.hpp"
#include "qiv/store/test_support.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/testing/sync_count.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::store {
namespace {

namespace fs = std::filesystem;
using qiv::testing::TempDir;
using testing::RawDb;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

std::shared_ptr<Store> open_ok(const fs::path& root, StoreOptions options = {}) {
  auto store = store_open(root, options);
  EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().message);
  return store ? *store : nullptr;
}

std::string read_text(const fs::path& file) { return qiv::testing::read_file(file); }

std::string our_application_id() { return "PRAGMA application_id=" + std::to_string(kStoreApplicationId); }

// Runs a query on the store's own connection (inside a guarded transaction)
// and returns its first column as text, "NULL" for a NULL.
std::string store_scalar(Store& store, const std::string& sql) {
  auto got = store_guarded_txn(store, "", [&](StoreTxn& tx) -> std::expected<std::string, StoreError> {
    auto st = QIV_TRY(tx.connection().prepare(sql));
    if (!QIV_TRY(st.step())) return std::string("<no row>");
    std::string value = st.is_null(0) ? "NULL" : std::string(st.text(0));
    st.reset();
    return value;
  });
  EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message);
  return got.value_or("");
}

// A root whose meta.db an earlier version of this program wrote: our
// application id and the given tables and rows.
fs::path legacy_root(const TempDir& tmp, const std::string& sql) {
  const fs::path root = tmp / "root";
  fs::create_directories(root);
  RawDb legacy(root / "meta.db");
  legacy.exec(our_application_id());
  legacy.exec(sql);
  return root;
}

class CurrentDir {
 public:
  explicit CurrentDir(const fs::path& to) : previous_(fs::current_path()) { fs::current_path(to); }
  ~CurrentDir() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

TEST(StoreOpen, EmptyRootGetsItsFilesAndTheWholeSchema) {
  TempDir tmp;
  const fs::path root = tmp / "nested/root";
  auto store = open_ok(root);
  ASSERT_TRUE(store);

  EXPECT_TRUE(fs::is_directory(root / "objects"));
  EXPECT_TRUE(fs::is_directory(root / "index"));
  EXPECT_TRUE(fs::is_regular_file(root / "meta.db"));
  EXPECT_EQ(read_text(root / "runtime.lock"), std::to_string(::getpid()));
  EXPECT_EQ(store->root(), fs::canonical(root));

  RawDb db(root / "meta.db");
  const std::vector<std::pair<std::string, std::vector<std::string>>> tables = {
      {"projects", {"id|TEXT|0|NULL|1", "created_at|TEXT|1|NULL|0", "json|TEXT|1|NULL|0"}},
      {"artifacts",
       {"project_id|TEXT|1|NULL|1", "id|TEXT|1|NULL|2", "kind|TEXT|1|NULL|0", "name|TEXT|1|NULL|0",
        "created_at|TEXT|1|NULL|0", "json|TEXT|1|NULL|0"}},
      {"invocations",
       {"project_id|TEXT|1|NULL|1", "id|TEXT|1|NULL|2", "action|TEXT|1|NULL|0", "status|TEXT|1|NULL|0",
        "created_at|TEXT|1|NULL|0", "json|TEXT|1|NULL|0", "output_len|INTEGER|1|0|0"}},
      {"invocation_outputs",
       {"project_id|TEXT|1|NULL|1", "invocation_id|TEXT|1|NULL|2", "ordinal|INTEGER|1|NULL|3",
        "json|TEXT|1|NULL|0"}},
      {"invocation_publications", {"project_id|TEXT|1|NULL|1", "invocation_id|TEXT|1|NULL|2", "json|TEXT|1|NULL|0"}},
      {"notes",
       {"project_id|TEXT|1|NULL|1", "id|TEXT|1|NULL|2", "kind|TEXT|1|NULL|0", "created_at|TEXT|1|NULL|0",
        "json|TEXT|1|NULL|0"}},
      {"research_state",
       {"project_id|TEXT|1|NULL|1", "session_id|TEXT|1|''|2", "updated_at|TEXT|1|NULL|0", "json|TEXT|1|NULL|0"}},
      {"evidence_cards",
       {"project_id|TEXT|1|NULL|1", "invocation_id|TEXT|1|NULL|2", "action|TEXT|1|NULL|0",
        "call_digest|TEXT|1|NULL|0", "created_at|TEXT|1|NULL|0", "json|TEXT|1|NULL|0", "text_len|INTEGER|1|0|0"}},
      {"checkpoints", {"project_id|TEXT|0|NULL|1", "updated_at|TEXT|1|NULL|0", "json|TEXT|1|NULL|0"}},
      {"sessions",
       {"id|TEXT|0|NULL|1", "project_id|TEXT|1|NULL|0", "updated_at|TEXT|1|NULL|0", "json|TEXT|1|NULL|0",
        "has_turns|INTEGER|1|0|0", "plain|INTEGER|1|0|0"}},
      {"session_turns",
       {"session_id|TEXT|1|NULL|1", "idx|INTEGER|1|NULL|2", "json|TEXT|1|NULL|0", "text_len|INTEGER|1|0|0"}},
      {"turn_traces", {"session_id|TEXT|1|NULL|1", "idx|INTEGER|1|NULL|2", "json|TEXT|1|NULL|0"}},
      {"sessions_to_settle", {"session_id|TEXT|1|NULL|1"}},
      {"records",
       {"kind|TEXT|1|NULL|1", "id|TEXT|1|NULL|2", "scope|TEXT|1|NULL|0", "updated_at|TEXT|1|NULL|0",
        "json|TEXT|1|NULL|0"}},
      {"quota_windows", {"quota_key|TEXT|1|NULL|1", "window_start|INTEGER|1|NULL|2", "used|INTEGER|1|NULL|0"}},
      {"events", {"seq|INTEGER|0|NULL|1", "stream|TEXT|1|NULL|0", "at|TEXT|1|NULL|0", "json|TEXT|1|NULL|0"}},
      {"immutable_records",
       {"kind|TEXT|1|NULL|1", "id|TEXT|1|NULL|2", "scope|TEXT|1|NULL|0", "bytes|BLOB|1|NULL|0"}},
      {"immutable_epochs", {"scope|TEXT|0|NULL|1", "epoch|INTEGER|1|NULL|0"}},
      {"immutable_schema", {"id|INTEGER|0|NULL|1", "version|INTEGER|1|NULL|0"}},
      {"watched_record_schema", {"id|INTEGER|0|NULL|1", "version|INTEGER|1|NULL|0"}},
      {"watched_record_epochs", {"scope|TEXT|1|NULL|1", "value|INTEGER|1|NULL|0", "exhausted|INTEGER|1|NULL|0"}},
      {"watched_record_kinds", {"scope|TEXT|1|NULL|1", "kind|TEXT|1|NULL|2"}},
  };
  std::vector<std::string> table_names;
  for (const auto& [name, columns] : tables) {
    table_names.push_back(name);
    EXPECT_THAT(db.rows("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + name + "')"),
                ElementsAreArray(columns))
        << name;
  }
  table_names.push_back("sqlite_sequence");  // kept by SQLite for the events' AUTOINCREMENT
  std::sort(table_names.begin(), table_names.end());
  EXPECT_THAT(db.rows("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
              ElementsAreArray(table_names));

  EXPECT_THAT(db.rows("SELECT m.name, m.tbl_name, (SELECT group_concat(name, ',') FROM "
                      "(SELECT name FROM pragma_index_info(m.name) ORDER BY seqno)) "
                      "FROM sqlite_master m WHERE m.type='index' AND m.name NOT LIKE 'sqlite_autoindex%' "
                      "ORDER BY m.name"),
              ElementsAreArray({
                  "artifacts_by_time|artifacts|project_id",
                  "cards_by_digest|evidence_cards|project_id,call_digest",
                  "cards_by_time|evidence_cards|project_id",
                  "events_by_stream|events|stream,seq",
                  "invocations_by_status|invocations|status",
                  "invocations_by_time|invocations|project_id",
                  "notes_by_time|notes|project_id,created_at",
                  "projects_by_name|projects|NULL",
                  // Expression columns have no name (the instant of a time
                  // column, a record's JSON field): only named columns show.
                  "records_boards_by_creation|records|scope,id",
                  "records_boards_by_goal_key|records|scope,id",
                  "records_by_scope|records|kind,scope",
                  "records_by_scope_id|records|kind,scope,id",
                  "records_runs_by_automation_phase|records|scope,id",
                  "records_runs_by_endpoint_phase|records|scope,id",
                  "records_runs_by_schedule_phase|records|scope,id",
                  "records_submissions_by_work|records|scope,id",
                  "records_tasks_by_schedule|records|scope,id",
                  "records_work_by_board|records|scope,id",
                  "records_work_by_column|records|scope,id",
                  "records_work_by_update|records|scope,id",
                  "sessions_by_project|sessions|project_id",
                  "sessions_plain_with_turns|sessions|project_id",
                  "sessions_with_turns|sessions|project_id",
              }));

  EXPECT_THAT(db.rows("SELECT name, tbl_name FROM sqlite_master WHERE type='trigger' ORDER BY name"),
              ElementsAreArray({
                  "immutable_epochs_monotonic|immutable_epochs",
                  "immutable_epochs_no_delete|immutable_epochs",
                  "immutable_epochs_no_replace|immutable_epochs",
                  "immutable_records_epoch|immutable_records",
                  "immutable_records_no_delete|immutable_records",
                  "immutable_records_no_replace|immutable_records",
                  "immutable_records_no_update|immutable_records",
                  "session_to_settle_changed|sessions",
                  "session_to_settle_stored|sessions",
                  "session_to_settle_turn_moved|session_turns",
                  "session_to_settle_turn_stored|session_turns",
                  "watched_epoch_monotonic|watched_record_epochs",
                  "watched_epoch_no_delete|watched_record_epochs",
                  "watched_epoch_no_replace|watched_record_epochs",
                  "watched_kind_advance|watched_record_kinds",
                  "watched_kind_no_delete|watched_record_kinds",
                  "watched_kind_no_replace|watched_record_kinds",
                  "watched_kind_no_update|watched_record_kinds",
                  "watched_record_after_delete|records",
                  "watched_record_after_insert|records",
                  "watched_record_after_update|records",
                  "watched_record_before_insert|records",
                  "watched_record_before_update|records",
                  "watched_schema_no_delete|watched_record_schema",
                  "watched_schema_no_replace|watched_record_schema",
                  "watched_schema_no_update|watched_record_schema",
              }));
  EXPECT_THAT(db.rows("SELECT id, version FROM immutable_schema"), ElementsAreArray({"1|1"}));
  EXPECT_THAT(db.rows("SELECT id, version FROM watched_record_schema"), ElementsAreArray({"1|1"}));

  // The real sqlite3 program reads the file as a write-ahead-log database.
  auto shown = qiv::testing::run_program("/usr/bin/sqlite3", {(root / "meta.db").string(), "PRAGMA journal_mode;"});
  EXPECT_EQ(shown.out, "wal\n") << shown.err;
}

TEST(StoreOpen, ConnectionSettingsDoNotDependOnHowSqliteWasBuilt) {
  TempDir tmp;
  auto store = open_ok(tmp / "root");
  ASSERT_TRUE(store);
  struct Case {
    const char* sql;
    const char* expected;
  };
  const Case cases[] = {
      {"PRAGMA journal_mode", "wal"},
      {"PRAGMA foreign_keys", "1"},
      // SQLite may be built with recursive triggers on; the watched epochs
      // count right only with them off.
      {"PRAGMA recursive_triggers", "0"},
      // Every commit synced to the log, so that a power cut loses none.
      {"PRAGMA synchronous", "2"},
      {"SELECT octet_length('h\xC3\xA9llo')", "6"},
      {"SELECT octet_length(x'00010203')", "4"},
      {"SELECT octet_length(NULL)", "NULL"},
      {"SELECT octet_length(12345)", "5"},
      {"SELECT octet_length('')", "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(store_scalar(*store, c.sql), c.expected) << c.sql;

  // Triggers and views may call it: it is registered as innocuous.
  auto made = store_guarded_txn(*store, "", [](StoreTxn& tx) -> std::expected<void, StoreError> {
    QIV_TRY(tx.connection().exec("CREATE TEMP TABLE t(x); CREATE TEMP TABLE log(n);"
                                 "CREATE TEMP TRIGGER t_len AFTER INSERT ON t BEGIN "
                                 "INSERT INTO log VALUES(octet_length(NEW.x)); END;"
                                 "INSERT INTO t VALUES('\xE2\x82\xAC');"));
    return {};
  });
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(store_scalar(*store, "SELECT n FROM temp.log"), "3");
}

TEST(StoreOpen, FolderNamedLikeAUriIsAFolder) {
  TempDir tmp;
  CurrentDir here(tmp.path());
  const fs::path root = "file:data?mode=memory&cache=shared";
  {
    auto store = open_ok(root);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store_record_put(*store, "note", "n1", "p", Json{{"kept", true}}));
  }
  EXPECT_TRUE(fs::is_regular_file(tmp.path() / "file:data?mode=memory&cache=shared" / "meta.db"));
  auto again = open_ok(root);
  ASSERT_TRUE(again);
  auto got = store_record_get(*again, "note", "n1");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, (Json{{"kept", true}}));
}

TEST(StoreRegistry, OpeningsOfOneRootShareOneStoreUntilTheLastGoes) {
  TempDir tmp;
  const fs::path root = tmp / "root";
  auto first = open_ok(root);
  ASSERT_TRUE(first);
  // The same root by another spelling: relative, with "." and "..".
  const fs::path relative = fs::relative(root / "objects" / ".." / ".", fs::current_path());
  auto second = open_ok(relative);
  ASSERT_TRUE(second);
  EXPECT_EQ(first.get(), second.get());

  first.reset();
  // Still held through the second handle: another opener is refused.
  {
    int fd = ::open((root / "runtime.lock").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
  }
  second.reset();

  // Let go: the lock is free, and the next opening takes it afresh and
  // writes its process id over what the file held.
  tmp.write("root/runtime.lock", "999999");
  auto third = open_ok(root);
  ASSERT_TRUE(third);
  EXPECT_EQ(read_text(root / "runtime.lock"), std::to_string(::getpid()));
}

TEST(StoreRegistry, OpeningWhileTheLastHandleGoesNeverSeesItsOwnLock) {
  TempDir tmp;
  const fs::path root = tmp / "root";
  ASSERT_TRUE(store_open(root));
  // Threads open and drop the root over and over; an opening that raced with
  // the end of the previous Store must wait for its lock file, not fail Busy.
  std::vector<std::string> errors(4);
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < errors.size(); ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) {
          auto store = store_open(root);
          if (!store && errors[t].empty()) errors[t] = store.error().message;
        }
      });
    }
  }
  for (const auto& e : errors) EXPECT_EQ(e, "");
}

TEST(StoreRegistry, BusyTextNamesTheHolderOnlyWhenTheLockFileHoldsAPid) {
  struct Case {
    const char* content;
    const char* pid_part;
  };
  const Case cases[] = {
      {"4711", " (pid 4711)"}, {"+42", " (pid 42)"},   {"4294967295", " (pid 4294967295)"},
      {"4294967296", ""},      {"", ""},               {"abc", ""},
      {" 7", ""},              {"7\n", ""},            {"-7", ""},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path root = tmp / "root";
    fs::create_directories(root);
    tmp.write("root/runtime.lock", c.content);
    // Another open file description holding the lock stands for another
    // process: flock locks conflict between them even within one process.
    int fd = ::open((root / "runtime.lock").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    auto store = store_open(root);
    ::close(fd);
    ASSERT_FALSE(store.has_value()) << c.content;
    EXPECT_EQ(store.error().kind, StoreErrorKind::Busy);
    EXPECT_EQ(store.error().message, std::string("another QIV runtime") + c.pid_part + " is using the store at " +
                                         fs::canonical(root).string() +
                                         "; stop the other writer before opening it")
        << c.content;
  }
}

constexpr const char* kChildRootVariable = "QIV_STORE_TEST_CHILD_ROOT";

// Not a test of its own: the body of the second process in
// SecondProcessIsRefusedWhileTheFirstHoldsTheRoot.
TEST(StoreChildProcess, OpenAndReport) {
  const char* root = std::getenv(kChildRootVariable);
  if (root == nullptr) GTEST_SKIP() << "runs only as the child of another test";
  auto store = store_open(root);
  std::printf("\nRESULT %s\n", store ? "opened" : store.error().message.c_str());
}

std::string child_open(const fs::path& root) {
  qiv::testing::RunOptions options;
  options.env[kChildRootVariable] = root.string();
  auto result =
      qiv::testing::run_program("/proc/self/exe", {"--gtest_filter=StoreChildProcess.OpenAndReport"}, options);
  const auto at = result.out.find("RESULT ");
  if (at == std::string::npos) return "no result: " + result.out + result.err;
  return result.out.substr(at + 7, result.out.find('\n', at) - at - 7);
}

TEST(StoreRegistry, SecondProcessIsRefusedWhileTheFirstHoldsTheRoot) {
  TempDir tmp;
  const fs::path root = tmp / "root";
  auto store = open_ok(root);
  ASSERT_TRUE(store);
  EXPECT_EQ(child_open(root), "another QIV runtime (pid " + std::to_string(::getpid()) + ") is using the store at " +
                                  fs::canonical(root).string() + "; stop the other writer before opening it");

  // Once let go, the other process opens it and leaves its id behind; the
  // lock itself ended with that process, so the stale file is taken over.
  store.reset();
  EXPECT_EQ(child_open(root), "opened");
  const std::string child_pid = read_text(root / "runtime.lock");
  EXPECT_NE(child_pid, std::to_string(::getpid()));
  EXPECT_TRUE(parse_holder_pid(child_pid).has_value()) << child_pid;
  store = open_ok(root);
  ASSERT_TRUE(store);
  EXPECT_EQ(read_text(root / "runtime.lock"), std::to_string(::getpid()));
}

TEST(StoreOpen, LegacyDatabaseMigratesExactlyOnce) {
  TempDir tmp;
  const fs::path root = legacy_root(tmp, R"sql(
      CREATE TABLE research_state(project_id TEXT PRIMARY KEY, updated_at TEXT NOT NULL, json TEXT NOT NULL);
      INSERT INTO research_state VALUES('p1', '2024-01-01T00:00:00Z', '{"a":1}'), ('p2', '2024-01-02T00:00:00Z', '{}');
      CREATE TABLE invocations(project_id TEXT NOT NULL, id TEXT NOT NULL, action TEXT NOT NULL,
        status TEXT NOT NULL, created_at TEXT NOT NULL, json TEXT NOT NULL, PRIMARY KEY(project_id, id));
      INSERT INTO invocations VALUES
        ('p', 'obj', 'a', 'ok', 't', '{"output":{"a":1}}'),
        ('p', 'none', 'a', 'ok', 't', '{"id":"none"}'),
        ('p', 'text', 'a', 'ok', 't', '{"output":"h\u00e9llo"}');
      CREATE TABLE evidence_cards(project_id TEXT NOT NULL, invocation_id TEXT NOT NULL, action TEXT NOT NULL,
        call_digest TEXT NOT NULL, created_at TEXT NOT NULL, json TEXT NOT NULL, PRIMARY KEY(project_id, invocation_id));
      INSERT INTO evidence_cards VALUES ('p', 'i', 'a', 'd', 't', '{"summary":"abé","identifiers":["x","y"]}');
      CREATE TABLE session_turns(session_id TEXT NOT NULL, idx INTEGER NOT NULL, json TEXT NOT NULL,
        PRIMARY KEY(session_id, idx));
      INSERT INTO session_turns VALUES ('s', 0, '{"input":"hé","answer":"there"}'), ('s', 1, '{"input":"x"}'),
        ('s', 2, '{"input":{"not":"text"},"answer":"ok"}');
      CREATE TABLE sessions(id TEXT PRIMARY KEY, project_id TEXT NOT NULL, updated_at TEXT NOT NULL,
        json TEXT NOT NULL);
      CREATE INDEX sessions_with_turns ON sessions(project_id)
        WHERE (CASE WHEN json_valid(json) THEN json_extract(json,'$.turn_count') ELSE 0 END) > 0;
      INSERT INTO sessions VALUES ('a', 'p', 't', '{"turn_count":2}'), ('b', 'p', 't', '{"turn_count":0}'),
        ('c', 'p', 't', '{"turn_count":1,"work_item":"w"}'), ('d', 'p', 't', '{"turn_count":3,"work_item":null}'),
        ('e', 'p', 't', '{"turn_count":1,"execution_managed":true}'), ('f', 'p', 't', '{"turn_count":'),
        ('g', 'p', 't', '[1]');
    )sql");
  const auto check = [&](RawDb& db) {
    EXPECT_THAT(db.rows("SELECT project_id, session_id, updated_at, json FROM research_state "
                        "WHERE session_id='#legacy' ORDER BY project_id"),
                ElementsAreArray({"p1|#legacy|2024-01-01T00:00:00Z|{\"a\":1}", "p2|#legacy|2024-01-02T00:00:00Z|{}"}));
    // Lengths in bytes, as the write paths measure them: the printed output
    // ("null" when there is none), the turn's texts only when they are text.
    EXPECT_THAT(db.rows("SELECT id, output_len FROM invocations ORDER BY id"),
                ElementsAreArray({"none|4", "obj|7", "text|8"}));
    EXPECT_THAT(db.rows("SELECT text_len FROM evidence_cards"), ElementsAreArray({"13"}));
    EXPECT_THAT(db.rows("SELECT idx, text_len FROM session_turns ORDER BY idx"),
                ElementsAreArray({"0|8", "1|1", "2|2"}));
    // The recall question's columns, as the write path sets them, and its
    // indexes over them in place of the one over the JSON.
    EXPECT_THAT(db.rows("SELECT id, has_turns, plain FROM sessions ORDER BY id"),
                ElementsAreArray({"a|1|1", "b|0|1", "c|1|0", "d|1|1", "e|1|0", "f|0|0", "g|0|0"}));
    for (const char* row : {R"({"turn_count":2})", R"({"turn_count":0})", R"({"turn_count":1,"work_item":"w"})",
                            R"({"turn_count":3,"work_item":null})", R"({"turn_count":1,"execution_managed":true})",
                            "[1]"}) {
      const SessionFlags flags = session_flags(*parse_json(row));
      EXPECT_THAT(db.rows(std::string("SELECT has_turns, plain FROM sessions WHERE json='") + row + "'"),
                  ::testing::ElementsAre(std::to_string(flags.has_turns) + "|" + std::to_string(flags.plain)))
          << "the backfill and the write path agree on " << row;
    }
    EXPECT_THAT(db.rows("SELECT sql FROM sqlite_master WHERE name IN ('sessions_with_turns', "
                        "'sessions_plain_with_turns') AND sql LIKE '%json%'"),
                ::testing::IsEmpty());
    for (const char* turn : {R"({"input":"hé","answer":"there"})", R"({"input":{"not":"text"},"answer":"ok"})"}) {
      auto stored = detail::stored_turn_form(*parse_json(turn));
      ASSERT_TRUE(stored);
      EXPECT_EQ(db.scalar(std::string("SELECT text_len FROM session_turns WHERE json='") + turn + "'"),
                std::to_string(stored->text_len))
          << "the backfill and the write path agree on " << turn;
    }
  };
  {
    auto store = open_ok(root);
    ASSERT_TRUE(store);
    RawDb db(root / "meta.db");
    check(db);
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sqlite_master WHERE name='research_state_by_project'"), "0");
    // Rows written after the migration must survive later openings as they are.
    db.exec("INSERT INTO research_state VALUES('p1', 's1', 't', '{}');"
            "UPDATE invocations SET output_len=99 WHERE id='none';");
  }
  auto store = open_ok(root);
  ASSERT_TRUE(store);
  RawDb db(root / "meta.db");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM research_state"), "3");
  EXPECT_EQ(db.scalar("SELECT output_len FROM invocations WHERE id='none'"), "99");
}

// Boards stored before their goal's key was kept, or by another writer of
// `records` (the sqlite3 program, which knows none of this program's SQL
// functions), get the key of their goal at the next opening: the goal's
// words, blanks and capitals aside, with full Unicode case folding; a key
// that no longer fits its goal is mended. Rows of other kinds and a board
// whose goal is not text are left as they are.
TEST(StoreOpen, BoardsWithoutAGoalKeyGetOneAtTheOpening) {
  TempDir tmp;
  const fs::path root = legacy_root(tmp, R"sql(
      CREATE TABLE records(kind TEXT NOT NULL, id TEXT NOT NULL, scope TEXT NOT NULL, updated_at TEXT NOT NULL,
        json TEXT NOT NULL, PRIMARY KEY(kind, id));
      INSERT INTO records VALUES
        ('orch_board', 'b-1', 'p1', 't', '{"id":"b-1","project":"p1","goal":"  Ship' || char(12288) || 'the  RELEASE ","created_ms":5}'),
        ('orch_board', 'b-2', 'p2', 't', '{"id":"b-2","project":"p2","goal":"STRASSE Bau","created_ms":5}'),
        ('orch_board', 'b-3', 'p1', 't', '{"id":"b-3","project":"p1","goal":"Kept","goal_key":"kept"}'),
        ('orch_board', 'b-4', 'p1', 't', '{"id":"b-4","project":"p1","goal":7}'),
        ('orch_board', 'b-5', 'p1', 't', '{'),
        ('orch_work', 'w-1', 'p1', 't', '{"id":"w-1","goal":"Other Kind"}');
    )sql");
  const auto keys = [&] {
    RawDb db(root / "meta.db");
    return db.rows("SELECT kind, id, CASE WHEN json_valid(json) THEN json_extract(json,'$.goal_key') END "
                   "FROM records ORDER BY kind, id");
  };
  {
    auto store = open_ok(root);
    ASSERT_TRUE(store);
    EXPECT_THAT(keys(), ElementsAreArray({"orch_board|b-1|ship the release", "orch_board|b-2|strasse bau",
                                          "orch_board|b-3|kept", "orch_board|b-4|NULL", "orch_board|b-5|NULL",
                                          "orch_work|w-1|NULL"}));
    // The rest of the record is left as it was.
    RawDb db(root / "meta.db");
    EXPECT_EQ(db.scalar("SELECT json_extract(json,'$.goal') || '/' || json_extract(json,'$.created_ms') FROM records "
                        "WHERE id='b-1'"),
              "  Ship\u3000the  RELEASE /5");
  }
  // The sqlite3 program writes a board while the store is closed, as any
  // outside writer may: its write succeeds, and the next opening keys it.
  auto shown = qiv::testing::run_program(
      "/usr/bin/sqlite3",
      {(root / "meta.db").string(),
       "INSERT INTO records VALUES('orch_board','b-6','p1','t','{\"id\":\"b-6\",\"goal\":\"\u00c4rger  \u00dcBER\"}');"
       "UPDATE records SET json=json_set(json,'$.goal','Renamed Outside') WHERE id='b-3';"});
  EXPECT_EQ(shown.err, "");
  EXPECT_EQ(shown.exit_code, 0);
  auto store = open_ok(root);
  ASSERT_TRUE(store);
  EXPECT_THAT(keys(), ElementsAreArray({"orch_board|b-1|ship the release", "orch_board|b-2|strasse bau",
                                        "orch_board|b-3|renamed outside", "orch_board|b-4|NULL",
                                        "orch_board|b-5|NULL", "orch_board|b-6|\u00e4rger \u00fcber", "orch_work|w-1|NULL"}));
}

TEST(StoreOpen, FailedBackfillLeavesNoColumnAndIsRetriedAtTheNextOpening) {
  TempDir tmp;
  const fs::path root = legacy_root(tmp, R"sql(
      CREATE TABLE invocations(project_id TEXT NOT NULL, id TEXT NOT NULL, action TEXT NOT NULL,
        status TEXT NOT NULL, created_at TEXT NOT NULL, json TEXT NOT NULL, PRIMARY KEY(project_id, id));
      INSERT INTO invocations VALUES ('p', 'good', 'a', 'ok', 't', '{"output":[1,2]}'),
                                     ('p', 'bad', 'a', 'ok', 't', '{"output":');
    )sql");
  auto failed = store_open(root);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, StoreErrorKind::Sqlite);
  EXPECT_THAT(failed.error().message, HasSubstr("malformed JSON"));
  {
    RawDb db(root / "meta.db");
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM pragma_table_info('invocations') WHERE name='output_len'"), "0");
    db.exec("UPDATE invocations SET json='{\"output\":\"abcd\"}' WHERE id='bad'");
  }
  auto store = open_ok(root);
  ASSERT_TRUE(store);
  RawDb db(root / "meta.db");
  EXPECT_THAT(db.rows("SELECT id, output_len FROM invocations ORDER BY id"), ElementsAreArray({"bad|6", "good|5"}));
}

TEST(StoreOpen, StaleTemporaryBlobFilesAreSwept) {
  using namespace std::chrono_literals;
  const std::string address(64, 'a');
  // A writer that still runs (this process) and one that ended: a child
  // reaped here, whose id the system does not hand out again at once.
  const std::string alive = std::to_string(::getpid());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string ended = std::to_string(child);
  struct Case {
    std::string name;
    std::chrono::seconds age;  // negative: in the future
    bool folder;
    bool swept;
  };
  const std::vector<Case> cases = {
      {address + ".tmp" + alive + "-3", 2h, false, true},
      {address + ".tmp" + alive + "-4", 10min, false, false},
      {address + ".tmp" + alive + "-5", 3601s, false, true},
      {address + ".tmp" + alive + "-6", -2h, false, false},
      {address + ".tmp" + ended + "-7", 10s, false, true},
      {address + ".tmp" + ended + "-8", -2h, false, true},
      {address + ".tmp" + ended + "x-9", 10s, false, false},
      {address + ".tmp-" + ended, 10s, false, false},
      {"x.tmp", 2h, false, true},
      {"a.b.tmpx", 2h, false, true},
      {"tmp123", 2h, false, false},
      {"blob-tmp", 2h, false, false},
      {".tmpfile", 2h, false, false},
      {"a.tm", 2h, false, false},
      {"a.TMP", 2h, false, false},
      {"a.tmp.done", 2h, false, false},
      {address, 2h, false, false},
      {"folder.tmp", 2h, true, false},
  };
  TempDir tmp;
  const fs::path objects = tmp / "root/objects";
  fs::create_directories(objects);
  const auto now = fs::file_time_type::clock::now();
  for (const auto& c : cases) {
    if (c.folder) {
      fs::create_directories(objects / c.name);
    } else {
      tmp.write("root/objects/" + c.name, "x");
    }
    fs::last_write_time(objects / c.name, now - c.age);
  }
  auto store = open_ok(tmp / "root");
  ASSERT_TRUE(store);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(objects / c.name), !c.swept) << c.name;
}

// Writes project rows by hand: the project writers live elsewhere.
void put_projects(Store& store, const std::vector<std::pair<std::string, std::string>>& rows) {
  auto done = store_guarded_txn(store, "", [&](StoreTxn& tx) -> std::expected<void, StoreError> {
    for (const auto& [id, json] : rows) {
      auto st = QIV_TRY(tx.connection().prepare("INSERT INTO projects(id, created_at, json) VALUES(?1, 't', ?2)"));
      st.bind(1, id).bind(2, json);
      QIV_TRY(st.run());
    }
    return {};
  });
  ASSERT_TRUE(done) << done.error().message;
}

std::string store_project(const std::string& id, const std::string& parent = "") {
  Json p = {{"id", id}, {"name", id}, {"target", "t"}};
  if (!parent.empty()) p["parent"] = parent;
  p["created_at"] = "2025-01-01T00:00:00Z";
  return print_json(p);
}

mode_t mode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A new store's database is made whole beside meta.db and moved into place:
// what a cut-short creation left there is cleared, nothing of the making
// stays, and the database is ours, in WAL mode, with the whole schema.
TEST(StoreOpen, ANewDatabaseIsMadeWholeBesideItsPlace) {
  TempDir tmp;
  const fs::path root = tmp / "root";
  fs::create_directories(root);
  tmp.write("root/meta.db.new", "half made");
  tmp.write("root/meta.db.new-journal", "a journal of it");
  {
    auto store = open_ok(root);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store_record_put(*store, "k", "1", "P", Json::object()));
    for (const auto& e : fs::directory_iterator(root))
      EXPECT_EQ(e.path().filename().string().find("meta.db.new"), std::string::npos) << e.path();
    EXPECT_EQ(mode_of(root / "meta.db"), 0600u);
  }
  {
    RawDb db(root / "meta.db");
    EXPECT_EQ(db.scalar("PRAGMA application_id"), std::to_string(kStoreApplicationId));
    EXPECT_EQ(db.scalar("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(db.scalar("SELECT version FROM watched_record_schema WHERE id=1"), "1");
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM records"), "1");
  }
  // Opened again, it is adopted as it stands.
  auto again = open_ok(root);
  ASSERT_TRUE(again);
  const auto kept = store_record_get(*again, "k", "1");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->has_value());
}

std::string schema_of(const fs::path& db_file) {
  RawDb db(db_file);
  return db.scalar(
      "SELECT group_concat(type || ' ' || name || ' ' || IFNULL(sql, ''), char(10)) FROM "
      "(SELECT * FROM sqlite_master ORDER BY type, name)");
}

// A new store written from the bytes of a database new_database_file made
// has the schema, the id and the mode of one made statement by statement,
// and works as one; bytes that are not such a database are refused and
// leave nothing, so the next opening makes the store as ever.
TEST(StoreOpen, ANewDatabaseFromAnImageIsTheDatabaseTheStatementsMake) {
  TempDir tmp;
  ASSERT_TRUE(new_database_file(tmp / "image.db"));
  std::ifstream in(tmp / "image.db", std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const std::span image(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  {
    auto made = open_ok(tmp / "by-statements");
    auto written = open_ok(tmp / "from-image", {.new_database = image});
    ASSERT_TRUE(made && written);
    ASSERT_TRUE(store_record_put(*written, "k", "1", "P", Json::object()));
  }
  EXPECT_EQ(schema_of(tmp / "from-image/meta.db"), schema_of(tmp / "by-statements/meta.db"));
  {
    RawDb db(tmp / "from-image/meta.db");
    EXPECT_EQ(db.scalar("PRAGMA application_id"), std::to_string(kStoreApplicationId));
    EXPECT_EQ(db.scalar("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM records"), "1");
  }

  std::string not_wal = bytes;
  not_wal[18] = 1;
  std::string cut = bytes.substr(0, bytes.size() - 4096);
  std::string other_id = bytes;
  other_id[68] = 0;
  for (const auto& [name, wrong] : std::vector<std::pair<std::string, std::string>>{
           {"short", bytes.substr(0, 50)}, {"cut", cut}, {"not-wal", not_wal}, {"other-id", other_id}}) {
    SCOPED_TRACE(name);
    const fs::path root = tmp / name;
    auto refused = store_open(root, {.new_database = std::span(reinterpret_cast<const std::uint8_t*>(wrong.data()),
                                                               wrong.size())});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, StoreErrorKind::InvalidData);
    EXPECT_THAT(refused.error().full_text(), HasSubstr("not a new store's database"));
    EXPECT_FALSE(fs::exists(root / "meta.db.new"));
    EXPECT_EQ(fs::file_size(root / "meta.db"), 0u);
    ASSERT_TRUE(open_ok(root));
    EXPECT_EQ(schema_of(root / "meta.db"), schema_of(tmp / "by-statements/meta.db"));
  }
}

// A new store made from an image takes its first commit into the image's
// own file and then moves the file into place: from the opening to the end
// of that commit it flushes the file and the folder, where a first commit
// through a new log flushed the image, the log's header, the folder and the
// commit. What a crash leaves while the commit is still open opens as an
// empty store (the leftover cleared), one after the move as one with the
// commit. A later commit goes through the log, a write undone is no commit
// and moves nothing, and a store closed before any commit still leaves its
// database.
TEST(StoreOpen, AFirstCommitFromAnImageIsFlushedWithTheImage) {
  TempDir tmp;
  ASSERT_TRUE(new_database_file(tmp / "image.db"));
  const std::string bytes = read_text(tmp / "image.db");
  const std::span image(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  const fs::path root = tmp / "home";
  // The database's files as they stand, in a folder of their own: what a
  // crash at this point would leave (the runtime's lock goes with it).
  const auto crash_copy = [&](const std::string& name) {
    const fs::path copy = tmp / name;
    fs::create_directories(copy);
    for (const char* file : {"meta.db", "meta.db.new", "meta.db-wal"}) {
      if (fs::exists(root / file)) fs::copy_file(root / file, copy / file);
    }
    return copy;
  };
  const auto note = [](Store& store, const std::string& id) {
    auto got = store_record_get(store, "note", id);
    return got && got->has_value();
  };
  fs::path in_commit, after_move;
  {
    const long syncs = qiv::testing::syncs_so_far();
    auto store = open_ok(root, {.new_database = image});
    ASSERT_TRUE(store);
    {
      CommitGroup group(*store);
      ASSERT_TRUE(store_record_put(*store, "note", "a", "p", Json{{"n", 1}}));
      ASSERT_TRUE(store_record_put(*store, "note", "b", "p", Json{{"n", 2}}));
      in_commit = crash_copy("crash-in-commit");
      EXPECT_EQ(fs::file_size(root / "meta.db"), 0u);
      ASSERT_TRUE(group.commit());
    }
    EXPECT_EQ(qiv::testing::syncs_so_far() - syncs, 2);
    EXPECT_EQ(store->commit_count(), 1u);
    EXPECT_FALSE(fs::exists(root / "meta.db.new"));
    after_move = crash_copy("crash-after-move");
    const auto commits = store->commit_count();
    ASSERT_TRUE(store_record_put(*store, "note", "c", "p", Json{{"n", 3}}));
    EXPECT_EQ(store->commit_count(), commits + 1);
  }
  {
    RawDb db(root / "meta.db");
    EXPECT_EQ(db.scalar("PRAGMA application_id"), std::to_string(kStoreApplicationId));
    EXPECT_EQ(db.scalar("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM records"), "3");
  }
  {
    auto crashed = open_ok(in_commit, {.new_database = image});
    ASSERT_TRUE(crashed);
    EXPECT_FALSE(note(*crashed, "a"));
    ASSERT_TRUE(store_record_put(*crashed, "note", "d", "p", Json::object()));
    EXPECT_TRUE(note(*crashed, "d"));
    EXPECT_FALSE(fs::exists(in_commit / "meta.db.new"));
  }
  {
    auto crashed = open_ok(after_move, {.new_database = image});
    ASSERT_TRUE(crashed);
    EXPECT_TRUE(note(*crashed, "a") && note(*crashed, "b"));
  }
  {
    auto unused = open_ok(tmp / "unused", {.new_database = image});
    ASSERT_TRUE(unused);
    auto undone = store_guarded_txn(*unused, "", [](StoreTxn& tx) -> std::expected<void, StoreError> {
      QIV_TRY(tx.connection().exec(
          "INSERT INTO records(kind, id, scope, updated_at, json) VALUES('note', 'x', 'p', '2027', '{}')"));
      return std::unexpected(sqlite_error("undone on purpose"));
    });
    EXPECT_FALSE(undone);
    EXPECT_EQ(unused->commit_count(), 0u);
    EXPECT_TRUE(fs::exists(tmp / "unused/meta.db.new"));
    EXPECT_EQ(fs::file_size(tmp / "unused/meta.db"), 0u);
  }
  EXPECT_FALSE(fs::exists(tmp / "unused/meta.db.new"));
  RawDb unused(tmp / "unused/meta.db");
  EXPECT_EQ(unused.scalar("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(unused.scalar("SELECT COUNT(*) FROM records"), "0");
}

// A crash after the first commit went into the new database's file but
// before the file was moved leaves it, commit and all, beside the empty
// meta.db. Nothing it held was ever reported to have lasted, so the next
// opening makes the store anew without it and removes it, with or without an
// image to make it from. An opening that finds meta.db a database of ours
// removes what such a creation left beside it.
TEST(StoreOpen, AFirstCommitNotYetMovedIntoPlaceIsNotTaken) {
  TempDir tmp;
  ASSERT_TRUE(new_database_file(tmp / "image.db"));
  const std::string bytes = read_text(tmp / "image.db");
  const std::span image(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  {
    auto finished = open_ok(tmp / "finished", {.new_database = image});
    ASSERT_TRUE(finished);
    ASSERT_TRUE(store_record_put(*finished, "note", "a", "p", Json{{"n", 1}}));
  }
  const auto leftovers = [](const fs::path& root) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(root)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("meta.db.new")) found.push_back(name);
    }
    return found;
  };
  for (const bool from_image : {true, false}) {
    SCOPED_TRACE(from_image ? "from the image" : "by statements");
    const fs::path root = tmp / (from_image ? "crashed-image" : "crashed-statements");
    fs::create_directories(root);
    fs::copy_file(tmp / "finished/meta.db", root / "meta.db.new");
    tmp.write(root.filename().string() + "/meta.db", "");
    {
      auto store = open_ok(root, from_image ? StoreOptions{.new_database = image} : StoreOptions{});
      ASSERT_TRUE(store);
      auto got = store_record_get(*store, "note", "a");
      ASSERT_TRUE(got);
      EXPECT_FALSE(got->has_value());
    }
    EXPECT_THAT(leftovers(root), ::testing::IsEmpty());
    RawDb db(root / "meta.db");
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM records"), "0");
  }

  const fs::path placed = tmp / "placed";
  fs::create_directories(placed);
  fs::copy_file(tmp / "finished/meta.db", placed / "meta.db");
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) tmp.write(std::string("placed/meta.db.new") + suffix, "left");
  {
    auto store = open_ok(placed, {.new_database = image});
    ASSERT_TRUE(store);
    auto got = store_record_get(*store, "note", "a");
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->has_value());
    EXPECT_THAT(leftovers(placed), ::testing::IsEmpty());
  }
}

// SQLite counts its memory unless the program turns that off before its
// first store opens; each case runs in a program of its own, where SQLite
// starts afresh.
TEST(StoreMemoryCount, IsKeptUnlessTheProgramTurnsItOff) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool uncounted : {false, true}) {
    SCOPED_TRACE(uncounted ? "uncounted" : "counted");
    TempDir tmp;
    EXPECT_EXIT(
        {
          if (uncounted) store_memory_uncounted();
          auto store = store_open(tmp / "store");
          const bool put = store && store_record_put(**store, "note", "a", "p", Json{{"n", 1}}).has_value();
          std::exit(!put ? 2 : (sqlite3_memory_used() == 0) == uncounted ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// Only a database this opening made from the image, before its first
// commit, holds nothing that an earlier run could have left behind.
TEST(StoreOpen, IsUntouchedSinceMadeOnlyUntilItsFirstCommit) {
  TempDir tmp;
  ASSERT_TRUE(new_database_file(tmp / "image.db"));
  const std::string bytes = read_text(tmp / "image.db");
  const std::span image(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  {
    auto store = open_ok(tmp / "made", {.new_database = image});
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->untouched_since_made());
    // A write that changes nothing is no commit.
    ASSERT_TRUE(store_record_delete(*store, "note", "none"));
    EXPECT_TRUE(store->untouched_since_made());
    ASSERT_TRUE(store_record_put(*store, "note", "a", "p", Json{{"n", 1}}));
    EXPECT_FALSE(store->untouched_since_made());
  }
  {
    auto again = open_ok(tmp / "made", {.new_database = image});
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->untouched_since_made());
  }
  auto by_statements = open_ok(tmp / "by-statements");
  ASSERT_TRUE(by_statements);
  EXPECT_FALSE(by_statements->untouched_since_made());
}

// A first commit from an image that cannot be moved into place (meta.db made
// a folder with something in it, which no file is renamed over) is an error
// for the operation that made it, alone or in a group (also one that another
// thread's write commits), never a success that the next opening would
// throw away. The store then writes nothing more into the new database's
// file, which keeps the mode it was written in, so no log is ever opened
// beside it; once the way is clear, the next operation moves it into place,
// the first commit with it.
TEST(StoreOpen, AFirstCommitThatCannotBeMovedIsAnErrorAndIsMovedLater) {
  TempDir tmp;
  ASSERT_TRUE(new_database_file(tmp / "image.db"));
  const std::string bytes = read_text(tmp / "image.db");
  const std::span image(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  enum class Way { alone, grouped, group_ended_by_another_thread };
  for (const auto& [name, way] : std::vector<std::pair<std::string, Way>>{
           {"alone", Way::alone}, {"grouped", Way::grouped}, {"ended-elsewhere", Way::group_ended_by_another_thread}}) {
    SCOPED_TRACE(name);
    const fs::path root = tmp / name;
    auto store = open_ok(root, {.new_database = image});
    ASSERT_TRUE(store);
    fs::remove(root / "meta.db");
    fs::create_directories(root / "meta.db/in-the-way");

    std::expected<void, StoreError> first;
    if (way == Way::alone) {
      first = store_record_put(*store, "note", "a", "p", Json{{"n", 1}});
    } else {
      CommitGroup group(*store);
      ASSERT_TRUE(store_record_put(*store, "note", "a", "p", Json{{"n", 1}}));
      if (way == Way::group_ended_by_another_thread) {
        // Its write commits the group first, then runs on the file that
        // could not be moved.
        std::expected<void, StoreError> other;
        std::thread([&] { other = store_record_put(*store, "note", "b", "p", Json{{"n", 2}}); }).join();
        EXPECT_FALSE(other);
      }
      first = group.commit();
    }
    ASSERT_FALSE(first);
    EXPECT_TRUE(is_io(first.error().kind)) << first.error().full_text();
    EXPECT_THAT(first.error().full_text(), HasSubstr((root / "meta.db.new").string()));
    const std::string held = read_text(root / "meta.db.new");
    ASSERT_GE(held.size(), 100u);
    EXPECT_EQ(held.substr(18, 2), std::string("\1\1", 2));

    EXPECT_FALSE(store_record_put(*store, "note", "b", "p", Json{{"n", 2}}));
    EXPECT_FALSE(testing::connection_exec(*store, "INSERT INTO records(kind, id, scope, updated_at, json) "
                                         "VALUES('note', 'b', 'p', '2027', '{}')"));
    EXPECT_EQ(read_text(root / "meta.db.new"), held);
    for (const char* suffix : {"-wal", "-shm"}) EXPECT_FALSE(fs::exists(root / ("meta.db.new" + std::string(suffix))));
    EXPECT_EQ(store->commit_count(), 0u);

    fs::remove_all(root / "meta.db");
    tmp.write(name + "/meta.db", "");
    ASSERT_TRUE(store_record_put(*store, "note", "c", "p", Json{{"n", 3}}));
    EXPECT_FALSE(fs::exists(root / "meta.db.new"));
    EXPECT_EQ(store->commit_count(), 2u);
    store.reset();
    RawDb db(root / "meta.db");
    EXPECT_EQ(db.scalar("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(db.scalar("SELECT group_concat(id, ',') FROM (SELECT id FROM records ORDER BY id)"), "a,c");
  }
}

// The full-text index costs the opening nothing: its folder is made, and its
// files only when it is first used.
TEST(StoreOpen, TheIndexIsOpenedAtItsFirstUse) {
  TempDir tmp;
  const fs::path root = tmp / "root";
  auto store = open_ok(root);
  ASSERT_TRUE(store);
  ASSERT_TRUE(fs::is_directory(root / "index"));
  EXPECT_TRUE(fs::is_empty(root / "index"));
  ASSERT_NE(store->index(), nullptr);
  EXPECT_FALSE(fs::is_empty(root / "index"));
  EXPECT_EQ(store->index(), store->index());
}

TEST(StoreOpen, TheRootIsPrivateWhateverTheUmask) {
  const mode_t old_mask = ::umask(022);
  TempDir tmp;
  const fs::path root = tmp / "home/root";
  {
    auto store = open_ok(root);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store_record_put(*store, "k", "1", "P", Json::object()));
    for (const char* folder : {"home", "home/root", "home/root/objects", "home/root/index"}) {
      EXPECT_EQ(mode_of(tmp / folder), 0700u) << folder;
    }
    for (const char* file : {"runtime.lock", "meta.db", "meta.db-wal", "meta.db-shm"}) {
      EXPECT_EQ(mode_of(root / file), 0600u) << file;
    }
    RawDb db(root / "meta.db");
    EXPECT_EQ(db.scalar("PRAGMA application_id"), std::to_string(kStoreApplicationId));
    EXPECT_EQ(db.scalar("PRAGMA journal_mode"), "wal");
  }
  ::umask(old_mask);
}

// What may sit in place of the store's files. Each opening fails at once
// with a message naming the file, and nothing behind it changes.
TEST(StoreOpen, HostileFilesAreRefusedAndLeftUntouched) {
  struct Case {
    const char* name;
    const char* file;  // runtime.lock, meta.db or one of SQLite's companions of meta.db
    std::function<void(const TempDir&, const fs::path&)> plant;
    const char* says;
  };
  const auto link_to_victim = [](const TempDir& tmp, const fs::path& at) {
    fs::create_symlink(tmp.write("victim", "precious"), at);
  };
  const auto fifo = [](const TempDir&, const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); };
  const auto hard_link_to_victim = [](const TempDir& tmp, const fs::path& at) {
    fs::create_hard_link(tmp.write("victim", "precious"), at);
  };
  const auto socket_at = [](const TempDir&, const fs::path& at) {
    ASSERT_EQ(::mknod(at.c_str(), S_IFSOCK | 0600, 0), 0);
  };
  const auto folder_at = [](const TempDir&, const fs::path& at) { fs::create_directory(at); };
  const auto link_to_outside_folder = [](const TempDir& tmp, const fs::path& at) {
    fs::create_directories(tmp / "outside");
    fs::create_directory_symlink(tmp / "outside", at);
  };
  const auto foreign_db = [](const TempDir&, const fs::path& at) {
    RawDb db(at);
    db.exec("PRAGMA application_id=1234; CREATE TABLE mail(id INTEGER PRIMARY KEY, body TEXT);"
            "INSERT INTO mail(body) VALUES('hello');");
  };
  const auto no_id_db = [](const TempDir&, const fs::path& at) {
    RawDb db(at);
    db.exec("CREATE TABLE projects(id TEXT PRIMARY KEY, created_at TEXT NOT NULL, json TEXT NOT NULL);");
  };
  const auto wal_db = [](const TempDir&, const fs::path& at) {
    RawDb db(at);
    db.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES(1);");
  };
  const Case cases[] = {
      {"linked lock", "runtime.lock", link_to_victim, "is a symbolic link"},
      {"FIFO lock", "runtime.lock", fifo, "is a FIFO"},
      {"linked database", "meta.db", link_to_victim, "is a symbolic link"},
      {"FIFO database", "meta.db", fifo, "is a FIFO"},
      {"text file", "meta.db", [](const TempDir&, const fs::path& at) { std::ofstream(at) << "notes"; },
       "is not a SQLite database"},
      {"another program's database", "meta.db", foreign_db, "has the application id 1234"},
      {"a database without our id", "meta.db", no_id_db, "has the application id 0"},
      {"a WAL database without our id", "meta.db", wal_db, "has the application id 0"},
      {"linked WAL", "meta.db-wal", link_to_victim, "is a symbolic link, not a regular file"},
      {"hard-linked WAL", "meta.db-wal", hard_link_to_victim, "has other hard links"},
      {"FIFO WAL", "meta.db-wal", fifo, "is a FIFO, not a regular file"},
      {"linked shared memory", "meta.db-shm", link_to_victim, "is a symbolic link, not a regular file"},
      {"socket as shared memory", "meta.db-shm", socket_at, "is a socket, not a regular file"},
      {"linked journal", "meta.db-journal", link_to_victim, "is a symbolic link, not a regular file"},
      {"folder as journal", "meta.db-journal", folder_at, "is a folder, not a regular file"},
      {"linked blob folder", "objects", link_to_outside_folder, "is a symbolic link, which would take its files outside"},
      {"linked index folder", "index", link_to_outside_folder, "is a symbolic link, which would take its files outside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path root = tmp / "root";
    fs::create_directories(root);
    c.plant(tmp, root / c.file);
    const auto before = fs::is_regular_file(fs::symlink_status(root / c.file)) ? read_text(root / c.file) : "";
    std::vector<std::string> entries_before;
    for (const auto& e : fs::directory_iterator(root)) entries_before.push_back(e.path().filename().string());

    auto opened = store_open(root);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, StoreErrorKind::InvalidData);
    EXPECT_THAT(opened.error().message, HasSubstr((fs::canonical(root) / c.file).string()));
    EXPECT_THAT(opened.error().message, HasSubstr(c.says));
    if (fs::exists(tmp / "victim")) {
      EXPECT_EQ(read_text(tmp / "victim"), "precious");
    }
    if (fs::exists(tmp / "outside")) {
      EXPECT_TRUE(fs::is_empty(tmp / "outside")) << "wrote outside the store";
    }
    if (!before.empty()) {
      EXPECT_EQ(read_text(root / c.file), before) << "changed a file that is not ours";
    }
    EXPECT_FALSE(fs::exists(root / "meta.db-wal") && std::string(c.file) == "meta.db");
    // Opening again after the refusal gives the same answer.
    auto again = store_open(root);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, opened.error().message);
  }
}

// A full disk reads as one, whichever way the store meets it: a statement
// or a batch of SQL that needs a page the database may not have (SQLite's
// SQLITE_FULL), or a file write the system refuses (ENOSPC).
TEST(StoreErrors, AFullDiskIsSaidToBeFull) {
  TempDir tmp;
  auto store = open_ok(tmp / "root");
  ASSERT_TRUE(store);
  ASSERT_TRUE(testing::connection_exec(*store, "CREATE TABLE filler(b)"));
  ASSERT_TRUE(testing::connection_exec(*store, "PRAGMA max_page_count=1"));  // as many as it has
  const std::string full = "the disk is full; free some space on it and try again";
  const auto batch = testing::connection_exec(*store, "INSERT INTO filler VALUES(zeroblob(100000))");
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message, "sqlite: " + full);
  const auto statement = store_record_put(*store, "note", "n1", "p1", Json{{"text", std::string(100000, 'x')}});
  ASSERT_FALSE(statement);
  EXPECT_EQ(statement.error().message, "sqlite: " + full);
  EXPECT_EQ(io_error(std::error_code(ENOSPC, std::generic_category()), "writing blob").message,
            "io: writing blob: " + full);
  EXPECT_EQ(io_error(std::error_code(EIO, std::generic_category()), "writing blob").message,
            "io: writing blob: Input/output error");
}

// A store of ours whose pages SQLite finds damaged is refused in words that
// name the file and the two ways back, and the file is left as it was.
TEST(StoreOpen, ADamagedDatabaseNamesItsFileAndTheWayBack) {
  TempDir tmp;
  const fs::path root = tmp / "root";
  {
    auto store = open_ok(root);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store_record_put(*store, "note", "n1", "p", Json{{"text", "kept"}}));
  }
  const fs::path db = fs::canonical(root) / "meta.db";
  ASSERT_FALSE(fs::exists(root / "meta.db-wal")) << "the last close folds the log in";
  {
    // Page 1 past the file header: the schema's page.
    std::fstream file(db, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(100);
    const std::string garbage(400, '\x5a');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  const std::string before = read_text(db);

  auto opened = store_open(root);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, StoreErrorKind::InvalidData);
  EXPECT_THAT(opened.error().message, HasSubstr(db.string() + " is damaged (sqlite: "));
  EXPECT_THAT(opened.error().message,
              HasSubstr("To start over with an empty store, move it and any meta.db-wal and meta.db-shm beside it out "
                        "of " + db.parent_path().string() + "; to keep what it held, put back a copy"));
  EXPECT_EQ(read_text(db), before);
}

TEST(StoreProjectTree, TopOfTheParentChain) {
  TempDir tmp;
  auto store = open_ok(tmp / "root");
  ASSERT_TRUE(store);
  std::vector<std::pair<std::string, std::string>> rows = {
      {"a", store_project("a")}, {"b", store_project("b", "a")}, {"c", store_project("c", "b")},
      {"x", store_project("x", "y")}, {"y", store_project("y", "x")},
      {"mismatch", store_project("other")}, {"broken", "{\"id\":"}, {"nulltop", R"({"id":"nulltop","parent":null})"},
  };
  // Over the 1 MiB read limit in bytes, though not in characters.
  std::string pad;
  for (int i = 0; i < 600'000; ++i) pad += "\xC3\xA9";
  rows.push_back({"big", print_json(Json{{"id", "big"}, {"pad", pad}})});
  for (int i = 0; i < 7; ++i) rows.push_back({"s" + std::to_string(i), store_project("s" + std::to_string(i), "s" + std::to_string(i + 1))});
  rows.push_back({"s7", store_project("s7")});
  for (int i = 0; i < 8; ++i) rows.push_back({"t" + std::to_string(i), store_project("t" + std::to_string(i), "t" + std::to_string(i + 1))});
  rows.push_back({"t8", store_project("t8")});
  put_projects(*store, rows);

  struct Case {
    const char* start;
    const char* target;
    std::expected<bool, StoreErrorKind> expected;
  };
  const Case cases[] = {
      {"nowhere", "nowhere", true},
      {"c", "a", true},
      {"c", "b", false},
      {"b", "a", true},
      {"a", "c", false},
      {"s0", "s7", true},   // seven links up
      {"t0", "t8", false},  // eight links up: not reached
      {"x", "y", false},    // cycle
      {"nowhere", "a", false},
      {"nulltop", "a", false},
      {"mismatch", "a", std::unexpected(StoreErrorKind::ImmutableConflict)},
      {"broken", "a", std::unexpected(StoreErrorKind::Json)},
      {"big", "a", std::unexpected(StoreErrorKind::RecordTooLarge)},
  };
  for (const auto& c : cases) {
    auto got = store_guarded_txn(*store, "", [&](StoreTxn& tx) {
      return store_project_tree_root_is(tx.connection(), c.start, c.target);
    });
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.start << ": " << got.error().message;
      EXPECT_EQ(*got, *c.expected) << c.start << " -> " << c.target;
    } else {
      ASSERT_FALSE(got.has_value()) << c.start;
      EXPECT_EQ(got.error().kind, c.expected.error()) << c.start << ": " << got.error().message;
    }
  }
}

}  // namespace
}  // namespace qiv::store
