/*
 * Runs shell command lines for projects as background processes and keeps their state, output and
 * local address. Starting one spawns the shell under a keeper process, lists an entry and gives it
 * four threads: two read the pipes, one waits for the exit, one probes the port. Those threads and
 * a stop meet in the entry, whose mutex guards its state, ring and group, while a broadcast
 * carries changes out. Where both locks are needed, the list's comes before the entry's. What runs
 * is also written to running.json, which the next opening reads to end what was left behind.
 */
#include "qiv/proc/registry.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "qiv/core/log.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/timestamp.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/core/wait.hpp"
#include "qiv/os/paths.hpp"
#include "qiv/os/process.hpp"
#include "qiv/os/process_tree.hpp"
#include "qiv/proc/text.hpp"

namespace qiv::proc {

namespace {

constexpr std::string_view kLogTarget = "qiv_proc";
constexpr auto kProbeWait = std::chrono::milliseconds(250);

// A time that cannot be written in this form gives an empty string, not an error.
std::string rfc3339(std::chrono::system_clock::time_point at) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  auto text = format_rfc3339(Timestamp::from_unix_nanos(nanos));
  return text ? *text : std::string();
}

// A clock set before 1970 gives 0, so the saved times are never negative.
std::int64_t unix_seconds(std::chrono::system_clock::time_point at) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

// Linux takes at most 15 characters here and refuses a longer name; the result is not looked at,
// so a longer one would leave the thread unnamed without a word.
void name_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

// The limit, the duplicate check, the pruning and the stop all rest on this one test, so a new
// state has to be placed here first.
bool live(State s) { return s == State::running || s == State::ready; }

}  // namespace

std::string_view state_name(State state);

