// Whole code runs: Debian's Python in the sandbox, started through the test
// launcher (the entry hook alone), as root too. Each guarantee is a program
// run inside.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include "qiv/exec/tool.hpp"
#include "qiv/os/cgroup.hpp"
#include "qiv/runtime/harness/turn_test_support.hpp"
#include "qiv/testing/child_process.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::exec {
namespace {

namespace fs = std::filesystem;

// One environment for the whole binary: setting up takes seconds.
std::shared_ptr<PythonEnvironment> shared_python() {
  // Statics are destroyed in reverse order, so the environment goes before the folder it lives in.
  static testing::TempDir root;
  static auto python = PythonEnvironment::create(root.path() / "python");
  return python;
}

// A project, a store root and a second project in one temporary folder, with a tool set up to run
// code in the first. The folder is the first member because the other paths are built from it.
struct RunFixture {
  testing::TempDir dir;
  fs::path store = dir.path() / "store";
  fs::path project;
  fs::path other = dir.path() / "other-project";
  CodeRunTool tool;

  explicit RunFixture(std::optional<fs::path> project_at = std::nullopt) {
    const fs::path p = project_at.value_or(dir.path() / "project");
    fs::create_directories(p);
    fs::create_directories(other);
    std::ofstream(other / "secret.txt") << "other";
    // Resolves links in the temporary path, so that it equals the working directory the program
    // reports from inside.
    project = fs::canonical(p);
    tool = CodeRunTool{{shared_python()}, QIV_EXEC_TEST_LAUNCHER, store / "exec" / "runs",
                       CodeRunAdmission::create(2, 8), {store}};
    // The person's home is hidden from runs along with the store; when HOME is not set there is
    // nothing to add.
    if (const char* home = std::getenv("HOME")) tool.masked.emplace_back(home);
  }
  // Calls the adapter directly, without a turn or an approval around it. The extra object carries
  // further arguments such as a timeout.
  runtime::ToolResult run(const std::string& code, Json extra = Json::object()) const {
    CodeRunAdapter adapter(tool);
    runtime::CallContext cx;
    cx.workspace = project;
    Json input = std::move(extra);
    input["code"] = code;
    return adapter.call("code.run", input, cx);
  }
  // Uses EXPECT because ASSERT cannot return from a function that has a value. A failed run is
  // recorded and gives null, so callers check what they read next.
  Json value(const std::string& code) const {
    auto r = run(code);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? r->value : Json();
  }
  // What a program that ends well prints as JSON; null otherwise.
  Json printed(const std::string& code) const {
    const Json v = value(code);
    EXPECT_EQ(v["exit_code"], 0) << v.dump();
    auto got = parse_json(v.value("stdout", ""));
    EXPECT_TRUE(got) << v.dump();
    return got ? *got : Json();
  }
};

// One program tries each forbidden thing and prints the outcomes as JSON, so a single run shows
// which guarantee fails. The host's files are then looked at from outside as well, since an error
// seen inside does not prove that they were left alone.
TEST(ContainedRun, TheGuaranteesHoldInside) {
  RunFixture f;
  fs::create_directories(f.project / ".git");
  std::ofstream(f.project / ".git" / "config") << "[core]\n";
  fs::create_directories(f.store);
  std::ofstream(f.store / "secrets.key") << "key";
  const fs::path outside = f.dir.path() / "outside.txt";
  const char* home = std::getenv("HOME");
  // attempt turns an OSError into its symbolic name, so the checks below tell a read-only file
  // system from a refused system call. The raw string is closed and reopened wherever a path of
  // this machine is inserted.
  const std::string code = R"py(
import errno, json, os, socket
def attempt(f):
    try:
        f()
        return "ok"
    except OSError as e:
        return errno.errorcode.get(e.errno, str(e.errno))
r = {}
r["outside"] = attempt(lambda: open(")py" + outside.string() + R"py(", "w").write("x"))
r["usr"] = attempt(lambda: open("/usr/x", "w").write("x"))
r["git"] = attempt(lambda: open(".git/config", "a").write("x"))
r["project"] = attempt(lambda: open("made.txt", "w").write("x"))
r["inet"] = attempt(lambda: socket.socket(socket.AF_INET, socket.SOCK_STREAM))
r["unix"] = attempt(lambda: socket.socket(socket.AF_UNIX, socket.SOCK_STREAM).close())
import ctypes
libc = ctypes.CDLL(None, use_errno=True)
r["unshare"] = errno.errorcode.get(ctypes.get_errno(), "?") if libc.unshare(0x40000000) != 0 else "ok"
r["ptrace"] = errno.errorcode.get(ctypes.get_errno(), "?") if libc.ptrace(16, 1, 0, 0) != 0 else "ok"

r["store"] = os.path.exists(")py" + (f.store / "secrets.key").string() + R"py(")
r["home"] = os.path.exists(")py" + std::string(home ? home : "/root") + R"py(")
r["other"] = os.path.exists(")py" + f.other.string() + R"py(")
r["capeff"] = [l.split()[1] for l in open("/proc/self/status") if l.startswith("CapEff")][0]
r["uid"] = os.getuid()
fds = []
for fd in range(0, 1024):
    try:
        os.fstat(fd)
        fds.append(os.readlink("/proc/self/fd/%d" % fd) if fd > 2 else fd)
    except OSError:
        pass
r["fds"] = fds
r["cwd"] = os.getcwd()
print(json.dumps(r))
)py";
  const Json v = f.value(code);
  ASSERT_EQ(v["exit_code"], 0) << v.dump();
  auto got = parse_json(v["stdout"].get<std::string>());
  ASSERT_TRUE(got) << v.dump();
  const Json& r = *got;
  // EROFS shows that the path is read-only in the run's view. An ordinary lack of permission would
  // give EACCES, so this holds for a test started as root too.
  EXPECT_EQ(r["outside"], "EROFS");
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_EQ(r["usr"], "EROFS");
  EXPECT_EQ(r["git"], "EROFS");
  EXPECT_EQ(testing::read_file(f.project / ".git" / "config"), "[core]\n");
  EXPECT_EQ(r["project"], "ok");
  // Internet sockets are refused as soon as they are created, while local ones still work.
  EXPECT_EQ(r["inet"], "EPERM");
  EXPECT_EQ(r["unix"], "ok");
  EXPECT_EQ(r["unshare"], "EPERM");
  EXPECT_EQ(r["ptrace"], "EPERM");
  // Hidden paths do not exist for the program at all, so it cannot even learn that the key file is
  // there.
  EXPECT_EQ(r["store"], false);
  EXPECT_EQ(r["home"], false);
  EXPECT_EQ(r["other"], false);
  EXPECT_EQ(r["capeff"], "0000000000000000");
  EXPECT_EQ(r["uid"], 65534);
  // Descriptors above 2 would appear as the path they point to, so a leaked one names itself in
  // the failure message.
  EXPECT_EQ(r["fds"], Json::array({0, 1, 2}));
  EXPECT_EQ(r["cwd"], f.project.string());
  EXPECT_EQ(v["files"], Json::array({"made.txt"}));
}

