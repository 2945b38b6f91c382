/*
 * Checks the ssh client layer without a server: how a target and its configuration become a socket
 * path and argument lists, how ssh's standard error becomes a failure, and how threads share one
 * answer about the home folder. The invocation tests pass program_at() and target() to
 * ssh_invocation_new and compare the resulting words exactly. Each uses a fresh temporary folder
 * for sockets and the key file. The HomeCell test runs threads and orders them with promises, so
 * its waits and releases must keep their sequence.
 */
#include "qiv/reach/ssh.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "qiv/core/digest.hpp"
#include "qiv/reach/config.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::reach {
namespace {

SshTarget target(std::string_view text) { return *SshTarget::parse(text); }

// The key path is set but no file is made there; a test that needs one writes qiv_ed25519 itself.
SshProgram program_at(const qiv::testing::TempDir& dir) {
  return SshProgram{.program = "/usr/bin/ssh", .config_file = std::nullopt, .key_file = dir / "qiv_ed25519"};
}

TEST(SshInvocationTest, TheSocketIsNamedByTargetAndConfigurationWithinItsLength) {
  qiv::testing::TempDir dir;
  const auto program = program_at(dir);
  const auto plain = ssh_invocation_new(dir.path(), program, target("me@box"));
  ASSERT_TRUE(plain) << plain.error();
  // The name is the first 16 hex digits of a SHA-256 over the target and the configuration path,
  // each followed by a NUL: 6 + 1 + 0 + 1 = 8 bytes here. The length is passed because a plain
  // literal would end at its first NUL.
  EXPECT_EQ(plain->control_path,
            dir / "c" / sha256_hex(std::string("me@box\0\0", 8)).substr(0, 16));
  auto configured = program;
  configured.config_file = "/etc/f";
  const auto with_file = ssh_invocation_new(dir.path(), configured, target("me@box"));
  // Now 6 + 1 + 6 + 1 = 14 bytes go in. Without the configuration in the name, two files that send
  // one target to different machines would share a connection.
  EXPECT_EQ(with_file->control_path.filename(), sha256_hex(std::string("me@box\0/etc/f\0", 14)).substr(0, 16));
  const auto no_user = ssh_invocation_new(dir.path(), program, target("box"));
  EXPECT_NE(no_user->control_path, plain->control_path);

  // The folder grows until the socket path is 86 bytes, then 87.
  const auto base_bytes = (dir / "c").native().size() + 1 + 16;
  // The extra 1 is the separator before the added folder. With a 20-byte temporary folder,
  // base_bytes is 39 and fill is 46, and 20 + 1 + 46 + 2 + 1 + 16 gives 86. The subtraction is
  // unsigned, so the temporary path must be short enough to leave room.
  const std::string fill(86 - base_bytes - 1, 'x');
  const auto exact = ssh_invocation_new(dir / fill, program, target("box"));
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->control_path.native().size(), 86U);
  const auto over = ssh_invocation_new(dir / (fill + "y"), program, target("box"));
  ASSERT_FALSE(over);
  // The socket's folder is not part of the digest, so the accepted case supplies the file name for
  // this message.
  EXPECT_EQ(over.error(), "The folder for connections is too long for a socket (87 bytes, at most 86): " +
                              (dir / (fill + "y") / "c").string() + "/" + exact->control_path.filename().string());
}

TEST(SshInvocationTest, TheArgumentListIsFixedAndNeverNamesAHostKeyOption) {
  qiv::testing::TempDir dir;
  auto program = program_at(dir);
  auto ssh = ssh_invocation_new(dir.path(), program, target("me@box"));
  ASSERT_TRUE(ssh);
  const std::string control = "ControlPath=" + ssh->control_path.string();
  // "--" ends ssh's options, so the target cannot be read as one, and the remote command is a
  // single last word.
  std::vector<std::string> expected = {"-T", "-o", "BatchMode=yes", "-o", "ConnectTimeout=15", "-o",
                                       "RemoteCommand=none", "-o", "ClearAllForwardings=yes", "-o",
                                       "ServerAliveInterval=15", "-o", "ControlMaster=auto", "-o", control, "-o",
                                       "ControlPersist=60", "--", "me@box", "uname -a"};
  // No key file yet: no "-i".
  auto command = ssh_command_new(*ssh);
  EXPECT_EQ(command.program, "/usr/bin/ssh");
  EXPECT_TRUE(command.args.empty());
  EXPECT_EQ(ssh_run_arguments(*ssh, "uname -a"), expected);
  // A folder in the key's place gives no "-i" either; a file does.
  std::filesystem::create_directory(dir / "qiv_ed25519");
  EXPECT_TRUE(ssh_command_new(*ssh).args.empty());
  std::filesystem::remove(dir / "qiv_ed25519");
  dir.write("qiv_ed25519", "key");
  // The key is looked for at each ssh_command_new call: this invocation was made before the file
  // existed, yet its arguments follow what is there now.
  EXPECT_EQ(ssh_command_new(*ssh).args, (std::vector<std::string>{"-i", (dir / "qiv_ed25519").string()}));
  std::filesystem::remove(dir / "qiv_ed25519");
  EXPECT_TRUE(ssh_command_new(*ssh).args.empty());
  for (const auto& arg : ssh_run_arguments(*ssh, "x")) {
    EXPECT_EQ(arg.find("StrictHostKeyChecking"), std::string::npos);
    EXPECT_EQ(arg.find("KnownHosts"), std::string::npos);
  }
}