namespace {

// Running, Ready, Exited, Stopped: the log's form of a state.
std::string capitalised(State s) {
  std::string name(state_name(s));
  // Works only because state_name gives lower-case ASCII words that are not empty: "ready" becomes
  // "Ready".
  name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

}  // namespace

std::string_view state_name(State state) {
  switch (state) {
    case State::running:
      return "running";
    case State::ready:
      return "ready";
    case State::exited:
      return "exited";
    case State::stopped:
      return "stopped";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new state is not handled.
  return "running";
}

// An address or exit code that is not known is left out, not written as null, so a reader tests
// for the key. The command here is the scrubbed one that info_held puts in.
Json info_json(const Info& info) {
  Json out = Json::object();
  out["id"] = info.id;
  out["command"] = info.command;
  out["project"] = info.project;
  out["folder"] = info.folder;
  out["state"] = std::string(state_name(info.state));
  if (info.url) out["url"] = *info.url;
  if (info.code) out["code"] = *info.code;
  out["pid"] = info.pid;
  out["started"] = info.started;
  return out;
}

// The type decides which fields of the event are read: an output event has its id and data, the
// two others a whole process. The page to open goes out only with a change, and only when it is
// set.
Json event_json(const Event& event) {
  Json out = Json::object();
  switch (event.type) {
    case Event::Type::started:
      out["type"] = "started";
      out["process"] = info_json(event.process);
      break;
    case Event::Type::output:
      out["type"] = "output";
      out["id"] = event.id;
      out["data"] = event.data;
      break;
    case Event::Type::changed:
      out["type"] = "changed";
      out["process"] = info_json(event.process);
      if (event.open) out["open"] = *event.open;
      break;
  }
  return out;
}

ProcessEntry::ProcessEntry(Fixed fixed, os::ProcessGroup group) : fixed_(std::move(fixed)), group_(std::move(group)) {}

Info ProcessEntry::info() const {
  std::lock_guard lock(mutex_);
  return info_held();
}

// The caller holds mutex_. The probe uses this to change the state and copy it in one hold; info()
// is the form that locks for itself.
Info ProcessEntry::info_held() const {
  return Info{fixed_.id, fixed_.shown_command, fixed_.project.string(), fixed_.folder, state_, url_,
              code_,     fixed_.pid,           rfc3339(fixed_.started)};
}

State ProcessEntry::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// True for the moment of the call only: the state can change as soon as the lock is let go.
bool ProcessEntry::is_live() const { return live(state()); }

// Empty until an address is known, either found in the output or made by the probe once the asked
// port answered. A port that was only asked for at the start does not count.
std::optional<std::pair<std::uint32_t, std::uint16_t>> ProcessEntry::address() const {
  std::lock_guard lock(mutex_);
  if (!url_) return std::nullopt;
  return std::pair{fixed_.pid, address_port_};
}

// The bytes as the process wrote them, with no secrets taken out; text meant to be shown starts
// from shown_bytes.
std::string ProcessEntry::output_bytes() const {
  std::lock_guard lock(mutex_);
  return ring_.bytes();
}

std::string ProcessEntry::shown_bytes() const {
  std::lock_guard lock(mutex_);
  std::string bytes = ring_.bytes();
  // A ring that has dropped bytes may begin in the middle of something the scrubber would know
  // only when whole, so the front is cut to a point where reading can resume. A ring that still
  // holds everything is kept from its first byte.
  if (ring_.dropped()) bytes.erase(0, StreamScrubber::resume_point(bytes));
  return bytes;
}

std::string ProcessEntry::output_tail(std::size_t limit) const {
  // Scrubbed whole before it is cut, so a key is never cut past knowing.
  const std::string cleaned = scrub_secrets(strip_terminal_controls(utf8::decode_lossy(shown_bytes())));
  const std::size_t count = utf8::char_count(cleaned);
  if (count <= limit) return cleaned;
  // The limit counts characters, not bytes, so the cut walks character by character. For "aéb"
  // with a limit of 2, one character is dropped, the offset becomes 1 and "éb" is left; no
  // character is split.
  std::size_t drop = count - limit;
  std::size_t offset = 0;
  while (drop > 0) {
    offset += utf8::char_at(cleaned, offset).size;
    --drop;
  }
  return cleaned.substr(offset);
}

// The caller holds mutex_. The raw bytes go into the ring shared by both streams, while the return
// value is the scrubbed text for the output event. That text may be empty when the scrubber or a
// split character holds everything back for the next read.
std::string ProcessEntry::take_read(int stream, std::string_view bytes) {
  constexpr std::string_view kMark = "http";
  if (!url_) {
    // One that begins in the ring's newest bytes and ends in these first.
    std::string seam = ring_.last(kMark.size() - 1);
    const std::size_t held = seam.size();
    seam.append(bytes.substr(0, kMark.size() - 1));
    if (const auto at = seam.find(kMark); at != std::string::npos && at < held) {
      http_end_ = appended_ - held + at + kMark.size();
    }
    // Each match overwrites the one before, so the position of the last mark stays. That is the
    // one that remains longest in the window.
    for (auto at = bytes.find(kMark); at != std::string_view::npos; at = bytes.find(kMark, at + 1)) {
      http_end_ = appended_ + at + kMark.size();
    }
  }
  // Counted after the search, which needs the position where this read begins, and before the
  // window is worked out, which needs the position where it ends.
  appended_ += bytes.size();
  ring_.append(bytes);
  std::string& pending = pending_[stream];
  std::string joined;  // the held start of a character with these bytes
  std::string_view read = bytes;
  if (!pending.empty()) {
    // A character can be cut between two reads: if one ends with the first byte of "é", that byte
    // waits here and is put before the next read of the same stream. Each stream has its own
    // pending bytes, since the other's output may come in between. The views taken below point
    // into this string, so it has to live until the return.
    joined = std::move(pending);
    pending.clear();
    joined.append(bytes);
    read = joined;
  }
  // Valid text, the usual read, goes to the scrubber as it was read: only a
  // read with a fault is split into a copy.
  std::string split_text;
  std::string_view text = read;
  if (utf8::valid_prefix_length(read) != read.size()) {
    auto split = split_utf8_chunk(read);
    split_text = std::move(split.first);
    // The unfinished end of the read waits for the rest of its character and is not replaced by a
    // fault mark now.
    pending = std::move(split.second);
    text = split_text;
  }
  // No address can be found in a window without "http": most output costs
  // one search, not a copy and a decode.
  const std::uint64_t window_start = appended_ - std::min<std::uint64_t>(appended_, kReadBytes);
  // The mark must begin inside the window: with 10000 bytes appended and a window of 4096, its
  // start must be at 5904 or later. The test against the mark's length comes first because the
  // unsigned subtraction would wrap for a smaller value.
  if (!url_ && http_end_ >= kMark.size() && http_end_ - kMark.size() >= window_start) {
    const std::string window = ring_.last(kReadBytes);
    // Searched in the raw ring with colour codes and the like removed, since those can stand in
    // the middle of an address. The ring also joins an address that came in two reads.
    if (const auto found = find_local_url(strip_terminal_controls(utf8::decode_lossy(window)))) {
      // The first address found stays: once it is set, neither the search for the mark nor this
      // one runs again.
      url_ = found->url;
      address_port_ = found->port;
    }
  }
  return shown_[stream].feed(text);
}

// Called under mutex_ when the stream has ended, to get out what the scrubber still held back
// while waiting for more.
std::string ProcessEntry::shown_end(int stream) { return shown_[stream].finish(); }

// For a program that is not installed, message is the program's name. A recorded failed install is
// told before the offer to install, so the reader is not sent round the same failing install
// again; with neither, the program is not in the catalogue.
std::string ProcessError::text() const {
  switch (kind) {
    case ProcessErrorKind::NotInstalled:
      if (failed) {
        return "`" + message + "` is not installed on this computer. QIV tried to install it and it failed: " +
               *failed +
               " Do not retry it on your own: tell the person what failed and what is missing. Call "
               "acquire_capability again only if the person says the cause is fixed.";
      }
      if (need) {
        return "`" + message + "` is not installed on this computer. Call acquire_capability with need \"" + *need +
               "\": it asks the person to install it. Then start the process again.";
      }
      return "`" + message +
             "` is not installed on this computer, and QIV does not know how to install it. Tell the person what is "
             "missing.";
    case ProcessErrorKind::TooMany:
      return std::to_string(kMaxLive) + " processes run already; stop one first (process.list)";
    case ProcessErrorKind::Invalid:
      return message;
    case ProcessErrorKind::Spawn:
      return "could not start: " + message;
    case ProcessErrorKind::EmptyCommand:
      return "`command` is the command line to run";
  }
  return message;
}

// Says whether a TCP connection to the address is accepted; nothing is sent over it. A colon in
// the host selects IPv6, and a host that is not a numeric address gives false, since no name is
// looked up.
bool port_answers(const char* host, std::uint16_t port, std::chrono::milliseconds limit) {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = AF_INET;
  if (std::strchr(host, ':') != nullptr) {
    family = AF_INET6;
    auto* six = reinterpret_cast<sockaddr_in6*>(&address);
    six->sin6_family = AF_INET6;
    six->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, host, &six->sin6_addr) != 1) return false;
    length = sizeof(sockaddr_in6);
  } else {
    auto* four = reinterpret_cast<sockaddr_in*>(&address);
    four->sin_family = AF_INET;
    four->sin_port = htons(port);
    if (::inet_pton(AF_INET, host, &four->sin_addr) != 1) return false;
    length = sizeof(sockaddr_in);
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool answered = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) {
    answered = true;
  } else if (errno == EINPROGRESS) {
    // The socket does not block, so a connection still under way is waited for here with a bound
    // and cannot hold the caller for the system's own long timeout.
    pollfd p{fd, POLLOUT, 0};
    int ready = 0;
    do {
      ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready == 1) {
      int error = 0;
      socklen_t size = sizeof error;
      // The socket also becomes ready when the connection was refused, so readiness alone proves
      // nothing: only a pending error of 0 means it was accepted.
      answered = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
  }
  ::close(fd);
  return answered;
}

std::expected<std::filesystem::path, ProcessError> resolve_folder(const std::filesystem::path& project,
                                                                  std::string_view folder) {
  auto invalid = [](std::string text) { return std::unexpected(ProcessError{ProcessErrorKind::Invalid, std::move(text)}); };
  std::error_code ec;
  // Both paths are resolved through their links before they are compared, so "../other" or a link
  // that leads out of the project is refused by where it really ends.
  const auto real = std::filesystem::canonical(project, ec);
  if (ec) return invalid("the project folder: " + ec.message());
  if (folder.empty()) return real;
  // An absolute folder replaces the project path in this join: "/etc" stays "/etc" and then fails
  // the test for being inside the project.
  const auto target = std::filesystem::canonical(real / std::string(folder), ec);
  if (ec) return invalid("there is no folder `" + std::string(folder) + "` in the project");
  if (!os::path_within(target, real) || !std::filesystem::is_directory(target, ec)) {
    return invalid("`" + std::string(folder) + "` is not a folder inside the project");
  }
  return target;
}

// The four threads of one process.
struct EntryTasks {
  // Owns the descriptor and closes it at the end. The loop ends on a read error or at the end of
  // the pipe, which comes only when the last process holding the write end has closed it, so a
  // child in the background can keep it open after the shell is gone.
  static void reader(std::shared_ptr<ProcessEntry> entry, int fd, int stream,
                     std::shared_ptr<Broadcast<Event>> events) {
    name_thread(stream == 0 ? "qiv-proc-out" : "qiv-proc-err");
    std::array<char, kReadBytes> buffer{};
    while (true) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::string text;
      bool found = false;
      {
        // Both readers fill the same ring, so each read goes in whole under the lock. The event is
        // sent after the lock is let go.
        std::lock_guard lock(entry->mutex_);
        const bool had = entry->url_.has_value();
        text = entry->take_read(stream, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        found = !had && entry->url_.has_value();
      }
      // Every waiter waits for an address or a change of state, never for
      // output as such: a read wakes them only when it found the address,
      // so a talkative process does not wake them at every read.
      if (found) entry->wake_.fire();
      if (!text.empty()) events->send(Event{Event::Type::output, {}, entry->id(), std::move(text), std::nullopt});
    }
    std::string rest;
    {
      // The scrubber can hold text back until it sees what follows. Without this last step the end
      // of the output would be missing from the events.
      std::lock_guard lock(entry->mutex_);
      rest = entry->shown_end(stream);
    }
    if (!rest.empty()) events->send(Event{Event::Type::output, {}, entry->id(), std::move(rest), std::nullopt});
    ::close(fd);
  }

