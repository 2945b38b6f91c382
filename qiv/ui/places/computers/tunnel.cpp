/*
 * Keeps an ssh process running that forwards a local socket file to a socket on the target.
 * Tunnel::start fills a Shared and hands it to a thread, whose loop clears the old socket file,
 * runs ssh until it ends and pauses before the next start. The thread holds Shared and not the
 * Tunnel, so dropping the last handle still destroys the Tunnel, and close() stops the thread.
 */
#include "qiv/ui/places/computers/tunnel.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "qiv/core/digest.hpp"
#include "qiv/core/log.hpp"
#include "qiv/core/wait.hpp"
#include "qiv/os/limits.hpp"
#include "qiv/reach/failure.hpp"
#include "qiv/reach/run_loop.hpp"

namespace qiv::ui {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The socket file a tunnel left: ssh binds no path that is already there,
// and the folder is ours alone, so whatever socket lies there is our own.
void remove_socket_file(const fs::path& path) {
  // lstat looks at the entry itself, so a symbolic link or a regular file is left alone; a missing
  // path is no error.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
}

}  // namespace

fs::path tunnel_socket_path(const fs::path& tunnels_folder, std::string_view name) {
  return tunnels_folder / (sha256_hex(name).substr(0, 16) + ".sock");
}

std::string tunnel_address(const fs::path& socket) { return "unix:" + socket.string(); }

std::vector<std::string> tunnel_arguments(const reach::SshInvocation& ssh, const fs::path& local,
                                          std::string_view remote_socket) {
  // ssh keeps the first value it meets for an option, so ControlPersist=no has to stand before the
  // sharing options appended below.
  std::vector<std::string> args = {"-N",
                                   "-o", "BatchMode=yes",
                                   "-o", "ServerAliveInterval=15",
                                   "-o", "ExitOnForwardFailure=yes",
                                   "-o", "StreamLocalBindMask=0177",
                                   "-o", "ControlPersist=no"};
  for (auto& arg : reach::ssh_control_args(ssh)) args.push_back(std::move(arg));
  args.push_back("-L");
  args.push_back(local.string() + ":" + std::string(remote_socket));
  // Ends the options, so the target's text cannot be read as one.
  args.push_back("--");
  args.push_back(ssh.target.display());
  return args;
}

std::chrono::milliseconds tunnel_backoff(int failures) {
  std::chrono::milliseconds pause = 1s;
  // One failure doubles nothing and gives 1 s; seven double six times to 64 s, cut to 60 s below.
  // The cap in the condition also keeps a large count from overflowing.
  for (int i = 1; i < failures && pause < kTunnelBackoffCap; ++i) pause *= 2;
  return std::min<std::chrono::milliseconds>(pause, kTunnelBackoffCap);
}

bool unix_socket_answers(const fs::path& socket) {
  sockaddr_un address{};
  const std::string& text = socket.native();
  if (text.size() >= os::kMaxUnixSocketPath) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, text.data(), text.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return answered;
}

// Filled before the thread starts and only read afterwards, except for the count, which the thread
// raises while starts() may read it: hence the atomic.
struct Tunnel::Shared {
  reach::SshInvocation ssh;
  fs::path local;
  std::string remote;
  std::atomic<int> starts{0};
};

Tunnel::Tunnel(fs::path local, std::shared_ptr<Shared> shared) : local_(std::move(local)), shared_(std::move(shared)) {}

std::shared_ptr<Tunnel> Tunnel::start(reach::SshInvocation ssh, fs::path local, std::string remote_socket) {
  auto shared = std::make_shared<Shared>();
  shared->ssh = std::move(ssh);
  shared->local = local;
  shared->remote = std::move(remote_socket);
  std::shared_ptr<Tunnel> tunnel(new Tunnel(std::move(local), shared));
  tunnel->thread_ = spawn("qiv-tunnel", [shared](std::stop_token stop) {
    int failures = 0;
    while (!stop.stop_requested()) {
      remove_socket_file(shared->local);
      os::Command command = reach::ssh_command_new(shared->ssh);
      for (auto& arg : tunnel_arguments(shared->ssh, shared->local, shared->remote)) command.args.push_back(std::move(arg));
      const auto began = std::chrono::steady_clock::now();
      shared->starts.fetch_add(1);
      // No limit: the run is the tunnel. Stopping ends ssh's whole group.
      auto run = reach::run_collected(std::move(command), reach::SshInput::none(),
                                      std::chrono::duration<double>::max(), stop);
      if (stop.stop_requested()) break;
      if (run && run->status.success()) {
        // Handed to a shared connection that was already there.
        while (unix_socket_answers(shared->local) && sleep_for(kTunnelHandedOverPoll, stop)) {
        }
        // The wait ends when the socket stops answering or when a stop cuts the sleep short; only
        // the first leads to a new start.
        if (stop.stop_requested()) break;
      } else {
        const std::string why = run ? reach::remote_failure_text(run->err) : run.error().text;
        log::warn(kComputersLog, "the tunnel's ssh ended", {{"target", shared->ssh.target.display()}, {"error", why}});
      }
      // The time includes the wait on a handed-over socket. The third short run in a row pauses 4
      // s; one of 60 s or more sets the count to 1, so 1 s.
      failures = std::chrono::steady_clock::now() - began >= kTunnelSteadyRun ? 1 : failures + 1;
      if (!sleep_for(tunnel_backoff(failures), stop)) break;
    }
  });
  return tunnel;
}

Tunnel::~Tunnel() { close(); }

int Tunnel::starts() const { return shared_->starts.load(); }

void Tunnel::close() {
  std::lock_guard lock(mutex_);
  // A second caller waits for the lock, then finds no thread and returns.
  if (!thread_.joinable()) return;
  thread_.request_stop();
  // On the tunnel's own thread the Thread detaches rather than joins.
  thread_ = Thread();
  // Comes after the stop, since a loop still running could let ssh bind the path again.
  remove_socket_file(local_);
}

}  // namespace qiv::ui
