// The keys-sent record as the database file holds it (read with the sqlite3
// program), its damaged forms, a second recording that runs while the first
// is between its read and its write, and a store that cannot be read.
#include "qiv/interact/interaction/keys_sent.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "qiv/core/threads.hpp"
#include "qiv/interact/interaction/held_chat.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/test_support.hpp"
#include "qiv/testing/expected.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::interact {
namespace {

using qiv::testing::HasValue;

class KeysSentTest : public ::testing::Test {
 protected:
  // Declared before the store because the store opens inside it, and so destroyed after it.
  qiv::testing::TempDir dir;
  std::shared_ptr<store::Store> store = store::store_open(dir.path() / "store").value();

  // The keys_sent rows as "id|scope|json", read from outside the store.
  std::string rows() {
    // Ordering by id makes the output comparable as one text when several computers have rows.
    auto run = qiv::testing::run_program(
        "/usr/bin/sqlite3", {(store->root() / "meta.db").string(),
                             "SELECT id || '|' || scope || '|' || json FROM records WHERE kind = 'keys_sent' ORDER BY id"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    while (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
    return run.out;
  }
  // Writes past the store's own functions to plant values they would not produce. The JSON is
  // pasted into a single-quoted SQL literal, so it must not contain a single quote.
  void put_raw(const std::string& json) {
    store::testing::RawDb raw(store->root() / "meta.db");
    raw.exec("INSERT OR REPLACE INTO records(kind, id, scope, updated_at, json) VALUES "
             "('keys_sent', 'Studio', 'Studio', '2026-12-28T00:00:00Z', '" + json + "')");
  }
};

// Follows one record through first use, additions, a replaced digest and its removal, with a
// second computer beside it.
TEST_F(KeysSentTest, ProvidersInByteOrderOneDigestEachNeverTheKey) {
  EXPECT_EQ(store_read_keys_sent(*store, "Studio").value(), KeysSent{});
  ASSERT_THAT(store_record_key_sent(*store, "Studio", "openai", "d1"), HasValue());
  ASSERT_THAT(store_record_key_sent(*store, "Studio", "anthropic", "d2"), HasValue());
  ASSERT_THAT(store_record_key_sent(*store, "Studio", "Zai", "d3"), HasValue());
  // Byte order puts "Zai" first, because upper-case letters come before lower-case ones, although
  // it was recorded last.
  EXPECT_EQ(rows(), R"(Studio|Studio|{"Zai":"d3","anthropic":"d2","openai":"d1"})");
  // Recording a provider again replaces its digest: openai goes from d1 to d4, and the other two
  // stay.
  ASSERT_THAT(store_record_key_sent(*store, "Studio", "openai", "d4"), HasValue());
  ASSERT_THAT(store_record_key_sent(*store, "Attic", "openai", "d5"), HasValue());
  EXPECT_EQ(rows(), "Attic|Attic|{\"openai\":\"d5\"}\n"
                    R"(Studio|Studio|{"Zai":"d3","anthropic":"d2","openai":"d4"})");
  EXPECT_EQ(store_read_keys_sent(*store, "Studio").value(),
            (KeysSent{{"Zai", "d3"}, {"anthropic", "d2"}, {"openai", "d4"}}));

  store_forget_keys_sent(*store, "Studio");
  store_forget_keys_sent(*store, "Nowhere");  // nothing to forget: silent
  // Forgetting one computer leaves the other's row alone.
  EXPECT_EQ(rows(), "Attic|Attic|{\"openai\":\"d5\"}");
  EXPECT_EQ(store_read_keys_sent(*store, "Studio").value(), KeysSent{});
}

TEST_F(KeysSentTest, ADamagedRecordReadsAsEmptyAndIsReplacedWhole) {
  // All three are valid JSON of the wrong shape: an array, an object with one value that is not a
  // string, and a bare string. In the second, the sound "xai" entry is given up too.
  for (const std::string damaged : {"[\"openai\"]", "{\"openai\": 5, \"xai\": \"d\"}", "\"text\""}) {
    put_raw(damaged);
    EXPECT_EQ(store_read_keys_sent(*store, "Studio").value(), KeysSent{}) << damaged;
    ASSERT_THAT(store_record_key_sent(*store, "Studio", "anthropic", "d2"), HasValue()) << damaged;
    // Only the new provider is in the row, so nothing of the damaged value was carried over.
    EXPECT_EQ(rows(), R"(Studio|Studio|{"anthropic":"d2"})") << damaged;
  }
}

TEST_F(KeysSentTest, ARecordingWhileAnotherIsBetweenItsReadAndWriteKeepsBoth) {
  std::atomic<bool> second_done{false};
  // Lives outside the callback, so the thread can go on after the callback returns and be joined
  // once the first recording is done.
  std::optional<Thread> second;
  ASSERT_THAT(store_record_key_sent(*store, "Studio", "openai", "d1",
                                    [&] {
                                      // Started from inside the first recording, after its read,
                                      // so the two recordings are certain to overlap.
                                      second.emplace("qiv-test-second", [&](std::stop_token) {
                                        EXPECT_THAT(store_record_key_sent(*store, "Studio", "anthropic", "d2"),
                                                    HasValue());
                                        second_done = true;
                                      });
                                      // Without the transaction the second would read, write and end
                                      // here, and the first's write would drop its key.
                                      for (int i = 0; i < 50 && !second_done; ++i) {
                                        // The wait is bounded at 50 rounds of 4 ms, about 200 ms.
                                        // A second recording that has to wait for the first would
                                        // otherwise never let this callback return, and the test
                                        // would hang.
                                        std::this_thread::sleep_for(std::chrono::milliseconds(4));
                                      }
                                    }),
              HasValue());
  // The rows are read only after the join; before it, the second recording might not have been
  // written yet.
  second->join();
  EXPECT_EQ(rows(), R"(Studio|Studio|{"anthropic":"d2","openai":"d1"})");
}

// Covers the held chat deletion as well, first on a working store and then on one whose table is
// gone.
TEST_F(KeysSentTest, AStoreThatFailsIsAnErrorNotNoKeys) {
  ASSERT_THAT(store_record_key_sent(*store, "Studio", "openai", "d1"), HasValue());
  HeldChat held;
  held.session = "s1";
  held.place = "Studio";
  held.project = "p";
  ASSERT_THAT(store::store_record_put(*store, kHeldChatKind, "s1", "p", rec::try_write_value(held).value()), HasValue());
  EXPECT_EQ(store_delete_held_chat(*store, "s1").value(), true);
  // Deleting a record that is no longer there is a success with the value false, not an error.
  EXPECT_EQ(store_delete_held_chat(*store, "s1").value(), false);
  {
    store::testing::RawDb raw(store->root() / "meta.db");
    // Without the table, every later store call in this test has to fail.
    raw.exec("DROP TABLE records");
  }
  auto read = store_read_keys_sent(*store, "Studio");
  ASSERT_FALSE(read);
  // The message names the missing table, which shows that the database's own error reached the
  // caller.
  EXPECT_THAT(read.error().message, ::testing::HasSubstr("records"));
  EXPECT_FALSE(store_record_key_sent(*store, "Studio", "anthropic", "d2"));
  EXPECT_FALSE(store_delete_held_chat(*store, "s1"));
  // Returns nothing, so the test can only show that the call comes back normally despite the
  // failure.
  store_forget_keys_sent(*store, "Studio");  // logged, not reported
}

}  // namespace
}  // namespace qiv::interact
