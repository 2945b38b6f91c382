#include "qiv/browser/cdp.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "qiv/browser/guard_proxy.hpp"
#include "qiv/os/process.hpp"

namespace qiv::browser {

namespace {

// What follows "the browser closed" when the browser was started for root.
constexpr std::string_view kRootRefusal =
    ": Chromium does not start for the root user while its sandbox is on, and this program keeps the sandbox on. "
    "Run qiv-desktop as an ordinary user to use the browser";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at `at`, or -1.
int escaped_unit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int value = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hex_value(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::string cdp_mend_surrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i++];
      continue;
    }
    // A backslash only ever stands inside a string in JSON.
    const int unit = escaped_unit(text, i);
    if (unit < 0) {
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int next = escaped_unit(text, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.append(text.substr(i, 12));
        i += 12;
        continue;
      }
      out += "\\ufffd";
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out += "\\ufffd";
    } else {
      out.append(text.substr(i, 6));
    }
    i += 6;
  }
  return out;
}

struct CdpPipe::Shared {
  struct Slot {
    std::optional<std::expected<Json, std::string>> outcome;
  };

  std::mutex mutex;
  std::condition_variable_any changed;
  std::map<std::uint64_t, std::shared_ptr<Slot>> pending;
  std::deque<Json> events;
  std::deque<std::string> requests;
  std::uint64_t next_id = 1;
  bool writer_running = true;
  bool reader_running = true;
  bool closing = false;
  int write_fd = -1;
  int read_fd = -1;
  int wake_read = -1;
  int wake_write = -1;

  ~Shared() {
    close_fd(write_fd);
    close_fd(read_fd);
    close_fd(wake_read);
    close_fd(wake_write);
  }
};

