/*
 * Exercises the record and event functions against a real store in a temporary folder. Most checks
 * write through the store's own functions and read back with them, comparing the "n" members to
 * see which rows came and in what order. Where those functions cannot show or cause something, a
 * test opens `meta.db` directly or uses the store's connection, to add a trigger, plant malformed
 * text or read SQLite's statement counters. Several tests rely on starting with empty tables,
 * which the fixture gives by opening a new store for each.
 */
#include "qiv/store/records.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "qiv/store/conversations.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/test_support.hpp"
#include "qiv/store/txn_ops.hpp"
#include "qiv/store/txn_windows.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::store {
namespace {

using qiv::testing::TempDir;
using testing::RawDb;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// GoogleTest builds a new fixture object for each test, so no rows or event numbers carry over
// from one test to the next.
class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store_open(tmp_ / "root");
    // A fatal failure here keeps the test body from running, so the bodies may use `store_`
    // without checking it.
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = *opened;
  }

  // The "n" member of each listed value.
  static std::vector<int> ns(const std::expected<std::vector<Json>, StoreError>& list) {
    // ASSERT_TRUE would not compile in a function that returns a value, so the failure is recorded
    // here and the check below keeps the error case from being dereferenced. A failed listing then
    // gives an empty vector as well as the recorded failure.
    EXPECT_TRUE(list) << list.error().message;
    std::vector<int> out;
    if (list) {
      for (const auto& v : *list) out.push_back(v.at("n").get<int>());
    }
    return out;
  }

  // Declared before `store_` and so destroyed after it: the fixture lets go of the store before
  // the folder is removed.
  TempDir tmp_;
  std::shared_ptr<Store> store_;
};

TEST_F(RecordsTest, GetReturnsTheValueWithItsKeyOrder) {
  // The keys are deliberately out of alphabetical order, so a JSON type or a storage step that
  // sorts them would change the printed text below.
  const Json value = {{"zeta", 1}, {"alpha", {1, 2.5, "x"}}, {"mid", nullptr}};
  ASSERT_TRUE(store_record_put(*store_, "orch_task", "t1", "p", value));
  auto got = store_record_get(*store_, "orch_task", "t1");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(print_json(**got), R"({"zeta":1,"alpha":[1,2.5,"x"],"mid":null})");

  // No such record is a success holding an empty optional, not an error, so both layers are
  // checked. The second lookup uses an id that exists under another kind, to show that the kind is
  // part of the key.
  auto missing = store_record_get(*store_, "orch_task", "t2");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  auto other_kind = store_record_get(*store_, "orch_agent", "t1");
  ASSERT_TRUE(other_kind);
  EXPECT_FALSE(other_kind->has_value());
}

// The partial indexes on records (one kind each) must not make the kept
// listing statements compile again for every kind bound to them.
TEST_F(RecordsTest, ListingsAreNotCompiledAgainForEachCall) {
  ASSERT_TRUE(store_record_put(*store_, "rule_binding", "b1", "p", Json{{"n", 1}}));
  ASSERT_TRUE(store_record_put(*store_, "orch_task", "t1", "p", Json{{"n", 2}}));
  // The kinds alternate within each round, so the scoped statement gets a different kind at each
  // of its calls.
  for (int round = 0; round < 3; ++round) {
    EXPECT_THAT(ns(store_record_list(*store_, "rule_binding", std::string_view("p"))), ElementsAre(1));
    EXPECT_THAT(ns(store_record_list(*store_, "orch_task", std::string_view("p"))), ElementsAre(2));
    EXPECT_THAT(ns(store_record_list(*store_, "orch_task")), ElementsAre(2));
  }
  int listings = 0;
  store_->with_connection([&](Connection& conn) {
    // With a null statement SQLite returns the first prepared statement of the connection, and
    // then the one after the statement given, until null ends the walk.
    for (sqlite3_stmt* st = sqlite3_next_stmt(conn.handle(), nullptr); st != nullptr;
         st = sqlite3_next_stmt(conn.handle(), st)) {
      const std::string sql = sqlite3_sql(st);
      // The prefix leaves out the inserts and whatever else the connection has prepared.
      if (!sql.starts_with("SELECT json FROM records WHERE kind=")) continue;
      ++listings;
      // The last argument 0 reads the counter without clearing it. The first compile is not
      // counted, so a statement compiled just once reads 0.
      EXPECT_EQ(sqlite3_stmt_status(st, SQLITE_STMTSTATUS_REPREPARE, 0), 0) << sql;
    }
  });
  // Nine calls used two SQL texts, one with a scope and one without. A count above two would mean
  // that a text was compiled as a new statement instead of being used again, which the counter
  // above would not show.
  EXPECT_EQ(listings, 2);
}

