/*
 * Checks the tunnel's pure functions first and then a whole tunnel, with the real ssh against a
 * loopback server. There a Greeter plays the socket on the other computer and greeting_through
 * connects to the local end, so reading "hi" proves the full path. The test kills that ssh, waits
 * for the tunnel's thread to start another, then closes the tunnel and looks for a leftover
 * process or socket file.
 */
#include "qiv/ui/places/computers/tunnel.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "qiv/reach/ssh.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/testing/ssh_test_server.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/places/computers/setup_task_test_support.hpp"

namespace qiv::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Tunnel, ArgumentsPauseAndName) {
  const reach::SshProgram program{.program = "/usr/bin/ssh", .config_file = std::nullopt, .key_file = std::nullopt};
  qiv::testing::TempDir dir;
  auto ssh = reach::ssh_invocation_new(dir.path(), program, *reach::SshTarget::parse("me@box"));
  ASSERT_TRUE(ssh) << ssh.error();
  std::vector<std::string> expected = {"-N", "-o", "BatchMode=yes", "-o", "ServerAliveInterval=15",
                                       "-o", "ExitOnForwardFailure=yes", "-o", "StreamLocalBindMask=0177",
                                       "-o", "ControlPersist=no"};
  // Taken from the same function the tunnel calls, so the test fixes the place of these options in
  // the list and not their content.
  for (auto& arg : reach::ssh_control_args(*ssh)) expected.push_back(arg);
  for (const char* arg : {"-L", "/t/a.sock:/h/.local/state/qiv-desktop/sock/serve.sock", "--", "me@box"}) {
    expected.push_back(arg);
  }
  EXPECT_EQ(tunnel_arguments(*ssh, "/t/a.sock", "/h/.local/state/qiv-desktop/sock/serve.sock"), expected);

  struct Case {
    int failures;
    std::chrono::milliseconds pause;
  };
  // Six failures mean five doublings, 32 s; a seventh would give 64 s and is cut to 60 s, where 40
  // failures stay too.
  for (const Case& c : {Case{1, 1s}, Case{2, 2s}, Case{3, 4s}, Case{6, 32s}, Case{7, 60s}, Case{40, 60s}}) {
    EXPECT_EQ(tunnel_backoff(c.failures), c.pause) << c.failures;
  }
  // The name never reaches the socket's name.
  EXPECT_EQ(tunnel_socket_path("/t", "me@box/../x").parent_path(), fs::path("/t"));
  // Sixteen hex digits and the five characters of ".sock", however long the name is.
  EXPECT_EQ(tunnel_socket_path("/t", "a").filename().string().size(), 16u + 5u);
  EXPECT_NE(tunnel_socket_path("/t", "a"), tunnel_socket_path("/t", "b"));
  EXPECT_EQ(tunnel_address("/t/a.sock"), "unix:/t/a.sock");
}

// A socket "on the other computer" (the loopback sshd's host is this one)
// that writes "hi" to every connection.
class Greeter {
 public:
  explicit Greeter(const fs::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    // Started after listen, so a connection made before the first accept waits in the backlog and
    // is not refused.
    thread_ = std::jthread([this] {
      for (;;) {
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        (void)!::write(client, "hi", 2);
        ::close(client);
      }
    });
  }
  // The shutdown makes the blocked accept fail, which ends the loop. The thread is joined only
  // after this body, when the members are destroyed, and without that wake-up the join would hang.
  ~Greeter() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }

 private:
  int fd_ = -1;
  std::jthread thread_;
};

// What a connection to the tunnel's end reads first; empty when none.
std::string greeting_through(const fs::path& local) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, local.c_str(), local.native().size());
  std::string out;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    char buffer[8];
    const auto got = ::read(fd, buffer, sizeof buffer);
    // An end of stream or an error leaves the text empty, so callers can simply try again.
    if (got > 0) out.assign(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
}

TEST(Tunnel, KeptOpenAcrossALostConnectionAndClosedWithItsSocket) {
  qiv::testing::SshTestServer peer;
  ASSERT_NE(peer.port(), 0);
  // The tunnel's ssh runs in batch mode and cannot ask about an unknown key, so the key has to be
  // known beforehand.
  peer.trust_host_key();
  qiv::testing::TempDir dir;
  Greeter greeter(dir / "remote.sock");
  const reach::SshProgram program{.program = "/usr/bin/ssh", .config_file = peer.client_config(), .key_file = std::nullopt};
  auto ssh = reach::ssh_invocation_new(dir / "ssh", program, *reach::SshTarget::parse("127.0.0.1"));
  ASSERT_TRUE(ssh) << ssh.error();
  // ssh creates the socket file but not the folder it lies in.
  fs::create_directories(dir / "tunnels");
  const fs::path local = tunnel_socket_path(dir / "tunnels", "box");

  auto tunnel = Tunnel::start(std::move(*ssh), local, (dir / "remote.sock").string());
  ASSERT_TRUE(qiv::testing::eventually([&] { return greeting_through(local) == "hi"; }, 20s)) << peer.log();
  struct stat st {};
  ASSERT_EQ(::lstat(local.c_str(), &st), 0);
  // The mask 0177 takes all but the owner's read and write from 0777, which leaves 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(tunnel->starts(), 1);

  // The connection goes (its ssh is killed); ssh is started again.
  const auto pid = testing::ssh_with_argument(local.string());
  ASSERT_TRUE(pid);
  // SIGKILL gives ssh no chance to delete its socket file, so the next start works only if the
  // tunnel's thread removes it first.
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  // Both conditions are needed: the count rises before the new ssh has connected, and the greeting
  // shows that it did.
  ASSERT_TRUE(qiv::testing::eventually([&] { return tunnel->starts() >= 2 && greeting_through(local) == "hi"; }, 20s))
      << peer.log();

  tunnel->close();
  EXPECT_FALSE(fs::exists(fs::symlink_status(local)));
  EXPECT_EQ(greeting_through(local), "");
  EXPECT_FALSE(testing::ssh_with_argument(local.string())) << "the tunnel's ssh outlived it";
}

}  // namespace
}  // namespace qiv::ui
