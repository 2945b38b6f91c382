/*
 * Checks the address classifier on both sides of several range borders, then the refusal text
 * built from whole URLs. The first table goes through IpAddress::parse and the second through
 * parse_url, so the second also depends on how a URL's host is normalised.
 */
#include "qiv/tools/web/private_address.hpp"

#include <gtest/gtest.h>

namespace qiv::tools::web {
namespace {

TEST(IpIsPrivate, EveryRangeNotGloballyReachableAndTheFormsThatCarryIt) {
  const std::pair<std::string_view, bool> cases[] = {
      {"0.1.2.3", true}, {"10.0.0.8", true}, {"100.64.0.1", true}, {"100.128.0.1", false}, {"127.0.0.1", true},
      {"169.254.169.254", true}, {"172.16.0.1", true}, {"172.32.0.1", false}, {"192.168.1.1", true},
      {"255.255.255.255", true}, {"192.0.0.8", true}, {"192.0.2.1", true}, {"198.18.0.1", true},
      {"198.19.255.255", true}, {"198.20.0.1", false}, {"198.51.100.7", true}, {"203.0.113.9", true},
      {"224.0.0.251", true}, {"239.255.255.250", true}, {"240.0.0.1", true}, {"93.184.216.34", false},
      {"8.8.8.8", false}, {"1.1.1.1", false},
      {"::", true}, {"::1", true}, {"fc00::1", true}, {"fd12:3456::1", true}, {"fe80::1", true},
      {"fec0::1", true}, {"ff02::1", true}, {"2001:db8::1", true}, {"100::1", true},
      {"::ffff:192.168.1.1", true}, {"::ffff:8.8.8.8", false}, {"::10.0.0.1", true}, {"::8.8.8.8", false},
      {"64:ff9b::a9fe:a9fe", true}, {"64:ff9b::808:808", false}, {"64:ff9b:1::1", true},
      {"2002:a9fe:a9fe::1", true}, {"2002:0808:0808::1", false}, {"2001:0:4136:e378::1", true},
      {"2606:4700::1111", false}, {"2a00:1450:4001::200e", false},
  };
  for (const auto& [text, expected] : cases) {
    const auto ip = IpAddress::parse(text);
    // Stops before the dereference below if a row is not a valid literal.
    ASSERT_TRUE(ip) << text;
    EXPECT_EQ(ip_is_private(*ip), expected) << text;
  }
}

TEST(HostIsPrivateAddress, RefusesLiteralsAndLocalNamesAsWritten) {
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"http://127.0.0.1:8080/", "127.0.0.1"},
      {"http://[::1]/", "[::1]"},
      {"http://10.0.0.8/", "10.0.0.8"},
      {"http://0x7f.1/", "127.0.0.1"},
      {"http://[::ffff:a9fe:a9fe]/", "[::ffff:a9fe:a9fe]"},
      {"http://localhost/", "localhost"},
      {"http://LOCALHOST./", "localhost."},
      {"http://printer.localhost/", "printer.localhost"},
      {"http://localhost.example/", std::nullopt},
      {"http://example.com/", std::nullopt},
      {"http://8.8.8.8/", std::nullopt},
      {"mailto:x@localhost", std::nullopt},
  };
  for (const auto& [address, host] : cases) {
    auto url = parse_url(address);
    ASSERT_TRUE(url) << address;
    const auto refusal = host_is_private_address(*url);
    if (host) {
      EXPECT_EQ(refusal, "refused: " + std::string(*host) + " is this machine or a private network") << address;
    } else {
      EXPECT_FALSE(refusal) << address << ": " << *refusal;
    }
  }
}

}  // namespace
}  // namespace qiv::tools::web
