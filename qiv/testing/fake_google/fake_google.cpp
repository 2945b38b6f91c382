/*
 * Runs a Python OAuth server as a child process and talks to it over loopback sockets, playing the
 * browser in sign-in tests. The constructor starts the child and reads its origin from the first
 * line it prints; set() and seen() build their addresses from that origin, and the destructor ends
 * the child. loopback_exchange() carries the traffic: it sends one request and returns the raw
 * answer, which small helpers pick apart. A child that does not start shows up as a gtest failure,
 * a failed exchange as an empty answer.
 */
#include "qiv/testing/fake_google/fake_google.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "qiv/core/ascii_case.hpp"

extern char** environ;

namespace qiv::testing {

namespace {

// Without QIV_SOURCE_DIR the path is relative, so the test then has to run from the source root.
std::filesystem::path script() {
  const char* source = std::getenv("QIV_SOURCE_DIR");
  return std::filesystem::path(source ? source : ".") / "qiv/testing/fake_google/fake_google.py";
}

// Port 0 marks an address that cannot be asked; loopback_exchange() then returns an empty answer
// without opening a socket.
struct Target {
  std::uint16_t port = 0;
  std::string path;
};

// Only "http://127.0.0.1:<port><path>" is asked: this is a test's browser.
Target loopback_target(std::string_view url) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!url.starts_with(kPrefix)) return {};
  url.remove_prefix(kPrefix.size());
  const auto slash = url.find('/');
  Target out;
  out.port = static_cast<std::uint16_t>(std::atoi(std::string(url.substr(0, slash)).c_str()));
  out.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  return out;
}

// Header names compare without regard to case: the program's receiver
// writes them in lower case.
std::string header(std::string_view answer, std::string_view name) {
  const auto head_end = answer.find("\r\n\r\n");
  std::size_t at = answer.find("\r\n");
  // `at` sits on the line break before the line to read, so the status line is skipped and the
  // search stops at the blank line before the body.
  while (at != std::string_view::npos && at < head_end) {
    const auto start = at + 2;
    const auto end = answer.find("\r\n", start);
    const auto line = answer.substr(start, end - start);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && ascii_iequals(line.substr(0, colon), name)) {
      auto value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    at = end;
  }
  return {};
}

std::string status_line(std::string_view answer) { return std::string(answer.substr(0, answer.find("\r\n"))); }

std::string body_of(std::string_view answer) {
  const auto at = answer.find("\r\n\r\n");
  return at == std::string_view::npos ? std::string() : std::string(answer.substr(at + 4));
}

}  // namespace

std::string loopback_exchange(std::string_view method, std::string_view url, std::string_view body) {
  const Target target = loopback_target(url);
  if (target.port == 0) return {};
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(target.port);
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    // "Connection: close" makes the server hang up after its answer, which ends the recv() loop
    // below; otherwise the loop would wait out the receive limit.
    std::string request = std::string(method) + " " + target.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n";
    request += body;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

FakeGoogle::FakeGoogle() {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe for the fake Google";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate does not inherit the close-on-exec flag, so the child keeps its standard output
  // while the original pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const std::string path = script().string();
  char python[] = "/usr/bin/python3";
  std::string path_arg = path;
  char* argv[] = {python, path_arg.data(), nullptr};
  const int spawned = ::posix_spawn(&pid_, python, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    pid_ = -1;
    ::close(out[0]);
    ADD_FAILURE() << "the fake Google did not start";
    return;
  }
  // The parent's write end is closed by now, so a child that exits without printing ends the loop
  // with read() returning 0 instead of blocking it.
  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  if (!line.starts_with("http://127.0.0.1:")) {
    ADD_FAILURE() << "the fake Google printed no origin (is python3-oauthlib installed?)";
    return;
  }
  origin_ = line;
}

FakeGoogle::~FakeGoogle() {
  // Without a child there is nothing to stop, and kill() with -1 would signal every process it may
  // reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

void FakeGoogle::set(const Json& modes) const {
  const std::string answer = loopback_exchange("POST", origin_ + "/control", modes.dump());
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
}

Json FakeGoogle::seen() const {
  // Parsing with exceptions off turns an empty or broken answer into a discarded value, which
  // callers get as null.
  auto parsed = Json::parse(body_of(loopback_exchange("GET", origin_ + "/seen")), nullptr, false);
  return parsed.is_discarded() ? Json() : parsed;
}

std::string FakeGoogle::follow(std::string_view address) const {
  std::string answer = loopback_exchange("GET", address);
  const std::string location = header(answer, "Location");
  if (status_line(answer).ends_with(" 302 Found") && !location.empty()) answer = loopback_exchange("GET", location);
  // The program's receiver may send the browser on to a page of the service.
  const std::string onward = header(answer, "Location");
  if (status_line(answer).ends_with(" 303 See Other") && !onward.empty()) {
    // Kept until the next 303, so a later follow() without one leaves the earlier address in
    // place.
    last_onward_ = onward;
    answer = loopback_exchange("GET", onward);
  }
  return status_line(answer);
}

}  // namespace qiv::testing
