#include "qiv/ui/notify/native_push_relay.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "qiv/core/json.hpp"
#include "qiv/core/timestamp.hpp"
#include "qiv/testing/log_capture.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::ui {
namespace {

constexpr std::uint64_t kNow = 1'700'000'000;  // the fixed clock, in seconds

std::string at(std::int64_t seconds) {
  return *format_rfc3339(Timestamp::from_unix_nanos(seconds * 1'000'000'000));
}

EnvironmentLookup environment(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    const auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

std::map<std::string, std::string> valid(std::string origin = "https://relay.example.com",
                                         std::string route = "route-1", std::string until = at(kNow + 3600)) {
  return {{std::string(kRelayOriginVariable), std::move(origin)},
          {std::string(kRelayRouteVariable), std::move(route)},
          {std::string(kRelayUntilVariable), std::move(until)}};
}

std::string native_push_relay_outcome(const std::map<std::string, std::string>& values) {
  const ManualClock clock(kNow * 1000);
  auto read = read_native_push_relay(environment(values), clock);
  if (!read) return read.error().full_text();
  if (!*read) return "none";
  return (*read)->origin + " " + (*read)->route + " " + std::to_string((*read)->until);
}

TEST(NativePushRelay, ReadsTheSettingOrNamesTheFirstRuleBroken) {
  const std::string relay = "invalid notification relay configuration";
  const std::string route = "invalid notification route";
  const std::string expiry = "invalid notification expiry";
  const std::string range = "notification pilot expiry is out of range";
  const std::string hour = std::to_string(kNow + 3600);
  auto without = [](std::string_view name) {
    auto values = valid();
    values.erase(std::string(name));
    return values;
  };
  struct Case {
    std::map<std::string, std::string> values;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {valid(), "https://relay.example.com route-1 " + hour},
      {without(kRelayOriginVariable), "none"},
      {without(kRelayRouteVariable), "none"},
      {without(kRelayUntilVariable), "none"},
      // A value that is not UTF-8 counts as unset, even when a later one is wrong.
      {valid("https://relay.example.com", "r\xff", "soon"), "none"},
      {valid("http://relay.example.com"), relay},
      {valid("https://relay.example.com/path"), relay},
      {valid("https://relay.example.com/?q=1"), relay},
      {valid("https://relay.example.com/#top"), relay},
      {valid("https://relay.example.com:8443"), relay},
      {valid("https://user@relay.example.com"), relay},
      {valid("https://user:secret@relay.example.com"), relay},
      {valid("https://relay.example.com:443"), "https://relay.example.com route-1 " + hour},
      {valid("https://relay.example.com:443/"), "https://relay.example.com route-1 " + hour},
      {valid("HTTPS://Relay.Example.COM/"), "https://relay.example.com route-1 " + hour},
      {valid("https://relay"), relay},
      {valid("https://phone.local"), relay},
      {valid("https://relay.localhost"), relay},
      {valid("https://1.2.3.4"), relay},
      {valid("https://1.2.3"), relay},
      {valid("https://relay.0x7f"), relay},
      {valid("https://[::1]"), relay},
      {valid("not a url"), "none-parsed"},
      {valid("https://relay.example.com", std::string(200, 'r')),
       "https://relay.example.com " + std::string(200, 'r') + " " + hour},
      {valid("https://relay.example.com", std::string(201, 'r')), route},
      {valid("https://relay.example.com", ""), route},
      {valid("https://relay.example.com", "route.1"), route},
      {valid("https://relay.example.com", "route 1"), route},
      {valid("https://relay.example.com", "r", at(kNow + 1)), "https://relay.example.com r " + std::to_string(kNow + 1)},
      {valid("https://relay.example.com", "r", at(kNow + kRelayLongestPilot)),
       "https://relay.example.com r " + std::to_string(kNow + kRelayLongestPilot)},
      {valid("https://relay.example.com", "r", at(kNow)), range},
      {valid("https://relay.example.com", "r", at(kNow + kRelayLongestPilot + 1)), range},
      {valid("https://relay.example.com", "r", "2023-11-15T00:00:00"), expiry},
      {valid("https://relay.example.com", "r", "1969-12-31T23:59:59Z"), expiry},
      {valid("https://relay.example.com", "r", "tomorrow"), expiry},
  };
  for (const auto& c : cases) {
    const auto said = native_push_relay_outcome(c.values);
    if (c.expected == "none-parsed") {
      // The URL parser's own reason, whatever its words.
      EXPECT_NE(said, "none");
      EXPECT_NE(said, relay);
      EXPECT_EQ(said.find("https://"), std::string::npos) << said;
    } else {
      EXPECT_EQ(said, c.expected) << c.values.begin()->second;
    }
  }
}

TEST(NativePushRelay, ReadsTheVariablesInOrderAndNoneAfterAMissingOne) {
  const ManualClock clock(kNow * 1000);
  for (const auto missing : {kRelayOriginVariable, kRelayRouteVariable, kRelayUntilVariable}) {
    auto values = valid();
    values.erase(std::string(missing));
    std::vector<std::string> asked;
    const EnvironmentLookup lookup = [&](std::string_view name) {
      asked.emplace_back(name);
      return environment(values)(name);
    };
    auto read = read_native_push_relay(lookup, clock);
    ASSERT_TRUE(read) << read.error();
    EXPECT_FALSE(*read);
    EXPECT_EQ(asked.back(), missing);
    EXPECT_EQ(asked.front(), kRelayOriginVariable);
  }
}

TEST(NativePushRelay, OpeningLogsOneWarningForARefusedSettingAndNoneWhenUnset) {
  const ManualClock clock(kNow * 1000);
  {
    qiv::testing::LogCapture log("warn");
    EXPECT_FALSE(native_push_relay_at_opening(environment(valid("https://relay.example.com", "secret.route")), clock));
    const std::string text = log.text();
    EXPECT_NE(text.find("invalid notification route"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret.route"), std::string::npos) << text;
    EXPECT_EQ(text.find("refused"), text.rfind("refused")) << "one warning: " << text;
  }
  {
    qiv::testing::LogCapture log("warn");
    auto values = valid();
    values.erase(std::string(kRelayUntilVariable));
    EXPECT_FALSE(native_push_relay_at_opening(environment(values), clock));
    EXPECT_EQ(log.text(), "");
  }
  {
    qiv::testing::LogCapture log("warn");
    EXPECT_EQ(native_push_relay_at_opening(environment(valid()), clock),
              (NativePushRelay{"https://relay.example.com", "route-1", kNow + 3600}));
    EXPECT_EQ(log.text(), "");
  }
}

// The origin rules read a URL as a browser's parser does: node's URL is one.
TEST(NativePushRelay, OriginsAgreeWithABrowsersUrlParser) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  const std::vector<std::string> origins = {
      "https://relay.example.com",  "https://relay.example.com/",  "https://relay.example.com:443",
      "https://RELAY.example.com",  "http://relay.example.com",    "https://relay.example.com/path",
      "https://relay.example.com/?q=1", "https://relay.example.com/#f", "https://relay.example.com:8443",
      "https://user@relay.example.com", "https://u:p@relay.example.com", "https://relay",
      "https://phone.local",        "https://relay.localhost",     "https://1.2.3.4",
      "https://1.2.3",              "https://relay.0x7f",          "https://[::1]",
      "https://relay.example.42",   "https://relay.example.com:0443"};
  qiv::testing::TempDir dir;
  const auto script = dir.path() / "origins.js";
  {
    std::ofstream out(script);
    Json list = Json::array();
    for (const auto& o : origins) list.push_back(o);
    out << "const net = require('node:net');\n"
           "for (const text of " << print_json(list) << ") {\n"
           "  let u; try { u = new URL(text); } catch { console.log('none'); continue; }\n"
           "  const h = u.hostname;\n"
           "  const ok = u.protocol === 'https:' && u.username === '' && u.password === '' && u.port === '' &&\n"
           "    u.pathname === '/' && u.search === '' && u.hash === '' && h.includes('.') &&\n"
           "    !h.endsWith('.local') && !h.endsWith('.localhost') && !net.isIP(h) && !h.startsWith('[');\n"
           "  console.log(ok ? 'https://' + h : 'none');\n"
           "}\n";
  }
  std::FILE* pipe = ::popen(("timeout 30 node '" + script.string() + "'").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string said;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) said.append(buffer, n);
  ASSERT_EQ(::pclose(pipe), 0) << said;

  std::string ours;
  const ManualClock clock(kNow * 1000);
  for (const auto& o : origins) {
    auto read = read_native_push_relay(environment(valid(o)), clock);
    // Refused by the rules or unparsable: either way no relay.
    ours += read ? (*read)->origin + "\n" : "none\n";
  }
  EXPECT_EQ(ours, said);
}

}  // namespace
}  // namespace qiv::ui
