// One run after its admission: the run's folders, the contained child and
// the change report.
#include <algorithm>
#include <fstream>
#include <system_error>

#include "qiv/core/log.hpp"
#include "qiv/core/oneshot.hpp"
#include "qiv/core/records/uuid.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/exec/entry.hpp"
#include "qiv/exec/tool.hpp"
#include "qiv/os/sandbox.hpp"
#include "qiv/runtime/engine/web_step.hpp"

namespace qiv::exec {
namespace fs = std::filesystem;

namespace {

ToolError cancelled() { return ToolError::tool("code run cancelled"); }

}  // namespace

ToolError code_runs_ended() { return ToolError::tool_unavailable("code.run", "code runs have ended"); }

namespace {

// Runs from a destructor, so failures come back as error codes and end in a log line instead of an
// exception. A folder that is already gone counts as removed.
void run_folder_cleanup(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec == std::errc::permission_denied) {
    ec.clear();
    fs::remove_all(folder, ec);
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    log::warn("qiv_exec", "code run scratch cleanup failed: " + ec.message());
  }
}

}  // namespace

// The source's folder is emptied explicitly because a moved-from path has no guaranteed value, and
// the destructor takes a non-empty one as its order to delete. Without the exchange, the object
// left behind could remove the folder its new owner is still using.
PreparedRun::PreparedRun(PreparedRun&& other) noexcept
    : run_folder(std::exchange(other.run_folder, {})),
      project(std::move(other.project)),
      launch(std::move(other.launch)),
      environment(std::move(other.environment)),
      absent_protected(std::move(other.absent_protected)),
      before(std::move(other.before)),
      script(std::move(other.script)),
      cgroup(std::move(other.cgroup)) {}

// The cgroup is ended before the folder is deleted, so that no process of the run is still writing
// there during the removal. After a normal run this is the second call to end, since code_run_task
// makes one before the report.
PreparedRun::~PreparedRun() {
  cgroup.end();
  if (!run_folder.empty()) run_folder_cleanup(run_folder);
}

// Home and the temporary folders all point at the run's own tmp, and nothing is copied from this
// program's environment. The interpreter's folder goes first on PATH: a program in /x/venv/bin
// gives "/x/venv/bin:/usr/bin:/bin", so a child started by bare name finds the environment's
// Python before the system's.
std::vector<std::pair<std::string, std::string>> contained_environment(const fs::path& tmp,
                                                                       const std::optional<fs::path>& program_folder) {
  std::string path = "/usr/bin:/bin";
  if (program_folder && !program_folder->empty()) path = program_folder->string() + ":" + path;
  const std::string t = tmp.string();
  return {{"HOME", t}, {"TMPDIR", t}, {"TEMP", t}, {"TMP", t}, {"PATH", path}, {"LANG", "C.UTF-8"}};
}

// Builds the start of the command that runs inside the sandbox, where each limit is written as
// soft:hard. Equal values leave the run no room to raise its soft limit; 512 tasks become
// "--nproc=512:512". Processor time differs: the soft limit sends a signal the program may handle,
// and the hard one, five seconds later, kills it. The "--" keeps the program and its arguments
// from being read as options of the limit program.
std::vector<std::string> limited_command(const fs::path& program) {
  auto both = [](std::string_view name, std::uint64_t value) {
    return "--" + std::string(name) + "=" + std::to_string(value) + ":" + std::to_string(value);
  };
  return {std::string(kLimitProgram),
          both("data", kRunMemoryBytes),
          both("nproc", kRunTasks),
          both("fsize", kRunFileBytes),
          "--cpu=" + std::to_string(kRunCpuSeconds) + ":" + std::to_string(kRunCpuSeconds + 5),
          "--",
          program.string()};
}

