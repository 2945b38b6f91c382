/*
 * Tests the set-up of a computer over ssh at two levels. SetupTask opens Computers without a
 * running host and either calls computer_setup_run on the test's own thread, reading the published
 * events once it returns, or calls setup_start to see what it refuses. SetupOnAHost opens a real
 * host and goes through computer_add or a saved record, to check that closing the host also ends
 * the ssh processes started under it. Where a test gets as far as ssh, it is the real client, run
 * against a local test server or a silent listener.
 */
#include "qiv/ui/places/computers/setup_task.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qiv/reach/setup.hpp"
#include "qiv/reach/stand_in_test_support.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/testing/ssh_test_server.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/chat/chat_test_support.hpp"
#include "qiv/ui/notify/push_test_support.hpp"
#include "qiv/ui/places/computers/computers_test_support.hpp"
#include "qiv/ui/places/computers/setup_task_test_support.hpp"
#include "qiv/ui/places/computers/tunnel.hpp"

namespace qiv::ui {
namespace {

// The stand-in's build for any computer.
class StandInBuild final : public BuildSource {
 public:
  [[nodiscard]] std::expected<reach::ProgramBuild, UiError> build_for(const reach::ProbeReport&) override {
    return reach::ProgramBuild{.path = qiv::testing::reach_stand_in_program(), .digest = "", .version = ""};
  }
};

// Carries no "seq", because setup_events takes it off; that lets the tests compare whole events
// with ==.
Json failure_event(std::string_view target, std::string_view step, std::string_view words, bool terminal) {
  return Json{{"kind", "computer_setup"},
              {"target", target},
              {"failure", Json{{"step", step}, {"words", words}, {"terminal", terminal}}}};
}

struct SetupTask : ::testing::Test, testing::ComputersFixture {
  std::shared_ptr<Computers> computers_with(std::optional<std::filesystem::path> ssh_config) {
    ComputersOptions options;
    options.ssh_config = std::move(ssh_config);
    options.program = std::make_shared<reach::testing::StandIn>();
    options.builds = std::make_shared<StandInBuild>();
    // An empty host handle is enough here: the tests of this fixture run the set-up themselves
    // through run(), or call setup_start to see it refused.
    options.ssh = std::make_shared<SshSetup>(std::weak_ptr<Host>());
    return open(std::move(options));
  }
  void run(const std::shared_ptr<Computers>& computers, std::string_view target) {
    // computer_setup_run expects the mark to be there already and takes it away itself, so it is
    // set here as a start would do it.
    ASSERT_TRUE(computers->busy_insert(std::string(target)));
    // The empty stop token can never ask for a stop, so the set-up runs to its own end. The target
    // has to be one that parses, since the result is dereferenced unchecked.
    computer_setup_run(computers, *reach::SshTarget::parse(target), "qiv-1a2b3c4d", {});
  }
};

TEST_F(SetupTask, WithoutSshOneFailureEventAndNothingKept) {
  auto computers = computers_with(std::nullopt);
  auto events = hub->subscribe();
  const char* path = std::getenv("PATH");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  const std::string kept_path = path ? path : "";
  // With an empty folder as the whole PATH, no ssh is found by name. PATH belongs to the process,
  // so it is put back right after the run, before the expectations.
  qiv::testing::TempDir empty;
  ::setenv("PATH", empty.path().c_str(), 1);
  run(computers, "me@box");
  ::setenv("PATH", kept_path.c_str(), 1);
  // Exactly one event: a missing ssh fails before the "connect" step is announced, unlike the next
  // test, where the step event comes first.
  EXPECT_EQ(testing::setup_events(events), std::vector<Json>{failure_event("me@box", "connect", "This computer has no ssh", false)});
  // The insert succeeds only if the run took its own mark away.
  EXPECT_TRUE(computers->busy_insert("me@box")) << "the target stayed busy";
  EXPECT_EQ(computers->list(), Json::array());
  // Agrees with "terminal" being false in the event: no command was kept for the person to open.
  EXPECT_FALSE(computers->terminal_read("me@box"));
}

TEST_F(SetupTask, AnUnknownHostKeyLeavesTheCommandThatAnswersIt) {
  qiv::testing::SshTestServer peer;
  ASSERT_NE(peer.port(), 0);
  // The client then knows no key for this server, and ssh stops at the host key check instead of
  // connecting.
  peer.forget_host_keys();
  auto computers = computers_with(peer.client_config());
  auto events = hub->subscribe();
  run(computers, "127.0.0.1");
  const auto seen = testing::setup_events(events);
  // An ASSERT, since the lines below index both events.
  ASSERT_EQ(seen.size(), 2u) << Json(seen).dump();
  EXPECT_EQ(seen[0], (Json{{"kind", "computer_setup"}, {"target", "127.0.0.1"}, {"step", "connect"}}));
  EXPECT_EQ(seen[1],
            failure_event("127.0.0.1", "connect", "Could not reach 127.0.0.1: Host key verification failed.", true));
  const auto command = computers->terminal_read("127.0.0.1");
  ASSERT_TRUE(command);
  // The person's answer: ssh itself, allowed to ask, against that target.
  EXPECT_EQ(command->front(), "/usr/bin/ssh");
  // After "--" come the target and the remote command "true", which does nothing and succeeds: the
  // run is there only so that ssh can ask its question.
  EXPECT_EQ(std::vector<std::string>(command->end() - 3, command->end()),
            (std::vector<std::string>{"--", "127.0.0.1", "true"}));
  // Under BatchMode=yes ssh fails rather than asks, so the command for the Terminal must not carry
  // it.
  EXPECT_EQ(std::count(command->begin(), command->end(), "BatchMode=yes"), 0);
}

TEST_F(SetupTask, ASecondStartOfABusyTargetIsRefusedAndAnUnreadableOneToo) {
  auto computers = computers_with(std::nullopt);
  SshSetup setup{std::weak_ptr<Host>()};
  ASSERT_TRUE(computers->busy_insert("me@box"));
  // The spaces around the target are dropped before the busy check, so this text meets the mark
  // set for "me@box".
  auto busy = setup.setup_start(computers, "  me@box ", "qiv-1a2b3c4d");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "me@box is being set up");
  // Another target text is another set-up; without a host to run it, the
  // mark goes again.
  auto hostless = setup.setup_start(computers, "box", "qiv-1a2b3c4d");
  ASSERT_FALSE(hostless);
  EXPECT_EQ(hostless.error(), "this runtime is closing");
  // Shows that the failed start left no mark behind; otherwise "box" could not be set up until a
  // restart.
  EXPECT_TRUE(computers->busy_insert("box"));
  auto unreadable = setup.setup_start(computers, "me@@box", "qiv-1a2b3c4d");
  ASSERT_FALSE(unreadable);
  // Compared with the parser's own error, so the test holds whatever its wording is.
  EXPECT_EQ(unreadable.error(), reach::SshTarget::parse("me@@box").error());
}

// The computer is named by its host: a saved computer of that name that
// another target reached is not replaced by a set-up of this one, while the
// same target is set up again.
TEST_F(SetupTask, AHostSavedForAnotherTargetIsNotReplaced) {
  auto computers = computers_with(std::nullopt);
  SshSetup setup{std::weak_ptr<Host>()};
  const reach::ComputerRecord alice{.name = "box", .target = "alice@box", .socket = "/s", .linger = true,
                                    .token = "qiv-1a2b3c4d", .url = std::nullopt};
  ASSERT_TRUE(computers->save_set_up(alice, "qiv_alice"));
  // A computer added by its address, without a socket: its name is protected in the same way as
  // that of one set up over ssh.
  const reach::ComputerRecord by_address{.name = "studio", .target = "https://studio:7700", .socket = "",
                                         .linger = true, .token = "", .url = "https://studio:7700"};
  ASSERT_TRUE(computers->save_set_up(by_address, "qiv_studio"));
  // "bob@box" and "box" both name the host "box", whose record holds "alice@box", so they are
  // refused. "alice@box" matches its record and "carol@desk" has none; both pass that check and
  // stop only at the empty host handle, so "this runtime is closing" is the sign of having passed.
  const struct {
    const char* target;
    const char* refusal;
  } cases[] = {
      {"bob@box", "box is saved already for alice@box: remove it first"},
      {"box", "box is saved already for alice@box: remove it first"},
      {"studio", "studio is saved already for https://studio:7700: remove it first"},
      {"alice@box", "this runtime is closing"},
      {"carol@desk", "this runtime is closing"},
  };
  for (const auto& c : cases) {
    auto started = setup.setup_start(computers, c.target, "qiv-1a2b3c4d");
    ASSERT_FALSE(started) << c.target;
    EXPECT_EQ(started.error(), c.refusal) << c.target;
  }
  // The refused starts changed neither the record nor the secret kept under its name.
  EXPECT_EQ(computers->find("box"), alice);
  EXPECT_EQ(secrets->get(computer_secret_key("box")).value(), "qiv_alice");
}

// The host's computer_add starts the set-up as a host task; a second one of
// the target waits its turn; closing the host ends the set-up and its ssh.
class SetupOnAHost : public ::testing::Test, protected testing::ChatFixture {
 protected:
  void open_with(std::filesystem::path ssh_config) {
    // Set before open_host(), which needs it to give the host its computers. The path is captured
    // by copy, because the factory outlives this call's argument.
    computers = [this, ssh_config](const std::shared_ptr<Host>& host) {
      ComputersOptions options;
      options.secrets = secrets;
      options.reach_folder = dir / "reach";
      options.ssh_config = ssh_config;
      options.program = std::make_shared<reach::testing::StandIn>();
      options.builds = std::make_shared<StandInBuild>();
      // Unlike in SetupTask, a live host is passed, so setup_start can run its task. SshSetup
      // keeps it as a weak_ptr and so does not hold the host alive.
      options.ssh = std::make_shared<SshSetup>(host);
      links = host->engine().links();
      return Computers::open(std::move(options), host->store_handle(), links, host->event_hub_handle());
    };
    host = open_host();
  }
  // Turns an answer or an error into one line of text, so a test can compare either with a single
  // string.
  std::string outcome(const std::string& method, Json params) {
    auto answer = host->call(method, std::move(params), {}, {});
    return answer ? "ok " + print_json(*answer) : "error " + answer.error().full_text();
  }

