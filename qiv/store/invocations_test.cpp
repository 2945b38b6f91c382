/*
 * Runs the invocation functions against a real database file in a temporary folder and checks them
 * from two sides: through the store's own reads, and through raw SQL on the same file, which shows
 * columns and stored text as they are. Raw SQL also plants rows, such as a reordered JSON text or
 * one that does not decode. Calls come from one builder that leaves them running, and tests change
 * copies to play later steps or stale readers. Several case tables run in order against the same
 * rows, so a case can depend on the ones before it.
 */
#include "qiv/store/invocations.hpp"

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/limits.hpp"
#include "qiv/store/txn_ops.hpp"
#include "qiv/store/test_support.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::store {
namespace {

using qiv::testing::TempDir;
using testing::RawDb;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Passed as the recovery message below and expected back unchanged as the call's error.
constexpr const char* kInterrupted = "interrupted: the process stopped before this call finished";

// Builds a running call. Only `second` varies in its creation time, so it alone decides a call's
// place in a list; two calls built with the same arguments are equal, which the transition tests
// use to name the stored state again.
Invocation call(const std::string& id, unsigned second = 0, std::optional<std::string> work = std::nullopt,
                std::vector<std::string> produced = {}) {
  Invocation c;
  c.id = id;
  c.action = "files.read";
  c.input = Json{{"path", "a.txt"}};
  c.status = InvocationStatus::running;
  c.created_at = Timestamp::from_civil(2025, 3, 4, 5, 6, second);
  c.work = std::move(work);
  c.produced = std::move(produced);
  return c;
}

// Reduces a listing to its ids, in order. A failed listing gives an empty vector but is also
// reported here, so an error cannot pass for a list that is rightly empty. The check is not a
// fatal one because those need a function that returns void.
std::vector<std::string> ids(const std::expected<std::vector<Invocation>, StoreError>& list) {
  EXPECT_TRUE(list) << list.error().message;
  std::vector<std::string> out;
  if (list) {
    for (const auto& c : *list) out.push_back(c.id);
  }
  return out;
}

// Gives each test its own folder and a newly opened store, so a query without a WHERE sees just
// the rows that test wrote.
class InvocationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store_open(tmp_ / "root");
    // A fatal failure here keeps the test body from running, so the bodies use `store_` without a
    // null check.
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = *opened;
  }

  // Opens the store's database file directly, past the store's encoding and decoding. Ids are
  // spliced into the SQL as they are, so test ids must not contain a single quote.
  RawDb raw() { return RawDb(tmp_ / "root/meta.db"); }

  std::string row(const std::string& id) {
    return raw().rows("SELECT action, status, output_len, json FROM invocations WHERE id='" + id + "'").at(0);
  }

  // Declared before `store_` and so destroyed after it: the fixture lets go of the store before
  // the folder goes away.
  TempDir tmp_;
  std::shared_ptr<Store> store_;
};

TEST_F(InvocationsTest, RowsMirrorTheCall) {
  struct Case {
    std::string id;
    InvocationStatus status;
    Json output;
    std::string status_column;
    std::string output_len;
  };
  // Lengths count bytes of compact JSON, quotes and brackets included: "ab" is 2+2=4, {"k":[1,2]}
  // is 11, [] is 2. The last output is one character of two UTF-8 bytes, so it gives 4 where
  // counting characters would give 3.
  const std::vector<Case> cases = {
      {"null", InvocationStatus::running, nullptr, "running", "4"},
      {"two letters", InvocationStatus::ok, "ab", "ok", "4"},
      {"object", InvocationStatus::failed, Json{{"k", {1, 2}}}, "failed", "11"},
      {"pending", InvocationStatus::pending_approval, Json::array(), "pending_approval", "2"},
      {"text", InvocationStatus::denied, "\xC3\xA9", "denied", "4"},
  };
  for (const auto& c : cases) {
    Invocation v = call(c.id);
    v.status = c.status;
    v.output = c.output;
    ASSERT_TRUE(store_invocation_insert(*store_, "p1", v)) << c.id;
    EXPECT_EQ(raw().scalar("SELECT status || ' ' || output_len FROM invocations WHERE id='" + c.id + "'"),
              c.status_column + " " + c.output_len);
    // Two layers to check: the outer one says the read worked, the inner one that a call was
    // found.
    auto back = store_invocation_get(*store_, "p1", c.id);
    ASSERT_TRUE(back && *back) << c.id;
    EXPECT_TRUE(rec::equal(**back, v)) << c.id;
  }
  // A time on a whole second is written without a fraction.
  EXPECT_EQ(raw().scalar("SELECT created_at FROM invocations WHERE id='null'"), "2025-03-04T05:06:00Z");
  // The id exists in p1 only; asking under p2 is a successful read that finds nothing, not an
  // error.
  EXPECT_FALSE(store_invocation_get(*store_, "p2", "null")->has_value());
}

