// Helpers for the store's tests: a bare SQLite connection to a store's file,
// for setting up legacy or damaged databases and for looking at what a
// transaction left behind from outside the store. It keeps this SQLite's
// build defaults (it does not set the store's pragmas).
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qiv/store/store.hpp"

namespace qiv::store::testing {

class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << file << ": " << sqlite3_errmsg(db_);
    }
    // The program's own connections may be writing (a turn settling as the
    // test mends what it broke): wait for them as they wait for each other.
    sqlite3_busy_timeout(db_, 10000);
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  // Runs fixed SQL; a failure fails the test.
  void exec(const std::string& sql) {
    const std::string error = try_exec(sql);
    EXPECT_EQ(error, "") << sql;
  }

  // Runs fixed SQL and returns the engine's error text, "" on success.
  std::string try_exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return "";
    std::string text = message ? message : "error";
    sqlite3_free(message);
    return text;
  }

  // Every row of a query, each as its columns joined by "|" (NULL as "NULL").
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i > 0) row += "|";
        const auto* text = sqlite3_column_text(st, i);
        row += text ? reinterpret_cast<const char*>(text) : "NULL";
      }
      out.push_back(row);
    }
    sqlite3_finalize(st);
    return out;
  }

  // The first column of the first row ("" when there is none).
  std::string scalar(const std::string& sql) {
    auto all = rows(sql);
    if (all.empty()) return "";
    return all.front().substr(0, all.front().find('|'));
  }

 private:
  sqlite3* db_ = nullptr;
};

// Runs fixed SQL on the store's own connection: for what only that
// connection sees (its pragmas), which a RawDb beside it cannot set.
[[nodiscard]] inline std::expected<void, StoreError> connection_exec(Store& store, const std::string& sql) {
  return store.with_connection([&](Connection& conn) { return conn.exec(sql); });
}

// Whether the store's own connection is inside a transaction.
inline bool connection_in_transaction(Store& store) {
  return store.with_connection([](Connection& conn) { return conn.in_transaction(); });
}

// Counts the engine's virtual-machine steps on the store's own connection
// while it lives: a measure of the rows its statements read, so a test can
// hold a piece of work to reading what it needs and no more.
class StepCounter {
 public:
  explicit StepCounter(Store& store) : store_(store) {
    store_.with_connection([this](Connection& conn) { sqlite3_progress_handler(conn.handle(), 1, &count, this); });
  }
  ~StepCounter() {
    store_.with_connection([](Connection& conn) { sqlite3_progress_handler(conn.handle(), 0, nullptr, nullptr); });
  }
  StepCounter(const StepCounter&) = delete;
  StepCounter& operator=(const StepCounter&) = delete;

  std::uint64_t steps() const { return steps_.load(std::memory_order_relaxed); }

 private:
  static int count(void* self) {
    static_cast<StepCounter*>(self)->steps_.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }

  Store& store_;
  std::atomic<std::uint64_t> steps_{0};
};

// The pages the store's connection read into its cache while `run` ran:
// what a query costs, told apart from what an index spares it.
template <typename F>
int pages_read(Store& store, F&& run) {
  auto misses = [&] {
    int current = 0;
    (void)store.with_connection([&](Connection& conn) -> std::expected<void, StoreError> {
      int highest = 0;
      sqlite3_db_status(conn.handle(), SQLITE_DBSTATUS_CACHE_MISS, &current, &highest, 0);
      return {};
    });
    return current;
  };
  const int before = misses();
  run();
  return misses() - before;
}

}  // namespace qiv::store::testing
