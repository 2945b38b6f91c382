// The code.run adapter's own answers: input checks, the result text, the
// skills folder, the admission.
#include "qiv/exec/tool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>

#include "qiv/testing/temp_dir.hpp"

namespace qiv::exec {
namespace {

namespace fs = std::filesystem;

// The limit counts characters, and a text of exactly that length passes through without a marker.
TEST(KeepTail, KeepsTheLastCharactersBehindAMarker) {
  EXPECT_EQ(keep_tail("abcdefghij", 4), "[6 earlier characters not shown]\nghij");
  EXPECT_EQ(keep_tail("abcd", 4), "abcd");
  // Each accented letter takes two bytes in UTF-8. A count in bytes would see ten and might cut
  // inside a letter; a count in characters keeps two and reports three.
  EXPECT_EQ(keep_tail("\u00e9\u00e9\u00e9\u00e9\u00e9", 2), "[3 earlier characters not shown]\n\u00e9\u00e9");
}

// Non-negative whole numbers are pulled into the range 1 to 600, so 0 gives 1 and 601 gives 600. A
// fraction, a negative number or a text is treated like a missing timeout and gives the default of
// 120.
TEST(CodeRunTimeout, FollowsTheInputTable) {
  const std::pair<Json, std::int64_t> cases[] = {
      {Json::object(), 120},         {Json::object({{"timeout", 0}}), 1},     {Json::object({{"timeout", 601}}), 600},
      {Json::object({{"timeout", 2.5}}), 120}, {Json::object({{"timeout", -1}}), 120}, {Json::object({{"timeout", "60"}}), 120},
      {Json::object({{"timeout", 30}}), 30},
  };
  for (const auto& [input, seconds] : cases) EXPECT_EQ(code_run_timeout_seconds(input), seconds) << input.dump();
}

TEST(CodeRunRender, TheTextTheModelReads) {
  // One character over the 4000 that are kept. The first differs from the rest, so the expected
  // text of x's alone shows that the cut takes the start and not the end.
  std::string long_out(4001, 'x');
  long_out[0] = 'y';
  Json sixty = Json::array();
  for (int i = 0; i < 50; ++i) sixty.push_back("f" + std::to_string(i));
  // The rows pin down which part wins. A timeout hides the exit code; stderr appears when the exit
  // code is not 0 or when stdout is blank; a newline at the end of the output is dropped. An exit
  // code that is no number reads as -1, entries in files that are no text are skipped, and
  // more_files says nothing without a list of files to follow.
  const std::pair<Json, std::string> cases[] = {
      {Json::object({{"exit_code", 0}, {"timed_out", true}, {"stdout", ""}}), "stopped: it ran past its timeout"},
      {Json::object({{"exit_code", 0}, {"stdout", "hi\n"}, {"stderr", "warn"}}), "exit 0\nstdout:\nhi"},
      {Json::object({{"exit_code", 0}, {"stdout", "  \n"}, {"stderr", "warn"}}), "exit 0\nstderr:\nwarn"},
      {Json::object({{"exit_code", 2}, {"stdout", "hi"}, {"stderr", "bad"}}), "exit 2\nstdout:\nhi\nstderr:\nbad"},
      {Json::object({{"exit_code", "x"}, {"files", Json::array({"a.csv", 3, "b/c.png"})}, {"more_files", 10}}),
       "exit -1\nwrote a.csv, b/c.png and 10 more"},
      {Json::object({{"exit_code", 0}, {"more_files", 10}, {"removed", Json::array({"old.txt"})},
                     {"no_copy", Json::array({"big.bin"})}}),
       "exit 0\nremoved old.txt\nno copy of the version before (too large): big.bin"},
      {Json::object({{"exit_code", 0}, {"stdout", long_out}}),
       "exit 0\nstdout:\n[1 earlier characters not shown]\n" + std::string(4000, 'x')},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(code_run_result_render("code.run", value), text) << value.dump();
  // An action the renderer does not know gives no text at all, which is different from an empty
  // text.
  EXPECT_EQ(code_run_result_render("code.other", Json::object()), std::nullopt);
  // Fifty names go in with a count of 10 more. The last name, f49, must still stand right before
  // the count, so the renderer does not shorten the list it is given.
  auto rendered = code_run_renderer_new()->present("code.run", Json::object({{"exit_code", 0}, {"files", sixty},
                                                                               {"more_files", 10}}));
  ASSERT_TRUE(rendered);
  EXPECT_TRUE(rendered->text.ends_with("f49 and 10 more")) << rendered->text;
}

// A runtime that is never prepared: the input checks end every call first.
class NamedRuntime final : public CodeRuntime {
 public:
  // A value in broken becomes the failure text of check(); without one the runtime reports itself
  // as usable.
  explicit NamedRuntime(std::string name, std::optional<std::string> broken = std::nullopt)
      : name_(std::move(name)), broken_(std::move(broken)) {}
  std::string name() const override { return name_; }
  std::string describe() const override { return "a test language"; }
  std::expected<void, std::string> check() const override {
    if (broken_) return std::unexpected(*broken_);
    return {};
  }
  // Fails at once with a fixed text, so a call that gets past the input checks can be recognised
  // by this answer and no program is started.
  std::expected<PreparedRuntime, std::string> prepare(std::stop_token) const override {
    return std::unexpected(std::string("cannot prepare"));
  }
  std::vector<BuiltInSkill> skills() const override { return {{"data-analysis", "text"}}; }

 private:
  std::string name_;
  std::optional<std::string> broken_;
};

// Builds a tool around the given runtimes with a launcher path that is only a placeholder. Copies
// of the returned tool share one admission, which the tests use to act on an adapter from outside.
CodeRunTool tool_with(std::vector<std::shared_ptr<const CodeRuntime>> runtimes, const fs::path& runs) {
  return CodeRunTool{std::move(runtimes), "/nonexistent/launcher", runs, CodeRunAdmission::create(2, 8), {}};
}

// Each row expects the exact error text, so the table also fixes the order of the checks: the
// action, then the project folder, then the code, then the runtime's name.
TEST(CodeRunCall, RefusesBadInputBeforeAnythingRuns) {
  testing::TempDir dir;
  CodeRunAdapter adapter(tool_with({std::make_shared<NamedRuntime>("python")}, dir.path() / "runs"));
  runtime::CallContext with_project;
  with_project.workspace = dir.path();
  struct Case {
    std::string action;
    Json input;
    bool project;
    std::string error;
  };
  // The second row has two mistakes, no project and a code that is a number, and must report the
  // project. Blank code is refused like code that is no text, and "Python" does not match "python"
  // because names are compared with their case.
  const Case cases[] = {
      {"code.other", Json::object({{"code", "print(1)"}}), true, ToolError::unknown_action("code.other").text()},
      {"code.run", Json::object({{"code", 5}}), false,
       ToolError::bad_input("code.run", "there is no project folder to run in").text()},
      {"code.run", Json::object({{"code", "   "}}), true,
       ToolError::bad_input("code.run", "`code` is the program to run").text()},
      {"code.run", Json::object({{"code", 5}}), true,
       ToolError::bad_input("code.run", "`code` is the program to run").text()},
      {"code.run", Json::object({{"code", "print(1)"}, {"runtime", "Python"}}), true,
       ToolError::bad_input("code.run", "runtime is one of: python").text()},
      // A runtime that is no text is the default one, whose preparation fails.
      {"code.run", Json::object({{"code", "print(1)"}, {"runtime", 3}}), true,
       ToolError::tool_unavailable("python", "cannot prepare").text()},
  };
  // A context without a workspace stands for a call outside a project; the other rows run with the
  // temporary folder as their project.
  for (const auto& c : cases) {
    runtime::CallContext cx;
    if (c.project) cx.workspace = dir.path();
    auto r = adapter.call(c.action, c.input, cx);
    ASSERT_FALSE(r.has_value()) << c.input.dump();
    EXPECT_EQ(r.error().text(), c.error) << c.input.dump();
  }
  EXPECT_FALSE(fs::exists(dir.path() / "runs")) << "a failed preparation leaves no run folder";
  // With no runtimes there is no default to fall back on, so even a call that names none is
  // refused, and the list in the message is empty.
  CodeRunAdapter none(tool_with({}, dir.path() / "runs"));
  runtime::CallContext cx;
  cx.workspace = dir.path();
  auto r = none.call("code.run", Json::object({{"code", "x"}}), cx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), ToolError::bad_input("code.run", "runtime is one of: ").text());
}

// The descriptor is built from the runtimes: name() and describe() go into the summary, and name()
// into the enum of allowed values. The timeout's description has to agree with the default and the
// limit that code_run_timeout_seconds applies.
TEST(CodeRunCall, TheDescriptorNamesTheRuntimes) {
  const auto d = code_run_tool_descriptor({std::make_shared<NamedRuntime>("python")});
  EXPECT_EQ(d.name, "code.run");
  EXPECT_EQ(d.risk, RiskTier::mutate);
  EXPECT_NE(d.summary.find("Runtimes: python (a test language)."), std::string::npos) << d.summary;
  EXPECT_EQ(d.input_schema["required"], Json::array({"code"}));
  EXPECT_EQ(d.input_schema["properties"]["runtime"]["enum"], Json::array({"python"}));
  EXPECT_EQ(d.input_schema["properties"]["timeout"]["description"], "seconds, default 120, at most 600");
}

TEST(CodeRunCall, AvailabilityAfterAnIncompleteCleanup) {
  testing::TempDir dir;
  // The text from check() reaches the user through health(), prefixed with the runtime's name.
  CodeRunAdapter broken(tool_with({std::make_shared<NamedRuntime>("python", "no interpreter")}, dir.path()));
  EXPECT_EQ(broken.health({}).detail, "python: no interpreter");
  EXPECT_FALSE(broken.health({}).ok);
  auto tool = tool_with({std::make_shared<NamedRuntime>("python")}, dir.path());
  CodeRunAdapter adapter(tool);
  EXPECT_TRUE(adapter.health({}).ok) << adapter.health({}).detail;
  // The adapter was made from a copy of the tool before this call. It notices the closing because
  // both hold the same admission.
  tool.admission->close();
  EXPECT_FALSE(adapter.health({}).ok);
  EXPECT_EQ(adapter.health({}).detail, "code cleanup did not finish; restart the app");
  runtime::CallContext cx;
  cx.workspace = dir.path();
  // The answer is the admission's refusal and not "cannot prepare", so a closed admission ends the
  // call before the runtime is prepared.
  auto r = adapter.call("code.run", Json::object({{"code", "x"}}), cx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            ToolError::tool_unavailable("code.run", "code runs are unavailable after incomplete cleanup; restart the app")
                .text());
}

// A runtime whose preparing waits for its run's scope to be cancelled, then
// for the test to let it go: the call's answer and the ticket's return can
// be told apart.
class HeldRuntime final : public CodeRuntime {
 public:
  std::string name() const override { return "python"; }
  std::string describe() const override { return "a test language"; }
  std::expected<void, std::string> check() const override { return {}; }
  // Runs in three steps: report that preparing has begun, sleep until the stop request, then wait
  // for the test. The failure it returns at the end keeps the run from reaching the launcher.
  std::expected<PreparedRuntime, std::string> prepare(std::stop_token stop) const override {
    entered.count_down();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is constantly false, so a stop request is the one thing that ends this wait;
    // spurious wakeups go back to sleep.
    cv.wait(lock, stop, [] { return false; });
    scope_cancelled = stop.stop_requested();
    // Keeps the run alive after its cancellation. Without this second wait the ticket could be
    // back before the test had looked at it.
    let_go.wait();
    return std::unexpected(std::string("stopped while preparing"));
  }
  std::vector<BuiltInSkill> skills() const override { return {}; }