  std::shared_ptr<interact::Links> links;  // the engine's, once a host with computers opened
  std::shared_ptr<testing::TableSecrets> secrets = std::make_shared<testing::TableSecrets>();
  std::shared_ptr<Host> host;
};

TEST_F(SetupOnAHost, ASecondAddWaitsAndClosingTheHostEndsTheSetUpAndItsSsh) {
  // A server that takes the connection and never says a word: ssh waits
  // for its greeting until the host stops the set-up.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one at bind; getsockname reads it back for the
  // config below.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // No accept follows: the kernel completes connections into the backlog by itself, so ssh gets
  // its connection and then waits.
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  // The config sends the target to the listener's port. Its path also stands on ssh's command
  // line, which is how the test tells this ssh from others.
  const auto config = dir.write("silent_config", "Host *\n  HostName 127.0.0.1\n  Port " +
                                                     std::to_string(ntohs(address.sin_port)) + "\n");
  open_with(config);

  EXPECT_EQ(outcome("computer_add", {{"target", "127.0.0.1"}}), R"(ok {"started":true})");
  // The first set-up cannot have finished in the meantime, as the listener keeps its ssh waiting,
  // so the mark is surely still there.
  EXPECT_EQ(outcome("computer_add", {{"target", " 127.0.0.1 "}}), "error 127.0.0.1 is being set up");
  // Without this wait the host could close before ssh began, and the checks after it would prove
  // nothing.
  ASSERT_TRUE(qiv::testing::eventually([&] { return testing::ssh_with_argument(config.string()).has_value(); }));
  // Well before ssh's own 15 s for a greeting: the stop ended it.
  const auto began = std::chrono::steady_clock::now();
  host->close();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  EXPECT_FALSE(testing::ssh_with_argument(config.string())) << "the set-up's ssh outlived the host";
  ::close(listener);
}

TEST_F(SetupOnAHost, ClosingTheHostClosesTheTunnelsAndEndsTheirSsh) {
  qiv::testing::SshTestServer peer;
  ASSERT_NE(peer.port(), 0);
  peer.trust_host_key();
  open_with(peer.client_config());
  const reach::ComputerRecord record{.name = "box", .target = "127.0.0.1", .socket = (dir / "remote.sock").string(),
                                     .linger = true, .token = "qiv-1", .url = std::nullopt};
  ASSERT_TRUE(host->computers()->save_set_up(record, "qiv_token"));
  auto linked = host->computers()->link(record);
  ASSERT_TRUE(linked) << linked.error();
  // The path the link must have used, worked out again from the reach folder given in open_with
  // and the record's name.
  const auto local = tunnel_socket_path(dir / "reach" / "tunnels", "box");
  // Nothing listens on remote.sock, and nothing needs to: ssh binds the local socket without
  // trying the far end until something connects.
  ASSERT_TRUE(qiv::testing::eventually(
      [&] { return testing::ssh_with_argument(local.string()) && std::filesystem::exists(local); },
      std::chrono::seconds(20)))
      << peer.log();

  host->close();
  EXPECT_FALSE(testing::ssh_with_argument(local.string())) << "the tunnel's ssh outlived the host";
  // symlink_status looks at the entry itself, so even a dangling link would count as left behind.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(local)));
}

}  // namespace
}  // namespace qiv::ui