// The texts of the statements the store keeps that SQLite has compiled again
// since the last look, whose counts the look then sets back to 0.
std::vector<std::string> compiled_again(Store& store) {
  std::vector<std::string> texts;
  store.with_connection([&](Connection& conn) {
    for (sqlite3_stmt* st = sqlite3_next_stmt(conn.handle(), nullptr); st != nullptr;
         st = sqlite3_next_stmt(conn.handle(), st)) {
      if (sqlite3_stmt_status(st, SQLITE_STMTSTATUS_REPREPARE, 1) > 0) texts.emplace_back(sqlite3_sql(st));
    }
  });
  return texts;
}

// A kept statement is planned once for its text, whatever is bound to it:
// SQLite would plan again at each new binding of a parameter its plan looked
// at (a kind beside the partial indexes of single kinds, a LIKE pattern), and
// so compile the kept statement again at every call.
TEST_F(RecordsTest, KeptStatementsArePlannedOnceWhateverIsBound) {
  // Three kinds with partial indexes of their own, one without. Every row
  // names the kind it was written under.
  const std::vector<std::string> kinds = {"orch_work", "orch_task", "automation_run", "note"};
  for (const auto& kind : kinds) {
    // The two rows differ in board and start, so a case that picks by "b1" counts one row where a
    // listing of the scope counts two.
    ASSERT_TRUE(store_record_put(*store_, kind, "r1", "p", Json{{"of", kind}, {"board", "b1"}, {"start", 1}}));
    ASSERT_TRUE(store_record_put(*store_, kind, "r2", "p", Json{{"of", kind}, {"board", "b2"}, {"start", 50}}));
    // The session id begins with the kind, so that the kind can serve as the searched beginning.
    // No kind in the list is the beginning of another, so each search can match only its own
    // session.
    ASSERT_TRUE(store_session_put(*store_, kind + "-s", "p",
                                  Json{{"id", kind + "-s"}, {"project", "p"}, {"title", ""}, {"turn_count", 0},
                                       {"of", kind}}));
  }
  using Rows = std::expected<std::vector<Json>, StoreError>;
  // Lets the readers that need a transaction share one signature with those that take the store.
  // It opens with "p", the scope the rows were written under.
  const auto in_txn = [&](const std::function<Rows(StoreTxn&)>& body) -> Rows {
    return store_guarded_txn(*store_, "p", body);
  };
  const std::vector<std::string> b1 = {"b1"};
  // One way of reading: `read` runs it for a given kind and `rows` is how many rows it must find,
  // the same for each kind.
  struct Case {
    const char* name;
    std::size_t rows;
    std::function<Rows(const std::string& kind)> read;
  };
  const Case cases[] = {
      {"by field values", 1,
       [&](const std::string& kind) { return store_record_find_by_field(*store_, kind, "board", b1, "start", 0); }},
      {"the listing", 2, [&](const std::string& kind) { return store_record_list(*store_, kind, std::string_view("p")); }},
      {"of the scope", 2,
       [&](const std::string& kind) {
         return in_txn([&](StoreTxn& tx) { return store_tx_record_list_scope(tx, kind); });
       }},
      {"by field", 1,
       [&](const std::string& kind) {
         return in_txn([&](StoreTxn& tx) { return store_tx_records_by_field(tx, kind, "board", "b1"); });
       }},
      {"overlapping", 1,
       [&](const std::string& kind) {
         return in_txn([&](StoreTxn& tx) {
           return store_tx_records_overlapping(tx, kind, "start", "end", 0, 10, std::nullopt, 0);
         });
       }},
      {"due", 1,
       [&](const std::string& kind) {
         return in_txn([&](StoreTxn& tx) { return store_tx_records_due(tx, kind, "board", "b1", "start", 10, 0); });
       }},
      {"a page", 1,
       [&](const std::string& kind) {
         return in_txn([&](StoreTxn& tx) { return store_tx_records_page(tx, kind, "board", b1, std::nullopt, 0); });
       }},
      {"a page newest first", 1,
       [&](const std::string& kind) {
         return in_txn([&](StoreTxn& tx) {
           return store_tx_records_page_desc(tx, kind, "start", std::nullopt, 1, std::nullopt);
         });
       }},
      {"a conversation by its beginning", 1,
       [&](const std::string& kind) -> Rows {
         // QIV_TRY returns the error from this lambda, so the lambda names its return type. The
         // optional result becomes a list of one or none to fit the other cases.
         const auto found = QIV_TRY(store_session_find_prefix(*store_, kind));
         return found ? std::vector<Json>{*found} : std::vector<Json>{};
       }},
  };
  // What setting up compiled again is no concern of the cases.
  compiled_again(*store_);
  for (const auto& c : cases) {
    // Two rounds over four kinds make eight reads a case, each with a different kind from the read
    // before. The second round also returns to kinds bound earlier, which a single pass would not
    // cover.
    for (int round = 0; round < 2; ++round) {
      for (const auto& kind : kinds) {
        const Rows rows = c.read(kind);
        ASSERT_TRUE(rows) << c.name << ": " << rows.error().message;
        ASSERT_EQ(rows->size(), c.rows) << c.name << ", " << kind;
        // A plan fixed for one kind could go wrong by giving another kind's rows in the right
        // number, so each row is checked for the kind it was written under.
        for (const auto& row : *rows) EXPECT_EQ(row.at("of"), kind) << c.name;
      }
    }
    // Checked after each case, and cleared by the same look, so a recompile is reported under the
    // case that caused it.
    EXPECT_THAT(compiled_again(*store_), IsEmpty()) << c.name;
  }
}

