/*
 * Tests ProgramInstaller from its texts to real installs, which are small shell scripts run by the
 * registry. InstallFixture makes a temporary folder, a one-entry catalogue whose command runs the
 * script, and a shell environment whose PATH begins with the folder the script fills. So the
 * script decides the outcome: it writes the program, exits with a code, waits for a file or sleeps
 * past the deadline.
 */
#include "qiv/proc/install.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "qiv/proc/proc_test_support.hpp"

namespace qiv::proc {
namespace {

using namespace testing;

// A catalogue entry whose install is a local script that puts the program
// in a folder of the temporary PATH.
struct InstallFixture {
  // Declared first because bin is built from it; members are destroyed in reverse order, so the
  // folder goes after the installer and the registry's fixture.
  qiv::testing::TempDir dir;
  std::filesystem::path bin = dir.path() / "bin";
  std::unique_ptr<Fixture> fx;
  std::shared_ptr<ProgramInstaller> installer;

  explicit InstallFixture(const std::string& script, std::chrono::milliseconds deadline = kInstallDeadline) {
    std::filesystem::create_directories(bin);
    const auto install = dir.write("install.sh", script);
    RegistryOptions options;
    options.catalogue = InstallCatalogue(
        {{"qivtool", "QIV Tool", "test things", {"qiv-test-tool"}, {{"sh " + install.string(), std::nullopt}}}});
    // The folder for the program comes first in PATH; the system folders after it let the script
    // find sh, chmod and sleep.
    options.shell = std::make_shared<ShellEnvironment>(
        "/bin/bash", [path = bin.string() + ":/usr/bin:/bin"](const std::filesystem::path&, std::chrono::milliseconds) {
          Environment env = own_environment();
          // The inherited PATH has to go: find_program takes the first PATH it meets, and the new
          // one is added at the end.
          std::erase_if(env, [](const auto& pair) { return pair.first == "PATH"; });
          env.emplace_back("PATH", path);
          // The part before the first colon is bin, so the temporary path must hold no colon
          // itself.
          env.emplace_back("QIV_TEST_BIN", path.substr(0, path.find(':')));
          return std::optional<Environment>(std::move(env));
        });
    fx = std::make_unique<Fixture>(std::move(options));
    installer = std::make_shared<ProgramInstaller>(fx->registry, deadline);
  }
};

// Writes a two-line script; the doubled backslashes leave the escapes for printf to turn into line
// ends.
const std::string kWorks = "printf '#!/bin/sh\\necho hi\\n' > \"$QIV_TEST_BIN/qiv-test-tool\"; chmod +x \"$QIV_TEST_BIN/qiv-test-tool\"\n";

TEST(ProgramInstaller, TheTextsBeforeAnInstall) {
  InstallFixture fx(kWorks);
  EXPECT_EQ(fx.installer->find("nothing-known", {}), "no program QIV installs matches `nothing-known`.");
  EXPECT_EQ(fx.installer->propose("nothing-known", {}), "no program QIV installs matches `nothing-known`.");
  EXPECT_FALSE(fx.installer->knows("nothing-known"));
  EXPECT_TRUE(fx.installer->knows("please install qivtool"));
  const std::string command = fx.fx->registry->catalogue().entries()[0].methods[0].command;
  EXPECT_EQ(fx.installer->find("qivtool", {}), "QIV Tool is not installed. acquire_capability with need \"qivtool\" asks "
                                               "the person to install it (`" + command + "`).");
  EXPECT_EQ(fx.installer->propose("qivtool", {}),
            "Installing QIV Tool runs `" + command +
                "` on this computer, as the person, after they allow it. They can watch it in Processes.");
  // An install would run: the person is always asked.
  EXPECT_TRUE(fx.installer->asks_first("qivtool"));
  EXPECT_FALSE(fx.installer->asks_first("nothing-known"));
}

TEST(ProgramInstaller, DeclinedRunsNothingAllowedInstallsAsAListedProcess) {
  InstallFixture fx(kWorks);
  const auto declined = fx.installer->acquire("qivtool", false, {});
  EXPECT_EQ(declined.text, "The person did not install QIV Tool. Do what you can without it and say what is missing.");
  EXPECT_FALSE(declined.acquired);
  EXPECT_TRUE(fx.fx->registry->list().empty());

  const auto allowed = fx.installer->acquire("qivtool", true, {});
  EXPECT_EQ(allowed.text, "QIV Tool is installed. Start the process again.");
  EXPECT_TRUE(allowed.acquired);
  const auto listed = fx.fx->registry->list();
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0].state, State::exited);
  // The install belongs to the home folder, not to the fixture's project.
  EXPECT_EQ(listed[0].project, home_folder().string());
  // Installed now: nothing more to ask, and acquiring unasked says so.
  EXPECT_FALSE(fx.installer->asks_first("qivtool"));
  EXPECT_EQ(fx.installer->acquire("qivtool", false, {}).text, "QIV Tool is installed. Start the process again.");
}