  // `status`: where the shell's keeper writes its wait status once it ended.
  static void exit_waiter(std::shared_ptr<ProcessEntry> entry, int status, std::thread out, std::thread err,
                          std::weak_ptr<ProcessRegistry> registry, std::shared_ptr<Broadcast<Event>> events) {
    // The order matters: first the shell's status, then both readers to their end, then the state.
    // So the output events have gone out before the process is told to have exited, and an entry
    // that was not stopped counts as live until both pipes are done.
    name_thread("qiv-proc-exit");
    std::optional<std::int32_t> code;
    // A negative descriptor means there is no status to read, and the code stays unset.
    if (status >= 0) {
      int waited = 0;
      ssize_t got = 0;
      do {
        got = ::read(status, &waited, sizeof waited);
      } while (got < 0 && errno == EINTR);
      // Only an exit status is a code: a death by a signal leaves none, and
      // so does a keeper that was ended first.
      if (got == static_cast<ssize_t>(sizeof waited) && WIFEXITED(waited)) code = WEXITSTATUS(waited);
      ::close(status);
    }
    out.join();
    err.join();
    State after = State::exited;
    {
      std::lock_guard lock(entry->mutex_);
      // A stop sets its state before it ends the processes. The death it causes is therefore not
      // turned into an exit here, and no code is stored for it.
      if (entry->state_ != State::stopped) {
        entry->state_ = State::exited;
        entry->code_ = code;
      }
      after = entry->state_;
    }
    log::debug(kLogTarget,
               "process " + entry->id() + " (" + entry->fixed().shown_command + ") " + capitalised(after));
    entry->wake_.fire();
    // This thread is detached and may outlast the registry, so it holds it only weakly. Once the
    // registry is gone there is no list to save, and its destructor has the file to remove.
    if (auto held = registry.lock()) held->save_running();
    events->send(Event{Event::Type::changed, entry->info(), {}, {}, std::nullopt});
  }

