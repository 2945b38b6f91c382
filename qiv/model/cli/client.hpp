// The model client that drives the `claude` or `codex` tool as a language
// model. It holds no connection: each turn starts a child or takes the kept
// `claude` child of its conversation from the client's table.
//
//   auto client = QIV_TRY(CliClient::create(CliTool::claude, "opus@high", std::nullopt));
//   auto reply = QIV_TRY(client->ask(system, messages, tools, stop));
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/model/accounts.hpp"
#include "qiv/model/cli/codex_app/server.hpp"
#include "qiv/model/cli/command_lines.hpp"
#include "qiv/model/cli/live_process.hpp"
#include "qiv/model/cli/prompts.hpp"
#include "qiv/model/client.hpp"
#include "qiv/model/factory.hpp"
#include "qiv/model/limits.hpp"
#include "qiv/model/reply/reply_schema.hpp"
#include "qiv/model/session_backend.hpp"
#include "qiv/model/settings.hpp"

namespace qiv::model::cli {

// A `claude` child kept for one tool session between turns, with the
// private file of its system prompt.
struct LiveSession {
  std::unique_ptr<LiveProcess> process;
  std::optional<ScratchFile> system_file;
};

// What the turns of one client share.
class CliSharedState final : public AccountShutdownHook {
 public:
  // The session's child when it still runs; an exited one is dropped.
  std::optional<LiveSession> take(const std::string& session_id);
  // Keeps the child under the id; one stored there before is ended.
  void put(const std::string& session_id, LiveSession session);
  // Ends every kept child and the idle app server (an account signed out):
  // waits up to 5 s each.
  void shutdown() override;
  // Ends the session's child, when it has one, and the idle app server when
  // it has the session's thread loaded.
  void end(const std::string& session_id);

  // The idle Codex app server, taken out for one turn (the slot is then
  // empty), or none.
  std::unique_ptr<CodexAppServer> take_app_server();
  // Puts a server back; one put back meanwhile by another turn is ended.
  void put_app_server(std::unique_ptr<CodexAppServer> server);

 private:
  std::mutex mutex_;
  std::map<std::string, LiveSession> live_sessions_;
  std::mutex app_server_mutex_;
  std::unique_ptr<CodexAppServer> app_server_slot_;
};

struct CliTurnRequest {
  SessionChoice session;
  std::string prompt;
  std::vector<MessagePicture> pictures;
  std::optional<std::string> system;
  std::vector<ToolDef> tools;
  const TextSink* sink = nullptr;
};

struct CliTurnReply {
  std::string text;
  std::vector<ToolCall> calls;
  Usage usage;
  std::optional<std::string> session_id;
  bool gave_up_on_host_tools = false;
};

class CliClient final : public ModelClient, public SessionBackend {
 public:
  // `env` must outlive the client (it finds the tools).
  [[nodiscard]] static std::expected<std::unique_ptr<CliClient>, ModelError> create(
      CliTool tool, std::string_view spec, std::optional<ModelAccount> account,
      const Environment& env = process_environment());

  CliTool tool() const { return target_.tool; }
  const CliTarget& target() const { return target_; }
  const std::shared_ptr<CliSharedState>& shared() const { return shared_; }
  // The whole reply's bound, from the sending of the request (tests shorten it).
  void set_reply_limit(std::chrono::milliseconds limit) { reply_limit_ = limit; }
  // The waits of the Codex app server and its turns (tests shorten them).
  void set_app_server_times(AppServerTimes times) { app_server_times_ = times; }
  const AppServerTimes& app_server_times() const { return app_server_times_; }
  // Set once the app server could not start or be isolated: every later
  // Codex turn runs `codex exec`.
  bool app_server_disabled() const { return app_server_disabled_.load(); }
  void disable_app_server() const { app_server_disabled_.store(true); }
  const Environment& env() const { return env_; }
  std::atomic<std::uint64_t>& call_counter() const { return call_counter_; }

  // One model request against the tool.
  [[nodiscard]] std::expected<CliTurnReply, ModelError> turn(const CliTurnRequest& request, std::stop_token stop) const;
  // A stateless request: the whole transcript, repaired once when the model
  // tried to call host tools itself.
  [[nodiscard]] std::expected<CliTurnReply, ModelError> ask_once(std::string_view system, Messages messages, Tools tools,
                                                                 const TextSink* sink, std::stop_token stop) const;

  // Codex runs the commands it chooses in its own sandbox, out of the host's
  // sight; Claude is held to the host's tools.
  bool enforces_permissions() const override { return target_.tool != CliTool::codex; }
  bool streams_text() const override { return target_.tool == CliTool::claude; }
  // A client bound to an account whose revision changed answers a new
  // client for it; "This account was removed. ..." when it is gone.
  [[nodiscard]] BindResult bind(std::string_view conversation_id) const override;
  [[nodiscard]] ReplyResult ask(std::string_view system, Messages messages, Tools tools,
                                std::stop_token stop) const override;
  [[nodiscard]] ReplyResult ask_streamed(std::string_view system, Messages messages, Tools tools, const TextSink& sink,
                                         std::stop_token stop) const override;
  bool accepts_pictures() const override { return true; }
  std::optional<std::uint32_t> context_window() const override {
    return target_.tool == CliTool::codex ? 272'000 : 200'000;
  }
  bool keeps_conversation() const override { return target_.tool == CliTool::claude; }
  // "claude opus@high"; the account's id in place of the tool's name.
  std::string label() const override;
  std::string spec() const override;
  std::uint64_t account_revision() const override { return target_.account ? target_.account->revision : 0; }

