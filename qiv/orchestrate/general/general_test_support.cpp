/*
 * Puts the stored state of a General turn in place by writing records directly into project p1
 * instead of going through admission. SetUp leaves an open orchestrator and conversation c1 bound
 * to work item w-1, and the submission, slot and turn helpers are fixed to that conversation.
 * Writes go through guarded transactions, and the reading helpers return nullopt for a missing
 * record and an unreadable one alike.
 */
#include "qiv/orchestrate/general/general_test_support.hpp"
#include "qiv/orchestrate/state/work.hpp"

namespace qiv::orchestrate::testing {

void GeneralFixture::SetUp() {
  OrchFixture::SetUp();
  // Opened before put_item, which also places the item in the orchestrator's memory.
  orch_ = open();
  ASSERT_TRUE(orch_);
  WorkItem item = WorkItem::make("p1", "b-1", "user", "Write the plan");
  item.id = "w-1";
  put_item(item);
  conversation("c1", "w-1");
}

// An upsert, so a test changes a stored record by writing it again under the same id.
void GeneralFixture::record(std::string_view kind, std::string_view id, const Json& value) {
  in_txn([&](store::StoreTxn& tx) { ASSERT_TRUE(store::store_tx_record_upsert(tx, kind, id, value)); });
}

void GeneralFixture::put_item(const WorkItem& item) {
  auto value = item.write_json();
  ASSERT_TRUE(value);
  record(kWorkItemKind, item.id, *value);
  // With no orchestrator open there is no memory to update, and the store alone is written.
  if (orch_) orch_->work().put(item);
}

std::optional<WorkItem> GeneralFixture::item(std::string_view id) {
  auto value = store::store_record_get(*store_, kWorkItemKind, id);
  if (!value || !*value) return std::nullopt;
  auto read = WorkItem::from_value(**value);
  return read ? std::optional(*read) : std::nullopt;
}

// Rewrites the whole record: a second call for the same id drops its former work item, and the
// turn count falls back to 0 unless given.
void GeneralFixture::conversation(std::string id, std::optional<std::string> work, std::uint32_t turn_count) {
  auto session = SessionRecord::make(id, "p1", CarryPolicy{}, std::nullopt);
  session.work_item = std::move(work);
  session.turn_count = turn_count;
  auto value = session.write_json();
  ASSERT_TRUE(value);
  in_txn([&](store::StoreTxn& tx) {
    // Sessions are written by separate insert and update calls, so the same transaction first
    // looks whether the id exists.
    auto stored = store::store_tx_session_get_scoped(tx, id);
    ASSERT_TRUE(stored);
    if (*stored)
      ASSERT_TRUE(store::store_tx_session_update(tx, id, *value));
    else
      ASSERT_TRUE(store::store_tx_session_insert(tx, id, *value));
  });
}

Submission GeneralFixture::submit(std::string id, std::string text, std::uint32_t turn, std::uint64_t sequence,
                                  bool with_slot) {
  Submission s;
  s.receipt.id = id;
  s.receipt.project = "p1";
  s.receipt.origin = "manual";
  // The id doubles as the request, so submissions with different ids never share one.
  s.receipt.request = id;
  s.receipt.digest = "d";
  s.receipt.conversation = "c1";
  s.receipt.work = "w-1";
  s.receipt.turn = turn;
  s.receipt.model = "mock";
  s.receipt.sequence = sequence;
  s.target = GeneralTarget{};
  s.spec.objective = std::move(text);
  put_submission(s);
  // No owner means admitted but not yet claimed.
  if (with_slot) slot(turn, id, std::nullopt);
  return s;
}

void GeneralFixture::put_submission(const Submission& s) {
  auto value = s.write_json();
  EXPECT_TRUE(value);
  // EXPECT carries on after a failure, so the value is tested again before it is dereferenced.
  if (value) record(kSubmissionKind, s.receipt.id, *value);
}

void GeneralFixture::slot(std::uint32_t turn, std::string receipt, std::optional<GeneralOwner> owner) {
  record(kGeneralSlotKind, general_slot_key("c1", turn),
         GeneralSlot{.receipt = std::move(receipt), .owner = std::move(owner)}.write_json());
}

std::optional<GeneralSlot> GeneralFixture::stored_slot(std::uint32_t turn) {
  auto value = store::store_record_get(*store_, kGeneralSlotKind, general_slot_key("c1", turn));
  if (!value || !*value) return std::nullopt;
  auto read = GeneralSlot::from_value(**value);
  return read ? std::optional(*read) : std::nullopt;
}

std::optional<GeneralWorkResult> GeneralFixture::stored_result(std::string_view id) {
  auto value = store::store_record_get(*store_, kGeneralResultKind, id);
  if (!value || !*value) return std::nullopt;
  auto read = GeneralWorkResult::from_value(**value);
  return read ? std::optional(*read) : std::nullopt;
}

void GeneralFixture::finished_turn(std::uint32_t index, std::string answer, std::optional<std::string> error) {
  Turn t = Turn::make(index, "question");
  t.answer = std::move(answer);
  t.error = std::move(error);
  t.incomplete = false;
  auto value = t.write_json();
  ASSERT_TRUE(value);
  in_txn([&](store::StoreTxn& tx) { ASSERT_TRUE(store::store_tx_session_turn_put(tx, "c1", index, *value)); });
  // The count is one past the index: finishing turn 0 sets it to 1, the index of the next turn.
  // This also binds c1 to w-1 again, whatever it was bound to before.
  conversation("c1", "w-1", index + 1);
}

}  // namespace qiv::orchestrate::testing