  // Mutable because prepare() is const. A latch counts down once and cannot be reset, so one
  // HeldRuntime serves one call.
  mutable std::latch entered{1};
  mutable std::latch let_go{1};
  mutable std::atomic<bool> scope_cancelled{false};
};

// Separates two moments: the caller gets its answer as soon as it stops, while the slot and the
// folder stay taken until the run has really ended. Otherwise a new run could start in a folder
// that the old one is still using.
TEST(CodeRunCall, ADroppedCallCancelsItsRunWhichStillGivesTheTicketBack) {
  testing::TempDir dir;
  auto held = std::make_shared<HeldRuntime>();
  auto tool = tool_with({held}, dir.path() / "runs");
  // A single slot, so the acquire further down can succeed only after the held run has returned
  // its ticket.
  tool.admission = CodeRunAdmission::create(1, 8);
  const fs::path project = fs::canonical(dir.path());
  CodeRunAdapter adapter(tool);
  std::stop_source call_stop;
  runtime::CallContext cx;
  cx.workspace = project;
  cx.stop = call_stop.get_token();
  auto call = std::async(std::launch::async, [&] { return adapter.call("code.run", Json::object({{"code", "x"}}), cx); });
  // The stop must come after prepare() has begun. An earlier one could end the call before the run
  // reached the state this test is about.
  held->entered.wait();
  call_stop.request_stop();
  // let_go is still closed here, so an answer within the limit proves that the call did not wait
  // for its run.
  ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the call answers at once, while its run still winds down";
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), ToolError::tool("code run cancelled").text());
  // The run outlives its call as a counted task, and its folder is still registered with the
  // admission.
  EXPECT_EQ(tool.tasks->running(), 1u);
  EXPECT_EQ(tool.admission->folders(), 1u) << "the run still holds its ticket";

