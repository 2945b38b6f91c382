/*
 * Plans what a contained run may see, carries the plan between processes as JSON, and turns it
 * into a bwrap command line with a seccomp filter. The launcher parses the plan, checks that it is
 * for the expected folder and replaces itself with bwrap. The order of the mounts must survive
 * each step, since a later one covers an earlier one. The filter and the synthetic passwd and
 * group files reach bwrap as inherited descriptors, so they are made after the launcher has closed
 * those it was given.
 */
#include "qiv/os/sandbox.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <seccomp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "qiv/core/utf8.hpp"
#include "qiv/os/cgroup.hpp"
#include "qiv/os/process.hpp"

namespace qiv::os {
namespace fs = std::filesystem;

namespace {

// Compares whole components, so /a/project is not within /a/proj although the text begins the
// same; a path lies within itself. Links are not resolved here.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end();
}

fs::path canonical_or_given(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c;
}

// sandbox_plan_from_json accepts these same words, so a new kind must be added in both places. A
// value outside the enum falls back to read_only.
std::string_view kind_name(SandboxMount::Kind kind) {
  switch (kind) {
    case SandboxMount::Kind::read_write: return "read_write";
    case SandboxMount::Kind::read_only: return "read_only";
    case SandboxMount::Kind::tmpfs: return "tmpfs";
  }
  return "read_only";
}

// The /etc files Python, its packages and fontconfig read; the rest of /etc
// (the person's and the machine's settings) stays out.
constexpr std::string_view kEtcFiles[] = {
    "/etc/ld.so.cache", "/etc/ld.so.conf", "/etc/ld.so.conf.d", "/etc/alternatives", "/etc/fonts",
    "/etc/matplotlibrc", "/etc/localtime", "/etc/mime.types", "/etc/python3", "/etc/python3.11",
};

// Returns a descriptor rewound to its start, because bwrap reads from the current offset, or -1.
// The flags are 0, without close-on-exec, so that it stays open across execv.
int memfd_with(const char* name, std::string_view text) {
  const int fd = static_cast<int>(::syscall(SYS_memfd_create, name, 0U));
  if (fd < 0) return -1;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write may take only part of the text, and the loop then goes on from done. A result of 0
    // counts as failure, since retrying it could go on forever.
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

}  // namespace

// Lists mounts so that later ones lie over earlier ones: with project /p, masked folder /p/s and
// run folder /p/s/r, the plan is /p read-write, /p/s as tmpfs, then /p/s/r read-write.
std::expected<SandboxPlan, std::string> sandbox_grant_run_access(const SandboxGrant& grant) {
  std::error_code ec;
  if (!fs::is_directory(grant.project, ec)) return std::unexpected("the project folder " + grant.project.string() + " is not there");
  if (!fs::is_directory(grant.work, ec)) return std::unexpected("the run folder " + grant.work.string() + " is not there");
  const fs::path project = canonical_or_given(grant.project);
  SandboxPlan plan;
  plan.chdir = project;
  plan.mounts.push_back({SandboxMount::Kind::read_write, project});
  // A project that holds the store root or the home folder would hand the
  // program the program's own secrets and records: an empty folder stands
  // in their place, and the run's own folders below them come back after.
  for (const auto& hidden : grant.masked) {
    if (hidden.empty()) continue;
    const fs::path h = canonical_or_given(hidden);
    // Strictly inside: the home folder that is itself the project stays.
    if (h != project && fs::is_directory(h, ec) && lies_within(h, project))
      plan.mounts.push_back({SandboxMount::Kind::tmpfs, h});
  }
  plan.mounts.push_back({SandboxMount::Kind::read_write, canonical_or_given(grant.work)});
  for (const auto& read : grant.read_paths) {
    // bwrap's --ro-bind fails on a missing source, which would stop the whole run, so absent paths
    // are left out here.
    if (!fs::exists(read, ec)) continue;
    plan.mounts.push_back({SandboxMount::Kind::read_only, canonical_or_given(read)});
  }
  for (const auto name : kProtectedNames) {
    const fs::path path = project / std::string(name);
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) continue;
    if (fs::is_symlink(status)) {
      // A dangling link cannot be resolved, so canonical_or_given returns path itself and the
      // target == path test drops it. Otherwise the mount goes on the resolved target.
      const fs::path target = canonical_or_given(path);
      if (!lies_within(target, project) || target == path) continue;
      plan.mounts.push_back({SandboxMount::Kind::read_only, target});
      continue;
    }
    plan.mounts.push_back({SandboxMount::Kind::read_only, path});
  }
  return plan;
}

