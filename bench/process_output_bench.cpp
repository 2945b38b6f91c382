// Output capture of project processes against a bare read loop: 50 MiB that
// a child writes, once read by a plain 8,192-byte loop and thrown away, once
// captured by the process registry (the ring, the pending buffers, the
// address scan while none is known, an event per read into the channel,
// which keeps the newest for listeners that come). Prints both
// throughputs and fails when capture keeps less than half the bare speed.
//
//   build/dev/bench/qiv_bench_process_output
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <thread>

#include "qiv/os/process.hpp"
#include "qiv/os/process_group.hpp"
#include "qiv/proc/registry.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "bench/verdict.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBytes = 50 * 1024 * 1024;
const std::string kWriter = "head -c " + std::to_string(kBytes) + " /dev/zero | tr '\\0' 'x'";

double bare_seconds() {
  qiv::os::Command command{.program = "/bin/sh", .args = {"-c", kWriter}, .stderr_mode = qiv::os::Stdio::null,
                           .die_with_parent = false};
  const auto began = Clock::now();
  auto spawned = qiv::os::spawn_piped(command, "/bin/sh");
  if (!spawned) return -1;
  qiv::os::ProcessGroup group = qiv::os::ProcessGroup::attach(spawned->pid);
  std::array<char, qiv::proc::kReadBytes> buffer{};
  std::size_t total = 0;
  while (true) {
    const ssize_t n = ::read(spawned->out, buffer.data(), buffer.size());
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::close(spawned->out);
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  return total == kBytes ? seconds : -1;
}

double captured_seconds() {
  qiv::testing::TempDir dir;
  auto registry = qiv::proc::ProcessRegistry::open({.folder = dir.path() / "processes",
                                                    .shell = std::make_shared<qiv::proc::ShellEnvironment>(
                                                        "/bin/sh", [](const std::filesystem::path&, auto) {
                                                          return std::optional(qiv::proc::own_environment());
                                                        })});
  // The environment is captured before the clock starts.
  (void)registry->shell().environment({});
  const auto began = Clock::now();
  auto started = registry->start(dir.path(), "", kWriter, std::nullopt, std::nullopt, {});
  if (!started) return -1;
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
  const double bare = bare_seconds();
  const double captured = captured_seconds();
  if (bare <= 0 || captured <= 0) {
    std::printf("a run failed\n");
    return 1;
  }
  const double mib = static_cast<double>(kBytes) / (1024.0 * 1024.0);
  std::printf("bare read loop: %.1f MiB/s\ncapture:        %.1f MiB/s\n", mib / bare, mib / captured);
  char now[32];
  std::snprintf(now, sizeof now, "%.2fx", bare / captured);
  return qiv::bench::print_verdict("a process's output captured / a bare read loop", now, ">= 0.5x",
                                   bare / captured >= 0.5)
             ? 0
             : 1;
}