// Turns an admitted call into a PreparedRun that is ready to start: folders, seeds, script,
// sandbox plan, command line, environment, cgroup, and last the project's state before the run.
// Once run_folder is set, an early return destroys the PreparedRun and so removes the half-made
// folder. Stops are looked for between the slower steps.
std::expected<PreparedRun, ToolError> code_run_folders_prepare(const CodeRunTool& tool, const fs::path& project,
                                                               std::string_view code, const PreparedRuntime& runtime,
                                                               std::stop_token stop) {
  if (stop.stop_requested()) return std::unexpected(cancelled());
  std::error_code ec;
  fs::create_directories(tool.runs_root, ec);
  if (ec) return std::unexpected(ToolError::io(tool.runs_root.string() + ": " + ec.message()));
  std::string id = new_uuid_v4();
  // Without its dashes the id is 32 characters long. It names both the run folder and the cgroup.
  std::erase(id, '-');
  const fs::path folder = tool.runs_root / id;
  // create_directory returns false without an error when the folder exists. That is refused as
  // well, so two runs never share a folder, and as run_folder is not set yet, the existing one is
  // left alone.
  if (!fs::create_directory(folder, ec) || ec) {
    return std::unexpected(ToolError::io(folder.string() + ": " + (ec ? ec.message() : std::string("already there"))));
  }
  PreparedRun run;
  run.run_folder = folder;  // from here the run folder goes with `run`
  run.project = project;
  run.script = runtime.script;
  const fs::path work = folder / "work";
  const fs::path tmp = work / "tmp";
  // Creates work along with tmp, which lies inside it.
  fs::create_directories(tmp, ec);
  if (ec) return std::unexpected(ToolError::io(tmp.string() + ": " + ec.message()));
  // The seeds are copied, not linked, so the run can change its home without touching the source
  // that later runs are seeded from. Symbolic links in a seed are left out.
  for (const auto& [source, name] : runtime.folders) {
    if (stop.stop_requested()) return std::unexpected(cancelled());
    // A seed whose source is missing or unreadable is passed over and does not fail the run.
    if (!fs::is_directory(source, ec)) continue;
    const fs::path target = tmp / name;
    fs::create_directories(target, ec);
    if (!ec) fs::copy(source, target, fs::copy_options::recursive | fs::copy_options::skip_symlinks, ec);
    if (ec) return std::unexpected(ToolError::io(target.string() + ": " + ec.message()));
  }
  const fs::path script = work / runtime.script;
  {
    std::ofstream out(script, std::ios::binary | std::ios::trunc);
    out.write(code.data(), static_cast<std::streamsize>(code.size()));
    // Closing by hand flushes the last bytes while the stream's state can still be checked; the
    // destructor would drop a late write error such as a full disk.
    out.close();
    if (!out) return std::unexpected(ToolError::io("cannot write " + script.string()));
  }
  if (stop.stop_requested()) return std::unexpected(cancelled());
  // The plan is given work, not the whole run folder, so the "before" folder created beside work
  // is not among the paths handed over.
  auto plan = os::sandbox_grant_run_access({project, work, runtime.read_paths, tool.masked});
  if (!plan) return std::unexpected(ToolError::tool_unavailable("sandbox", plan.error()));
  auto plan_json = os::sandbox_plan_to_json(*plan);
  if (!plan_json) return std::unexpected(ToolError::tool_unavailable("sandbox", plan_json.error()));
  {
    const std::string text = print_json(*plan_json);
    std::ofstream out(work / "plan.json", std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) return std::unexpected(ToolError::io("cannot write " + (work / "plan.json").string()));
  }
  // The limits are set inside: there the process count is the run's alone,
  // where outside it would be every process of the person's.
  if (!fs::exists(std::string(kLimitProgram), ec)) {
    return std::unexpected(ToolError::tool_unavailable(
        "sandbox", "the run's limits cannot be set: " + std::string(kLimitProgram) + " is not installed"));
  }
  // Two commands are nested here, each ended by its own "--": launcher, flag, project, "--", the
  // limit program with its limits, "--", then the interpreter, its arguments and the script. For
  // the Python runtime the tail reads "venv/bin/python -B -s .../work/main.py". The first element
  // becomes the program to start and the rest its arguments.
  run.launch = {tool.launcher.string(), std::string(kContainedRunFlag), project.string(), "--"};
  const auto limited = limited_command(runtime.program);
  run.launch.insert(run.launch.end(), limited.begin(), limited.end());
  run.launch.insert(run.launch.end(), runtime.args.begin(), runtime.args.end());
  run.launch.push_back(script.string());
  run.environment = contained_environment(
      tmp, runtime.program.has_parent_path() ? std::optional(runtime.program.parent_path()) : std::nullopt);
  run.environment.insert(run.environment.end(), runtime.env.begin(), runtime.env.end());
  // Points matplotlib at a folder under the run's tmp, which the run may write to.
  run.environment.emplace_back("MPLCONFIGDIR", (tmp / ".matplotlib").string());
  run.environment.emplace_back(std::string(os::kSandboxPlanVariable), (work / "plan.json").string());
  // A machine that offers no usable cgroup is not an error: folders() is then empty, no join
  // variable is set, and the run goes ahead with the limits on its command line.
  run.cgroup = os::RunCgroup::make("qiv-run-" + id, {.tasks = kRunTasks, .memory_bytes = kRunMemoryBytes});
  if (const auto joined = run.cgroup.folders(); !joined.empty()) {
    run.environment.emplace_back(std::string(os::kCgroupJoinVariable), os::cgroup_join_value(joined));
  }
  // Notes which protected names are absent now, since only those may be deleted after the run.
  // symlink_status looks at the link itself, so even a dangling link counts as present and is left
  // to the person.
  for (const auto name : os::kProtectedNames) {
    const fs::path p = project / std::string(name);
    if (!fs::exists(fs::symlink_status(p, ec))) run.absent_protected.push_back(p);
  }
  // This has to happen before the child starts, because the report compares the project with it to
  // find removed and overwritten files.
  run.before = files::folder_take_before(project, folder / "before");
  return run;
}