std::expected<Json, std::string> sandbox_plan_to_json(const SandboxPlan& plan) {
  // A Linux path need not be valid UTF-8, but JSON text must be. Such a path is refused rather
  // than altered, since a changed one would name another file.
  auto text = [](const fs::path& p) -> std::expected<std::string, std::string> {
    std::string s = p.string();
    if (!utf8::is_valid(s)) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
    return s;
  };
  Json mounts = Json::array();
  for (const auto& m : plan.mounts) {
    auto path = text(m.path);
    if (!path) return std::unexpected(path.error());
    mounts.push_back(Json::object({{"kind", kind_name(m.kind)}, {"path", *path}}));
  }
  auto chdir = text(plan.chdir);
  if (!chdir) return std::unexpected(chdir.error());
  return Json::object({{"mounts", std::move(mounts)}, {"chdir", *chdir}});
}

// Presence and type are tested before each get, so a malformed plan gives an error text. Mounts
// keep their array order, and one bad mount rejects the whole plan.
std::expected<SandboxPlan, std::string> sandbox_plan_from_json(const Json& value) {
  if (!value.is_object() || !value.contains("mounts") || !value["mounts"].is_array() || !value.contains("chdir") ||
      !value["chdir"].is_string())
    return std::unexpected(std::string("the mount plan is not an object with mounts and chdir"));
  SandboxPlan plan;
  plan.chdir = value["chdir"].get<std::string>();
  for (const auto& m : value["mounts"]) {
    if (!m.is_object() || !m.contains("kind") || !m["kind"].is_string() || !m.contains("path") ||
        !m["path"].is_string())
      return std::unexpected(std::string("a mount of the plan is not an object with kind and path"));
    const auto kind = m["kind"].get<std::string>();
    SandboxMount mount;
    if (kind == "read_write") {
      mount.kind = SandboxMount::Kind::read_write;
    } else if (kind == "read_only") {
      mount.kind = SandboxMount::Kind::read_only;
    } else if (kind == "tmpfs") {
      mount.kind = SandboxMount::Kind::tmpfs;
    } else {
      return std::unexpected("unknown mount kind " + kind);
    }
    mount.path = m["path"].get<std::string>();
    // A bind uses this path as both source and destination; a relative source would depend on the
    // launcher's current folder.
    if (!mount.path.is_absolute()) return std::unexpected("a mount path is not absolute: " + mount.path.string());
    plan.mounts.push_back(std::move(mount));
  }
  return plan;
}

// bwrap carries out file system arguments in the order given: the system's folders, the plan's
// mounts over them, the read-only remounts last. --unshare-user is named as well because
// --unshare-all only tries for a user namespace, while --disable-userns requires one.
std::vector<std::string> bwrap_arguments(const SandboxPlan& plan, int seccomp_fd, int passwd_fd, int group_fd,
                                         std::span<const std::string> command) {
  // The identity flags are given always: run as root (CI), bwrap would
  // otherwise keep uid 0 and every capability inside.
  std::vector<std::string> a = {"--unshare-all", "--unshare-user", "--uid", "65534", "--gid", "65534",
                                "--disable-userns", "--cap-drop", "ALL", "--die-with-parent", "--new-session",
                                "--ro-bind", "/usr", "/usr"};
  std::error_code ec;
  for (const char* link : {"bin", "sbin", "lib", "lib32", "lib64", "libx32"}) {
    // Where /usr/lib64 exists, /lib64 becomes a link to usr/lib64. Names that /usr lacks are left
    // out, so no link dangles.
    if (fs::exists(fs::path("/usr") / link, ec)) {
      a.insert(a.end(), {"--symlink", std::string("usr/") + link, std::string("/") + link});
    }
  }
  for (const auto etc : kEtcFiles) a.insert(a.end(), {"--ro-bind-try", std::string(etc), std::string(etc)});
  a.insert(a.end(), {"--file", std::to_string(passwd_fd), "/etc/passwd", "--file", std::to_string(group_fd),
                     "/etc/group", "--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp"});
  for (const auto& m : plan.mounts) {
    switch (m.kind) {
      case SandboxMount::Kind::read_write: a.insert(a.end(), {"--bind", m.path.string(), m.path.string()}); break;
      case SandboxMount::Kind::read_only: a.insert(a.end(), {"--ro-bind", m.path.string(), m.path.string()}); break;
      case SandboxMount::Kind::tmpfs: a.insert(a.end(), {"--tmpfs", m.path.string()}); break;
    }
  }
  // Nothing but the plan's own folders can be written: a write elsewhere
  // fails rather than landing in a scratch file system.
  a.insert(a.end(), {"--remount-ro", "/tmp", "--remount-ro", "/"});
  a.insert(a.end(), {"--chdir", plan.chdir.string(), "--add-seccomp-fd", std::to_string(seccomp_fd), "--"});
  a.insert(a.end(), command.begin(), command.end());
  return a;
}

