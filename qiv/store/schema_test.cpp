/*
 * Checks the SQLite schema the store builds: the triggers guarding immutable and watched records,
 * the epochs they count, what an opening repairs or refuses, and the indexes ordered by time.
 * Statements under test mostly go through the store's own connection, by store_exec or the record
 * calls, while RawDb looks at the same file over a connection of its own. Tests that need a
 * damaged or older database change the file with RawDb and then open the store again. Expected
 * rows are written as RawDb prints them, with columns joined by "|".
 */
#include "qiv/store/schema.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qiv/core/timestamp.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/json_text.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/test_support.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::store {
namespace {

namespace fs = std::filesystem;
using qiv::testing::TempDir;
using testing::RawDb;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The largest signed 64-bit integer, 2^63-1, kept as text because RawDb hands its rows back as
// text.
constexpr const char* kMaxEpoch = "9223372036854775807";

// Runs SQL on the store's own connection in a guarded transaction; returns
// the error text, "" on success.
std::string store_exec(Store& store, const std::string& sql) {
  // The callback returns exec's own result, so a message raised by a trigger comes back as the
  // transaction's error and can be compared word for word.
  auto done = store_guarded_txn(store, "", [&](StoreTxn& tx) { return tx.connection().exec(sql); });
  return done ? "" : done.error().message;
}

// Gives one text for the whole schema, so that two states of a database compare with a single
// equality. The ordering keeps a trigger that was dropped and made again from showing as a
// difference.
std::string dump_schema(const fs::path& db_file) {
  RawDb db(db_file);
  std::string out;
  for (const auto& row : db.rows("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name")) {
    out += row + "\n";
  }
  // sqlite_master holds definitions but no table contents, so the version rows are added here;
  // without them a deleted or altered version would go unnoticed.
  for (const auto& row : db.rows("SELECT 'immutable', version FROM immutable_schema UNION ALL "
                                 "SELECT 'watched', version FROM watched_record_schema")) {
    out += row + "\n";
  }
  return out;
}

class GuardedTablesTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void open() {
    auto opened = store_open(root());
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = *opened;
  }
  fs::path root() const { return tmp_ / "root"; }
  fs::path db_file() const { return tmp_ / "root/meta.db"; }

  // Uses its own connection, so it sees only what was committed. The result reads
  // "value|exhausted", such as "4|0", or is "" when the scope has no epoch row.
  std::string watched_epoch(const std::string& scope) {
    RawDb db(db_file());
    auto rows = db.rows("SELECT value, exhausted FROM watched_record_epochs WHERE scope='" + scope + "'");
    return rows.empty() ? "" : rows.front();
  }

  // Members are destroyed in reverse order, so the fixture lets go of the store before the
  // directory under it is removed.
  TempDir tmp_;
  std::shared_ptr<Store> store_;
};

// The steps build on each other. The first two inserts bring P to 2, the refused statements leave
// it there, and R is created at 0 and taken to 1 by the last insert. SQLite triggers fire per row,
// so the updates and deletes must follow the inserts: on an empty table they would touch nothing
// and succeed.
TEST_F(GuardedTablesTest, ImmutableRecordsAreWrittenOnceAndCountedPerScope) {
  struct Step {
    const char* sql;
    const char* error;
  };
  const Step steps[] = {
      {"INSERT INTO immutable_records VALUES('k', '1', 'P', x'00')", ""},
      {"INSERT INTO immutable_records VALUES('k', '2', 'P', x'00')", ""},
      {"INSERT INTO immutable_records VALUES('k', '1', 'Q', x'01')", "sqlite: immutable record"},
      {"INSERT OR REPLACE INTO immutable_records VALUES('k', '1', 'P', x'01')", "sqlite: immutable record"},
      {"UPDATE immutable_records SET bytes=x'02'", "sqlite: immutable record"},
      {"DELETE FROM immutable_records", "sqlite: immutable record"},
      {"DELETE FROM immutable_epochs", "sqlite: immutable epoch"},
      {"UPDATE immutable_epochs SET epoch=epoch+2", "sqlite: invalid immutable epoch"},
      {"UPDATE immutable_epochs SET epoch=epoch-1", "sqlite: invalid immutable epoch"},
      {"UPDATE immutable_epochs SET scope='Z', epoch=epoch+1", "sqlite: invalid immutable epoch"},
      {"INSERT INTO immutable_epochs VALUES('R', 5)", "sqlite: invalid immutable epoch"},
      {"INSERT INTO immutable_epochs VALUES('P', 0)", "sqlite: invalid immutable epoch"},
      {"INSERT INTO immutable_epochs VALUES('R', 0)", ""},
      {"INSERT INTO immutable_records VALUES('j', '1', 'R', x'')", ""},
  };
  for (const auto& s : steps) EXPECT_EQ(store_exec(*store_, s.sql), s.error) << s.sql;
  RawDb db(db_file());
  EXPECT_THAT(db.rows("SELECT scope, epoch FROM immutable_epochs ORDER BY scope"), ElementsAre("P|2", "R|1"));
  EXPECT_THAT(db.rows("SELECT kind, id, scope, hex(bytes) FROM immutable_records ORDER BY kind, id"),
              ElementsAre("j|1|R|", "k|1|P|00", "k|2|P|00"));
}

