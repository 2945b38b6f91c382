#include "qiv/ui/resources/process_arms.hpp"

#include <gtest/gtest.h>

#include <set>

#include "qiv/proc/proc_test_support.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/test_support.hpp"
#include "qiv/testing/heap_peak.hpp"
#include "qiv/ui/host/event_hub.hpp"
#include "qiv/ui/resources/test_support.hpp"
#include "qiv/ui/turns/turn_helpers.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;
using proc::testing::eventually;

class ProcessArmsTest : public testing::ResourceFixture {
 protected:
  void SetUp() override {
    testing::ResourceFixture::SetUp();
    std::filesystem::create_directories(dir.path() / "notes");
    registry = proc::ProcessRegistry::open({.folder = dir.path() / "processes", .shell = proc::testing::own_shell()});
  }
  void TearDown() override {
    if (registry) proc::stop_all(*registry);
    testing::ResourceFixture::TearDown();
  }

  void open_with_processes() {
    HostOptions o;
    o.engine = chat_engine();
    auto services = std::make_shared<ResourceServices>();
    services->processes = registry;
    o.resources = services;
    o.work_stop.stop_processes = [r = registry] { proc::stop_all(*r); };
    o.start_hooks.push_back([r = registry](const std::shared_ptr<Host>& h) { start_process_event_watcher(h, r); });
    auto opened = Host::open(std::move(o), {});
    ASSERT_TRUE(opened) << opened.error();
    host = opened->host;
  }

  proc::Info start_in(const std::filesystem::path& folder, const std::string& command) {
    auto started = registry->start(folder, "", command, std::nullopt, std::nullopt, {});
    EXPECT_TRUE(started) << (started ? "" : started.error().text());
    return started ? started->info : proc::Info{};
  }

  std::shared_ptr<proc::ProcessRegistry> registry;
};

TEST_F(ProcessArmsTest, AHostWithoutProcessesRefusesThem) {
  open_host(false);
  EXPECT_EQ(outcome(run(ref(ResourceKind::process), ResourceOperationKind::processes)),
            "this app does not start processes");
  EXPECT_EQ(outcome(run(ref(ResourceKind::process, "p1"), ResourceOperationKind::process_stop)),
            "this app does not start processes");
  EXPECT_EQ(outcome(run(ref(ResourceKind::process, "p1"), ResourceOperationKind::process_output)),
            "there is no process `p1` in this project");
}

TEST_F(ProcessArmsTest, OnlyTheProjectsOwnProcessesAreListedReadAndStopped) {
  open_with_processes();
  EXPECT_EQ(outcome(run(ref(ResourceKind::process), ResourceOperationKind::processes)), "ok []");
  qiv::testing::TempDir elsewhere;
  const auto own = start_in(dir.path() / "notes", "echo hello; sleep 600");
  const auto other = start_in(elsewhere.path(), "sleep 600");
  const auto listed = run(ref(ResourceKind::process), ResourceOperationKind::processes);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1U);
  EXPECT_EQ((*listed)[0]["id"], own.id);
  for (auto op : {ResourceOperationKind::process_output, ResourceOperationKind::process_stop}) {
    EXPECT_EQ(outcome(run(ref(ResourceKind::process, other.id), op)),
              "there is no process `" + other.id + "` in this project");
  }
  EXPECT_EQ(registry->info(other.id)->state, proc::State::running);
  ASSERT_TRUE(eventually([&] { return registry->output_of(own.id, dir.path() / "notes") == "hello\n"; }));
  EXPECT_EQ(outcome(run(ref(ResourceKind::process, own.id), ResourceOperationKind::process_output)),
            R"(ok {"data":"hello\n"})");
  const auto stopped = run(ref(ResourceKind::process, own.id), ResourceOperationKind::process_stop);
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["state"], "stopped");
}

TEST_F(ProcessArmsTest, ASubscribedChatGetsTheProjectsProcessEvents) {
  open_with_processes();
  auto events = host->event_hub().subscribe();
  ASSERT_TRUE(run(ref(ResourceKind::process), ResourceOperationKind::processes));
  const auto info = start_in(dir.path() / "notes", "echo out");
  std::vector<Json> proc_events;
  ASSERT_TRUE(eventually([&] {
    auto r = events.try_recv();
    if (auto* e = std::get_if<HostEvent>(&r)) {
      if ((**e)["kind"] == "proc") proc_events.push_back(**e);
    }
    return !proc_events.empty() && proc_events.back()["event"]["type"] == "changed";
  }));
  ASSERT_GE(proc_events.size(), 2U);
  const auto& first = proc_events.front();
  EXPECT_EQ(first["event"]["type"], "started");
  EXPECT_EQ(first["ref"]["id"], info.id);
  EXPECT_EQ(first["ref"]["kind"], "process");
  EXPECT_EQ(first["session"], session.id);
  EXPECT_EQ(first["here"], true);
  EXPECT_EQ(proc_events.back()["event"]["process"]["state"], "exited");
}

