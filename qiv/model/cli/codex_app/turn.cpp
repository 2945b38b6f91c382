// A kept Codex conversation's turn through the client's long-lived app
// server: the thread started or resumed once per server process, the turn's
// notifications followed until it completes, its last agent message read as
// the structured reply.
#include "qiv/core/log.hpp"
#include "qiv/core/text.hpp"
#include "qiv/model/backends/partial_json.hpp"
#include "qiv/model/backends/wire_tools.hpp"
#include "qiv/model/cli/client.hpp"
#include "qiv/model/cli/errors.hpp"

namespace qiv::model::cli {

namespace {

using Clock = std::chrono::steady_clock;
using TurnResult = std::expected<CliTurnReply, ModelError>;

// Gives a null for a value that is no object or lacks the key, so nested lookups such as turn,
// error, message need no checks between them and do not throw. The result refers into `object`
// itself, so that must outlive it; do not pass a temporary.
const Json& field(const Json& object, std::string_view key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  const auto found = object.find(key);
  return found == object.end() ? kNull : *found;
}

// A message with a method is a request or notification of the server's own, even if its id happens
// to equal ours. The type test comes before get, which would throw on an id such as "srv-1".
bool is_turn_reply_to(const Json& message, std::uint64_t id) {
  const Json& found = field(message, "id");
  return !message.contains("method") && found.is_number_unsigned() && found.get<std::uint64_t>() == id;
}

// The prompt comes first and the pictures are appended after it.
Json turn_input(const CliTurnRequest& request) {
  Json input = Json::array({Json{{"type", "text"}, {"text", request.prompt}}});
  codex_picture_items(request.pictures, input);
  return input;
}

// What a finished turn gave: the last agent message and the usage.
struct TurnEnd {
  // As the server sent it: still JSON text, neither trimmed nor parsed.
  std::string message;
  // Keeps its default values when the server reports no usage during the turn.
  Usage usage;
};

// Follows the turn's messages until it ends: a server's error ends it as
// Failed, a broken connection or the deadline as that error.
AppServerResult<TurnEnd> follow_turn(CodexAppServer& server, const std::string& thread, std::uint64_t turn_id,
                                     Clock::time_point deadline, const TextSink* sink, std::stop_token stop) {
  // Each completed agent message replaces the one before. One whose text is not a string empties
  // it again, so the turn then fails with "no reply" and does not return the older text.
  std::optional<std::string> last_message;
  Usage usage;
  // Lives for the whole turn because a delta may cut the JSON anywhere: `"te` followed by `xt":"H`
  // must still be seen as the key "text" and yield only H.
  PartialJsonText extractor("text");
  while (true) {
    // The deadline is a point in time, so a steady flow of messages does not extend the turn.
    const Json message = QIV_TRY(server.next_message(deadline, stop));
    const Json& params = field(message, "params");
    // Must come before the handling below, or another thread's turn/completed would end this turn.
    // Messages without a thread id pass, as the reply to turn/start has none.
    if (const Json& id = field(params, "threadId"); id.is_string() && id.get<std::string>() != thread) continue;
    if (is_turn_reply_to(message, turn_id)) {
      if (message.contains("error")) return std::unexpected(AppServerError::failed(rpc_error_message(message["error"])));
      // Acceptance only means the turn has begun; its end comes as a notification.
      continue;
    }
    const Json& method = field(message, "method");
    // Replies to other requests have no method, and get would throw on the null.
    if (!method.is_string()) continue;
    const auto name = method.get<std::string>();
    if (name == "item/completed") {
      const Json& item = field(params, "item");
      if (field(item, "type") != Json("agentMessage")) continue;
      const Json& text = field(item, "text");
      last_message = text.is_string() ? std::optional(text.get<std::string>()) : std::nullopt;
    } else if (name == "item/agentMessage/delta") {
      // The pointer may be null, and the sink it points to may be empty.
      if (sink == nullptr || !*sink) continue;
      const Json& delta = field(params, "delta");
      const std::string piece = extractor.feed(delta.is_string() ? delta.get<std::string>() : std::string());
      if (!piece.empty()) (*sink)(piece);
    } else if (name == "thread/tokenUsage/updated") {
      // A later report replaces the earlier one; they are not added up.
      usage = codex_token_usage_read(field(field(params, "tokenUsage"), "last"));
    } else if (name == "account/rateLimits/updated") {
      server.record_rate_limits(params);
    } else if (name == "error") {
      // Only a literal true counts as a retry, so an error without the flag ends the turn.
      if (field(params, "willRetry") == Json(true)) continue;
      return std::unexpected(AppServerError::failed(rpc_error_message(field(params, "error"))));
    } else if (name == "turn/completed") {
      const Json& turn = field(params, "turn");
      // Any other status is a failure, an absent one included. An "interrupted" turn gives its
      // error's message if it has one, otherwise the general text.
      if (field(turn, "status") == Json("completed")) {
        if (!last_message) return std::unexpected(AppServerError::failed("the turn ended with no reply"));
        return TurnEnd{std::move(*last_message), usage};
      }
      const Json& text = field(field(turn, "error"), "message");
      return std::unexpected(
          AppServerError::failed(text.is_string() ? text.get<std::string>() : "the turn did not complete"));
    }
  }
}

// The thread of the conversation on this server: resumed once per process
// for a known conversation, else started.
AppServerResult<std::string> thread_choose(CodexAppServer& server, const CliTurnRequest& request, Json params,
                                           std::stop_token stop) {
  if (request.session.kind == SessionChoice::Kind::resume) {
    const std::string& thread = request.session.id;
    // The set belongs to this server process. A replacement starts with an empty one, so the same
    // conversation is resumed again there.
    if (server.loaded_threads().contains(thread)) return thread;
    params["threadId"] = thread;
    QIV_TRY(server.request("thread/resume", params, stop));
    // Reached only if the resume succeeded; after a refusal the next turn asks again.
    server.loaded_threads().insert(thread);
    return thread;
  }
  params["baseInstructions"] = request.system.value_or("");
  // A later server process has to be able to resume this thread.
  params["ephemeral"] = false;
  const Json result = QIV_TRY(server.request("thread/start", params, stop));
  const Json& id = field(field(result, "thread"), "id");
  // Unavailable, not failed, so that the caller does not keep a server that answers like this.
  if (!id.is_string()) return std::unexpected(AppServerError::unavailable("thread/start returned no thread id"));
  // A started thread is already loaded, so its next turn goes straight to turn/start.
  server.loaded_threads().insert(id.get<std::string>());
  return id.get<std::string>();
}

}  // namespace

// An empty result tells the caller to use `codex exec`; a reply or an error is final. The server
// is taken out of the shared state for the length of the call, so every return either puts it back
// or lets it end with the local pointer.
std::optional<TurnResult> codex_app_server_turn(const CliClient& client, const CliTurnRequest& request,
                                                const reply::ReplySchema& schema, std::stop_token stop) {
  const CliTarget& target = client.target();
  const auto program = cli_tool_path(CliTool::codex, client.env());
  if (!program) return TurnResult(std::unexpected(program.error()));

  auto server = client.shared()->take_app_server();
  if (server) {
    const auto status = server->process().try_wait();
    // A failed status check counts like an exit, since the server can no longer be relied on.
    if (!status || status->has_value()) server.reset();  // it has gone: start another
  }
  if (!server) {
    auto started = CodexAppServer::start(*program, target.account, stop, client.app_server_times(),
                                         kAppServerClientVersion, client.env());
    if (!started) {
      // Checked before the fallback, or cancelling during the start would switch the app server
      // off for later turns too.
      if (started.error().kind == AppServerError::Kind::stopped) return TurnResult(std::unexpected(cancelled_error()));
      log::warn("qiv_model::cli", "codex app-server unavailable; using codex exec",
                {{"error", app_server_error_text(started.error(), "").message}});
      client.disable_app_server();
      return std::nullopt;
    }
    server = std::move(*started);
    // Asked once per new process, and a failure is ignored because the turn does not depend on it.
    // Later values come as notifications.
    if (auto limits = server->request("account/rateLimits/read", Json(), stop)) server->record_rate_limits(*limits);
  }

  const auto folder = cli_work_folder();
  if (!folder) return TurnResult(std::unexpected(folder.error()));
  const std::optional<std::string> model = target.model == "default" ? std::nullopt : std::optional(target.model);
  // Needed before any thread exists: if the host's own tools cannot be switched off, the turn must
  // not run on this server.
  auto overrides = server->host_config(stop);
  if (!overrides) {
    if (overrides.error().kind == AppServerError::Kind::stopped) return TurnResult(std::unexpected(cancelled_error()));
    log::warn("qiv_model::cli", "codex host-tool isolation unavailable; using isolated codex exec");
    CodexAppServer::shutdown(std::move(server));
    client.disable_app_server();
    return std::nullopt;
  }

  // Gathers the errors of all steps in one result, so the code below can decide in one place
  // whether the server is kept.
  const auto turn = [&]() -> AppServerResult<std::pair<TurnEnd, std::string>> {
    Json params = codex_thread_params(*folder, model);
    params["config"] = std::move(*overrides);
    const std::string thread = QIV_TRY(thread_choose(*server, request, std::move(params), stop));
    // Starts once the thread is ready and covers both writing the request and following the turn.
    const auto deadline = Clock::now() + client.app_server_times().turn;
    Json turn_params = Json::object();
    turn_params["threadId"] = thread;
    turn_params["input"] = turn_input(request);
    turn_params["outputSchema"] = schema.schema;
    if (target.effort) turn_params["effort"] = *target.effort;
    // Sent without waiting for the reply, because request() drops what arrives while it waits and
    // early notifications of the turn would be lost. follow_turn recognises the reply by this id.
    const std::uint64_t id = QIV_TRY(server->send_request("turn/start", turn_params, stop, deadline));
    return std::pair(QIV_TRY(follow_turn(*server, thread, id, deadline, request.sink, stop)), thread);
  }();

  if (!turn) {
    const AppServerError& error = turn.error();
    if (error.kind == AppServerError::Kind::unavailable) {
      server->process().wait_stderr_end(client.app_server_times().shutdown, stop);  // its last words
    }
    ModelError model_error = app_server_error_text(error, server->process().stderr_last_line());
    // Only a failure that the server itself reported leaves it reusable. After a timeout, a cancel
    // or a lost connection it is ended, as the turn may still be running. The stderr line is read
    // above because the pointer is empty after the move.
    if (error.kind == AppServerError::Kind::failed) client.shared()->put_app_server(std::move(server));
    return TurnResult(std::unexpected(schema_refusal_check(client, std::move(model_error), schema)));
  }
  // Put back before the reply is parsed, so a malformed reply does not cost the server.
  client.shared()->put_app_server(std::move(server));
  auto& [end, thread] = *turn;
  const std::string_view message = trim_unicode_whitespace(end.message);
  const auto value = parse_json(message);
  if (!value) return TurnResult(std::unexpected(malformed_error("codex", "reply was not structured: " + cli_error_detail(message))));
  auto structured = reply::read_structured_reply("codex", client.call_counter(), *value, schema);
  if (!structured) return TurnResult(std::unexpected(std::move(structured).error()));
  // The id is the server's own, which the caller needs to resume the conversation; the id given
  // with a start request is not used.
  return TurnResult(CliTurnReply{.text = std::move(structured->text),
                                 .calls = std::move(structured->calls),
                                 .usage = end.usage,
                                 .session_id = thread,
                                 .gave_up_on_host_tools = false});
}

}  // namespace qiv::model::cli
