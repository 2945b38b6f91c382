/*
 * Runs the claude and codex command-line tools as model back ends. ask and ask_streamed go through
 * ask_once, which renders the messages into one prompt and calls turn; turn counts a use of the
 * account and picks a live Claude process, the Codex app server or a single Codex run. Between
 * turns, Claude children wait in CliSharedState by session id, and a turn owns the child it takes
 * until it puts it back. The Codex models that refused the typed reply schema are remembered for
 * the whole process: schema_refusal_check adds to that list and cli_reply_schema reads it.
 */
#include "qiv/model/cli/client.hpp"

#include <algorithm>
#include <chrono>

#include "qiv/core/log.hpp"
#include "qiv/core/text.hpp"
#include "qiv/model/catalog/codex_models.hpp"
#include "qiv/model/cli/errors.hpp"
#include "qiv/model/cli/model_spec.hpp"
#include "qiv/model/cli/output.hpp"
#include "qiv/model/cli/web_pictures.hpp"
#include "qiv/model/usage_table.hpp"

namespace qiv::model::cli {

namespace {

std::uint64_t now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock set before 1970 gives zero here instead of wrapping round to a huge unsigned number.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::uint64_t now_s() { return now_ms() / 1000; }

// Models for which Codex refused the typed reply schema; never shrinks.
struct RefusedSchemaModels {
  std::mutex mutex;
  std::vector<std::string> keys;
};

// Created on first use, which the language makes safe between threads; keys may only be touched
// with the mutex held.
RefusedSchemaModels& refused_schema_models() {
  static RefusedSchemaModels models;
  return models;
}

// The account's revision is part of the key, so a refusal noted as "...#1" does not bind the same
// account at revision 2, which starts with the typed schema again.
std::string schema_model_key(const CliClient& client) {
  const auto& account = client.target().account;
  return account ? client.spec() + "#" + std::to_string(account->revision) : client.spec();
}

// {"type":"user","message":{"role":"user","content":...}}: the prompt, or a
// text block followed by the pictures.
std::string stream_user_line(const CliTurnRequest& request) {
  Json content = request.prompt;
  if (!request.pictures.empty()) {
    content = Json::array({Json{{"type", "text"}, {"text", request.prompt}}});
    for (auto& block : picture_blocks(request.pictures)) content.push_back(std::move(block));
  }
  return print_json(Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", std::move(content)}}}});
}

// Builds a text such as "claude it stopped (last line)", with the part in brackets only when the
// child wrote to standard error. Callers wait for that output to end first, or the telling line
// could be missed.
ModelError live_child_error(CliTool tool, const LiveProcess& child, std::string_view reason) {
  std::string text = std::string(cli_tool_name(tool)) + " " + std::string(reason);
  if (const auto last = child.stderr_last_line(); !last.empty()) text += " (" + last + ")";
  return cli_run_error(tool, text, std::nullopt, now_s());
}

ModelError no_reply_error(CliTool tool, std::chrono::milliseconds limit) {
  // Whole seconds, cut and not rounded: a limit of 1500 ms reads "no reply within 1s".
  return provider_error(std::string(cli_tool_name(tool)),
                        "no reply within " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                            "s");
}

// Counts one use of the target's account, when it has one.
std::expected<AccountUse, ModelError> account_use_begin(const CliTarget& target) {
  // An empty use lets callers hold the result the same way with or without an account.
  if (!target.account) return AccountUse{};
  return model::account_use_begin(*target.account);
}

}  // namespace

// Removes the session from the map, so two turns can't write to one child. The check that the
// child still runs comes after the lock is released, and a child that has exited counts as no
// session, which makes live_turn start a new one.
std::optional<LiveSession> CliSharedState::take(const std::string& session_id) {
  std::optional<LiveSession> session;
  {
    std::lock_guard lock(mutex_);
    const auto found = live_sessions_.find(session_id);
    if (found == live_sessions_.end()) return std::nullopt;
    session = std::move(found->second);
    live_sessions_.erase(found);
  }
  const auto status = session->process->try_wait();
  if (!status || status->has_value()) return std::nullopt;  // dropped: ends what is left of it
  return session;
}

void CliSharedState::put(const std::string& session_id, LiveSession session) {
  // Declared before the lock because locals are destroyed in reverse order; the other way round,
  // ending the old child would hold up every user of the map.
  std::optional<LiveSession> replaced;
  std::lock_guard lock(mutex_);
  // try_emplace leaves its argument unmoved when the key exists, so session is still whole for the
  // assignment below.
  auto [it, inserted] = live_sessions_.try_emplace(session_id, std::move(session));
  if (!inserted) {
    replaced = std::move(it->second);  // ended once the lock is let go
    it->second = std::move(session);
  }
}

void CliSharedState::shutdown() {
  std::map<std::string, LiveSession> sessions;
  {
    std::lock_guard lock(mutex_);
    // Empties the map in one step under the lock; ending the children can take time and happens
    // outside it.
    sessions.swap(live_sessions_);
  }
  auto server = take_app_server();
  for (auto& [id, session] : sessions) LiveProcess::shutdown(std::move(session.process));
  CodexAppServer::shutdown(std::move(server));
}

std::unique_ptr<CodexAppServer> CliSharedState::take_app_server() {
  std::lock_guard lock(app_server_mutex_);
  // Moving out leaves the slot null, so a second caller gets nothing and the server has one owner
  // at a time.
  return std::move(app_server_slot_);
}

void CliSharedState::put_app_server(std::unique_ptr<CodexAppServer> server) {
  std::unique_ptr<CodexAppServer> replaced;  // ended once the lock is let go
  std::lock_guard lock(app_server_mutex_);
  replaced = std::exchange(app_server_slot_, std::move(server));
}

std::expected<std::unique_ptr<CliClient>, ModelError> CliClient::create(CliTool tool, std::string_view spec,
                                                                        std::optional<ModelAccount> account,
                                                                        const Environment& env) {
  if (account) {
    // Asks the account store first, so an account it refuses is reported with the store's own
    // error before the provider is compared.
    QIV_TRY(model_accounts()->resolve(*account));
    if (account->provider != cli_tool_name(tool)) {
      return std::unexpected(provider_error(account->provider, "This account belongs to another provider."));
    }
  }
  auto parsed = QIV_TRY(cli_model_spec_parse(tool, spec, account));
  // Copied now because account is moved into the target below, before the id is needed for the
  // registration.
  const std::optional<std::string> account_id = account ? std::optional(account->id) : std::nullopt;
  CliTarget target{.tool = tool,
                   .model = parsed.model.empty() ? std::string(cli_default_model(tool)) : parsed.model,
                   .effort = parsed.effort,
                   .account = std::move(account)};
  std::unique_ptr<CliClient> client(new CliClient(std::move(target), env));
  if (account_id) model_accounts()->shutdown_register(*account_id, client->shared_);
  return client;
}

// An empty SharedClient means that this client can go on as it is. A replacement is made only when
// the stored account has another revision: a client made at revision 1 that finds revision 2 gets
// a new client with the same model and effort.
BindResult CliClient::bind(std::string_view) const {
  if (!target_.account) return SharedClient{};
  const auto accounts = model_accounts();
  const auto found = QIV_TRY(accounts->find(target_.account->id));
  if (!found) {
    return std::unexpected(
        provider_error(std::string(cli_tool_name(target_.tool)), "This account was removed. Choose an account in Models."));
  }
  // Checked before the revisions are compared, so an account that is refused is an error even when
  // its revision has not changed.
  QIV_TRY(accounts->resolve(*found));
  if (found->revision == target_.account->revision) return SharedClient{};
  return SharedClient(QIV_TRY(model_client_create(found->id, model_choice())));
}

// The provider is a tool's name or an account id, told apart by the "~" that ids such as
// "codex~1b4e..." contain. Whatever fails on the way, the caller gets null and no reason.
SharedBackend session_model_create(std::string_view provider, std::string_view spec, const Environment& env) {
  std::optional<ModelAccount> account;
  std::optional<CliTool> tool = cli_tool_from_name(provider);
  if (provider.find('~') != std::string_view::npos) {
    const auto accounts = model_accounts();
    if (!accounts) return nullptr;
    const auto found = accounts->find(provider);
    // Two layers: the lookup itself may fail, or it may succeed and find no account. Both end
    // here.
    if (!found || !*found) return nullptr;
    tool = cli_tool_from_name((*found)->provider);
    account = **found;
  }
  if (!tool) return nullptr;
  auto client = CliClient::create(*tool, spec, std::move(account), env);
  if (!client) return nullptr;
  return SharedBackend(std::move(*client));
}

std::string CliClient::who() const {
  return target_.account ? target_.account->id : std::string(cli_tool_name(target_.tool));
}

// Gives "sonnet@high", or "sonnet" when no effort is set. bind hands this text on to build the
// replacement client, so it has to stay readable as a model choice.
std::string CliClient::model_choice() const {
  return target_.model + (target_.effort ? "@" + *target_.effort : std::string());
}

std::string CliClient::label() const { return who() + " " + model_choice(); }
// For example "claude:sonnet@high", with the account id in place of the tool name when there is an
// account. It is also the base of the refused-schema key.
std::string CliClient::spec() const { return who() + ":" + model_choice(); }

// The list is wrapped in an object under "results", the key that web_search looks up in the reply.
const std::string_view kWebSearchResultsSchema =
    R"({"type":"object","additionalProperties":false,"properties":{"results":{"type":"array","items":{"type":"object","additionalProperties":false,"properties":{"title":{"type":"string"},"url":{"type":"string"},"snippet":{"type":"string"}},"required":["title","url","snippet"]}}},"required":["results"]})";

SearchResult CliClient::web_search(std::string_view query, std::size_t max_results, std::stop_token stop) const {
  const auto use = QIV_TRY(account_use_begin(target_));  // ends with the search, however it ends
  const OneShotRun run{.session = SessionChoice::one_shot(),
                       .prompt = "Search the web for: " + std::string(query) + "\n\nReturn up to " +
                                 std::to_string(max_results) +
                                 " results from the search, each with its title, url and one sentence from or about "
                                 "the page. Do not answer the question yourself; only report what the search found.",
                       .target = target_,
                       .schema = std::string(kWebSearchResultsSchema),
                       .system = std::nullopt,
                       .search = true,
                       .limit = reply_limit_};
  const auto output = QIV_TRY(cli_run_once(run, std::move(stop), now_s(), env_));
  // A reply that is no object, or has no "results", becomes a null value for web_hits_read and not
  // an error of the search.
  const auto results = output.reply.is_object() ? output.reply.find("results") : output.reply.end();
  return std::optional<std::vector<WebHit>>(
      web_hits_read(results != output.reply.end() ? *results : Json(), max_results));
}

std::expected<CliTurnReply, ModelError> CliClient::turn(const CliTurnRequest& request, std::stop_token stop) const {
  const auto use = QIV_TRY(account_use_begin(target_));  // ends with the turn, however it ends
  if (target_.tool == CliTool::claude) return live_turn(request, std::move(stop));
  // One-shot requests skip the app server and go straight to a single run.
  if (request.session.kind != SessionChoice::Kind::one_shot && !app_server_disabled()) {
    // An empty answer means that the app server did not take the turn and the single run below
    // should. Anything else, error included, is final. stop is passed as a copy because the run
    // may still need it.
    if (auto finished = codex_app_server_turn(*this, request, cli_reply_schema(*this, request.tools), stop)) {
      return std::move(*finished);
    }
  }
  return exec_turn(request, std::move(stop));
}

std::expected<CliTurnReply, ModelError> CliClient::live_turn(const CliTurnRequest& request, std::stop_token stop) const {
  const CliTool tool = target_.tool;
  std::optional<LiveSession> session;
  // Only a resumed session can have a waiting child. If there is none, the block below starts a
  // process with the arguments for that session.
  if (request.session.kind == SessionChoice::Kind::resume) session = shared_->take(request.session.id);
  if (!session) {
    const auto folder = QIV_TRY(cli_work_folder());
    LiveSession fresh;
    // The file belongs to the session, not to this call, so it exists for as long as the child
    // that was given its path.
    if (request.system) fresh.system_file = QIV_TRY(ScratchFile::write(folder, "system", ".md", *request.system));
    auto command = QIV_TRY(cli_target_command(target_, folder, env_));
    command.args = claude_stream_args(request.session, target_,
                                      fresh.system_file ? std::optional(fresh.system_file->path()) : std::nullopt,
                                      reply::kOpenReplySchemaText);
    auto spawned = LiveProcess::spawn(command);
    if (!spawned) return std::unexpected(cli_start_error(tool, spawned.error()));
    fresh.process = std::move(*spawned);
    session = std::move(fresh);
  }
  LiveProcess& child = *session->process;
  // Every failure below drops the session, which ends its child.
  const auto deadline = std::chrono::steady_clock::now() + reply_limit_;
  const auto process_error = [&](const os::ProcessError& error) -> ModelError {
    if (error.kind == os::ProcessErrorKind::Stopped) return cancelled_error();
    if (error.kind == os::ProcessErrorKind::Deadline) return no_reply_error(tool, reply_limit_);
    // The reason is often in the last line of standard error, so its end is awaited for up to five
    // seconds before the message is built.
    child.wait_stderr_end(std::chrono::seconds(5), stop);
    return live_child_error(tool, child, error.message);
  };
  if (auto sent = child.send_line(stream_user_line(request), stop, deadline); !sent) {
    return std::unexpected(process_error(sent.error()));
  }
  ClaudeStreamState state;
  std::optional<std::uint64_t> reset_at;
  while (true) {
    // Clamped at zero once the deadline has passed, and rounded up so that the last fraction of a
    // millisecond still waits instead of turning into a zero wait.
    const auto left = std::max(std::chrono::steady_clock::duration::zero(), deadline - std::chrono::steady_clock::now());
    const auto line = child.next_line(std::chrono::ceil<std::chrono::milliseconds>(left), stop);
    if (line.kind == LiveLine::Kind::closed) {
      child.wait_stderr_end(std::chrono::seconds(5), stop);  // its last words
      return std::unexpected(live_child_error(tool, child, "it stopped"));
    }
    if (line.kind == LiveLine::Kind::failed) return std::unexpected(process_error(*line.error));
    if (line.kind == LiveLine::Kind::timed_out) {
      // On a time-out the child is handed to shutdown explicitly, where the other failures leave
      // it to the session's destructor.
      LiveProcess::shutdown(std::move(session->process));
      return std::unexpected(no_reply_error(tool, reply_limit_));
    }
    const auto event = parse_json(line.text);
    // Lines that are not JSON objects, or have no text "type", are skipped, so stray output does
    // not end the turn.
    if (!event || !event->is_object()) continue;
    const auto type = event->find("type");
    if (type == event->end() || !type->is_string()) continue;
    if (*type == Json("stream_event")) {
      // The state gathers the text already streamed and whether a foreign tool was used; both are
      // needed when the result arrives.
      if (const auto inner = event->find("event"); inner != event->end()) state.on_event(*inner, request.sink);
      continue;
    }
    if (*type == Json("rate_limit_event")) {
      const auto info = event->find("rate_limit_info");
      if (info == event->end()) continue;
      if (auto usage = claude_rate_limits_read(*info, now_ms())) {
        // Limits seen through an account are recorded for that account, so they don't mix with
        // those of the tool's default home.
        if (target_.account) {
          usage_record_for_account(*target_.account, std::move(*usage));
        } else {
          usage_put(std::move(*usage));
        }
      }
      const auto status = info->is_object() ? info->find("status") : info->end();
      // Any status but "allowed" replaces the reset time, and clears it if the event brings none
      // that is usable. An "allowed" event leaves an earlier time in place. The time is used only
      // if the result turns out to be an error.
      if (info->is_object() && status != info->end() && status->is_string() && *status != Json("allowed")) {
        const auto resets = info->find("resetsAt");
        reset_at.reset();
        // A negative number is refused because reading it as unsigned would give a time far in the
        // future.
        if (resets != info->end() && resets->is_number_integer() &&
            (resets->is_number_unsigned() || resets->get<std::int64_t>() >= 0)) {
          reset_at = resets->get<std::uint64_t>();
        }
      }
      continue;
    }
    if (*type != Json("result")) continue;

    auto output = claude_result_read(*event);
    if (!output) return std::unexpected(cli_run_error(tool, output.error(), reset_at, now_s()));
    const auto schema = reply::open_reply_schema();
    auto structured = QIV_TRY(reply::read_structured_reply("claude", call_counter_, output->reply, schema));
    CliTurnReply reply{.text = std::move(structured.text),
                       .calls = std::move(structured.calls),
                       .usage = output->usage,
                       .session_id = output->session_id,
                       .gave_up_on_host_tools = false};
    // The model used a foreign tool and asked for none of ours; ask_once takes this as the sign to
    // try again with a reminder.
    reply.gave_up_on_host_tools = reply.calls.empty() && state.foreign_tool;
    // Sends only what the sink has not had: after "Hel" was streamed, a final "Hello" adds "lo".
    // If the final text does not begin with the streamed one, nothing more is sent, as text
    // already shown can't be taken back.
    if (request.sink != nullptr && *request.sink && !reply.gave_up_on_host_tools &&
        reply.text.size() > state.streamed.size() && reply.text.starts_with(state.streamed)) {
      (*request.sink)(std::string_view(reply.text).substr(state.streamed.size()));
    }
    // Only a turn that ends well puts its child back for the next one. A one-shot child ends with
    // the local session.
    if (request.session.kind != SessionChoice::Kind::one_shot) {
      // If the result names no session, the child is kept under the id that was asked for, so the
      // next resume can find it.
      if (!reply.session_id) reply.session_id = request.session.id;
      shared_->put(*reply.session_id, std::move(*session));
    }
    return reply;
  }
}

std::expected<CliTurnReply, ModelError> CliClient::exec_turn(const CliTurnRequest& request, std::stop_token stop) const {
  const auto schema = cli_reply_schema(*this, request.tools);
  if (!request.pictures.empty()) log::info("qiv_model::cli", "codex exec takes no pictures; sending the text only");
  // A resumed session gets the new prompt alone; the others have the system text put in front.
  // With system "S" and prompt "P" the text is "S", a blank line, then "P".
  const std::string text = request.session.kind == SessionChoice::Kind::resume
                               ? request.prompt
                               : request.system.value_or("") + "\n\n" + request.prompt;
  const OneShotRun run{.session = request.session,
                       .prompt = text,
                       .target = target_,
                       .schema = print_json(schema.schema),
                       .system = request.system,
                       .search = false,
                       .limit = reply_limit_};
  auto output = cli_run_once(run, std::move(stop), now_s(), env_);
  // This turn fails even when the typed schema was the cause, but the refusal is noted, so the
  // next turn for the same key uses the other schema.
  if (!output) return std::unexpected(schema_refusal_check(*this, std::move(output).error(), schema));
  auto structured = QIV_TRY(reply::read_structured_reply("codex", call_counter_, output->reply, schema));
  // A single run has no partial text, so the sink gets the whole reply in one piece, before the
  // text is moved into the result.
  if (request.sink != nullptr && *request.sink && !structured.text.empty()) (*request.sink)(structured.text);
  return CliTurnReply{.text = std::move(structured.text),
                      .calls = std::move(structured.calls),
                      .usage = output->usage,
                      .session_id = output->session_id,
                      .gave_up_on_host_tools = false};
}

// Sends the conversation as one transcript, and once more with a repair message at its end if the
// first reply gave up on the host's tools. The second reply is returned whatever it holds, so
// there are two turns at most.
std::expected<CliTurnReply, ModelError> CliClient::ask_once(std::string_view system, Messages messages, Tools tools,
                                                            const TextSink* sink, std::stop_token stop) const {
  const std::vector<ToolDef> tool_list(tools.begin(), tools.end());
  CliTurnRequest request{.session = SessionChoice::one_shot(),
                         .prompt = cli_transcript(messages),
                         .pictures = message_pictures(messages),
                         .system = cli_system_prompt(target_.tool, system, tool_list, false),
                         .tools = tool_list,
                         .sink = sink};
  auto first = QIV_TRY(turn(request, stop));
  if (!first.gave_up_on_host_tools || tool_list.empty()) return first;
  // The repair message goes into a copy; the caller's messages stay as they were.
  std::vector<ChatMessage> repaired(messages.begin(), messages.end());
  repaired.push_back(ChatMessage::with_text(ChatRole::user, std::string(kHostToolsRepairText)));
  request.prompt = cli_transcript(repaired);
  auto second = QIV_TRY(turn(request, stop));
  // Both turns were spent, so the usage reported is their sum.
  second.usage = usage_sum(first.usage, second.usage);
  return second;
}

ReplyResult CliClient::ask(std::string_view system, Messages messages, Tools tools, std::stop_token stop) const {
  auto reply = QIV_TRY(ask_once(system, messages, tools, nullptr, std::move(stop)));
  return ModelReply{std::move(reply.text), std::move(reply.calls), reply.usage};
}

ReplyResult CliClient::ask_streamed(std::string_view system, Messages messages, Tools tools, const TextSink& sink,
                                    std::stop_token stop) const {
  auto reply = QIV_TRY(ask_once(system, messages, tools, &sink, std::move(stop)));
  return ModelReply{std::move(reply.text), std::move(reply.calls), reply.usage};
}

void register_cli_back_ends(ProviderFactory& factory, const Environment& env) {
  // The effort check lists the Codex models as the Models view does.
  codex_model_listing_install(env);
  for (const CliTool tool : {CliTool::claude, CliTool::codex}) {
    // The factory's function keeps a reference to env, so env must outlive the factory. A missing
    // model becomes an empty spec, which create replaces with the tool's default.
    factory.register_back_end(tool == CliTool::claude ? BackEnd::claude : BackEnd::codex,
                              [tool, &env](const std::optional<std::string>& model) -> ClientResult {
                                return CliClient::create(tool, model.value_or(""), std::nullopt, env);
                              });
  }
}

reply::ReplySchema cli_reply_schema(const CliClient& client, const std::vector<ToolDef>& tools) {
  const std::string key = schema_model_key(client);
  bool refused = false;
  {
    auto& models = refused_schema_models();
    // Held for the lookup only; the schema is built after the lock is released.
    std::lock_guard lock(models.mutex);
    refused = std::find(models.keys.begin(), models.keys.end(), key) != models.keys.end();
  }
  return refused ? reply::legacy_reply_schema() : reply::typed_reply_schema(tools);
}

// Turns an error that names a refused schema into a clearer one and remembers the model. Other
// errors pass through unchanged, and so does a refusal of the untyped schema, for which there is
// nothing further to fall back on.
ModelError schema_refusal_check(const CliClient& client, ModelError error, const reply::ReplySchema& schema) {
  const bool refusal = error.message.find("invalid_json_schema") != std::string::npos ||
                       error.message.find("Invalid schema for response_format") != std::string::npos;
  if (!refusal || !schema.typed) return error;
  const std::string key = schema_model_key(client);
  // The detail is preferred because it is the fuller text when there is one; the message stands in
  // when it is empty.
  const std::string own = error.detail.empty() ? error.message : error.detail;
  log::warn("qiv_model::cli", "codex refused the typed reply schema; tool arguments travel as JSON strings from now on",
            {{"model", key}, {"error", own}});
  {
    auto& models = refused_schema_models();
    std::lock_guard lock(models.mutex);
    // Two turns may be refused at the same moment, so the key is looked up again under the lock to
    // keep the list free of duplicates.
    if (std::find(models.keys.begin(), models.keys.end(), key) == models.keys.end()) models.keys.push_back(key);
  }
  return refused_error(std::string(cli_tool_name(client.tool())), "the reply schema was refused (" + cli_error_detail(own) + ")");
}

}  // namespace qiv::model::cli
