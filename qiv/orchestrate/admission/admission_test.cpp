#include <gtest/gtest.h>

#include <thread>

#include "qiv/core/digest.hpp"
#include "qiv/core/records/session.hpp"
#include "qiv/orchestrate/admission/admit.hpp"
#include "qiv/orchestrate/admission/request_digest.hpp"
#include "qiv/orchestrate/records/submission.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/records/work.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/state/work.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/txn_ops.hpp"
#include "qiv/store/txn_windows.hpp"

namespace qiv::orchestrate {
namespace {

using testing::ExecFixture;

TaskSpec admission_spec(std::string objective) {
  TaskSpec spec;
  spec.objective = std::move(objective);
  return spec;
}

std::vector<std::string> tags(const std::vector<OrchEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(testing::written_type(e.kind));
  return out;
}

// The rows of the store's record kinds and tables admission writes.
std::string row_counts(store::Store& store) {
  std::string out;
  for (auto kind : {"orch_work_submission", "orch_task", "orch_board", "orch_work", "orch_work_receipt_sequence",
                    "orch_work_general_turn", "session_execution_scope", "orch_schedule"}) {
    auto rows = store::store_guarded_txn(store, "p1", [&](store::StoreTxn& tx) {
      return store::store_tx_record_list_scope(tx, kind);
    });
    out += std::string(kind) + "=" + std::to_string(rows ? rows->size() : 999) + " ";
  }
  auto sessions = store::store_session_list(store, "p1");
  out += "sessions=" + std::to_string(sessions ? sessions->size() : 999);
  return out;
}

class AdmissionTest : public ExecFixture {
 protected:
  void SetUp() override {
    ExecFixture::SetUp();
    auto project = testing::project_named("p1");
    ASSERT_TRUE(store::store_project_put(*store_, project));
    orch_ = open_exec();
    ASSERT_TRUE(orch_);
    auto writer = testing::agent_of("writer");
    writer.spec.model = "mock:writer";
    testing::add_agent(*orch_, writer);
  }

  std::expected<WorkReceipt, OrchError> admit(WorkTarget target, TaskSpec spec, std::string key = "r1") {
    return admit_work_request(*orch_, std::move(target), std::move(spec), std::move(key));
  }

  std::shared_ptr<Orchestrator> orch_;
};

TEST_F(AdmissionTest, FreshAgentAdmissionWritesItsRecordsAndAnnouncesThem) {
  auto feed = orch_->events().subscribe();
  std::string objective = "  " + std::string(301, 'x') + " ";
  auto receipt = admit(AgentTarget{"writer"}, admission_spec(objective));
  ASSERT_TRUE(receipt) << receipt.error().full_text();

  EXPECT_EQ(receipt->id, *submission_key("p1", "manual", "r1"));
  EXPECT_EQ(receipt->sequence, 1u);
  EXPECT_EQ(receipt->model, "mock:writer");
  ASSERT_TRUE(receipt->task);
  EXPECT_FALSE(receipt->turn);
  EXPECT_EQ(receipt->task->size(), 34u);
  EXPECT_EQ(models_->lanes(), (std::vector<std::string>{"open p1/work/" + receipt->id + " mock:writer",
                                                        "close p1/work/" + receipt->id}));

  auto events = testing::drain(feed);
  EXPECT_EQ(tags(events), (std::vector<std::string>{"board", "work", "task_created"}));
  // The board it made is stored under its goal's key.
  auto keyed = store::store_guarded_txn(*store_, "p1", [](store::StoreTxn& tx) {
    return store::store_tx_records_indexed(tx, store::kBoardsByGoalKey.by_key, "board");
  });
  ASSERT_TRUE(keyed) << keyed.error().message;
  EXPECT_EQ(keyed->size(), 1u);
  const auto& created = std::get<ev::TaskCreated>(events.at(2).kind);
  EXPECT_EQ(created.objective, std::string(300, 'x') + "…");
  EXPECT_TRUE(std::holds_alternative<ExternalOrigin>(created.origin));

  auto task = stored_task(*receipt->task);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->submission, receipt->id);
  EXPECT_EQ(task->conversation, receipt->conversation);
  EXPECT_EQ(task->item, receipt->work);
  EXPECT_EQ(task->state, TaskState::queued);
  EXPECT_TRUE(std::holds_alternative<ExternalOrigin>(task->origin));

