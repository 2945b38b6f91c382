// The command-line client as the back end of kept conversations: a tool
// session per conversation, continued with only what is new, released with
// its files.
#include <cctype>

#include "qiv/core/records/uuid.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/model/cli/client.hpp"

namespace qiv::model::cli {

namespace {

// Filled by position, so the order must follow the fields of ConversationDelta. It takes
// `added_tools`, not `tools`: the message describes the new tools, while next_turn uses the other
// list for the system prompt.
ConversationDelta conversation_delta(const LaneDelta& delta) {
  return ConversationDelta{delta.added_tools, delta.messages, delta.instructions, delta.tool_names};
}

// Needs a reply with a session id, which it reads without a check. conversation_run keeps this
// rule: it returns an error or a reply whose id is set.
OpenedSession opened(CliTurnReply reply) {
  return OpenedSession{*reply.session_id, ModelReply{std::move(reply.text), std::move(reply.calls), reply.usage}};
}

ModelReply model_reply(CliTurnReply reply) {
  return ModelReply{std::move(reply.text), std::move(reply.calls), reply.usage};
}

// Only ids the tools make (UUIDs, hexadecimal thread ids) name files.
bool names_files(std::string_view id) {
  return id.size() > 7 &&
         std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == '-'; });
}

}  // namespace

void CliSharedState::end(const std::string& session_id) {
  std::optional<LiveSession> session;
  {
    std::lock_guard lock(mutex_);
    const auto found = live_sessions_.find(session_id);
    if (found == live_sessions_.end()) return;
    // Taken out of the map under the lock, so no other caller can find the session while it is
    // being ended. An unknown id has already returned.
    session = std::move(found->second);
    live_sessions_.erase(found);
  }
  // Runs after the lock is released, so that other sessions do not wait for this process to end.
  LiveProcess::shutdown(std::move(session->process));
}

// Has to give the name that the tool gives its project folder, or session files are not found.
// Letters and digits of ASCII stay and the rest become dashes: "/work/a_b.c" gives "-work-a-b-c".
// Links are resolved first; if that fails, the path is used as given.
std::string claude_project_folder_name(const std::filesystem::path& folder) {
  std::error_code error;
  auto canonical = std::filesystem::canonical(folder, error);
  std::string name;
  // Goes by code points and not bytes, so a letter such as "é" becomes one dash and not two.
  for (const auto& c : utf8::decode(utf8::decode_lossy((error ? folder : canonical).string()))) {
    name += (c.cp < 128 && std::isalnum(static_cast<int>(c.cp))) ? static_cast<char>(c.cp) : '-';
  }
  return name;
}

// Runs the first turn of a new session and, when needed, one repair turn in that same session. A
// failure of either turn is returned as the error of the whole run.
std::expected<CliTurnReply, ModelError> CliClient::conversation_run(std::string system, std::string prompt,
                                                                    std::vector<MessagePicture> pictures,
                                                                    std::vector<ToolDef> tools, const TextSink* sink,
                                                                    std::stop_token stop) const {
  CliTurnRequest request{.session = SessionChoice::start(new_uuid_v4()),
                         .prompt = std::move(prompt),
                         .pictures = std::move(pictures),
                         .system = std::move(system),
                         .tools = std::move(tools),
                         .sink = sink};
  auto first = QIV_TRY(turn(request, stop));
  // Codex names its own threads, so the id chosen above cannot stand in for a missing one. For
  // claude it can, as the next step does.
  if (target_.tool == CliTool::codex && !first.session_id) {
    return std::unexpected(provider_error("codex", "codex reported no thread id"));
  }
  if (!first.session_id) first.session_id = request.session.id;
  // A repair makes sense just when the model gave up on host tools that were really offered. It is
  // tried once, and the second reply is returned whatever it says.
  if (!first.gave_up_on_host_tools || request.tools.empty()) return first;
  request.session = SessionChoice::resume(*first.session_id);
  request.prompt = cli_repair_continuation();
  // The session already holds the pictures from the first turn.
  request.pictures.clear();
  auto second = QIV_TRY(turn(request, stop));
  // Both turns were paid for, so the caller gets the sum and not just the last count.
  second.usage = usage_sum(first.usage, second.usage);
  if (!second.session_id) second.session_id = first.session_id;
  return second;
}

// Continues a session with a prompt that holds just what is new. The system prompt is still built
// in full, from the instructions and tools that now apply. Like conversation_run, it allows one
// repair turn.
std::expected<CliTurnReply, ModelError> CliClient::next_turn(std::string_view id, const LaneBase& base,
                                                             const LaneDelta& delta, const TextSink* sink,
                                                             std::stop_token stop) const {
  // New instructions replace those of the base entirely, even when they are empty; without new
  // ones the base's stay.
  const std::string instructions = delta.instructions.value_or(std::string(base.system));
  CliTurnRequest request{.session = SessionChoice::resume(std::string(id)),
                         .prompt = cli_new_messages(target_.tool, conversation_delta(delta)),
                         .pictures = message_pictures(delta.messages),
                         .system = cli_system_prompt(target_.tool, instructions, delta.tools, true),
                         .tools = delta.tools,
                         .sink = sink};
  auto first = QIV_TRY(turn(request, stop));
  // When the list of names is set, it decides: set but empty means no tools, even if `delta.tools`
  // holds some. When it is not set, `delta.tools` decides.
  const bool tools_now = delta.tool_names ? !delta.tool_names->empty() : !delta.tools.empty();
  if (!first.gave_up_on_host_tools || !tools_now) return first;
  request.prompt = cli_repair_continuation();
  request.pictures.clear();
  auto second = QIV_TRY(turn(request, stop));
  second.usage = usage_sum(first.usage, second.usage);
  return second;
}