// At the largest value the epoch refuses further inserts instead of wrapping, so the record count
// stays at 1.
TEST_F(GuardedTablesTest, ImmutableEpochStopsAtTheLargestValueAndLostTriggersAreRepaired) {
  ASSERT_EQ(store_exec(*store_, "INSERT INTO immutable_records VALUES('k', '1', 'P', x'00')"), "");
  store_.reset();
  {
    RawDb db(db_file());
    // The trigger allows steps of one only, so it has to go before the epoch can be set straight
    // to its end. It is not put back here: the refused epoch+5 below shows that the opening did
    // so.
    db.exec("DROP TRIGGER immutable_epochs_monotonic;"
            "UPDATE immutable_epochs SET epoch=9223372036854775807 WHERE scope='P';");
  }
  open();
  EXPECT_EQ(store_exec(*store_, "INSERT INTO immutable_records VALUES('k', '2', 'P', x'00')"),
            "sqlite: immutable epoch exhausted");
  EXPECT_EQ(store_exec(*store_, "UPDATE immutable_epochs SET epoch=epoch+5"), "sqlite: invalid immutable epoch");
  RawDb db(db_file());
  EXPECT_THAT(db.rows("SELECT epoch FROM immutable_epochs"), ElementsAre(kMaxEpoch));
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM immutable_records"), "1");
}

// Each step starts from the epoch the last one left. Only records of kind orch_task in scope P
// count: a put of orch_agent or into Q leaves the 4 alone, while moving a row out of P or into it
// adds one.
TEST_F(GuardedTablesTest, WatchedEpochAdvancesOncePerTriggerThatFires) {
  ASSERT_EQ(store_exec(*store_, "INSERT INTO watched_record_epochs VALUES('P', 0, 0);"
                                "INSERT INTO watched_record_kinds VALUES('P', 'orch_task');"),
            "");
  EXPECT_EQ(watched_epoch("P"), "1|0");  // registering a kind advances it too

  // run answers true when the call did what its step expects. The fallbacks turn an error into a
  // failure: the delete uses value_or(false), while the delete of a missing row expects false and
  // so falls back to true before negating.
  struct Step {
    const char* what;
    std::function<bool()> run;
    const char* epoch;
  };
  Store& s = *store_;
  const Step steps[] = {
      {"first put", [&] { return store_record_put(s, "orch_task", "t1", "P", Json{{"n", 1}}).has_value(); }, "2|0"},
      // Replacing: once for the old row's scope, once for the new row's.
      {"second put", [&] { return store_record_put(s, "orch_task", "t1", "P", Json{{"n", 2}}).has_value(); }, "4|0"},
      {"other kind", [&] { return store_record_put(s, "orch_agent", "a1", "P", Json{}).has_value(); }, "4|0"},
      {"other scope", [&] { return store_record_put(s, "orch_task", "t2", "Q", Json{}).has_value(); }, "4|0"},
      {"delete", [&] { return store_record_delete(s, "orch_task", "t1").value_or(false); }, "5|0"},
      {"delete missing", [&] { return !store_record_delete(s, "orch_task", "t1").value_or(true); }, "5|0"},
      {"put t3", [&] { return store_record_put(s, "orch_task", "t3", "P", Json{}).has_value(); }, "6|0"},
      {"move t3 away", [&] { return store_exec(s, "UPDATE records SET scope='Q' WHERE id='t3'").empty(); }, "7|0"},
      {"move t2 in", [&] { return store_exec(s, "UPDATE records SET scope='P' WHERE id='t2'").empty(); }, "8|0"},
  };
  for (const auto& step : steps) {
    EXPECT_TRUE(step.run()) << step.what;
    EXPECT_EQ(watched_epoch("P"), step.epoch) << step.what;
  }
}