// Deletes the protected names that were absent before the run and exist now, and returns the ones
// it removed. Because symlink_status does not follow links, a link to a folder is removed as a
// link and its target keeps its contents. A name that cannot be deleted is left out of the result,
// so the report claims no removal that did not happen.
std::vector<std::string> remove_created_protected(const std::vector<fs::path>& paths) {
  std::vector<std::string> removed;
  for (const auto& p : paths) {
    std::error_code ec;
    const auto status = fs::symlink_status(p, ec);
    if (ec || !fs::exists(status)) continue;
    if (fs::is_directory(status)) {
      fs::remove_all(p, ec);
    } else {
      fs::remove(p, ec);
    }
    if (!ec && p.has_filename()) removed.push_back(utf8::decode_lossy(p.filename().string()));
  }
  return removed;
}

// Lists the project's files changed since the given time as path and size, newest first. The order
// matters to the caller, which lists and keeps files from the front until its caps are reached.
std::vector<std::pair<std::string, std::uint64_t>> folder_changed_since(const fs::path& project,
                                                                        std::chrono::system_clock::time_point since) {
  struct Entry {
    std::string path;
    std::uint64_t len;
    runtime::Nanos128 modified;
  };
  std::vector<Entry> entries;
  for (auto& [path, seen] : files::folder_list_files(project)) {
    entries.push_back({std::move(path), seen.len, seen.modified_ns});
  }
  runtime::keep_changed_since(entries, since);
  // Files stamped in one tick of the file system's clock come by path, not
  // in the listing's order, which differs from one file system to the next.
  std::ranges::sort(entries, [](const Entry& a, const Entry& b) {
    return a.modified != b.modified ? a.modified > b.modified : a.path < b.path;
  });
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (auto& e : entries) out.emplace_back(std::move(e.path), e.len);
  return out;
}

