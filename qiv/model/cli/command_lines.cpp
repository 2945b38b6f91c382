/*
 * Builds the command lines for the claude and codex tools and runs a single prompt through either.
 * A run takes a private work folder, writes the schema or system text to scratch files there, and
 * starts the tool with that folder as its current one. It then sends the prompt on standard input,
 * reads the output to its end, waits for the exit and parses the text. The session choice, model
 * and effort are turned into each tool's own flags, and failures come back as a ModelError.
 */
#include "qiv/model/cli/command_lines.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "qiv/core/errno_text.hpp"
#include "qiv/core/owned_file.hpp"
#include "qiv/core/records/uuid.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/model/cli/errors.hpp"
#include "qiv/model/cli/live_process.hpp"

namespace qiv::model::cli {

namespace {

// Makes `folder` or takes the one there: a real folder of this user that
// nobody else may enter; one open to others is closed.
std::expected<void, ModelError> private_folder(const std::filesystem::path& folder) {
  auto taken = take_private_folder(folder, OpenFolder::close);
  if (taken) return {};
  // A refusal is about whose folder it is or who may enter, so it gets a text naming the path;
  // other failures keep the message they came with.
  if (taken.error().kind == FileErrorKind::refused) {
    return std::unexpected(cli_io_error(folder.string() + ": not a private folder of this user"));
  }
  return std::unexpected(cli_io_error(taken.error().message));
}

void add_session(std::vector<std::string>& args, const SessionChoice& session) {
  // A one-shot run leaves no session behind, a start names the new session with the caller's id,
  // and a resume continues the one with that id.
  switch (session.kind) {
    case SessionChoice::Kind::one_shot:
      args.emplace_back("--no-session-persistence");
      break;
    case SessionChoice::Kind::start:
      args.insert(args.end(), {"--session-id", session.id});
      break;
    case SessionChoice::Kind::resume:
      args.insert(args.end(), {"--resume", session.id});
      break;
  }
}

void add_claude_tail(std::vector<std::string>& args, const CliTarget& target,
                     const std::optional<std::filesystem::path>& system_file, std::string_view schema) {
  args.insert(args.end(), {"--model", target.model});
  if (target.effort) args.insert(args.end(), {"--effort", *target.effort});
  if (system_file) args.insert(args.end(), {"--system-prompt-file", system_file->string()});
  // The schema goes inline as an argument here, whereas codex takes the path of a file.
  args.insert(args.end(), {"--json-schema", std::string(schema)});
}

}  // namespace

std::expected<std::filesystem::path, ModelError> cli_work_folder() {
  std::error_code error;
  const auto temp = std::filesystem::temp_directory_path(error);
  if (error) return std::unexpected(cli_io_error(error.message()));
  // The user's number keeps users who share a temp folder apart: for user 1000 under /tmp the
  // result is /tmp/qiv-1000/qiv-cli-model. The outer folder is checked first, because the inner
  // one is reached through it.
  const auto mine = temp / ("qiv-" + std::to_string(::geteuid()));
  QIV_TRY(private_folder(mine));
  const auto folder = mine / "qiv-cli-model";
  QIV_TRY(private_folder(folder));
  return folder;
}

std::expected<ScratchFile, ModelError> ScratchFile::write(const std::filesystem::path& folder, std::string_view prefix,
                                                          std::string_view suffix, std::string_view text) {
  // The random part lets runs share the folder at the same time: prefix "schema" and suffix
  // ".json" give "schema-", a UUID, then ".json".
  auto path = folder / (std::string(prefix) + "-" + new_uuid_v4() + std::string(suffix));
  auto file = open_owned_file(path, OwnedFileOpen{.access = FileAccess::read_write, .create = true, .max_bytes = std::nullopt});
  if (!file) return std::unexpected(cli_io_error(file.error().message));
  // Takes ownership only after the open succeeded, so a failed open never removes a file this call
  // did not get.
  ScratchFile owned(std::move(path));  // removed again should the write fail
  if (!write_all(file->fd(), text)) return std::unexpected(cli_io_error(errno_text(errno)));
  return owned;
}

ScratchFile& ScratchFile::operator=(ScratchFile&& other) noexcept {
  if (this != &other) {
    this->~ScratchFile();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

ScratchFile::~ScratchFile() {
  // An empty path means no file is owned, which is how a move assignment leaves its source.
  if (path_.empty()) return;
  // A destructor has nobody to report to, so a file that is already gone or cannot be removed is
  // passed over.
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

std::vector<std::string> claude_stream_args(const SessionChoice& session, const CliTarget& target,
                                            const std::optional<std::filesystem::path>& system_file,
                                            std::string_view schema) {
  // Claude prints stream-json in -p mode only together with --verbose. Prompts also arrive as
  // stream-json, so one process can take several turns.
  std::vector<std::string> args = {"-p",      "--input-format", "stream-json",         "--output-format",
                                   "stream-json", "--include-partial-messages", "--verbose", "--tools",
                                   "",        "--strict-mcp-config", "--setting-sources", ""};
  add_session(args, session);
  add_claude_tail(args, target, system_file, schema);
  return args;
}

std::vector<std::string> claude_once_args(const SessionChoice& session, const CliTarget& target, bool search,
                                          const std::optional<std::filesystem::path>& system_file,
                                          std::string_view schema) {
  std::vector<std::string> args = {"-p", "--output-format", "json", "--tools", search ? "WebSearch" : "",
                                   "--strict-mcp-config", "--setting-sources", ""};
  // Listing the tool only makes it available; this also permits its use, as nobody is there to
  // approve it in -p mode.
  if (search) args.insert(args.end(), {"--allowedTools", "WebSearch"});
  add_session(args, session);
  add_claude_tail(args, target, system_file, schema);
  return args;
}

void codex_args_disable_features(std::vector<std::string>& args, bool search) {
  // Each feature becomes a pair of arguments, so a feature named "x" gives "-c" and
  // "features.x=false".
  for (const auto feature : kCodexOwnFeatures) args.insert(args.end(), {"-c", "features." + std::string(feature) + "=false"});
  // The value of -c is read as TOML, hence the inner quotes around a string.
  if (!search) args.insert(args.end(), {"-c", "web_search=\"disabled\""});
}

std::vector<std::string> codex_exec_args(const SessionChoice& session, const CliTarget& target, bool search,
                                         const std::filesystem::path& work_folder,
                                         const std::filesystem::path& schema_file) {
  std::vector<std::string> args;
  // Belongs to codex itself and not to its exec subcommand, so it has to come before "exec".
  if (search) args.emplace_back("--search");
  if (session.kind == SessionChoice::Kind::resume) {
    // This form sets the read-only sandbox through -c and passes no -C. The folder then comes from
    // the command's cwd, which cli_target_command sets.
    args.insert(args.end(), {"exec", "resume", session.id, "--json", "--skip-git-repo-check", "--ignore-rules",
                             "--ignore-user-config", "-c", "sandbox_mode=\"read-only\""});
  } else {
    args.insert(args.end(), {"exec", "--json", "--skip-git-repo-check"});
    if (session.kind == SessionChoice::Kind::one_shot) args.emplace_back("--ephemeral");
    args.insert(args.end(),
                {"--ignore-rules", "--ignore-user-config", "-s", "read-only", "-C", work_folder.string()});
  }
  codex_args_disable_features(args, search);
  args.insert(args.end(), {"--output-schema", schema_file.string()});
  // "default" is not a model name to pass on: without -m the tool picks its own model.
  if (target.model != "default") args.insert(args.end(), {"-m", target.model});
  if (target.effort) args.insert(args.end(), {"-c", "model_reasoning_effort=\"" + *target.effort + "\""});
  // Makes codex read the prompt from standard input, where cli_run_once sends it.
  args.emplace_back("-");
  return args;
}

std::expected<os::Command, ModelError> cli_target_command(const CliTarget& target,
                                                          const std::filesystem::path& work_folder,
                                                          const Environment& env) {
  const auto program = QIV_TRY(cli_tool_path(target.tool, env));
  os::Command command = cli_tool_command(program, env);
  command.cwd = work_folder;
  command.stdin_mode = os::Stdio::pipe;
  // Applied after the tool's command is built, so on a shared name the account's value replaces
  // the one already in command.env.
  if (target.account) QIV_TRY(cli_account_environment(command, *target.account));
  return command;
}

std::expected<void, ModelError> cli_account_environment(os::Command& command, const ModelAccount& account) {
  const auto changes = QIV_TRY(model_accounts()->cli_environment(account));
  for (const auto& [name, value] : changes) command.env[name] = value;
  return {};
}

std::expected<ToolRunOutput, ModelError> cli_run_once(const OneShotRun& run, std::stop_token stop,
                                                       std::uint64_t now_s, const Environment& env) {
  const CliTool tool = run.target.tool;
  const auto folder = QIV_TRY(cli_work_folder());
  // Declared outside the branches, so the files last for the whole run, and ahead of the child, so
  // on every return the child is dropped before they are removed.
  std::optional<ScratchFile> schema_file;
  std::optional<ScratchFile> system_file;
  std::vector<std::string> args;
  if (tool == CliTool::codex) {
    schema_file = QIV_TRY(ScratchFile::write(folder, "schema", ".json", run.schema));
    args = codex_exec_args(run.session, run.target, run.search, folder, schema_file->path());
  } else {
    if (run.system) system_file = QIV_TRY(ScratchFile::write(folder, "system", ".md", *run.system));
    args = claude_once_args(run.session, run.target, run.search,
                            system_file ? std::optional(system_file->path()) : std::nullopt, run.schema);
  }
  auto command = QIV_TRY(cli_target_command(run.target, folder, env));
  command.args = std::move(args);

  auto started = LiveProcess::spawn(command);
  if (!started) return std::unexpected(cli_start_error(tool, started.error()));
  auto child = std::move(*started);  // dropping it ends the tree at once
  // One deadline covers sending, reading and the exit: with a limit of 60 s, a send that takes 50
  // s leaves 10 s for the rest.
  const auto deadline = std::chrono::steady_clock::now() + run.limit;
  const auto limit_error = [&] {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(run.limit).count();
    return provider_error(std::string(cli_tool_name(tool)), "no reply within " + std::to_string(seconds) + "s");
  };
  const auto failed = [&](const os::ProcessError& error) -> ModelError {
    if (error.kind == os::ProcessErrorKind::Deadline) return limit_error();
    if (error.kind == os::ProcessErrorKind::Stopped) return cancelled_error();
    return cli_io_error(error.message);
  };
  // A child that stops reading (it failed before it wanted the prompt)
  // still says why in its output: a broken pipe only ends the write.
  if (auto sent = child->send(run.prompt, stop, deadline); !sent && !is_closed_pipe(sent.error())) {
    return std::unexpected(failed(sent.error()));
  }
  // Marks the end of the prompt. A tool that reads its input to the end would otherwise keep
  // waiting while the read below waits for its output.
  child->close_stdin();
  // Reading comes before waiting for the exit, since a child blocked on a full output pipe would
  // never exit.
  auto output = child->read_to_end(stop, deadline);
  if (!output) return std::unexpected(failed(output.error()));
  auto status = child->wait_exit(stop, deadline);
  if (!status) return std::unexpected(failed(status.error()));

  // Bytes that are not valid UTF-8 are replaced, so they do not fail the run by themselves.
  const std::string text = utf8::decode_lossy(*output);
  auto read = tool == CliTool::codex ? codex_events_read(text) : claude_output_read(text);
  // A readable answer wins even if the tool then exits with a failure; the status only adds detail
  // to an error.
  if (read) return std::move(*read);
  std::string message = std::move(read).error();
  if (!status->success()) {
    // The last words come whole once standard error has ended.
    child->wait_stderr_end(std::chrono::seconds(5), stop);
    if (const auto last = child->stderr_last_line(); !last.empty()) message += " (" + last + ")";
  }
  return std::unexpected(cli_run_error(tool, message, std::nullopt, now_s));
}

}  // namespace qiv::model::cli
