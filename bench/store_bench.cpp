// Record writes through guarded transactions beside the same statements run
// through the bare SQLite C API on a database of the same schema, so the cost
// of the store's layer (lock, statement cache, transaction guard) shows as
// the ratio of the two.
//
//   build/release/bench/qiv_bench_store
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "qiv/core/json.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/json_text.hpp"
#include "qiv/store/store.hpp"

namespace {

using qiv::store::Connection;
using qiv::store::StoreError;
using qiv::store::StoreTxn;

constexpr const char* kPut =
    "INSERT OR REPLACE INTO records(kind, id, scope, updated_at, json) VALUES(?1, ?2, ?3, ?4, ?5)";
constexpr int kIds = 1000;

std::filesystem::path make_temp_root() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qiv-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// The work both sides do per record: the record's JSON text and the time.
struct Record {
  std::string id;
  std::string json;
  std::string now;
};

Record make_record(std::int64_t n) {
  qiv::Json value = {{"id", "task-" + std::to_string(n % kIds)}, {"state", "pending"}, {"n", n}};
  return Record{value["id"].get<std::string>(), qiv::print_json(value), qiv::store::store_time_text()};
}

struct StoreFixture {
  std::filesystem::path root = make_temp_root();
  std::shared_ptr<qiv::store::Store> store;
  StoreFixture() {
    auto opened = qiv::store::store_open(root);
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().message.c_str());
      std::abort();
    }
    store = *opened;
  }
  ~StoreFixture() {
    store.reset();
    std::filesystem::remove_all(root);
  }
};

// A bare connection to a database made by the store (same tables, indexes
// and triggers), set up with the same pragmas.
struct RawFixture {
  std::filesystem::path root = make_temp_root();
  sqlite3* db = nullptr;
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_stmt* put = nullptr;
  RawFixture() {
    if (!qiv::store::store_open(root)) std::abort();  // creates the schema, then lets go
    if (sqlite3_open_v2((root / "meta.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      std::abort();
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA recursive_triggers=OFF;", nullptr,
                 nullptr, nullptr);
    sqlite3_prepare_v3(db, "BEGIN IMMEDIATE", -1, SQLITE_PREPARE_PERSISTENT, &begin, nullptr);
    sqlite3_prepare_v3(db, "COMMIT", -1, SQLITE_PREPARE_PERSISTENT, &commit, nullptr);
    sqlite3_prepare_v3(db, kPut, -1, SQLITE_PREPARE_PERSISTENT, &put, nullptr);
  }
  ~RawFixture() {
    sqlite3_finalize(begin);
    sqlite3_finalize(commit);
    sqlite3_finalize(put);
    sqlite3_close_v2(db);
    std::filesystem::remove_all(root);
  }
  void run(sqlite3_stmt* st) {
    if (sqlite3_step(st) != SQLITE_DONE) std::abort();
    sqlite3_reset(st);
  }
  void write(const Record& r) {
    sqlite3_bind_text(put, 1, "orch_task", -1, SQLITE_STATIC);
    sqlite3_bind_text(put, 2, r.id.data(), static_cast<int>(r.id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(put, 3, "project", -1, SQLITE_STATIC);
    sqlite3_bind_text(put, 4, r.now.data(), static_cast<int>(r.now.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(put, 5, r.json.data(), static_cast<int>(r.json.size()), SQLITE_TRANSIENT);
    run(put);
  }
};

std::expected<void, StoreError> write(StoreTxn& tx, const Record& r) {
  auto st = QIV_TRY(tx.connection().prepare(kPut));
  st.bind(1, "orch_task").bind(2, r.id).bind(3, tx.scope()).bind(4, r.now).bind(5, r.json);
  return st.run();
}

void guarded_txn_records(benchmark::State& state) {
  const auto per_txn = state.range(0);
  StoreFixture f;
  std::int64_t n = 0;
  for (auto _ : state) {
    auto done = qiv::store::store_guarded_txn(*f.store, "project", [&](StoreTxn& tx) -> std::expected<void, StoreError> {
      for (std::int64_t i = 0; i < per_txn; ++i) QIV_TRY(write(tx, make_record(n++)));
      return {};
    });
    if (!done) state.SkipWithError(done.error().message.c_str());
  }
  state.SetItemsProcessed(n);
}

void bare_sqlite_records(benchmark::State& state) {
  const auto per_txn = state.range(0);
  RawFixture f;
  std::int64_t n = 0;
  for (auto _ : state) {
    f.run(f.begin);
    for (std::int64_t i = 0; i < per_txn; ++i) f.write(make_record(n++));
    f.run(f.commit);
  }
  state.SetItemsProcessed(n);
}

BENCHMARK(guarded_txn_records)->Arg(1)->Arg(100)->ArgName("records_per_txn");
BENCHMARK(bare_sqlite_records)->Arg(1)->Arg(100)->ArgName("records_per_txn");

}  // namespace

BENCHMARK_MAIN();