// Takes the run by value, so the run folder is deleted when the report is done, on the error
// returns too. Protected folders are removed before the stop and failure checks, so a cancelled or
// failed run leaves none behind, and before the listing, so their contents are not reported as
// files of the run.
runtime::ToolResult code_run_report_changes(PreparedRun prepared, const tools::ProcessResult& outcome,
                                            std::chrono::system_clock::time_point start, std::int64_t timeout_seconds,
                                            std::string_view runtime_name, std::stop_token stop) {
  const auto removed_protected = remove_created_protected(prepared.absent_protected);
  if (stop.stop_requested()) return std::unexpected(cancelled());
  if (!outcome) return std::unexpected(outcome.error().error);
  const std::string note = tools::timeout_note(std::chrono::seconds(timeout_seconds));
  // A program may exit with 124 by itself, so the exit code counts as a timeout only together with
  // the note at the end of stderr.
  const bool timed_out = outcome->exit_code == 124 && outcome->stderr_text.ends_with(note);
  auto changes = files::folder_compare_before(prepared.before, prepared.project);
  std::string stderr_text = outcome->stderr_text;
  if (!removed_protected.empty()) {
    std::string names;
    for (const auto& n : removed_protected) names += (names.empty() ? "" : ", ") + n;
    stderr_text += "\nRemoved " + names + ": a run may not create these folders in the project.";
  }
  const auto recent = folder_changed_since(prepared.project, start);
  runtime::ToolOutput out;
  Json files = Json::array(), not_kept = Json::array();
  std::size_t kept = 0;
  // Each listed file goes into files, and into produced as well if it is small enough, can be read
  // and fits the number still to be kept. Otherwise it falls through to not_kept, so the reader
  // learns which names have no stored content.
  for (std::size_t i = 0; i < recent.size() && i < kListedFiles; ++i) {
    if (stop.stop_requested()) return std::unexpected(cancelled());
    const auto& [path, len] = recent[i];
    files.push_back(path);
    if (kept < kKeptFiles && len <= kKeptFileBytes) {
      if (auto bytes = files::folder_read_file(prepared.project, path, kKeptFileBytes)) {
        runtime::ProducedItem item;
        item.name = files::folder_path_name(path);
        item.content = std::move(*bytes);
        out.produced.push_back(std::move(item));
        ++kept;
        continue;
      }
    }
    not_kept.push_back(path);
  }
  // Earlier versions share the produced list with the new files, and the before flag tells the two
  // apart. They do not count towards kKeptFiles.
  for (auto& b : changes.before_versions) {
    runtime::ProducedItem item;
    item.name = std::move(b.name);
    item.content = std::move(b.content);
    item.path = std::move(b.path);
    item.before = true;
    out.produced.push_back(std::move(item));
  }
  Json removed = Json::array(), no_copy = Json::array();
  for (const auto& r : changes.removed) removed.push_back(r);
  for (const auto& r : changes.no_copy) no_copy.push_back(r);
  // A program that exits with an error is still a successful call, with the code in the value.
  // more_files counts what the list left out: if the cap were 10, 12 changed files would give 2.
  out.value = Json::object({{"runtime", std::string(runtime_name)},
                            {"exit_code", outcome->exit_code},
                            {"timed_out", timed_out},
                            {"stdout", outcome->stdout_text},
                            {"stderr", stderr_text},
                            {"files", std::move(files)},
                            {"more_files", recent.size() > kListedFiles ? recent.size() - kListedFiles : 0},
                            {"not_kept", std::move(not_kept)},
                            {"removed", std::move(removed)},
                            {"no_copy", std::move(no_copy)}});
  // Names the runtime and the script, as in "python main.py", in place of the long sandbox
  // command.
  out.command = std::vector<std::string>{std::string(runtime_name), prepared.script};
  return out;
}