TEST_F(InvocationsTest, InsertRefusesASecondRowWhilePutReplaces) {
  ASSERT_TRUE(store_invocation_insert(*store_, "p1", call("c1")));
  // Same id with another action, so the action column tells which of the two writes the row holds.
  Invocation changed = call("c1");
  changed.action = "files.write";
  auto again = store_invocation_insert(*store_, "p1", changed);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, StoreErrorKind::Sqlite);
  EXPECT_EQ(raw().scalar("SELECT action FROM invocations"), "files.read");

  ASSERT_TRUE(store_invocation_put(*store_, "p1", changed));
  EXPECT_EQ(raw().scalar("SELECT action FROM invocations"), "files.write");
  // Written after the two action queries, which have no WHERE and rely on a single row.
  ASSERT_TRUE(store_invocation_insert(*store_, "p2", call("c1"))) << "the same id in another project";

  auto exists = store_->with_connection([](Connection& conn) {
    // The id comes before the project here, the reverse of the other functions; both are strings,
    // so the compiler would not notice a swap.
    return std::vector<bool>{*store_invocation_exists(conn, "c1", "p1"), *store_invocation_exists(conn, "c1", "p3"),
                             *store_invocation_exists(conn, "c2", "p1")};
  });
  EXPECT_THAT(exists, ElementsAre(true, false, false));
}

