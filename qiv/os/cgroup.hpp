// A cgroup of one contained run's own, so that its processes together start
// no more than so many processes and hold no more than so much memory,
// whatever identity they run as: the kernel counts none of root's processes
// against RLIMIT_NPROC, and RLIMIT_DATA binds each process alone.
//
//   auto group = RunCgroup::make("qiv-run-" + id, {.tasks = 512, .memory_bytes = 2ULL << 30});
//   env.emplace_back(kCgroupJoinVariable, cgroup_join_value(group.folders()));  // the launcher joins them
//   ... the run ...
//   group.end();  // what is left in it is killed, then it is removed
//
// Where each limit binds, on its own: in cgroup v2 below this process's own
// cgroup when that is delegated (its folder writable, the controller enabled
// for its children in cgroup.subtree_control); else in the v1 hierarchy of
// that controller (pids, memory), below this process's own cgroup there,
// where that can be written; else nowhere, and only the run's rlimits bind.
//
// The launcher moves itself into every folder before it becomes the
// sandbox (cgroup_join_from_environment), so nothing of the run starts
// outside; a run cannot leave: cgroup.procs outside its sandbox is neither
// visible nor writable to it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::os {

// Names the cgroup folders the launcher joins, one a line; the launcher
// removes it before the run sees its environment.
inline constexpr std::string_view kCgroupJoinVariable = "QIV_CONTAINED_CGROUPS";

enum class CgroupVersion { v1, v2 };

struct CgroupLimits {
  std::uint64_t tasks = 0;         // processes and threads together
  std::uint64_t memory_bytes = 0;  // memory of all the processes together (swap included)
};

// A cgroup hierarchy this process is in.
struct CgroupPlace {
  CgroupVersion version = CgroupVersion::v2;
  std::vector<std::string> controllers;  // v1: those of the hierarchy; v2: read from its folder when used
  std::filesystem::path folder;          // this process's own cgroup in it
  std::string path;                      // the same as /proc/<pid>/cgroup writes it
  friend bool operator==(const CgroupPlace&, const CgroupPlace&) = default;
};

// The hierarchies of /proc/self/cgroup that /proc/self/mountinfo shows
// mounted: v2, and v1 hierarchies of the pids or memory controller. A
// hierarchy whose own path lies outside its mount's root is left out.
std::vector<CgroupPlace> cgroup_places(std::string_view mountinfo, std::string_view self_cgroup);
// The same, read from /proc/self.
std::vector<CgroupPlace> own_cgroup_places();

class RunCgroup {
 public:
  RunCgroup() = default;  // binds nothing
  // A new cgroup named `name` below this process's own, in each hierarchy
  // where one of the limits can be set; binds nothing where none can.
  static RunCgroup make(std::string_view name, const CgroupLimits& limits);
  static RunCgroup make_in(std::span<const CgroupPlace> places, std::string_view name, const CgroupLimits& limits);

  RunCgroup(RunCgroup&& other) noexcept;
  RunCgroup& operator=(RunCgroup&& other) noexcept;
  RunCgroup(const RunCgroup&) = delete;
  RunCgroup& operator=(const RunCgroup&) = delete;
  ~RunCgroup();  // end()

  // The folders a process joins to be held by every limit that binds.
  std::vector<std::filesystem::path> folders() const;
  // Where the process count and the memory bind; none where they do not.
  std::optional<CgroupVersion> tasks_bound_by() const { return tasks_; }
  std::optional<CgroupVersion> memory_bound_by() const { return memory_; }
  // "processes: cgroup v1, memory: cgroup v2", with "rlimits only" for a
  // limit no cgroup binds.
  std::string form() const;

  // Kills every process still in it and removes its folders; binds nothing
  // after. What cannot be removed within a few seconds is logged.
  void end();

 private:
  struct Made {
    std::filesystem::path folder;
    std::string path;
  };
  std::vector<Made> made_;
  std::optional<CgroupVersion> tasks_;
  std::optional<CgroupVersion> memory_;
};

// The value of kCgroupJoinVariable for these folders.
std::string cgroup_join_value(std::span<const std::filesystem::path> folders);

// The launcher's part: when kCgroupJoinVariable is set, removes it and
// moves this process into each folder it names. The reason when one cannot
// be joined (the run must then not start).
[[nodiscard]] std::expected<void, std::string> cgroup_join_from_environment();

}  // namespace qiv::os
