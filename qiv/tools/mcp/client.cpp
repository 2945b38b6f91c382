/*
 * Runs one MCP server as a child process and turns each request into a line on its standard input
 * and a wait for the matching line of its output. start() spawns the process, launches the reader
 * thread and then uses request() itself for the handshake, so the pipes, the wake descriptor and
 * the line queue must exist before the first request. The reader thread fills that queue; the
 * request holding request_lock_ empties it, dropping lines until one carries its id. The
 * destructor wakes the reader, kills the process group and joins the thread before the wake
 * descriptor is closed.
 */
#include "qiv/tools/mcp/client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "qiv/core/owned_file.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/os/pipe_signal.hpp"
#include "qiv/os/process.hpp"
#include "qiv/os/process_tree.hpp"
#include "qiv/os/program_search.hpp"

namespace qiv::tools {

namespace {

constexpr std::size_t kReadChunk = 8192;

// Leaves -1 behind, so a second call on the same variable does nothing and cannot close a number
// the kernel has since given to another file.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

ToolError failure(std::string text) { return ToolError::tool(std::move(text)); }

ToolError closed_during(std::string_view method) {
  return failure("MCP server closed the stream during `" + std::string(method) + "`");
}

Json initialize_params() {
  return Json{{"protocolVersion", "2024-11-05"},
              {"capabilities", Json::object()},
              {"clientInfo", Json{{"name", "qiv"}, {"version", "0.55.0"}}}};
}

// The line answers request `id` when it is an object whose "id" is that
// integer (a float or a text of the number does not count).
bool answers(const Json& message, std::uint64_t id) {
  if (!message.is_object()) return false;
  const auto it = message.find("id");
  return it != message.end() && it->is_number_unsigned() && it->get<std::uint64_t>() == id;
}

// Without a serverInfo the label stays empty. With one, a missing or non-text name falls back to
// "mcp", and the trim removes the space left by a missing version: {"name":"fixture"} gives
// "fixture" and {} gives "mcp".
std::string label_of(const Json& result) {
  if (!result.is_object() || !result.contains("serverInfo")) return {};
  const Json& info = result["serverInfo"];
  std::string name = "mcp";
  std::string version;
  if (info.is_object()) {
    if (info.contains("name") && info["name"].is_string()) name = info["name"].get<std::string>();
    if (info.contains("version") && info["version"].is_string()) version = info["version"].get<std::string>();
  }
  return std::string(trim_unicode_whitespace(name + " " + version));
}

}  // namespace

// The lines the reader thread hands to whichever request waits.
struct McpClient::Lines {
  std::mutex mutex;
  // The `_any` form is needed because request() waits with a stop token, which
  // std::condition_variable does not accept.
  std::condition_variable_any changed;
  std::deque<std::string> queue;
  // The summed size of the queued lines: push() adds a line's size and request() subtracts it
  // again, both under `mutex`.
  std::size_t bytes = 0;
  bool closed = false;

