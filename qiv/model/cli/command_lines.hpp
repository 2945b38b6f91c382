// The command lines that start the tools as models, their private scratch
// folder, and the one-shot run of `claude -p` or `codex exec`.
//
//   CliTarget target{.tool = CliTool::codex, .model = "default"};
//   auto output = QIV_TRY(cli_run_once({.session = SessionChoice::one_shot(), .prompt = prompt,
//                                       .target = target, .schema = schema_text}, stop));
//
// The system prompt holds every host tool's schema and can pass what one
// argument may hold, and arguments are visible to every user of the
// computer: it travels in a 0600 file of the scratch folder
// (--system-prompt-file), removed when the run or the child is done.
#pragma once

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/model/accounts.hpp"
#include "qiv/model/cli/output.hpp"
#include "qiv/model/error.hpp"
#include "qiv/model/limits.hpp"
#include "qiv/model/settings.hpp"
#include "qiv/os/process.hpp"

namespace qiv::model::cli {

struct SessionChoice {
  enum class Kind { one_shot, start, resume };
  Kind kind = Kind::one_shot;
  std::string id;  // start, resume

  static SessionChoice one_shot() { return {}; }
  static SessionChoice start(std::string id) { return {Kind::start, std::move(id)}; }
  static SessionChoice resume(std::string id) { return {Kind::resume, std::move(id)}; }
};

// What a run needs of its client.
struct CliTarget {
  CliTool tool = CliTool::claude;
  std::string model;                   // never empty: the client fills its default
  std::optional<std::string> effort;
  std::optional<ModelAccount> account;  // the tool's own sign-in when none
};

// The scratch folder `qiv-cli-model`, private to this user: inside
// "qiv-{uid}" in the temporary folder, both 0700, owned by us and not
// symbolic links (a folder another user made first is refused).
[[nodiscard]] std::expected<std::filesystem::path, ModelError> cli_work_folder();

// A 0600 file of the scratch folder, removed when the object goes.
class ScratchFile {
 public:
  // "{prefix}-{uuid}{suffix}" holding `text`.
  [[nodiscard]] static std::expected<ScratchFile, ModelError> write(const std::filesystem::path& folder,
                                                                    std::string_view prefix, std::string_view suffix,
                                                                    std::string_view text);
  ScratchFile(ScratchFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScratchFile& operator=(ScratchFile&& other) noexcept;
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  ~ScratchFile();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit ScratchFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// The long-lived `claude` child's arguments.
std::vector<std::string> claude_stream_args(const SessionChoice& session, const CliTarget& target,
                                            const std::optional<std::filesystem::path>& system_file,
                                            std::string_view schema);
// `claude -p --output-format json`.
std::vector<std::string> claude_once_args(const SessionChoice& session, const CliTarget& target, bool search,
                                          const std::optional<std::filesystem::path>& system_file,
                                          std::string_view schema);
// `codex exec --json`, the prompt read from standard input.
std::vector<std::string> codex_exec_args(const SessionChoice& session, const CliTarget& target, bool search,
                                         const std::filesystem::path& work_folder,
                                         const std::filesystem::path& schema_file);
// Codex's own tools, switched off on every command line and in every
// thread's configuration.
inline constexpr std::array<std::string_view, 7> kCodexOwnFeatures = {
    "shell_tool", "apps", "multi_agent", "collaboration_modes", "sleep_tool", "unified_exec", "tool_suggest"};

// "-c" "features.{name}=false" for the Codex features of its own, then its
// web search off unless a search is wanted.
void codex_args_disable_features(std::vector<std::string>& args, bool search);

// The tool's command: its executable, its folder first on PATH, the scratch
// folder as working folder, and the account's own home and environment.
[[nodiscard]] std::expected<os::Command, ModelError> cli_target_command(const CliTarget& target,
                                                                        const std::filesystem::path& work_folder,
                                                                        const Environment& env = process_environment());

// Runs the command under the account: its own home for the tool, the
// provider's credentials removed (ModelAccounts::cli_environment: an
// account being reconnected passes, one being removed does not); the
// unavailable error when it is not usable. Changes nothing else.
[[nodiscard]] std::expected<void, ModelError> cli_account_environment(os::Command& command, const ModelAccount& account);

struct OneShotRun {
  SessionChoice session;
  std::string prompt;
  CliTarget target;
  std::string schema;
  std::optional<std::string> system;  // claude only
  bool search = false;
  // The whole run's bound, counted from the start of the prompt's write.
  std::chrono::milliseconds limit = kOneShotLimit;
};

// Runs the tool once: the prompt on standard input while its output is
// drained, everything bounded by the run's limit, the tree ended on stop.
[[nodiscard]] std::expected<ToolRunOutput, ModelError> cli_run_once(const OneShotRun& run, std::stop_token stop,
                                                                     std::uint64_t now_s,
                                                                     const Environment& env = process_environment());

}  // namespace qiv::model::cli
