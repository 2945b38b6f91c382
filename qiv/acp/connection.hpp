// The connection of one run with an agent program over the Agent Client
// Protocol: the connector started as a child from an empty environment,
// JSON-RPC 2.0 one message a line on its standard input and output, and the
// tail of its standard error kept for the failure text.
//
//   auto agent = QIV_TRY(acp_launch(worker.row(), worker.connector(), request));
//   auto connection = QIV_TRY(AcpConnection::open(agent));
//   Json answer = QIV_TRY(connection.request("initialize", params, state, request, true));
//   acp_close(connection, agent);
//
// Reads and writes wait on the child's pipes and the run's cancellation
// together (one poll), so a connector that neither reads nor writes holds
// nothing up once the run is cancelled; a line is read to at most 16 MiB.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/acp/limits.hpp"
#include "qiv/acp/programs.hpp"
#include "qiv/acp/updates.hpp"
#include "qiv/acp/worker.hpp"
#include "qiv/core/json.hpp"
#include "qiv/core/oneshot.hpp"
#include "qiv/core/owned_file.hpp"
#include "qiv/os/process_group.hpp"

namespace qiv::acp {

inline constexpr std::size_t kReadChunkBytes = 8'192;
inline constexpr std::size_t kStderrChunkBytes = 4'096;

// The variables a connector gets from the program's environment, when set.
extern const std::vector<std::string> kAllowedEnvironment;

// A folder of the run's own in $TMPDIR ("qiv-program-homeXXXXXX", 0700,
// made exclusively), removed with what it holds when dropped.
class PrivateHome {
 public:
  [[nodiscard]] static std::expected<PrivateHome, std::string> make();
  PrivateHome(PrivateHome&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PrivateHome(const PrivateHome&) = delete;
  PrivateHome& operator=(const PrivateHome&) = delete;
  ~PrivateHome();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit PrivateHome(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

using SavedHomeValues = std::vector<std::pair<std::string, std::string>>;

// The started connector. Dropping it ends its whole group, then removes the
// private home.
struct LaunchedAgent {
  PrivateHome home;
  os::ProcessGroup group{};
  std::optional<pid_t> pid{};
  std::optional<std::uint64_t> started{};  // the process's start time (/proc stat field 22)
  std::string mark{};                      // its QIV_PROCESS_GROUP, which all it starts inherits
  FileHandle in{};
  FileHandle out{};
  FileHandle err{};
  SavedHomeValues saved_home{};
  std::filesystem::path folder{};  // the run's folder, absolute
};

// "{title} did not start: {error}".
[[nodiscard]] std::expected<LaunchedAgent, std::string> acp_launch(const AgentProgram& row,
                                                                   const std::filesystem::path& connector,
                                                                   const WorkerRequest& request);

// "starting", "opening its session", ... "talking to it".
std::string_view stage_for_method(std::string_view method);

// The standard error's tail, read on a thread of its own that owns the
// buffer and ends with the stream; the text once it has ended.
using StderrTail = std::shared_ptr<OneShot<std::string>>;
StderrTail stderr_tail_start(FileHandle err);

struct LineRead {
  enum class Kind { line, ended, cancelled } kind = Kind::line;
  std::string text{};
};

class AcpConnection {
 public:
  // Starts the standard error's tail, then takes the input and output.
  [[nodiscard]] static std::expected<std::pair<AcpConnection, StderrTail>, std::string> open(LaunchedAgent& agent);

  AcpConnection(AcpConnection&&) noexcept = default;
  AcpConnection& operator=(AcpConnection&&) noexcept = default;

  // One request; the "result" of its answer (null when missing). Serves
  // what the agent sends meanwhile: updates (dropped with ignore_updates),
  // permission requests, and a refusal of anything else.
  [[nodiscard]] std::expected<Json, std::string> request(std::string_view method, Json params,
                                                         AcpUpdateState& state, const WorkerRequest& run,
                                                         bool ignore_updates);
  // A notification, written within a short bound of its own: it is sent
  // after the run was cancelled.
  [[nodiscard]] std::expected<void, std::string> notify(std::string_view method, Json params);

  [[nodiscard]] std::expected<void, std::string> write_message(const Json& message, std::stop_token stop);
  [[nodiscard]] std::expected<LineRead, std::string> next_line(std::stop_token stop);

  // Closes the input and the output.
  void drop();

 private:
  AcpConnection(FileHandle in, FileHandle out) : in_(std::move(in)), out_(std::move(out)) {}

  FileHandle in_;
  FileHandle out_;
  std::string buffer_;  // read but not yet taken as lines
  std::uint64_t next_id_ = 0;
};

// Drops the connection, then ends the connector's group: SIGTERM, a short
// wait for it to go, then SIGKILL to whatever is left (its shells too), and
// waits for it. Errors are ignored.
void acp_close(AcpConnection& connection, LaunchedAgent& agent);

}  // namespace qiv::acp
