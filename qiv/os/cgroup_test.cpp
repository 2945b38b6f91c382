/*
 * Checks cgroup.hpp from three sides. Fixed mount tables and cgroup lists go through
 * cgroup_places, which needs nothing of the machine. Then a real cgroup is made, its folders are
 * handed through the environment to a forking Python program, and the limit, the kill and the
 * removal are checked in that order, because the group's end also takes away the files that show
 * the limit. The last test plays a launcher whose folder does not exist, and looks at both the
 * error and the environment left behind.
 */
#include "qiv/os/cgroup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "qiv/os/process_tree.hpp"
#include "qiv/testing/subprocess.hpp"

namespace qiv::os {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(CgroupPlaces, EachHierarchyIsFoundBelowItsMount) {
  // A machine with v1 controllers and an empty v2 mount beside them.
  constexpr std::string_view hybrid_mounts =
      "30 25 0:26 / /sys/fs/cgroup ro,nosuid - tmpfs tmpfs ro,mode=755\n"
      "31 30 0:27 / /sys/fs/cgroup/unified rw,relatime shared:9 - cgroup2 cgroup2 rw\n"
      "33 30 0:29 / /sys/fs/cgroup/memory rw,relatime shared:11 - cgroup cgroup rw,memory\n"
      "34 30 0:30 / /sys/fs/cgroup/pids rw,relatime - cgroup cgroup rw,pids\n"
      "35 30 0:31 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
      "36 30 0:32 / /sys/fs/cgroup/systemd rw - cgroup cgroup rw,xattr,name=systemd\n";
  // The wanted places follow the order of these lines (pids, memory, then v2), not the order of
  // the mounts; the cpu and systemd lines yield no place.
  constexpr std::string_view hybrid_self =
      "9:name=systemd:/\n8:pids:/\n5:cpu,cpuacct:/a\n4:memory:/process_api/8e\n0::/\n";
  // Only v2, its folder below a mount whose root is the person's slice, and
  // a mount point with a space in it.
  constexpr std::string_view v2_mounts =
      "40 1 0:40 /user.slice /sys/fs/my\\040cgroup rw - cgroup2 cgroup2 rw,nsdelegate\n";
  // Minus the mount's root /user.slice this leaves app.scope, which is looked for below the mount
  // point, whose \040 stands for a space.
  constexpr std::string_view v2_self = "0::/user.slice/app.scope\n";
  const struct {
    const char* name;
    std::string_view mounts, self;
    std::vector<CgroupPlace> want;
  } cases[] = {
      {"hybrid",
       hybrid_mounts,
       hybrid_self,
       {{CgroupVersion::v1, {"pids"}, "/sys/fs/cgroup/pids", "/"},
        {CgroupVersion::v1, {"memory"}, "/sys/fs/cgroup/memory/process_api/8e", "/process_api/8e"},
        {CgroupVersion::v2, {}, "/sys/fs/cgroup/unified", "/"}}},
      {"v2 below a mount's own root", v2_mounts, v2_self,
       {{CgroupVersion::v2, {}, "/sys/fs/my cgroup/app.scope", "/user.slice/app.scope"}}},
      {"a path outside the mount's root", v2_mounts, "0::/system.slice/x.service\n", {}},
      {"a path that climbs out of its namespace", hybrid_mounts, "0::/../../init.scope\n", {}},
      {"a hierarchy that is not mounted", "", hybrid_self, {}},
      {"pids and memory mounted together",
       "50 1 0:50 / /cg rw - cgroup cgroup rw,pids,memory\n",
       "3:memory,pids:/x\n",
       {{CgroupVersion::v1, {"memory", "pids"}, "/cg/x", "/x"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(cgroup_places(c.mounts, c.self), c.want) << c.name;
}

// A file that cannot be opened gives an empty text, so the caller's comparison fails instead of
// throwing.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A program that joins the cgroup as the launcher does, starts processes
// that wait until they are killed until the count refuses one, and leaves
// them running.
constexpr std::string_view kForker = R"py(
import os, signal
for folder in os.environ["QIV_CONTAINED_CGROUPS"].split("\n"):
    with open(os.path.join(folder, "cgroup.procs"), "w") as f:
        f.write("0")
started = []
refused = None
for i in range(40):
    try:
        pid = os.fork()
    except OSError as e:
        refused = e.errno
        break
    if pid == 0:
        # The output pipes are let go, so that the reader sees their end.
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        os.dup2(null, 2)
        signal.pause()
        os._exit(0)
    started.append(pid)
print(refused, " ".join(map(str, started)))
)py";

TEST(RunCgroup, ItHoldsTheCountOfWhatJoinedAndItsEndLeavesNothing) {
  // The process id in the name keeps two test runs on one machine apart.
  auto group = RunCgroup::make("qiv-test-" + std::to_string(::getpid()), {.tasks = 8, .memory_bytes = 256 << 20});
  std::cout << "[ limits   ] " << group.form() << "\n";
  if (!group.tasks_bound_by()) GTEST_SKIP() << "this machine gives no cgroup for a run's processes: " << group.form();
  const auto folders = group.folders();
  bool pids_max = false;
  // The two limits may bind in different hierarchies, so a folder without pids.max is no failure
  // by itself, but one folder must have it.
  for (const auto& f : folders) {
    if (fs::exists(f / "pids.max")) {
      EXPECT_EQ(read_text(f / "pids.max"), "8\n");
      pids_max = true;
    }
  }
  EXPECT_TRUE(pids_max) << "no folder of the group holds the process count";

  testing::RunOptions options;
  options.env = {{std::string(kCgroupJoinVariable), cgroup_join_value(folders)}};
  options.timeout = 30s;
  const auto got = testing::run_program("/usr/bin/python3", {"-c", std::string(kForker)}, options);
  ASSERT_EQ(got.exit_code, 0) << got.err;
  std::istringstream words(got.out);
  std::string refused;
  words >> refused;
  std::vector<pid_t> left;
  // Reading a number fails at the end of the output, which ends the loop.
  for (pid_t pid = 0; words >> pid;) left.push_back(pid);
  // fork answers EAGAIN once pids.max is reached; "None" here would mean that 40 forks went
  // through.
  EXPECT_EQ(refused, std::to_string(EAGAIN)) << got.out;
  EXPECT_EQ(left.size(), 7u) << "the program itself and 7 more make 8";

  group.end();
  for (const auto& f : folders) EXPECT_FALSE(fs::exists(f)) << f;
  for (const pid_t pid : left) {
    // A killed process may stay as a zombie until its parent reaps it; that counts as gone.
    const auto stat = process_stat(pid);
    EXPECT_TRUE(!stat || stat->zombie()) << "process " << pid << " still runs";
  }
  EXPECT_EQ(group.form(), "processes: rlimits only, memory: rlimits only");
}

TEST(RunCgroup, ALauncherThatCannotJoinItsCgroupSaysSoAndTheRunSeesNoVariable) {
  ::setenv(std::string(kCgroupJoinVariable).c_str(), "/nonexistent-qiv-cgroup", 1);
  const auto joined = cgroup_join_from_environment();
  // Looked at before the ASSERT, so it is checked however the join went: the variable must go even
  // when joining fails.
  EXPECT_EQ(std::getenv(std::string(kCgroupJoinVariable).c_str()), nullptr);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), "cannot join the run's cgroup: /nonexistent-qiv-cgroup/cgroup.procs: No such file or directory");
  EXPECT_TRUE(cgroup_join_from_environment()) << "without the variable there is nothing to join";
}

}  // namespace
}  // namespace qiv::os
