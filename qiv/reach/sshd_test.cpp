// The runner, the probe and the set-up against a real sshd on loopback
// (qiv/testing's SshTestServer) with the real ssh client.
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "qiv/core/digest.hpp"
#include "qiv/reach/config.hpp"
#include "qiv/reach/probe.hpp"
#include "qiv/reach/scripts.hpp"
#include "qiv/reach/setup.hpp"
#include "qiv/reach/ssh.hpp"
#include "qiv/reach/stand_in_test_support.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/testing/group_members.hpp"
#include "qiv/testing/ssh_test_server.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::reach {
namespace {

using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, which TearDown relies on when no service was
// left behind.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test its own server, socket folder and invocation. Tests change the server through
// server_ and run commands through ssh_; a master that is already up hides a change of keys from
// later runs, since they skip the login.
class SshdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body but not TearDown, which therefore checks ssh_
    // before using it.
    ASSERT_NE(server_.port(), 0);
    server_.trust_host_key();
    ssh_ = invocation(server_.client_config());
  }
  void TearDown() override {
    // ControlPersist would keep the master alive after the last command, so it is ended before the
    // server and the socket folder are destroyed with the fixture.
    if (ssh_) ssh_control_stop(*ssh_);
    // A stand-in that the nohup path left serving.
    const auto pid_file = server_.home() / ".local/state/qiv-stand-in/serve.pid";
    // It leads a session of its own (setsid): its group goes with it.
    if (const auto text = file_text(pid_file); !text.empty()) {
      qiv::testing::end_group_with_home(std::stoi(text), server_.home());
    }
  }

  // The configuration's path goes into the socket name: invocations made from the same path share
  // a master, even if the file was rewritten in between.
  std::optional<SshInvocation> invocation(const std::filesystem::path& config) {
    const SshProgram program{.program = "/usr/bin/ssh", .config_file = config, .key_file = std::nullopt};
    auto made = ssh_invocation_new(sockets_.path(), program, *SshTarget::parse("127.0.0.1"));
    EXPECT_TRUE(made) << made.error();
    if (!made) return std::nullopt;
    return std::move(*made);
  }
  // The client configuration pointed at another port.
  std::filesystem::path config_for_port(std::uint16_t port) {
    std::string text = file_text(server_.client_config());
    const std::string from = "Port " + std::to_string(server_.port());
    // The port must stand in the text as written, because replace throws when find gives npos.
    // Each call overwrites the same other_config.
    text.replace(text.find(from), from.size(), "Port " + std::to_string(port));
    return sockets_.write("other_config", text);
  }
  std::expected<SshOutput, SshFailure> run(std::string_view command, const SshInput& input = SshInput::none(),
                                           std::chrono::duration<double> limit = 30s) {
    return ssh_run(*ssh_, command, input, limit, 1, {});
  }

  qiv::testing::SshTestServer server_;
  qiv::testing::TempDir sockets_;
  std::optional<SshInvocation> ssh_;
};

TEST_F(SshdTest, EachFailureClassFromSshsOwnStandardError) {
  // An empty known_hosts: ssh refuses the unknown key in batch mode.
  server_.forget_host_keys();
  // Neither this run nor the next two gets through a login, so no master is left and each makes a
  // fresh connection that meets the server's new state.
  auto unknown = run("true");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().failure_class, SshFailureClass::host_key_unknown) << unknown.error().message;
  EXPECT_EQ(unknown.error().message, "Could not reach 127.0.0.1: Host key verification failed.");
  EXPECT_EQ(unknown.error().hint, ssh_answer_command(*ssh_));

  // Known, then the server comes back with a new key.
  server_.trust_host_key();
  // The old key is recorded first and then replaced, which makes ssh see a mismatch; in the other
  // order known_hosts would already hold the new key.
  server_.restart(true);
  auto changed = run("true");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().failure_class, SshFailureClass::host_key_changed) << changed.error().message;
  EXPECT_FALSE(changed.error().hint);

  // ssh checks the host key before it logs in, so without trusting the new key the run would stop
  // there and not reach the refusal.
  server_.trust_host_key();
  server_.refuse_key();
  auto refused = run("true");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().failure_class, SshFailureClass::auth_refused) << refused.error().message;
  EXPECT_TRUE(refused.error().message.starts_with("Could not reach 127.0.0.1: ")) << refused.error().message;
  EXPECT_NE(refused.error().message.find("Permission denied"), std::string::npos);
  EXPECT_EQ(refused.error().hint, ssh_answer_command(*ssh_));
  // No explanation ends with a carriage return, and the notice of an added
  // key never becomes one.
  for (const auto* failure : {&unknown.error(), &changed.error(), &refused.error()}) {
    EXPECT_FALSE(failure->message.ends_with('\r'));
    EXPECT_EQ(failure->message.find("Warning: Permanently added"), std::string::npos);
  }
}