// The transcript carries all messages so far, since a new session knows none of them.
OpenResult CliClient::open(std::string_view system, Tools tools, Messages messages, std::stop_token stop) const {
  const std::vector<ToolDef> list(tools.begin(), tools.end());
  return opened(QIV_TRY(conversation_run(cli_system_prompt(target_.tool, system, list, true), cli_transcript(messages),
                                         message_pictures(messages), list, nullptr, std::move(stop))));
}

OpenResult CliClient::open_streamed(std::string_view system, Tools tools, Messages messages, const TextSink& sink,
                                    std::stop_token stop) const {
  const std::vector<ToolDef> list(tools.begin(), tools.end());
  // The address of `sink` is passed on, which is fine because the run is over before this call
  // returns.
  return opened(QIV_TRY(conversation_run(cli_system_prompt(target_.tool, system, list, true), cli_transcript(messages),
                                         message_pictures(messages), list, &sink, std::move(stop))));
}

// The reply carries no session id, as the caller already has it in `vendor`.
ReplyResult CliClient::resume(std::string_view vendor, const LaneBase& base, const LaneDelta& delta,
                              std::stop_token stop) const {
  return model_reply(QIV_TRY(next_turn(vendor, base, delta, nullptr, std::move(stop))));
}

ReplyResult CliClient::resume_streamed(std::string_view vendor, const LaneBase& base, const LaneDelta& delta,
                                       const TextSink& sink, std::stop_token stop) const {
  return model_reply(QIV_TRY(next_turn(vendor, base, delta, &sink, std::move(stop))));
}

// Starts a new session for a conversation that has a base and changes to it. The prompt puts the
// host update before the transcript, so the model reads the changes first.
OpenResult CliClient::open_on_base(const LaneBase& base, const LaneDelta& delta, Messages messages,
                                   const TextSink& sink, std::stop_token stop) const {
  const std::string instructions = delta.instructions.value_or(std::string(base.system));
  // An empty tool list in the delta means "as in the base" here, not "no tools".
  const std::vector<ToolDef> tools =
      delta.tools.empty() ? std::vector<ToolDef>(base.tools.begin(), base.tools.end()) : delta.tools;
  // A sink that holds no function is passed as null, so the turn runs without streaming.
  return opened(QIV_TRY(conversation_run(
      cli_system_prompt(target_.tool, instructions, tools, true),
      cli_host_update(target_.tool, conversation_delta(delta)) + cli_transcript(messages), message_pictures(messages), tools,
      sink ? &sink : nullptr, std::move(stop))));
}

// Gives the files that closing a session should delete. For claude it is one computed path, which
// may not exist; for codex it is what a search finds. An unknown home gives an empty list.
std::vector<std::filesystem::path> CliClient::session_files(std::string_view id) const {
  // The tool's home: the account's, else its variable, else in HOME.
  std::optional<std::string> home;
  const char* variable = target_.tool == CliTool::claude ? "CLAUDE_CONFIG_DIR" : "CODEX_HOME";
  if (target_.account) {
    const auto accounts = model_accounts();
    // With an account, a failed lookup ends here. Going on to the variables below could find files
    // of a different sign-in.
    if (!accounts) return {};
    auto changes = accounts->cli_environment(*target_.account);
    if (!changes || !changes->contains(variable) || !changes->at(variable)) return {};
    home = *changes->at(variable);
  } else if (auto set = env_.text(variable)) {
    home = *set;
  } else if (auto user = env_.text("HOME"); user && !user->empty()) {
    home = *user + (target_.tool == CliTool::claude ? "/.claude" : "/.codex");
  }
  if (!home) return {};
  if (target_.tool == CliTool::claude) {
    const auto folder = cli_work_folder();
    if (!folder) return {};
    return {std::filesystem::path(*home) / "projects" / claude_project_folder_name(*folder) /
            (std::string(id) + ".jsonl")};
  }
  std::vector<std::filesystem::path> files;
  // A rollout's name has more between its prefix and the id, so the files are matched by both ends
  // instead of by a computed path.
  const std::string suffix = "-" + std::string(id) + ".jsonl";
  std::vector<std::pair<std::filesystem::path, int>> stack{{std::filesystem::path(*home) / "sessions", 0}};
  while (!stack.empty()) {
    // Copied out, because pop_back destroys the entry.
    auto [folder, depth] = stack.back();
    stack.pop_back();
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      std::error_code kind;
      // Linked folders are not entered, which keeps the walk inside the sessions folder and free
      // of loops.
      if (it->is_directory(kind) && !it->is_symlink(kind)) {
        // `sessions` has depth 0, so folders down to three levels below it are read, enough for
        // year, month and day.
        if (depth < 3) stack.emplace_back(it->path(), depth + 1);
        continue;
      }
      const std::string name = utf8::decode_lossy(it->path().filename().string());
      if (name.starts_with("rollout-") && name.ends_with(suffix)) files.push_back(it->path());
    }
  }
  return files;
}

void CliClient::close_vendor_session(std::string_view vendor, std::stop_token) const {
  // The process is ended before the files go, so it cannot write to them afterwards. This is done
  // for any id; the test that follows guards just the deletion.
  shared_->end(std::string(vendor));
  if (!names_files(vendor)) return;
  for (const auto& file : session_files(vendor)) {
    std::error_code ignored;
    // A file that is already gone or cannot be removed does not make closing fail.
    std::filesystem::remove(file, ignored);
  }
}

}  // namespace qiv::model::cli
