/*
 * Takes a computer action through a chain of checks, stopping at the first that fails, and then
 * runs its handler. The order matters: the lease is taken before the wait for the person to pause,
 * and because it can be lost during that wait it is tested again afterwards. Holder, looks and
 * stopped owners sit in the shared state under its lock, which is released before each sleep. A
 * sleep that returns false ends the wait as a stopped call. Listing the apps skips the chain and
 * goes straight to a worker.
 */
#include "qiv/computer/gate.hpp"

#include <chrono>

#include <fmt/format.h>

#include "qiv/computer/actions.hpp"
#include "qiv/computer/limits.hpp"
#include "qiv/computer/state.hpp"
#include "qiv/core/record.hpp"

namespace qiv::computer {

using runtime::ToolOutput;
using namespace std::chrono_literals;

namespace {

constexpr auto kPermissionPoll = 500ms;
constexpr auto kLeasePoll = 200ms;
constexpr auto kPausePoll = 250ms;
// An idle time this close to the Computer's own last input was the Computer's.
constexpr auto kOwnInputSlack = 80ms;

void phase(const ComputerCaller& caller, std::string_view app, std::string_view action, ActivityPhase p) {
  caller.state->activity_record(std::string(app), std::string(action), p, std::nullopt);
}

// Takes the Computer for the caller's owner, waiting while another owner
// uses it; a holder idle for the lease time-out is taken over.
std::expected<void, std::string> lease_take(const ComputerCaller& caller) {
  ComputerState& state = *caller.state;
  const Clock& clock = state.clock();
  // Fixed once before the loop, so polling does not extend the wait.
  const auto deadline = later(clock.now(), kLeaseLimit);
  const auto timeout = state.settings().lease_timeout;
  for (;;) {
    std::optional<std::string> gave_to;
    {
      // The lock covers only the decision. It must be free during the announcement and the sleep
      // below, or the holder could not renew and no other owner could get in.
      auto fields = state.lock();
      // Tested on every round, so an owner who is stopped while waiting gives up at the next poll.
      if (fields->stopped_owners.contains(caller.owner)) return std::unexpected(std::string(kTakenBack));
      const auto now = clock.now();
      if (!fields->holder) {
        fields->holder = Holder{caller.owner, now};
        gave_to = caller.owner;
      } else if (fields->holder->owner == caller.owner) {
        // Each gated call by the holder restarts its time-out. The holder stays the same, so
        // nothing is announced.
        fields->holder->since = now;
        return {};
      } else if (now - fields->holder->since >= timeout) {
        // Both erasures use the old holder's name as key and so must come before the holder is
        // overwritten. Without its looks, the old owner has to look again before its element
        // numbers resolve. With a time-out of 60 s, a holder last renewed at 100 s can be replaced
        // from 160 s on.
        fields->looks_by_owner.erase(fields->holder->owner);
        fields->pictures_by_owner.erase(fields->holder->owner);
        fields->holder = Holder{caller.owner, now};
        gave_to = caller.owner;
      } else if (now >= deadline) {
        return std::unexpected(fmt::format("the computer stayed in use by {}; try again later", fields->holder->owner));
      }
    }
    if (gave_to) {
      state.holder_announce(std::move(gave_to));
      return {};
    }
    if (!clock.sleep_for(kLeasePoll, caller.stop)) return std::unexpected(std::string(kCallStopped));
  }
}

// Until the person has paused for the idle threshold; input the Computer
// made itself does not count as the person's.
std::expected<void, std::string> pause_wait(const ComputerCaller& caller, std::string_view app,
                                            std::string_view action) {
  ComputerState& state = *caller.state;
  ComputerBackEnd& back_end = *state.back_end();
  const Clock& clock = state.clock();
  const auto threshold = state.settings().idle_threshold;
  // Recorded once, ahead of the loop, so the polls do not repeat the phase.
  if (auto idle = back_end.idle_time(); idle && *idle < threshold) phase(caller, app, action, ActivityPhase::waiting_person);
  const auto deadline = later(clock.now(), kPauseLimit);
  for (;;) {
    const auto idle = back_end.idle_time();
    // A back end that cannot tell the idle time counts as a paused person; the action is not held
    // up.
    if (!idle || *idle >= threshold) return {};
    const auto own = state.lock()->own_last_input;
    // If the Computer's last input is no older than the idle time plus the slack, it was the
    // latest input. With 500 ms idle, own input 550 ms ago passes (550 <= 580), while own input
    // 2000 ms ago means the person has acted since.
    if (own && clock.now() - *own <= *idle + kOwnInputSlack) return {};
    if (clock.now() >= deadline) return std::unexpected(std::string("the person is using the computer; try again when they pause"));
    if (!clock.sleep_for(kPausePoll, caller.stop)) return std::unexpected(std::string(kCallStopped));
  }
}

// Whether a hazard keeps this action from running, recording why.
std::expected<void, ToolError> hazard_gate(const ComputerCaller& caller, std::string_view app,
                                           std::string_view action) {
  // These three only read, so they pass without the hazard being fetched, even when fetching it
  // would fail.
  if (action == "computer.see" || action == "computer.look" || action == "computer.active_window") return {};
  auto hazard = caller.state->hazard_read();
  // An unreadable hazard blocks the action, since it cannot be ruled out.
  if (!hazard) return tool_failure(std::move(hazard.error()));
  // Sending and canceling act on the staged draft itself, so a hazard must not shut them out.
  if (!*hazard || action == "computer.send" || action == "computer.cancel") return {};
  if ((*hazard)->kind == HazardKind::submitted_unconfirmed) {
    phase(caller, app, action, ActivityPhase::submitted_unconfirmed);
    return tool_failure(fmt::format("a message may already have sent in {}; check it, then choose Check again. QIV will not retry",
                            (*hazard)->app));
  }
  phase(caller, app, action, ActivityPhase::hazardous);
  return tool_failure(fmt::format("a draft may still be present in {}; clear it there, then choose Check again", (*hazard)->app));
}

}  // namespace

// Uses run_on_worker directly because guarded_call refuses an owner that does not hold the
// Computer.
std::expected<ToolOutput, ToolError> computer_apps_list(const ComputerCaller& caller) {
  ComputerState& state = *caller.state;
  auto wanted = std::make_shared<StillWanted>();
  const std::uint64_t epoch = state.epoch();
  std::shared_ptr<ComputerBackEnd> back_end = state.back_end()->scoped(state.epoch_counter(), epoch, wanted);
  if (!back_end) back_end = state.back_end();
  // Shared with the worker, which may still write the answer after a stopped caller has returned.
  auto answer = std::make_shared<std::optional<std::expected<std::vector<App>, std::string>>>();
  auto ran = run_on_worker(state, wanted, caller.stop, [&state, wanted, epoch, back_end, answer] {
    // The epoch was read before the step was queued; a change since then means the request is out
    // of date.
    if (!wanted->wanted() || state.epoch() != epoch) {
      *answer = std::unexpected(std::string(kCanceledBeforeDispatch));
      return;
    }
    *answer = back_end->list_apps();
  });
  // Must come before the answer is opened: when the run failed, the optional may still be empty.
  if (!ran) return tool_failure(std::string(kNoAnswer) + ran.error());
  if (!**answer) return tool_failure(std::move((*answer)->error()));
  Json apps = Json::array();
  for (const App& app : ***answer) apps.push_back(rec::write_value(app));
  Json out = Json::object();
  out["apps"] = std::move(apps);
  return ToolOutput::of(std::move(out));
}

std::optional<std::string> remembered_app(ComputerState& state) { return state.lock()->remembered_app; }

std::expected<void, std::string> permission_wait(ComputerState& state, std::stop_token stop) {
  ComputerBackEnd& back_end = *state.back_end();
  auto problem = back_end.access_problem();
  if (!problem) return {};
  const std::string first = std::move(*problem);
  // Asked once, before the loop; the polls after it only test whether access has come.
  back_end.request_access();
  const Clock& clock = state.clock();
  const auto deadline = later(clock.now(), kPermissionLimit);
  while (clock.now() < deadline) {
    if (!clock.sleep_for(kPermissionPoll, stop)) return std::unexpected(std::string(kCallStopped));
    if (!back_end.access_problem()) return {};
  }
  return std::unexpected(std::string(kNotAllowedYet) + first);
}

std::expected<ToolOutput, ToolError> computer_gate_run(const ComputerCaller& caller, std::string_view action,
                                                       std::string_view app, const Json& input) {
  ComputerState& state = *caller.state;
  if (!state.on()) return tool_failure(std::string(kTurnedOff));
  // The safety state is loaded only when an evidence provider is set, and a failed load ends the
  // call before any wait.
  if (state.settings().evidence_provider) {
    if (auto loaded = state.computer_safety_load(); !loaded) {
      phase(caller, app, action, ActivityPhase::failed);
      return tool_failure(std::move(loaded.error()));
    }
  }
  if (state.back_end()->access_problem()) phase(caller, app, action, ActivityPhase::waiting_permission);
  if (auto allowed = permission_wait(state, caller.stop); !allowed) {
    phase(caller, app, action, ActivityPhase::failed);
    return tool_failure(std::move(allowed.error()));
  }
  if (auto leased = lease_take(caller); !leased) {
    phase(caller, app, action, ActivityPhase::refused);
    return tool_failure(std::move(leased.error()));
  }
  if (auto paused = pause_wait(caller, app, action); !paused) {
    phase(caller, app, action, ActivityPhase::refused);
    return tool_failure(std::move(paused.error()));
  }
  // The waits can be long, and meanwhile the person may have taken the Computer back or another
  // owner may have taken over a timed-out lease.
  if (!state.holder_test(caller.owner)) {
    phase(caller, app, action, ActivityPhase::stopped);
    return tool_failure(std::string(kTakenBack));
  }
  // No phase is recorded here because hazard_gate records the one that fits the hazard it found.
  if (auto clear = hazard_gate(caller, app, action); !clear) return std::unexpected(std::move(clear.error()));
  phase(caller, app, action, ActivityPhase::acting);

  auto answer = computer_action_run(caller, action, app, input);
  if (!answer) {
    // A failed action may have left a draft or an unconfirmed message behind, so the hazard is
    // read afresh to choose the closing phase; without one it is a plain failure.
    auto hazard = state.hazard_read();
    if (!hazard || !*hazard) {
      phase(caller, app, action, ActivityPhase::failed);
    } else {
      phase(caller, app, action,
            (*hazard)->kind == HazardKind::draft_present ? ActivityPhase::hazardous : ActivityPhase::submitted_unconfirmed);
    }
  } else if (action != "computer.send" && action != "computer.draft") {
    // A successful send or draft does not reach this line, so the phase recorded last stays in
    // place.
    phase(caller, app, action, ActivityPhase::idle);
  }
  return answer;
}

}  // namespace qiv::computer