  // False when the queue is full: the stream then counts as closed.
  bool push(std::string line) {
    std::lock_guard lock(mutex);
    if (bytes + line.size() > kMcpMaxQueuedBytes) return false;
    bytes += line.size();
    queue.push_back(std::move(line));
    changed.notify_all();
    return true;
  }
  void close() {
    // The flag is set under the mutex so that a waiter cannot test it and then miss the
    // notification. Queued lines stay and are still served.
    std::lock_guard lock(mutex);
    closed = true;
    changed.notify_all();
  }
};

namespace {

// The one reader of a server's output: whole lines (line feed and a carriage
// return before it removed) into the queue, until the end of the stream, a
// read failure, a line past the cap or not UTF-8, a full queue, or `wake`.
void read_server_lines(int out, int wake, std::shared_ptr<McpClient::Lines> lines) {
  // The start of a line whose line feed has not arrived yet, kept across reads: "ab" followed by
  // "c\nd" hands on "abc" and leaves "d" here.
  std::string pending;
  std::array<char, kReadChunk> chunk{};
  const auto hand_on = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!utf8::is_valid(line)) return false;
    return lines->push(std::move(line));
  };
  for (;;) {
    std::array<pollfd, 2> fds{{{out, POLLIN, 0}, {wake, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Looked at before the output, so a shutdown ends the loop even while the server still has
    // output ready.
    if (fds[1].revents != 0) break;
    const ssize_t n = ::read(out, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A last line without a line feed is still handed on. Its outcome is ignored because the
      // loop ends either way.
      if (n == 0 && !pending.empty()) hand_on(std::move(pending));
      break;
    }
    bool go_on = true;
    std::string_view piece(chunk.data(), static_cast<std::size_t>(n));
    while (go_on && !piece.empty()) {
      const auto feed = piece.find('\n');
      // Without a line feed `feed` is npos and the whole rest is appended. Testing the cap after
      // each append also stops a line that never ends, at most one chunk past the cap.
      pending.append(piece.substr(0, feed));
      if (pending.size() > kMcpMaxLineBytes) {
        go_on = false;
        break;
      }
      if (feed == std::string_view::npos) break;
      piece.remove_prefix(feed + 1);
      go_on = hand_on(std::exchange(pending, {}));
    }
    if (!go_on) break;
  }
  ::close(out);
  // Each way out of the loop leads here, so a request waiting without a limit is woken when no
  // more lines can come.
  lines->close();
}

}  // namespace

std::expected<std::shared_ptr<McpClient>, ToolError> McpClient::start(const McpServerCommand& server,
                                                                      std::chrono::milliseconds limit) {
  const auto program = os::find_program_with_folders(server.command, {});
  if (!program) return std::unexpected(failure("spawn MCP server `" + server.command + "`: not found"));

  os::Command command{.program = program->string(), .args = server.args};
  for (const auto& [key, value] : server.env) command.env[key] = value;
  command.stdin_mode = os::Stdio::pipe;
  command.stdout_mode = os::Stdio::pipe;
  command.stderr_mode = os::Stdio::null;
  command.die_with_parent = false;  // the server outlives the thread that started it
  auto spawned = os::spawn_piped(command, *program);
  if (!spawned) {
    return std::unexpected(failure("spawn MCP server `" + server.command + "`: " + spawned.error().message));
  }

  // From here an early return drops the last handle, and the destructor cleans up what the client
  // holds. The output descriptor is not among that: the reader thread closes it, so the failure
  // paths before the thread runs close it by hand. The constructor is private, which rules out
  // make_shared.
  std::shared_ptr<McpClient> client(new McpClient());
  client->group_ = os::ProcessGroup::attach(spawned->pid);
  client->pidfd_ = os::pidfd_open(spawned->pid);
  client->stdin_fd_ = spawned->in;
  client->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  client->lines_ = std::make_shared<Lines>();
  if (spawned->out < 0) return std::unexpected(failure("no stdout"));
  if (spawned->in < 0) {
    ::close(spawned->out);
    return std::unexpected(failure("no stdin"));
  }
  try {
    client->reader_ = std::thread(read_server_lines, spawned->out, client->wake_fd_, client->lines_);
  } catch (const std::system_error& e) {
    ::close(spawned->out);
    return std::unexpected(failure(std::string("reader thread: ") + e.what()));
  }

  auto hello = client->request("initialize", initialize_params(), limit);
  if (!hello) return std::unexpected(std::move(hello.error()));
  {
    std::lock_guard lock(client->label_mutex_);
    client->label_ = label_of(*hello);
  }
  {
    // A notification has no id and gets no answer, so it bypasses request() and must take the lock
    // itself.
    auto held = client->request_lock_.acquire({});
    QIV_TRY(client->write_line(
        Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}, {"params", Json::object()}},
        "notifications/initialized"));
  }
  return client;
}

// The order matters. The wake event comes first so that the reader leaves its poll even if some
// process still holds the output pipe open, and the join comes before wake_fd_ is closed because
// the reader polls it. The joinable test covers a start that failed before the thread existed.
McpClient::~McpClient() {
  if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto woke = ::write(wake_fd_, &one, sizeof one);
  }
  group_.kill_and_close();
  close_fd(stdin_fd_);
  if (reader_.joinable()) reader_.join();
  close_fd(pidfd_);
  close_fd(wake_fd_);
}

// The caller holds request_lock_, so the bytes of two messages cannot mix on the pipe. `method`
// serves only the error text.
std::expected<void, ToolError> McpClient::write_line(const Json& message, std::string_view method) {
  std::string text = print_json(message);
  text += '\n';
  os::PipeSignalHold hold;
  if (!write_all(stdin_fd_, text)) {
    // Copied at once, before a later call can overwrite errno.
    const int failed = errno;
    // The server has gone: its input is closed like its output.
    if (failed == EPIPE) {
      hold.broke();
      return std::unexpected(closed_during(method));
    }
    return std::unexpected(failure("write: " + std::string(std::strerror(failed))));
  }
  return {};
}