// SQLite fires delete triggers for a row that REPLACE removes only when recursive_triggers is on.
// The epoch counts rely on its being off for the store, where a replacement adds two, from 2 to 4.
TEST_F(GuardedTablesTest, RecursiveTriggersStayOffOnTheStoresConnection) {
  ASSERT_EQ(store_exec(*store_, "INSERT INTO watched_record_epochs VALUES('P', 0, 0);"
                                "INSERT INTO watched_record_kinds VALUES('P', 'k');"),
            "");
  ASSERT_TRUE(store_record_put(*store_, "k", "a", "P", Json{}));
  ASSERT_EQ(watched_epoch("P"), "2|0");
  ASSERT_TRUE(store_record_put(*store_, "k", "a", "P", Json{}));
  EXPECT_EQ(watched_epoch("P"), "4|0");

  // With recursive triggers on (a build default SQLite allows), the same
  // replacement also fires the delete trigger and counts three.
  RawDb raw(db_file());
  raw.exec("PRAGMA recursive_triggers=ON");
  raw.exec("INSERT OR REPLACE INTO records VALUES('k', 'a', 'P', 't', '{}')");
  EXPECT_EQ(watched_epoch("P"), "7|0");
}

// Order matters here: a kind needs its scope's epoch row first, and updates and deletes need a row
// to fire on. Three accepted statements lead to the final "2|0": the row is created at 0, one step
// makes it 1, and registering the kind makes it 2.
TEST_F(GuardedTablesTest, WatchedRulesRefuseWhatBreaksThem) {
  struct Step {
    const char* sql;
    const char* error;
  };
  const Step steps[] = {
      {"INSERT INTO watched_record_kinds VALUES('P', 'k')", "sqlite: missing watched epoch"},
      {"INSERT INTO watched_record_epochs VALUES('P', 1, 0)", "sqlite: invalid watched epoch"},
      {"INSERT INTO watched_record_epochs VALUES('P', 0, 1)", "sqlite: invalid watched epoch"},
      {"INSERT INTO watched_record_epochs VALUES('P', 0, 0)", ""},
      {"INSERT OR REPLACE INTO watched_record_epochs VALUES('P', 0, 0)", "sqlite: invalid watched epoch"},
      {"UPDATE watched_record_epochs SET value=value+2", "sqlite: invalid watched epoch"},
      {"UPDATE watched_record_epochs SET value=value+1, exhausted=1", "sqlite: invalid watched epoch"},
      {"UPDATE watched_record_epochs SET value=value+1", ""},
      {"DELETE FROM watched_record_epochs", "sqlite: watched epoch"},
      {"INSERT INTO watched_record_kinds VALUES('P', 'k')", ""},
      {"INSERT INTO watched_record_kinds VALUES('P', 'k')", "sqlite: watched kind"},
      {"UPDATE watched_record_kinds SET kind='j'", "sqlite: watched kind"},
      {"DELETE FROM watched_record_kinds", "sqlite: watched kind"},
      {"INSERT INTO watched_record_schema VALUES(1, 1)", "sqlite: watched schema"},
      {"UPDATE watched_record_schema SET version=1", "sqlite: watched schema"},
      {"DELETE FROM watched_record_schema", "sqlite: watched schema"},
  };
  for (const auto& s : steps) EXPECT_EQ(store_exec(*store_, s.sql), s.error) << s.sql;
  EXPECT_EQ(watched_epoch("P"), "2|0");
}

