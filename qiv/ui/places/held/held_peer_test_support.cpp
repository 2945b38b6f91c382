/*
 * Runs a second copy of the program as a child process and links a host in the test process to it.
 * The peer is spawned with its output sent to files, and the first line of that output tells which
 * port it got; later starts reuse that port, token and environment. The fixture starts the peer
 * first, then opens the host, adds the link and waits for it to answer, and tears down in the
 * reverse order. Waits poll with a limit, so a silent peer ends in a test failure.
 */
#include "qiv/ui/places/held/held_peer_test_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "qiv/client/runtime_client.hpp"
#include "qiv/core/limited_stop.hpp"
#include "qiv/core/process_identity.hpp"
#include "qiv/interact/interaction/engine.hpp"
#include "qiv/interact/interaction/link_watch.hpp"
#include "qiv/interact/interaction/links.hpp"
#include "qiv/os/process.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/ui/access/access_file.hpp"
#include "qiv/ui/chat/held_open.hpp"
#include "qiv/ui/host/call_reads.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/places/held/held_routes.hpp"
#include "qiv/ui/places/links/runtime_links.hpp"
#include "qiv/ui/serve/program_test_support.hpp"

namespace qiv::ui::testing {

namespace {

using namespace std::chrono_literals;

// A file that cannot be opened reads as empty text.
std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// With WNOHANG, waitpid returns 0 while the child still runs, hence the polling. Success also
// reaps the child, so the caller must forget the pid and not wait for it again.
bool wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  return qiv::testing::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit, 20ms);
}

}  // namespace

std::string store_rows(const std::filesystem::path& root, const std::string& sql) {
  const auto sqlite = os::find_program("sqlite3");
  if (!sqlite) return {};
  qiv::testing::RunOptions options;
  options.timeout = 30s;
  return qiv::testing::run_program(*sqlite, {(root / "meta.db").string(), sql}, options).out;
}

// A constructor cannot use ASSERT macros, so a token that could not be made is reported as a
// failure and `token_` stays empty.
PeerRuntime::PeerRuntime(std::filesystem::path home) : home_(std::move(home)) {
  std::filesystem::create_directories(home_ / "store");
  AccessFile access(home_ / "store" / "access.json");
  auto token = access.create_token("desk");
  EXPECT_TRUE(token.has_value());
  if (token) token_ = std::move(*token);
}

PeerRuntime::~PeerRuntime() { stop(); }

::testing::AssertionResult PeerRuntime::start(const PeerEnv& env) {
  if (running()) return ::testing::AssertionFailure() << "the peer runs already";
  // An empty `env` keeps the one from the start before, so `kill()` followed by `start()` brings
  // back a peer with the same settings.
  if (!env.empty()) env_ = env;
  // Numbers the output files, so a restart keeps the earlier peer's output and `process_text`
  // reads that of the latest start.
  ++starts_;
  const auto out = home_ / ("peer-" + std::to_string(starts_) + ".out");
  const auto err = home_ / ("peer-" + std::to_string(starts_) + ".err");
  // `port_` is 0 before the first start, which lets the system choose a free port; after that it
  // holds the port read from the address line.
  const std::string address = "127.0.0.1:" + std::to_string(port_);
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out_fd < 0 || err_fd < 0) return ::testing::AssertionFailure() << "cannot write the peer's output files";
  // In a process group of its own: a stopped peer in the test's group,
  // when that group has no parent left in the session (a runner that left
  // it), is sent a hangup by the system, which the program takes for a stop.
  const pid_t pid = served::spawn_served(home_, address, "1", env_, "mock:demo", {"--tokens"}, out_fd, err_fd, true);
  ::close(out_fd);
  ::close(err_fd);
  if (pid < 0) return ::testing::AssertionFailure() << "fork failed";
  // Set before the wait, so a peer that never prints its address is still stopped by the
  // destructor.
  pid_ = pid;
  const std::string prefix = "http://127.0.0.1:";
  std::string line;
  int status = 0;
  bool ended = false;
  // Each round looks for an exit first, then for a complete first line; text without a newline may
  // be half written and is not parsed. An exit also ends the polling with true, which is why
  // `ended` has to be tested before `printed`.
  const bool printed = qiv::testing::eventually(
      [&] {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) return ended = true;
        const std::string text = read_text(out);
        const auto end = text.find('\n');
        if (end == std::string::npos) return false;
        line = text.substr(0, end);
        return true;
      },
      60s, 20ms);
  if (ended) {
    // The poll has already reaped the child, so the pid must not be signalled or waited for again.
    pid_ = -1;
    return ::testing::AssertionFailure() << "the peer ended at once (status " << status << "): " << read_text(err);
  }
  if (!printed || !line.starts_with(prefix)) {
    return ::testing::AssertionFailure() << "the peer printed no address: " << line << read_text(err);
  }
  port_ = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
  url_ = prefix + std::to_string(port_);
  return ::testing::AssertionSuccess();
}

void PeerRuntime::pause() {
  if (running()) ::kill(pid_, SIGSTOP);
}

void PeerRuntime::resume() {
  if (running()) ::kill(pid_, SIGCONT);
}

// SIGKILL also ends a process that is stopped, so the blocking wait returns even after `pause()`.
// The `::` is needed because this method hides the system call of the same name.
void PeerRuntime::kill() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// SIGCONT goes first because a paused process would not act on SIGINT until it is continued.
void PeerRuntime::stop() {
  if (!running()) return;
  ::kill(pid_, SIGCONT);
  ::kill(pid_, SIGINT);
  if (!wait_for_exit(pid_, 30s)) {
    ADD_FAILURE() << "the peer did not stop on Ctrl-C";
    kill();
    return;
  }
  pid_ = -1;
}