  // Waits for the port to answer and then moves the process from running to ready, once. It ends
  // without a word when the process has exited or was stopped first.
  static void probe(std::shared_ptr<ProcessEntry> entry, std::shared_ptr<Broadcast<Event>> events) {
    name_thread("qiv-proc-probe");
    while (true) {
      // Taken before the state is read: a wake that comes between that read and the wait has
      // already moved the generation on, so the wait returns at once and the change is not missed.
      const std::uint64_t seen = entry->wake_.generation();
      State state;
      std::optional<std::uint16_t> port;
      {
        std::lock_guard lock(entry->mutex_);
        state = entry->state_;
        // An address the process printed goes before the port it was started with, as a server may
        // choose another when its own is taken.
        port = entry->url_ ? std::optional(entry->address_port_) : entry->fixed().port;
      }
      if (state != State::running) return;
      // A server may listen on only one of the two loopback addresses, so both are tried. This
      // runs without the lock, because a connection attempt can take a while and the readers need
      // the entry.
      if (port && (port_answers("127.0.0.1", *port) || port_answers("::1", *port))) {
        std::optional<std::string> open;
        Info ready;
        {
          std::lock_guard lock(entry->mutex_);
          // The state may have changed while the port was tried. Without this second look a
          // process stopped in between would be set back to ready.
          if (entry->state_ != State::running) return;
          entry->state_ = State::ready;
          if (!entry->url_) {
            entry->url_ = "http://localhost:" + std::to_string(*port) + "/";
            entry->address_port_ = *port;
          }
          if (entry->fixed().open) open = open_url_for(*entry->url_, *entry->fixed().open);
          // Read in the same hold: a stop right after must not make the
          // word of readiness say "stopped".
          ready = entry->info_held();
        }
        entry->wake_.fire();
        events->send(Event{Event::Type::changed, std::move(ready), {}, {}, std::move(open)});
        return;
      }
      // A port that starts to answer wakes no one, so it is tried again at least every 250 ms. An
      // address found or a change of state ends the wait sooner.
      entry->wake_.wait_past(seen, std::chrono::steady_clock::now() + kProbeWait, {});
    }
  }
};

ProcessRegistry::ProcessRegistry(RegistryOptions options)
    : folder_(std::move(options.folder)),
      shell_(options.shell ? std::move(options.shell) : std::make_shared<ShellEnvironment>(shell_from_environment())),
      catalogue_(std::move(options.catalogue)),
      events_(std::make_shared<Broadcast<Event>>(options.event_capacity)),
      group_empty_(std::move(options.group_empty)) {}

namespace {

// Ends what a running.json left behind lists (see the header) and takes
// the file away; one that does not read as records is set aside.
void end_left_behind(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return;
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto records = parse_json(text);
  if (!records || !records->is_array()) {
    // Set aside and not deleted, so its content can still be looked at. Nothing is ended from it,
    // because no process in it can be told for sure.
    std::filesystem::rename(file, file.string() + ".bad", ec);
    log::warn(kLogTarget, "running.json is not a list of processes; set aside as running.json.bad");
    return;
  }
  for (const auto& record : *records) {
    // The system gives a process number to a new process once the old one is gone, so a number
    // alone could end a stranger. A record lacking its start time or mark is passed over, and the
    // others are still handled.
    const bool complete = record.is_object() && record.contains("pid") && record["pid"].is_number_unsigned() &&
                          record.contains("start_ticks") && record["start_ticks"].is_number_unsigned() &&
                          record.contains("group") && record["group"].is_string() &&
                          !record["group"].get_ref<const std::string&>().empty();
    if (!complete) {
      log::warn(kLogTarget, "a process left running has no start time or mark and is not ended");
      continue;
    }
    const auto pid = static_cast<pid_t>(record["pid"].get<std::uint32_t>());
    const auto start = record["start_ticks"].get<std::uint64_t>();
    const std::string mark = record["group"].get<std::string>();
    // The keeper holds what cleared its environment, mark and all: it ends
    // with everything below it, but only the keeper that was recorded.
    pid_t keeper = 0;
    std::uint64_t keeper_start = 0;
    if (record.contains("keeper") && record["keeper"].is_number_unsigned() && record.contains("keeper_start_ticks") &&
        record["keeper_start_ticks"].is_number_unsigned()) {
      keeper = static_cast<pid_t>(record["keeper"].get<std::uint32_t>());
      keeper_start = record["keeper_start_ticks"].get<std::uint64_t>();
    }
    os::end_process_trees([&](const os::ProcessStat& p) {
      // The recorded keeper is known by its start time and name; that test decides alone, whatever
      // mark it carries. If number 500 was recorded with start 9000 and now has start 12000, it is
      // another process and is left.
      if (keeper > 0 && p.pid == keeper) return p.start_ticks == keeper_start && p.name == os::kKeeperName;
      if (p.pid == pid) return p.start_ticks == start && os::carries_group_mark(p.pid, mark);
      // Any other process is known by the mark it inherited, which also finds one that has left
      // the group.
      return os::carries_group_mark(p.pid, mark);
    });
  }
  // Removed only after the records were gone through, so if the program dies halfway the next
  // start finds the list again.
  std::filesystem::remove(file, ec);
}

}  // namespace

std::shared_ptr<ProcessRegistry> ProcessRegistry::open(RegistryOptions options) {
  std::error_code ec;
  std::filesystem::create_directories(options.folder, ec);
  // Done before the new registry exists, since its first save would replace the old list and what
  // it names would be lost.
  end_left_behind(options.folder / "running.json");
  // A shared pointer has to own the registry: start hands weak_from_this() to the exit thread, and
  // without such an owner that would be empty.
  return std::shared_ptr<ProcessRegistry>(new ProcessRegistry(std::move(options)));
}

ProcessRegistry::~ProcessRegistry() {
  // Closed first, before the groups are ended.
  events_->close();
  // Held by no one but their entries: what is left of them ends with the
  // registry, as it would at the program's end.
  for (const auto& entry : entries_) {
    // The threads share ownership of the entries, so emptying the list would not be enough to end
    // the processes; each group is ended here by hand.
    std::lock_guard lock(entry->mutex_);
    entry->group_.kill_and_close();
  }
  std::error_code ec;
  std::filesystem::remove(folder_ / "running.json", ec);
}

// Nothing is spawned until the checks have passed. The stop token only reaches the reading of the
// shell's environment, which may take time; it does not end a process already started.
std::expected<Started, ProcessError> ProcessRegistry::start(const std::filesystem::path& project,
                                                            std::string_view folder_text, std::string_view command_text,
                                                            std::optional<std::uint16_t> port,
                                                            std::optional<std::string> open, std::stop_token stop) {
  const std::string command(trim_unicode_whitespace(command_text));
  if (command.empty()) return std::unexpected(ProcessError{ProcessErrorKind::EmptyCommand, {}});
  const std::string folder = normalize_folder(folder_text);
  const auto directory = QIV_TRY(resolve_folder(project, folder));
  // Asked before the limit is checked, so a command that runs already is given back even when no
  // further process may start. The true in the result tells the caller that it is not a new one.
  if (auto running = find_live_duplicate(project, folder, command)) return Started{std::move(*running), true};
  if (live_count() >= kMaxLive) return std::unexpected(ProcessError{ProcessErrorKind::TooMany, {}});

  const auto environment = shell_->environment(std::move(stop));
  if (!environment) return std::unexpected(ProcessError{ProcessErrorKind::Invalid, "stopped"});
  // Looked up in the environment the shell will get and from its folder. A line from which no
  // program can be read skips the check and is left to the shell.
  if (const auto program = program_word(command)) {
    if (!find_program(*program, *environment, directory)) {
      ProcessError missing{ProcessErrorKind::NotInstalled, *program};
      if (const auto* entry = catalogue_.find_by_program(*program)) {
        missing.need = entry->id;
        // Set only for a program the catalogue knows; it makes the error's text tell of the failed
        // install and not offer it again.
        missing.failed = install_failure(entry->id);
      }
      return std::unexpected(std::move(missing));
    }
  }

  // The shell gets the line as one argument, so pipes, quotes and variables in it work. Its input
  // is the null device: a command that asks for something reads the end of input and does not wait
  // for a person.
  os::Command child{.program = shell_->shell().string(),
                    .args = {"-c", command},
                    .cwd = directory,
                    .stdin_mode = os::Stdio::null,
                    .stdout_mode = os::Stdio::pipe,
                    .stderr_mode = os::Stdio::pipe,
                    .die_with_parent = false};
  for (auto& [name, value] : project_environment(*environment)) child.env[name] = std::move(value);
  // Everything the shell starts carries its group's mark, also what leaves
  // the group, so a stop still finds it; what clears its environment too
  // stays below the shell's keeper, which leads the group.
  const std::string mark = os::new_group_mark();
  // Set after the environment is copied, so a mark already in it is replaced by this group's own.
  child.env[std::string(os::kGroupMarkVariable)] = mark;
  child.keep_descendants = true;
  auto spawned = os::spawn_piped(child, shell_->shell());
  if (!spawned) {
    // The system's own text, without the child layer's "could not run" lead.
    std::string text = spawned.error().message;
    // Cuts at the first colon only: "could not run x: No such file" leaves "No such file", and
    // later colons stay in the text.
    const auto colon = text.find(": ");
    if (colon != std::string::npos) text = text.substr(colon + 2);
    return std::unexpected(ProcessError{ProcessErrorKind::Spawn, std::move(text)});
  }
  // The keeper made its group before the shell started; the group now owns
  // its reaping.
  os::ProcessGroup group = os::ProcessGroup::attach(spawned->pid, mark);
  const auto stat = os::process_stat(spawned->program);
  const auto keeper = os::process_stat(spawned->pid);

  ProcessEntry::Fixed fixed;
  // The counter only goes up, so an id is not given again after its entry was dropped.
  fixed.id = "p" + std::to_string(next_id_.fetch_add(1));
  // Both forms are kept: the raw line is what the duplicate check compares, the scrubbed one goes
  // to lists, the log and running.json.
  fixed.command = command;
  fixed.shown_command = scrub_secrets(command);
  fixed.project = project;
  fixed.folder = folder;
  if (open && !trim_unicode_whitespace(*open).empty()) fixed.open = std::move(open);
  fixed.started = std::chrono::system_clock::now();
  fixed.port = port;
  fixed.pid = static_cast<std::uint32_t>(spawned->program);
  // A process number with its start time names one process even after the number is used again.
  // The time is 0 when the process could not be read.
  fixed.start_ticks = stat ? stat->start_ticks : 0;
  fixed.mark = mark;
  fixed.keeper = static_cast<std::uint32_t>(spawned->pid);
  fixed.keeper_start_ticks = keeper ? keeper->start_ticks : 0;
  auto entry = std::make_shared<ProcessEntry>(std::move(fixed), std::move(group));

  std::vector<std::shared_ptr<ProcessEntry>> pruned;  // dropped outside the lock
  {
    std::lock_guard lock(list_mutex_);
    entries_.push_back(entry);
    std::size_t ended = 0;
    for (const auto& e : entries_) ended += e->is_live() ? 0 : 1;
    // New entries are added at the end, so this drops the oldest ended ones first and steps over
    // live ones. With three ended above the limit, the three oldest ended go.
    for (auto it = entries_.begin(); ended > kKeptEnded && it != entries_.end();) {
      if ((*it)->is_live()) {
        ++it;
        continue;
      }
      pruned.push_back(std::move(*it));
      it = entries_.erase(it);
      --ended;
    }
  }
  // Saved after the entry is listed, since the file is written from the list.
  save_running();
  const Info info = entry->info();
  // Sent before the reader threads exist, so no output event of this process can come ahead of it.
  events_->send(Event{Event::Type::started, info, {}, {}, std::nullopt});

  std::thread out(EntryTasks::reader, entry, spawned->out, 0, events_);
  std::thread err(EntryTasks::reader, entry, spawned->err, 1, events_);
  // The readers are handed to the exit thread, which joins them, and that thread is detached, so
  // start returns without waiting for the process.
  std::thread(EntryTasks::exit_waiter, entry, spawned->status, std::move(out), std::move(err), weak_from_this(), events_)
      .detach();
  std::thread(EntryTasks::probe, entry, events_).detach();
  return Started{info, false};
}

// The shared pointer keeps the entry usable after the lock is let go, even if a later start prunes
// it from the list.
std::shared_ptr<ProcessEntry> ProcessRegistry::find(std::string_view id) const {
  std::lock_guard lock(list_mutex_);
  for (const auto& e : entries_) {
    if (e->id() == id) return e;
  }
  return nullptr;
}

std::optional<Info> ProcessRegistry::info(std::string_view id) const {
  const auto entry = find(id);
  if (!entry) return std::nullopt;
  return entry->info();
}

// The caller holds list_mutex_. Newest first, then the live ones in front with both parts keeping
// their order: with p1 and p3 exited and p2 and p4 running, the result is p4, p2, p3, p1. The
// states are copied before they are sorted, so a change meanwhile cannot upset the partition.
std::vector<Info> ProcessRegistry::ordered(const std::vector<std::shared_ptr<ProcessEntry>>& entries) const {
  std::vector<Info> out;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) out.push_back((*it)->info());
  std::stable_partition(out.begin(), out.end(), [](const Info& i) { return live(i.state); });
  return out;
}

