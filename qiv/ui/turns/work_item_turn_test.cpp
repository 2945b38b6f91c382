// Conversations on lanes through the host. A work-item conversation: the
// chat is bound to a work item, so its turn goes through the project
// orchestrator's work path (its admission, turn slot and a lane of its
// capacity source over the lane table) and is answered on that lane. A chat
// of no work item whose model a session back end serves is answered on its
// own lane of the runtime's table.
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
#include "qiv/ui/dispatch/real_engine_support.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/host/hub_test_support.hpp"
#include "qiv/ui/turns/chat_turn.hpp"

namespace qiv::ui {
namespace {

using namespace qiv::model::lanes_test;
using qiv::ManualClock;
using model::MemoryLaneStore;

// The chat's own model, a mock, and a lane table whose session back end
// serves that model's spec and answers `answer`.
struct ServedModel {
  explicit ServedModel(const std::string& answer) {
    for (int i = 0; i < 4; ++i) backend->push(model::ModelReply{.text = answer, .tool_calls = {}, .usage = {}});
    auto vendors = std::make_shared<FakeVendors>();
    vendors->backends[std::string(model::split_spec(spec).provider)] = backend;
    table = make_table(std::make_shared<ManualClock>(1'700'000'000'000), std::make_shared<MemoryLaneStore>(), {}, {},
                       vendors);
  }

  std::shared_ptr<model::MockClient> mock = std::make_shared<model::MockClient>(model::MockSetup{});
  std::string spec = mock->spec();
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>(Identity{.spec = spec, .account = "mock"});
  model::SharedLaneTable table;
};

// Runs a turn of the chat and checks it was answered on a lane of `served`.
void expect_answered_on_a_lane(const std::shared_ptr<Host>& host, const std::shared_ptr<ChatHandle>& chat,
                               const std::string& message, const std::string& answer, const ServedModel& served) {
  testing::HubReader hub(host->event_hub());
  ASSERT_TRUE(begin_chat_turn(host, chat, TurnInput{message, {}}));
  const Json finished = hub.until("turn_finished");
  ASSERT_FALSE(finished.is_null());
  EXPECT_EQ(finished["ok"], true) << finished.dump();
  EXPECT_EQ(finished["answer"], answer);
  EXPECT_TRUE(served.mock->requests().empty()) << "the turn ran on the lane, not on the chat's own model";
  EXPECT_FALSE(served.backend->calls().empty());
}

TEST(WorkItemTurn, AWorkItemConversationIsAnsweredOnItsLane) {
  qiv::testing::TempDir dir;
  ServedModel served("Planned on the lane.");
  const std::string& spec = served.spec;
  auto capacity = std::make_shared<orchestrate::LaneModelSource>(served.table, spec);

  // Each project's orchestrator opens over the runtime's store with the lane
  // table's capacity source, as the desktop's opener does.
  auto hooks = std::make_shared<orchestrate::OpeningHooks>();
  hooks->load = orchestrate::load_records;
  hooks->maintain = orchestrate::maintain_capacity;
  auto host = testing::open_real_host(dir.path() / "ws", {served.mock, testing::store_orchestrator_opener(hooks, capacity),
                                                          nullptr, nullptr});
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

  expect_answered_on_a_lane(host, chat, "Plan the week", "Planned on the lane.", served);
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

TEST(WorkItemTurn, AChatWhoseModelKeepsSessionsIsAnsweredOnItsOwnLane) {
  qiv::testing::TempDir dir;
  ServedModel served("Kept in the session.");
  auto host = testing::open_real_host(dir.path() / "ws", {.model = served.mock, .opener = nullptr, .adapter = nullptr,
                                                          .services = nullptr, .lanes = served.table});
  ASSERT_TRUE(host);
  auto chat = host->chats().current();
  expect_answered_on_a_lane(host, chat, "Remember this", "Kept in the session.", served);
  const auto snapshot = served.table->snapshot("session/" + chat->session_id());
  ASSERT_TRUE(snapshot) << "the chat's lane is kept under its id";
  EXPECT_EQ(snapshot->model, served.spec);
  EXPECT_GE(snapshot->calls, 1u);
  host->close();
}

}  // namespace
}  // namespace qiv::ui