// Looks through the host's /proc, from outside the sandbox, for a process whose command line holds
// the token. Entries whose names do not start with a digit are not processes and are skipped.
bool process_with_argument(std::string_view token) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    // A process may end between the listing and the read.
    const std::string cmdline = qiv::testing::process_command_line(static_cast<std::uint32_t>(std::stoul(name)));
    if (cmdline.find(token) != std::string::npos) return true;
  }
  return false;
}

TEST(ContainedRun, NothingIsLeftRunning) {
  RunFixture f;
  // The process id makes the argument unique to this test, and the whole is still a valid number
  // of seconds: process 321 gives "4711.0321". That is over an hour, so a leftover sleeper could
  // not have ended by itself before the check.
  const std::string token = "4711.0" + std::to_string(::getpid());
  // The sleeper is forked twice and put in a new session, so it is neither a child of the program
  // nor in its process group. The program waits for the middle process alone and then exits
  // normally, which leaves the sleeper for the sandbox to end.
  const Json v = f.value(R"py(
import os
if os.fork() == 0:
    os.setsid()
    if os.fork() == 0:
        os.execv("/usr/bin/sleep", ["sleep", ")py" + token + R"py("])
    os._exit(0)
os.wait()
print("forked")
)py");
  EXPECT_EQ(v["exit_code"], 0) << v.dump();
  EXPECT_EQ(v["stdout"], "forked\n");
  EXPECT_FALSE(process_with_argument(token));
  EXPECT_TRUE(fs::is_empty(f.store / "exec" / "runs")) << "the run folder is removed";
}