// Carries one admitted run from set-up to report, on the thread that code_run_tracked started.
// Every stage hands a failure back as a ToolError, and the folder and the ticket are released by
// destructors.
runtime::ToolResult code_run_task(CodeRunAdmission::Ticket ticket, const CodeRunTool& tool, std::string code,
                                  fs::path project, std::shared_ptr<const CodeRuntime> runtime,
                                  std::int64_t timeout_seconds, std::stop_token stop) {
  // Being the first local it is destroyed last, so the run folder is already gone when the next
  // call gets its turn.
  const CodeRunAdmission::Ticket held = std::move(ticket);  // given back when the run ends, however it ends
  auto prepared = runtime->prepare(stop);
  if (!prepared) return std::unexpected(ToolError::tool_unavailable(runtime->name(), prepared.error()));
  if (stop.stop_requested()) return std::unexpected(cancelled());
  auto run = code_run_folders_prepare(tool, project, code, *prepared, stop);
  if (!run) return std::unexpected(run.error());
  // Taken after the preparation and just before the start, so earlier edits to the project are not
  // counted as the run's. It is wall-clock time because it is compared with file times.
  const auto start = std::chrono::system_clock::now();
  // Stands as the result if a stop arrives before the child is started. The report then still runs
  // its clean-up and answers with the cancellation.
  tools::ProcessResult outcome = std::unexpected(tools::ProcessFailure{cancelled(), false});
  if (!stop.stop_requested()) {
    tools::ProcessSpec spec{.program = run->launch.front(),
                            .args = std::vector<std::string>(run->launch.begin() + 1, run->launch.end()),
                            .cwd = project,
                            .env = run->environment,
                            .timeout = std::chrono::seconds(timeout_seconds),
                            .output_cap = kRunOutputCap};
    outcome = tools::contained_process_run(spec, stop);
  }
  // Nothing of the run may go on changing the project while it is reported.
  run->cgroup.end();
  // Closes the admission while this run still holds its ticket, so the closing comes before the
  // turn is given back.
  if (!outcome && outcome.error().cleanup_incomplete) tool.admission->close();
  return code_run_report_changes(std::move(*run), outcome, start, timeout_seconds, runtime->name(), stop);
}

// Runs code_run_task on a tracked thread and waits for its result or for the caller's stop,
// whichever comes first. The run can outlive the call, so the thread owns everything it uses, and
// the result slot is shared by both sides.
runtime::ToolResult code_run_tracked(CodeRunAdmission::Ticket ticket, const CodeRunTool& tool, std::string code,
                                     fs::path project, std::shared_ptr<const CodeRuntime> runtime,
                                     std::int64_t timeout_seconds, std::stop_token stop) {
  auto done = std::make_shared<OneShot<std::shared_ptr<runtime::ToolResult>>>();
  // The task's own copy holds no share of the task set: the set's last
  // owner is never one of its threads.
  CodeRunTool owned = tool;
  owned.tasks.reset();
  // The captures are moved or copied in and refer to nothing on the caller's stack. The lambda is
  // mutable so that the ticket, code and project can be moved on into the task.
  ThreadBody task = [done, ticket = std::move(ticket), owned = std::move(owned), code = std::move(code),
                     project = std::move(project), chosen = std::move(runtime),
                     timeout_seconds](std::stop_token run_stop) mutable {
    auto result = std::make_shared<runtime::ToolResult>(code_run_task(
        std::move(ticket), owned, std::move(code), std::move(project), chosen, timeout_seconds, run_stop));
    if (run_stop.stop_requested()) log::info("qiv_exec", "a cancelled code run ended", {{"runtime", chosen->name()}});
    done->set(std::move(result));
  };
  // A refused start (the tools are shutting down) drops the body, and the
  // ticket with it; the calls still waiting are refused at once, not let in
  // one after the other to be refused here.
  auto scope = tool.tasks ? tool.tasks->spawn("qiv-code-run", std::move(task)) : std::nullopt;
  // A tool without a task set takes this path too.
  if (!scope) {
    tool.admission->end();
    return std::unexpected(code_runs_ended());
  }
  // Passes the caller's stop on to the run's own stop source. If the caller has already stopped,
  // the callback fires right here in its constructor.
  std::stop_callback dropped(stop, [source = *scope]() mutable { source.request_stop(); });
  // An empty result means that the caller stopped first. The call then answers at once, while the
  // run winds down on its thread and keeps the ticket until its folder is removed.
  auto result = done->wait(stop);
  if (!result) return std::unexpected(cancelled());
  return std::move(**result);
}

}  // namespace qiv::exec
