// A loopback OpenSSH server of the test's own, for tests that run the real
// ssh client against another "computer": `sshd -D -e -f <cfg>` on a free
// 127.0.0.1 port with its own host key, authorized key, pid file and
// scratch home (the sessions get HOME set to it), never the system service.
// The client side is a configuration file for `ssh -F` that names the port,
// the test's key and a known-hosts file of its own, so no test touches the
// real ~/.ssh.
//
//   qiv::testing::SshTestServer peer;
//   peer.trust_host_key();                         // known_hosts names its key
//   run({"ssh", "-F", peer.client_config(), "--", "127.0.0.1", "true"});
//   EXPECT_EQ(peer.logins(), 1);
//
// Sessions log in as the user the tests run as (root in CI, which also
// needs /run/sshd: the fixture makes it). Their PATH begins with bin_dir(),
// empty at first, so a test can put a tool of its own in front of the
// system's. A failure to make the keys or start the server fails the
// calling test; port() is then 0.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "qiv/testing/temp_dir.hpp"

namespace qiv::testing {

class SshTestServer {
 public:
  // `session_env`: more variables the sessions get beside HOME and PATH
  // (values without blanks or quotes), such as a model script for a program
  // a test sets up there.
  explicit SshTestServer(const std::vector<std::pair<std::string, std::string>>& session_env = {});
  ~SshTestServer();
  SshTestServer(const SshTestServer&) = delete;
  SshTestServer& operator=(const SshTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // For `ssh -F`: HostName 127.0.0.1, the port, the key, IdentitiesOnly,
  // the known-hosts file, no global known hosts.
  std::filesystem::path client_config() const { return dir_ / "client_config"; }
  std::filesystem::path known_hosts() const { return dir_ / "known_hosts"; }
  // The HOME of the sessions.
  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path bin_dir() const { return dir_ / "bin"; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Writes the server's host key into the known-hosts file.
  void trust_host_key() const;
  // Empties the known-hosts file.
  void forget_host_keys() const;
  // Takes the test's key out of the authorized keys.
  void refuse_key() const;
  // Ends the server and starts it again on the same port, with a new host
  // key when asked.
  void restart(bool new_host_key);
  // Ends the server (by its pid).
  void stop();

  // Everything the server logged so far, and how many logins it accepted.
  std::string log() const;
  int logins() const;

 private:
  void start();

  TempDir dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// A loopback port that nothing listens on at this moment.
std::uint16_t free_loopback_port();

// The stand-in of the agent program for set-up tests (reach_stand_in.sh).
std::filesystem::path reach_stand_in_program();

}  // namespace qiv::testing