TEST_F(SshdTest, AClosedPortAndASilentListener) {
  const auto closed_port = qiv::testing::free_loopback_port();
  auto closed = invocation(config_for_port(closed_port));
  auto refused = ssh_run(*closed, "true", SshInput::none(), 30s, 0, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().failure_class, SshFailureClass::unreachable);
  EXPECT_EQ(refused.error().message, "Could not reach 127.0.0.1: ssh: connect to host 127.0.0.1 port " +
                                         std::to_string(closed_port) + ": Connection refused");
  EXPECT_FALSE(refused.error().hint);

  // A listener that takes the connection and never says a word.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves the port at 0, so the kernel picks a free one at bind and
  // getsockname reads it back. accept is not called: the backlog completes the handshake, and ssh
  // then waits for a banner that does not come.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size), 0);
  auto silent = invocation(sockets_.write("silent_config", file_text(config_for_port(ntohs(addr.sin_port)))));
  // Not the same socket folder as the closed port: its own -F file.
  auto quiet = ssh_run(*silent, "true", SshInput::none(), 2s, 0, {});
  ::close(listener);
  ASSERT_FALSE(quiet);
  // The 2 s limit runs out before ssh's own ConnectTimeout of 15 s, so the wording comes from the
  // runner.
  EXPECT_EQ(quiet.error(), ssh_failure("127.0.0.1 did not answer within 2 s", 0, SshFailureClass::unreachable));
}

TEST_F(SshdTest, OneMasterServesEveryRunAndStopsOnRequest) {
  auto first = run("echo one");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->stdout_text, "one\n");
  EXPECT_TRUE(std::filesystem::exists(ssh_->control_path));
  auto second = run("echo two");
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->stdout_text, "two\n");
  // One login for two commands shows that the second went through the master the first had
  // started.
  EXPECT_EQ(server_.logins(), 1) << server_.log();
  ssh_control_stop(*ssh_);
  // The master takes its socket away as it ends, which can come just after
  // the request to end it has been answered.
  EXPECT_TRUE(qiv::testing::eventually([&] { return !std::filesystem::exists(ssh_->control_path); },
                                       std::chrono::seconds(5), std::chrono::milliseconds(10)))
      << ssh_->control_path;
}

