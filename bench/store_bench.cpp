// Record writes through guarded transactions beside the same statements run
// through the bare SQLite C API on a database of the same schema and
// pragmas, so the cost of the store's layer (lock, statement cache,
// transaction guard) shows as the ratio of the two. Google Benchmark's table
// shows each side alone; then the two take turns, one transaction of each
// in a pair, the one going first changing from pair to pair, over 31 rounds
// of 100 pairs, with one record a transaction and with 100: the median of
// the rounds' ratios of the guarded write to the bare one at most 1.10 for
// each (their least and greatest printed beside it), on the wall clock,
// since most of a commit is its sync.
//
//   build/release/bench/qiv_bench_store
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/interleaved.hpp"
#include "bench/verdict.hpp"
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
    // The store's own connection pragmas (qiv/store/sqlite.cpp).
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA recursive_triggers=OFF; "
                 "PRAGMA synchronous=FULL; PRAGMA cache_size=-256;",
                 nullptr, nullptr, nullptr);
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

// One guarded transaction of `per_txn` records; its failure, or none.
std::expected<void, StoreError> guarded_txn(StoreFixture& f, std::int64_t per_txn, std::int64_t& n) {
  return qiv::store::store_guarded_txn(*f.store, "project", [&](StoreTxn& tx) -> std::expected<void, StoreError> {
    for (std::int64_t i = 0; i < per_txn; ++i) QIV_TRY(write(tx, make_record(n++)));
    return {};
  });
}

void bare_txn(RawFixture& f, std::int64_t per_txn, std::int64_t& n) {
  f.run(f.begin);
  for (std::int64_t i = 0; i < per_txn; ++i) f.write(make_record(n++));
  f.run(f.commit);
}

void guarded_txn_records(benchmark::State& state) {
  const auto per_txn = state.range(0);
  StoreFixture f;
  std::int64_t n = 0;
  for (auto _ : state) {
    if (auto done = guarded_txn(f, per_txn, n); !done) state.SkipWithError(done.error().message.c_str());
  }
  state.SetItemsProcessed(n);
}

void bare_sqlite_records(benchmark::State& state) {
  const auto per_txn = state.range(0);
  RawFixture f;
  std::int64_t n = 0;
  for (auto _ : state) bare_txn(f, per_txn, n);
  state.SetItemsProcessed(n);
}

BENCHMARK(guarded_txn_records)->Arg(1)->Arg(100)->ArgName("records_per_txn");
BENCHMARK(bare_sqlite_records)->Arg(1)->Arg(100)->ArgName("records_per_txn");

// The guarded write beside the bare one in turns, `per_txn` records a
// transaction, judged against kGoal; prints its line and its verdict.
bool judged(std::int64_t per_txn) {
  constexpr int kRounds = 31;
  constexpr int kPairs = 100;
  constexpr double kGoal = 1.10;
  StoreFixture guarded;
  RawFixture bare;
  std::int64_t guarded_n = 0, bare_n = 0;
  std::string failure;
  const auto time = [](const auto& work) {
    const auto began = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  };
  const auto cost = qiv::bench::interleaved_seconds(
      [&] {
        std::expected<void, StoreError> done;
        const double seconds = time([&] { done = guarded_txn(guarded, per_txn, guarded_n); });
        if (!done) failure = done.error().message;
        return done ? seconds : -1;
      },
      [&] { return time([&] { bare_txn(bare, per_txn, bare_n); }); }, kRounds, kPairs);
  const std::string figure =
      fmt::format("a guarded write of {} record{} a transaction / the bare statements", per_txn, per_txn == 1 ? "" : "s");
  const std::string goal = fmt::format("<= {:.2f}x", kGoal);
  if (!cost) {
    std::fprintf(stderr, "store: a guarded transaction failed: %s\n", failure.c_str());
    return qiv::bench::print_verdict(figure, "a guarded transaction failed", goal, false);
  }
  // interleaved_seconds sums a round's pairs: a transaction's time is that over kPairs.
  qiv::bench::InterleavedCost per_call = *cost;
  per_call.top_seconds /= kPairs;
  per_call.bottom_seconds /= kPairs;
  const std::string now = qiv::bench::interleaved_text(per_call, kRounds);
  std::printf("%s: %s (target %s)\n", figure.c_str(), now.c_str(), goal.c_str());
  return qiv::bench::print_verdict(figure, now, goal, cost->ratio <= kGoal);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bool met = judged(1);
  met &= judged(100);
  return met ? 0 : 1;
}
