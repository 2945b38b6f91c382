// Fixtures of the General turn's tests: an orchestrator over a real store,
// with a conversation bound to a work item, admitted submissions and their
// slots written the way admission writes them.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "qiv/core/records/session.hpp"
#include "qiv/core/records/turn.hpp"
#include "qiv/orchestrate/records/general_work.hpp"
#include "qiv/orchestrate/records/submission.hpp"
#include "qiv/orchestrate/records/work_item.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/txn_ops.hpp"

namespace qiv::orchestrate::testing {

class GeneralFixture : public OrchFixture {
 protected:
  void SetUp() override;

  template <typename F>
  void in_txn(F&& body) {
    auto done =
        store::store_guarded_txn(*store_, "p1", [&](store::StoreTxn& tx) -> std::expected<void, store::StoreError> {
          body(tx);
          return {};
        });
    ASSERT_TRUE(done) << done.error().full_text();
  }

  void record(std::string_view kind, std::string_view id, const Json& value);

  // Stored, and held in memory as every writer of items leaves it.
  void put_item(const WorkItem& item);
  std::optional<WorkItem> item(std::string_view id = "w-1");

  // A conversation of p1, bound to the work item when one is given.
  void conversation(std::string id, std::optional<std::string> work, std::uint32_t turn_count = 0);

  // An admitted message for General in conversation c1, turn `turn`, with its
  // ownerless slot.
  Submission submit(std::string id, std::string text, std::uint32_t turn = 0, std::uint64_t sequence = 1,
                    bool with_slot = true);
  void put_submission(const Submission& s);
  void slot(std::uint32_t turn, std::string receipt, std::optional<GeneralOwner> owner);
  std::optional<GeneralSlot> stored_slot(std::uint32_t turn);
  std::optional<GeneralWorkResult> stored_result(std::string_view id);

  // The stored turn `index` of c1 as a finished turn with that answer; the
  // conversation then counts it.
  void finished_turn(std::uint32_t index, std::string answer, std::optional<std::string> error = std::nullopt);

  std::shared_ptr<Orchestrator> orch_;
};

}  // namespace qiv::orchestrate::testing