// Where the machine gives a run's cgroup its process count and memory: the
// same choice code.run makes, named in the test's output.
os::RunCgroup machine_form() {
  // The process id keeps test binaries that run side by side from probing under the same name.
  auto probe = os::RunCgroup::make("qiv-probe-" + std::to_string(::getpid()), {.tasks = kRunTasks, .memory_bytes = kRunMemoryBytes});
  std::cout << "[ limits   ] " << probe.form() << "\n";
  return probe;
}

// Each probe goes past one limit and ends at once: memory is asked for
// and never touched, the file is sparse, the processes wait until their
// parent lets them go.
TEST(ContainedRun, ARunGoesNoFurtherThanItsLimits) {
  // Keeps just the answer, since the probe itself is destroyed at the end of this statement.
  const bool tasks_bound = machine_form().tasks_bound_by().has_value();
  RunFixture f;
  // Python ignores the file-size signal, so the oversized write comes back as an error; it may
  // surface only when the buffer is flushed on closing, which is still inside the try. Each child
  // closes its copy of the pipe's write end. When the parent closes the last one, every waiting
  // read sees the end of the file and the children exit.
  const Json r = f.printed(R"py(
import json, mmap, os, resource
r = {}
try:
    m = mmap.mmap(-1, 3 << 30, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    r["memory"] = "granted"
except OSError as e:
    r["memory"] = e.errno
try:
    with open("big.bin", "wb") as out:
        out.seek((1 << 30) + 4096)
        out.write(b"x")
    r["file"] = "written"
except OSError as e:
    r["file"] = e.errno
release, held = os.pipe()
children = []
try:
    for i in range(1500):
        pid = os.fork()
        if pid == 0:
            os.close(held)
            os.read(release, 1)
            os._exit(0)
        children.append(pid)
    r["processes"] = "all started"
except OSError as e:
    r["processes"] = e.errno
r["started"] = len(children)
os.close(held)
for c in children:
    os.waitpid(c, 0)
r["cpu"] = resource.getrlimit(resource.RLIMIT_CPU)
r["pid"] = os.getpid()
print(json.dumps(r))
)py");
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["memory"], ENOMEM) << "3 GiB is past the 2 GiB of a run";
  EXPECT_EQ(r["file"], EFBIG) << "a file past 1 GiB is refused";
  // A user's process limit binds anyone but root, and the cgroup's task count binds root as well,
  // so either one is enough to expect a refusal.
  if (tasks_bound || ::geteuid() != 0) {
    EXPECT_EQ(r["processes"], EAGAIN) << "1,500 processes are past the 512 of a run";
    EXPECT_GT(r["started"].get<int>(), 400) << "the count is the run's own, not every process of the person's";
    // The program itself takes up a place too, so its children must stay below 512.
    EXPECT_LT(r["started"].get<int>(), 512);
  } else {
    // Without a cgroup the kernel counts no processes against the limit of
    // a run whose identity outside is root.
    EXPECT_EQ(r["processes"], "all started");
  }
  // The soft and hard values that limited_command passes on, read back inside the run.
  EXPECT_EQ(r["cpu"], Json::array({kRunCpuSeconds, kRunCpuSeconds + 5}));
  // A low number shows that counting started afresh inside; a process id of the host would
  // normally be far higher.
  EXPECT_LE(r["pid"].get<int>(), 3) << "the run has a process namespace of its own";
}

