/*
 * Runs one app-server child and speaks JSON-RPC with it, one line per message. start spawns the
 * child and completes the handshake before handing out the connection. A request takes the next
 * number, is written by send, and then pulls messages through next_message until the reply with
 * that number appears. next_message also answers the server's own requests with a refusal, so this
 * happens only while a caller is reading. The number counter and the cached overrides belong to
 * the connection and have no lock, so calls must not overlap.
 */
#include "qiv/model/cli/codex_app/server.hpp"

#include <algorithm>

#include "qiv/model/cli/command_lines.hpp"
#include "qiv/model/cli/errors.hpp"

namespace qiv::model::cli {

namespace {

using Clock = std::chrono::steady_clock;

// Wall-clock time for reports. Deadlines use the steady Clock instead, which a change of the
// system time does not move.
std::uint64_t wall_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// A stop and a passed deadline keep their own kinds, so a cancelled write is not reported as a
// broken server.
AppServerError write_error(const os::ProcessError& error) {
  if (error.kind == os::ProcessErrorKind::Stopped) return AppServerError::stopped();
  if (error.kind == os::ProcessErrorKind::Deadline) return AppServerError::timed_out();
  return AppServerError::unavailable(error.message);
}

bool has_key(const Json& value, std::string_view key) { return value.is_object() && value.contains(key); }

// A server request: a "method" and an "id" that is present and not null.
bool is_server_request(const Json& message) {
  // A message with a "method" but no usable id is a notification, which expects no answer.
  if (!has_key(message, "method")) return false;
  const auto id = message.find("id");
  return id != message.end() && !id->is_null();
}

// The reply to request `id`: no "method", the same non-negative integer id.
bool is_reply_to(const Json& message, std::uint64_t id) {
  // An id sent back as a string or a fraction does not match, nor does a message that has a
  // "method", even with the right number.
  if (!message.is_object() || message.contains("method")) return false;
  const auto found = message.find("id");
  return found != message.end() && found->is_number_unsigned() && found->get<std::uint64_t>() == id;
}

}  // namespace

AppServerResult<std::unique_ptr<CodexAppServer>> CodexAppServer::start(const std::filesystem::path& program,
                                                                       const std::optional<ModelAccount>& account,
                                                                       std::stop_token stop, AppServerTimes times,
                                                                       std::string_view client_version,
                                                                       const Environment& env) {
  // Checked before the command is built, so a refused account starts no child.
  if (account && account->provider != "codex") {
    return std::unexpected(AppServerError::failed("This account belongs to another provider."));
  }
  os::Command command = cli_tool_command(program, env);
  if (account) {
    if (auto applied = cli_account_environment(command, *account); !applied) {
      return std::unexpected(AppServerError::failed(applied.error().message));
    }
  }
  // The assignment replaces any arguments already there, so the switches that disable features
  // have to be added after it.
  command.args = {"app-server", "-c", "sandbox_mode=\"read-only\""};
  codex_args_disable_features(command.args, false);
  auto spawned = LiveProcess::spawn(command);
  if (!spawned) return std::unexpected(AppServerError::unavailable(start_failure_text(spawned.error())));

  // The constructor is private, which std::make_unique cannot reach.
  std::unique_ptr<CodexAppServer> server(new CodexAppServer());
  server->process_ = std::move(*spawned);
  server->account_ = account;
  // Must be set before the handshake, because request and notify take their time limits from it.
  server->times_ = times;
  Json params = Json::object();
  params["clientInfo"] = Json{{"name", "qiv"}, {"version", std::string(client_version)}};
  // A failure drops the server, which kills the child at once.
  QIV_TRY(server->request("initialize", params, stop));
  // Sent after the reply to "initialize" has been read, as the protocol's handshake orders it.
  QIV_TRY(server->notify("initialized", stop));
  return server;
}

AppServerResult<Json> CodexAppServer::request(std::string_view method, const Json& params, std::stop_token stop) {
  return request(method, params, times_.request, std::move(stop));
}

AppServerResult<Json> CodexAppServer::request(std::string_view method, const Json& params,
                                              std::chrono::milliseconds timeout, std::stop_token stop) {
  // One fixed deadline covers the write and all reads, so a stream of unrelated messages cannot
  // prolong the wait.
  const auto deadline = Clock::now() + timeout;
  const std::uint64_t id = QIV_TRY(send_request(method, params, stop, deadline));
  while (true) {
    const Json message = QIV_TRY(next_message(deadline, stop));
    // Drops notifications and also the late reply to an earlier request that timed out, which
    // carries a lower number.
    if (!is_reply_to(message, id)) continue;
    if (const auto error = message.find("error"); error != message.end()) {
      return std::unexpected(AppServerError::failed(std::string(method) + ": " + rpc_error_message(*error)));
    }
    const auto result = message.find("result");
    return result == message.end() ? Json() : *result;
  }
}

AppServerResult<std::uint64_t> CodexAppServer::send_request(std::string_view method, const Json& params,
                                                            std::stop_token stop, os::Deadline deadline) {
  // The first request gets 1. The number is used up even when the write fails, so a later request
  // cannot be mistaken for this one.
  const std::uint64_t id = ++last_id_;
  Json line = Json::object();
  line["jsonrpc"] = "2.0";
  line["id"] = id;
  line["method"] = std::string(method);
  line["params"] = params;
  QIV_TRY(send(line, std::move(stop), deadline));
  return id;
}

AppServerResult<Json> CodexAppServer::next_message(Clock::time_point deadline, std::stop_token stop) {
  while (true) {
    // Once the deadline has passed the difference is negative; the wait is then zero.
    const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
    // Rounded up, so that 0.4 ms left becomes a wait of 1 ms and not a zero wait before the
    // deadline is reached.
    const auto line = process_->next_line(std::chrono::ceil<std::chrono::milliseconds>(left), stop);
    switch (line.kind) {
      case LiveLine::Kind::closed:
        return std::unexpected(AppServerError::unavailable("it stopped"));
      case LiveLine::Kind::timed_out:
        return std::unexpected(AppServerError::timed_out());
      case LiveLine::Kind::failed:
        if (line.error->kind == os::ProcessErrorKind::Stopped) return std::unexpected(AppServerError::stopped());
        return std::unexpected(AppServerError::unavailable(line.error->message));
      case LiveLine::Kind::line:
        break;
    }
    auto message = parse_json(line.text);
    // Neither a reply nor a notification can be anything but an object.
    if (!message || !message->is_object()) continue;
    // Replies and notifications go to the caller; a server request is answered here and the loop
    // reads on.
    if (!is_server_request(*message)) return std::move(*message);
    Json refusal = Json::object();
    refusal["jsonrpc"] = "2.0";
    // The id goes back exactly as received, number or string, since the server matches the answer
    // by it.
    refusal["id"] = (*message)["id"];
    refusal["error"] = Json{{"code", -32601}, {"message", std::string(kServerRequestRefusal)}};
    // The refusal has a time limit of its own, counted from now, and not the rest of the caller's
    // deadline. If it cannot be written, the caller's read fails with that error.
    QIV_TRY(send(refusal, stop, Clock::now() + times_.request));
  }
}

// The line has no id, so no reply will come and nothing is waited for.
AppServerResult<void> CodexAppServer::notify(std::string_view method, std::stop_token stop) {
  Json line = Json::object();
  line["jsonrpc"] = "2.0";
  line["method"] = std::string(method);
  return send(line, std::move(stop), Clock::now() + times_.request);
}

AppServerResult<void> CodexAppServer::send(const Json& value, std::stop_token stop, os::Deadline deadline) {
  if (auto sent = process_->send_line(print_json(value), std::move(stop), deadline); !sent) {
    return std::unexpected(write_error(sent.error()));
  }
  return {};
}

AppServerResult<Json> CodexAppServer::host_config(std::stop_token stop) {
  // Later changes to the host's configuration are not seen by this connection, because the first
  // result is reused.
  if (host_config_) return *host_config_;
  const Json result = QIV_TRY(request("config/read", Json{{"includeLayers", false}}, std::move(stop)));
  auto overrides = codex_isolation_overrides(result);
  if (!overrides) return std::unexpected(AppServerError::unavailable(std::move(overrides).error()));
  // Stored on success only, so a call after a failure asks the server again.
  host_config_ = std::move(*overrides);
  return *host_config_;
}

AppServerResult<std::vector<CodexModelEntry>> CodexAppServer::list_models(std::stop_token stop) {
  std::vector<CodexModelEntry> entries;
  std::optional<std::string> cursor;
  // The page limit ends the loop even if the server keeps sending new cursors. An error on a later
  // page discards the entries already collected.
  for (int page = 0; page < 20; ++page) {
    Json params = Json::object();
    params["cursor"] = cursor ? Json(*cursor) : Json();
    params["includeHidden"] = false;
    const Json result = QIV_TRY(request("model/list", params, stop));
    if (result.is_object()) {
      if (const auto data = result.find("data"); data != result.end()) codex_model_entries_collect(entries, *data);
    }
    const auto next = result.is_object() ? result.find("nextCursor") : result.end();
    // Paging ends when the next cursor is missing, is not a string, or repeats the one just sent,
    // which would fetch the same page again. The object test comes first because "next" is no
    // usable iterator otherwise.
    if (!result.is_object() || next == result.end() || !next->is_string() || (cursor && *next == Json(*cursor))) break;
    cursor = next->get<std::string>();
  }
  return entries;
}

void CodexAppServer::record_rate_limits(const Json& value) const {
  auto usage = codex_rate_limits_read(value, wall_ms());
  // A value without readable limits leaves the usage table as it was.
  if (!usage) return;
  if (account_) {
    usage_record_for_account(*account_, std::move(*usage));
  } else {
    // Without an account the report keeps the "codex" key the reader gave it.
    usage_put(std::move(*usage));
  }
}

void CodexAppServer::shutdown(std::unique_ptr<CodexAppServer> server) {
  if (!server) return;
  // The process is moved out first, so the connection destroyed on return no longer owns a child
  // to kill.
  LiveProcess::shutdown(std::move(server->process_), server->times_.shutdown);
}

ModelError app_server_error_text(const AppServerError& error, std::string_view stderr_last_line) {
  std::string text;
  switch (error.kind) {
    case AppServerError::Kind::stopped:
      // Returns at once, so a cancellation skips the classification of tool errors at the end.
      return cancelled_error();
    case AppServerError::Kind::unavailable:
      text = "codex app-server: " + error.text;
      // With the text "it stopped" and a last line "boom" the result is "codex app-server: it
      // stopped (boom)".
      if (!stderr_last_line.empty()) text += " (" + std::string(stderr_last_line) + ")";
      break;
    case AppServerError::Kind::failed:
      text = error.text;
      break;
    case AppServerError::Kind::timed_out:
      text = "no reply within 600s";
      break;
  }
  return cli_run_error(CliTool::codex, text, std::nullopt, wall_ms() / 1000);
}

}  // namespace qiv::model::cli
