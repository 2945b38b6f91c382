/*
 * Checks parse_url and the form encoder against two kinds of expectation: tables written by Node
 * for broad agreement, and literals for failure reasons, single parts and encoded pairs. The table
 * tests load their cases through oracle_cases, go on past a mismatch, and print the input so the
 * failing row can be found.
 */
#include "qiv/tools/web/url.hpp"

#include <gtest/gtest.h>

#include "qiv/tools/web/web_test_support.hpp"

namespace qiv::tools::web {
namespace {

// Node's URL decides what is accepted and how it is written.
TEST(WebUrl, AgreesWithNodeOnAbsoluteAddresses) {
  const Json cases = testing::oracle_cases();
  // oracle_cases returns an empty object when the table can't be parsed, and operator[] on a const
  // Json needs an existing key, so this check has to come before the loop.
  ASSERT_TRUE(cases.contains("urls"));
  for (const auto& c : cases["urls"]) {
    const std::string input = c["input"].get<std::string>();
    auto parsed = parse_url(input);
    EXPECT_EQ(parsed.has_value(), c["ok"].get<bool>()) << input;
    // A mismatch in acceptance is reported above without ending the loop, so href is compared only
    // when both sides accept.
    if (parsed && c["ok"].get<bool>()) {
      EXPECT_EQ(parsed->href(), c["href"].get<std::string>()) << input;
    }
  }
}

TEST(WebUrl, AgreesWithNodeOnLinksResolvedAgainstABase) {
  const Json cases = testing::oracle_cases();
  ASSERT_TRUE(cases.contains("relatives"));
  auto base = parse_url(cases["base"].get<std::string>());
  ASSERT_TRUE(base);
  for (const auto& c : cases["relatives"]) {
    const std::string input = c["input"].get<std::string>();
    auto parsed = parse_url(input, &*base);
    EXPECT_EQ(parsed.has_value(), c["ok"].get<bool>()) << input;
    if (parsed && c["ok"].get<bool>()) {
      EXPECT_EQ(parsed->href(), c["href"].get<std::string>()) << input;
    }
  }
}

// Our reasons are a fixed table: the same words for the same fault.
TEST(WebUrl, FailureReasonsArePinned) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"example.com/page", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://user@/", "empty host"},
      {"http://host:99999/", "invalid port number"},
      {"http://host:12a/", "invalid port number"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://256.0.0.1/", "invalid IPv4 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://exa mple.com/", "invalid domain character"},
      {"http://xn--a.com/", "invalid international domain name"},
  };
  for (const auto& [input, reason] : cases) {
    auto parsed = parse_url(input);
    // The streamed message is evaluated only when the assertion fails, which is exactly when
    // parsed holds a Url to call href() on.
    ASSERT_FALSE(parsed) << input << " parsed as " << parsed->href();
    EXPECT_EQ(url_error_text(parsed.error()), reason) << input;
  }
  auto opaque = parse_url("mailto:x@y");
  ASSERT_TRUE(opaque);
  auto relative = parse_url("other", &*opaque);
  ASSERT_FALSE(relative);
  EXPECT_EQ(url_error_text(relative.error()), "relative URL with a cannot-be-a-base base");
}

TEST(WebUrl, PartsOfAParsedAddress) {
  auto url = parse_url("HTTP://[0:0::1]:8080/a/./b?x=1#f");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "http");
  EXPECT_EQ(url->host_kind, HostKind::Ipv6);
  EXPECT_EQ(url->host_text(), "[::1]");
  EXPECT_EQ(url->port_or_default(), 8080);
  EXPECT_EQ(url->pathname(), "/a/b");
  EXPECT_EQ(url->href_without_fragment(), "http://[::1]:8080/a/b?x=1");
  auto shorthand = parse_url("http://0x7f.1/");
  ASSERT_TRUE(shorthand);
  EXPECT_EQ(shorthand->host_kind, HostKind::Ipv4);
  // 0x7f fills the top byte and the last part, 1, fills the remaining 24 bits: 0x7f000001, or
  // 127.0.0.1.
  EXPECT_EQ(shorthand->ipv4, 0x7f000001u);
  EXPECT_EQ(shorthand->port_or_default(), 80);
}

TEST(WebUrl, FormEncodingOfQueryPairs) {
  EXPECT_EQ(form_urlencode({{"q", "rust async & co"}, {"source", "web"}}), "q=rust+async+%26+co&source=web");
  // The accented letter is two UTF-8 bytes, each escaped by itself; `~` is escaped too, while `*`,
  // `-`, `.` and `_` stay.
  EXPECT_EQ(form_urlencode({{"q", "caf\xC3\xA9*-._~"}}), "q=caf%C3%A9*-._%7E");
}

}  // namespace
}  // namespace qiv::tools::web
