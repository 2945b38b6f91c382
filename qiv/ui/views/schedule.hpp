// The schedules as the page reads them, from the orchestrator's faces: a
// schedule's ScheduleView (its record, the state of its last run and when it
// runs next, in its own time zone) and its latest runs as RunView records.
//
//   auto views = schedule_views(orch, "s-1");     // those reporting to chat s-1
//   auto runs = schedule_runs(orch, "sch-1", 20); // newest first
//
//   ScheduleView keys, in order: target, version, admission_error,
//   admission_retry_ms, id, agent, objective, context, says, tz, next_ms,
//   next, paused, state, status, last, chat, runs, missed, skipped, last_task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/record.hpp"
#include "qiv/interact/interaction/graph_views.hpp"
#include "qiv/orchestrate/records/schedule.hpp"

namespace qiv::orchestrate {
class Orchestrator;
}

namespace qiv::ui {

struct ScheduleView {
  std::optional<std::string> target;
  std::uint64_t version = 0;
  std::optional<std::string> admission_error;
  std::optional<std::uint64_t> admission_retry_ms;
  std::string id;
  std::string agent;
  std::string objective;
  std::string context;
  std::string says;
  std::optional<std::string> tz;
  std::optional<std::uint64_t> next_ms;
  std::optional<std::string> next;
  bool paused = false;
  std::string state;
  std::string status;
  std::optional<std::string> last;
  std::optional<std::string> chat;
  std::uint32_t runs = 0;
  std::uint32_t missed = 0;
  std::uint32_t skipped = 0;
  std::optional<std::string> last_task;
};

ScheduleView schedule_view(orchestrate::Orchestrator& orch, const orchestrate::ScheduleRecord& schedule);
// Every schedule in the orchestrator's list order, or those whose task
// reports to `conversation`.
std::vector<ScheduleView> schedule_views(orchestrate::Orchestrator& orch, const std::optional<std::string>& conversation);
// The schedule's tasks newest first, at most `limit`; none for an unknown
// schedule.
std::vector<interact::RunView> schedule_runs(orchestrate::Orchestrator& orch, std::string_view schedule,
                                             std::size_t limit);

}  // namespace qiv::ui

template <>
struct qiv::rec::Form<qiv::ui::ScheduleView> {
  using T = qiv::ui::ScheduleView;
  static constexpr std::string_view name = "ScheduleView";
  static constexpr auto fields = Table{
      optional("target", &T::target, always),
      required("version", &T::version),
      optional("admission_error", &T::admission_error, always),
      optional("admission_retry_ms", &T::admission_retry_ms, always),
      required("id", &T::id),
      required("agent", &T::agent),
      required("objective", &T::objective),
      required("context", &T::context),
      required("says", &T::says),
      optional("tz", &T::tz, always),
      optional("next_ms", &T::next_ms, always),
      optional("next", &T::next, always),
      required("paused", &T::paused),
      required("state", &T::state),
      required("status", &T::status),
      optional("last", &T::last, always),
      optional("chat", &T::chat, always),
      required("runs", &T::runs),
      required("missed", &T::missed),
      required("skipped", &T::skipped),
      optional("last_task", &T::last_task, always)};
};
