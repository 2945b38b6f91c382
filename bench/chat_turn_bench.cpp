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
// resident memory is after 1,000 mock turns against after 100, apart from
// SQLite's bounded page cache (target: at most 1.1 times), since a demo runs
// on the mock for days.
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
    mock = std::make_shared<model::MockClient>(model::MockSetup{});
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
  std::shared_ptr<model::MockClient> mock;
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
  double mock_text = 0;  // the text of the requests the mock keeps
};

Held held_now(const model::MockClient& mock) {
  double text = 0;
  for (const auto& request : mock.requests()) {
    text += static_cast<double>(request.system.size());
    for (const auto& message : request.messages) text += static_cast<double>(message.content.size());
  }
  return {resident_bytes(), static_cast<double>(::mallinfo2().uordblks), static_cast<double>(sqlite3_memory_used()),
          text};
}

// Resident memory after 1,000 turns of one chat on the mock against after
// 100. What grows between them is SQLite's page cache filling up to its
// bound (the default cache_size, 2 MB) as the store grows; the heap apart
// from it, the mock's kept requests included, stays as it is. The target is
// therefore held by resident memory apart from SQLite's own, and the run goes
// on to 2,000 turns, where SQLite's share must have stopped growing.
struct Growth {
  double resident = 0;  // after 1,000 / after 100
  double apart_from_sqlite = 0;
  double sqlite_later = 0;  // SQLite's share after 2,000 / after 1,000
};

Growth resident_growth() {
  Chat chat("/dev/shm", 0);
  auto turns = [&](int count) {
    for (int i = 0; i < count; ++i)
      if (!chat.turn()) std::abort();
  };
  turns(100);
  const Held after_100 = held_now(*chat.mock);
  turns(900);
  const Held after_1000 = held_now(*chat.mock);
  turns(1000);
  const Held after_2000 = held_now(*chat.mock);
  constexpr double kMb = 1024.0 * 1024.0;
  std::printf("after 100 / 1,000 / 2,000 mock turns: resident %.1f / %.1f / %.1f MB, heap in use %.1f / %.1f / %.1f "
              "MB, of it SQLite's %.1f / %.1f / %.1f MB and the mock's kept requests' text %.2f / %.2f / %.2f MB\n",
              after_100.resident / kMb, after_1000.resident / kMb, after_2000.resident / kMb, after_100.heap / kMb,
              after_1000.heap / kMb, after_2000.heap / kMb, after_100.sqlite / kMb, after_1000.sqlite / kMb,
              after_2000.sqlite / kMb, after_100.mock_text / kMb, after_1000.mock_text / kMb,
              after_2000.mock_text / kMb);
  return {after_1000.resident / after_100.resident,
          (after_1000.resident - after_1000.sqlite) / (after_100.resident - after_100.sqlite),
          after_2000.sqlite / after_1000.sqlite};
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
  const Growth growth = resident_growth();
  std::printf("resident memory after 1,000 mock turns / after 100: %.2f\n", growth.resident);
  std::printf("resident memory apart from SQLite's after 1,000 mock turns / after 100: %.2f (target <= 1.10)\n",
              growth.apart_from_sqlite);
  std::printf("SQLite's memory after 2,000 mock turns / after 1,000: %.2f (target <= 1.10)\n", growth.sqlite_later);
  ok &= growth.apart_from_sqlite <= 1.1 && growth.sqlite_later <= 1.1;
  return ok ? 0 : 1;
}
