// A whole chat turn (the General conversation's turn over a real store, with
// a mock model that answers at once), in four projects:
//   - beside 10 other conversations with a turn each, and beside 1,000: the
//     turn's own cost must not grow with the project's conversations (target:
//     at most 1.1 times);
//   - the store on disk, and on tmpfs (/dev/shm): what the turn's synced
//     commits cost.
// Each project is filled, then its store opened afresh, and runs the same
// number of turns: the same work in each but for what is measured.
// Prints both ratios, measured in the same run, and then what one chat's
// resident memory is after 1,000 mock turns against after 100 (target: at
// most 1.1 times), since a demo runs on the mock for days.
//
//   build/release/bench/qiv_bench_chat_turn
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include "bench/per_run_reporter.hpp"
#include "qiv/interact/turn/conversation.hpp"
#include "qiv/interact/turn/general_turn.hpp"
#include "qiv/model/mock.hpp"
#include "qiv/runtime/engine/engine.hpp"
#include "qiv/runtime/harness/store_services.hpp"
#include "qiv/runtime/session/session.hpp"
#include "qiv/store/projects.hpp"

namespace {

using namespace qiv;
namespace fs = std::filesystem;

// A fresh folder below `base`, removed with the project.
struct Folder {
  explicit Folder(const fs::path& base) {
    std::string pattern = (base / "qiv-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// One project with `others` conversations of one turn each, and the chat
// whose turns are measured.
struct Chat {
  Chat(const fs::path& base, int others) : folder(base) {
    store = *store::store_open(folder.path / "store");
    project = Project::make("Site", "");
    project.workspace = (folder.path / "site").string();
    fs::create_directories(*project.workspace);
    if (!store::store_project_put(*store, project)) std::abort();
    for (int i = 0; i < others; ++i) {
      auto other = runtime::session::session_record_insert(*store, "other-" + std::to_string(i), project.id,
                                                            CarryPolicy{}, "mock:m1");
      if (!other) std::abort();
      Turn turn = Turn::make(0, "plan the launch " + std::to_string(i));
      turn.incomplete = false;
      turn.answer = "Planned.";
      if (!runtime::session::session_turn_record_append(*store, *other, std::move(turn))) std::abort();
    }
    // The fill's writes are no turn's: the store is closed (its log
    // checkpointed away) and opened again, so every project's measured turns
    // start from the same empty log.
    store.reset();
    store = *store::store_open(folder.path / "store");
    auto session = runtime::session::session_record_insert(*store, "chat", project.id, CarryPolicy{}, "mock:m1");
    if (!session) std::abort();
    conversation.store = store;
    conversation.session = std::move(*session);
    auto mock = std::make_shared<model::MockClient>(model::MockSetup{});
    conversation.models = runtime::ModelPair{mock, mock};
    deps.engine = std::make_shared<runtime::Engine>(store, runtime::EngineServices::of_store(store));
    deps.prompts.instructions = "You are General.";
    deps.services.research = std::make_shared<runtime::harness::StoreResearchStates>(store);
    deps.env = &env;
  }

  [[nodiscard]] bool turn() {
    auto control = interact::TurnControl::make();
    return interact::run_general_turn("What is six times seven?", conversation, *control, deps).outcome.has_value();
  }

  Folder folder;
  std::shared_ptr<store::Store> store;
  Project project;
  interact::GeneralConversation conversation;
  model::MapEnvironment env{{"QIV_MOCK_DELAY_MS", "0"}, {"QIV_TRACE", "full"}};
  interact::GeneralTurnDeps deps;
};

void run_turns(benchmark::State& state, const fs::path& base, int others) {
  Chat chat(base, others);
  for (auto _ : state)
    if (!chat.turn()) state.SkipWithError("the turn failed");
}

void BM_ChatTurnBeside(benchmark::State& state) {
  run_turns(state, fs::temp_directory_path(), static_cast<int>(state.range(0)));
}
// Every project runs the same number of turns, so its chat's own history
// grows alike in each; only the other conversations differ.
constexpr benchmark::IterationCount kTurns = 400;

BENCHMARK(BM_ChatTurnBeside)->Arg(10)->Arg(1000)->Iterations(kTurns)->Unit(benchmark::kMillisecond);

void BM_ChatTurnOnDisk(benchmark::State& state) { run_turns(state, fs::temp_directory_path(), 10); }
BENCHMARK(BM_ChatTurnOnDisk)->Iterations(kTurns)->Unit(benchmark::kMillisecond);

void BM_ChatTurnOnTmpfs(benchmark::State& state) { run_turns(state, "/dev/shm", 10); }
BENCHMARK(BM_ChatTurnOnTmpfs)->Iterations(kTurns)->Unit(benchmark::kMillisecond);

// The process's resident memory in bytes.
double resident_bytes() {
  long pages = 0, resident = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) std::abort();
  const int read = std::fscanf(statm, "%ld %ld", &pages, &resident);
  std::fclose(statm);
  if (read != 2) std::abort();
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// What the process holds at one moment: resident, the heap in use and
// SQLite's share of it.
struct Held {
  double resident = 0;
  double heap = 0;
  double sqlite = 0;
};

Held held_now() {
  return {resident_bytes(), static_cast<double>(::mallinfo2().uordblks), static_cast<double>(sqlite3_memory_used())};
}

// Resident memory after 1,000 turns of one chat on the mock / after 100,
// with the heap's and SQLite's share printed beside it.
double resident_growth() {
  Chat chat("/dev/shm", 0);
  auto turns = [&](int count) {
    for (int i = 0; i < count; ++i)
      if (!chat.turn()) std::abort();
  };
  turns(100);
  const Held after_100 = held_now();
  turns(900);
  const Held after_1000 = held_now();
  constexpr double kMb = 1024.0 * 1024.0;
  std::printf("after 100 / 1,000 mock turns: resident %.1f / %.1f MB, heap in use %.1f / %.1f MB, of it SQLite's "
              "%.1f / %.1f MB\n",
              after_100.resident / kMb, after_1000.resident / kMb, after_100.heap / kMb, after_1000.heap / kMb,
              after_100.sqlite / kMb, after_1000.sqlite / kMb);
  return after_1000.resident / after_100.resident;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::PerRunReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  bool ok = true;
  const std::string runs = "/iterations:" + std::to_string(kTurns);
  if (const auto ratio = reporter.ratio("BM_ChatTurnBeside/1000" + runs, "BM_ChatTurnBeside/10" + runs)) {
    std::printf("a chat turn beside 1,000 conversations / beside 10: %.2f (target <= 1.10)\n", *ratio);
    ok &= *ratio <= 1.1;
  }
  if (const auto ratio = reporter.ratio("BM_ChatTurnOnDisk" + runs, "BM_ChatTurnOnTmpfs" + runs))
    std::printf("a chat turn with the store on disk / on tmpfs: %.2f\n", *ratio);
  const double growth = resident_growth();
  std::printf("resident memory after 1,000 mock turns / after 100: %.2f (target <= 1.10)\n", growth);
  ok &= growth <= 1.1;
  return ok ? 0 : 1;
}
