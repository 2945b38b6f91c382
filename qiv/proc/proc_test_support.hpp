// A registry over temporary folders for the process tests, with the shell's
// environment the program's own (no login shell per test).
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "qiv/proc/registry.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/testing/scoped_env.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::proc::testing {

using namespace std::chrono_literals;

using qiv::testing::eventually;

inline std::shared_ptr<const ShellEnvironment> own_shell() {
  return std::make_shared<ShellEnvironment>(
      "/bin/bash", [](const std::filesystem::path&, std::chrono::milliseconds) {
        return std::optional<Environment>(own_environment());
      });
}

struct Fixture {
  qiv::testing::TempDir store;
  qiv::testing::TempDir project;
  std::shared_ptr<ProcessRegistry> registry;

  explicit Fixture(RegistryOptions options = {}) {
    std::filesystem::create_directories(project.path() / "web");
    options.folder = store.path() / "processes";
    if (!options.shell) options.shell = own_shell();
    registry = ProcessRegistry::open(std::move(options));
  }
  ~Fixture() {
    if (registry) stop_all(*registry);
  }

  Info start(const std::string& command, std::optional<std::uint16_t> port = std::nullopt,
             std::optional<std::string> open = std::nullopt, const std::string& folder = "") {
    auto started = registry->start(project.path(), folder, command, port, std::move(open), {});
    EXPECT_TRUE(started) << (started ? "" : started.error().text());
    return started ? started->info : Info{};
  }

  State state_of(const std::string& id) const {
    const auto info = registry->info(id);
    return info ? info->state : State::stopped;
  }
  bool ended(const std::string& id) const {
    const auto s = state_of(id);
    return s == State::exited || s == State::stopped;
  }
};

// A listening socket on a loopback address; its port is free for others
// once it is closed.
class Listener {
 public:
  explicit Listener(bool six) {
    fd_ = ::socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (six) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&address);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&address);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *a;
    }
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(six ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }
  ~Listener() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Every event received until the predicate on the list holds.
inline std::vector<Event> collect(BroadcastReceiver<Event>& events, const std::function<bool(const std::vector<Event>&)>& done) {
  std::vector<Event> got;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done(got) && std::chrono::steady_clock::now() < deadline) {
    auto r = events.try_recv();
    if (auto* e = std::get_if<Event>(&r)) {
      got.push_back(std::move(*e));
    } else {
      std::this_thread::sleep_for(2ms);
    }
  }
  return got;
}

// The program started with variables that hold secrets under names beyond
// a key's or a token's, and an address with a password in it, beside some
// that only look alike, and HOME a folder of its own (so a login shell reads
// no profile of the person's). Everything is put back at the end.
class SecretLookingVariables {
 public:
  // A shell line printing each variable, "-" for one that is not set, and
  // what it prints where only the look-alikes reach the shell.
  static constexpr const char* kEcho =
      "echo \"[${MY_PASSWD:--}][${SESSION_COOKIE:--}][${DATABASE_URL:--}][${GIT_ASKPASS:--}][${PASSPORT_NO:--}]"
      "[${PWD:+pwd}]\"";
  static constexpr const char* kSeen = "[-][-][-][/usr/lib/git-core/askpass][P123][pwd]";

 private:
  qiv::testing::TempDir home_;
  qiv::testing::ScopedEnv set_{{"MY_PASSWD", "hunter2-passwd"},
                               {"SESSION_COOKIE", "cookie-value-1"},
                               {"DATABASE_URL", "postgres://u:pw@host/db"},
                               {"GIT_ASKPASS", "/usr/lib/git-core/askpass"},
                               {"PASSPORT_NO", "P123"},
                               {"HOME", home_.path().string()}};
};

}  // namespace qiv::proc::testing