  // Comes after the two checks above, because from here on the run may finish at any moment and
  // the counts would no longer be certain.
  held->let_go.count_down();
  // Blocks until the run gives its folder's turn and the only slot back.
  auto next = std::async(std::launch::async, [&] { return tool.admission->acquire(project, {}); });
  ASSERT_EQ(next.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the ticket came back";
  EXPECT_TRUE(next.get().has_value());
  // Read after the ticket has come back, by which time prepare() has stored the flag.
  EXPECT_TRUE(held->scope_cancelled) << "the dropped call cancelled the run's scope";
}

TEST(CodeRunFolders, TheLayoutAndItsCleanup) {
  testing::TempDir dir;
  const fs::path project = dir.path() / "p";
  // The one protected name that exists in the project. It is expected as a read-only mount in the
  // plan, while the names that do not exist are listed in absent_protected.
  fs::create_directories(project / ".git");
  fs::create_directories(dir.path() / "seed" / "fonts");
  std::ofstream(dir.path() / "seed" / "fonts" / "list.json") << "{}";
  fs::create_directories(dir.path() / "ro");
  // One read path and one seed folder exist, and one of each does not. The missing ones must be
  // left out without failing the preparation.
  const PreparedRuntime runtime{.program = "/opt/py/bin/python",
                                .args = {"-B"},
                                .env = {{"X", "1"}},
                                .read_paths = {dir.path() / "ro", dir.path() / "missing"},
                                .folders = {{dir.path() / "seed", ".matplotlib"}, {dir.path() / "none", ".absent"}},
                                .script = "main.py"};
  const auto tool = tool_with({}, dir.path() / "runs");
  fs::path folder;
  std::vector<fs::path> cgroups;
  {
    // The inner block sets the lifetime of the prepared run: its folder and cgroup exist until the
    // closing brace, and the checks after it look for what is left. The two variables declared
    // outside keep the paths for that.
    auto run = code_run_folders_prepare(tool, project, "print(1)", runtime, {});
    ASSERT_TRUE(run) << run.error().text();
    folder = run->run_folder;
    EXPECT_EQ(folder.parent_path(), dir.path() / "runs");
    EXPECT_EQ(folder.filename().string().size(), 32U);
    const fs::path work = folder / "work", tmp = work / "tmp";
    EXPECT_EQ(testing::read_file(work / "main.py"), "print(1)");
    EXPECT_TRUE(fs::exists(tmp / ".matplotlib" / "fonts" / "list.json"));
    EXPECT_FALSE(fs::exists(tmp / ".absent"));
    // The command is nested: the launcher gets the project and starts prlimit, which sets its
    // limits and then starts the interpreter with its own arguments and the script's full path.
    // Each limit is written as soft:hard, so the processor time has a soft limit of 1200 seconds
    // and a hard one of 1205.
    EXPECT_EQ(run->launch,
              (std::vector<std::string>{"/nonexistent/launcher", "--qiv-contained-run", project.string(), "--",
                                        "/usr/bin/prlimit", "--data=2147483648:2147483648", "--nproc=512:512",
                                        "--fsize=1073741824:1073741824", "--cpu=1200:1205", "--",
                                        "/opt/py/bin/python", "-B", (work / "main.py").string()}));
    // Compared as a list, so the order counts as well. PATH begins with the folder of the
    // runtime's program, and the home and temporary folders all point into the run's own work
    // folder.
    std::vector<std::pair<std::string, std::string>> env = {
        {"HOME", tmp.string()}, {"TMPDIR", tmp.string()}, {"TEMP", tmp.string()}, {"TMP", tmp.string()},
        {"PATH", "/opt/py/bin:/usr/bin:/bin"}, {"LANG", "C.UTF-8"}, {"X", "1"},
        {"MPLCONFIGDIR", (tmp / ".matplotlib").string()}, {"QIV_CONTAINED_PLAN", (work / "plan.json").string()}};
    // The run's cgroup, where the machine gives one, is the launcher's to join.
    cgroups = run->cgroup.folders();
    for (const auto& f : cgroups) EXPECT_EQ(f.filename(), "qiv-run-" + folder.filename().string());
    // A machine that gives no cgroup leaves the list empty, and the variable must then be missing
    // altogether.
    if (!cgroups.empty()) env.emplace_back("QIV_CONTAINED_CGROUPS", os::cgroup_join_value(cgroups));
    EXPECT_EQ(run->environment, env);
    std::vector<fs::path> absent;
    for (const char* name : {".qiv", ".agents", ".claude", ".codex", ".vscode", ".idea", ".envrc", ".github"})
      absent.push_back(project / name);
    EXPECT_EQ(run->absent_protected, absent);
    // The order of the mounts is part of the check: .git lies inside the project, which is mounted
    // writable, and its read-only entry comes after the project's.
    auto plan = parse_json(testing::read_file(work / "plan.json"));
    ASSERT_TRUE(plan);
    EXPECT_EQ(*plan, Json::parse(R"({"mounts":[{"kind":"read_write","path":")" + project.string() +
                                 R"("},{"kind":"read_write","path":")" + work.string() +
                                 R"("},{"kind":"read_only","path":")" + (dir.path() / "ro").string() +
                                 R"("},{"kind":"read_only","path":")" + (project / ".git").string() +
                                 R"("}],"chdir":")" + project.string() + R"("})"));
  }
  EXPECT_FALSE(fs::exists(folder)) << "dropping the prepared run removes its folder";
  for (const auto& f : cgroups) EXPECT_FALSE(fs::exists(f)) << "and its cgroup " << f;

  // The stop is requested before the call, so preparing must notice it without any help from
  // timing, and must leave nothing behind in the runs folder.
  std::stop_source stop;
  stop.request_stop();
  auto cancelled = code_run_folders_prepare(tool, project, "x", runtime, stop.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), ToolError::tool("code run cancelled").text());
  EXPECT_TRUE(fs::is_empty(dir.path() / "runs"));
}