// Four processes of 768 MiB each are within the limit of a process and
// 3 GiB together: they touch what they get and hold it until all have had
// their try. Over the limit the kernel kills one of them (a process that
// already held its memory may be the one).
TEST(ContainedRun, ARunsProcessesTogetherGetNoMoreThanItsMemory) {
  // The limit on a single process cannot stop four that each stay below it, so without a memory
  // cgroup there is nothing here to test.
  if (!machine_form().memory_bound_by()) GTEST_SKIP() << "this machine gives a run no cgroup for its memory";
  RunFixture f;
  // Two processes hold 1,536 MiB, which fits into 2,048; a third would make it 2,304. memset
  // touches the pages, because memory that is merely mapped is not charged to the cgroup. The
  // parent closes its write end after each fork, so a child killed before it spoke gives an empty
  // read and not an endless wait. A kill is counted ahead of the word, as a child may say "h" and
  // be killed later.
  const Json r = f.printed(R"py(
import ctypes, json, mmap, os
size = 768 << 20
release, hold = os.pipe()
children = []
for i in range(4):
    said, say = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(said)
        os.close(hold)
        try:
            m = mmap.mmap(-1, size, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
            ctypes.memset(ctypes.addressof(ctypes.c_char.from_buffer(m)), 1, size)
            os.write(say, b"h")
        except (OSError, MemoryError):
            os.write(say, b"r")
        os.read(release, 1)
        os._exit(0)
    os.close(say)
    children.append((pid, said))
words = [os.read(said, 1) for pid, said in children]
os.close(hold)
# Held to the end: it said so and was not killed after.
r = {"held": 0, "refused": 0, "killed": 0}
for (pid, said), word in zip(children, words):
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status) and os.WTERMSIG(status) == 9:
        r["killed"] += 1
    elif word == b"h":
        r["held"] += 1
    elif word == b"r":
        r["refused"] += 1
print(json.dumps(r))
)py");
  ASSERT_TRUE(r.is_object());
  EXPECT_LE(r["held"].get<int>(), 2) << "three of them are past 2 GiB: " << r.dump();
  // Each child must end up in one of the three groups; one that ended in some other way would make
  // the sum fall short.
  EXPECT_EQ(r["held"].get<int>() + r["refused"].get<int>() + r["killed"].get<int>(), 4) << r.dump();
  EXPECT_TRUE(fs::is_empty(f.store / "exec" / "runs")) << "the run folder is removed";
}

TEST(ContainedRun, AProjectAtHomeDoesNotShowTheStoreRoot) {
  // The person's home is the project, and the store root lies inside it.
  testing::TempDir home_dir;
  const fs::path home = home_dir.path() / "home";
  fs::create_directories(home);
  RunFixture f(home);
  f.tool.runs_root = home / ".local/share/store/exec/runs";
  const fs::path store = home / ".local/share/store";
  // The home is both the project and a hidden path here. The run must still see the project, while
  // the store inside it stays hidden.
  f.tool.masked = {store, home};
  fs::create_directories(store);
  std::ofstream(store / "secrets.key") << "key";
  std::ofstream(store / "meta.db") << "db";
  std::ofstream(home / "notes.txt") << "mine";
  const Json v = f.value(R"py(
import os
print(os.path.exists(".local/share/store/secrets.key"))
try:
    open(".local/share/store/meta.db", "w").write("gone")
except OSError as e:
    print("refused")
print(open("notes.txt").read())
)py");
  ASSERT_EQ(v["exit_code"], 0) << v.dump();
  EXPECT_EQ(v["stdout"], "False\nmine\n") << "meta.db is written into an empty stand-in, or refused";
  // Whatever the program wrote at that path inside, the real file keeps its text.
  EXPECT_EQ(testing::read_file(store / "meta.db"), "db");
  EXPECT_EQ(testing::read_file(store / "secrets.key"), "key");
}

// Opening a FIFO for reading blocks until someone writes to it, so a report that opened every
// entry would hang here. One FIFO exists before the run, for the snapshot to meet, and one is made
// during it, for the change report. Neither may be listed as a file.
TEST(ContainedRun, AFifoTheProgramMakesDoesNotBlockTheReport) {
  RunFixture f;
  ::mkfifo((f.project / "before.fifo").c_str(), 0600);
  const Json v = f.value("import os\nos.mkfifo('made.fifo')\nopen('out.txt', 'w').write('x')\n");
  ASSERT_EQ(v["exit_code"], 0) << v.dump();
  EXPECT_EQ(v["files"], Json::array({"out.txt"}));
  // A second run of the same folder still gets its turn.
  EXPECT_EQ(f.value("print(1)")["stdout"], "1\n");
}