std::vector<Info> ProcessRegistry::list() const {
  std::lock_guard lock(list_mutex_);
  return ordered(entries_);
}

std::vector<Info> ProcessRegistry::list_for_project(const std::filesystem::path& project) const {
  std::lock_guard lock(list_mutex_);
  std::vector<std::shared_ptr<ProcessEntry>> mine;
  for (const auto& e : entries_) {
    if (os::same_path(e->fixed().project, project)) mine.push_back(e);
  }
  return ordered(mine);
}

// An id from another project gives the same empty answer as an unknown one. Terminal controls stay
// in this text, unlike in output_tail.
std::optional<std::string> ProcessRegistry::output_of(std::string_view id, const std::filesystem::path& project) const {
  const auto entry = find(id);
  if (!entry || !os::same_path(entry->fixed().project, project)) return std::nullopt;
  return scrub_secrets(utf8::decode_lossy(entry->shown_bytes()));
}

// No project is compared here, so a caller that serves one project has to check that itself.
std::optional<std::string> ProcessRegistry::output_tail(std::string_view id, std::size_t limit) const {
  const auto entry = find(id);
  if (!entry) return std::nullopt;
  return entry->output_tail(limit);
}

// The folder is compared letter for letter, so it must be in the form normalize_folder gives.
// Ended processes do not count, so the same command can be started again after it exits.
std::optional<Info> ProcessRegistry::find_live_duplicate(const std::filesystem::path& project, std::string_view folder,
                                                         std::string_view command) const {
  const std::string_view trimmed = trim_unicode_whitespace(command);
  std::lock_guard lock(list_mutex_);
  for (const auto& e : entries_) {
    if (os::same_path(e->fixed().project, project) && e->fixed().folder == folder && e->fixed().command == trimmed &&
        e->is_live()) {
      return e->info();
    }
  }
  return std::nullopt;
}

