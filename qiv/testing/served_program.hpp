// A built qiv-desktop served on loopback for tests that run several of them
// against each other: each with its own home folder and store, on a free
// port below those the system hands out by itself (the port the address line
// it prints names), waited for until its /health answers, and called over
// its own HTTP with curl.
//
// Every program runs in a process group of its own, which stopping ends
// whole. A watcher process beside it ends that group once the test process
// is gone, however it went (a crash, a kill, the runner's timeout), so no
// program outlives its test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "qiv/core/json.hpp"
#include "qiv/testing/subprocess.hpp"

namespace qiv::testing {

// Variables set (or, with nullopt, removed) on top of this process's.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// One child process of `program` with `args` (after its own name), its
// environment this process's with `env` on top, in `cwd`, writing to
// `out_fd` and `err_fd`. In a process group of its own when `own_group`.
// The child's pid; -1 when the fork failed.
pid_t spawn_child(const std::filesystem::path& program, const std::vector<std::string>& args, const EnvChanges& env,
                  const std::filesystem::path& cwd, int out_fd, int err_fd, bool own_group);

struct HttpAnswer {
  int status = 0;  // 0 when no answer came
  std::string body;
  std::string error;  // curl's words when no answer came
};

// The processes whose environment sets HOME to `home`: a program served on
// that home and whatever it started, in its process group or out of it.
std::vector<pid_t> processes_at_home(const std::filesystem::path& home);

// The project and chat a `hello` answer's summary names, with its runtime:
// the location its project's operations go to.
inline Json location_of_hello(const Json& hello) {
  const Json result = hello.value("result", Json::object());
  const Json summary = result.value("summary", Json::object());
  return Json{{"runtime", result.value("runtime", "")},
              {"project", summary.value("project", Json::object()).value("id", "")},
              {"session", summary.value("session", Json::object()).value("id", "")}};
}

// The params of one operation on the project at `location`, as the page
// makes them for the host's "resource" call.
inline Json project_operation(const Json& location, std::string_view kind, Json input) {
  return Json{{"ref", Json{{"location", location}, {"kind", "project"}, {"id", ""}}},
              {"operation", Json{{"kind", std::string(kind)}, {"input", std::move(input)}}}};
}

// The lowest port the system hands out by itself, to a socket that binds
// none or connects (a served program's first start takes one below it).
std::uint16_t first_system_port();

class ServedProgram {
 public:
  struct Options {
    bool tokens = false;              // --tokens: clients need a saved token or a pairing
    std::string model = "mock:demo";  // --model
    std::string script;               // the mock model's script (the demo script when empty)
    EnvChanges env;                   // on top of HOME, the script and the stop grace
  };

  // Its home is `home` (created), its store `home`/store.
  ServedProgram(std::filesystem::path home, Options options);
  ServedProgram(const ServedProgram&) = delete;
  ServedProgram& operator=(const ServedProgram&) = delete;
  ~ServedProgram();

  // Serves it, the first time on a free port below those the system hands
  // out by itself, later on the same one (so what was linked to it finds it
  // again); waits (a minute at most) for its address line and for /health
  // to answer.
  ::testing::AssertionResult start();
  // Ctrl-C to its group, waited for (30 s at most, then the group is
  // killed and the test fails); its exit code, -1 when it did not exit.
  int stop();
  // kill -9 to its group, reaped.
  void kill();

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }
  // The token its address line carries (served without --tokens), or the
  // one set with use_token.
  const std::string& token() const { return token_; }
  void use_token(std::string token) { token_ = std::move(token); }
  const std::filesystem::path& home() const { return home_; }
  // What the next start uses (a variable changed for a restart).
  Options& options() { return options_; }
  std::filesystem::path store() const { return home_ / "store"; }
  // What its latest start printed on its output and its errors.
  std::string output() const;
  std::string errors() const;

  // `qiv-desktop WORDS...` run on this program's home (its `token` command
  // and the like), `env` set on top.
  ProgramResult command(const std::vector<std::string>& words, const EnvChanges& env = {}) const;

  // One request to its own HTTP: `method` to `path` with `body` (JSON when
  // not empty) and `headers` ("Name: value"); 30 s at most.
  HttpAnswer http(std::string_view method, std::string_view path, const std::string& body = {},
                  const std::vector<std::string>& headers = {}) const;
  // One host call over /rpc with the token, as the page makes it: the
  // envelope ({"ok", "result"} or {"ok", "error"}); null when the answer
  // was not JSON.
  Json rpc(std::string_view method, const Json& params) const;

 private:
  ::testing::AssertionResult start_once();

  std::filesystem::path home_;
  Options options_;
  std::string token_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  pid_t watcher_ = -1;
  int watch_fd_ = -1;  // the watcher ends the group when this closes
  int starts_ = 0;
};

}  // namespace qiv::testing