TEST_F(SshdTest, StoppingTheRunThatStartedTheMasterLeavesTheMaster) {
  std::stop_source stop;
  // The wait ends after at most 200 times 25 ms, 5 seconds, so a master that does not start cannot
  // hang the test. The extra 300 ms lets the remote command begin, so the stop meets a running
  // one.
  std::jthread stopper([&] {
    // Until the master's socket is there, then a little longer.
    for (int i = 0; i < 200 && !std::filesystem::exists(ssh_->control_path); ++i) std::this_thread::sleep_for(25ms);
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  auto stopped = ssh_run(*ssh_, "sleep 30", SshInput::none(), 60s, 1, stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "stopped");
  auto after = run("echo still");
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->stdout_text, "still\n");
  // Had the stop killed the master, the later command would have logged in again and the count
  // would be 2.
  EXPECT_EQ(server_.logins(), 1) << server_.log();
}

TEST_F(SshdTest, OutputComesBackWholeAndAnyExitButSshsOwnIsAnOutput) {
  auto invalid = run("printf 'a\\377b'; printf 'e\\n' >&2; exit 3");
  ASSERT_TRUE(invalid) << invalid.error().message;
  // Octal 377 is the byte 0xFF, which is not valid UTF-8 and comes back as U+FFFD, the bytes EF BF
  // BD. The literal is split because the b would otherwise be read as part of the hex escape.
  EXPECT_EQ(invalid->stdout_text, "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(invalid->stderr_text, "e\n");
  // ssh passes on the remote exit code and keeps 255 for its own errors, so 3 is a result for the
  // caller to judge.
  EXPECT_EQ(invalid->exit_code, 3);

  // This is far more than a pipe holds, so it arrives whole only if the runner reads while the
  // command writes.
  auto big = run("head -c 8000000 /dev/zero | tr '\\0' x");
  ASSERT_TRUE(big) << big.error().message;
  EXPECT_EQ(big->stdout_text.size(), 8'000'000U);
  EXPECT_EQ(big->stdout_text.find_first_not_of('x'), std::string::npos);

  // 8 MB in, counted there.
  auto sent = run("wc -c", SshInput::text(std::string(8'000'000, 'y')));
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(sent->stdout_text, "8000000\n");

  // The words must reach the remote shell quoted. The inner sh takes "it's" as $0 and the literal
  // $HOME as $1, and printf repeats its format for each. Without quoting, the apostrophe would
  // break the command and $HOME would become a folder.
  auto words = ssh_run_words(*ssh_, {"sh", "-c", "printf '%s|' \"$0\" \"$1\"", "it's", "$HOME"}, SshInput::none(),
                             30s, 1, {});
  ASSERT_TRUE(words) << words.error().message;
  EXPECT_EQ(words->stdout_text, "it's|$HOME|");

  auto home = remote_home_query(*ssh_, 1, {});
  EXPECT_EQ(home, server_.home().string());
}

TEST_F(SshdTest, AnInputNotWrittenWholeFailsTheRun) {
  auto missing = run("cat > /dev/null", SshInput::from_file(sockets_ / "no-such-build"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().failure_class, SshFailureClass::other);
  EXPECT_EQ(missing.error().message,
            "Could not send " + (sockets_ / "no-such-build").string() + ": No such file or directory");
  // A command that ends without reading what it was given.
  auto unread = run("exit 0", SshInput::text(std::string(32'000'000, 'z')));
  ASSERT_FALSE(unread);
  EXPECT_TRUE(unread.error().message.starts_with("Could not send the input: ")) << unread.error().message;
}

TEST_F(SshdTest, TheProbeOfThisComputer) {
  testing::StandIn program;
  auto report = reach_probe_script(*ssh_, program, {});
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->home, server_.home().string());
  // Only root's name is known in advance; for another user the next check asks just that a name
  // was found.
  EXPECT_EQ(report->user, ::getuid() == 0 ? "root" : report->user);
  EXPECT_FALSE(report->user.empty());
  // This value and the next tie the test to an x86_64 Linux machine with glibc 2.36.
  EXPECT_EQ(report->uname, "Linux x86_64");
  EXPECT_EQ(report->libc, "glibc 2.36");
  EXPECT_TRUE(report->disk_kib && *report->disk_kib > 0);
  EXPECT_FALSE(report->systemd);
  EXPECT_FALSE(report->installed);
  EXPECT_TRUE(report->supported);
}

class SetupTest : public SshdTest {
 protected:
  ProgramBuild build() const {
    const auto path = qiv::testing::reach_stand_in_program();
    // The digest has a space on either side, so a set-up that succeeds also shows that surrounding
    // blanks are ignored.
    return ProgramBuild{.path = path, .digest = " " + sha256_hex(file_text(path)) + " ", .version = "1.0"};
  }
  std::expected<SetupOutcome, SshFailure> setup(const RemoteProgram& program,
                                                std::optional<std::string> token = "qiv-test") {
    // Cleared so that a second set-up in one test shows its own steps alone.
    steps_.clear();
    return reach_setup_remote(program, [&](std::string_view target, std::uint8_t step) {
      EXPECT_EQ(target, "127.0.0.1");
      steps_.push_back(step);
    }, "127.0.0.1", build(), token, *ssh_, {});
  }
  std::vector<std::uint8_t> steps_;
};

TEST_F(SetupTest, ASetUpOverTheNohupPathAndASecondOneThatChangesNothing) {
  testing::StandIn program;
  auto first = setup(program);
  ASSERT_TRUE(first) << first.error().words();
  EXPECT_EQ(steps_, (std::vector<std::uint8_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(first->settings.hostname, "127.0.0.1");
  EXPECT_EQ(first->settings.port, server_.port());
  EXPECT_TRUE(first->fresh_copy);
  EXPECT_FALSE(first->service.systemd);
  EXPECT_TRUE(first->service.restarted);
  EXPECT_FALSE(first->service.linger);
  EXPECT_FALSE(first->service.linger_hint);
  EXPECT_EQ(first->service.socket, (server_.home() / ".local/state/qiv-stand-in/sock/serve.sock").string());
  EXPECT_EQ(first->token, "t0k3n");
  const auto installed = server_.home() / ".local/share/qiv-stand-in/qiv-stand-in";
  EXPECT_EQ(file_text(installed), file_text(build().path));

  // Removed so that finding it later can only mean a new copy, since installing sets the earlier
  // program aside under this name.
  std::filesystem::remove(installed.string() + ".previous");
  auto second = setup(program, std::nullopt);
  ASSERT_TRUE(second) << second.error().words();
  // Without a token the run ends at step 3. The installed digest equals the build's, so nothing is
  // copied and the running service is left alone.
  EXPECT_EQ(steps_, (std::vector<std::uint8_t>{0, 1, 2, 3}));
  EXPECT_EQ(second->probe.sha256, sha256_hex(file_text(build().path)));
  EXPECT_FALSE(second->fresh_copy);
  EXPECT_FALSE(second->service.restarted);
  EXPECT_FALSE(second->token);
  // Nothing was copied: no earlier program was set aside.
  EXPECT_FALSE(std::filesystem::exists(installed.string() + ".previous"));
}

TEST_F(SetupTest, ASocketOthersCanOpenIsRefused) {
  testing::StandIn program;
  // Mode 755 gives group and others access to the socket, so the set-up must fail at step 3
  // although the service is up.
  program.variables = {{"STAND_IN_MODE", "755"}};
  auto open = setup(program);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error(), ssh_failure("The service on 127.0.0.1 left its socket open to others (mode 755)", 3,
                                      SshFailureClass::other));
}

TEST_F(SetupTest, AProgramThatNeverBindsDidNotStartWithItsLogTail) {
  testing::StandIn program;
  // The program runs and writes its log but makes no socket, so the failure is service_down and
  // carries the log's last lines.
  program.variables = {{"STAND_IN_BIND", "no"}};
  auto down = setup(program);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message, "The service on 127.0.0.1 did not start");
  EXPECT_EQ(down.error().failure_class, SshFailureClass::service_down);
  EXPECT_EQ(down.error().step, 3);
  ASSERT_FALSE(down.error().log_lines.empty());
  EXPECT_TRUE(down.error().log_lines.back().starts_with("stand-in: not binding")) << down.error().words();
}

TEST_F(SetupTest, ACopyThatArrivesChangedIsNotInstalled) {
  // This computer's sha256sum sees something else than was sent.
  const auto fake = server_.bin_dir() / "sha256sum";
  // The unnamed stream closes the file at the end of the statement. Linux refuses to execute a
  // file that is still open for writing.
  std::ofstream(fake) << "#!/bin/sh\necho 0000000000000000000000000000000000000000000000000000000000000000 \"$1\"\n";
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  testing::StandIn program;
  auto report = reach_probe_script(*ssh_, program, {});
  ASSERT_TRUE(report) << report.error().message;
  auto installed = reach_install(*ssh_, program, *report, build(), {});
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), ssh_failure("The copy that reached 127.0.0.1 did not match; nothing was installed", 2,
                                           SshFailureClass::copy_mismatch));
  EXPECT_FALSE(std::filesystem::exists(server_.home() / ".local/share/qiv-stand-in/qiv-stand-in"));
  // The temporary name must be gone as well, so that no bad copy is left behind.
  EXPECT_FALSE(std::filesystem::exists(server_.home() / ".local/share/qiv-stand-in/.qiv-stand-in.new"));

  // A build that does not match its own digest never leaves this computer.
  auto wrong = build();
  // This has the length of a SHA-256 in hex but the wrong value. It is compared with the local
  // file, so the message differs from that of a copy changed on the way.
  wrong.digest = std::string(64, 'f');
  EXPECT_EQ(reach_install(*ssh_, program, *report, wrong, {}).error(),
            ssh_failure("The build did not match; nothing was installed", 2, SshFailureClass::copy_mismatch));
  wrong.path = sockets_ / "gone";
  // The digest is still wrong, but reading comes before comparing, so the error is about the file.
  EXPECT_EQ(reach_install(*ssh_, program, *report, wrong, {}).error().message,
            "Could not read the build " + wrong.path.string() + ": No such file or directory");
}