TEST(SshInvocationTest, APercentInTheSocketFolderIsWrittenTwice) {
  qiv::testing::TempDir dir;
  auto ssh = ssh_invocation_new(dir / "50%", program_at(dir), target("box"));
  ASSERT_TRUE(ssh);
  // ssh expands percent sequences in ControlPath, so a literal one has to be doubled. Index 3 is
  // the word after -o, ControlMaster=auto and -o.
  EXPECT_EQ(ssh_control_args(*ssh)[3], "ControlPath=" + (dir / "50%%" / "c").string() + "/" +
                                           ssh->control_path.filename().string());
}

TEST(SshInvocationTest, TheHintAndTheTerminalCommandCarryNoBatchModeAndNoKey) {
  qiv::testing::TempDir dir;
  auto program = program_at(dir);
  dir.write("qiv_ed25519", "key");
  auto ssh = ssh_invocation_new(dir.path(), program, target("me@box"));
  const std::string control = "ControlPath=" + ssh->control_path.string();
  // Without BatchMode ssh can ask its questions, and through the shared ControlPath a login made
  // this way leaves a master that later runs can join.
  EXPECT_EQ(ssh_answer_command(*ssh), (std::vector<std::string>{"/usr/bin/ssh", "-o", "ControlMaster=auto", "-o",
                                                                control, "-o", "ControlPersist=60", "--", "me@box",
                                                                "true"}));
  program.config_file = "/etc/f";
  auto configured = ssh_invocation_new(dir.path(), program, target("me@box"));
  // The remote words are quoted one by one and joined into one argument, since the remote shell
  // receives a single string.
  EXPECT_EQ(ssh_terminal_command(*configured, {"sudo", "loginctl", "enable-linger", "me"}),
            (std::vector<std::string>{"/usr/bin/ssh", "-F", "/etc/f", "-t", "--", "me@box",
                                      "'sudo' 'loginctl' 'enable-linger' 'me'"}));
}

// The class is sought in the whole text, ignoring case, while the message takes the last useful
// line without its carriage return. Signs of a changed key win over a refused login: the last case
// is host_key_changed because of its first line, though its message is the "permission denied" of
// the second. The notice of an added key is no explanation, so alone it gives the bare "Could not
// reach box".
TEST(SshErrorClassifyTest, TheClassComesFromSshsOwnWords) {
  qiv::testing::TempDir dir;
  auto ssh = ssh_invocation_new(dir.path(), program_at(dir), target("me@box"));
  ASSERT_TRUE(ssh);
  struct Case {
    std::string stderr_text;
    SshFailureClass failure_class;
    std::string message;
  };
  const Case cases[] = {
      {"@@@@\r\n@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\r\nOffending ED25519 key in /k:1\r\n"
       "Host key verification failed.\r\n",
       SshFailureClass::host_key_changed, "Could not reach box: Host key verification failed."},
      {"No ED25519 host key is known for [127.0.0.1]:2222 and you have requested strict checking.\r\n"
       "Host key verification failed.\r\n",
       SshFailureClass::host_key_unknown, "Could not reach box: Host key verification failed."},
      {"Warning: Permanently added 'box' (ED25519) to the list of known hosts.\r\n"
       "me@box: Permission denied (publickey,password).\r\n",
       SshFailureClass::auth_refused, "Could not reach box: me@box: Permission denied (publickey,password)."},
      {"ME@BOX: PERMISSION DENIED (PUBLICKEY).", SshFailureClass::auth_refused,
       "Could not reach box: ME@BOX: PERMISSION DENIED (PUBLICKEY)."},
      {"Received disconnect: Too many authentication failures\n", SshFailureClass::auth_refused,
       "Could not reach box: Received disconnect: Too many authentication failures"},
      {"ssh: connect to host box port 22: Connection refused\r\n", SshFailureClass::unreachable,
       "Could not reach box: ssh: connect to host box port 22: Connection refused"},
      {"", SshFailureClass::unreachable, "Could not reach box"},
      {"Warning: Permanently added 'box' (ED25519) to the list of known hosts.\r\n", SshFailureClass::unreachable,
       "Could not reach box"},
      {"the host key for box has changed; permission denied", SshFailureClass::host_key_changed,
       "Could not reach box: the host key for box has changed; permission denied"},
      {"oFfEnDiNg thing\npermission denied\n", SshFailureClass::host_key_changed,
       "Could not reach box: permission denied"},
  };
  for (const auto& c : cases) {
    const auto failure = ssh_error_classify(*ssh, 4, c.stderr_text);
    EXPECT_EQ(failure.failure_class, c.failure_class) << c.stderr_text;
    EXPECT_EQ(failure.message, c.message) << c.stderr_text;
    EXPECT_EQ(failure.step, 4);
    const bool hinted =
        c.failure_class == SshFailureClass::host_key_unknown || c.failure_class == SshFailureClass::auth_refused;
    EXPECT_EQ(failure.hint.has_value(), hinted) << c.stderr_text;
    if (hinted) {
      EXPECT_EQ(*failure.hint, ssh_answer_command(*ssh));
    }
  }
}