// Unlike an immutable epoch, a watched one does not block changes at its end: puts and deletes
// still succeed while it stays at the largest value with exhausted set to 1.
TEST_F(GuardedTablesTest, WatchedEpochIsMarkedExhaustedAtTheLargestValue) {
  ASSERT_EQ(store_exec(*store_, "INSERT INTO watched_record_epochs VALUES('P', 0, 0);"
                                "INSERT INTO watched_record_kinds VALUES('P', 'k');"),
            "");
  store_.reset();
  {
    // Put the epoch near its end behind the triggers' back, then restore
    // the trigger exactly as it was.
    RawDb db(db_file());
    // The text is saved and later run again unchanged, since an opening refuses a database that
    // lacks a watched trigger instead of repairing it.
    const std::string monotonic = db.scalar("SELECT sql FROM sqlite_master WHERE name='watched_epoch_monotonic'");
    ASSERT_FALSE(monotonic.empty());
    // This is two below the largest value. The first put takes one step, and the replacement then
    // asks for two with only one left.
    db.exec("DROP TRIGGER watched_epoch_monotonic;"
            "UPDATE watched_record_epochs SET value=9223372036854775805 WHERE scope='P';");
    db.exec(monotonic);
  }
  open();
  ASSERT_TRUE(store_record_put(*store_, "k", "a", "P", Json{}));
  EXPECT_EQ(watched_epoch("P"), "9223372036854775806|0");
  ASSERT_TRUE(store_record_put(*store_, "k", "a", "P", Json{}));
  EXPECT_EQ(watched_epoch("P"), std::string(kMaxEpoch) + "|1");
  ASSERT_TRUE(store_record_delete(*store_, "k", "a"));
  EXPECT_EQ(watched_epoch("P"), std::string(kMaxEpoch) + "|1");
}

// Missing immutable triggers are put back, and so is the watched schema while no epoch row exists.
// With its version row present, a missing watched trigger is refused, because changes made without
// it would not have been counted. Epoch rows without a version row count as an incomplete schema.
TEST(GuardedTablesOpening, ChecksVersionsAndTriggersAtEveryOpening) {
  struct Case {
    const char* damage;
    const char* error;  // "" when the opening succeeds and restores the schema
  };
  const Case cases[] = {
      {"", ""},
      {"DROP TRIGGER immutable_records_epoch; DROP TRIGGER immutable_epochs_no_delete;", ""},
      {"DROP TRIGGER watched_schema_no_delete; DELETE FROM watched_record_schema;", ""},
      {"DROP TRIGGER watched_kind_advance;", "io: watched record schema is unavailable"},
      {"DROP TRIGGER watched_record_after_delete;", "io: watched record schema is unavailable"},
      {"UPDATE immutable_schema SET version=2;", "io: unsupported immutable record schema"},
      {"DROP TRIGGER watched_schema_no_update; UPDATE watched_record_schema SET version=2;",
       "io: unsupported watched record schema"},
      {"DROP TRIGGER watched_schema_no_delete; DELETE FROM watched_record_schema;"
       "INSERT INTO watched_record_epochs VALUES('P', 0, 0);",
       "io: incomplete watched record schema"},
  };
  // Taken from the first case before its damage, then used as the yardstick for each opening that
  // succeeds.
  std::string fresh;
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path root = tmp / "root";
    ASSERT_TRUE(store_open(root)) << c.damage;
    if (fresh.empty()) fresh = dump_schema(root / "meta.db");
    {
      RawDb db(root / "meta.db");
      db.exec(c.damage);
    }
    const std::string damaged = dump_schema(root / "meta.db");
    auto reopened = store_open(root);
    if (*c.error == '\0') {
      ASSERT_TRUE(reopened) << c.damage << ": " << reopened.error().message;
      EXPECT_EQ(dump_schema(root / "meta.db"), fresh) << c.damage;
    } else {
      ASSERT_FALSE(reopened) << c.damage;
      EXPECT_EQ(reopened.error().kind, StoreErrorKind::InvalidData);
      EXPECT_TRUE(is_io(reopened.error().kind));
      EXPECT_EQ(reopened.error().message, c.error);
      // A refused opening must leave the file alone, so the schema still matches the dump made
      // after the damage.
      EXPECT_EQ(dump_schema(root / "meta.db"), damaged) << c.damage;
    }
  }
}