// Covers what write_skills removes, keeps, leaves untouched and restores. A folder that belongs to
// no built-in skill goes, while a loose file stays.
TEST(CodeRunSkills, TheFolderFollowsTheBuiltInSkills) {
  testing::TempDir dir;
  const fs::path skills = dir.path() / "skills";
  fs::create_directories(skills / "old-skill");
  std::ofstream(skills / "notes.txt") << "kept";
  auto tool = tool_with({PythonEnvironment::create(dir.path() / "python")}, dir.path());
  ASSERT_TRUE(tool.write_skills(skills));
  EXPECT_FALSE(fs::exists(skills / "old-skill"));
  EXPECT_TRUE(fs::exists(skills / "notes.txt"));
  const fs::path file = skills / "data-analysis" / "SKILL.md";
  std::ifstream in(file);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "---");
  // The modification time serves as proof: writing the same text again would normally move it.
  const auto written = fs::last_write_time(file);
  ASSERT_TRUE(tool.write_skills(skills));
  EXPECT_EQ(fs::last_write_time(file), written) << "an unchanged skill is not rewritten";
  // A skill edited on disk is put back to the built-in text by the next write.
  std::ofstream(file, std::ios::trunc) << "edited";
  ASSERT_TRUE(tool.write_skills(skills));
  std::ifstream again(file);
  std::string text((std::istreambuf_iterator<char>(again)), {});
  EXPECT_EQ(text, data_analysis_skill());
  EXPECT_NE(text.find("\n## 6. Hand back something people understand\n"), std::string::npos);
}

