// The contained-run sandbox: a program that sees only the project, the run's
// own folders and the system's read-only files, with no network, no
// capabilities and no way out of its namespaces.
//
// The mount plan is decided in the program (sandbox_grant_run_access) and
// written as JSON into the run's work folder; the launcher (this program
// started again with "--qiv-contained-run") reads it from the file that
// QIV_CONTAINED_PLAN names, strips that variable, closes every descriptor
// above 2, joins the run's cgroup (os::RunCgroup), builds the seccomp filter
// into a memfd and becomes bwrap:
//
//   auto plan = QIV_TRY(sandbox_grant_run_access(grant));     // in the program
//   QIV_TRY(sandbox_plan_write(plan, work / "plan.json"));
//   ... start: launcher --qiv-contained-run <project> -- <program> [args]
//   int code = contained_run_launch(args);                    // in the launcher; returns only on failure
//
// Each guarantee and its mechanism: the pid namespace is the job (its first
// process dies with bwrap, and everything in it with that process); the
// identity is 65534 inside a new user namespace, which also holds as root;
// every capability is dropped; sockets other than AF_UNIX, namespace
// changes, mounts, tracing and kernel keyrings fail with EPERM.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qiv/core/json.hpp"

namespace qiv::os {

inline constexpr std::string_view kSandboxPlanVariable = "QIV_CONTAINED_PLAN";
inline constexpr std::string_view kBwrapProgram = "/usr/bin/bwrap";

// The names a run may neither change nor create in a project, in this order.
inline constexpr std::string_view kProtectedNames[] = {".git",    ".qiv",   ".agents", ".claude", ".codex",
                                                       ".vscode", ".idea",  ".envrc",  ".github"};

struct SandboxMount {
  enum class Kind { read_write, read_only, tmpfs };
  Kind kind = Kind::read_only;
  std::filesystem::path path;  // the same path inside and outside
  friend bool operator==(const SandboxMount&, const SandboxMount&) = default;
};

// What the contained program sees beyond the system's own read-only files,
// in mount order (a later mount covers an earlier one), and its folder.
struct SandboxPlan {
  std::vector<SandboxMount> mounts;
  std::filesystem::path chdir;
  friend bool operator==(const SandboxPlan&, const SandboxPlan&) = default;
};

struct SandboxGrant {
  std::filesystem::path project;  // canonical
  std::filesystem::path work;     // the run's own folder
  std::vector<std::filesystem::path> read_paths;
  // Folders hidden (an empty folder in their place) when they lie inside
  // the project: the store root and the person's home folder.
  std::vector<std::filesystem::path> masked;
};

// The plan: the project read-write; the store root and the home folder
// masked where they lie inside it; the work folder read-write; each
// existing read path read-only; each existing protected name of the
// project read-only (a link only when its target lies inside the
// project). Fails when the project or the work folder does not exist.
[[nodiscard]] std::expected<SandboxPlan, std::string> sandbox_grant_run_access(const SandboxGrant& grant);

[[nodiscard]] std::expected<Json, std::string> sandbox_plan_to_json(const SandboxPlan& plan);
[[nodiscard]] std::expected<SandboxPlan, std::string> sandbox_plan_from_json(const Json& value);

// The bwrap arguments (without the program name) that run `command` under
// `plan`; the seccomp filter and the synthetic passwd and group files are
// read from the given descriptors.
std::vector<std::string> bwrap_arguments(const SandboxPlan& plan, int seccomp_fd, int passwd_fd, int group_fd,
                                         std::span<const std::string> command);

// A memfd holding the seccomp filter (positioned at its start), or the
// reason it could not be built.
[[nodiscard]] std::expected<int, std::string> seccomp_filter_fd();

// The launcher: `args` is everything after "--qiv-contained-run"
// (<folder> -- <program> [args]). Execs bwrap and returns only on failure,
// with 125 after "QIV could not start the contained run: <why>" on
// standard error.
int contained_run_launch(std::span<const std::string> args);

// Whether a sandbox can be made on this machine: bwrap runs `true` with the
// launcher's identity, namespace and capability flags. The reason when not.
[[nodiscard]] std::expected<void, std::string> sandbox_probe();

}  // namespace qiv::os
