/*
 * Tests paging over automations and over the runs of one automation. The fixture drives the shared
 * clock, so each saved automation carries a chosen time and the expected order is known. The first
 * test walks cursors to the end and tries limits at and beyond their bounds; the second writes run
 * records straight into the store, so no run has to be started.
 */
#include "qiv/orchestrate/automation/listing.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/automation/saving.hpp"
#include "qiv/orchestrate/records/record_test_support.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/store/guarded_txn.hpp"

namespace qiv::orchestrate {
namespace {

class Listing : public testing::OrchFixture {
 protected:
  void SetUp() override {
    OrchFixture::SetUp();
    orch_ = open();
  }

  // The clock is set before the save, because the time stored with the definition decides its
  // place in the list. Each call in a test passes its own key, so it makes a separate automation.
  std::string saved_at(std::uint64_t now, std::string key) {
    clock_.now->store(now);
    auto saved = save_automation(*orch_, {std::move(key), std::nullopt, std::nullopt, testing::parse_and_read<Draft>(R"(
        {"name":"n","trigger":{"kind":"manual"},"inputs":[],
         "steps":[{"id":"s1","name":"Ask","action":{"kind":"approval","title":"Go?","inputs":[]}}]})")});
    EXPECT_TRUE(saved) << saved.error().message;
    return saved->automation;
  }

  std::vector<std::string> ids(const AutomationPage& page) {
    std::vector<std::string> out;
    for (const auto& entry : page.entries) out.push_back(entry.definition.id);
    return out;
  }

  std::shared_ptr<Orchestrator> orch_;
};

TEST_F(Listing, AutomationsPageByPageNewestFirst) {
  const auto old = saved_at(1000, "k1");
  auto a = saved_at(2000, "k2");
  auto b = saved_at(2000, "k3");
  if (b < a) std::swap(a, b);  // equal times list by ascending id
  const std::vector<std::string> order{a, b, old};

  std::vector<std::string> walked;
  std::optional<std::string> cursor;
  // Follows `next` until it is absent, so the walk also proves that the last page carries no
  // cursor.
  do {
    auto page = list_automations(*store_, "p1", cursor, 0);  // a limit of 0 lists one
    ASSERT_TRUE(page) << page.error().message;
    ASSERT_EQ(page->entries.size(), 1u);
    walked.push_back(page->entries[0].definition.id);
    cursor = page->next;
  } while (cursor);
  EXPECT_EQ(walked, order);

  // Three items under a limit of 3 fill the page exactly, which must not yield a cursor to an
  // empty page.
  auto exact = list_automations(*store_, "p1", std::nullopt, 3);
  EXPECT_EQ(ids(*exact), order);
  EXPECT_FALSE(exact->next);
  auto two = list_automations(*store_, "p1", std::nullopt, 2);
  // The cursor names b, the last item on the page, not the first item of the next one.
  EXPECT_EQ(two->next, "[2000,\"" + b + "\"]");
  // 500 is held to 100, and only the oldest automation follows b.
  EXPECT_EQ(ids(*list_automations(*store_, "p1", two->next, 500)), std::vector<std::string>{old});
  // Well formed, but no item has this key; the next line covers text that is not JSON. Both give
  // the same refusal.
  EXPECT_EQ(list_automations(*store_, "p1", "[1,\"a-gone\"]", 2).error().message, "the list changed; refresh it");
  EXPECT_EQ(list_automations(*store_, "p1", "nonsense", 2).error().message, "the list changed; refresh it");
}

TEST_F(Listing, RunsOfOneAutomation) {
  const auto automation = saved_at(1000, "k1");
  EXPECT_EQ(automation_run_history(*store_, "p1", "a-none", std::nullopt, std::nullopt).error().message,
            "the automation is unavailable");
  for (int i = 0; i < 3; ++i) {
    orchestrate::Run run;
    run.id = "ar-" + std::to_string(i);
    run.project = "p1";
    // ar-2 belongs to another automation and is the newest at 102, so it would head the first page
    // if the filter let it through.
    run.automation = i < 2 ? automation : "a-other";
    run.created_ms = 100 + static_cast<std::uint64_t>(i);
    run.revision.number = 1;
    ASSERT_TRUE(store::store_guarded_txn(*store_, "p1", [&](store::StoreTxn& tx) {
      return store_record(tx, kRunKind, run.id, run, true);
    }));
  }
  auto page = automation_run_history(*store_, "p1", automation, std::nullopt, 1);
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_EQ(page->runs.size(), 1u);
  // ar-1 was created at 101 and ar-0 at 100, so the newer one comes first and the cursor leads to
  // the older.
  EXPECT_EQ(page->runs[0].id, "ar-1");
  auto rest = automation_run_history(*store_, "p1", automation, page->next, 1);
  ASSERT_EQ(rest->runs.size(), 1u);
  EXPECT_EQ(rest->runs[0].id, "ar-0");
  EXPECT_FALSE(rest->next);
}

}  // namespace
}  // namespace qiv::orchestrate
