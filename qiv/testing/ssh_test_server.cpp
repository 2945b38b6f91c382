/*
 * Sets up a private sshd in a scratch folder and controls its process for a test. The constructor
 * makes both key pairs, picks a port, writes the server and client configurations, and only then
 * calls start(), which forks sshd and polls the port. Later calls mostly work by rewriting files
 * in that folder, which sshd or the client reads at the next login, while logins() reads results
 * back from the log file. pid_ ties start() and stop() together: above zero means a child that
 * still has to be reaped.
 */
#include "qiv/testing/ssh_test_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "qiv/testing/subprocess.hpp"

namespace qiv::testing {
namespace {

bool keygen(const std::filesystem::path& key) {
  std::error_code ec;
  // ssh-keygen asks before it overwrites a key, so the old pair goes first; restart() reuses the
  // same path.
  std::filesystem::remove(key, ec);
  std::filesystem::remove(key.string() + ".pub", ec);
  const auto run = run_program("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", key.string()}, {});
  if (run.exit_code != 0) ADD_FAILURE() << "ssh-keygen failed: " << run.err;
  return run.exit_code == 0;
}

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  std::uint16_t port = 0;
  // sin_port is still 0 here, so the kernel picks a free port and getsockname reads it back. The
  // result stays 0 if either call fails.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

SshTestServer::SshTestServer(const std::vector<std::pair<std::string, std::string>>& session_env) {
  const auto at = [&](const char* name) { return (dir_ / name).string(); };
  std::filesystem::create_directories(home());
  std::filesystem::create_directories(bin_dir());
  // sshd's privilege separation wants this folder to exist.
  ::mkdir("/run/sshd", 0755);
  if (!keygen(dir_ / "host_key") || !keygen(dir_ / "client_key")) return;
  std::filesystem::copy_file(dir_ / "client_key.pub", dir_ / "authorized_keys",
                             std::filesystem::copy_options::overwrite_existing);
  // Chosen once and written into both configurations, so a restart keeps the same port.
  port_ = free_loopback_port();
  std::ofstream config(at("sshd_config"));
  config << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << at("host_key")
         << "\nPidFile " << at("sshd.pid") << "\nAuthorizedKeysFile "
         << at("authorized_keys")
         << "\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
            "StrictModes no\nAllowStreamLocalForwarding yes\nPermitRootLogin "
            "prohibit-password\nLogLevel VERBOSE\nSetEnv HOME="
         << home().string() << " PATH=" << bin_dir().string()
         << ":/usr/local/bin:/usr/bin:/bin";
  // The SetEnv line is still open here: a pair {"A", "1"} adds " A=1" after PATH, and a blank
  // inside a value would split it.
  for (const auto& [name, value] : session_env) config << " " << name << "=" << value;
  config << "\n";
  // sshd must find the whole file on disk, so it is closed before start().
  config.close();
  std::ofstream(at("client_config")) << "Host *\n  HostName 127.0.0.1\n  Port " << port_ << "\n  IdentityFile "
                                     << at("client_key") << "\n  IdentitiesOnly yes\n  UserKnownHostsFile "
                                     << known_hosts().string() << "\n  GlobalKnownHostsFile /dev/null\n";
  forget_host_keys();
  start();
}

SshTestServer::~SshTestServer() { stop(); }

void SshTestServer::start() {
  // Appending keeps the earlier log over a restart, so logins() counts across restarts too.
  const int log = ::open((dir_ / "sshd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // -D keeps sshd in the foreground, so pid_ is the server itself, and -e sends its log to stderr,
  // which the child points at sshd.log.
  const std::vector<std::string> argv_text = {"/usr/sbin/sshd", "-D", "-e", "-f", (dir_ / "sshd_config").string()};
  std::vector<char*> argv;
  for (const auto& a : argv_text) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(log, STDERR_FILENO);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(log);
  // Up to 200 tries 25 ms apart, about 5 seconds of waiting.
  for (int i = 0; i < 200; ++i) {
    if (accepts(port_)) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is already reaped, so stop() must not signal this pid again.
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ADD_FAILURE() << "sshd did not start: " << this->log();
}

void SshTestServer::stop() {
  // Makes a second stop() harmless, and keeps kill() from getting -1, which would signal every
  // process it may reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void SshTestServer::restart(bool new_host_key) {
  stop();
  // known_hosts is left alone, so a client that trusted the old key now sees a changed one.
  if (new_host_key) keygen(dir_ / "host_key");
  start();
}

void SshTestServer::trust_host_key() const {
  std::ifstream in(dir_ / "host_key.pub");
  std::string type;
  std::string key;
  in >> type >> key;
  // ssh looks up a port other than 22 in the bracketed form. Opening the file truncates it, so
  // this entry replaces earlier ones.
  std::ofstream(known_hosts()) << "[127.0.0.1]:" << port_ << " " << type << " " << key << "\n";
}

void SshTestServer::forget_host_keys() const { std::ofstream(known_hosts()).flush(); }

// Opening for output empties the file. sshd reads it at each login, so no restart is needed.
void SshTestServer::refuse_key() const { std::ofstream(dir_ / "authorized_keys").flush(); }

std::string SshTestServer::log() const {
  std::ifstream in(dir_ / "sshd.log", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int SshTestServer::logins() const {
  const std::string text = log();
  int count = 0;
  for (auto at = text.find("Accepted publickey"); at != std::string::npos; at = text.find("Accepted publickey", at + 1)) {
    ++count;
  }
  return count;
}

std::filesystem::path reach_stand_in_program() { return QIV_REACH_STAND_IN; }

}  // namespace qiv::testing
