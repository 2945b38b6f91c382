/*
 * Checks the reading of ssh configurations without running ssh. Real files in a temporary home go
 * through `ssh_config_hosts`, while glob matching and the parsing of `ssh -G` output are fed plain
 * strings.
 */
#include "qiv/reach/config.hpp"

#include <gtest/gtest.h>

#include "qiv/testing/temp_dir.hpp"

namespace qiv::reach {
namespace {

using Hosts = std::vector<std::string>;

// `ssh` is built from `home`, so `home` must stay declared before it. Each call of `hosts` writes
// the configuration anew and leaves the other files of the folder in place.
struct ConfigFolder {
  qiv::testing::TempDir home;
  std::filesystem::path ssh = home / ".ssh";
  Hosts hosts(std::string_view config) {
    const auto file = home.write(".ssh/config", config);
    return ssh_config_hosts(file, ssh, home.path());
  }
};

TEST(SshConfigReadTest, HostLinesGiveTheNamesOnceInOrder) {
  struct Case {
    std::string config;
    Hosts hosts;
  };
  // The words `quoted name`, `""` and `-opt` are read but refused as targets. The open quote ends
  // with its line, so `Host last` is still seen.
  const Case cases[] = {
      {"Host *\nHost !nope\nHost a?c\n", {}},
      {"Host a b a\n", {"a", "b"}},
      {"HOST upper\nhost=eq\nHost = spaced\n  Host\tindented  \n", {"upper", "eq", "spaced", "indented"}},
      {"Hostname box\nMatch host m\nUser u\n", {}},
      {"Host box # the box\nHost in#side\n", {"box"}},
      {"# Host commented\n\n\r\nHost crlf\r\nHost \"quoted name\" \"q\" \"\"\n", {"crlf", "q"}},
      {"Host me@box -opt ok\n", {"me@box", "ok"}},
      {"Host \"open ended\nHost last\n", {"last"}},
  };
  for (const auto& c : cases) {
    ConfigFolder folder;
    EXPECT_EQ(folder.hosts(c.config), c.hosts) << c.config;
  }
}

TEST(SshConfigReadTest, IncludesStandWhereTheyAreInByteOrderAndWithoutHiddenFiles) {
  ConfigFolder folder;
  folder.home.write(".ssh/conf.d/b", "Host from-b\n");
  folder.home.write(".ssh/conf.d/a", "Host from-a\n");
  folder.home.write(".ssh/conf.d/.hidden", "Host hidden\n");
  folder.home.write(".ssh/conf.d/sub/c", "Host in-sub\n");
  folder.home.write("elsewhere/extra", "Host from-home\n");
  folder.home.write(".ssh/elsewhere/extra", "Host from-ssh-folder\n");
  folder.home.write(".ssh/not-utf8", "Host \xff\nHost after\n");
  EXPECT_EQ(folder.hosts("Host first\nInclude conf.d/*\nInclude ~/elsewhere/extra not-utf8 missing\nHost last\n"),
            (Hosts{"first", "from-a", "from-b", "from-home", "last"}));
  EXPECT_EQ(folder.hosts("Include " + (folder.home / "elsewhere" / "ext?a").string() + "\n"), Hosts{"from-home"});
}

TEST(SshConfigReadTest, AFileIncludingItselfIsRead17Times) {
  ConfigFolder folder;
  std::string config = "Host self\nInclude config\n";
  EXPECT_EQ(folder.hosts(config), Hosts{"self"});
  // A chain longer than the limit, with a new name in each file, shows where reading stops. The
  // self-including file above cannot show it, since its one name is kept only once.
  for (int i = 0; i < 20; ++i) {
    folder.home.write(".ssh/f" + std::to_string(i), "Host h" + std::to_string(i) + "\nInclude f" +
                                                         std::to_string(i + 1) + "\n");
  }
  const auto hosts = folder.hosts("Include f0\n");
  // config at depth 0, f0 at depth 1 ... f15 at depth 16; f16 would be 17.
  ASSERT_EQ(hosts.size(), 16U);
  EXPECT_EQ(hosts.back(), "h15");
}

TEST(SshGlobMatchTest, StarQuestionMarkAndHiddenNames) {
  struct Case {
    std::string pattern;
    std::string name;
    bool match;
  };
  const Case cases[] = {
      {"*", "a", true},        {"*", ".a", false},     {"a*c", "abbc", true},    {"a*c", "abbd", false},
      {"?b", "ab", true},      {"?b", "b", false},     {"*.conf", "x.conf", true}, {"[ab]", "a", false},
      {"[ab]", "[ab]", true},  {"ä?", "äö", true},     {"a**", "a", true},       {"*b*", "abc", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ssh_glob_match(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST(SshSettingsParseTest, UserHostnameAndAReadablePortAreNeeded) {
  const auto target = *SshTarget::parse("me@box");
  // The second port line replaces 2222, and its plus sign is accepted, giving 22.
  const auto parsed = ssh_settings_parse("user me\nhostname 10.0.0.2\nport 2222\nport +22\nidentityfile ~/x\n", target);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (SshSettings{.alias = "me@box", .user = "me", .hostname = "10.0.0.2", .port = 22}));
  // Each text spoils one thing: no port, no hostname, a port one above 65535, a good port followed
  // by a bad one, a sign without digits, and a key in the wrong case.
  for (const char* bad : {"user me\nhostname h\n", "user me\nport 22\n", "user me\nhostname h\nport 65536\n",
                          "user me\nhostname h\nport 22\nport x\n", "user me\nhostname h\nport +\n",
                          "User me\nhostname h\nport 22\n"}) {
    EXPECT_FALSE(ssh_settings_parse(bad, target)) << bad;
  }
}

}  // namespace
}  // namespace qiv::reach