std::size_t ProcessRegistry::live_count() const {
  std::lock_guard lock(list_mutex_);
  return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return e->is_live(); }));
}

std::vector<std::uint16_t> ProcessRegistry::ports_of_project(const std::filesystem::path& project) const {
  // The set puts the ports in rising order and names each once: addresses on 3000, 80 and 3000
  // give 80, 3000.
  std::set<std::uint16_t> ports;
  std::lock_guard lock(list_mutex_);
  for (const auto& e : entries_) {
    if (!os::same_path(e->fixed().project, project) || !e->is_live()) continue;
    if (const auto address = e->address()) ports.insert(address->second);
  }
  return {ports.begin(), ports.end()};
}

// Looks for children the keeper still has besides those that are dead and merely not yet reaped.
// Once a stop has taken the group and ended it, the answer is false without a look at the list.
bool ProcessEntry::holds_leftovers(const std::vector<os::ProcessStat>& processes) const {
  std::lock_guard lock(mutex_);
  if (!group_.holds()) return false;
  return std::any_of(processes.begin(), processes.end(), [&](const os::ProcessStat& p) {
    return static_cast<std::uint32_t>(p.parent) == fixed_.keeper && !p.zombie();
  });
}

void ProcessRegistry::save_running() const {
  const auto recorded = unix_seconds(std::chrono::system_clock::now());
  Json records = Json::array();
  {
    std::lock_guard lock(list_mutex_);
    // What an ended shell left runs on below its keeper until the registry
    // goes; it is recorded too, so that a crash in between does not lose it.
    std::optional<std::vector<os::ProcessStat>> processes;
    // Listing the system's processes is costly, so it is done at the first ended entry and the
    // result is used for the others. If it fails, an empty list stands in and ended entries are
    // not recorded.
    auto left_something = [&](const ProcessEntry& e) {
      if (!processes) processes = os::list_processes().value_or(std::vector<os::ProcessStat>{});
      return e.holds_leftovers(*processes);
    };
    for (const auto& e : entries_) {
      if (!e->is_live() && !left_something(*e)) continue;
      Json record = Json::object();
      record["pid"] = e->fixed().pid;
      record["command"] = e->fixed().shown_command;
      record["started"] = unix_seconds(e->fixed().started);
      record["recorded"] = recorded;
      // With the mark and the keeper's own pair, this is what end_left_behind needs to know the
      // processes again. Renaming a key here without changing it there would leave them running.
      record["start_ticks"] = e->fixed().start_ticks;
      record["group"] = e->fixed().mark;
      record["keeper"] = e->fixed().keeper;
      record["keeper_start_ticks"] = e->fixed().keeper_start_ticks;
      records.push_back(std::move(record));
    }
  }
  const auto path = folder_ / "running.json";
  std::error_code ec;
  if (records.empty()) {
    // No file means nothing to end at the next start.
    std::filesystem::remove(path, ec);
    return;
  }
  std::string text = print_json_pretty(records);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // Written under another name and then renamed over the old file in one step, so a crash during
  // the writing does not leave half a list under the real name. When a write is seen to fail, the
  // old list stays.
  const auto temporary = folder_ / "running.json.tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return;
  }
  std::filesystem::rename(temporary, path, ec);
}

