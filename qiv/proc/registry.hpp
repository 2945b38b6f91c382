// The project processes of a runtime: the one place that knows what agents
// started, what it printed, whether it answers, and that stops it.
//
//   auto registry = ProcessRegistry::open({.folder = root / "processes"});
//   auto started = registry->start(project, "web", "npm run dev", std::nullopt, "/home", stop);
//   auto events = registry->subscribe();   // started, output, changed
//   registry->stop("p1");                  // the shell and everything it started
//
// A started command runs through the person's shell ("-c") in a session of
// its own, below a keeper that leads its group (Command::keep_descendants),
// with the login-shell environment and BROWSER=none, standard input empty
// and both outputs piped. Four plain threads serve it: a reader per stream
// (8,192-byte reads into a ring of the last 262,144 bytes, one pending
// buffer per stream for a character cut by a read, the local address looked
// for while none is known; what it announces is scrubbed of secrets), an
// exit waiter on the keeper's report of the shell's end (a code only for an
// exit status, none for a death by signal), and a readiness probe
// (a connection to the port, 127.0.0.1 then ::1). They hold the entry, and
// the waiter only a weak reference to the registry; the process lives on
// after the call that started it.
//
// running.json in the folder lists the live processes, and the ended ones
// whose keeper still holds what their shell left running (two-space indent,
// no final line feed); it is deleted when it would list none, and when the
// registry goes. At most 8 processes are live at once; after a start at
// most 8 ended ones are kept.
//
// Each process's group is marked (os/process_tree.hpp), its keeper holds
// what clears the mark and orphans itself, and running.json
// records the shell's start time and its group's mark beside its pid, and
// its keeper's pid and start time. A registry that opens on a running.json
// left behind (the program did not end in order) first ends the processes
// it lists: a recorded shell only when its pid, start time and mark all
// agree, what it started only when it carries that group's mark, and the
// keeper with everything below it only when its pid, start time and name
// agree, so no other program's process is touched. When the registry goes,
// every process it started still running ends, also what an ended shell
// left behind.
//
// The command line is kept as written for the shell and for finding a
// duplicate; what is shown or saved of it (Info, running.json, the log) is
// scrubbed of secrets, as the output is. The view of the output begins at
// the first line the ring holds whole once older bytes were dropped, so
// the rest of a key whose start is gone is not shown.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/core/broadcast.hpp"
#include "qiv/core/json.hpp"
#include "qiv/core/scrub.hpp"
#include "qiv/core/wake_signal.hpp"
#include "qiv/os/process_group.hpp"
#include "qiv/proc/catalogue.hpp"
#include "qiv/proc/limits.hpp"
#include "qiv/proc/output_ring.hpp"
#include "qiv/proc/shell.hpp"

namespace qiv::proc {

enum class State { running, ready, exited, stopped };
std::string_view state_name(State state);

// A snapshot of one process.
struct Info {
  std::string id;
  std::string command;  // scrubbed of secrets
  std::string project;
  std::string folder;
  State state = State::running;
  std::optional<std::string> url;
  std::optional<std::int32_t> code;
  std::uint32_t pid = 0;
  std::string started;  // RFC 3339 in UTC; empty when it cannot be written
};

// {id, command, project, folder, state, url?, code?, pid, started}
Json info_json(const Info& info);

// What the registry announces.
struct Event {
  enum class Type { started, output, changed };
  Type type = Type::started;
  Info process{};                     // started, changed
  std::string id{};                   // output
  std::string data{};                 // output
  std::optional<std::string> open{};  // changed, from the readiness probe
};

// Tagged by "type": {"type":"started","process":{...}},
// {"type":"output","id","data"}, {"type":"changed","process":{...},"open"?}.
// The one writer of the event's JSON, for listeners of every kind.
Json event_json(const Event& event);

class ProcessRegistry;

class ProcessEntry {
 public:
  struct Fixed {
    std::string id;
    std::string command;
    std::filesystem::path project;
    std::string folder;
    std::optional<std::string> open;
    std::chrono::system_clock::time_point started;
    std::optional<std::uint16_t> port;
    std::uint32_t pid = 0;
    std::uint64_t start_ticks = 0;  // the shell's start, as /proc gives it
    std::string mark;               // its group's QIV_PROCESS_GROUP
    std::uint32_t keeper = 0;             // the shell's keeper, which leads its group
    std::uint64_t keeper_start_ticks = 0;
    std::string shown_command;  // `command` scrubbed of secrets
  };

  ProcessEntry(Fixed fixed, os::ProcessGroup group);

  const Fixed& fixed() const { return fixed_; }
  const std::string& id() const { return fixed_.id; }
  Info info() const;
  State state() const;
  bool is_live() const;
  // (pid, port of the url) when the process has a url.
  std::optional<std::pair<std::uint32_t, std::uint16_t>> address() const;
  WakeSignal& wake() const { return wake_; }

  // The output ring as it is, and its end for a model or the person
  // (decoded, cleaned, scrubbed of secrets, the last `limit` characters).
  std::string output_bytes() const;
  std::string output_tail(std::size_t limit) const;
  // What of the ring may be shown: all of it, or from its first whole line
  // once older bytes were dropped (StreamScrubber::resume_point).
  std::string shown_bytes() const;

 private:
  friend class ProcessRegistry;
  friend struct EntryTasks;

  // Appends one read of `stream` (0 out, 1 err); the text to announce,
  // scrubbed of secrets, with what may be the start of a key held back
  // until the stream shows more (shown_end gives the rest at its end).
  std::string take_read(int stream, std::string_view bytes);
  std::string shown_end(int stream);
  // info() with mutex_ already held.
  Info info_held() const;
  // Whether its group is still held and its keeper still has a live child
  // in `processes` (what an ended shell left running).
  bool holds_leftovers(const std::vector<os::ProcessStat>& processes) const;

