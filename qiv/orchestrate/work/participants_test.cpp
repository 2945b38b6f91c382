// Conversation participants read from task records in a real store.
#include "qiv/orchestrate/work/participants.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/store/records.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::orchestrate {
namespace {

using Strings = std::vector<std::string>;

class ParticipantsTest : public ::testing::Test {
 public:
  // Each test starts on an empty store of its own.
  void SetUp() override {
    auto opened = store::store_open(dir_.path() / "store");
    ASSERT_TRUE(opened) << opened.error().full_text();
    store_ = std::move(*opened);
  }

  // A task record of project p1 (its other fields do not matter here).
  void task(std::string id, std::string owner, std::optional<std::string> parent = std::nullopt,
            std::optional<std::string> report_to = std::nullopt, std::string project = "p1") {
    // The project argument goes only into the record's value; the row itself is stored under p1.
    // That lets a test plant a record that is listed for p1 but claims to belong to p2.
    Json value = {{"id", id}, {"project", project}, {"owner", owner}, {"spec", "ignored"}};
    if (parent) value["parent"] = *parent;
    if (report_to) value["report_to"] = *report_to;
    ASSERT_TRUE(store::store_record_put(*store_, kTaskRecordKind, id, "p1", value));
  }

  std::expected<Participants, OrchError> of(std::set<std::string, std::less<>> conversations) {
    return conversation_participants(*store_, "p1", conversations);
  }

  // Declared before store_, so that the store is released before the directory object is
  // destroyed.
  qiv::testing::TempDir dir_;
  std::shared_ptr<store::Store> store_;
};

// t1, t2 and t3 form a chain owned by a, b and a, which gives a and b once each. t4 reports to a
// conversation that was not asked for, so neither it nor its child t5 counts, and c2 gets no
// entry.
TEST_F(ParticipantsTest, OwnersOfTheWholeTreeBelowAReportingTaskOnceEachInByteOrder) {
  task("t1", "a", std::nullopt, "c1");
  task("t2", "b", "t1");
  task("t3", "a", "t2");
  task("t4", "z", std::nullopt, "elsewhere");
  task("t5", "y", "t4");
  auto found = of({"c1", "c2"});
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, (Participants{{"c1", Strings{"a", "b"}}}));
}

// t2 is reached twice, as a child of t1 for c1 and as a seed of its own for c2, and t3 follows it
// both times. The parent of t4 has no record, which does not keep t4 from counting for c2.
TEST_F(ParticipantsTest, ADescendantReportingElsewhereCountsForBothConversations) {
  task("t1", "a", std::nullopt, "c1");
  task("t2", "b", "t1", "c2");
  task("t3", "c", "t2");
  task("t4", "d", "missing-parent", "c2");
  auto found = of({"c1", "c2"});
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, (Participants{{"c1", Strings{"a", "b", "c"}}, {"c2", Strings{"b", "c", "d"}}}));
}

// Each task is another's parent, so from t1 the walk goes to t2, t3 and back to t1, where the pair
// already taken ends it.
TEST_F(ParticipantsTest, ParentLoopsEnd) {
  task("t1", "a", "t3", "c1");
  task("t2", "b", "t1");
  task("t3", "c", "t2");
  auto found = of({"c1"});
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, (Participants{{"c1", Strings{"a", "b", "c"}}}));
}

TEST_F(ParticipantsTest, BadRecordsFailTheWholeCall) {
  struct Case {
    const char* name;
    std::function<void(ParticipantsTest&)> put;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty owner", [](ParticipantsTest& t) { t.task("t9", ""); }, "invalid participant assignment"},
      {"other project", [](ParticipantsTest& t) { t.task("t9", "x", std::nullopt, std::nullopt, "p2"); },
       "invalid participant assignment"},
      {"duplicate id",
       [](ParticipantsTest& t) {
         // The row has its own key but repeats the id t1 inside the value, so both rows are listed
         // and the second fails to enter the owner map.
         ASSERT_TRUE(store::store_record_put(*t.store_, kTaskRecordKind, "other-row", "p1",
                                             Json{{"id", "t1"}, {"project", "p1"}, {"owner", "q"}}));
       },
       "duplicate participant assignment"},
      {"no owner key",
       [](ParticipantsTest& t) {
         // A missing key fails while the record is read, before the empty-owner check, so the
         // message only has to mention the key.
         ASSERT_TRUE(store::store_record_put(*t.store_, kTaskRecordKind, "t9", "p1", Json{{"id", "t9"}, {"project", "p1"}}));
       },
       "owner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left behind; in the first round neither row exists and the
    // deletes must still succeed.
    ASSERT_TRUE(store::store_record_delete(*store_, kTaskRecordKind, "t9"));
    ASSERT_TRUE(store::store_record_delete(*store_, kTaskRecordKind, "other-row"));
    task("t1", "a", std::nullopt, "c1");
    c.put(*this);
    auto found = of({"c1"});
    ASSERT_FALSE(found);
    EXPECT_NE(found.error().message.find(c.error), std::string::npos) << found.error().message;
  }
}

}  // namespace
}  // namespace qiv::orchestrate