// Builds the filter and exports it without loading it, so the launcher is not bound by it and
// bwrap can still mount. Calls are allowed unless a rule below matches.
std::expected<int, std::string> seccomp_filter_fd() {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) return std::unexpected(std::string("seccomp_init failed"));
  struct Release {
    scmp_filter_ctx c;
    ~Release() { seccomp_release(c); }
  } release{ctx};
  // System call numbers differ between architectures, so a call through another one's entry, such
  // as 32-bit on x86-64, would not match these rules; it kills the process instead.
  int rc = seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
  const auto deny = SCMP_ACT_ERRNO(EPERM);
  auto fail = [](const char* what, int code) { return std::unexpected(std::string("seccomp: ") + what + ": " + std::strerror(-code)); };
  if (rc != 0) return fail("architecture action", rc);
  const int denied[] = {
      SCMP_SYS(ptrace),         SCMP_SYS(process_vm_readv), SCMP_SYS(process_vm_writev), SCMP_SYS(keyctl),
      SCMP_SYS(add_key),        SCMP_SYS(request_key),      SCMP_SYS(bpf),               SCMP_SYS(perf_event_open),
      SCMP_SYS(userfaultfd),    SCMP_SYS(io_uring_setup),   SCMP_SYS(io_uring_enter),    SCMP_SYS(io_uring_register),
      SCMP_SYS(unshare),        SCMP_SYS(setns),            SCMP_SYS(mount),             SCMP_SYS(umount2),
      SCMP_SYS(move_mount),     SCMP_SYS(open_tree),        SCMP_SYS(fsopen),            SCMP_SYS(fsconfig),
      SCMP_SYS(fsmount),        SCMP_SYS(fspick),           SCMP_SYS(mount_setattr),     SCMP_SYS(pivot_root),
      SCMP_SYS(chroot),         SCMP_SYS(open_by_handle_at)};
  for (int call : denied) {
    if ((rc = seccomp_rule_add(ctx, deny, call, 0)) != 0) return fail("rule", rc);
  }
  if ((rc = seccomp_rule_add(ctx, deny, SCMP_SYS(socket), 1, SCMP_A0(SCMP_CMP_NE, AF_UNIX))) != 0)
    return fail("socket rule", rc);
  constexpr scmp_datum_t kNamespaceFlags[] = {CLONE_NEWNS,   CLONE_NEWCGROUP, CLONE_NEWUTS, CLONE_NEWIPC,
                                              CLONE_NEWUSER, CLONE_NEWPID,    CLONE_NEWNET, 0x00000080 /* CLONE_NEWTIME */};
  for (const scmp_datum_t flag : kNamespaceFlags) {
    // The masked comparison looks at one flag and ignores the other bits, and each flag has its
    // own rule, so a single one is enough for EPERM. A plain fork passes: its signal SIGCHLD is
    // 17, or 0x11, which does not contain 0x80.
    if ((rc = seccomp_rule_add(ctx, deny, SCMP_SYS(clone), 1, SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag))) != 0)
      return fail("clone rule", rc);
  }
  // clone3 passes its flags in memory, out of the filter's sight: ENOSYS
  // makes the C library fall back to clone, which the rules above see.
  if ((rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0)) != 0) return fail("clone3 rule", rc);
  // The kernel takes the ioctl request as 32 bits while the filter sees 64, so the mask drops the
  // upper half before the comparison.
  if ((rc = seccomp_rule_add(ctx, deny, SCMP_SYS(ioctl), 1, SCMP_A1(SCMP_CMP_MASKED_EQ, 0xFFFFFFFFUL, TIOCSTI))) != 0)
    return fail("ioctl rule", rc);
  const int fd = static_cast<int>(::syscall(SYS_memfd_create, "qiv-seccomp", 0U));
  if (fd < 0) return std::unexpected(std::string("memfd_create: ") + std::strerror(errno));
  if ((rc = seccomp_export_bpf(ctx, fd)) != 0) {
    ::close(fd);
    return fail("export", rc);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// Inherited descriptors are closed before the memfds are made, as those must stay open for bwrap.
// On success execv replaces this process, so any return is a failure.
int contained_run_launch(std::span<const std::string> args) {
  // Whatever went wrong, the run sees this one line and exit code 125.
  auto refuse = [](const std::string& why) {
    std::fprintf(stderr, "QIV could not start the contained run: %s\n", why.c_str());
    return 125;
  };
  if (args.size() < 3 || args[1] != "--" || args[0].empty())
    return refuse("expected: <folder> -- <program> [args]");
  ::syscall(SYS_close_range, 3U, ~0U, 0U);
  const char* plan_file = std::getenv(std::string(kSandboxPlanVariable).c_str());
  if (plan_file == nullptr) return refuse("no mount plan: " + std::string(kSandboxPlanVariable) + " is not set");
  // Copied, because the pointer from getenv may not be used once unsetenv has removed the
  // variable.
  const std::string plan_path = plan_file;
  ::unsetenv(std::string(kSandboxPlanVariable).c_str());
  // Before anything of the run can start, so that all of it is held there.
  if (auto joined = cgroup_join_from_environment(); !joined) return refuse(joined.error());
  std::stringstream text;
  {
    // Closed before bwrap starts: the program gets descriptors 0 to 2 only.
    std::ifstream in(plan_path, std::ios::binary);
    text << in.rdbuf();
    if (!in) return refuse("the mount plan " + plan_path + " cannot be read");
  }
  auto json = parse_json(text.str());
  if (!json) return refuse("the mount plan is not JSON: " + json.error().message);
  auto plan = sandbox_plan_from_json(*json);
  if (!plan) return refuse(plan.error());
  // Paths compare as written, component by component, so the folder must be spelled as in the
  // plan: /a/p/ does not equal /a/p.
  if (plan->chdir != fs::path(args[0])) return refuse("the mount plan is for " + plan->chdir.string());
  auto filter = seccomp_filter_fd();
  if (!filter) return refuse(filter.error());
  const int passwd = memfd_with("passwd", "nobody:x:65534:65534:nobody:/tmp:/usr/sbin/nologin\n");
  const int group = memfd_with("group", "nogroup:x:65534:\n");
  if (passwd < 0 || group < 0) return refuse(std::string("memfd_create: ") + std::strerror(errno));
  // Drops the folder and the "--": {/p, --, python3, a.py} leaves {python3, a.py}.
  const auto bwrap_args = bwrap_arguments(*plan, *filter, passwd, group, args.subspan(2));
  std::vector<std::string> texts{std::string(kBwrapProgram)};
  texts.insert(texts.end(), bwrap_args.begin(), bwrap_args.end());
  // argv points into the strings of texts, so texts must not change before execv.
  std::vector<char*> argv;
  for (auto& t : texts) argv.push_back(t.data());
  argv.push_back(nullptr);
  ::execv(texts[0].c_str(), argv.data());
  return refuse("cannot start " + std::string(kBwrapProgram) + ": " + std::strerror(errno));
}

std::expected<void, std::string> sandbox_probe() {
  Command command{.program = std::string(kBwrapProgram),
                  .args = {"--unshare-all", "--unshare-user", "--uid", "65534", "--gid", "65534", "--disable-userns",
                           "--cap-drop", "ALL", "--die-with-parent", "--new-session", "--ro-bind", "/usr", "/usr",
                           "--symlink", "usr/lib", "/lib", "--symlink", "usr/lib64", "/lib64", "--symlink", "usr/bin",
                           "/bin", "--proc", "/proc", "--dev", "/dev", "--", "/usr/bin/true"},
                  .stdout_mode = Stdio::null};
  std::string err;
  auto status = run(
      command, [&](OutputStream, std::string_view line) { err.append(line).append("\n"); }, std::stop_token{},
      std::chrono::steady_clock::now() + std::chrono::seconds(20));
  // No status means that run itself failed; a status without success means the started command
  // did, and its collected lines give the reason.
  if (!status) return std::unexpected(status.error().full_text());
  if (!status->success()) {
    while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
    return std::unexpected(err.empty() ? std::string("bwrap failed") : err);
  }
  return {};
}

}  // namespace qiv::os
