#include "qiv/reach/probe.hpp"

#include <gtest/gtest.h>

#include "qiv/reach/scripts.hpp"
#include "qiv/reach/stand_in_test_support.hpp"

namespace qiv::reach {
namespace {

ProbeReport parse(std::string_view output) { return reach_parse_probe(output, "/home/me", testing::StandIn{}); }

TEST(ProbeParseTest, TheSmallestAnswer) {
  const auto report = parse("user=me\nuname=Linux x86_64\n");
  EXPECT_EQ(report.home, "/home/me");
  EXPECT_EQ(report.user, "me");
  EXPECT_EQ(report.os, "linux");
  EXPECT_EQ(report.arch, "x86_64");
  EXPECT_TRUE(report.supported);
  EXPECT_EQ(report.linger, TriState::unknown);
  EXPECT_EQ(report.forwarding, TriState::unknown);
  EXPECT_FALSE(report.installed);
  EXPECT_FALSE(report.libc || report.disk_kib || report.sha256 || report.version);
}

TEST(ProbeParseTest, PlatformsAndTheirSupport) {
  struct Case {
    std::string uname;
    std::string os;
    std::string arch;
    bool supported;
  };
  const Case cases[] = {
      {"Linux aarch64", "linux", "aarch64", true}, {"Linux arm64", "linux", "aarch64", true},
      {"Darwin arm64", "macos", "aarch64", true},  {"Darwin x86_64", "macos", "x86_64", false},
      {"FreeBSD amd64", "FreeBSD", "x86_64", false}, {"Linux riscv64", "linux", "riscv64", false},
      {"Linux", "linux", "", false},
  };
  for (const auto& c : cases) {
    const auto report = parse("uname=" + c.uname + "\n");
    EXPECT_EQ(report.os, c.os) << c.uname;
    EXPECT_EQ(report.arch, c.arch) << c.uname;
    EXPECT_EQ(report.supported, c.supported) << c.uname;
  }
}

TEST(ProbeParseTest, LineRules) {
  struct Case {
    std::string output;
    std::function<void(const ProbeReport&)> check;
  };
  const Case cases[] = {
      {"sshd=allowstreamlocalforwarding remote\nsshd=disableforwarding no\n",
       [](const ProbeReport& r) { EXPECT_EQ(r.forwarding, TriState::no); }},
      {"sshd=allowstreamlocalforwarding yes\n", [](const ProbeReport& r) { EXPECT_EQ(r.forwarding, TriState::yes); }},
      {"sshd=allowstreamlocalforwarding all\nsshd=disableforwarding yes\nsshd=allowstreamlocalforwarding yes\n",
       [](const ProbeReport& r) { EXPECT_EQ(r.forwarding, TriState::no); }},
      {"libc=musl libc (x86_64)\n", [](const ProbeReport& r) { EXPECT_EQ(r.libc, "musl"); }},
      {"libc=glibc 2.36\n", [](const ProbeReport& r) { EXPECT_EQ(r.libc, "glibc 2.36"); }},
      {"libc=ldd (Debian GLIBC 2.36-9+deb12u14) 2.36\n", [](const ProbeReport& r) { EXPECT_EQ(r.libc, "glibc 2.36"); }},
      {"libc=sh: 1: ldd: not found\n", [](const ProbeReport& r) { EXPECT_FALSE(r.libc); }},
      {"disk=+1234\n", [](const ProbeReport& r) { EXPECT_EQ(r.disk_kib, 1234U); }},
      {"disk=-5\n", [](const ProbeReport& r) { EXPECT_FALSE(r.disk_kib); }},
      {"disk=\n", [](const ProbeReport& r) { EXPECT_FALSE(r.disk_kib); }},
      {"disk=+\n", [](const ProbeReport& r) { EXPECT_FALSE(r.disk_kib); }},
      {"Linger=yes\n", [](const ProbeReport& r) { EXPECT_EQ(r.linger, TriState::yes); }},
      {"linger=no\n", [](const ProbeReport& r) { EXPECT_EQ(r.linger, TriState::no); }},
      {"User=root\nuser=me\r\n", [](const ProbeReport& r) { EXPECT_EQ(r.user, "me"); }},
      {"systemd=yes\n", [](const ProbeReport& r) { EXPECT_TRUE(r.systemd); }},
      {"sha256=" + std::string(64, 'A') + "  /p\nsha256=" + std::string(63, 'a') + "  /p\n",
       [](const ProbeReport& r) { EXPECT_FALSE(r.sha256); }},
      {"sha256=" + std::string(64, 'A') + "  /p\n",
       [](const ProbeReport& r) { EXPECT_EQ(r.sha256, std::string(64, 'a')); }},
      {"installed=yes\nversion-follows\nstand-in 1.0\n", [](const ProbeReport& r) { EXPECT_EQ(r.version, "1.0"); }},
      {"installed=yes\nstand-in 1.0\n", [](const ProbeReport& r) { EXPECT_FALSE(r.version); }},
      {"installed=yes\nversion-follows\n", [](const ProbeReport& r) {
         EXPECT_TRUE(r.installed);
         EXPECT_FALSE(r.version);
       }},
      // Only what follows the marker reaches the reader: user= after it is not read.
      {"installed=yes\nversion-follows\nuser=late\n", [](const ProbeReport& r) {
         EXPECT_EQ(r.user, "");
         EXPECT_FALSE(r.version);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    c.check(parse(c.output));
  }
}

TEST(RemoteScriptsTest, TheTextsHaveTheirLengthsAndNoFinalLineFeed) {
  struct Case {
    std::string_view script;
    std::size_t bytes;
  };
  const Case cases[] = {{scripts::kProbe, 974},  {scripts::kUnit, 422},   {scripts::kStart, 572},
                        {scripts::kSocketWait, 458}, {scripts::kLinger, 90}, {scripts::kInstall, 620}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.script.size(), c.bytes) << c.script;
    EXPECT_FALSE(c.script.ends_with('\n'));
  }
}

}  // namespace
}  // namespace qiv::reach