TEST_F(RecordsTest, PutAgainMovesTheRecordToItsNewScopeAndToTheEnd) {
  ASSERT_TRUE(store_record_put(*store_, "k", "a", "p1", Json{{"n", 1}}));
  ASSERT_TRUE(store_record_put(*store_, "k", "b", "p1", Json{{"n", 2}}));
  ASSERT_TRUE(store_record_put(*store_, "k", "c", "p2", Json{{"n", 3}}));
  // The same id under a new scope: the row with 1 is replaced, leaves p1 and takes the last place.
  // The full list is therefore 2, 3, 4 and not 4, 2, 3.
  ASSERT_TRUE(store_record_put(*store_, "k", "a", "p2", Json{{"n", 4}}));

  EXPECT_THAT(ns(store_record_list(*store_, "k")), ElementsAre(2, 3, 4));
  EXPECT_THAT(ns(store_record_list(*store_, "k", "p1")), ElementsAre(2));
  EXPECT_THAT(ns(store_record_list(*store_, "k", "p2")), ElementsAre(3, 4));
  EXPECT_THAT(ns(store_record_list(*store_, "other")), IsEmpty());
}

TEST_F(RecordsTest, PutManySharesOneTimeAndKeepsListOrder) {
  // The ids are not in alphabetical order, so a listing that broke ties by id would not pass.
  const std::vector<RecordPut> items = {
      {"k", "z", "p", Json{{"n", 1}}},
      {"k", "a", "p", Json{{"n", 2}}},
      {"k", "m", "p", Json{{"n", 3}}},
      {"k", "a", "p", Json{{"n", 4}}},  // the later item of one id wins
  };
  ASSERT_TRUE(store_record_put_many(*store_, items));
  // Value 2 is gone, and 4 stands at the end rather than in its place, because the second write of
  // "a" is a new row after "m".
  EXPECT_THAT(ns(store_record_list(*store_, "k", "p")), ElementsAre(1, 3, 4));
  // The listing returns only the JSON values, so the shared time has to be read from the table
  // itself.
  RawDb db(tmp_ / "root/meta.db");
  EXPECT_EQ(db.scalar("SELECT COUNT(DISTINCT updated_at) FROM records WHERE kind='k'"), "1");

  // An empty batch is a success that writes nothing.
  EXPECT_TRUE(store_record_put_many(*store_, {}));
}

