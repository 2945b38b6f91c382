// A work-item conversation through the host: the chat is bound to a work
// item, so its turn goes through the project orchestrator's work path (its
// admission, turn slot and a lane of its capacity source over the lane
// table) and is answered on that lane.
#include <gtest/gtest.h>

#include "qiv/model/lanes/lane_test_support.hpp"
#include "qiv/model/mock.hpp"
#include "qiv/orchestrate/execution/lane_model_source.hpp"
#include "qiv/orchestrate/general/general_store.hpp"
#include "qiv/orchestrate/records/board.hpp"
#include "qiv/orchestrate/records/general_work.hpp"
#include "qiv/orchestrate/records/submission.hpp"
#include "qiv/orchestrate/records/work_item.hpp"
#include "qiv/orchestrate/state/loading.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/records.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/host/hub_test_support.hpp"
#include "qiv/ui/host/real_engine_support.hpp"
#include "qiv/ui/turns/chat_turn.hpp"

namespace qiv::ui {
namespace {

using namespace qiv::model::lanes_test;
using qiv::ManualClock;
using model::MemoryLaneStore;

TEST(WorkItemTurn, AWorkItemConversationIsAnsweredOnItsLane) {
  qiv::testing::TempDir dir;
  auto mock = std::make_shared<model::MockClient>(model::MockSetup{});
  const std::string spec = mock->spec();
  auto backend = std::make_shared<FakeBackend>(Identity{.spec = spec, .account = "mock"});
  backend->push(model::ModelReply{.text = "Planned on the lane.", .tool_calls = {}, .usage = {}});
  auto vendors = std::make_shared<FakeVendors>();
  vendors->backends[std::string(model::split_spec(spec).provider)] = backend;
  auto clock = std::make_shared<ManualClock>(1'700'000'000'000);
  auto table = make_table(clock, std::make_shared<MemoryLaneStore>(), {}, {}, vendors);
  auto capacity = std::make_shared<orchestrate::LaneModelSource>(table, spec);

  // Each project's orchestrator opens over the runtime's store with the lane
  // table's capacity source, as the desktop's opener does.
  auto hooks = std::make_shared<orchestrate::OpeningHooks>();
  hooks->load = orchestrate::load_records;
  hooks->maintain = orchestrate::maintain_capacity;
  auto host = testing::open_real_host(dir.path() / "ws",
                                      {mock, testing::store_orchestrator_opener(hooks, capacity), nullptr, nullptr});
  ASSERT_TRUE(host);

  // Bind the current chat to a work item of its project.
  auto chat = host->chats().current();
  std::string work_item;
  {
    auto lock = chat->lock_session({});
    ASSERT_TRUE(lock);
    SessionRecord& record = testing::engine_session_record(lock->session());
    auto board = orchestrate::Board::make(record.project, "user", "Board", std::nullopt);
    ASSERT_TRUE(store::store_record_put(host->store(), orchestrate::kBoardKind, board.id, record.project,
                                        board.write_json()));
    auto item = orchestrate::WorkItem::make(record.project, board.id, "user", "Plan the week");
    item.conversation = record.id;
    ASSERT_TRUE(store::store_record_put(host->store(), orchestrate::kWorkItemKind, item.id, record.project,
                                        *item.write_json()));
    record.work_item = item.id;
    work_item = item.id;
    record.model = spec;
    ASSERT_TRUE(store::store_session_put(host->store(), record.id, record.project, record.write_json().value()));
  }

  testing::HubReader hub(host->event_hub());
  ASSERT_TRUE(begin_chat_turn(host, chat, TurnInput{"Plan the week", {}}));
  const Json finished = hub.until("turn_finished");
  ASSERT_FALSE(finished.is_null());
  EXPECT_EQ(finished["ok"], true) << finished.dump();
  EXPECT_EQ(finished["answer"], "Planned on the lane.");
  EXPECT_TRUE(mock->requests().empty()) << "the turn ran on the lane, not on the chat's own model";
  EXPECT_FALSE(backend->calls().empty());
  // The message was admitted as the item's work and its result kept.
  auto submissions = store::store_record_list(host->store(), orchestrate::kSubmissionKind);
  ASSERT_TRUE(submissions);
  ASSERT_EQ(submissions->size(), 1u);
  const std::string receipt = (*submissions)[0]["receipt"]["id"].get<std::string>();
  EXPECT_EQ((*submissions)[0]["receipt"]["work"], work_item);
  auto kept = store::store_record_get(host->store(), orchestrate::kGeneralResultKind, receipt);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((**kept)["answer"], "Planned on the lane.");
  host->close();
}

}  // namespace
}  // namespace qiv::ui
