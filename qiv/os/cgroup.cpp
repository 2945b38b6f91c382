/*
 * Holds a run to its task and memory limits with Linux cgroups of either version, and takes those
 * cgroups down again. own_cgroup_places finds where this process sits in the mounted hierarchies,
 * and RunCgroup::make_in creates a child folder there and writes the limits. A controller that
 * cannot be used stays unbound, which is logged or shown by form() and is not an error.
 * cgroup_join_value writes the folders in the form that cgroup_join_from_environment reads, and
 * the process calling the latter puts itself into each. Ending the group, which destruction and
 * move assignment also do, ends the processes still inside and removes the folders.
 */
#include "qiv/os/cgroup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "qiv/core/log.hpp"
#include "qiv/os/process_tree.hpp"

namespace qiv::os {
namespace fs = std::filesystem;

namespace {

// The kernel's own controller names, compared as they stand with the text of /proc and
// cgroup.subtree_control.
constexpr std::string_view kTasksController = "pids";
constexpr std::string_view kMemoryController = "memory";
// How long ending a run's cgroup waits for its last processes to be gone
// before the folder is left behind (and logged).
constexpr auto kEndLimit = std::chrono::seconds(5);
// With the limit above this allows about 250 attempts (5000 ms / 20 ms) before a busy folder is
// given up.
constexpr auto kEndPause = std::chrono::milliseconds(20);

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and a text ending in the separator gives a
// last empty piece that callers must pass over. The pieces are views, so `text` has to outlive
// them.
std::vector<std::string_view> split(std::string_view text, char by) {
  std::vector<std::string_view> out;
  while (true) {
    const auto at = text.find(by);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

// mountinfo writes a space, a tab, a line feed and a backslash of a path as
// three octal digits after a backslash.
std::string unescape_mount_path(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const auto digits = text.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        // For a space, written \040, this is 0 * 64 + 4 * 8 + 0 = 32. A backslash without three
        // octal digits after it is copied as it is.
        out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

struct Mount {
  CgroupVersion version;
  std::set<std::string, std::less<>> options;  // a v1 mount's controllers are among its super options
  // The part of the hierarchy that the mount shows, "/" for the whole of it; below_root takes it
  // off a process's path.
  std::string root;
  fs::path point;
};

std::vector<Mount> cgroup_mounts(std::string_view mountinfo) {
  std::vector<Mount> mounts;
  for (const auto line : split(mountinfo, '\n')) {
    // id parent major:minor root point options [optional fields] - type source super-options
    const auto fields = split(line, ' ');
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    // The number of optional fields varies, so the type is found by the lone dash and not by
    // position. Four fields from the dash on are needed, as the super options are the third after
    // it.
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
    const std::string_view type = *(dash + 1);
    if (type != "cgroup" && type != "cgroup2") continue;
    Mount m{type == "cgroup2" ? CgroupVersion::v2 : CgroupVersion::v1, {}, unescape_mount_path(fields[3]),
            unescape_mount_path(fields[4])};
    for (const auto option : split(*(dash + 3), ',')) m.options.emplace(option);
    mounts.push_back(std::move(m));
  }
  return mounts;
}

// Where `path` (as /proc/self/cgroup writes it) lies below a mount of
// `root`; none when it lies outside it or climbs out of it.
std::optional<fs::path> below_root(const fs::path& point, std::string_view root, std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  for (const auto part : split(path, '/')) {
    if (part == "..") return std::nullopt;
  }
  std::string_view rest = path;
  if (root != "/") {
    // The root must end at a path boundary. With root "/a/b", the path "/a/b/run" lies at
    // point/run and "/a/b" at the point itself, but "/a/bc" is outside because a "c" follows the
    // root.
    if (!rest.starts_with(root) || (rest.size() > root.size() && rest[root.size()] != '/')) return std::nullopt;
    rest.remove_prefix(root.size());
  }
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return rest.empty() ? point : point / std::string(rest);
}

// Reads to the end of the stream, as files in /proc report no useful size. A file that cannot be
// read gives an empty text, which callers treat as having no entries.
std::string read_small(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes a control file of cgroupfs, which exists already: never created.
std::expected<void, std::string> write_control(const fs::path& path, std::string_view value) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(path.string() + ": " + std::strerror(errno));
  ssize_t n;
  do {
    n = ::write(fd, value.data(), value.size());
  } while (n < 0 && errno == EINTR);
  // Kept before close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  // A value written in part is a failure too, since the kernel takes each write to a control file
  // as one whole value.
  if (n != static_cast<ssize_t>(value.size())) {
    return std::unexpected(path.string() + ": " + (n < 0 ? std::strerror(error) : "written in part"));
  }
  return {};
}

// In v2 a child cgroup has a controller's limit files only when the parent lists that controller
// here. Whole words are compared, and an unreadable file means not enabled.
bool enabled_for_children(const fs::path& folder, std::string_view controller) {
  std::istringstream words(read_small(folder / "cgroup.subtree_control"));
  std::string word;
  while (words >> word) {
    if (word == controller) return true;
  }
  return false;
}

// The limit files of a controller and their values, in the order they are
// written (v1 takes the memory limit before the one with swap, which may
// not be lower). Optional files are set where the kernel has them.
struct Setting {
  std::string_view file;
  std::string value;
  bool optional = false;
};

std::vector<Setting> settings_of(CgroupVersion version, std::string_view controller, const CgroupLimits& limits) {
  if (controller == kTasksController) return {{"pids.max", std::to_string(limits.tasks)}};
  const std::string bytes = std::to_string(limits.memory_bytes);
  // Swap is set to 0 in v2, where it is counted apart from memory. In v1 the second file limits
  // memory and swap together, so giving it the same number leaves no room for swap beyond the
  // memory limit.
  if (version == CgroupVersion::v2) return {{"memory.max", bytes}, {"memory.swap.max", "0", true}};
  return {{"memory.limit_in_bytes", bytes}, {"memory.memsw.limit_in_bytes", bytes, true}};
}

// Stops at the first setting that fails; values written before it stay in place, but the caller
// leaves the controller unbound.
bool apply(const fs::path& folder, CgroupVersion version, std::string_view controller, const CgroupLimits& limits) {
  for (const auto& s : settings_of(version, controller, limits)) {
    std::error_code ec;
    if (s.optional && !fs::exists(folder / s.file, ec)) continue;
    if (auto done = write_control(folder / s.file, s.value); !done) {
      log::warn("qiv_os::cgroup", "a run's limit cannot be set: " + done.error());
      return false;
    }
  }
  return true;
}

// The processes /proc shows in the cgroup of `path`.
bool in_cgroup(pid_t pid, std::string_view path) {
  const std::string text = read_small("/proc/" + std::to_string(pid) + "/cgroup");
  for (const auto line : split(text, '\n')) {
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    // The whole path must match, so a process in a child cgroup does not count. One that has
    // already exited reads as empty and does not count either.
    if (second != std::string_view::npos && line.substr(second + 1) == path) return true;
  }
  return false;
}

std::set<pid_t> members(const fs::path& folder) {
  std::set<pid_t> out;
  std::istringstream in(read_small(folder / "cgroup.procs"));
  pid_t pid = 0;
  while (in >> pid) out.insert(pid);
  return out;
}

}  // namespace

std::vector<CgroupPlace> cgroup_places(std::string_view mountinfo, std::string_view self_cgroup) {
  const auto mounts = cgroup_mounts(mountinfo);
  std::vector<CgroupPlace> places;
  for (const auto line : split(self_cgroup, '\n')) {
    // hierarchy-id:controllers:path
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view list = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    // "0::/a" is the v2 line, with id 0 and no controllers; "4:memory:/a" is a v1 line.
    const CgroupVersion version = id == "0" && list.empty() ? CgroupVersion::v2 : CgroupVersion::v1;
    std::vector<std::string> controllers;
    if (version == CgroupVersion::v1) {
      for (const auto c : split(list, ',')) {
        if (c == kTasksController || c == kMemoryController) controllers.emplace_back(c);
      }
      // A v1 hierarchy without either controller, such as a named one, is of no use for the
      // limits.
      if (controllers.empty()) continue;
    }
    for (const auto& m : mounts) {
      if (m.version != version) continue;
      // Of the v1 mounts, the right one carries all the controllers kept from this line among its
      // super options.
      if (version == CgroupVersion::v1 &&
          !std::all_of(controllers.begin(), controllers.end(), [&](const auto& c) { return m.options.contains(c); }))
        continue;
      if (auto folder = below_root(m.point, m.root, path)) {
        places.push_back({version, std::move(controllers), std::move(*folder), std::string(path)});
        // One place per line is enough, and the controllers have just been moved from, so the
        // search must stop here.
        break;
      }
    }
  }
  return places;
}

std::vector<CgroupPlace> own_cgroup_places() {
  return cgroup_places(read_small("/proc/self/mountinfo"), read_small("/proc/self/cgroup"));
}

RunCgroup RunCgroup::make(std::string_view name, const CgroupLimits& limits) {
  const auto places = own_cgroup_places();
  return make_in(places, name, limits);
}

RunCgroup RunCgroup::make_in(std::span<const CgroupPlace> places, std::string_view name, const CgroupLimits& limits) {
  RunCgroup group;
  // Maps a controller to the member that records which version limits it; empty means still
  // unbound.
  auto bound = [&](std::string_view controller) -> std::optional<CgroupVersion>& {
    return controller == kTasksController ? group.tasks_ : group.memory_;
  };
  // v2 first, then the v1 hierarchy of what is still unbound.
  for (const CgroupVersion version : {CgroupVersion::v2, CgroupVersion::v1}) {
    for (const auto& place : places) {
      if (place.version != version) continue;
      std::vector<std::string_view> wanted;
      for (const std::string_view c : {kTasksController, kMemoryController}) {
        // Skips what an earlier place already limits, so each controller is bound once. On a mixed
        // system tasks may end up in v2 and memory in v1, with a folder for each.
        if (bound(c)) continue;
        const bool offered = version == CgroupVersion::v2
                                 ? enabled_for_children(place.folder, c)
                                 : std::find(place.controllers.begin(), place.controllers.end(), c) !=
                                       place.controllers.end();
        if (offered) wanted.push_back(c);
      }
      if (wanted.empty()) continue;
      const fs::path folder = place.folder / std::string(name);
      // An existing folder of the same name fails here as well, so a run does not take over a
      // cgroup it did not make.
      if (::mkdir(folder.c_str(), 0755) != 0) {
        log::debug("qiv_os::cgroup", "no cgroup for a run in " + place.folder.string() + ": " + std::strerror(errno));
        continue;
      }
      bool any = false;
      for (const auto c : wanted) {
        if (apply(folder, version, c, limits)) {
          bound(c) = version;
          any = true;
        }
      }
      // The folder is kept if at least one limit took hold; otherwise it is removed at once, while
      // no process can have been put in it by this group.
      if (any) {
        // The path is written as /proc shows it, because end() compares it with that text. Below
        // "/" a run "r1" becomes "/r1" and not "//r1"; below "/a" it becomes "/a/r1".
        group.made_.push_back({folder, (place.path == "/" ? "" : place.path) + "/" + std::string(name)});
      } else {
        ::rmdir(folder.c_str());
      }
    }
  }
  return group;
}

// The source is left with no folders, so its destructor ends nothing.
RunCgroup::RunCgroup(RunCgroup&& other) noexcept
    : made_(std::exchange(other.made_, {})),
      tasks_(std::exchange(other.tasks_, std::nullopt)),
      memory_(std::exchange(other.memory_, std::nullopt)) {}

RunCgroup& RunCgroup::operator=(RunCgroup&& other) noexcept {
  if (this != &other) {
    // The group held so far is ended before its folders are replaced, or nothing would remove
    // them. This can wait as long as end() does.
    end();
    made_ = std::exchange(other.made_, {});
    tasks_ = std::exchange(other.tasks_, std::nullopt);
    memory_ = std::exchange(other.memory_, std::nullopt);
  }
  return *this;
}

RunCgroup::~RunCgroup() { end(); }

std::vector<fs::path> RunCgroup::folders() const {
  std::vector<fs::path> out;
  for (const auto& m : made_) out.push_back(m.folder);
  return out;
}

// A controller without a cgroup is named as such, for example "processes: cgroup v2, memory:
// rlimits only".
std::string RunCgroup::form() const {
  auto named = [](const std::optional<CgroupVersion>& v) {
    return !v ? std::string("rlimits only") : *v == CgroupVersion::v2 ? std::string("cgroup v2") : std::string("cgroup v1");
  };
  return "processes: " + named(tasks_) + ", memory: " + named(memory_);
}

void RunCgroup::end() {
  // One deadline for all folders together, so a slow first folder leaves less time for the next.
  const auto until = std::chrono::steady_clock::now() + kEndLimit;
  for (const auto& m : made_) {
    while (true) {
      // Usually empty: the sandbox's first process took the rest with it.
      if (const auto listed = members(m.folder); !listed.empty()) {
        // A listed id is checked against /proc when the process is picked,
        // and its start time when it is signalled, so a process that took a
        // freed id is never touched.
        end_process_trees([&](const ProcessStat& p) { return listed.contains(p.pid) && in_cgroup(p.pid, m.path); });
      }
      // The kernel removes a cgroup folder once no process or child cgroup is left in it, whatever
      // control files it shows. A folder already gone counts as removed.
      if (::rmdir(m.folder.c_str()) == 0 || errno == ENOENT) break;
      // Busy is worth another try, since ended processes take a moment to leave; each pass lists
      // the members anew and so catches those forked meanwhile. Other errors give up at once.
      if (errno != EBUSY || std::chrono::steady_clock::now() >= until) {
        log::warn("qiv_os::cgroup", "a run's cgroup cannot be removed: " + m.folder.string() + ": " + std::strerror(errno));
        break;
      }
      std::this_thread::sleep_for(kEndPause);
    }
  }
  // Folders left behind are forgotten too, so a second call, such as the destructor's after an
  // explicit end(), does nothing.
  made_.clear();
  tasks_.reset();
  memory_.reset();
}

std::string cgroup_join_value(std::span<const fs::path> folders) {
  std::string out;
  for (const auto& f : folders) out += (out.empty() ? "" : "\n") + f.string();
  return out;
}

std::expected<void, std::string> cgroup_join_from_environment() {
  const char* value = std::getenv(std::string(kCgroupJoinVariable).c_str());
  // Without the variable there is nothing to join, and that is a success.
  if (value == nullptr) return {};
  // Copied before the variable is removed, as the pointer from getenv may not outlive that.
  // Removing it keeps programs started later from inheriting it.
  const std::string folders = value;
  ::unsetenv(std::string(kCgroupJoinVariable).c_str());
  for (const auto folder : split(folders, '\n')) {
    // An empty value splits into one empty piece, which is passed over.
    if (folder.empty()) continue;
    // "0" is the writer itself, in every pid namespace.
    if (auto joined = write_control(fs::path(folder) / "cgroup.procs", "0"); !joined) {
      // Folders joined before the failing one stay joined; the caller learns of the failure from
      // the returned text.
      return std::unexpected("cannot join the run's cgroup: " + joined.error());
    }
  }
  return {};
}

}  // namespace qiv::os
