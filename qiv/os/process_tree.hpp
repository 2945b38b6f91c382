// Processes as /proc shows them, and the ending of whole trees of them.
//
// A project process is marked: its environment carries QIV_PROCESS_GROUP
// with a random value of its group, which everything it starts inherits,
// also a process that calls setsid and leaves the group, and one whose
// parent ended. Ending a group ends its members, its marked processes and
// everything below them:
//
//   end_process_trees([&](const ProcessStat& p) { return p.group == leader || carries_group_mark(p.pid, mark); });
//
// Each chosen process is stopped (SIGSTOP) so that none starts another
// meanwhile, the list is read again until it shows nothing new, and then
// every one is killed (SIGKILL). Signals go through a pidfd opened for a pid
// whose start time was read with it: a process that took a freed id is never
// touched.
//
// The program is a child subreaper (Subreaper::adopt): what its children
// leave behind becomes its own child rather than init's, stays findable, and
// is reaped here. Children the program started itself (spawn_piped notes
// them) are reaped by their owners; another one is reaped once it has been
// seen as a zombie twice, a reaper's round apart, so that a library that
// started it reaps it first. When the Subreaper goes, every marked process
// below the program is ended, and every keeper (Command::keep_descendants)
// with everything below it, also what cleared its environment: a keeper's
// descendants are all of the project process it started.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/os/process.hpp"

namespace qiv::os {

struct ProcessStat {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  char state = '?';
  std::uint64_t start_ticks = 0;  // clock ticks from boot to its start
  std::string name;               // its command name, as /proc shows it
  bool zombie() const { return state == 'Z' || state == 'X'; }
};

// Its /proc/<pid>/stat; none once it is gone.
std::optional<ProcessStat> process_stat(pid_t pid);
// A descriptor for the process `pid` itself (a pidfd), which goes on naming
// that process after its id is freed; -1 with errno set when none opens.
int pidfd_open(pid_t pid);
// Every process /proc lists; the error when /proc cannot be read.
[[nodiscard]] std::expected<std::vector<ProcessStat>, ProcessError> list_processes();

inline constexpr std::string_view kGroupMarkVariable = "QIV_PROCESS_GROUP";
// The command name a keeper (Command::keep_descendants) gives itself.
inline constexpr std::string_view kKeeperName = "qiv-keeper";
// A fresh random value for a group's mark.
std::string new_group_mark();
// Whether the process's environment holds QIV_PROCESS_GROUP=<mark>, or any
// mark when `mark` is empty. False when it cannot be read (another user's).
bool carries_group_mark(pid_t pid, std::string_view mark);

using ProcessChoice = std::function<bool(const ProcessStat&)>;
// Ends every live process `chosen` picks and everything below it; with
// `within`, only processes below that one (its descendants) are looked at.
void end_process_trees(const ProcessChoice& chosen, std::optional<pid_t> within = std::nullopt);

// Notes a child spawn_piped started: its owner reaps it, the Subreaper never.
void note_own_child(pid_t pid);
// Notes that the child is a keeper, which the Subreaper's end ends.
void note_keeper(pid_t pid);

class Subreaper {
 public:
  // Makes the program a child subreaper and starts the reaper's thread; the
  // system's reason when the program cannot become one.
  [[nodiscard]] static std::expected<std::unique_ptr<Subreaper>, ProcessError> adopt();
  // Ends every marked process below the program, stops the reaper and stops
  // being a subreaper.
  ~Subreaper();
  Subreaper(const Subreaper&) = delete;
  Subreaper& operator=(const Subreaper&) = delete;

  // One round of the reaper (its thread runs one a second): the zombie
  // children it reaped.
  std::vector<pid_t> reap_round();

 private:
  struct State;
  Subreaper();
  std::unique_ptr<State> state_;
};

}  // namespace qiv::os
