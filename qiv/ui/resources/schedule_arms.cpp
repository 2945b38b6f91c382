/*
 * Answers the page's schedule requests: listing schedules or a calendar span, showing one schedule
 * with its runs, and pausing, resuming, removing or running one. run_schedule_arm first obtains
 * the orchestrator and then picks a handler by the request's kind. Reads build JSON from views,
 * while changes become an orchestration command, except that a run carrying a request id takes its
 * own path. Failures travel back as the error side of CallResult.
 */
#include "qiv/ui/resources/schedule_arms.hpp"

#include <algorithm>

#include "qiv/orchestrate/ops/commands.hpp"
#include "qiv/orchestrate/schedules/operations.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/schedules.hpp"
#include "qiv/ui/host/params.hpp"
#include "qiv/ui/resources/board_arms.hpp"
#include "qiv/ui/resources/services.hpp"
#include "qiv/ui/views/calendar.hpp"
#include "qiv/ui/views/schedule.hpp"

namespace qiv::ui {

namespace {

using K = ResourceOperationKind;
using orchestrate::TaskState;

// A number the page sent: a whole number of zero or more.
std::optional<std::uint64_t> whole_number(const Json& object, std::string_view key) {
  // A floating point value such as 5.0 is refused, as is -1. Unsigned values are taken first
  // because those above the signed 64-bit maximum would not survive the int64_t read below.
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto value = it->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

// The checks run in order and the first to fail names its field, so a request that is not an
// object is told it needs from_ms.
CallResult calendar(const ResourceContext& cx, orchestrate::Orchestrator& orch, const Json& request) {
  const auto from = whole_number(request, "from_ms");
  if (!from) return std::unexpected(std::string("Calendar needs from_ms"));
  const auto to = whole_number(request, "to_ms");
  if (!to) return std::unexpected(std::string("Calendar needs to_ms"));
  const auto zone = request.is_object() ? request.find("timezone") : request.end();
  if (!request.is_object() || zone == request.end() || !zone->is_string()) {
    return std::unexpected(std::string("Calendar needs timezone"));
  }
  return calendar_snapshot(orch.store(), cx.project.id, *from, *to, zone->get<std::string>());
}

CallResult schedules(const ArmContext& arm, const ResourceContext& cx, orchestrate::Orchestrator& orch) {
  // Done before the calendar branch, so both kinds of answer leave this entry in the registry.
  arm.services.registry.insert({ResourceKind::project, cx.project.id, "orch"}, cx.ref);
  if (cx.input.is_object()) {
    // The key's presence alone decides: even a null calendar goes this way and is then refused for
    // its missing from_ms.
    if (const auto it = cx.input.find("calendar"); it != cx.input.end()) return calendar(cx, orch, *it);
  }
  const std::string session = Params(cx.input).text("session");
  const auto views = ui::schedule_views(orch, session.empty() ? std::nullopt : std::optional(session));
  return rec::write_value(views);
}

CallResult schedule(const ResourceContext& cx, orchestrate::Orchestrator& orch) {
  const Params p(cx.input);
  const std::string id = p.text("schedule");
  const auto record = orch.schedules().get(id);
  if (!record) return std::unexpected("no schedule `" + id + "`");
  // Without a limit the default applies, and a larger one is cut to the maximum instead of
  // refused.
  const std::uint64_t limit = std::min(p.count("limit").value_or(kScheduleRunsByDefault), kScheduleRunsAtMost);
  return Json{{"schedule", rec::write_value(ui::schedule_view(orch, *record))},
              {"runs", rec::write_value(ui::schedule_runs(orch, id, static_cast<std::size_t>(limit)))}};
}

// A run started by hand under the page's request id: the page may send it
// again after a lost answer and gets the same run back.
CallResult run_on_request(orchestrate::Orchestrator& orch, const std::string& id, const std::string& request,
                          std::stop_token stop) {
  auto receipt = orchestrate::run_schedule_on_request(orch, id, request, std::move(stop));
  if (!receipt) return std::unexpected(std::move(receipt).error());
  // The run's id is filed under "execution" for an automation and under "task" for any other kind.
  const bool automation = receipt->kind == orchestrate::ScheduleExecutionKind::automation;
  return Json{{automation ? "execution" : "task", receipt->execution}, {"receipt", rec::write_value(*receipt)}};
}

CallResult schedule_command(const ResourceContext& cx, orchestrate::Orchestrator& orch, std::stop_token stop) {
  namespace cmd = orchestrate::cmd;
  const Params p(cx.input);
  std::string id = p.text("schedule");
  orchestrate::OrchestrationCommand command;
  // Every branch either moves id into its command or returns, so it is never used after the move.
  switch (cx.kind) {
    case K::unschedule:
      command.kind = cmd::Unschedule{std::move(id)};
      break;
    case K::schedule_pause:
      command.kind = cmd::PauseSchedule{std::move(id)};
      break;
    case K::schedule_resume:
      command.kind = cmd::ResumeSchedule{std::move(id)};
      break;
    default: {
      const Json* request = p.find("request");
      // Any string counts as a request id, even an empty one, and returns here without reaching
      // run_command.
      if (request && request->is_string()) return run_on_request(orch, id, request->get<std::string>(), stop);
      command.kind = cmd::RunSchedule{std::move(id)};
      break;
    }
  }
  auto answer = orchestrate::run_command(orch, std::move(command), std::move(stop));
  if (!answer) return std::unexpected(std::move(answer).error());
  return command_started(*answer);
}

}  // namespace

CallResult run_schedule_arm(const ArmContext& arm, const ResourceContext& cx) {
  auto orch = chat_orchestrator(arm, cx.ref);
  if (!orch) return std::unexpected(std::move(orch).error());
  if (cx.kind == K::schedules) return schedules(arm, cx, **orch);
  if (cx.kind == K::schedule) return schedule(cx, **orch);
  // Every remaining kind lands here, and schedule_command treats those it does not name as a run.
  return schedule_command(cx, **orch, arm.stop);
}

}  // namespace qiv::ui