  // ---- Kept conversations (the session lanes) ----
  std::string account_key() const override { return who(); }
  [[nodiscard]] OpenResult open(std::string_view system, Tools tools, Messages messages,
                                std::stop_token stop) const override;
  [[nodiscard]] ReplyResult resume(std::string_view vendor, const LaneBase& base, const LaneDelta& delta,
                                   std::stop_token stop) const override;
  [[nodiscard]] OpenResult open_streamed(std::string_view system, Tools tools, Messages messages, const TextSink& sink,
                                         std::stop_token stop) const override;
  [[nodiscard]] ReplyResult resume_streamed(std::string_view vendor, const LaneBase& base, const LaneDelta& delta,
                                            const TextSink& sink, std::stop_token stop) const override;
  // A new tool session for a conversation that already has a history.
  [[nodiscard]] OpenResult open_on_base(const LaneBase& base, const LaneDelta& delta, Messages messages,
                                        const TextSink& sink, std::stop_token stop) const override;
  // Ends the tool session and deletes the tool's files of it.
  void close_vendor_session(std::string_view vendor, std::stop_token stop) const override;
  // The tool's own web search, run once and reported as {"results": [...]}.
  [[nodiscard]] SearchResult web_search(std::string_view query, std::size_t max_results,
                                        std::stop_token stop) const override;

 private:
  explicit CliClient(CliTarget target, const Environment& env)
      : target_(std::move(target)), env_(env), shared_(std::make_shared<CliSharedState>()) {}
  std::string who() const;
  [[nodiscard]] std::expected<CliTurnReply, ModelError> conversation_run(std::string system, std::string prompt,
                                                                         std::vector<MessagePicture> pictures,
                                                                         std::vector<ToolDef> tools, const TextSink* sink,
                                                                         std::stop_token stop) const;
  [[nodiscard]] std::expected<CliTurnReply, ModelError> next_turn(std::string_view id, const LaneBase& base,
                                                                  const LaneDelta& delta, const TextSink* sink,
                                                                  std::stop_token stop) const;
  // The tool's files of a released session (its conversation file, Codex's
  // rollout files).
  std::vector<std::filesystem::path> session_files(std::string_view id) const;
  std::string model_choice() const;
  [[nodiscard]] std::expected<CliTurnReply, ModelError> live_turn(const CliTurnRequest& request,
                                                                  std::stop_token stop) const;
  [[nodiscard]] std::expected<CliTurnReply, ModelError> exec_turn(const CliTurnRequest& request,
                                                                  std::stop_token stop) const;

  CliTarget target_;
  const Environment& env_;
  std::shared_ptr<CliSharedState> shared_;
  mutable std::atomic<std::uint64_t> call_counter_ = 0;
  mutable std::atomic<bool> app_server_disabled_ = false;
  std::chrono::milliseconds reply_limit_ = kTurnReplyLimit;
  AppServerTimes app_server_times_;
};

// A kept Codex conversation's turn through the client's app server: the
// reply, an error, or none when the app server cannot be used (it could not
// start or be isolated from the host's tools; the client then runs `codex
// exec` for good). One-shot requests never come here.
[[nodiscard]] std::optional<std::expected<CliTurnReply, ModelError>> codex_app_server_turn(
    const CliClient& client, const CliTurnRequest& request, const reply::ReplySchema& schema, std::stop_token stop);

// The back end of a kept conversation for "claude", "codex" or an account
// id of one of them; null for anything else or any failure.
SharedBackend session_model_create(std::string_view provider, std::string_view spec,
                                   const Environment& env = process_environment());

// Registers the `claude` and `codex` tools with the provider factory.
void register_cli_back_ends(ProviderFactory& factory = provider_factory(), const Environment& env = process_environment());

// "projects/{this}" under Claude's configuration folder names the folder
// the tool ran in: every character but an ASCII letter or digit becomes "-".
std::string claude_project_folder_name(const std::filesystem::path& folder);

// The answer schema of a web search through a tool.
extern const std::string_view kWebSearchResultsSchema;

// The reply schema of a Codex turn: the legacy one once Codex refused the
// typed schema for this client's model.
reply::ReplySchema cli_reply_schema(const CliClient& client, const std::vector<ToolDef>& tools);
// A Codex refusal of the typed schema becomes "the reply schema was refused
// (...)" and the model is remembered; any other error passes unchanged.
ModelError schema_refusal_check(const CliClient& client, ModelError error, const reply::ReplySchema& schema);

}  // namespace qiv::model::cli