TEST_F(RecordsTest, PutManyWritesAllOrNothing) {
  {
    // The trigger makes the second of three inserts fail inside SQLite. RAISE(ABORT) undoes only
    // the statement that hit it, so the first row goes away only if the transaction is rolled
    // back, which the empty listing shows. The block closes this connection before the store
    // writes.
    RawDb db(tmp_ / "root/meta.db");
    db.exec("CREATE TRIGGER refuse_bad BEFORE INSERT ON records WHEN NEW.id='bad' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  }
  const std::vector<RecordPut> refused = {
      {"k", "a", "p", Json{{"n", 1}}}, {"k", "bad", "p", Json{{"n", 2}}}, {"k", "c", "p", Json{{"n", 3}}}};
  auto got = store_record_put_many(*store_, refused);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "sqlite: refused");
  EXPECT_THAT(ns(store_record_list(*store_, "k")), IsEmpty());

  // Here the failure comes from encoding, as JSON has no form for NaN. The good item before it
  // must not land either.
  const std::vector<RecordPut> unwritable = {{"k", "a", "p", Json{{"n", 1}}},
                                             {"k", "b", "p", Json{{"x", std::nan("")}}}};
  auto encoded = store_record_put_many(*store_, unwritable);
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().kind, StoreErrorKind::Json);
  EXPECT_THAT(ns(store_record_list(*store_, "k")), IsEmpty());
}

TEST_F(RecordsTest, DeleteReportsWhetherARowWent) {
  ASSERT_TRUE(store_record_put(*store_, "k", "a", "p", Json{{"n", 1}}));
  // Comparing the whole result with a bool also fails on an error. A plain truth test would tell
  // only success from error, and false is a success here.
  EXPECT_EQ(store_record_delete(*store_, "k", "missing"), false);
  EXPECT_EQ(store_record_delete(*store_, "k", "a"), true);
  EXPECT_EQ(store_record_delete(*store_, "k", "a"), false);
}

TEST_F(RecordsTest, FindByFieldMatchesStringsAtOrAboveTheBound) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // Each row but r1 and r5 fails at least one condition of the first search: r2 is below the
  // bound, r3 has another phase, r4 lacks the number, r6 has a numeric phase and o1 is of another
  // kind.
  const std::vector<RecordPut> items = {
      {"run", "r1", "p", Json{{"n", 1}, {"phase", "pending"}, {"updated_ms", 100}}},
      {"run", "r2", "p", Json{{"n", 2}, {"phase", "running"}, {"updated_ms", 50}}},
      {"run", "r3", "p", Json{{"n", 3}, {"phase", "done"}, {"updated_ms", 500}}},
      {"run", "r4", "p", Json{{"n", 4}, {"phase", "running"}}},
      {"run", "r5", "q", Json{{"n", 5}, {"phase", "running"}, {"updated_ms", kMax}}},
      {"run", "r6", "p", Json{{"n", 6}, {"phase", 7}, {"updated_ms", 900}}},
      {"other", "o1", "p", Json{{"n", 7}, {"phase", "running"}, {"updated_ms", 900}}},
  };
  ASSERT_TRUE(store_record_put_many(*store_, items));
  // The "7" is there for r6, whose phase is the number 7: it must not match the string.
  const std::vector<std::string> active = {"pending", "running", "7"};
  EXPECT_THAT(ns(store_record_find_by_field(*store_, "run", "phase", active, "updated_ms", 60)), ElementsAre(1, 5));
  // Lowering the bound to 0 lets r2 in with its 50. r4 stays out, because a missing number is not
  // read as 0. The batch shares one time, so the order comes from the ids.
  EXPECT_THAT(ns(store_record_find_by_field(*store_, "run", "phase", active, "updated_ms", 0)), ElementsAre(1, 2, 5));
  EXPECT_THAT(ns(store_record_find_by_field(*store_, "run", "phase", {}, "updated_ms", 0)), IsEmpty());
  // A bound past the largest stored number acts as that number.
  EXPECT_THAT(ns(store_record_find_by_field(*store_, "run", "phase", active, "updated_ms",
                                            std::numeric_limits<std::uint64_t>::max())),
              ElementsAre(5));
}

TEST_F(RecordsTest, EventStreamsNumberAcrossStreams) {
  // The two streams draw on one counter, so A holds 1 and 3 while B holds 2.
  EXPECT_EQ(store_event_append(*store_, "A", Json{{"e", 1}}), 1);
  EXPECT_EQ(store_event_append(*store_, "B", Json{{"e", 2}}), 2);
  EXPECT_EQ(store_event_append(*store_, "A", Json{{"e", 3}}), 3);
  EXPECT_EQ(store_event_max_seq(*store_, "A"), 3);
  EXPECT_EQ(store_event_max_seq(*store_, "none"), 0);

  // Event 1 is left out because `after` is exclusive, and event 2 because it belongs to B, which
  // leaves only 3.
  auto after = store_events_after(*store_, "A", 1, 10);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].seq, 3);
  EXPECT_EQ((*after)[0].value, (Json{{"e", 3}}));
  auto all = store_events_after(*store_, "A", 0, 10);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  auto none = store_events_after(*store_, "A", 0, 0);
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());
}

