/*
 * Builds a JSON calendar by merging the slots that schedules are still to start with the tasks and
 * runs already recorded. calendar_snapshot checks the window and zone, then loads the records
 * through calendar_records_read in one transaction. It collects the slots that recorded work has
 * used before it expands the schedules, so that a started slot is not also listed as planned. The
 * functions for each kind feed one Events collector with a shared limit; the result is then
 * sorted, written as UTC text and measured. Windows are half-open: from is included, to is not.
 */
#include "qiv/ui/views/calendar.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <tuple>
#include <type_traits>
#include <utility>

#include "qiv/core/digest.hpp"
#include "qiv/core/record.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/time_zone.hpp"
#include "qiv/core/timestamp.hpp"
#include "qiv/orchestrate/schedules/next_run.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/txn_windows.hpp"

namespace qiv::ui {

namespace {

using orchestrate::RunPhase;
using orchestrate::TaskState;

// Length given to an event whose end is not known, so that it still covers some time; end_known is
// then false.
constexpr std::uint64_t kSlotMs = 60'000;
constexpr std::uint64_t kMinuteMs = 60'000;
// In minutes. Stepping divides by the interval, so this lower bound also keeps a stored zero from
// reaching that division.
constexpr std::uint64_t kShortestInterval = 5;
constexpr std::uint64_t kRowsPerKind = store::kRecordWindowCap;  // one more than allowed shows an excess
constexpr std::size_t kTitleUnits = 240;

constexpr std::uint64_t kDayMs = 86'400'000;
static_assert(kCalendarMaxWindowMs % kDayMs == 0);
constexpr std::string_view kTooManyExecutions = "the calendar has too many executions; choose a shorter period";

// Adds without wrapping: max() - b cannot underflow, and a sum beyond the range becomes the
// maximum. A wrapped sum would be small and put an event's end before its start.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The longest leading part of the text of at most 240 UTF-16 code units: a
// character outside the Basic Multilingual Plane counts two.
std::string title_cut(std::string_view text) { return std::string(first_chars(text, kTitleUnits, TextUnit::utf16)); }

// The views point at string literals, so an Event may keep them after the record is gone. With no
// default, compilers that check enum switches can warn about an unhandled new state; the last
// return covers values outside the enumerators.
std::string_view task_state_text(TaskState state) {
  switch (state) {
    case TaskState::pending:
    case TaskState::queued:
      return "planned";
    case TaskState::running:
      return "running";
    case TaskState::waiting:
    case TaskState::suspended:
      return "needs_you";
    case TaskState::done:
      return "completed";
    case TaskState::failed:
      return "failed";
    case TaskState::cancelled:
      return "cancelled";
  }
  return "planned";
}

// Interrupted runs share needs_you with those awaiting approval, yet run_open counts only the
// latter as open. An interrupted run is therefore shown with a known end.
std::string_view run_phase_text(RunPhase phase) {
  switch (phase) {
    case RunPhase::pending:
      return "planned";
    case RunPhase::running:
      return "running";
    case RunPhase::waiting_approval:
    case RunPhase::interrupted:
      return "needs_you";
    case RunPhase::completed:
      return "completed";
    case RunPhase::failed:
      return "failed";
    case RunPhase::cancelled:
      return "cancelled";
  }
  return "planned";
}

// These phases must agree with the names queried in calendar_records_read. A phase added only here
// would miss runs last updated before the window; one added only there would load runs that
// run_event then judges by their end.
bool run_open(RunPhase phase) {
  return phase == RunPhase::pending || phase == RunPhase::running || phase == RunPhase::waiting_approval;
}

// The read's error; a failed begin or commit arrives as the store's error.
struct ReadFailure {
  ReadFailure(UiError failure) : error(std::move(failure)) {}  // NOLINT: QIV_TRY passes errors on
  UiError error;
};
// The unnamed std::type_identity argument only carries the wanted error type: it picks this
// overload and lets argument-dependent lookup find it through ReadFailure's namespace.
[[maybe_unused]] ReadFailure from_store_error(std::type_identity<ReadFailure>, store::StoreError error) {
  return ReadFailure(ui_error(std::move(error)));
}

// Hashes the printed record as a whole, so the revision also changes when fields are written in
// another order.
std::string revision_of(const Json& record) { return blake3_hex(print_json(record)); }

// One calendar entry before it becomes JSON. The string_view members own nothing and must point at
// text that outlives the entry; string literals are used here. Callers leave start_text empty, and
// Events::add fills it from start.
struct Event {
  std::string id;
  std::string title;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool end_known = false;
  std::string_view state;
  std::string source_record;
  std::string source_revision;
  std::string_view next_action;
  std::string start_text;
};

class Events {
 public:
  [[nodiscard]] std::expected<void, UiError> add(Event event) {
    // Checked before the insert, so the 1,000th event is taken and the next refused. The refusal
    // ends the whole snapshot instead of dropping the excess.
    if (events_.size() >= kCalendarMaxEvents) {
      return std::unexpected(
          ui_refusal(fmt::format("Calendar has more than {} occurrences; choose a shorter period", kCalendarMaxEvents)));
    }
    auto start = utc_timestamp_text(event.start);
    if (!start) return std::unexpected(std::move(start).error());
    event.start_text = std::move(*start);
    events_.push_back(std::move(event));
    return {};
  }
  std::vector<Event>& all() { return events_; }