TEST_F(InvocationsTest, ListsByProjectAndByWork) {
  // Rows go in out of time order, so a listing in insertion order would fail. The p2 call has the
  // earliest time and a matching `work`, and would come first in a query that forgot the project.
  ASSERT_TRUE(store_invocation_put(*store_, "p1", call("late", 5, "session:s1/1", {"art-1"})));
  ASSERT_TRUE(store_invocation_put(*store_, "p1", call("early", 1, "session:s1/0", {"art-0"})));
  ASSERT_TRUE(store_invocation_put(*store_, "p1", call("no-products", 2, "session:s1/0")));
  ASSERT_TRUE(store_invocation_put(*store_, "p1", call("no-work", 3, std::nullopt, {"art-2"})));
  ASSERT_TRUE(store_invocation_put(*store_, "p1", call("pct", 4, "session:s%/0", {"art-3"})));
  ASSERT_TRUE(store_invocation_put(*store_, "p2", call("elsewhere", 0, "session:s1/0", {"art-9"})));

  EXPECT_THAT(ids(store_invocation_list(*store_, "p1")), ElementsAre("early", "no-products", "no-work", "pct", "late"));
  EXPECT_THAT(ids(store_invocations_by_json_field(*store_, "p1", "session:s1/0")), ElementsAre("early", "no-products"));
  // A mere prefix of a stored `work` finds nothing, as this lookup wants the whole value.
  EXPECT_THAT(ids(store_invocations_by_json_field(*store_, "p1", "session:s1")), IsEmpty());

  struct Case {
    std::string prefix;
    std::uint64_t limit;
    std::vector<std::string> want;
  };
  // With limit 1 the newest match, `late`, must come back, so sorting has to happen before the
  // cut. As a LIKE pattern, `session:s_` would match the s1 calls too; taken literally it matches
  // none. UINT64_MAX does not fit SQLite's signed 64-bit integers and must still return both
  // matches.
  const std::vector<Case> cases = {
      {"session:s1/", 10, {"late", "early"}},
      {"session:s1/", 1, {"late"}},
      {"", 10, {"late", "pct", "early"}},  // calls without work never match
      {"session:s%", 10, {"pct"}},           // `%` stands for itself
      {"session:s_", 10, {}},
      {"session:s1/", 0, {}},
      {"session:s1/", UINT64_MAX, {"late", "early"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(store_invocations_with_products(*store_, "p1", c.prefix, c.limit)), c.want)
        << "prefix " << c.prefix << " limit " << c.limit;
  }
}

TEST_F(InvocationsTest, FindByPrefixTakesTheProjectsOldestMatch) {
  ASSERT_TRUE(store_invocation_put(*store_, "p2", call("ab-0", 0)));
  // The later call is stored first, so `ab` finding `ab-1` shows that creation time decides, not
  // insertion order.
  ASSERT_TRUE(store_invocation_put(*store_, "p1", call("ab-2", 2)));
  ASSERT_TRUE(store_invocation_put(*store_, "p1", call("ab-1", 1)));
  ASSERT_TRUE(store_invocation_put(*store_, "p1", call("a_c", 3)));
  struct Case {
    std::string prefix;
    std::optional<std::string> found;
  };
  // With `_` as a wildcard, `a_` would find the older `ab-1` instead of `a_c`. `AB` guards the
  // letter case, which SQLite's LIKE ignores for ASCII by default.
  const std::vector<Case> cases = {
      {"ab", "ab-1"},  // the oldest of this project, not p2's older one
      {"ab-2", "ab-2"},
      {"a_", "a_c"},
      {"a%", std::nullopt},
      {"AB", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = store_invocation_find_prefix(*store_, "p1", c.prefix);
    ASSERT_TRUE(got) << c.prefix;
    EXPECT_EQ(*got ? std::optional<std::string>((*got)->id) : std::nullopt, c.found) << "prefix " << c.prefix;
  }
}

TEST_F(InvocationsTest, TransitionWritesOnlyOverTheExpectedCall) {
  const Invocation stored = call("c1");
  ASSERT_TRUE(store_invocation_insert(*store_, "p1", stored));
  Invocation done = stored;
  done.status = InvocationStatus::ok;
  done.output = Json{{"text", "hello"}};

  Invocation other_expected = stored;
  other_expected.input = Json{{"path", "b.txt"}};
  struct Case {
    const char* name;
    std::string project;
    Invocation expected;
    bool written;
  };
  // Order matters, since the cases share one row. The two refused cases come first and must leave
  // it as it was, or the third could not match; the fourth repeats the third's expected call,
  // which is stale once that write is done.
  const std::vector<Case> cases = {
      {"differs in one field", "p1", other_expected, false},
      {"not stored in that project", "p2", stored, false},
      {"equal", "p1", stored, true},
      {"already moved on", "p1", stored, false},
  };
  for (const auto& c : cases) {
    auto got = store_invocation_transition(*store_, c.project, c.expected, done);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.written) << c.name;
  }
  // One row in total, so the attempt under p2 created nothing. The length went from 4 for the null
  // output to 16 for {"text":"hello"}.
  EXPECT_THAT(raw().rows("SELECT project_id, status, output_len FROM invocations"), ElementsAre("p1|ok|16"));
}

TEST_F(InvocationsTest, TransitionComparesValuesNotTextAndKeepsTheFirstColumns) {
  const Invocation stored = call("c1");
  ASSERT_TRUE(store_invocation_insert(*store_, "p1", stored));
  // The same call stored with other key order and spacing.
  raw().exec(R"(UPDATE invocations SET json='{ "status":"running", "id":"c1","action":"files.read","risk":"read",)"
             R"("input":{"path":"a.txt"},"created_at":"2025-03-04T05:06:00Z" }')");
  Invocation renamed = stored;
  renamed.action = "files.stat";
  renamed.status = InvocationStatus::ok;
  auto got = store_invocation_transition(*store_, "p1", stored, renamed);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(*got);
  // The action column still says files.read while the JSON says files.stat: a transition updates
  // the status column and the JSON but not the action column.
  EXPECT_EQ(raw().scalar("SELECT action || ' ' || status || ' ' || json_extract(json,'$.action') FROM invocations"),
            "files.read ok files.stat");

  Invocation other_id = renamed;
  other_id.id = "c2";
  // The expected call is the one now stored, so the changed id is the only ground for refusal.
  auto refused = store_invocation_transition(*store_, "p1", renamed, other_id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StoreErrorKind::InvalidInput);
  EXPECT_EQ(refused.error().message, "io: an invocation transition cannot change identity");
}

TEST_F(InvocationsTest, ConcurrentTransitionsFromOneStateHaveOneWinner) {
  const Invocation stored = call("c1");
  ASSERT_TRUE(store_invocation_insert(*store_, "p1", stored));
  constexpr int kWriters = 8;
  std::atomic<int> won{0};
  std::atomic<int> failed{0};
  {
    // The block's end destroys the vector, and each jthread joins as it is destroyed, so the
    // counters are final when read below.
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; ++i) {
      // `i` is captured by value because the loop goes on changing it; the rest is captured by
      // reference and outlives the threads.
      writers.emplace_back([&, i] {
        Invocation next = stored;
        next.status = InvocationStatus::ok;
        next.output = i;
        auto got = store_invocation_transition(*store_, "p1", stored, next);
        if (!got) {
          ++failed;
        } else if (*got) {
          ++won;
        }
      });
    }
  }
  // Losing the race is an ordinary false, not an error: of 8 writers one counts in `won`, seven
  // count nowhere.
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(raw().scalar("SELECT status FROM invocations"), "ok");
}