TEST(ProgramInstaller, AFailedInstallIsRecordedAndQuotedByTheStart) {
  InstallFixture fx("echo broken\nexit 3\n");
  const auto failed = fx.installer->acquire("qivtool", true, {});
  EXPECT_FALSE(failed.acquired);
  EXPECT_EQ(failed.text, "QIV Tool was not installed: it ended with exit 3. The end of its output:\nbroken\n");
  // The command names the program that is still missing; the refusal quotes the recorded reason
  // and output.
  const auto start = fx.fx->registry->start(fx.fx->project.path(), "", "qiv-test-tool", std::nullopt, std::nullopt, {});
  ASSERT_FALSE(start);
  EXPECT_NE(start.error().text().find("QIV tried to install it and it failed: it ended with exit 3. The end of its "
                                      "output:\nbroken\n Do not retry it"),
            std::string::npos)
      << start.error().text();
  // A success clears the record.
  std::ofstream(fx.dir.path() / "install.sh") << kWorks;
  // The catalogue's command is unchanged and runs the same path, which now holds the working
  // script.
  EXPECT_TRUE(fx.installer->acquire("qivtool", true, {}).acquired);
  EXPECT_FALSE(fx.fx->registry->install_failure("qivtool"));
}

TEST(ProgramInstaller, TwoAcquiresMeetInOneProcess) {
  // The parent of QIV_TEST_BIN is the fixture's folder, so the script keeps looping until the test
  // writes the file "go" there.
  InstallFixture fx("while [ ! -e \"$QIV_TEST_BIN/../go\" ]; do sleep 0.01; done\n" + kWorks);
  runtime::AcquireOutcome first;
  runtime::AcquireOutcome second;
  std::thread a([&] { first = fx.installer->acquire("qivtool", true, {}); });
  // Waits until the first install runs, so that the second thread cannot start one before it.
  ASSERT_TRUE(eventually([&] { return fx.fx->registry->live_count() == 1; }));
  std::thread b([&] { second = fx.installer->acquire("qivtool", true, {}); });
  // The second finds the first's install running and waits for it: still
  // one process.
  std::ofstream(fx.dir.path() / "go") << "";
  a.join();
  b.join();
  EXPECT_TRUE(first.acquired);
  EXPECT_TRUE(second.acquired);
  EXPECT_EQ(fx.fx->registry->list().size(), 1U);
}

TEST(ProgramInstaller, AnInstallPastItsDeadlineIsLeftRunning) {
  // The script sleeps 600 seconds against a deadline of 300 ms, so acquire gives up first and
  // leaves the process live.
  InstallFixture fx("echo waiting\nsleep 600\n", std::chrono::milliseconds(300));
  const auto late = fx.installer->acquire("qivtool", true, {});
  EXPECT_FALSE(late.acquired);
  // Only the start is compared: what follows is whatever the script had written by then.
  EXPECT_TRUE(late.text.starts_with("QIV Tool was not installed: it did not finish in time. The end of its output:\n"))
      << late.text;
  EXPECT_EQ(fx.fx->registry->live_count(), 1U);
}

}  // namespace
}  // namespace qiv::proc
