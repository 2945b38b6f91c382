// Removing a computer set up over ssh, against a real sshd on loopback with
// the reach stand-in program set up in its scratch home: the token revoked
// there, the server stopped, its program, socket folder, pid file and log
// gone, the checked store folder deleted and nothing else; a revoke that
// fails keeps the computer here.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qiv/core/digest.hpp"
#include "qiv/reach/setup.hpp"
#include "qiv/reach/stand_in_test_support.hpp"
#include "qiv/store/records.hpp"
#include "qiv/testing/child_process.hpp"
#include "qiv/testing/group_members.hpp"
#include "qiv/testing/ssh_test_server.hpp"
#include "qiv/ui/places/computers/computers_test_support.hpp"
#include "qiv/ui/places/computers/removal.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;

// Whether the process is gone, or a zombie no one reaps, within `limit`.
bool ended_within(int pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (qiv::testing::process_ended(static_cast<std::uint32_t>(pid))) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stand-in with a store folder of its own; `revoke` replaces its words.
class StandInWithStore final : public reach::testing::StandIn {
 public:
  std::optional<std::string> store_folder() const override { return std::string("qiv-stand-in-store"); }
  std::vector<std::string> revoke_arguments(std::string_view token) const override {
    if (revoke_fails) return {"token", "withdraw", std::string(token)};
    return StandIn::revoke_arguments(token);
  }
  bool revoke_fails = false;
};

class SshRemoval : public ::testing::Test, protected testing::ComputersFixture {
 protected:
  void SetUp() override {
    ASSERT_NE(server.port(), 0);
    server.trust_host_key();
    ComputersOptions options;
    options.ssh_config = server.client_config();
    options.program = program;
    computers = open(std::move(options));
    set_up();
    if (const auto text = file_text(state / "serve.pid"); !text.empty()) served = std::stoi(text);
  }
  void TearDown() override {
    // The stand-in leads a session of its own, its python server a child in
    // its group: a removal stops the leader alone and takes the pid file, so
    // the group is ended by the number read at the set-up.
    if (served > 0) qiv::testing::end_group_with_home(served, server.home());
  }

  // The stand-in set up there as a set-up leaves it, and saved here.
  void set_up() {
    const auto folder = computers->subfolder("ssh");
    ASSERT_TRUE(folder) << folder.error();
    const reach::SshProgram ssh_program{.program = "/usr/bin/ssh", .config_file = server.client_config(),
                                        .key_file = std::nullopt};
    auto ssh = reach::ssh_invocation_new(*folder, ssh_program, *reach::SshTarget::parse("127.0.0.1"));
    ASSERT_TRUE(ssh) << ssh.error();
    const auto path = qiv::testing::reach_stand_in_program();
    const reach::ProgramBuild build{.path = path, .digest = sha256_hex(file_text(path)), .version = "1.0"};
    auto outcome = reach::reach_setup_remote(*program, {}, "127.0.0.1", build, "qiv-test", *ssh, {});
    reach::ssh_control_stop(*ssh);
    ASSERT_TRUE(outcome) << outcome.error().words();
    const reach::ComputerRecord record{.name = "127.0.0.1", .target = "127.0.0.1",
                                       .socket = outcome->service.socket, .linger = false,
                                       .token = "qiv-test", .url = std::nullopt};
    ASSERT_TRUE(computers->save_set_up(record, *outcome->token));
    std::filesystem::create_directories(server.home() / "qiv-stand-in-store/inside");
    std::filesystem::create_directories(server.home() / "other");
  }

  qiv::testing::SshTestServer server;
  std::shared_ptr<StandInWithStore> program = std::make_shared<StandInWithStore>();
  std::shared_ptr<Computers> computers;
  std::filesystem::path state = server.home() / ".local/state/qiv-stand-in";
  pid_t served = 0;
};

TEST_F(SshRemoval, TheProgramThereGoesWithItsStoreAndThenEverythingHere) {
  const std::string pid = file_text(state / "serve.pid");
  ASSERT_FALSE(pid.empty()) << "the stand-in serves";
  ASSERT_TRUE(reach_remove_computer(*computers, "127.0.0.1", {.delete_store = true}, {}, {}));

  EXPECT_FALSE(std::filesystem::exists(server.home() / ".local/share/qiv-stand-in/qiv-stand-in"));
  EXPECT_FALSE(std::filesystem::exists(state / "sock"));
  EXPECT_FALSE(std::filesystem::exists(state / "serve.pid"));
  EXPECT_FALSE(std::filesystem::exists(state / "serve.log"));
  EXPECT_FALSE(std::filesystem::exists(server.home() / "qiv-stand-in-store")) << "the checked store folder";
  EXPECT_TRUE(std::filesystem::exists(server.home() / "other")) << "nothing else";
  EXPECT_TRUE(ended_within(std::stoi(pid), 5s)) << "the server was stopped";
  EXPECT_FALSE(computers->find("127.0.0.1"));
  EXPECT_EQ(secrets->items.count("computer:127.0.0.1"), 0u);
}

TEST_F(SshRemoval, WithoutDeleteStoreTheStoreStays) {
  ASSERT_TRUE(reach_remove_computer(*computers, "127.0.0.1", {}, {}, {}));
  EXPECT_FALSE(std::filesystem::exists(server.home() / ".local/share/qiv-stand-in/qiv-stand-in"));
  EXPECT_TRUE(std::filesystem::exists(server.home() / "qiv-stand-in-store/inside"));
}

TEST_F(SshRemoval, ARevokeThatFailsKeepsTheComputerHereAndItsProgramThere) {
  program->revoke_fails = true;
  EXPECT_EQ(reach_remove_computer(*computers, "127.0.0.1", {.delete_store = true}, {}, {}),
            std::unexpected(std::string("Could not revoke the token on 127.0.0.1: token: issue or revoke")));
  EXPECT_TRUE(std::filesystem::exists(server.home() / ".local/share/qiv-stand-in/qiv-stand-in"));
  EXPECT_TRUE(std::filesystem::exists(server.home() / "qiv-stand-in-store"));
  EXPECT_TRUE(computers->find("127.0.0.1"));
  EXPECT_EQ(secrets->items.count("computer:127.0.0.1"), 1u);
}

}  // namespace
}  // namespace qiv::ui