  auto session = store::store_session_get(*store_, receipt->conversation);
  ASSERT_TRUE(session && *session);
  auto record = SessionRecord::from_json(**session);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->work_item, receipt->work);
  EXPECT_EQ(record->title, std::string(120, 'x') + "…");
  EXPECT_EQ(record->execution_mode, ExecutionMode::auto_);
  ASSERT_TRUE(record->execution_scope);
  auto scope = store::store_record_get(*store_, "session_execution_scope", *record->execution_scope);
  ASSERT_TRUE(scope && *scope);
  EXPECT_EQ(print_json(**scope), R"({"session":")" + receipt->conversation + R"(","work":")" + receipt->work + "\"}");
  EXPECT_TRUE(orch_->tasks().contains(*receipt->task));
  EXPECT_TRUE(orch_->work().item(receipt->work));
  EXPECT_EQ(orch_->work().tables().boards.size(), 1u);

  // The same request again is a replay: same receipt, nothing written, no
  // event, no lane.
  auto rows = row_counts(*store_);
  auto again = admit(AgentTarget{"writer"}, admission_spec(objective));
  ASSERT_TRUE(again);
  EXPECT_EQ(rec::write_text(*again), rec::write_text(*receipt));
  EXPECT_EQ(row_counts(*store_), rows);
  EXPECT_TRUE(testing::drain(feed).empty());
  EXPECT_EQ(models_->lanes().size(), 2u);

  // The same key for other work is refused.
  auto other = admit(AgentTarget{"writer"}, admission_spec("something else"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().full_text(), "the submission key already names another request");
}

TEST_F(AdmissionTest, ReceiptSequenceCountsPerWorkItem) {
  auto first = admit(AgentTarget{"writer"}, admission_spec("draft"), "r1");
  ASSERT_TRUE(first) << first.error().full_text();
  auto spec = admission_spec("revise");
  spec.item = first->work;
  auto second = admit(AgentTarget{"writer"}, spec, "r2");
  ASSERT_TRUE(second) << second.error().full_text();
  EXPECT_EQ(second->sequence, 2u);
  EXPECT_EQ(second->work, first->work);
  EXPECT_EQ(second->conversation, first->conversation);  // the item's conversation is continued
}

TEST_F(AdmissionTest, GeneralAdmissionTakesTheTurnSlotAndMakesNoTask) {
  auto feed = orch_->events().subscribe();
  auto receipt = admit(GeneralTarget{}, admission_spec("hello"));
  ASSERT_TRUE(receipt) << receipt.error().full_text();
  EXPECT_FALSE(receipt->task);
  EXPECT_EQ(receipt->turn, 0u);
  EXPECT_EQ(receipt->model, "mock:default");
  EXPECT_EQ(tags(testing::drain(feed)), (std::vector<std::string>{"board", "work"}));
  auto slot = store::store_record_get(*store_, "orch_work_general_turn", receipt->conversation + "/0");
  ASSERT_TRUE(slot && *slot);
  EXPECT_EQ(print_json(**slot), R"({"receipt":")" + receipt->id + R"(","owner":null})");
  auto stored = store::store_record_get(*store_, "orch_work_submission", receipt->id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_TRUE((**stored)["agent"].is_null());
  EXPECT_FALSE((**stored).contains("images"));

  // A second message for the same turn finds the slot taken: busy, nothing
  // added (no second conversation), no event.
  auto rows = row_counts(*store_);
  auto spec = admission_spec("hello again");
  spec.item = receipt->work;
  auto busy = admit(GeneralTarget{}, spec, "r2");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().full_text(), "this work is busy; wait for its answer");
  EXPECT_EQ(row_counts(*store_), rows);
  EXPECT_TRUE(testing::drain(feed).empty());
}

TEST_F(AdmissionTest, PicturesOfThePersonsMessageAreReadFromTheWorkingFolder) {
  auto project = testing::project_named("p1");
  project.workspace = (dir_ / "work").string();
  ASSERT_TRUE(store::store_project_put(*store_, project));
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "body";
  std::filesystem::create_directories(dir_ / "work");
  dir_.write("work/a.png", png);
  auto writer = *stored_agent("p1", "writer");
  writer.scope = "p1";
  testing::add_agent(*orch_, writer);

  auto spec = admission_spec("look at this");
  spec.person = true;
  spec.images = {"a.png"};
  auto receipt = admit(AgentTarget{"writer"}, spec);
  ASSERT_TRUE(receipt) << receipt.error().full_text();
  const TaskImage expected{"a.png", sha256_hex(png), png.size()};
  EXPECT_EQ(stored_task(*receipt->task)->images, std::vector<TaskImage>{expected});
  auto stored = store::store_record_get(*store_, "orch_work_submission", receipt->id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(print_json((**stored)["images"]), "[" + rec::write_text(expected) + "]");

  spec.images = {"missing.png"};
  auto refused = admit(AgentTarget{"writer"}, spec, "r2");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_text(), "there is no file missing.png");

  dir_.write("work/big.png", png + std::string(3'500'000, 'x'));
  spec.images = {"big.png"};
  refused = admit(AgentTarget{"writer"}, spec, "r3");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_text(), "big.png is larger than 3.5 MB; make it smaller");
}

}  // namespace
}  // namespace qiv::orchestrate