TEST(ContainedRun, LimitsAndProtectedFolders) {
  RunFixture f;
  // The sleep is far longer than the timeout of one second, so the run can only end by being
  // killed.
  auto r = f.run("import time\ntime.sleep(30)\n", Json::object({{"timeout", 1}}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->value["exit_code"], 124);
  EXPECT_EQ(r->value["timed_out"], true);
  EXPECT_EQ(code_run_result_render("code.run", r->value), "stopped: it ran past its timeout\nstderr:\n(killed after 1s timeout)");
  // The nested folder shows that a whole tree is removed. The exit code of 3 must come through
  // unchanged, as a program's failure is a result and not an error of the call.
  const Json v = f.value("import os\nos.makedirs('.vscode/x')\nos.makedirs('.github')\nraise SystemExit(3)\n");
  EXPECT_EQ(v["exit_code"], 3);
  EXPECT_FALSE(fs::exists(f.project / ".vscode"));
  EXPECT_FALSE(fs::exists(f.project / ".github"));
  // The names come in the order of the protected list, and the sentence is added after the
  // program's own stderr.
  EXPECT_TRUE(v["stderr"].get<std::string>().ends_with(
      "\nRemoved .vscode, .github: a run may not create these folders in the project."))
      << v.dump();
}

TEST(ContainedRun, RemovedAndChangedFilesKeepTheirEarlierVersions) {
  RunFixture f;
  std::ofstream(f.project / "old.txt") << "old words";
  fs::create_directories(f.project / "d");
  std::ofstream(f.project / "d" / "kept.txt") << "first";
  // Covers both ways to lose content: one file is deleted and another, in a subfolder, is
  // overwritten in place.
  auto r = f.run("import os\nos.remove('old.txt')\nopen('d/kept.txt', 'w').write('second')\n");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->value["removed"], Json::array({"old.txt"}));
  EXPECT_EQ(r->value["files"], Json::array({"d/kept.txt"}));
  EXPECT_EQ(r->value["no_copy"], Json::array());
  // Keyed by path, so the order of the items does not matter. The new text of d/kept.txt is in
  // produced too, but without the before flag, and is skipped.
  std::map<std::string, std::string> befores;
  for (const auto& item : r->produced) {
    if (item.before) befores[item.path.value_or("")] = item.content;
  }
  EXPECT_EQ(befores, (std::map<std::string, std::string>{{"old.txt", "old words"}, {"d/kept.txt", "first"}}));
  EXPECT_EQ(r->command, (std::vector<std::string>{"python", "main.py"}));
}

// The stop comes from a second thread because the call blocks this one. The program would sleep
// for a minute, so an early answer can only come from the stop.
TEST(ContainedRun, AStoppedCallEndsItsRunAndGivesItsTurnBack) {
  RunFixture f;
  CodeRunAdapter adapter(f.tool);
  std::stop_source stop;
  runtime::CallContext cx;
  cx.workspace = f.project;
  cx.stop = stop.get_token();
  std::jthread stopper([&] {
    // Stop once the program runs: it writes its mark first.
    testing::eventually([&] { return fs::exists(f.project / "started"); });
    stop.request_stop();
  });
  auto r = adapter.call("code.run", Json::object({{"code", "open('started', 'w').close()\nimport time\ntime.sleep(60)\n"}}), cx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), ToolError::tool("code run cancelled").text());
  {
    // The call answers while its run winds down; the run gives the folder's
    // turn back once its sandbox is gone and its folder removed.
    auto turn = f.tool.admission->acquire(f.project, {});
    ASSERT_TRUE(turn);
  }
  // Can be checked without waiting, because code_run_task removes the run folder before it gives
  // the ticket back and the turn was just acquired.
  EXPECT_TRUE(fs::is_empty(f.store / "exec" / "runs"));
  // The turn taken in the block above has been returned as well, so no folder is held or waited
  // for.
  EXPECT_EQ(f.tool.admission->folders(), 0U);
  EXPECT_EQ(f.value("print('next')")["stdout"], "next\n") << "the folder's turn came back";
}

