// The link to a computer set up over ssh: a local socket under the reach
// folder's "tunnels" that ssh forwards to the runtime's socket there. A
// thread per computer keeps that ssh running and starts it again, after a
// growing pause, whenever it ends; the links registry reaches the runtime
// at "unix:" and the socket's path.
//
//   auto tunnel = Tunnel::start(std::move(ssh), tunnel_socket_path(folder, name), record.socket);
//   links.add({name, tunnel_address(tunnel->local()), token});
//   computers.tunnel_put(name, tunnel);   // tunnel_remove(name) closes it: ssh ends, the socket goes
//
// ssh is the person's own client with the connection-sharing options of
// every other run, so the runs of a removal ride on the tunnel's
// connection. The tunnel's ssh never puts itself in the background
// (ControlPersist=no ahead of those options): a master that forked away
// would hold the forwarding out of this thread's reach. When a shared
// connection is already there, ssh hands it the forwarding and ends; the
// thread then waits while the socket answers and starts its own once it
// stops answering.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/threads.hpp"
#include "qiv/reach/ssh.hpp"
#include "qiv/ui/places/computers/computers.hpp"

namespace qiv::ui {

// The longest pause between two starts of a tunnel's ssh.
inline constexpr std::chrono::seconds kTunnelBackoffCap{60};
// A run that lasted this long was a working tunnel: the next start waits
// the shortest pause again.
inline constexpr std::chrono::seconds kTunnelSteadyRun{60};

// How often a forwarding held by another ssh connection is looked at.
inline constexpr std::chrono::seconds kTunnelHandedOverPoll{5};

// "<folder>/<first 16 hex digits of SHA-256 of the name>.sock": a computer's
// name may hold anything, the socket's name never does.
std::filesystem::path tunnel_socket_path(const std::filesystem::path& tunnels_folder, std::string_view name);
// "unix:" and the path: where the links registry reaches the runtime.
std::string tunnel_address(const std::filesystem::path& socket);

// The arguments after the ssh program's own ("-F", "-i"): -N, batch mode,
// a keep-alive, ExitOnForwardFailure=yes, StreamLocalBindMask=0177 (the
// local socket is 0600), ControlPersist=no, the connection-sharing options,
// "-L" local:remote, "--", the target.
std::vector<std::string> tunnel_arguments(const reach::SshInvocation& ssh, const std::filesystem::path& local,
                                          std::string_view remote_socket);

// The pause before the next start after `failures` short runs in a row:
// 1 s, doubled each time, at most kTunnelBackoffCap.
std::chrono::milliseconds tunnel_backoff(int failures);

// Whether something accepts a connection on the socket file now.
bool unix_socket_answers(const std::filesystem::path& socket);

class Tunnel final : public ComputerTunnel {
 public:
  // Starts the keeping thread ("qiv-tunnel"); the socket's folder must exist.
  static std::shared_ptr<Tunnel> start(reach::SshInvocation ssh, std::filesystem::path local,
                                       std::string remote_socket);
  ~Tunnel() override;
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  const std::filesystem::path& local() const { return local_; }
  // How many times ssh was started so far.
  int starts() const;
  // Ends ssh (its whole group) and the thread, then deletes the socket
  // file. Idempotent.
  void close() override;

 private:
  struct Shared;
  Tunnel(std::filesystem::path local, std::shared_ptr<Shared> shared);

  std::filesystem::path local_;
  std::shared_ptr<Shared> shared_;
  std::mutex mutex_;
  Thread thread_;
};

}  // namespace qiv::ui
