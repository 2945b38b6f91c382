// How a scheduled task that an agent sets up or changes (the action
// `agents.schedule`) is worded for the person: its timing in words, and the
// full approval label that says when it runs, who runs it, what each run is
// told and what happens to missed and overlapping runs.
//
//   schedule_change_label({{"every_minutes", 30}, {"objective", "Check mail"}}, nullptr)
//     == "Run on its own every 30 minutes\n  Each run: Check mail"
//
// For a change of a stored schedule, StoredScheduleLabels (a label provider)
// reads the schedule so that the label can name it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "qiv/core/json.hpp"
#include "qiv/interact/interaction/labels.hpp"
#include "qiv/orchestrate/records/schedule.hpp"

namespace qiv::store {
class Store;
}

namespace qiv::interact {

// The timing keys of the input in words, followed by " ({tz})" when they name
// a zone; "" when they do not make a usable timing (an input that does not
// read counts as a timing with nothing set).
std::string schedule_timing_text(const Json& input);

// The approval label of an `agents.schedule` input; `stored` is the record of
// the schedule being changed, when it was found.
std::string schedule_change_label(const Json& input, const orchestrate::ScheduleRecord* stored);

// Words approvals of changes to stored schedules: answers only `agents.schedule`
// requests whose `schedule` is a string naming a schedule record of the
// store that reads; declines on a store error or anything else, leaving the
// built-in label to name "a scheduled task".
class StoredScheduleLabels final : public LabelProvider {
 public:
  explicit StoredScheduleLabels(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}
  std::optional<std::string> approval_label(const runtime::ApprovalRequest& request) const override;

 private:
  std::shared_ptr<store::Store> store_;
};

}  // namespace qiv::interact