TEST_F(SetupTest, WithoutDigestToolsAShortCopyIsRefusedByItsSize) {
  // A computer whose PATH has the install script's tools but no digest tool.
  const auto bare = server_.dir() / "bare";
  std::filesystem::create_directories(bare);
  for (const char* tool : {"mkdir", "chmod", "cat", "wc", "rm", "mv"}) {
    std::filesystem::create_symlink(std::filesystem::path("/usr/bin") / tool, bare / tool);
  }
  const auto program_file = sockets_.write("short", "12345");
  const auto folder = (server_.home() / "bare-install").string();
  // Calls the install script directly. After sh as $0 come the folder, the name, the digest and
  // the size. "unchecked" is no digest, which passes because no tool here can compute one, and
  // /bin/sh is named in full because the bare PATH has no sh.
  const auto install = [&](std::string size) {
    return ssh_run_words(*ssh_, {"env", "PATH=" + bare.string(), "/bin/sh", "-c", std::string(scripts::kInstall), "sh",
                                 folder, "prog", "unchecked", size},
                         SshInput::from_file(program_file), 30s, 2, {});
  };
  auto cut_short = install("10");
  ASSERT_TRUE(cut_short) << cut_short.error().message;
  // The file holds 5 bytes and 10 were announced, so the script exits with 3, which reaches the
  // test as ordinary output. With 5 announced the same file is accepted.
  EXPECT_EQ(cut_short->exit_code, 3) << cut_short->stderr_text;
  EXPECT_FALSE(std::filesystem::exists(folder + "/prog"));
  auto whole = install("5");
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->exit_code, 0) << whole->stderr_text;
  EXPECT_EQ(file_text(folder + "/prog"), "12345");
}