namespace {

void cdp_message_decode(CdpPipe::Shared& shared, std::string_view text) {
  auto parsed = parse_json(cdp_mend_surrogates(text));
  if (!parsed || !parsed->is_object()) return;
  Json& message = *parsed;
  const auto id = message.find("id");
  std::lock_guard lock(shared.mutex);
  if (id != message.end() && id->is_number_unsigned()) {
    const auto entry = shared.pending.find(id->get<std::uint64_t>());
    if (entry == shared.pending.end()) return;  // given up on, or never asked
    const auto error = message.find("error");
    if (error != message.end()) {
      const auto text_of = error->is_object() ? error->find("message") : error->end();
      entry->second->outcome = std::unexpected(
          text_of != error->end() && text_of->is_string() ? text_of->get<std::string>() : std::string("error"));
    } else {
      const auto result = message.find("result");
      entry->second->outcome = result == message.end() ? Json(nullptr) : std::move(*result);
    }
    shared.pending.erase(entry);
    shared.changed.notify_all();
    return;
  }
  shared.events.push_back(std::move(message));
  if (shared.events.size() > kEventsKept) {
    // Half are dropped at once so that a busy page does not pay for a move
    // of the whole buffer on every event.
    shared.events.erase(shared.events.begin(), shared.events.begin() + (kEventsKept / 2));
  }
}

void fail_pending(CdpPipe::Shared& shared) {
  std::lock_guard lock(shared.mutex);
  for (auto& [id, slot] : shared.pending) slot->outcome = std::unexpected(std::string("the browser closed"));
  shared.pending.clear();
  shared.reader_running = false;
  shared.changed.notify_all();
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0 && errno == EPIPE) {
      // The signal of a write to a pipe whose browser is gone was blocked
      // on this thread; take it so that it stays pending nowhere.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      const timespec now{0, 0};
      ::sigtimedwait(&pipe_signal, nullptr, &now);
    }
    if (wrote <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

void writer_loop(const std::shared_ptr<CdpPipe::Shared>& shared) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  while (true) {
    std::string text;
    {
      std::unique_lock lock(shared->mutex);
      shared->changed.wait(lock, [&] { return shared->closing || !shared->requests.empty(); });
      if (shared->closing) break;
      text = std::move(shared->requests.front());
      shared->requests.pop_front();
    }
    text.push_back('\0');
    if (!write_all(shared->write_fd, text)) break;
  }
  std::lock_guard lock(shared->mutex);
  shared->writer_running = false;
  shared->requests.clear();
  shared->changed.notify_all();
}

void reader_loop(const std::shared_ptr<CdpPipe::Shared>& shared) {
  std::string buffer;
  bool skipping = false;  // inside a message over the limit
  char chunk[65536];
  while (true) {
    pollfd fds[2] = {{shared->read_fd, POLLIN, 0}, {shared->wake_read, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    const ssize_t got = ::read(shared->read_fd, chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    std::string_view piece(chunk, static_cast<std::size_t>(got));
    while (!piece.empty()) {
      const auto end = piece.find('\0');
      if (end == std::string_view::npos) {
        if (!skipping) buffer.append(piece);
        if (buffer.size() > kMaxMessageBytes) {
          buffer.clear();
          skipping = true;
        }
        break;
      }
      if (!skipping) {
        buffer.append(piece.substr(0, end));
        if (buffer.size() <= kMaxMessageBytes) cdp_message_decode(*shared, buffer);
      }
      buffer.clear();
      skipping = false;
      piece.remove_prefix(end + 1);
    }
  }
  fail_pending(*shared);
}

}  // namespace

std::shared_ptr<CdpPipe> CdpPipe::attach(int write_fd, int read_fd, os::ProcessGroup group,
                                         std::shared_ptr<GuardProxy> proxy) {
  std::shared_ptr<CdpPipe> pipe(new CdpPipe());
  pipe->proxy_ = std::move(proxy);
  auto shared = std::make_shared<Shared>();
  shared->write_fd = write_fd;
  shared->read_fd = read_fd;
  int wake[2] = {-1, -1};
  if (::pipe2(wake, O_CLOEXEC) == 0) {
    shared->wake_read = wake[0];
    shared->wake_write = wake[1];
  }
  pipe->pid_ = group.leader();
  pipe->group_ = std::move(group);
  pipe->shared_ = shared;
  pipe->writer_ = std::thread([shared] { writer_loop(shared); });
  pipe->reader_ = std::thread([shared] { reader_loop(shared); });
  return pipe;
}

CdpPipe::~CdpPipe() {
  // The group first (the browser's helpers with it), then what is left of
  // it, then the threads, which see their pipes end or the wake.
  if (group_.holds() && !os::stop_group(group_)) group_.kill_and_close();
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closing = true;
    shared_->changed.notify_all();
  }
  if (shared_->wake_write >= 0) {
    const char byte = 1;
    [[maybe_unused]] auto w = ::write(shared_->wake_write, &byte, 1);
  }
  if (writer_.joinable()) writer_.join();
  if (reader_.joinable()) reader_.join();
}

std::expected<Json, std::string> CdpPipe::run(std::string_view method, Json params,
                                              const std::optional<std::string>& session, std::stop_token stop,
                                              std::chrono::milliseconds wait) const {
  auto slot = std::make_shared<Shared::Slot>();
  std::unique_lock lock(shared_->mutex);
  const std::uint64_t id = shared_->next_id++;
  // Removes the entry on every way out, a stop and a time-out included.
  struct PendingGuard {
    Shared& shared;
    std::uint64_t id;
    ~PendingGuard() { shared.pending.erase(id); }  // runs with the lock held
  };
  if (!shared_->writer_running) return std::unexpected(std::string("the browser closed"));
  Json request = Json::object();
  request["id"] = id;
  request["method"] = std::string(method);
  request["params"] = std::move(params);
  if (session) request["sessionId"] = *session;
  shared_->pending[id] = slot;
  PendingGuard guard{*shared_, id};
  shared_->requests.push_back(print_json(request));
  shared_->changed.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Without a reader no reply can come, and a command the writer could not
  // send gets none: either ends the wait at once.
  const bool answered = shared_->changed.wait_until(lock, stop, deadline, [&] {
    return slot->outcome.has_value() || !shared_->reader_running || !shared_->writer_running;
  });
  const std::string name(method);
  if (answered && !slot->outcome) return std::unexpected(name + ": the browser closed");
  if (!answered) {
    if (stop.stop_requested()) return std::unexpected(name + ": cancelled");
    return std::unexpected(name + ": the browser did not answer");
  }
  if (!*slot->outcome) return std::unexpected(name + ": " + slot->outcome->error());
  return std::move(**slot->outcome);
}

std::optional<std::string> CdpPipe::take_opened_target(std::string_view context, std::string_view opener) const {
  std::lock_guard lock(shared_->mutex);
  auto& events = shared_->events;
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    const Json& m = *it;
    if (!m.contains("method") || m["method"] != "Target.targetCreated") continue;
    if (!m.contains("params") || !m["params"].is_object() || !m["params"].contains("targetInfo")) continue;
    const Json& info = m["params"]["targetInfo"];
    if (!info.is_object()) continue;
    const auto ctx = info.find("browserContextId");
    const auto from = info.find("openerId");
    if (ctx == info.end() || !ctx->is_string() || ctx->get_ref<const std::string&>() != context) continue;
    if (from == info.end() || !from->is_string() || from->get_ref<const std::string&>() != opener) continue;
    const auto target = info.find("targetId");
    std::optional<std::string> out;
    if (target != info.end() && target->is_string()) out = target->get<std::string>();
    events.erase(std::next(it).base());
    return out;
  }
  return std::nullopt;
}

bool CdpPipe::is_alive() const {
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->writer_running || !shared_->reader_running) return false;
  }
  if (pid_ <= 0) return false;
  siginfo_t info{};
  // WNOWAIT: the group keeps the reaping of its leader.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