std::expected<Json, ToolError> McpClient::request(std::string_view method, Json params,
                                                  std::optional<std::chrono::milliseconds> limit,
                                                  std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  // Taken before the lock: time spent waiting behind another request counts.
  const std::optional<Clock::time_point> deadline =
      limit ? std::optional(Clock::now() + *limit) : std::nullopt;
  // Reads *limit, so it may run only when there is one. Without a limit the waits below fail only
  // on a stop, which is reported as cancelled. Fractions are cut: 1500ms reads "within 1s".
  const auto late = [&] {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*limit).count();
    return failure("MCP server did not answer `" + std::string(method) + "` within " + std::to_string(seconds) + "s");
  };
  const auto cancelled = [&] { return failure("MCP `" + std::string(method) + "` was cancelled"); };

  auto held = deadline ? request_lock_.acquire_until(stop, *deadline) : request_lock_.acquire(stop);
  if (!held) return std::unexpected(stop.stop_requested() ? cancelled() : late());
  // Counted under the lock, so ids reach the server in rising order.
  const std::uint64_t id = ++next_id_;
  QIV_TRY(write_line(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", std::string(method)}, {"params", std::move(params)}}, method));

  for (;;) {
    std::unique_lock lock(lines_->mutex);
    const auto ready = [&] { return !lines_->queue.empty() || lines_->closed; };
    // Both waits return the predicate's value, so a line that is already queued when the stop or
    // the deadline comes is still taken.
    const bool woken = deadline ? lines_->changed.wait_until(lock, stop, *deadline, ready)
                                : lines_->changed.wait(lock, stop, ready);
    if (!woken) {
      // The write below can block on a full pipe; releasing the queue first lets the reader go on
      // handing over lines.
      lock.unlock();
      if (!stop.stop_requested()) return std::unexpected(late());
      // The server may still be working on it: say the answer is no longer wanted.
      (void)write_line(Json{{"jsonrpc", "2.0"},
                            {"method", "notifications/cancelled"},
                            {"params", Json{{"requestId", id}, {"reason", "the call was cancelled"}}}},
                      "notifications/cancelled");
      return std::unexpected(cancelled());
    }
    // The wait succeeded with nothing queued, so the stream is closed. Testing the queue rather
    // than the flag lets an answer that came just before the end still count.
    if (lines_->queue.empty()) return std::unexpected(closed_during(method));
    std::string line = std::move(lines_->queue.front());
    lines_->queue.pop_front();
    lines_->bytes -= line.size();
    lock.unlock();

    const std::string_view text = trim_unicode_whitespace(line);
    if (text.empty()) continue;
    auto message = parse_json(text);
    // This also discards the late answer of an earlier request: after id 2 was given up, request 3
    // meets the line with id 2 and passes over it.
    if (!message || !answers(*message, id)) continue;
    if (message->contains("error")) {
      return std::unexpected(failure("MCP `" + std::string(method) + "` error: " + print_json((*message)["error"])));
    }
    if (!message->contains("result")) return Json(nullptr);
    return std::move((*message)["result"]);
  }
}

// A result without a "tools" array gives an empty list, not an error. Entries are copied
// unchecked, so callers must expect some that are not objects.
std::expected<std::vector<Json>, ToolError> McpClient::list_tools(std::chrono::milliseconds limit) {
  const Json result = QIV_TRY(request("tools/list", Json::object(), limit));
  std::vector<Json> tools;
  if (result.is_object() && result.contains("tools") && result["tools"].is_array()) {
    for (const auto& tool : result["tools"]) tools.push_back(tool);
  }
  return tools;
}

std::expected<Json, ToolError> McpClient::call_tool(std::string_view name, Json arguments, std::stop_token stop) {
  return request("tools/call", Json{{"name", std::string(name)}, {"arguments", std::move(arguments)}}, std::nullopt,
                 std::move(stop));
}

bool McpClient::is_running() const {
  // Without a pidfd the kernel cannot be asked, and the server counts as not running.
  if (pidfd_ < 0) return false;
  pollfd p{pidfd_, POLLIN, 0};
  // Readable once the process has exited; a failing check counts as not running.
  return ::poll(&p, 1, 0) == 0;
}

std::string McpClient::server_label() const {
  std::lock_guard lock(label_mutex_);
  return label_;
}

}  // namespace qiv::tools
