// The built program served with --serve for the tests that run it: started
// with its pipes, its address line read, host calls over /rpc, and a task
// whose turn is held at a gate (the model's answer, which the test's model
// service keeps back until the test opens it).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qiv/core/json.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/testing/fake_model_services.hpp"
#include "qiv/testing/served_program.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/ui/access/access_file.hpp"
#include "qiv/ui/serve/serve_test_support.hpp"

namespace qiv::ui::served {

using namespace std::chrono_literals;

struct Program {
  pid_t pid = -1;
  int out = -1;
  int err = -1;

  // Reads the pipe until a line end has arrived or `wait` passed.
  static std::string read_line(int fd, std::chrono::milliseconds wait) {
    std::string text;
    char c;
    while (text.empty() || text.back() != '\n') {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
      if (::read(fd, &c, 1) != 1) break;
      text += c;
    }
    return text;
  }
};

using Env = std::vector<std::pair<std::string, std::string>>;

// Forks the built program served on `address` with `model`, its store in
// `home`, its output and errors written to `out_fd` and `err_fd`. Its
// environment is made here, before the fork: this process's, without the
// variables that would point it at another runtime, with HOME, the demo
// script and the stop grace (`grace` seconds), then `env`. `extra` arguments
// (such as "--tokens") follow the others; in a process group of its own
// when `own_group`. The child's pid; -1 when the fork failed.
inline pid_t spawn_served(const std::filesystem::path& home, const std::string& address, const std::string& grace,
                          const Env& env, const std::string& model, const std::vector<std::string>& extra,
                          int out_fd, int err_fd, bool own_group = false) {
  std::vector<std::string> args = {"--serve", address, "--store", (home / "store").string(), "--model", model};
  args.insert(args.end(), extra.begin(), extra.end());
  const char* source = std::getenv("QIV_SOURCE_DIR");
  qiv::testing::EnvChanges vars = {
      {"HOME", home.string()},
      {"QIV_MOCK_SCRIPT", std::string(source ? source : ".") + "/page/demo/mock-script.json"},
      {"QIV_STOP_GRACE_SECS", grace},
      {"QIV_PUBLIC_URL", std::nullopt},
      {"QIV_TOKEN", std::nullopt},
  };
  for (const auto& [name, value] : env) vars[name] = value;
  return qiv::testing::spawn_child(qiv::testing::built_program("app/qiv-desktop"), args, vars, home, out_fd, err_fd,
                                   own_group);
}

// The program served on loopback with `model` (the mock model by default),
// in `home`; `env` is set on top of HOME, the demo script and the grace;
// `extra` arguments (such as "--tokens") follow the others.
inline Program start(const std::filesystem::path& home, const std::string& grace, const Env& env = {},
              const std::string& model = "mock:demo", const std::vector<std::string>& extra = {}) {
  int out[2], err[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  const pid_t pid = spawn_served(home, "127.0.0.1:0", grace, env, model, extra, out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  return Program{pid, out[0], err[0]};
}

// Stops the program with Ctrl-C when it goes out of scope, however the test
// ends, and waits for it within 30 seconds; one that outstays them is killed
// and fails the test.
struct StopOnExit {
  explicit StopOnExit(Program& program) : p(program) {}
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;
  ~StopOnExit() {
    ::kill(p.pid, SIGINT);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    int status = 0;
    while (::waitpid(p.pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the served program did not stop on Ctrl-C";
        ::kill(p.pid, SIGKILL);
        ::waitpid(p.pid, &status, 0);
        break;
      }
      ::usleep(20'000);
    }
    ::close(p.out);
    ::close(p.err);
  }
  Program& p;
};

struct Address {
  std::uint16_t port = 0;
  std::string token;
};

// The port and token of the address line the program prints first.
inline Address address_of(const std::string& line) {
  const std::string prefix = "http://127.0.0.1:";
  if (!line.starts_with(prefix)) return {};
  const auto slash = line.find('/', prefix.size());
  const auto token = line.find("token=");
  if (slash == std::string::npos || token == std::string::npos) return {};
  return Address{static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size(), slash - prefix.size()))),
                 line.substr(token + 6, line.find_first_of("\r\n", token) - token - 6)};
}

// One host call over /rpc, as the page makes it: the answer's envelope,
// waited for at most `wait` between reads.
inline Json rpc(const Address& at, std::string_view method, const Json& params,
                std::chrono::milliseconds wait = 10s) {
  testing::RawClient client(at.port);
  const std::string body = Json{{"method", std::string(method)}, {"params", params}}.dump();
  client.send("POST /rpc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(at.port) + "\r\nx-qiv-token: " + at.token +
              "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
  return parse_json(testing::body_of(client.read_until_close(wait))).value_or(Json());
}

// Where the page's project calls go: the runtime, project and session that
// hello names.
inline Json hello_location(const Address& at) { return qiv::testing::location_of_hello(rpc(at, "hello", Json::object())); }

// One operation on the project at `location`, as the page makes it.
inline Json project_call(const Address& at, const Json& location, std::string_view kind, Json input) {
  return rpc(at, "resource", qiv::testing::project_operation(location, kind, std::move(input)));
}

// The agent `name` made in the project at `location`: the call's envelope.
inline Json create_agent(const Address& at, const Json& location, const std::string& name, const std::string& role) {
  return project_call(at, location, "create_agent",
                      Json{{"request_id", "agent-" + name}, {"spec", Json{{"name", name}, {"role", role}}}});
}

// The port of the loopback address line the program prints first; 0 when
// it printed none within a minute.
inline std::uint16_t loopback_port(Program& program) {
  const std::string line = Program::read_line(program.out, 60s);
  const std::string prefix = "http://127.0.0.1:";
  if (!line.starts_with(prefix)) return 0;
  return static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
}

// The store in `home` a program serves with --tokens: its access file holds
// the desk's token and a code a phone pairs with (usable 10 minutes, the
// pairing lasting an hour).
struct Pairing {
  std::string owner;
  std::string code;
};
inline Pairing prepare_pairing(const std::filesystem::path& home) {
  std::filesystem::create_directories(home / "store");
  AccessFile access(home / "store" / "access.json");
  std::string owner = access.create_token("desk").value();
  std::string code =
      access.create_pairing_code("Phone", 600s, 3600s, std::nullopt, CredentialScope::external_client).value();
  return Pairing{std::move(owner), std::move(code)};
}

// The credential a phone gets by pairing with `code` over curl; empty when
// the pairing was refused.
inline std::string pair_phone(const std::string& base, const std::string& code) {
  auto r = qiv::testing::run_program(
      "/usr/bin/curl", {"-sS", "-X", "POST", "-H", "Content-Type: application/json", "--data",
                        R"({"code":")" + code + R"(","deviceName":"Pixel","installationNonce":"n-1"})",
                        base + "/client/v1/pair"});
  auto answer = parse_json(r.out);
  return answer && answer->is_object() && answer->contains("credential") && (*answer)["credential"].is_string()
             ? (*answer)["credential"].get<std::string>()
             : std::string();
}

// Everything the pipe still gives until it closes.
inline std::string read_rest(int fd) {
  std::string text;
  for (std::string line; !(line = Program::read_line(fd, 30s)).empty();) text += line;
  return text;
}
// A task the person handed an agent, its turn held at a gate: the model's
// answer, which the test's model service keeps back until it opens the gate.
struct HeldTask {
  qiv::testing::FakeOpenAiService service;
  std::shared_ptr<qiv::testing::StreamFeed> gate;
  Program program;

  static constexpr std::string_view kModel = "openai:gpt-test";
  // Two lines: a task that answers with one short line is asked again.
  static constexpr const char* kAnswer = "Counted: three words.\nI counted them one by one.";

  explicit HeldTask(const std::filesystem::path& home) : program(start(home, "7", model_env(), std::string(kModel))) {}

  // What points the program at the test's model service.
  Env model_env() const { return {{"OPENAI_API_KEY", "test-key"}, {"OPENAI_BASE_URL", service.base_url()}}; }

  // Creates an agent, hands it a task and waits until its turn asks the
  // model; false (with what went wrong) when it did not get there.
  ::testing::AssertionResult hold_a_task() {
    const Address at = address_of(Program::read_line(program.out, 60s));
    if (at.port == 0) return ::testing::AssertionFailure() << Program::read_line(program.err, 1s);
    const Json location = hello_location(at);
    const Json agent = create_agent(at, location, "counter", "counts words");
    if (!agent.value("ok", false)) return ::testing::AssertionFailure() << agent.dump();
    gate = service.hold();
    const Json task =
        project_call(at, location, "submit_task",
                     Json{{"agent", "counter"}, {"request_id", "task-1"}, {"task", Json{{"objective", "Count the words"}}}});
    if (!task.value("ok", false)) return ::testing::AssertionFailure() << task.dump();
    if (!qiv::testing::eventually([&] { return !service.requests().empty(); }, 60s)) {
      return ::testing::AssertionFailure() << "the task's turn never asked the model";
    }
    return ::testing::AssertionSuccess();
  }

  // The model's answer goes out whole, streamed or not, as the turn asked.
  void open_gate() {
    const auto asked = parse_json(service.requests().back().body).value_or(Json::object());
    if (asked.value("stream", false)) {
      gate->send(qiv::testing::sse_data(
          Json{{"id", "chatcmpl-gate"},
               {"object", "chat.completion.chunk"},
               {"created", 1700000000},
               {"model", "gpt-test"},
               {"choices", Json::array({Json{{"index", 0},
                                             {"delta", Json{{"content", kAnswer}}},
                                             {"finish_reason", "stop"}}})}}
              .dump()));
      gate->send("data: [DONE]\n\n");
    } else {
      gate->send(Json{{"id", "chatcmpl-gate"},
                      {"object", "chat.completion"},
                      {"created", 1700000000},
                      {"model", "gpt-test"},
                      {"choices", Json::array({Json{{"index", 0},
                                                    {"message", Json{{"role", "assistant"},
                                                                     {"content", kAnswer}}},
                                                    {"finish_reason", "stop"}}})},
                      {"usage", Json{{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}}
                     .dump());
    }
    gate->finish();
  }

  int wait_for_end() {
    int status = 0;
    EXPECT_EQ(::waitpid(program.pid, &status, 0), program.pid);
    ::close(program.out);
    ::close(program.err);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

}  // namespace qiv::ui::served
