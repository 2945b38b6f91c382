/*
 * Turns the JSON input of a schedule action into text for a person to approve. A non-empty
 * `schedule` decides whether the label opens as a change or as a new task; indented lines on what
 * each run is told and on missed and overlapping runs follow in both cases. StoredScheduleLabels
 * looks up the record and passes it to the same wording function, so finding one alters only how
 * the task is named.
 */
#include "qiv/interact/interaction/schedule_wording.hpp"

#include <string_view>
#include <vector>

#include "qiv/core/clock.hpp"
#include "qiv/core/text.hpp"
#include "qiv/interact/interaction/shared_pieces.hpp"
#include "qiv/orchestrate/schedules/describe.hpp"
#include "qiv/store/records.hpp"

namespace qiv::interact {

namespace {

// Reads the timing against the current time. The error is a sentence for the person, which the
// label shows and schedule_timing_text drops.
std::expected<std::string, std::string> timing_of(const Json& input) {
  return orchestrate::describe_when_value(input, system_clock()->unix_ms());
}

}  // namespace

std::string schedule_timing_text(const Json& input) { return timing_of(input).value_or(std::string()); }

namespace {

// Adds nothing for an empty text. Each line break gains four spaces, so later lines of a text sit
// deeper than the label's own lines, which are indented by two.
void append_told(std::string& out, const Json& input, std::string_view key, std::string_view word) {
  const std::string text = text_of(input, key);
  if (text.empty()) return;
  out += "\n  ";
  out += word;
  out += ": ";
  for (char c : text) {
    if (c == '\n') {
      out += "\n    ";
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string schedule_change_label(const Json& input, const orchestrate::ScheduleRecord* stored) {
  const auto timing = timing_of(input);
  const std::string when = timing.value_or(std::string());
  const std::string schedule = text_of(input, "schedule");
  const bool change = !schedule.empty();
  std::string out;
  if (change) {
    std::vector<std::string> changes;
    if (!when.empty()) changes.push_back("run it " + when);
    // For `context` the key's presence is enough, so null still counts as a change; `objective`
    // counts only when it has text.
    if (!text_of(input, "objective").empty() || (input.is_object() && input.contains("context"))) {
      changes.emplace_back("change what it does");
    }
    if (input_true(input, "resume")) changes.emplace_back("resume it");
    if (input_true(input, "run_now")) changes.emplace_back("run it now");
    const std::string name = stored ? "\"" + clip_line(stored->task.objective, 80) + "\" (" + stored->says + ")"
                                    : std::string("a scheduled task");
    out = "Change " + name;
    for (std::size_t i = 0; i < changes.size(); ++i) {
      out += i == 0 ? ": " : ", ";
      out += changes[i];
    }
  } else {
    // A new task's label says when it runs; the person is never asked to
    // approve one that names no time it can be read as.
    out = timing ? "Run on its own " + when : "Run on its own, but its timing is not valid: " + timing.error();
  }
  if (const std::string to = text_of(input, "to"); !to.empty()) out += ", by " + to;
  append_told(out, input, "objective", "Each run");
  append_told(out, input, "context", "It is told");
  const std::string if_missed = text_of(input, "if_missed");
  if (if_missed == "skip") {
    out += "\n  A run missed while the computer is off is let go.";
  } else if (if_missed == "once" && change) {
    // Said only for a change; a new task with `once` gets no sentence.
    out += "\n  A run missed while the computer is off runs when it is back.";
  }
  if (input.is_object()) {
    if (auto overlap = input.find("overlap"); overlap != input.end() && overlap->is_boolean()) {
      if (overlap->get<bool>()) {
        out += "\n  A run starts even while the last one is still going.";
      } else if (change) {
        out += "\n  A run waits for the last one to end.";
      }
    }
  }
  return out;
}

std::optional<std::string> StoredScheduleLabels::approval_label(const runtime::ApprovalRequest& request) const {
  if (request.action != "agents.schedule" || !store_ || !request.input.is_object()) return std::nullopt;
  auto id = request.input.find("schedule");
  if (id == request.input.end() || !id->is_string()) return std::nullopt;
  auto row = store::store_record_get(*store_, orchestrate::kScheduleKind, id->get_ref<const std::string&>());
  // The first test catches a store error, the second a record that is not there; both decline.
  if (!row || !*row) return std::nullopt;
  auto record = orchestrate::ScheduleRecord::from_value(**row);
  if (!record) return std::nullopt;
  return schedule_change_label(request.input, &*record);
}

}  // namespace qiv::interact
