/*
 * Runs one request through an agent process and turns its end into a result. start only packs the
 * work into a PendingRun; run launches the connector, reports a checkpoint, holds the session and
 * closes the connection. The checkpoint is what a later program needs to clean up:
 * acp_close_leftover reads the process id, start time and mark from it and ends what is still
 * alive.
 */
#include "qiv/acp/acp_worker.hpp"

#include <signal.h>

#include <chrono>
#include <limits>
#include <thread>

#include "qiv/acp/connection.hpp"
#include "qiv/acp/limits.hpp"
#include "qiv/acp/session.hpp"
#include "qiv/core/limited_stop.hpp"
#include "qiv/core/process_identity.hpp"
#include "qiv/core/text.hpp"
#include "qiv/os/process_tree.hpp"

namespace qiv::acp {
namespace {

// How long a failed run looks for the connector's last words on its
// standard error.
constexpr std::chrono::milliseconds kTailWait{300};
// How long a leftover connector has to end after SIGTERM.
constexpr std::chrono::milliseconds kLeftoverEndWait{1'000};
constexpr std::chrono::milliseconds kLeftoverPoll{10};

// Ends the group of the run's connector while the connector still runs
// under the id and start the checkpoint names.
void end_group_leader(const Json& checkpoint) {
  const Json group = checkpoint.value("group", Json());
  const Json started = checkpoint.value("started", Json());
  if (!group.is_number_unsigned() || !started.is_number_unsigned()) return;
  const auto pid = group.get<std::uint64_t>();
  // A group of zero would make kill signal the caller's own group, and a number too large for
  // pid_t would turn into another one in the cast.
  if (pid == 0 || pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return;
  const auto id = static_cast<std::uint32_t>(pid);
  const auto start = started.get<std::uint64_t>();
  // The system reuses process ids, so the start time has to match as well before anything is
  // signalled.
  if (!process_owner_alive(id, start)) return;
  ::kill(-static_cast<pid_t>(id), SIGTERM);
  const auto until = std::chrono::steady_clock::now() + kLeftoverEndWait;
  while (process_owner_alive(id, start) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(kLeftoverPoll);
  }
  // Asked again right before the signal, because the connector may have ended during the wait and
  // its id may be free for others.
  if (process_owner_alive(id, start)) ::kill(-static_cast<pid_t>(id), SIGKILL);
}

}  // namespace

PendingRun AcpWorker::start(WorkerRequest request) {
  // run asks the scope without a null check, so one has to exist even when the caller gave none.
  if (!request.cancel) request.cancel = runtime::CancelScope::make();
  // The run holds its own copy of the row: the worker may go first.
  return PendingRun([worker = *this, request = std::move(request)] { return worker.run(request); });
}

std::optional<Json> AcpWorker::group(const Json& checkpoint) const {
  if (!checkpoint.is_object()) return std::nullopt;
  auto it = checkpoint.find("group");
  if (it == checkpoint.end()) return std::nullopt;
  return *it;
}

WorkerResult AcpWorker::run(const WorkerRequest& request) const {
  auto launched = acp_launch(row_, connector_, request);
  if (!launched) return std::unexpected(std::move(launched.error()));
  auto& agent = *launched;
  const ProcessMark process{.pid = agent.pid, .started = agent.started, .mark = agent.mark};
  std::optional<std::string> earlier;
  if (request.checkpoint && request.checkpoint->is_object()) {
    if (auto it = request.checkpoint->find("session"); it != request.checkpoint->end() && it->is_string()) {
      earlier = it->get<std::string>();
    }
  }
  // Reported before the connection opens, so that a program dying during the handshake still
  // leaves a trace of the process. The earlier session goes along, or it would be lost if this run
  // ended before opening one.
  if (request.on_checkpoint) request.on_checkpoint(worker_checkpoint(process, earlier));

  auto opened = AcpConnection::open(agent);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto& [connection, tail] = *opened;
  AcpUpdateState state(agent.folder, row_.title, row_.kind == ProgramKind::grok);

  auto result = acp_session_run(SessionRun{.connection = connection,
                                           .state = state,
                                           .row = row_,
                                           .request = request,
                                           .process = process,
                                           .earlier_session = earlier,
                                           .saved_home = agent.saved_home});
  // A failure after a cancel counts as a cancelled outcome, which keeps the cost and the text so
  // far. The notice to the agent may fail, as the agent may be gone already.
  if (!result && request.cancel->is_cancelled()) {
    [[maybe_unused]] auto sent = connection.notify("session/cancel", Json{{"sessionId", state.session_id}});
    result = WorkerOutcome{.cost = state.cost_micro_usd, .text = state.answer(), .cancelled = true};
  } else if (!result) {
    LimitedStop wait(std::stop_token{}, kTailWait);
    std::string said;
    if (auto text = tail->wait(wait.token())) said = std::string(trim_unicode_whitespace(last_chars(*text, kTailChars)));
    result = std::unexpected(row_.title + " " + result.error() + (said.empty() ? "" : " (" + said + ")"));
  }
  acp_close(connection, agent);
  return result;
}

void acp_close_leftover(const Json& checkpoint) {
  if (!checkpoint.is_object()) return;
  end_group_leader(checkpoint);
  // The connector dies with the program that ran it; what the agent started
  // outlives both, found by the mark it inherited.
  const Json mark = checkpoint.value("mark", Json());
  // Without a mark there is nothing to recognise the agent's processes by, so none are ended.
  if (!mark.is_string() || mark.get_ref<const std::string&>().empty()) return;
  const std::string text = mark.get<std::string>();
  os::end_process_trees([&text](const os::ProcessStat& p) { return os::carries_group_mark(p.pid, text); });
}

}  // namespace qiv::acp