// Gives nothing for an unknown id. For a process that has ended already it returns the info as it
// is, with no event and no new save.
std::optional<Info> ProcessRegistry::stop(std::string_view id) {
  const auto entry = find(id);
  if (!entry) return std::nullopt;
  os::ProcessGroup group;
  bool was_live = false;
  {
    std::lock_guard lock(entry->mutex_);
    was_live = live(entry->state_);
    if (was_live) {
      // The state and the group change in one hold: a second stop finds the entry no longer live,
      // and the exit thread sees "stopped" before the processes die.
      entry->state_ = State::stopped;
      group = std::move(entry->group_);
    }
  }
  if (!was_live) return entry->info();
  // The group's own 2-second bound keeps the stop inside its 5 seconds.
  auto ended = os::stop_group(group, group_empty_);
  if (!ended) log::warn(kLogTarget, "process " + entry->id() + " did not stop: " + ended.error().message);
  if (group.holds()) {
    // Still running: the entry keeps the group, which ends it when it goes.
    std::lock_guard lock(entry->mutex_);
    entry->group_ = std::move(group);
  }
  save_running();
  entry->wake_.fire();
  Info info = entry->info();
  // The exit thread sends its own change event when the process has ended, so a listener may hear
  // "stopped" twice for one stop.
  events_->send(Event{Event::Type::changed, info, {}, {}, std::nullopt});
  return info;
}

