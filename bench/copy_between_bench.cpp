// A project copied to a second running program over loopback, as a chat
// held there first copies it, against tar over loopback (`tar -c` into a
// socket, `tar -x` out of it) of the same tree, in the same run: in each
// of five rounds one of each, the one that goes first taking turns, and the
// median of the rounds' ratios held to the goal, their least and greatest
// printed beside it. Each round of the copy starts both
// programs on fresh homes, links them and adds the project, untimed; the
// time is that of `new_session` on the other computer, which copies the
// whole project first. The goal: at most twice tar.
//
//   build/release/bench/qiv_bench_copy_between            20,000 files of 50 KiB (1 GB)
//   build/release/bench/qiv_bench_copy_between 2000       a smaller tree, same files
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/interleaved.hpp"
#include "bench/verdict.hpp"
#include "qiv/core/json.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/testing/served_program.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qiv::Json;
using qiv::testing::ServedProgram;
namespace fs = std::filesystem;

constexpr int kDefaultFiles = 20'000;
constexpr std::size_t kFileBytes = 51'200;
constexpr int kRounds = 5;
constexpr double kGoal = 2.0;

// Bytes that do not repeat from file to file, so nothing gains from
// sameness.
void generate(const fs::path& tree, int files) {
  std::string content(kFileBytes, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (int i = 0; i < files; ++i) {
    for (char& c : content) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x & 0xFF);
    }
    const fs::path file = tree / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i) + ".bin");
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  }
}

pid_t spawn_tar(const std::vector<std::string>& words, int in, int out) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (in >= 0) ::dup2(in, 0);
  if (out >= 0) ::dup2(out, 1);
  std::vector<char*> argv;
  for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  ::execvp("tar", argv.data());
  ::_exit(127);
}

bool exited_well(pid_t pid) {
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// `tar -c` of the tree written into a loopback connection, `tar -x` of what
// arrives unpacked into `into`.
double tar_seconds(const fs::path& tree, const fs::path& into) {
  fs::create_directories(into);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
    return -1;
  }
  const auto began = Clock::now();
  const int sender = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(sender, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return -1;
  const int receiver = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  const pid_t unpack = spawn_tar({"tar", "-xf", "-", "-C", into.string()}, receiver, -1);
  const pid_t pack = spawn_tar({"tar", "-cf", "-", "-C", tree.string(), "."}, -1, sender);
  ::close(receiver);
  ::close(sender);
  const bool ok = exited_well(pack) && exited_well(unpack);
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  fs::remove_all(into);
  return ok ? seconds : -1;
}

// Two programs on fresh homes, the second linked from the first, the tree
// added there as a project (hard links, untimed); the seconds of the chat
// held on the second, which copies the whole project there first.
double copy_seconds(const fs::path& tree, const fs::path& work, int files) {
  // The mock model answers every message with one line; no turn runs here.
  fs::create_directories(work);
  const fs::path script = work / "script.json";
  std::ofstream(script) << R"([{"content": "Copied."}])";
  ServedProgram here(work / "here", ServedProgram::Options{.tokens = false, .script = script.string(), .env = {}});
  ServedProgram there(work / "there", ServedProgram::Options{.tokens = true, .script = script.string(), .env = {}});
  if (!here.start() || !there.start()) {
    std::printf("a program did not start: %s%s\n", here.errors().c_str(), there.errors().c_str());
    return -1;
  }
  const auto code = there.command({"token", "pair"});
  const Json added =
      here.rpc("computer_add", Json{{"target", there.url()}, {"code", code.out.substr(0, code.out.find('\n'))}});
  if (!added.value("ok", false)) {
    std::printf("the link failed: %s\n", added.dump().c_str());
    return -1;
  }
  const fs::path project = work / "project";
  std::error_code ec;
  fs::copy(tree, project, fs::copy_options::recursive | fs::copy_options::create_hard_links, ec);
  if (ec) return -1;
  if (!here.rpc("add_project", Json{{"name", "bench"}, {"path", project.string()}}).value("ok", false)) return -1;
  // The link answers once its watcher has read the other computer.
  qiv::testing::eventually(
      [&] {
        const Json places = here.rpc("places", Json::object());
        for (const Json& place : places["result"].value("places", Json::array())) {
          if (place.value("state", "") == "ok") return true;
        }
        return false;
      },
      60s, 20ms);
  const auto began = Clock::now();
  const Json held =
      here.rpc("new_session", Json{{"place", "127.0.0.1"}, {"model", "mock:demo"}, {"big", true}});
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  const Json copy = held.value("result", Json::object()).value("copy", Json());
  if (!held.value("ok", false) || copy.value("sent", 0) != files) {
    std::printf("the copy failed: %s\n", held.dump().substr(0, 400).c_str());
    return -1;
  }
  here.stop();
  there.stop();
  fs::remove_all(work, ec);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : kDefaultFiles;
  if (files <= 0) {
    std::printf("usage: %s [files]\n", argv[0]);
    return 2;
  }
  // The programs started are those of this build.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  ::setenv("QIV_BINARY_DIR", self.parent_path().parent_path().c_str(), 1);
  qiv::testing::TempDir dir;
  generate(dir / "tree", files);
  int round = 0;
  const auto cost = qiv::bench::interleaved_seconds(
      [&] { return copy_seconds(dir / "tree", dir / ("round-" + std::to_string(round++)), files); },
      [&] { return tar_seconds(dir / "tree", dir / "untarred"); }, kRounds);
  if (!cost) {
    std::printf("a round failed\n");
    return 1;
  }
  const double megabytes = static_cast<double>(files) * kFileBytes / 1e6;
  std::printf("tar over loopback:  %.3f s\ncopy to a program:  %.3f s (%.0f MB/s)\n"
              "copy / tar:         %.2fx (%.2f-%.2fx, median of %d rounds, order alternated)\n",
              cost->bottom_seconds, cost->top_seconds, megabytes / cost->top_seconds, cost->ratio, cost->low,
              cost->high, kRounds);
  char figure[128];
  std::snprintf(figure, sizeof figure, "copy of %d files of 50 KiB to a second program, against tar over loopback",
                files);
  char now[64];
  std::snprintf(now, sizeof now, "%.3f s, %.2fx (%.2f-%.2fx)", cost->top_seconds, cost->ratio, cost->low, cost->high);
  char goal[64];
  std::snprintf(goal, sizeof goal, "at most %.1fx", kGoal);
  return qiv::bench::print_verdict(figure, now, goal, cost->ratio <= kGoal) ? 0 : 1;
}