// 48 MB of output from a process whose project a chat with a running turn
// watches: the process keeps exactly its last 262,144 bytes, and the host
// holds no more than the page events' byte bounds and the process events'
// channel (1,024 reads) while the output arrives.
TEST_F(ProcessArmsTest, AFloodOfOutputKeepsItsWindowAndTheHostsMemoryBounded) {
  open_with_processes();
  ASSERT_TRUE(run(ref(ResourceKind::process), ResourceOperationKind::processes));
  host->event_hub().publish(Json{{"kind", "turn_started"}, {"session", session.id}});
  qiv::testing::HeapPeak heap;
  const auto info = start_in(dir.path() / "notes", "head -c 48000000 /dev/zero | tr '\\0' x");
  ASSERT_TRUE(eventually([&] { return registry->info(info.id)->state == proc::State::exited; }, 300s));
  const std::size_t peak = heap.bytes();
  const auto kept = registry->output_of(info.id, dir.path() / "notes");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, std::string(proc::kOutputRingBytes, 'x'));
  if (qiv::testing::HeapPeak::available()) {
    const std::size_t channel = 1'024 * proc::kReadBytes;
    EXPECT_LE(peak, HostEventHub::kKeptBytes + HostEventHub::kTurnBytes + channel + (4u << 20)) << peak;
  }
}

// Finding the project of a process's folder reads every project: a flood
// of output costs that once, not once a read, and each read still reaches
// the watching chat. A project stored since then (a newer one in the same
// folder) takes the next process's events, as if nothing had been kept.
TEST_F(ProcessArmsTest, AFloodOfOutputFindsItsProjectOnceUntilTheStoreChanges) {
  for (int i = 0; i < 20; ++i) {
    Project other = Project::make("Other " + std::to_string(i), "");
    other.workspace = (dir.path() / ("other-" + std::to_string(i))).string();
    ASSERT_TRUE(store::store_project_put(*store, other));
  }
  std::uint64_t one_lookup = 0;
  {
    store::testing::StepCounter steps(*store);
    auto projects = store::store_project_list(*store);
    ASSERT_TRUE(projects);
    ASSERT_EQ(project_for_folder(*projects, *store, dir.path() / "notes")->id, project.id);
    one_lookup = steps.steps();
  }
  open_with_processes();
  auto events = host->event_hub().subscribe();
  ASSERT_TRUE(run(ref(ResourceKind::process), ResourceOperationKind::processes));
  // Until the next events of a process of `id` end with its "changed": the
  // data of its "output" events and the project of each event's reference.
  auto follow = [&](const std::string& id, std::string& data, std::set<std::string>& projects) {
    return eventually(
        [&] {
          while (true) {
            auto r = events.try_recv();
            auto* e = std::get_if<HostEvent>(&r);
            if (e == nullptr) return false;
            const Json& event = **e;
            if (event["kind"] != "proc" || event["ref"]["id"] != id) continue;
            projects.insert(event["ref"]["location"]["project"].get<std::string>());
            if (event["event"]["type"] == "output") data += event["event"]["data"].get<std::string>();
            if (event["event"]["type"] == "changed") return true;
          }
        },
        60s);
  };

  constexpr std::size_t kFlood = 2u << 20;  // 256 reads at least
  std::string data;
  std::set<std::string> projects;
  std::uint64_t flood_steps = 0;
  {
    store::testing::StepCounter steps(*store);
    const auto flood = start_in(dir.path() / "notes",
                                "head -c " + std::to_string(kFlood) + " /dev/zero | tr '\\0' x");
    ASSERT_TRUE(follow(flood.id, data, projects));
    flood_steps = steps.steps();
  }
  EXPECT_EQ(data, std::string(kFlood, 'x'));
  EXPECT_EQ(projects, std::set<std::string>{project.id});
  // The started and changed events and every read share a few lookups;
  // one a read would be hundreds.
  EXPECT_LT(flood_steps, 10 * one_lookup) << flood_steps << " steps, " << one_lookup << " a lookup";

  Project newer = Project::make("Newer", "");
  newer.workspace = (dir.path() / "notes").string();
  newer.created_at = Timestamp::from_unix_nanos(project.created_at.unix_nanos() + 60'000'000'000);
  ASSERT_TRUE(store::store_project_put(*store, newer));
  ResourceRef theirs = ref(ResourceKind::process, "*");
  theirs.location.project = newer.id;
  resource_services(*host).registry.insert({ResourceKind::process, newer.id, "*"}, theirs);
  const auto next = start_in(dir.path() / "notes", "echo again");
  data.clear();
  projects.clear();
  ASSERT_TRUE(follow(next.id, data, projects));
  EXPECT_EQ(data, "again\n");
  EXPECT_EQ(projects, std::set<std::string>{newer.id});
}

TEST_F(ProcessArmsTest, StoppingTheHostStopsLiveProcessesAfterTheGrace) {
  open_with_processes();
  const auto info = start_in(dir.path() / "notes", "sleep 600");
  EXPECT_EQ(host->stop(std::chrono::seconds(1), {}), StopOutcome::in_time);
  EXPECT_EQ(registry->info(info.id)->state, proc::State::stopped);
}

}  // namespace
}  // namespace qiv::ui
