// code.run: an agent hands over a whole program; it runs contained in the
// project folder (the project's files only, no network, none of the
// person's programs) and the agent gets its output, the files it wrote and
// removed, and the earlier versions of what it changed.
//
//   auto tool = run_code_tools_new(store_root / "exec" / "runs", {python});   // none without the entry hook
//   if (tool) { engine.try_register_adapter(std::make_shared<CodeRunAdapter>(*tool)); handlers.push_back(code_run_renderer_new()); }
//
// One call: input checks, an admission ticket (2 runs at once, one per
// folder, 8 waiting), the runtime prepared, the run's folder made (work,
// tmp, the script, the mount plan, the project's before record), this
// program started again as the launcher under the process runner, then the
// change report; the run's folder is removed whatever happens. A stop of
// the call ends the run (its whole sandbox) and the report still runs, so
// the ticket always comes back. A run whose sandbox could not be emptied
// closes the admission for good.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/threads.hpp"
#include "qiv/exec/admission.hpp"
#include "qiv/exec/limits.hpp"
#include "qiv/exec/python.hpp"
#include "qiv/files/folder_snapshot.hpp"
#include "qiv/os/cgroup.hpp"
#include "qiv/runtime/engine/adapter.hpp"
#include "qiv/runtime/harness/evidence.hpp"
#include "qiv/tools/runner.hpp"

namespace qiv::exec {

// The program that sets a run's limits, from the system's read-only /usr.
inline constexpr std::string_view kLimitProgram = "/usr/bin/prlimit";

// The command that starts `program` inside the sandbox under the run's limits.
std::vector<std::string> limited_command(const std::filesystem::path& program);

struct CodeRunTool {
  std::vector<std::shared_ptr<const CodeRuntime>> runtimes;
  std::filesystem::path launcher;
  std::filesystem::path runs_root;
  std::shared_ptr<CodeRunAdmission> admission;
  // Hidden from a run whose project holds them: the store root and the
  // person's home folder.
  std::vector<std::filesystem::path> masked;
  // The runs under way, each on a thread of its own; copies of the tool
  // share them, and the last copy to go stops and joins them.
  std::shared_ptr<ThreadSet> tasks = std::make_shared<ThreadSet>();

  // Brings `folder` up to date with the runtimes' built-in skills: skill
  // folders of other names removed, changed texts rewritten, unchanged
  // files left alone.
  [[nodiscard]] std::expected<void, std::string> write_skills(const std::filesystem::path& folder) const;
};

// The tool, or none when the program did not run its entry hook at start
// (or its own path cannot be read). `masked`: see CodeRunTool.
std::optional<CodeRunTool> run_code_tools_new(std::filesystem::path runs_root,
                                              std::vector<std::shared_ptr<const CodeRuntime>> runtimes);

class CodeRunAdapter final : public runtime::ToolAdapter {
 public:
  explicit CodeRunAdapter(CodeRunTool tool) : tool_(std::move(tool)) {}
  std::string namespace_name() const override { return "code"; }
  std::vector<runtime::ActionDescriptor> descriptors() const override;
  runtime::AdapterHealth health(std::stop_token stop) const override;
  [[nodiscard]] runtime::ToolResult call(std::string_view action, const Json& input,
                                         const runtime::CallContext& context) const override;
  std::optional<std::string> summary() const override;
  const CodeRunTool& tool() const { return tool_; }

 private:
  CodeRunTool tool_;
};

runtime::ActionDescriptor code_run_tool_descriptor(const std::vector<std::shared_ptr<const CodeRuntime>>& runtimes);

// The time limit of an input's `timeout`: a whole number n >= 0 gives
// max(1, min(n, 600)); anything else 120.
std::int64_t code_run_timeout_seconds(const Json& input);

// The text the model reads for a code.run result; none for another action.
std::optional<std::string> code_run_result_render(std::string_view action, const Json& value);
// The turns' handler that shows code.run results with that text.
std::shared_ptr<const runtime::harness::TurnHandler> code_run_renderer_new();

// The last n characters (Unicode scalar values), after "[{} earlier
// characters not shown]\n" when some were cut.
std::string keep_tail(std::string_view text, std::size_t n);

// One run's folder: <runs root>/<uuid>/{work/{main.py, tmp, plan.json}, before}.
struct PreparedRun {
  std::filesystem::path run_folder;
  std::filesystem::path project;
  std::vector<std::string> launch;  // the launcher first
  std::vector<std::pair<std::string, std::string>> environment;
  std::vector<std::filesystem::path> absent_protected;
  files::folder::Before before;
  std::string script;
  // The run's own cgroup, which the launcher joins; ended (what is left in
  // it killed) once the run is over, and with the run folder at the latest.
  os::RunCgroup cgroup;

  PreparedRun() = default;
  PreparedRun(PreparedRun&&) noexcept;
  PreparedRun(const PreparedRun&) = delete;
  PreparedRun& operator=(const PreparedRun&) = delete;
  ~PreparedRun();  // removes the run folder
};

[[nodiscard]] std::expected<PreparedRun, ToolError> code_run_folders_prepare(const CodeRunTool& tool,
                                                                             const std::filesystem::path& project,
                                                                             std::string_view code,
                                                                             const PreparedRuntime& runtime,
                                                                             std::stop_token stop);

// The environment the contained program sees, before the runtime's own.
std::vector<std::pair<std::string, std::string>> contained_environment(const std::filesystem::path& tmp,
                                                                       const std::optional<std::filesystem::path>& program_folder);

// Removes the protected folders that a run created; their names.
std::vector<std::string> remove_created_protected(const std::vector<std::filesystem::path>& paths);

[[nodiscard]] runtime::ToolResult code_run_report_changes(PreparedRun prepared, const tools::ProcessResult& outcome,
                                                          std::chrono::system_clock::time_point start,
                                                          std::int64_t timeout_seconds, std::string_view runtime_name,
                                                          std::stop_token stop);

// The files of the project changed at or after `since`, newest first.
std::vector<std::pair<std::string, std::uint64_t>> folder_changed_since(const std::filesystem::path& project,
                                                                        std::chrono::system_clock::time_point since);

// The whole run after admission: prepare the runtime, the folders, run,
// report. Gives the ticket back when it ends.
[[nodiscard]] runtime::ToolResult code_run_task(CodeRunAdmission::Ticket ticket, const CodeRunTool& tool,
                                                std::string code, std::filesystem::path project,
                                                std::shared_ptr<const CodeRuntime> runtime,
                                                std::int64_t timeout_seconds, std::stop_token stop);

// The refusal of a call once the program's stop ended the tool's runs.
ToolError code_runs_ended();

// code_run_task on a thread of the tool's task set that owns the ticket and
// everything the run needs. The call waits for it; a stop of the call ends
// that wait at once ("code run cancelled") and cancels the run, which still
// reports (its folder removed, created protected folders taken away) and
// gives the ticket back when it ends.
[[nodiscard]] runtime::ToolResult code_run_tracked(CodeRunAdmission::Ticket ticket, const CodeRunTool& tool,
                                                   std::string code, std::filesystem::path project,
                                                   std::shared_ptr<const CodeRuntime> runtime,
                                                   std::int64_t timeout_seconds, std::stop_token stop);

}  // namespace qiv::exec
