// The protocol conversation of one run: introduction and version check, a
// session opened (an earlier one taken up when the agent can load it), the
// model and the asking mode chosen, the task sent as one prompt, its usage
// reported, and the stop reason turned into the run's answer or failure.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "qiv/acp/connection.hpp"
#include "qiv/acp/programs.hpp"
#include "qiv/acp/updates.hpp"
#include "qiv/acp/worker.hpp"

namespace qiv::acp {

inline constexpr std::string_view kResumeSentence =
    "This task ran before and stopped when the program running it restarted. Continue from where it stopped: look at "
    "what is already done in the folder and do not do it again.";

// The connector's process as a checkpoint names it.
struct ProcessMark {
  std::optional<pid_t> pid{};
  std::optional<std::uint64_t> started{};
  std::string mark{};
};

// {"group": pid or null, "started": start time or null, "session": id or
// null, "mark": the group mark of what it started, when it has one}.
Json worker_checkpoint(const ProcessMark& process, const std::optional<std::string>& session);

struct SessionRun {
  AcpConnection& connection;
  AcpUpdateState& state;
  const AgentProgram& row;
  const WorkerRequest& request;
  ProcessMark process{};
  std::optional<std::string> earlier_session{};
  const SavedHomeValues& saved_home;
};

// The outcome, or the failure text without the agent's title.
[[nodiscard]] WorkerResult acp_session_run(const SessionRun& run);

}  // namespace qiv::acp