// Failures are kept by the catalogue's id, not by program name, so programs that share an entry
// share its failure.
std::optional<std::string> ProcessRegistry::install_failure(std::string_view need) const {
  std::lock_guard lock(failures_mutex_);
  const auto it = failures_.find(need);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

void ProcessRegistry::record_install_failure(std::string need, std::string text) {
  std::lock_guard lock(failures_mutex_);
  // A later failure replaces the earlier text; only the last one is told.
  failures_[std::move(need)] = std::move(text);
}

void ProcessRegistry::clear_install_failure(std::string_view need) {
  std::lock_guard lock(failures_mutex_);
  const auto it = failures_.find(need);
  if (it != failures_.end()) failures_.erase(it);
}

std::optional<Info> stop_in_project(ProcessRegistry& registry, std::string_view id,
                                    const std::filesystem::path& project) {
  const auto entry = registry.find(id);
  // Wider than the test in output_of: a process whose project is a folder below the given one may
  // be stopped too.
  if (!entry || !os::path_within(entry->fixed().project, project)) return std::nullopt;
  return registry.stop(id);
}

void stop_all(ProcessRegistry& registry) {
  // The list is newest first: read backwards, its live entries come in
  // registry order.
  const auto listed = registry.list();
  for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
    if (live(it->state)) registry.stop(it->id);
  }
}

}  // namespace qiv::proc