TEST(ContainedRun, OnceTheRunsHaveEndedNoCallIsLetIn) {
  RunFixture f;
  // Shuts down the task set alone and leaves the admission open. The call below is therefore still
  // let in, is refused when its thread should start, and ends the admission on its way out.
  f.tool.tasks->shutdown();
  auto r = f.run("print(1)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), code_runs_ended().text());
  auto later = f.tool.admission->acquire(f.project, {});
  ASSERT_FALSE(later) << "the admission was ended with the runs";
  EXPECT_EQ(later.error(), CodeRunAdmission::Refusal::Ended);
  // Ending and closing are separate states: in this code a run closes the admission when its
  // clean-up was incomplete, which did not happen here.
  EXPECT_FALSE(f.tool.admission->is_closed());
}

// Takes the tool through a whole turn: a scripted model asks for the run, an approval lets it
// through, the program writes two files, and both are stored as objects of the invocation.
TEST(ContainedRun, ATurnJoinsTwoCsvFilesIntoAWorkbookAndAChart) {
  runtime::harness::testing::TurnFixture t;
  const fs::path site = t.project.workspace.value_or("");
  fs::create_directories(site);
  std::ofstream(site / "customers.csv") << "id,name\n1,Ada\n2,Bo\n";
  std::ofstream(site / "orders.csv") << "id,amount\n1,10\n1,5\n2,7\n";
  const fs::path store = t.fx.dir / "code-store";
  t.add(std::make_shared<CodeRunAdapter>(
      CodeRunTool{{shared_python()}, QIV_EXEC_TEST_LAUNCHER, store / "exec" / "runs", CodeRunAdmission::create(2, 8), {store}}));
  const std::string program = R"py(
import pandas as pd
import matplotlib.pyplot as plt
c = pd.read_csv("customers.csv", dtype={"id": str})
o = pd.read_csv("orders.csv", dtype={"id": str})
j = c.merge(o, on="id", how="left").groupby("name", as_index=False)["amount"].sum()
with pd.ExcelWriter("totals.xlsx", engine="xlsxwriter") as w:
    j.to_excel(w, sheet_name="Totals", index=False)
ax = j.plot.bar(x="name", y="amount", title="Amount by customer")
ax.figure.savefig("totals.png", dpi=150, bbox_inches="tight")
)py";
  auto call = Json::object({{"name", "code.run"}, {"arguments", {{"purpose", "total each customer's orders"}, {"code", program}}}});
  // The model's two replies, used in order: the first holds the tool call and the second is the
  // final answer once the result is back.
  t.script(Json::array({Json::object({{"content", ""}, {"tool_calls", Json::array({call})}}),
                        Json::object({{"content", "Totals are in totals.xlsx."}, {"tool_calls", Json::array()}})}));
  auto s = t.setup();
  // One decision is scripted, enough for the single call in this turn.
  s.approval_route = std::make_shared<runtime::Approvals>(
      std::make_shared<runtime::testing::ScriptedAsker>(std::vector{runtime::ApprovalDecision::allow_once}));
  const auto out = t.answered("Join the customers and orders and chart the totals", s);
  EXPECT_EQ(out.answer, "Totals are in totals.xlsx.");

  std::optional<Invocation> run;
  for (const auto& inv : t.invocations()) {
    if (inv.action == "code.run") run = inv;
  }
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->output.is_object()) << print_json(run->output);
  const std::string text = *code_run_result_render("code.run", run->output);
  // The list is ordered by modification time, so either order of the two names is accepted.
  EXPECT_TRUE(text == "exit 0\nwrote totals.png, totals.xlsx" || text == "exit 0\nwrote totals.xlsx, totals.png") << text;
  ASSERT_EQ(run->produced.size(), 2U);
  // The stored workbook, read back by openpyxl outside the sandbox.
  fs::path xlsx;
  for (const auto& id : run->produced) {
    const fs::path blob = t.fx.store->root() / "objects" / id;
    // A workbook is a zip archive and starts with "PK", which a PNG does not, so the content tells
    // the two objects apart.
    if (testing::read_file(blob).starts_with("PK")) xlsx = blob;
  }
  ASSERT_FALSE(xlsx.empty());
  // openpyxl judges a path by its extension, and the stored object is named by its id, so the copy
  // is given a fitting name.
  const fs::path copy = t.fx.dir / "read-back.xlsx";
  fs::copy_file(xlsx, copy);
  auto read = qiv::testing::run_program(
      std::string(kSystemPython),
      {"-c", "import openpyxl,sys\nws = openpyxl.load_workbook(sys.argv[1])['Totals']\n"
             "print([[c.value for c in r] for r in ws.iter_rows()])",
       copy.string()});
  EXPECT_EQ(read.exit_code, 0) << read.err;
  // Ada's two orders, 10 and 5, add up to 15 and Bo has the one of 7, below the header row.
  // Reading the cells back shows that the stored bytes are a whole workbook.
  EXPECT_EQ(read.out, "[['name', 'amount'], ['Ada', 15], ['Bo', 7]]\n");
}

}  // namespace
}  // namespace qiv::exec