TEST(SshConfigQueryTest, SettingsSshCannotReadNameTheHostWithoutTheUser) {
  qiv::testing::TempDir dir;
  auto program = program_at(dir);
  program.config_file = dir / "no-such-config";
  auto ssh = ssh_invocation_new(dir.path(), program, target("me@box"));
  ASSERT_TRUE(ssh);
  // The whole failure is compared, so step 0 and class other count as much as the text.
  EXPECT_EQ(ssh_config_query(*ssh, {}).error(),
            ssh_failure("ssh could not read its settings for box", 0, SshFailureClass::other));
}

TEST(HomeCellTest, ConcurrentAskersShareTheFirstAnswerAndAFailureIsNotKept) {
  HomeCell cell;
  int asked = 0;
  const auto fail = [&]() -> std::expected<std::string, SshFailure> {
    ++asked;
    return std::unexpected(ssh_failure("box did not say where its home folder is", 1, SshFailureClass::other));
  };
  // A failure leaves the cell empty, so the second call asks again and the count reaches 2.
  EXPECT_FALSE(cell.get({}, fail));
  EXPECT_FALSE(cell.get({}, fail));
  EXPECT_EQ(asked, 2);

  // The first asker is held inside its question while a second one arrives.
  std::promise<void> inside;
  std::promise<void> release;
  auto first = std::async(std::launch::async, [&] {
    return cell.get({}, [&]() -> std::expected<std::string, SshFailure> {
      inside.set_value();
      release.get_future().wait();
      return std::string("/home/me");
    });
  });
  // The first question must be under way before the second caller starts, or the second could
  // become the asker.
  inside.get_future().wait();
  bool second_asked = false;
  auto second = std::async(std::launch::async, [&] {
    return cell.get({}, [&]() -> std::expected<std::string, SshFailure> {
      second_asked = true;
      return std::string("/elsewhere");
    });
  });
  // A timeout here means the second caller is still blocked on the first answer. The release must
  // come after this check and before either get(), which would otherwise wait forever.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(first.get(), "/home/me");
  EXPECT_EQ(second.get(), "/home/me");
  EXPECT_FALSE(second_asked);

  // A waiter whose stop comes first leaves without an answer.
  HomeCell busy;
  std::promise<void> busy_inside;
  std::promise<void> busy_release;
  auto holder = std::async(std::launch::async, [&] {
    return busy.get({}, [&]() -> std::expected<std::string, SshFailure> {
      busy_inside.set_value();
      busy_release.get_future().wait();
      return std::string("/h");
    });
  });
  busy_inside.get_future().wait();
  std::stop_source stop;
  stop.request_stop();
  // The stop is already requested while the holder still owns the question. If this call waited
  // for the holder it would hang, since the release comes on the next line.
  EXPECT_FALSE(busy.get(stop.get_token(), fail));
  busy_release.set_value();
  EXPECT_EQ(holder.get(), "/h");
}

TEST(SshFailureTest, WordsAddTheLastLogLine) {
  SshFailure failure = ssh_failure("The service on box did not start", 3, SshFailureClass::service_down);
  EXPECT_EQ(failure.words(), "The service on box did not start");
  failure.log_lines = {"one", "Traceback: gone"};
  // Only the last log line is added, so "one" is left out.
  EXPECT_EQ(failure.words(), "The service on box did not start: Traceback: gone");
  EXPECT_EQ(setup_step_name(failure.step), "start");
  EXPECT_EQ(setup_step_name(6), "remove");
  EXPECT_EQ(setup_step_name(7), "");
}

}  // namespace
}  // namespace qiv::reach