 private:
  std::vector<Event> events_;
};

// Turns stored rows into typed records, all or none: the first row that read rejects ends the
// call, so an unreadable record fails the snapshot instead of vanishing from it.
template <typename T, typename Read>
std::expected<std::vector<T>, UiError> read_all(const std::vector<Json>& rows, Read read) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (const Json& row : rows) {
    auto value = read(row);
    if (!value) return std::unexpected(ui_error(std::move(value).error()));
    out.push_back(std::move(*value));
  }
  return out;
}

// Moves next_ms forward to the window if needed, then walks from slot to slot until to. A paused
// schedule, or one without a next slot, adds nothing and is no error.
std::expected<void, UiError> schedule_events(const orchestrate::ScheduleRecord& schedule,
                                             const std::set<std::pair<std::string, std::uint64_t>>& used,
                                             std::uint64_t from, std::uint64_t to, Events& events) {
  const std::string revision = revision_of(schedule.write_json());
  const std::string title = title_cut(schedule.task.objective);
  if (schedule.paused || !schedule.next_ms) return {};
  std::uint64_t slot = *schedule.next_ms;
  // A one-time schedule is not moved, since it has no later slot. The test slot < from also makes
  // from at least 1 and from - slot positive, which the unsigned subtractions below rely on.
  if (slot < from && !schedule.when.once) {
    if (schedule.when.every_minutes) {
      const std::uint64_t n = *schedule.when.every_minutes;
      if (n < kShortestInterval) return std::unexpected(ui_refusal("Invalid stored schedule interval"));
      const std::uint64_t step = n * kMinuteMs;
      // Rounds the gap up to whole steps in one calculation, however old next_ms is. A slot 90
      // minutes before from with a 60-minute interval gives (90 min + 60 min - 1 ms) / 60 min = 2
      // steps and lands 30 minutes after from. A gap of exactly 60 minutes gives one step and
      // lands on from.
      slot += (from - slot + step - 1) / step * step;
    } else {
      // Asking from - 1 lets a run exactly at from count as later than the given time. Without a
      // further run the slot becomes to, and the loop does not start.
      slot = orchestrate::schedule_next_run_ms(schedule.when, from - 1).value_or(to);
    }
  }
  while (slot < to) {
    // The second test matters for a one-time slot before the window: at from - 30 s it ends inside
    // and is shown, at from - 120 s it is not.
    if (!used.contains({schedule.id, slot}) && saturating_add(slot, kSlotMs) > from) {
      // The plain sum for the end cannot overflow, because slot is below to and calendar_snapshot
      // limits to.
      QIV_TRY(events.add(Event{.id = schedule.id + "-" + std::to_string(slot),
                               .title = title,
                               .start = slot,
                               .end = slot + kSlotMs,
                               .end_known = false,
                               .state = "planned",
                               .source_record = schedule.id,
                               .source_revision = revision,
                               .next_action =
                                   "Scheduled start. Duration is not known. A run does not prove publication.",
                               .start_text = {}}));
    }
    if (schedule.when.once) break;
    const auto next = orchestrate::schedule_next_run_ms(schedule.when, slot);
    if (!next) break;
    // A next run that is not later than the slot could keep the loop from ever reaching to.
    if (*next <= slot) return std::unexpected(ui_refusal("Stored schedule did not advance"));
    slot = *next;
  }
  return {};
}

// Without a finish time a task counts as one minute long, so an unfinished task that started a
// minute or more before the window is left out.
std::expected<void, UiError> task_event(const orchestrate::TaskRecord& task, std::uint64_t from, std::uint64_t to,
                                        Events& events) {
  const std::uint64_t start = task.started_ms.value_or(task.created_ms);
  std::uint64_t end = task.finished_ms.value_or(saturating_add(start, kSlotMs));
  // Keeps the event at least 1 ms long. A task that starts at 01:00 but has 00:30 recorded as its
  // finish ends at 01:00:00.001.
  end = std::max(end, saturating_add(start, 1));
  if (start >= to || end <= from) return {};
  return events.add(Event{.id = "run-" + task.id,
                          .title = title_cut(task.objective),
                          .start = start,
                          .end = end,
                          .end_known = task.finished_ms.has_value(),
                          .state = task_state_text(task.state),
                          .source_record = task.schedule.value_or(""),
                          .source_revision = revision_of(task.write_json()),
                          .next_action = "Recorded run. An open run has no recorded finish time.",
                          .start_text = {}});
}

// A run that came from a schedule, by its slot or by hand, is traced to that schedule; other runs
// are traced to their automation.
std::string run_source(const orchestrate::Run& run) {
  if (const auto* slot = std::get_if<orchestrate::ScheduleOrigin>(&run.origin)) return slot->schedule;
  if (const auto* manual = std::get_if<orchestrate::ScheduleManualOrigin>(&run.origin)) return manual->schedule;
  return run.automation;
}

std::expected<void, UiError> run_event(const orchestrate::Run& run, std::uint64_t from, std::uint64_t to,
                                       Events& events) {
  const std::uint64_t start = run.created_ms;
  const bool open = run_open(run.phase);
  // For a closed run the last update serves as the end, raised to at least 1 ms after the start.
  const std::uint64_t end = open ? saturating_add(start, kSlotMs) : std::max(run.updated_ms, saturating_add(start, 1));
  // An open run stays on the calendar however long ago it began.
  if (start >= to || (!open && end <= from)) return {};
  return events.add(Event{.id = "automation-" + run.id,
                          .title = title_cut(run.revision.draft.name),
                          .start = start,
                          .end = end,
                          .end_known = !open,
                          .state = run_phase_text(run.phase),
                          .source_record = run_source(run),
                          .source_revision = run.revision.digest,
                          .next_action = "Recorded execution. Open Work for its conversation.",
                          .start_text = {}});
}

}  // namespace