TEST_F(SetupTest, TokenNamesAndTheLingerHintOfTheSystemdPath) {
  testing::StandIn program;
  for (const char* bad : {"a\tb", "   ", "line\nbreak"}) {
    EXPECT_EQ(reach_issue_token(*ssh_, program, bad, {}).error(),
              ssh_failure("A token needs a name without line breaks", 4, SshFailureClass::other))
        << bad;
  }

  // systemd by canned tools: a user manager that starts the program as the
  // unit says, and lingering that cannot be turned on without root.
  const auto layout = RemoteLayout::from_home(server_.home().string(), "qiv-stand-in");
  const auto tool = [&](const char* name, const std::string& body) {
    const auto path = server_.bin_dir() / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  };
  // The verb is the second argument. A start launches the program in its own session with input
  // and output detached, so that it outlives the ssh command, and writes its process number to the
  // pid file. is-active answers no, and other verbs succeed without doing anything.
  tool("systemctl", "case \"$2\" in\n  restart|start) setsid nohup '" + layout.program + "' serve '" + layout.socket +
                        "' >> '" + layout.log_file + "' 2>&1 < /dev/null & echo $! > '" + layout.pid_file +
                        "' ;;\n  is-active) exit 1 ;;\nesac\nexit 0\n");
  // show-user reports lingering as off and any other verb fails, enable-linger included, which
  // leads reach_service to return a hint.
  tool("loginctl", "case \"$1\" in\n  show-user) echo Linger=no ;;\n  *) exit 1 ;;\nesac\n");
  auto report = reach_probe_script(*ssh_, program, {});
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_TRUE(report->systemd);
  EXPECT_EQ(report->linger, TriState::no);
  ASSERT_TRUE(reach_install(*ssh_, program, *report, build(), {}));
  auto service = reach_service(*ssh_, program, *report, true, {});
  ASSERT_TRUE(service) << service.error().words();
  EXPECT_TRUE(service->systemd);
  EXPECT_TRUE(service->restarted);
  EXPECT_FALSE(service->linger);
  ASSERT_TRUE(service->linger_hint);
  const auto& hint = *service->linger_hint;
  ASSERT_GE(hint.size(), 4U);
  // Only the last four words are compared, leaving out the program and the options before -t. The
  // size check above keeps end() - 4 within the vector.
  EXPECT_EQ(std::vector<std::string>(hint.end() - 4, hint.end()),
            (std::vector<std::string>{"-t", "--", "127.0.0.1", "'sudo' 'loginctl' 'enable-linger' '" + report->user + "'"}));
  auto user_unit = user_unit_text(program, layout, 3);
  // The unit on disk must match user_unit_text byte for byte.
  EXPECT_EQ(file_text(layout.unit_file), *user_unit);
}

}  // namespace
}  // namespace qiv::reach