TEST(CodeRunReport, FilesChangedAtOneMomentComeByPath) {
  testing::TempDir dir;
  // The window is one hour. The files dated ten minutes ago fall inside it, and old.csv, at two
  // hours and ten minutes, falls outside.
  const auto since = std::chrono::system_clock::now() - std::chrono::hours(1);
  const auto tick = fs::file_time_type::clock::now() - std::chrono::minutes(10);
  // Made in reverse so that no listing order happens to be the path order.
  for (char c = 'l'; c >= 'a'; --c) {
    const fs::path file = dir.path() / std::string(1, c).append(".csv");
    std::ofstream(file) << c;
    // Sets the same time on all twelve files, since files written one after another could
    // otherwise differ and the tie would not be tested.
    fs::last_write_time(file, tick);
  }
  std::ofstream(dir.path() / "newest.csv") << "n";
  fs::last_write_time(dir.path() / "newest.csv", tick + std::chrono::seconds(1));
  std::ofstream(dir.path() / "old.csv") << "o";
  fs::last_write_time(dir.path() / "old.csv", tick - std::chrono::hours(2));

  std::vector<std::string> paths;
  for (const auto& [path, len] : folder_changed_since(dir.path(), since)) paths.push_back(path);
  // Newest first: newest.csv is one second later than the rest and leads although its name would
  // sort after l.csv. The tied files follow by path.
  std::vector<std::string> expected{"newest.csv"};
  for (char c = 'a'; c <= 'l'; ++c) expected.push_back(std::string(1, c).append(".csv"));
  EXPECT_EQ(paths, expected);
}

}  // namespace
}  // namespace qiv::exec
