/*
 * Launches a connector with piped streams and a restricted environment, talks JSON-RPC to it line
 * by line, and ends it with its process group. acp_launch gives a LaunchedAgent;
 * AcpConnection::open moves its pipes out, leaves stderr to a reading thread and makes the other
 * two nonblocking, so that reads and writes can wait for the pipe and a stop request at once.
 * request() writes one request and, until the answer with its id arrives, applies updates and
 * answers what the agent asks. acp_close comes last and takes both objects.
 */
#include "qiv/acp/json_fields.hpp"
#include "qiv/acp/connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "qiv/acp/permissions.hpp"
#include "qiv/core/limited_stop.hpp"
#include "qiv/core/process_identity.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/os/pipe_signal.hpp"
#include "qiv/os/process.hpp"
#include "qiv/os/process_tree.hpp"
#include "qiv/os/stop_wake.hpp"

namespace qiv::acp {

// The connector starts from an empty environment, so a variable reaches it by being listed here,
// by the row's pass_env, or by being set in acp_launch.
const std::vector<std::string> kAllowedEnvironment = {"HOME", "LANG",   "LC_ALL", "LC_CTYPE", "LOGNAME",
                                                      "PATH", "SHELL",  "TERM",   "TMPDIR",   "USER"};

namespace {

// How long a notification sent after the run was cancelled may wait for the
// connector to take it.
constexpr std::chrono::milliseconds kNoticeWriteWait{1'000};
// How long a connector has to end by itself after SIGTERM before the rest of
// its group is killed.
constexpr std::chrono::milliseconds kEndWait{1'000};
constexpr std::chrono::milliseconds kEndPoll{10};

std::string system_error_text(int error) { return std::generic_category().message(error); }

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Waits until fd is ready for `events` or stop is requested: true when ready.
std::expected<bool, int> wait_ready(int fd, short events, int wake) {
  pollfd fds[2] = {{.fd = fd, .events = events, .revents = 0}, {.fd = wake, .events = POLLIN, .revents = 0}};
  while (true) {
    // There is no timeout, so the wake descriptor is what ends the wait when the agent stays
    // silent. A hang-up or error on the pipe also sets revents and counts as ready; the read or
    // write that follows then reports it.
    const int got = ::poll(fds, 2, -1);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // When both are ready at once the line wins: what the agent already
    // sent is not lost to a cancellation that came with it.
    if (fds[0].revents != 0) return true;
    if (fds[1].revents != 0) return false;
  }
}

// A line without the white space JSON allows around a value.
std::string_view json_line(std::string_view line) {
  constexpr std::string_view blanks = " \t\r\n";
  const auto first = line.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  // For " {}\r\n" the first kept position is 1 and the last 2, so the length is 2 - 1 + 1 = 2 and
  // "{}" remains.
  return line.substr(first, line.find_last_not_of(blanks) - first + 1);
}

// A failed session/prompt with message "boom" and details "x" gives "failed while working: boom
// (x)". An error without a text message is printed whole, so that nothing the agent said is lost.
std::string error_text(std::string_view method, const Json& error) {
  const Json& message = field(error, "message");
  std::string out = "failed while " + std::string(stage_for_method(method)) + ": " +
                    (message.is_string() ? message.get<std::string>() : print_json(error));
  const Json& details = field(field(error, "data"), "details");
  if (details.is_string()) out += " (" + details.get<std::string>() + ")";
  return out;
}

}  // namespace

std::expected<PrivateHome, std::string> PrivateHome::make() {
  const char* tmp = std::getenv("TMPDIR");
  std::filesystem::path base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  // mkdtemp writes the chosen name over the six X, so it needs a string it may change, and that
  // string is the path afterwards.
  std::string pattern = (base / "qiv-program-homeXXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(system_error_text(errno));
  return PrivateHome(std::filesystem::path(pattern));
}

PrivateHome::~PrivateHome() {
  if (path_.empty()) return;
  // With an error code remove_all reports a failure instead of throwing, which would terminate the
  // program from a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::expected<LaunchedAgent, std::string> acp_launch(const AgentProgram& row, const std::filesystem::path& connector,
                                                     const WorkerRequest& request) {
  auto failed = [&row](std::string_view error) {
    return std::unexpected(row.title + " did not start: " + std::string(error));
  };
  std::error_code ec;
  auto folder = std::filesystem::absolute(request.folder, ec);
  if (ec) folder = request.folder;
  // The request's model goes before the row's default; with neither, the program is left to its
  // own choice.
  const auto model = request.model ? request.model : row.default_model;

  os::Command command{.program = connector.string(), .args = row.args, .cwd = folder};
  // For gpt-5.5 this adds -c and model="gpt-5.5". The inner quotes belong to the argument, as
  // Codex reads the value as TOML.
  if (row.kind == ProgramKind::codex && model) {
    command.args.push_back("-c");
    command.args.push_back("model=\"" + *model + "\"");
  }
  command.env_base = os::EnvironmentBase::empty;
  command.env_pass = kAllowedEnvironment;
  command.env_pass.insert(command.env_pass.end(), row.pass_env.begin(), row.pass_env.end());
  // Values set in command.env replace those passed through, so HOME is the row's folder here
  // although it is on the allowed list.
  if (row.home) {
    command.env["HOME"] = row.home->string();
    command.env["GROK_HOME"] = row.home->string();
    command.env["GROK_AGENT_DASHBOARD"] = "0";
    command.env["GROK_WORKFLOWS"] = "0";
  }
  // What the agent starts carries the run's mark, so that what a killed run
  // left behind is found after its connector has gone.
  const std::string mark = os::new_group_mark();
  command.env[std::string(os::kGroupMarkVariable)] = mark;
  auto home = PrivateHome::make();
  if (!home) return failed(home.error());
  SavedHomeValues saved;
  if (row.config_dir_env) {
    // The agent's tool reads its settings from HOME: a fresh one holds none,
    // and the person's own folders are handed to it in the session's
    // metadata instead.
    command.env["HOME"] = home->path().string();
    // An empty optional takes the variable out, also when the row's pass_env would let it through.
    command.env[*row.config_dir_env] = std::nullopt;
    for (const auto& name : {std::string("HOME"), *row.config_dir_env}) {
      // Variables that are not set are left out, so the session's metadata names just the ones the
      // person really has.
      if (const char* value = std::getenv(name.c_str()); value != nullptr) saved.emplace_back(name, value);
    }
  }
  command.stdin_mode = os::Stdio::pipe;
  command.stdout_mode = os::Stdio::pipe;
  command.stderr_mode = os::Stdio::pipe;
  command.die_with_parent = true;
  auto spawned = os::spawn_piped(command, connector);
  if (!spawned) return failed(spawned.error().message);
  // From here the LaunchedAgent owns the private home, the group and the three pipes, so returning
  // or dropping it carries all of them along.
  LaunchedAgent agent{
      .home = std::move(*home),
      .group = os::ProcessGroup::attach(spawned->pid),
      .pid = spawned->pid > 0 ? std::optional(spawned->pid) : std::nullopt,
      .started = std::nullopt,
      .mark = mark,
      .in = FileHandle(spawned->in),
      .out = FileHandle(spawned->out),
      .err = FileHandle(spawned->err),
      .saved_home = std::move(saved),
      .folder = std::move(folder),
  };
  // Read right after the start, because the id together with the start time is what lets a later
  // acp_close_leftover recognise this very process.
  if (agent.pid) agent.started = process_start_of(static_cast<std::uint32_t>(*agent.pid));
  return agent;
}

// The words complete the sentence "failed while ..." in error_text, so they have to fit that form.
std::string_view stage_for_method(std::string_view method) {
  if (method == "initialize") return "starting";
  if (method == "session/new") return "opening its session";
  if (method == "session/load") return "loading its earlier session";
  if (method == "session/prompt") return "working";
  if (method == "session/set_mode") return "setting the mode that asks before a change";
  if (method == "session/set_config_option") return "choosing its model";
  return "talking to it";
}

// The stream has to be read all along: a connector that fills its stderr pipe would block in its
// write and stop answering.
StderrTail stderr_tail_start(FileHandle err) {
  auto done = std::make_shared<OneShot<std::string>>();
  // The thread owns the descriptor and the buffer, and ends with the
  // stream (the connector's group ending closes it); nobody waits for it
  // longer than the short look after a failure.
  std::thread([done, err = std::move(err)] {
    std::string buffer;
    char chunk[kStderrChunkBytes];
    while (err) {
      const auto got = ::read(err.fd(), chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(got));
      // The buffer may grow up to one limit and is then cut back to its last kStderrKeptBytes, so
      // the bytes are not moved at each read. The cut can fall inside a UTF-8 character, which the
      // lossy decoding below puts up with.
      if (buffer.size() > kStderrKeepOver) buffer.erase(0, buffer.size() - kStderrKeptBytes);
    }
    // Set also when nothing was read, so that whoever waits gets an empty text and not a timeout.
    done->set(utf8::decode_lossy(buffer));
  }).detach();
  return done;
}

// stderr is taken first, so its thread runs even when one of the checks below fails. On success
// the agent's own handles are empty and the connection holds the pipes.
std::expected<std::pair<AcpConnection, StderrTail>, std::string> AcpConnection::open(LaunchedAgent& agent) {
  auto tail = stderr_tail_start(std::move(agent.err));
  if (!agent.in) return std::unexpected(std::string("started without input"));
  if (!agent.out) return std::unexpected(std::string("started without output"));
  set_nonblocking(agent.in.fd());
  set_nonblocking(agent.out.fd());
  return std::pair(AcpConnection(std::move(agent.in), std::move(agent.out)), std::move(tail));
}

void AcpConnection::drop() {
  in_ = FileHandle();
  out_ = FileHandle();
}

std::expected<void, std::string> AcpConnection::write_message(const Json& message, std::stop_token stop) {
  std::string line = print_json(message);
  line += '\n';
  if (!in_) return std::unexpected(std::string("stopped taking input (its input is closed)"));
  os::StopWake wake(std::move(stop));
  // Writing to a pipe whose reader has gone raises SIGPIPE, which by default ends the whole
  // process. It is held here so that the write shows as EPIPE, and broke() notes that one was
  // raised.
  os::PipeSignalHold hold;
  std::string_view rest = line;
  while (!rest.empty()) {
    const auto wrote = ::write(in_.fd(), rest.data(), rest.size());
    if (wrote > 0) {
      // A pipe may take just part of a long message; the loop goes on with what is left.
      rest.remove_prefix(static_cast<std::size_t>(wrote));
      continue;
    }
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto ready = wait_ready(in_.fd(), POLLOUT, wake.fd());
      if (!ready) return std::unexpected("stopped taking input (" + system_error_text(ready.error()) + ")");
      if (!*ready) return std::unexpected(std::string("cancelled"));
      continue;
    }
    // A write of zero bytes sets no errno, so a plain input/output error is reported in its place.
    const int error = wrote == 0 ? EIO : errno;
    if (error == EPIPE) hold.broke();
    return std::unexpected("stopped taking input (" + system_error_text(error) + ")");
  }
  return {};
}

std::expected<LineRead, std::string> AcpConnection::next_line(std::stop_token stop) {
  if (!out_) return LineRead{.kind = LineRead::Kind::ended};
  std::optional<os::StopWake> wake;
  std::size_t searched = 0;
  while (true) {
    // One read may bring several lines. The first is cut off and the rest stays in buffer_, so the
    // next calls return without reading. `searched` skips the bytes already looked through, which
    // keeps a long line from being scanned again after each read.
    const auto feed = buffer_.find('\n', searched);
    if (feed != std::string::npos && feed < kLineMaxBytes) {
      std::string line = utf8::decode_lossy(std::string_view(buffer_).substr(0, feed + 1));
      buffer_.erase(0, feed + 1);
      return LineRead{.kind = LineRead::Kind::line, .text = std::move(line)};
    }
    if (buffer_.size() >= kLineMaxBytes) return std::unexpected(std::string("sent a message too large to read"));
    searched = buffer_.size();
    char chunk[kReadChunkBytes];
    // The read is capped at the room left, so the buffer does not grow beyond kLineMaxBytes;
    // reaching that without a line feed is the error above.
    const auto got = ::read(out_.fd(), chunk, std::min(sizeof chunk, kLineMaxBytes - buffer_.size()));
    if (got > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(got));
      continue;
    }
    if (got == 0) return LineRead{.kind = LineRead::Kind::ended};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(system_error_text(errno));
    // Made at the first wait and kept for later ones, so a line that is already there costs no
    // wake descriptor.
    if (!wake) wake.emplace(stop);
    auto ready = wait_ready(out_.fd(), POLLIN, wake->fd());
    if (!ready) return std::unexpected(system_error_text(ready.error()));
    if (!*ready) return LineRead{.kind = LineRead::Kind::cancelled};
  }
}

std::expected<void, std::string> AcpConnection::notify(std::string_view method, Json params) {
  // The run's own stop is not used: it has already been requested when the cancel notice is sent
  // and would end the write at once. A time limit bounds the wait instead.
  LimitedStop bound(std::stop_token{}, kNoticeWriteWait);
  return write_message(Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}}, bound.token());
}

