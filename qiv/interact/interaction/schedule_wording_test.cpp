/*
 * Pins the wording by comparing whole labels, so a changed word, comma or indent fails a test. The
 * first tests call the wording functions directly with JSON literals and no record. The
 * StoredSchedule fixture puts one readable and one unreadable record in a temporary store and goes
 * through action_approval_label, which covers the lookup and the fallback to the built-in wording
 * together.
 */
#include "qiv/interact/interaction/schedule_wording.hpp"

#include <gtest/gtest.h>

#include "qiv/interact/interaction/action_labels.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/store.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::interact {
namespace {

TEST(ScheduleWording, ChangesWithoutAStoredRecord) {
  EXPECT_EQ(schedule_change_label({{"schedule", "s-1"}, {"resume", true}, {"run_now", true}}, nullptr),
            "Change a scheduled task: resume it, run it now");
  // The string `yes` is not the boolean true, so it is ignored, and with no change to list the
  // colon is left out as well.
  EXPECT_EQ(schedule_change_label({{"schedule", "s-1"}, {"resume", "yes"}}, nullptr), "Change a scheduled task");
  // A null context is present, which is enough for the change to be named, but it has no text, so
  // no `It is told` line follows.
  EXPECT_EQ(schedule_change_label({{"schedule", "s-1"}, {"context", nullptr}}, nullptr),
            "Change a scheduled task: change what it does");
  EXPECT_EQ(schedule_change_label({{"schedule", "s-1"}, {"if_missed", "once"}, {"overlap", false}}, nullptr),
            "Change a scheduled task\n  A run missed while the computer is off runs when it is back."
            "\n  A run waits for the last one to end.");
  EXPECT_EQ(schedule_change_label({{"schedule", "s-1"}, {"every_minutes", 30}, {"objective", "x"}}, nullptr),
            "Change a scheduled task: run it every 30 minutes, change what it does\n  Each run: x");
  EXPECT_EQ(schedule_timing_text({{"at", "09:00"}, {"tz", "Europe/Paris"}}), "every day at 09:00 (Europe/Paris)");
  // A bare string has no timing keys to read, and the result is empty text, not a failure.
  EXPECT_EQ(schedule_timing_text(Json("every day")), "");
}

TEST(ScheduleWording, NewTasks) {
  const Json input = {{"every_minutes", 30},
                      {"to", "Ada"},
                      {"objective", "write the report\nsend it"},
                      {"context", "  the usual place "},
                      {"if_missed", "skip"},
                      {"overlap", true}};
  // The break inside the objective comes out as a break and four spaces, and the spaces around the
  // context are gone.
  EXPECT_EQ(schedule_change_label(input, nullptr),
            "Run on its own every 30 minutes, by Ada\n  Each run: write the report\n    send it\n  It is told: the usual place"
                "\n  A run missed while the computer is off is let go."
                "\n  A run starts even while the last one is still going.");
  // Sentences that only describe a change add nothing to a new task.
  EXPECT_EQ(schedule_change_label({{"if_missed", "once"}, {"overlap", false}, {"every_minutes", 30}}, nullptr),
            "Run on its own every 30 minutes");
}

// A new task is never offered for approval without saying when it runs: a
// timing the check refuses is named with the check's sentence.
TEST(ScheduleWording, ANewTaskWhoseTimingIsNotValidSaysWhy) {
  // The cases are a number out of range, a time that does not parse and no timing at all. The rest
  // of the label still follows the reason, as `by Ada` does in the last.
  const struct {
    Json input;
    std::string label;
  } cases[] = {
      {{{"every_minutes", 0}, {"objective", "x"}},
       "Run on its own, but its timing is not valid: every_minutes must be at least 5\n  Each run: x"},
      {{{"at", "25:99"}},
       "Run on its own, but its timing is not valid: `25:99` is not a time of day; use HH:MM, e.g. 09:00"},
      {{{"objective", "x"}, {"to", "Ada"}},
       "Run on its own, but its timing is not valid: say when: at (HH:MM), every_minutes, or cron, by Ada\n  Each run: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(schedule_change_label(c.input, nullptr), c.label) << c.input.dump();
  // The activity line keeps to the timing it can read.
  EXPECT_EQ(schedule_timing_text({{"every_minutes", 0}}), "");
}

class StoredSchedule : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::store_open(tmp_ / "store");
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = *opened;
    orchestrate::ScheduleRecord schedule;
    schedule.id = "s-7";
    schedule.project = "p1";
    schedule.agent = "ada";
    schedule.task.objective = "Send the weekly report";
    schedule.says = "every Monday at 09:00";
    ASSERT_TRUE(store::store_record_put(*store_, orchestrate::kScheduleKind, "s-7", "p1", schedule.write_json()));
    // The key is found, but the value has a number for its id and no other field, so the lookup
    // succeeds and reading the record fails.
    ASSERT_TRUE(store::store_record_put(*store_, orchestrate::kScheduleKind, "s-bad", "p1", Json{{"id", 1}}));
  }

  std::string label(const Json& input) const {
    runtime::ApprovalRequest request;
    request.action = "agents.schedule";
    request.input = input;
    // Goes through the full choice of labels, so a provider that declines shows up as the built-in
    // wording and not as an empty result.
    return action_approval_label(Labels({std::make_shared<StoredScheduleLabels>(store_)}), request);
  }

  // Declared before the store, so the fixture lets go of the store before the folder is removed.
  qiv::testing::TempDir tmp_;
  std::shared_ptr<store::Store> store_;
};

TEST_F(StoredSchedule, NamesTheStoredTask) {
  EXPECT_EQ(label({{"schedule", "s-7"}, {"run_now", true}}),
            "Change \"Send the weekly report\" (every Monday at 09:00): run it now");
  // No record, a record that does not read, an id that is not a string: the
  // built-in wording, the same as without the store's help.
  for (const Json& id : {Json("s-none"), Json("s-bad")}) {
    EXPECT_EQ(label({{"schedule", id}, {"run_now", true}}), "Change a scheduled task: run it now");
  }
  // A number gives no text for `schedule`, so the wording takes the branch for a new task, and
  // without timing keys that branch states why the timing is not valid.
  EXPECT_EQ(label({{"schedule", 7}, {"run_now", true}}),
            "Run on its own, but its timing is not valid: say when: at (HH:MM), every_minutes, or cron");
}

}  // namespace
}  // namespace qiv::interact
