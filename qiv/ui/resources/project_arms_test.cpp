#include "qiv/ui/resources/project_arms.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/state/event.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/ui/resources/test_support.hpp"

namespace qiv::ui {
namespace {

using K = ResourceOperationKind;
namespace ev = orchestrate::ev;

class ProjectArmsTest : public testing::ResourceFixture {
 protected:
  void SetUp() override {
    ResourceFixture::SetUp();
    open_host(true);
  }

  // Lines for queued tasks only, an activity for delegations.
  void with_feed_text() {
    host->resources().feed_text = [](const Json& event) {
      FeedText text{nullptr, nullptr, nullptr};
      if (event["type"] == "task_queued") {
        text.line = "queued " + event["task"].get<std::string>();
        text.tone = "muted";
      }
      if (event["type"] == "delegated") text.activity = "handing over";
      return text;
    };
  }

  void queue_events(int count, const std::string& task) {
    for (int i = 0; i < count; ++i) orch->emit_event(ev::TaskQueued{task, std::to_string(i)});
  }

  Json answer(K kind, Json input) {
    auto result = run(ref(ResourceKind::project), kind, std::move(input));
    EXPECT_TRUE(result) << result.error();
    return result ? *result : Json();
  }

  std::vector<std::uint64_t> seqs(const Json& entries) {
    std::vector<std::uint64_t> out;
    for (const auto& e : entries) out.push_back((e.contains("event") ? e["event"] : e)["seq"].get<std::uint64_t>());
    return out;
  }
};

TEST_F(ProjectArmsTest, TheEventFeedPagesAfterASequenceAndHoldsItsLimit) {
  EXPECT_EQ(outcome(run(ref(ResourceKind::project), K::orch_events)), "operation OrchEvents is not built yet");
  with_feed_text();
  queue_events(2'100, "t1");

  const Json first = answer(K::orch_events, nullptr);
  ASSERT_EQ(first.size(), 200u);
  EXPECT_EQ(first[0]["kind"], "orch");
  EXPECT_EQ(first[0]["line"], "queued t1");
  EXPECT_EQ(first[0]["tone"], "muted");
  EXPECT_TRUE(first[0]["activity"].is_null());
  EXPECT_EQ(first[0]["event"]["type"], "task_queued");
  EXPECT_TRUE(std::ranges::is_sorted(seqs(first)));

  const std::uint64_t last = first.back()["event"]["seq"].get<std::uint64_t>();
  const Json next = answer(K::orch_events, Json{{"after", last}, {"limit", 5'000}});
  ASSERT_EQ(next.size(), 1'900u);
  EXPECT_GT(next[0]["event"]["seq"].get<std::uint64_t>(), last);
  const Json capped = answer(K::orch_events, Json{{"limit", 5'000}});
  EXPECT_EQ(capped.size(), 2'000u);
  EXPECT_TRUE(answer(K::orch_events, Json{{"limit", 0}}).empty());
  EXPECT_TRUE(answer(K::orch_events, Json{{"after", next.back()["event"]["seq"]}}).empty());
  // A limit that is not a count is missing.
  EXPECT_EQ(answer(K::orch_events, Json{{"limit", "5"}}).size(), 200u);
}

TEST_F(ProjectArmsTest, ATasksHistoryCrossesPagesAndKeepsOnlyItsEvents) {
  with_feed_text();
  queue_events(1'200, "t1");
  orch->emit_event(ev::TaskQueued{"t2", "other"});
  orch->emit_event(ev::Delegated{"a", "t1", "b", "t3"});
  orch->emit_event(ev::Delegated{"a", "t9", "b", "t4"});
  orch->emit_event(ev::AgentSpawned{"b", std::nullopt, "mock"});
  queue_events(1'400, "t1");

  const Json trace = answer(K::task_trace, Json{{"task", "t1"}});
  ASSERT_EQ(trace.size(), 2'601u);
  EXPECT_EQ(trace[1'200]["type"], "delegated");
  EXPECT_TRUE(std::ranges::is_sorted(seqs(trace)));
  EXPECT_EQ(answer(K::task_trace, Json{{"task", "nope"}}), Json::array());
  EXPECT_EQ(outcome(run(ref(ResourceKind::project), K::task, Json{{"task", "nope"}})), "no task `nope`");

  orchestrate::TaskRecord record;
  record.id = "t1";
  record.owner = "a";
  record.objective = "draft";
  orch->state()->tasks.emplace("t1", orchestrate::TaskEntry(record));
  const Json task = answer(K::task, Json{{"task", "t1"}});
  EXPECT_EQ(task["task"], record.write_json());
  // Every lined event is on the timeline; the feed keeps the last 2,000 of
  // the events with a line or an activity.
  EXPECT_EQ(task["timeline"].size(), 2'600u);
  EXPECT_EQ(print_json(task["timeline"][0]["line"]), R"("queued t1")");
  ASSERT_EQ(task["feed"].size(), 2'000u);
  EXPECT_EQ(task["feed"].back()["event"], trace.back());
  EXPECT_EQ(task["feed"][0]["event"], trace[601]);
}

TEST_F(ProjectArmsTest, AgentsListByCreationThenName) {
  auto agent = [](std::string name, std::uint64_t created) {
    orchestrate::AgentRecord a;
    a.name = a.spec.name = std::move(name);
    a.created_ms = created;
    return a;
  };
  {
    auto state = orch->state();
    for (auto a : {agent("zed", 5), agent("beta", 9), agent("alpha", 9), agent("Alpha", 9)}) {
      state->agents.emplace(a.name, orchestrate::AgentEntry(a));
    }
  }
  std::vector<std::string> names;
  for (const auto& a : answer(K::agents, Json{{"all", "yes"}})) names.push_back(a["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"zed", "Alpha", "alpha", "beta"}));
  EXPECT_EQ(outcome(run(ref(ResourceKind::project), K::agents, Json{{"all", true}})),
            "operation Agents is not built yet");
}

TEST_F(ProjectArmsTest, TheWorkspaceAnswersTheFolderAndWhetherItWasChosen) {
  const Json chosen = answer(K::workspace, Json{{"path", "  "}});
  EXPECT_EQ(chosen, (Json{{"path", (dir.path() / "notes").string()}, {"chosen", true}}));

  Project bare = Project::make("bare", "");
  ASSERT_TRUE(store::store_project_put(*store, bare));
  ASSERT_TRUE(store::store_session_put(*store, "bare-chat", bare.id, Json{{"project", bare.id}}));
  ResourceRef r = ref(ResourceKind::project);
  r.location = {host->runtime_id(), bare.id, "bare-chat"};
  auto answered = run(r, K::workspace);
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(*answered, (Json{{"path", (store->root() / "workspaces" / bare.id).string()}, {"chosen", false}}));
}

}  // namespace
}  // namespace qiv::ui