std::expected<Json, std::string> AcpConnection::request(std::string_view method, Json params, AcpUpdateState& state,
                                                        const WorkerRequest& run, bool ignore_updates) {
  const auto stop = run.cancel->stop_token();
  // Ids count up from 1, and one request is open at a time, so a single number is enough to know
  // its answer.
  const std::uint64_t id = ++next_id_;
  if (auto wrote = write_message(
          Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}, stop);
      !wrote) {
    return std::unexpected(std::move(wrote.error()));
  }
  while (true) {
    auto read = next_line(stop);
    if (!read) return std::unexpected(std::move(read.error()));
    if (read->kind == LineRead::Kind::cancelled) return std::unexpected(std::string("cancelled"));
    if (read->kind == LineRead::Kind::ended) return std::unexpected(std::string("stopped"));
    auto message = parse_json(json_line(read->text), JsonParseOptions{.max_depth = kMessageMaxDepth});
    // A line that is not JSON, or is nested too deeply, is skipped; connectors may print other
    // things on this stream.
    if (!message) continue;
    const Json& agent_method = field(*message, "method");
    // A message with a method comes from the agent's side and is handled as such even if its id
    // equals ours, because both sides number their own requests.
    if (agent_method.is_string()) {
      const auto& name = agent_method.get_ref<const std::string&>();
      if (name == "session/update") {
        if (!ignore_updates) acp_session_update_apply(state, field(field(*message, "params"), "update"), run.events);
        continue;
      }
      Json answer;
      if (name == "session/request_permission") {
        auto outcome = acp_permission_request(field(*message, "params"), state, run);
        // Two layers: an error ends the request with its text, while an empty outcome means the
        // run was cancelled during the question.
        if (!outcome) return std::unexpected(std::move(outcome.error()));
        if (!*outcome) return std::unexpected(std::string("cancelled"));
        answer = Json{{"jsonrpc", "2.0"}, {"id", (*message)["id"]}, {"result", {{"outcome", std::move(**outcome)}}}};
      } else if (message->contains("id")) {
        answer = Json{{"jsonrpc", "2.0"},
                      {"id", (*message)["id"]},
                      {"error", {{"code", -32601}, {"message", name + " is not offered"}}}};
      } else {
        continue;
      }
      if (auto wrote = write_message(answer, stop); !wrote) return std::unexpected(std::move(wrote.error()));
      continue;
    }
    const Json& answer_id = field(*message, "id");
    // The text "1" is not taken for the number 1, and a late answer to an earlier request has
    // another number; both are skipped.
    if (!answer_id.is_number_unsigned() || answer_id.get<std::uint64_t>() != id) continue;
    // Having the key is what counts, so "error": null is a failure as well. Without it, an absent
    // result is returned as null and counts as success.
    if (message->contains("error")) return std::unexpected(error_text(method, (*message)["error"]));
    return Json(field(*message, "result"));
  }
}

void acp_close(AcpConnection& connection, LaunchedAgent& agent) {
  connection.drop();
  // Still open here if open() failed before it moved them. Closing the input also tells the
  // connector that nothing more will come.
  agent.in = FileHandle();
  agent.out = FileHandle();
  if (!agent.group.holds()) return;
  // A connector ends its own children when asked; what it leaves behind
  // (its shells, the native program behind an npm launcher) goes with the
  // group after a short wait.
  ::kill(-agent.group.leader(), SIGTERM);
  const auto until = std::chrono::steady_clock::now() + kEndWait;
  while (std::chrono::steady_clock::now() < until) {
    auto empty = agent.group.is_empty();
    // The wait ends early when the group is empty or its state cannot be read; in both cases the
    // steps below finish the job.
    if (!empty || *empty) break;
    std::this_thread::sleep_for(kEndPoll);
  }
  if (auto stopped = os::stop_group(agent.group); !stopped) agent.group.kill_and_close();
  agent.group.kill_and_close();
}

}  // namespace qiv::acp
