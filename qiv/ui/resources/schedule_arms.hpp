// The page's schedules: `schedules` lists the project's schedules as
// ScheduleView records (only those reporting to `session` when it names
// one), or, given `calendar` {from_ms, to_ms, timezone}, answers the
// calendar of scheduled work; `schedule` answers {schedule, runs} with the
// schedule's latest runs (`limit` at most 50, 20 when absent).
// `unschedule`, `schedule_pause`, `schedule_resume` and `schedule_run`
// {schedule} send the person's command and answer what it started ({} for
// the first three); `schedule_run` with a string `request` starts at most
// one run per request and answers {task or execution, receipt}.
//
//   ScheduleView keys, in order: target, version, admission_error,
//   admission_retry_ms, id, agent, objective, context, says, tz, next_ms,
//   next, paused, state, status, last, chat, runs, missed, skipped, last_task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "qiv/core/record.hpp"
#include "qiv/interact/interaction/graph_views.hpp"
#include "qiv/orchestrate/records/schedule.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/resources/frame.hpp"

namespace qiv::orchestrate {
class Orchestrator;
}

namespace qiv::ui {

inline constexpr std::uint64_t kScheduleRunsByDefault = 20;
inline constexpr std::uint64_t kScheduleRunsAtMost = 50;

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

[[nodiscard]] CallResult run_schedule_arm(Host& host, const ResourceContext& cx, std::stop_token stop);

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