std::vector<std::string> browser_launch_arguments(const LaunchSettings& settings) {
  std::vector<std::string> args{
      "--user-data-dir=" + settings.profile.string(),
      "--remote-debugging-pipe",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-sync",
      // A basic store means a key built into the browser: the signed-in
      // profile's saved passwords go to the system's keyring instead.
      settings.signed_in ? "--password-store=gnome-libsecret" : "--password-store=basic",
      "--use-mock-keychain",
      // A page's WebRTC would otherwise send its STUN and TURN packets over
      // UDP straight to any address, this computer's and private ones too,
      // around the guard. The fresh browser needs it as much as the
      // signed-in one: its agents' contexts carry their guards as their own
      // proxies. Chromium takes this switch as the preference's value.
      "--webrtc-ip-handling-policy=disable_non_proxied_udp",
  };
  if (settings.headless) {
    args.emplace_back("--headless=new");
    args.emplace_back("--window-size=1280,900");
  }
  if (settings.proxy) {
    // Loopback is sent direct unless the bypass list takes it out.
    args.push_back("--proxy-server=" + settings.proxy->server());
    args.push_back("--proxy-bypass-list=" + std::string(kProxyBypassNone));
  }
  args.emplace_back("about:blank");
  return args;
}

std::expected<std::shared_ptr<CdpPipe>, std::string> browser_launch(const LaunchSettings& settings,
                                                                    std::stop_token stop) {
  std::error_code ec;
  std::filesystem::create_directories(settings.profile, ec);
  if (ec) return std::unexpected("profile folder " + settings.profile.string() + ": " + ec.message());

  int to_browser[2] = {-1, -1};
  int from_browser[2] = {-1, -1};
  if (::pipe2(to_browser, O_CLOEXEC) != 0) {
    return std::unexpected("could not start " + settings.program.string() + ": " + std::strerror(errno));
  }
  if (::pipe2(from_browser, O_CLOEXEC) != 0) {
    const int failed = errno;
    close_fd(to_browser[0]);
    close_fd(to_browser[1]);
    return std::unexpected("could not start " + settings.program.string() + ": " + std::strerror(failed));
  }
  os::Command command{.program = settings.program.string(),
                      .args = browser_launch_arguments(settings),
                      .stdin_mode = os::Stdio::null,
                      .stdout_mode = os::Stdio::null,
                      .stderr_mode = os::Stdio::null,
                      // The starting thread is a turn's: the browser outlives it.
                      .die_with_parent = false,
                      .pass_fds = {{to_browser[0], 3}, {from_browser[1], 4}}};
  auto spawned = os::spawn_piped(command, settings.program);
  close_fd(to_browser[0]);
  close_fd(from_browser[1]);
  if (!spawned) {
    close_fd(to_browser[1]);
    close_fd(from_browser[0]);
    return std::unexpected("could not start " + settings.program.string() + ": " + spawned.error().message);
  }
  auto pipe = CdpPipe::attach(to_browser[1], from_browser[0], os::ProcessGroup::attach(spawned->pid), settings.proxy);
  auto version = pipe->run("Browser.getVersion", Json::object(), std::nullopt, stop, settings.start_wait);
  if (version) return pipe;
  if (stop.stop_requested()) return std::unexpected(std::string("cancelled"));
  if (version.error().ends_with("the browser closed")) {
    std::string closed = "could not connect to the browser: the browser closed";
    // Chromium ends at once for root unless its sandbox is switched off,
    // which this program never does: the person is told what to do instead.
    if (settings.as_root.value_or(::geteuid() == 0)) closed += std::string(kRootRefusal);
    return std::unexpected(std::move(closed));
  }
  return std::unexpected(std::string("the browser did not start within 10 s"));
}

}  // namespace qiv::browser
