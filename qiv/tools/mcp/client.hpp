// The client of one MCP server: an outside program that offers tools over
// JSON-RPC 2.0 on its standard input and output, one compact JSON object per
// line each way.
//
//   auto client = QIV_TRY(McpClient::start({.command = "node", .args = {"server.js"}}, 20s));
//   auto tools = QIV_TRY(client->list_tools(20s));            // the "tools" entries
//   auto result = QIV_TRY(client->call_tool("echo", {{"message", "hi"}}, stop));
//
// The server is started through qiv/os from an argument vector, in a process
// group of its own, its standard error discarded, its environment the
// program's own less its secrets with the configured variables set on top.
// start() sends "initialize" (protocol 2024-11-05, client "qiv" 0.55.0) and
// "notifications/initialized". Requests are sent one at a time under a FIFO
// lock that a stop token can interrupt; ids count up from 1 per client. An
// answer is the line whose "id" is the integer of the waiting request; every
// other line (logs, notifications, the server's own requests, late answers)
// is dropped.
//
// One reader thread per server feeds a bounded line queue. A line longer than
// kMcpMaxLineBytes, a queue past kMcpMaxQueuedBytes, a line that is not UTF-8
// or the end of the output counts as the stream closed: the waiting request
// and every later one fail with "MCP server closed the stream during `m`".
//
// is_running() asks the kernel (a pidfd) whether the server has exited; it
// never waits for the request lock, so a hung call does not stall it. The
// start-up requests wait at most their limit ("MCP server did not answer
// `initialize` within 20s"); a call of tools/call sets no limit of its own,
// since a tool may work for as long as it needs: it waits until its answer,
// the end of the server's output or its stop token. On stop the server is
// told with "notifications/cancelled" {requestId, reason}; either way the
// lock is freed. The last shared handle going ends the server: its group is
// killed and its leader reaped.
//
// Every failure is a ToolError of kind Tool.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/records/tool_error.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/os/process_group.hpp"
#include "qiv/tools/limits.hpp"

namespace qiv::tools {

// How to start one server.
struct McpServerCommand {
  std::string command;  // found with os::find_program_with_folders
  std::vector<std::string> args{};
  std::map<std::string, std::string> env{};
};

class McpClient {
 public:
  // Starts the server and performs the handshake, each request waiting at
  // most `limit` for its answer.
  [[nodiscard]] static std::expected<std::shared_ptr<McpClient>, ToolError> start(const McpServerCommand& command,
                                                                                  std::chrono::milliseconds limit);

  McpClient(const McpClient&) = delete;
  McpClient& operator=(const McpClient&) = delete;
  ~McpClient();

  // One request and its answer's "result" (null when absent). Without a
  // limit it waits until the answer or the stop token.
  [[nodiscard]] std::expected<Json, ToolError> request(std::string_view method, Json params,
                                                       std::optional<std::chrono::milliseconds> limit,
                                                       std::stop_token stop = {});
  // The entries of the "tools" array of one "tools/list" answer (no cursor
  // followed).
  [[nodiscard]] std::expected<std::vector<Json>, ToolError> list_tools(std::chrono::milliseconds limit);
  // "tools/call" {name, arguments}: the server's whole result object, waited
  // for without a limit until the answer, the server's end or `stop`.
  [[nodiscard]] std::expected<Json, ToolError> call_tool(std::string_view name, Json arguments,
                                                         std::stop_token stop);

  // Whether the server process has certainly not exited yet.
  bool is_running() const;
  // "name version" from the handshake's serverInfo, or empty.
  std::string server_label() const;

  struct Lines;

 private:
  McpClient() = default;
  [[nodiscard]] std::expected<void, ToolError> write_line(const Json& message, std::string_view method);

  CancellableMutex request_lock_;
  std::uint64_t next_id_ = 0;  // changed only under request_lock_
  int stdin_fd_ = -1;
  int pidfd_ = -1;
  int wake_fd_ = -1;  // tells the reader to stop
  os::ProcessGroup group_;
  std::shared_ptr<Lines> lines_;
  std::thread reader_;
  mutable std::mutex label_mutex_;
  std::string label_;
};

}  // namespace qiv::tools