  const Fixed fixed_;
  mutable std::mutex mutex_;
  OutputRing ring_{kOutputRingBytes};
  std::string pending_[2];
  StreamScrubber shown_[2];
  std::optional<std::string> url_;
  // Bytes ever appended to the ring, and one past the newest "http" among
  // them (0: none yet): the address search takes its window out of the ring
  // only when an "http" lies whole in it.
  std::uint64_t appended_ = 0;
  std::uint64_t http_end_ = 0;
  std::uint16_t address_port_ = 0;
  std::optional<std::int32_t> code_;
  State state_ = State::running;
  os::ProcessGroup group_;
  mutable WakeSignal wake_;
};

enum class ProcessErrorKind { NotInstalled, TooMany, Invalid, Spawn, EmptyCommand };

struct ProcessError {
  ProcessErrorKind kind = ProcessErrorKind::Invalid;
  std::string message{};  // Invalid: the text; Spawn: the system's text; NotInstalled: the program
  std::optional<std::string> need{};    // NotInstalled
  std::optional<std::string> failed{};  // NotInstalled: the recorded install failure
  std::string text() const;
};

struct Started {
  Info info;
  bool found = false;  // a live process already ran this command here
};

struct RegistryOptions {
  std::filesystem::path folder{};  // running.json lives here
  std::shared_ptr<const ShellEnvironment> shell{};  // none: the person's, from SHELL
  InstallCatalogue catalogue{InstallCatalogue::builtin()};
  std::size_t event_capacity = 1024;  // of reads of up to 8,192 bytes: a slow listener loses the oldest
  // Replaces the /proc scan of a stop (tests).
  os::GroupEmptyCheck group_empty{};
};

class ProcessRegistry : public std::enable_shared_from_this<ProcessRegistry> {
 public:
  // Linux has registries; the folder is made when missing.
  [[nodiscard]] static std::shared_ptr<ProcessRegistry> open(RegistryOptions options);
  ~ProcessRegistry();

  ProcessRegistry(const ProcessRegistry&) = delete;
  ProcessRegistry& operator=(const ProcessRegistry&) = delete;

  const ShellEnvironment& shell() const { return *shell_; }
  const InstallCatalogue& catalogue() const { return catalogue_; }
  const std::filesystem::path& folder() const { return folder_; }

  // Starts `command` in `folder` of `project` (checks in this order: empty
  // command, folder, a live duplicate, the limit, the program), or answers
  // the live process that runs it already. `stop` ends the wait for the
  // shell's environment (the error then is Invalid "stopped").
  [[nodiscard]] std::expected<Started, ProcessError> start(const std::filesystem::path& project,
                                                           std::string_view folder, std::string_view command,
                                                           std::optional<std::uint16_t> port,
                                                           std::optional<std::string> open, std::stop_token stop);

  std::shared_ptr<ProcessEntry> find(std::string_view id) const;
  std::optional<Info> info(std::string_view id) const;
  // Live first, newest first within each group.
  std::vector<Info> list() const;
  std::vector<Info> list_for_project(const std::filesystem::path& project) const;
  // What the process printed as the page is shown it: decoded, scrubbed.
  std::optional<std::string> output_of(std::string_view id, const std::filesystem::path& project) const;
  std::optional<std::string> output_tail(std::string_view id, std::size_t limit) const;
  std::optional<Info> find_live_duplicate(const std::filesystem::path& project, std::string_view folder,
                                          std::string_view command) const;
  std::size_t live_count() const;
  std::vector<std::uint16_t> ports_of_project(const std::filesystem::path& project) const;
  void save_running() const;
  // Marks a live process stopped and ends its group (waiting at most 5 s);
  // an ended one is answered as it is; none for an unknown id.
  std::optional<Info> stop(std::string_view id);
  BroadcastReceiver<Event> subscribe() const { return events_->subscribe(); }

  std::optional<std::string> install_failure(std::string_view need) const;
  void record_install_failure(std::string need, std::string text);
  void clear_install_failure(std::string_view need);

 private:
  explicit ProcessRegistry(RegistryOptions options);
  std::vector<Info> ordered(const std::vector<std::shared_ptr<ProcessEntry>>& entries) const;

  std::filesystem::path folder_;
  std::shared_ptr<const ShellEnvironment> shell_;
  InstallCatalogue catalogue_;
  std::shared_ptr<Broadcast<Event>> events_;
  os::GroupEmptyCheck group_empty_;
  mutable std::mutex list_mutex_;
  std::vector<std::shared_ptr<ProcessEntry>> entries_;
  std::atomic<std::uint64_t> next_id_{1};
  mutable std::mutex failures_mutex_;
  std::map<std::string, std::string, std::less<>> failures_;
};

// The host's stop of a process of a project (its own project folder or one
// inside the given folder); none for an unknown id or another project's.
std::optional<Info> stop_in_project(ProcessRegistry& registry, std::string_view id,
                                    const std::filesystem::path& project);
// Stops every live process, one after the other.
void stop_all(ProcessRegistry& registry);

// (resolved folder) or the Invalid error: the real project folder joined
// with the normalized folder, which must be a directory inside it.
[[nodiscard]] std::expected<std::filesystem::path, ProcessError> resolve_folder(const std::filesystem::path& project,
                                                                                std::string_view folder);

// One connection attempt to host ("127.0.0.1" or "::1") within `limit`.
bool port_answers(const char* host, std::uint16_t port,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(500));

}  // namespace qiv::proc