TEST_F(InvocationsTest, RunningCallsAreFoundAndMarkedUnlessTheyMovedOn) {
  Invocation finished = call("finished");
  finished.status = InvocationStatus::ok;
  ASSERT_TRUE(store_invocation_insert(*store_, "p1", finished));
  ASSERT_TRUE(store_invocation_insert(*store_, "p1", call("left")));
  ASSERT_TRUE(store_invocation_insert(*store_, "p2", call("moved")));
  ASSERT_TRUE(store_invocation_insert(*store_, "p2", call("changed")));

  auto running = store_running_invocations(*store_);
  ASSERT_TRUE(running) << running.error().message;
  std::map<std::string, RunningInvocation> by_id;
  // Keyed by id because the read promises no order of its own. The map keeps copies, which serve
  // below as the recovery's outdated view of the rows.
  for (auto& r : *running) by_id.emplace(r.invocation.id, r);
  ASSERT_EQ(by_id.size(), 3u);
  EXPECT_EQ(by_id.at("moved").project_id, "p2");
  EXPECT_EQ(by_id.at("left").json, raw().scalar("SELECT json FROM invocations WHERE id='left'"));

  // Meanwhile one call ends through a transition and another is rewritten.
  Invocation ended = call("moved");
  ended.status = InvocationStatus::ok;
  ASSERT_TRUE(*store_invocation_transition(*store_, "p2", call("moved"), ended));
  Invocation narrated = call("changed");
  // The status stays running and only the text differs, so a check of the status alone would
  // wrongly mark this call.
  narrated.narration = "still going";
  ASSERT_TRUE(store_invocation_put(*store_, "p2", narrated));

  // Carries the row's exact text, so the call's status is what must stop the marking, not a
  // difference in the text.
  RunningInvocation not_running{finished, "p1", raw().scalar("SELECT json FROM invocations WHERE id='finished'")};
  struct Case {
    const char* name;
    RunningInvocation running;
    bool marked;
  };
  // The second case reuses the first one's snapshot: marking has by then changed the row to
  // failed, so the same request reports false.
  const std::vector<Case> cases = {
      {"left running", by_id.at("left"), true},
      {"marked already", by_id.at("left"), false},
      {"ended meanwhile", by_id.at("moved"), false},
      {"rewritten meanwhile", by_id.at("changed"), false},
      {"not running when read", not_running, false},
  };
  for (const auto& c : cases) {
    auto got = store_invocation_update(*store_, c.running, kInterrupted);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.marked) << c.name;
  }
  auto left = store_invocation_get(*store_, "p1", "left");
  ASSERT_TRUE(left && *left);
  EXPECT_EQ((*left)->status, InvocationStatus::failed);
  EXPECT_EQ((*left)->error, std::optional<std::string>(kInterrupted));
  EXPECT_TRUE((*left)->finished_at.has_value());
  EXPECT_THAT(raw().rows("SELECT id, status FROM invocations ORDER BY id"),
              ElementsAre("changed|running", "finished|ok", "left|failed", "moved|ok"));
}