std::expected<std::string, UiError> utc_timestamp_text(std::uint64_t ms) {
  namespace chr = std::chrono;
  const auto days = static_cast<std::int64_t>(ms / 86'400'000);
  // This is below 24 hours, so the hour needs no modulo, while minutes and seconds do. For 9 h and
  // 250 ms it is 32'400'250: hour 9, minute 540 % 60 = 0, second 32'400 % 60 = 0, and 250 ms
  // become 250'000'000 ns.
  const std::uint64_t in_day = ms % 86'400'000;
  const chr::year_month_day date{chr::sys_days{chr::days{days}}};
  const Timestamp t = Timestamp::from_civil(static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                                            static_cast<unsigned>(date.day()),
                                            static_cast<unsigned>(in_day / 3'600'000),
                                            static_cast<unsigned>(in_day / 60'000 % 60),
                                            static_cast<unsigned>(in_day / 1000 % 60),
                                            static_cast<std::uint32_t>(in_day % 1000) * 1'000'000);
  auto text = format_rfc3339(t);
  if (!text) return std::unexpected(ui_refusal(std::move(text).error()));
  return std::move(*text);
}

std::expected<CalendarRecords, UiError> calendar_records_read(store::Store& store, std::string_view project,
                                                              std::uint64_t from_ms, std::uint64_t to_ms) {
  auto read = store::store_guarded_txn(
      store, project, [&](store::StoreTxn& tx) -> std::expected<CalendarRecords, ReadFailure> {
        const auto failed = [](const store::StoreError& e) { return std::unexpected(ReadFailure(ui_error(e))); };
        auto schedule_rows = store::store_tx_records_page_desc(tx, orchestrate::kScheduleKind, "created_ms",
                                                               std::nullopt, kRowsPerKind, std::nullopt);
        if (!schedule_rows) return failed(schedule_rows.error());
        auto task_rows = store::store_tx_records_overlapping(tx, orchestrate::kTaskRecordKind, "created_ms",
                                                             "finished_ms", from_ms, to_ms, "schedule", kRowsPerKind);
        if (!task_rows) return failed(task_rows.error());
        auto run_rows = store::store_tx_records_overlapping(tx, orchestrate::kRunKind, "created_ms", "updated_ms",
                                                            from_ms, to_ms, std::nullopt, kRowsPerKind);
        if (!run_rows) return failed(run_rows.error());
        // An open run's last update may lie before the window, so the overlap query above can miss
        // it. This one finds it by its phase, whatever its times.
        auto open_rows = store::store_tx_records_page(tx, orchestrate::kRunKind, "phase",
                                                      {"pending", "running", "waiting_approval"}, std::nullopt,
                                                      kRowsPerKind);
        if (!open_rows) return failed(open_rows.error());

        CalendarRecords out;
        out.schedules = QIV_TRY(read_all<orchestrate::ScheduleRecord>(
            *schedule_rows, [](const Json& v) { return orchestrate::ScheduleRecord::from_value(v); }));
        out.tasks = QIV_TRY(read_all<orchestrate::TaskRecord>(
            *task_rows, [](const Json& v) { return orchestrate::TaskRecord::read_json(v); }));
        out.runs = QIV_TRY(
            read_all<orchestrate::Run>(*run_rows, [](const Json& v) { return rec::read<orchestrate::Run>(v); }));
        // An open run that overlaps the window can come back from both queries; the set keeps it
        // from being added, and counted toward the limit, twice.
        std::set<std::string> listed;
        for (const auto& run : out.runs) listed.insert(run.id);
        auto open = QIV_TRY(
            read_all<orchestrate::Run>(*open_rows, [](const Json& v) { return rec::read<orchestrate::Run>(v); }));
        for (auto& run : open) {
          if (run.created_ms < to_ms && !listed.contains(run.id)) out.runs.push_back(std::move(run));
        }
        // Schedules have a limit of their own, while tasks and runs share one: 600 tasks and 400
        // runs pass, one more run is refused.
        if (out.schedules.size() > kCalendarMaxSchedules || out.tasks.size() + out.runs.size() > kCalendarMaxExecutions) {
          return std::unexpected(ReadFailure(ui_refusal(std::string(kTooManyExecutions))));
        }
        return out;
      });
  if (!read) return std::unexpected(std::move(read.error().error));
  return std::move(*read);
}

std::expected<Json, UiError> calendar_snapshot(store::Store& store, std::string_view project,
                                               std::uint64_t from_ms, std::uint64_t to_ms,
                                               const std::string& timezone,
                                               const std::function<std::uint64_t()>& now_ms) {
  // The order matters: to_ms <= from_ms is tested before the subtraction, which would wrap for a
  // reversed window.
  if (to_ms > kCalendarLatestEndMs || to_ms <= from_ms || to_ms - from_ms > kCalendarMaxWindowMs) {
    return std::unexpected(
        ui_refusal(fmt::format("Calendar range must be at most {} days", kCalendarMaxWindowMs / kDayMs)));
  }
  if (!tz::find_zone(timezone)) return std::unexpected(ui_refusal("Invalid calendar timezone"));
  const CalendarRecords records = QIV_TRY(calendar_records_read(store, project, from_ms, to_ms));

  std::set<std::pair<std::string, std::uint64_t>> used;
  for (const auto& task : records.tasks) {
    if (task.schedule && task.slot) used.emplace(*task.schedule, *task.slot);
  }
  for (const auto& run : records.runs) {
    // A run started by hand from a schedule carries ScheduleManualOrigin and uses up no slot, so
    // the planned one stays.
    if (const auto* slot = std::get_if<orchestrate::ScheduleOrigin>(&run.origin)) used.emplace(slot->schedule, slot->slot_ms);
  }

  Events events;
  for (const auto& schedule : records.schedules) QIV_TRY(schedule_events(schedule, used, from_ms, to_ms, events));
  for (const auto& task : records.tasks) QIV_TRY(task_event(task, from_ms, to_ms, events));
  for (const auto& run : records.runs) QIV_TRY(run_event(run, from_ms, to_ms, events));

  // By the instant, not its text: the text drops a fraction's trailing
  // zeros, so "05.5Z" would sort after "05.55Z" and both before "05Z".
  std::ranges::stable_sort(events.all(), [](const Event& a, const Event& b) {
    // The id decides between equal starts, so the order does not depend on which kind of record
    // was added first.
    return std::tie(a.start, a.id) < std::tie(b.start, b.id);
  });
  Json list = Json::array();
  for (const Event& e : events.all()) {
    const std::string end = QIV_TRY(utc_timestamp_text(e.end));
    list.push_back(Json{{"id", e.id},
                        {"title", e.title},
                        {"start", e.start_text},
                        {"end", end},
                        {"all_day", false},
                        {"end_known", e.end_known},
                        {"state", e.state},
                        {"delivery", "agent_run"},
                        {"source_record", e.source_record},
                        {"source_revision", e.source_revision},
                        {"next_action", e.next_action}});
  }
  const std::string generated = QIV_TRY(utc_timestamp_text(now_ms ? now_ms() : unix_now_ms()));
  Json document = {{"type", "qiv.calendar"}, {"version", 1},           {"title", "Scheduled work"},
                   {"timezone", timezone},   {"generated_at", generated}, {"events", std::move(list)}};
  // Measured on the printed text; a document of exactly the limit passes. The shift by 20 turns
  // bytes into MiB.
  if (print_json(document).size() > kCalendarMaxBytes) {
    return std::unexpected(ui_refusal(fmt::format("Calendar exceeds the {} MiB limit", kCalendarMaxBytes >> 20)));
  }
  return document;
}

}  // namespace qiv::ui
