#include "qiv/exec/entry.hpp"

#include <atomic>
#include <system_error>

#include "qiv/core/log.hpp"
#include "qiv/os/sandbox.hpp"

namespace qiv::exec {

namespace {
std::atomic<bool> hook_ran{false};
}  // namespace

std::optional<int> entry(std::span<const std::string> args) {
  if (!args.empty() && args.front() == kContainedRunFlag) return os::contained_run_launch(args.subspan(1));
  hook_ran.store(true);
  return std::nullopt;
}

std::optional<std::filesystem::path> run_code_entry_check() {
  if (!hook_ran.load()) {
    // The target names the Linux sandbox where the Windows build names its
    // AppContainer one; the entry is this module's own.
    log::info("qiv_exec::sandbox::linux", "Run code is not offered: the program did not call qiv::exec::entry()");
    return std::nullopt;
  }
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return self;
}

}  // namespace qiv::exec
