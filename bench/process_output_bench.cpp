// Output capture of project processes against a bare read loop: 50 MiB that
// a child writes, once read by a plain 8,192-byte loop and thrown away, once
// captured by the process registry (the ring, the pending buffers, the
// address scan while none is known, an event per read into the channel,
// which keeps the newest for listeners that come). The child is `cat` of a
// file in memory (tmpfs), faster than either reader, so that what is timed is
// the reading and not the writer. Each side's clock runs from the moment its
// child runs to the moment it holds all of the output and knows the child
// ended: starting a child (a fork or two and an exec, which a loaded machine
// stretches to many milliseconds, and the registry's keeper besides) is no
// part of reading its output. Each side reads the 50 MiB several times in a
// round, in pairs of one read of each whose order takes turns: a read takes
// some 50 ms, so a round of one would be as long as the moments a loaded
// machine leaves a reader off the CPU, and the least round would read the
// machine rather than the capture; reads of one side in a row would each
// meet a different moment of the load. Prints the ratio's median,
// least and greatest, and fails when capture keeps less than half the bare
// speed in any round.
//
//   build/release/bench/qiv_bench_process_output
#include <fcntl.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/interleaved.hpp"
#include "bench/verdict.hpp"
#include "qiv/os/process.hpp"
#include "qiv/os/process_group.hpp"
#include "qiv/proc/registry.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBytes = 50 * 1024 * 1024;
constexpr int kRounds = 9;
constexpr int kReadsPerRound = 5;
constexpr double kGoal = 0.5;

// The 50 MiB the child writes, in a file in memory, gone with the object.
class Source {
 public:
  Source() {
    std::string pattern = "/dev/shm/qiv-bench-output-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return;
    const std::string chunk(1 << 20, 'x');
    std::size_t written = 0;
    while (written < kBytes) {
      const ssize_t n = ::write(fd, chunk.data(), std::min(chunk.size(), kBytes - written));
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    ::close(fd);
    path_ = pattern;
    if (written != kBytes) path_.clear();
  }
  ~Source() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  bool ok() const { return !path_.empty(); }
  std::string writer() const { return "exec cat '" + path_ + "'"; }

 private:
  std::string path_;
};

double bare_seconds(const std::string& writer) {
  qiv::os::Command command{.program = "/bin/sh", .args = {"-c", writer}, .stderr_mode = qiv::os::Stdio::null,
                           .die_with_parent = false};
  auto spawned = qiv::os::spawn_piped(command, "/bin/sh");
  if (!spawned) return -1;
  qiv::os::ProcessGroup group = qiv::os::ProcessGroup::attach(spawned->pid);
  const auto began = Clock::now();
  std::array<char, qiv::proc::kReadBytes> buffer{};
  std::size_t total = 0;
  while (true) {
    const ssize_t n = ::read(spawned->out, buffer.data(), buffer.size());
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::close(spawned->out);
  // The end of the output is not the end of the child: the clock stops once
  // it has exited, as capture's does at the exit report. The zombie is left
  // for the group to reap.
  siginfo_t exited{};
  if (::waitid(P_PID, static_cast<id_t>(spawned->pid), &exited, WEXITED | WNOWAIT) != 0) return -1;
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  return total == kBytes ? seconds : -1;
}

double captured_seconds(const std::string& writer) {
  qiv::testing::TempDir dir;
  auto registry = qiv::proc::ProcessRegistry::open({.folder = dir.path() / "processes",
                                                    .shell = std::make_shared<qiv::proc::ShellEnvironment>(
                                                        "/bin/sh", [](const std::filesystem::path&, auto) {
                                                          return std::optional(qiv::proc::own_environment());
                                                        })});
  // The environment is captured before, and the clock starts once the
  // process runs, as the bare loop's does.
  (void)registry->shell().environment({});
  auto started = registry->start(dir.path(), "", writer, std::nullopt, std::nullopt, {});
  if (!started) return -1;
  const auto began = Clock::now();
  const auto entry = registry->find(started->info.id);
  while (true) {
    const auto seen = entry->wake().generation();
    if (!entry->is_live()) break;
    entry->wake().wait_past(seen, Clock::now() + std::chrono::seconds(60), {});
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  const auto kept = registry->output_of(started->info.id, dir.path());
  if (!kept || kept->size() != qiv::proc::kOutputRingBytes) return -1;
  return seconds;
}

}  // namespace

int main() {
  const Source source;
  if (!source.ok()) {
    std::printf("the source file could not be written in /dev/shm\n");
    return 1;
  }
  const std::string writer = source.writer();
  // Capture on top: the ratio is the bare loop's time over capture's, the
  // share of the bare speed that capture keeps.
  const auto cost = qiv::bench::interleaved_seconds([&] { return bare_seconds(writer); },
                                                    [&] { return captured_seconds(writer); }, kRounds, kReadsPerRound);
  if (!cost) {
    std::printf("a run failed\n");
    return 1;
  }
  const double mib = static_cast<double>(kBytes) / (1024.0 * 1024.0);
  const double read_mib = mib * kReadsPerRound;
  std::printf(
      "bare read loop: %.1f MiB/s\ncapture:        %.1f MiB/s (median of %d rounds of %d reads each, in "
      "pairs whose order alternates)\n",
      read_mib / cost->top_seconds, read_mib / cost->bottom_seconds, kRounds, kReadsPerRound);
  char now[64];
  std::snprintf(now, sizeof now, "%.2fx (min %.2fx, max %.2fx)", cost->ratio, cost->low, cost->high);
  char goal[64];
  std::snprintf(goal, sizeof goal, ">= %.1fx, the least round", kGoal);
  return qiv::bench::print_verdict("a process's output captured / a bare read loop", now, goal, cost->low >= kGoal)
             ? 0
             : 1;
}