// The order term names each time text's instant as the program's own reader
// does, in SQLite alone; a text that names none is NULL.
TEST(TimeOrder, NamesTheInstantOfEveryTimeText) {
  TempDir tmp;
  RawDb db(tmp / "plain.db");
  // The first two rows pin the term to numbers written by hand: 1.5 seconds after 1970 began is
  // 1500000000 nanoseconds. Rows with offsets test the shift to UTC: 06:06:07.25+01:00 is
  // 05:06:07.25Z, and 23:36:07-05:30 is 05:06:07Z on the next day.
  const struct {
    const char* text;
    const char* want;  // "" for the instant parse_rfc3339 reads
  } cases[] = {
      {"1970-01-01T00:00:00Z", "0"},
      {"1970-01-01T00:00:01.5Z", "1500000000"},
      {"2025-03-04T05:06:07Z", ""},
      {"2025-03-04T05:06:07.5Z", ""},
      {"2025-03-04T05:06:07.55Z", ""},
      {"2025-03-04T05:06:07.000000001Z", ""},
      {"2025-03-04T05:06:07.999999999Z", ""},
      // SQLite's own reading rounds this to the next second.
      {"2025-03-04T05:06:07.9996Z", ""},
      {"2025-03-04T06:06:07.25+01:00", ""},
      {"2025-03-03T23:36:07-05:30", ""},
      // The reader's own leniencies: a lower-case "t" or "z", any one byte
      // between the date and the time, and a leap second.
      {"2025-03-04t05:06:07Z", ""},
      {"2025-03-04T05:06:07.5z", ""},
      {"2025-03-04 05:06:07+01:00", ""},
      {"2016-12-31T23:59:60Z", ""},
      {"2016-12-31t23:59:60.5z", ""},
      {"2016-12-31T18:59:60-05:00", ""},
      {"", "NULL"},
      {"yesterday", "NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string want = c.want;
    if (want.empty()) {
      auto read = parse_rfc3339(c.text);
      ASSERT_TRUE(read) << read.error();
      want = std::to_string(read->unix_nanos());
    }
    EXPECT_THAT(db.rows("SELECT " + time_order_sql("'" + std::string(c.text) + "'")), ElementsAre(want));
  }
}

// Every index over a time serves its newest-first read with a limit without
// a sort, in a new database and in one made when the index was over the
// text: that one is made again at the next opening, and any SQLite reader
// still writes the rows.
TEST(TimeOrder, IndexesServeTheOrderOverTheInstantOldDatabasesToo) {
  const struct {
    const char* index;
    const char* query;  // the read, ordered by the term in place of {}
    const char* old_definition;
  } cases[] = {
      {"sessions_by_project", "SELECT json FROM sessions WHERE project_id='p' ORDER BY {} DESC, rowid DESC LIMIT 1",
       "CREATE INDEX sessions_by_project ON sessions(project_id, updated_at)"},
      {"records_by_scope", "SELECT json FROM records WHERE kind='k' AND scope='s' ORDER BY {}, rowid",
       "CREATE INDEX records_by_scope ON records(kind, scope, updated_at)"},
      {"artifacts_by_time", "SELECT json FROM artifacts WHERE project_id='p' ORDER BY {} DESC LIMIT 5",
       "CREATE INDEX artifacts_by_time ON artifacts(project_id, created_at)"},
      {"invocations_by_time", "SELECT json FROM invocations WHERE project_id='p' ORDER BY {} DESC LIMIT 5",
       "CREATE INDEX invocations_by_time ON invocations(project_id, created_at)"},
      {"cards_by_time", "SELECT json FROM evidence_cards WHERE project_id='p' ORDER BY {} ASC",
       "CREATE INDEX cards_by_time ON evidence_cards(project_id, created_at)"},
      {"cards_by_digest",
       "SELECT json FROM evidence_cards WHERE project_id='p' AND call_digest='d' ORDER BY {} DESC LIMIT 1",
       "CREATE INDEX cards_by_digest ON evidence_cards(project_id, call_digest, created_at)"},
  };
  // The term as a store made it before it read a lower-case "t" or "z" and
  // a leap second.
  const auto former_term = [](const std::string& c) {
    // Length of the zone that ends the text: one character for "Z", otherwise six for an offset
    // such as "+01:00".
    const std::string zone = "CASE WHEN substr(" + c + ",-1)='Z' THEN 1 ELSE 6 END";
    // Seconds and fraction are worked out apart and added as nanoseconds. For
    // "2025-03-04T05:06:07.5Z", strftime gets the first 19 characters and the zone; the fraction
    // is 22-20-1 = 1 character from position 21, "5", padded to "500000000".
    return "(CAST(strftime('%s',substr(" + c + ",1,19)||substr(" + c + ",-" + zone + ")) AS INTEGER)*1000000000+" +
           "CASE WHEN substr(" + c + ",20,1)='.' THEN CAST(substr(substr(" + c + ",21,length(" + c + ")-20-" + zone +
           ")||'000000000',1,9) AS INTEGER) ELSE 0 END)";
  };
  const auto column_of = [](std::string_view definition) {
    return definition.find("created_at") != std::string_view::npos ? std::string("created_at")
                                                                      : std::string("updated_at");
  };
  enum class Made { now, over_the_text, over_the_former_term };
  TempDir tmp;
  const fs::path root = tmp / "root";
  // The rounds share one root, so the later ones remake the sessions index over rows that earlier
  // rounds inserted.
  for (Made made : {Made::now, Made::over_the_text, Made::over_the_former_term}) {
    const bool old = made != Made::now;
    ASSERT_TRUE(store_open(root));
    if (old) {
      RawDb db(root / "meta.db");
      for (const auto& c : cases) {
        std::string definition = c.old_definition;
        if (made == Made::over_the_former_term) {
          const std::string column = column_of(definition);
          definition.replace(definition.rfind(column), column.size(), former_term(column));
        }
        db.exec(std::string("DROP INDEX ") + c.index + "; " + definition);
      }
    }
    ASSERT_TRUE(store_open(root));
    RawDb db(root / "meta.db");
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.index) + (old ? " (made again)" : ""));
      std::string query = c.query;
      const auto at = query.find("{}");
      const std::string column = column_of(c.old_definition);
      // SQLite uses an index over an expression for ordering only when the query holds the same
      // expression, so the query gets the term in use now.
      query.replace(at, 2, time_order_sql(column));
      const auto plan = db.rows("EXPLAIN QUERY PLAN " + query);
      EXPECT_THAT(plan, ::testing::Contains(::testing::HasSubstr(std::string("USING INDEX ") + c.index)))
          << ::testing::PrintToString(plan);
      // This is the decisive check. An index over the old text could still serve the equality
      // terms and pass the check above, but the order would then need a sort, which the plan
      // reports as a temporary B-tree.
      EXPECT_THAT(plan, ::testing::Not(::testing::Contains(::testing::HasSubstr("TEMP B-TREE"))))
          << ::testing::PrintToString(plan);
    }
    // Goes in over the raw connection, so computing the index entry depends on nothing the store's
    // connection sets up. The round's number keeps the ids apart: raw0, raw1, raw2.
    db.exec("INSERT INTO sessions(id, project_id, updated_at, json) VALUES('raw" +
            std::to_string(static_cast<int>(made)) + "', 'p', '2025-03-04T05:06:07.5Z', '{}')");
  }
}

}  // namespace
}  // namespace qiv::store