TEST_F(RecordsTest, ListingsDecodeEveryRowOrFailWhole) {
  // `stored` is the raw text put in the JSON column, and `reads` tells whether it must decode.
  // Those that do all give n as 2.
  struct Case {
    const char* stored;
    bool reads;
  };
  const Case cases[] = {
      {R"({"n":2}  )", true},
      {"{\"n\":2}\n\r\n", true},
      {R"({"n":1,"n":2})", true},  // a repeated key keeps its later value
      {R"({"n":2} trailing)", false},
      {R"({"n":2}{"n":3})", false},
      {R"({"n":)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    {
      RawDb db(tmp_ / "root/meta.db");
      // Each case starts again from one good record and one good event. The good record has time
      // '1' and the tested one '2', so it lists first and is already decoded when the tested text
      // fails.
      db.exec("DELETE FROM records; DELETE FROM events;");
      db.exec("INSERT INTO records VALUES('k', 'a', 'p', '1', '{\"n\":1}')");
      db.exec("INSERT INTO events(stream, at, json) VALUES('s', 't', '{\"n\":1}')");
    }
    // The tested text goes in by SQL because the store's own writers take a Json value and could
    // not produce malformed text. Binding it spares escaping its quotes and line breaks.
    ASSERT_TRUE(store_guarded_txn(*store_, "", [&](StoreTxn& tx) -> std::expected<void, StoreError> {
      auto st = QIV_TRY(tx.connection().prepare("INSERT INTO records VALUES('k', 'b', 'p', '2', ?1)"));
      st.bind(1, c.stored);
      QIV_TRY(st.run());
      auto ev = QIV_TRY(tx.connection().prepare("INSERT INTO events(stream, at, json) VALUES('s', 't', ?1)"));
      ev.bind(1, c.stored);
      return ev.run();
    }));
    auto list = store_record_list(*store_, "k");
    auto one = store_record_get(*store_, "k", "b");
    auto events = store_events_after(*store_, "s", 0, 10);
    if (c.reads) {
      // The repeated-key case also expects 2 here, its later value.
      EXPECT_THAT(ns(list), ElementsAre(1, 2)) << c.stored;
      ASSERT_TRUE(one && *one) << c.stored;
      EXPECT_EQ(**one, (Json{{"n", 2}}));
      ASSERT_TRUE(events) << c.stored;
      EXPECT_EQ(events->size(), 2u);
    } else {
      // The good first row must not come back as a partial list, and the same holds for the events
      // below. The single read fails too, which keeps a damaged record apart from a missing one.
      ASSERT_FALSE(list) << c.stored;
      EXPECT_EQ(list.error().kind, StoreErrorKind::Json);
      EXPECT_TRUE(list.error().message.starts_with("json: ")) << list.error().message;
      ASSERT_FALSE(one) << c.stored;
      EXPECT_EQ(one.error().kind, StoreErrorKind::Json);
      ASSERT_FALSE(events) << c.stored;
      EXPECT_EQ(events.error().kind, StoreErrorKind::Json);
    }
  }
}

TEST_F(RecordsTest, ValueThatCannotBeWrittenLeavesNothing) {
  // Infinity and NaN have no JSON form, so both writers must refuse them with a Json error instead
  // of storing a substitute.
  auto put = store_record_put(*store_, "k", "a", "p", Json{{"x", std::numeric_limits<double>::infinity()}});
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind, StoreErrorKind::Json);
  auto appended = store_event_append(*store_, "s", Json::array({std::nan("")}));
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().kind, StoreErrorKind::Json);
  RawDb db(tmp_ / "root/meta.db");
  // Adding both counts in one query shows that neither the refused record nor the refused event
  // left a row.
  EXPECT_EQ(db.scalar("SELECT (SELECT COUNT(*) FROM records) + (SELECT COUNT(*) FROM events)"), "0");
}

}  // namespace
}  // namespace qiv::store