std::expected<Json, std::string> PeerRuntime::call(std::string_view method, const Json& params) const {
  client::RuntimeClient client(url_ + "/", token_);
  LimitedStop limited({}, 10s);
  auto answer = client.call(method, params, limited.token());
  if (!answer) return std::unexpected(answer.error().message);
  return std::move(*answer);
}

std::string PeerRuntime::runtime_id() const {
  auto hello = call("hello", Json::object());
  if (!hello || !hello->is_object()) return "";
  return hello->value("runtime", "");
}

std::string PeerRuntime::process_text() const {
  if (!running()) return "the peer is not started";
  std::string text = process_alive(static_cast<std::uint32_t>(pid_)) ? "the peer's process runs"
                                                                      : "the peer's process has ended";
  const std::string err = read_text(home_ / ("peer-" + std::to_string(starts_) + ".err"));
  // Only the tail is shown: of 5000 bytes, the text starts at byte 3000.
  constexpr std::size_t kShown = 2000;
  text += err.empty() ? "; it wrote no error output"
                      : "; its error output ends: " + err.substr(err.size() > kShown ? err.size() - kShown : 0);
  return text;
}

// `dir` is declared before `peer` and is therefore built first; its path is needed here.
TwoRuntimes::TwoRuntimes() : peer(dir.path() / "peer") {}

// The host is closed and released while the peer still runs. It can be null when `SetUp` stopped
// early.
TwoRuntimes::~TwoRuntimes() {
  if (host) host->close();
  host.reset();
  peer.stop();
}

void TwoRuntimes::SetUp() {
  ASSERT_TRUE(peer.start(peer_env));
  peer_runtime = peer.runtime_id();
  ASSERT_FALSE(peer_runtime.empty());
  host = open_engine_host(dir.path() / "here", [this](interact::InteractionConfig& config, HostOptions& options) {
    config.runtime_client = runtime_client_factory();
    config.link_watcher = interact::link_watch_start();
    add_held_chat_routes(options.routes);
    watchers = add_held_place_watchers(options, watch);
    // Runs last, so a derived fixture can replace anything set above it.
    if (adjust) adjust(config, options);
  });
  ASSERT_TRUE(host);
  const auto links = host->engine().links();
  ASSERT_TRUE(links);
  links->add({std::string(kPlace), peer.url(), peer.token()});
  // Both conditions are needed: chats are recorded with the place's runtime id, and
  // `held_chat_new` refuses a place that has none.
  ASSERT_TRUE(qiv::testing::eventually(
      [&] { return links->status(kPlace) == interact::kLinkAnswering && links->runtime_id(kPlace); }, 60s, 10ms))
      << "lab never answered here";
}

// Calls `chat_new` directly over the link, so no project is copied and this method adds no entry
// to the live table, unlike `held_chat_new`. On an early failure the returned record has an empty
// session.
HeldChat TwoRuntimes::hold_chat() {
  HeldChat held;
  auto project = chat_project(*host);
  EXPECT_TRUE(project.has_value());
  if (!project) return held;
  LimitedStop limited({}, 30s);
  auto made = host->engine().links()->forward_call(
      kPlace, "chat_new", Json{{"origin", host->runtime_id()}, {"origin_project", project->id}, {"name", project->name}},
      limited.token());
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message);
  if (!made) return held;
  held.session = made->value("session", "");
  held.place = std::string(kPlace);
  held.runtime = peer_runtime;
  held.project = project->id;
  held.remote_project = made->value("project", Json::object()).value("id", "");
  held.created_at = Timestamp::now();
  EXPECT_FALSE(held.session.empty()) << made->dump();
  EXPECT_TRUE(store_put_held_chat(host->store(), held));
  return held;
}

std::vector<Json> TwoRuntimes::events_since(std::uint64_t since) const {
  std::vector<Json> out;
  for (const auto& event : host->event_hub().events_after(since).value_or(std::vector<HostEvent>{})) {
    out.push_back(*event);
  }
  return out;
}

// Read this before the action under test and pass it to `next_event`, so an event that comes in
// between is not missed.
std::uint64_t TwoRuntimes::seq() const { return host->event_hub().session_events("").seq; }

std::optional<Json> TwoRuntimes::next_event(std::uint64_t since, std::string_view kind,
                                            const std::function<bool(const Json&)>& match,
                                            std::chrono::milliseconds limit) const {
  std::optional<Json> found;
  qiv::testing::eventually(
      [&] {
        // Each round reads again from `since`, so events published before the call count too. The
        // earliest match wins, and an empty `match` accepts any event of the kind.
        for (Json& event : events_since(since)) {
          if (event.value("kind", "") != kind || (match && !match(event))) continue;
          found = std::move(event);
          return true;
        }
        return false;
      },
      limit, 10ms);
  return found;
}

bool TwoRuntimes::connected_within(std::chrono::milliseconds limit) const {
  LimitedStop limited({}, limit);
  auto state = watchers->watch(std::string(kPlace))->wait_until(
      limited.token(), [](PlaceConnection c) { return c == PlaceConnection::connected; });
  return state.has_value();
}

// Any state other than connected satisfies this, including that of a place that has not connected
// yet.
bool TwoRuntimes::disconnected_within(std::chrono::milliseconds limit) const {
  LimitedStop limited({}, limit);
  auto state = watchers->watch(std::string(kPlace))->wait_until(
      limited.token(), [](PlaceConnection c) { return c != PlaceConnection::connected; });
  return state.has_value();
}

}  // namespace qiv::ui::testing