// A call whose input is as long as a file's text given to a write keeps it
// in the blob store once: its row stays small through every step of the
// call, and every read (alone, listed, by work, inside a transaction, the
// running calls after a stop) gives the input whole. A row written whole,
// as an older program wrote it, still reads.
TEST_F(InvocationsTest, ALongInputIsKeptOnceOutsideTheRowAndReadBackWhole) {
  // Ten bytes past the limit for strings kept in the row, so the text goes to the blobs.
  const std::string text(kOutsideStringBytes + 10, 'w');
  Invocation big = call("big", 1, "session:s/1");
  big.action = "files.write";
  big.input = Json{{"path", "a.txt"}, {"text", text}};
  ASSERT_TRUE(store_invocation_insert(*store_, "p1", big));
  Invocation ended = big;
  ended.status = InvocationStatus::ok;
  ended.output = Json{{"summary", "created a.txt"}};
  // The expected call holds the full text while the row does not, so a true here shows the
  // comparison works on the call with its strings read back.
  ASSERT_TRUE(*store_invocation_transition(*store_, "p1", big, ended));
  EXPECT_LT(std::stoul(raw().scalar("SELECT length(json) FROM invocations WHERE id='big'")), 4096u);
  // Short strings stay in the row's JSON, where SQL can still reach `work`.
  EXPECT_EQ(raw().scalar("SELECT json_extract(json, '$.work') FROM invocations WHERE id='big'"), "session:s/1");

  // Second 2 puts this call after `big` (second 1) in the listing checked by position below.
  Invocation whole = call("whole", 2);
  whole.input = Json{{"text", text}};
  std::string whole_text;
  ASSERT_TRUE(whole.write_json(whole_text));
  {
    // The scope ends the raw handle before the store reads again. The JSON is spliced into a
    // quoted SQL string, which works because it contains no single quote; the 4 is the length of a
    // null output.
    RawDb db = raw();
    db.exec("INSERT INTO invocations(project_id,id,action,status,created_at,json,output_len) VALUES('p1','whole',"
            "'files.read','running','2025-03-04T05:06:02Z','" + whole_text + "',4)");
  }

  auto got = store_invocation_get(*store_, "p1", "big");
  ASSERT_TRUE(got && *got) << (got ? "none" : got.error().message);
  EXPECT_TRUE((*got)->input == ended.input);
  EXPECT_EQ((*got)->output, ended.output);
  auto listed = store_invocation_list(*store_, "p1");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_TRUE((*listed)[0].input == ended.input);
  EXPECT_TRUE((*listed)[1].input == whole.input);
  auto by_work = store_invocations_by_json_field(*store_, "p1", "session:s/1");
  ASSERT_TRUE(by_work);
  ASSERT_EQ(by_work->size(), 1u);
  EXPECT_TRUE(by_work->front().input == ended.input);
  auto in_txn = store_guarded_txn(*store_, "p1", [&](StoreTxn& tx) { return store_tx_invocation_get(tx, "p1", "big"); });
  ASSERT_TRUE(in_txn && *in_txn) << (in_txn ? "none" : in_txn.error().message);
  EXPECT_TRUE((*in_txn)->input == ended.input);

  // A call left running with a long input is still marked after a stop.
  Invocation left = big;
  left.id = "left";
  // One more character makes this text differ from the one `big` already stored, so reading back
  // the wrong text would show.
  left.input["text"] = text + "!";
  ASSERT_TRUE(store_invocation_insert(*store_, "p1", left));
  auto running = store_running_invocations(*store_);
  ASSERT_TRUE(running) << running.error().message;
  // Stays false if the loop never meets `left`, so a missing call fails the test as well. `whole`
  // is still running too and is skipped.
  bool marked = false;
  for (const auto& r : *running) {
    if (r.invocation.id != "left") continue;
    EXPECT_TRUE(r.invocation.input == left.input);
    auto updated = store_invocation_update(*store_, r, kInterrupted);
    ASSERT_TRUE(updated) << updated.error().message;
    marked = *updated;
  }
  EXPECT_TRUE(marked);
  auto failed = store_invocation_get(*store_, "p1", "left");
  ASSERT_TRUE(failed && *failed);
  EXPECT_EQ((*failed)->status, InvocationStatus::failed);
  EXPECT_TRUE((*failed)->input == left.input);
}

TEST_F(InvocationsTest, RunningReadFailsWholeOnABadRow) {
  ASSERT_TRUE(store_invocation_insert(*store_, "p1", call("good")));
  RawDb db = raw();
  // Copies the good row under another id, so the JSON still says `good` while the row says
  // `alias`.
  db.exec(R"(INSERT INTO invocations SELECT project_id, 'alias', action, status, created_at, json, output_len )"
          R"(FROM invocations WHERE id='good')");
  auto mismatch = store_running_invocations(*store_);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind, StoreErrorKind::InvalidData);
  EXPECT_EQ(mismatch.error().message, "io: invocation identity mismatch");

  // Removed first, or the identity error could still be what fails the next read.
  db.exec("DELETE FROM invocations WHERE id='alias'");
  // Valid JSON with the right id but without the other fields of a call, so it is decoding that
  // fails. The good row does not save the result: both reads give an error instead of a partial
  // list.
  db.exec(R"(INSERT INTO invocations VALUES('p1','bad','x','running','2025-01-01T00:00:00Z','{"id":"bad"}',0))");
  auto unreadable = store_running_invocations(*store_);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, StoreErrorKind::Json);
  auto list = store_invocation_list(*store_, "p1");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().kind, StoreErrorKind::Json);
}

}  // namespace
}  // namespace qiv::store
