// What the web tools' tests share: the oracle tables written by Node
// (testdata/make_oracle_cases.mjs), a resolver and an address policy the
// tests control, and a client aimed at loopback fixtures.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/tools/web/client.hpp"

namespace qiv::tools::web::testing {

inline Json oracle_cases() {
  const char* source = std::getenv("QIV_SOURCE_DIR");
  const auto path = std::filesystem::path(source ? source : ".") / "qiv/tools/web/testdata/oracle_cases.json";
  auto parsed = parse_json(qiv::testing::read_file(path));
  return parsed ? *parsed : Json::object();
}

// Names the test maps to addresses; each lookup is counted, and a name may
// answer differently from its second lookup on.
struct FakeNames {
  std::mutex mutex;
  std::map<std::string, std::vector<std::string>> first;
  std::map<std::string, std::vector<std::string>> later;
  std::map<std::string, int> asked;

  int times(const std::string& name) {
    std::lock_guard lock(mutex);
    return asked[name];
  }

  Resolver resolver() {
    return [this](const std::string& host, Deadline, std::stop_token) -> std::expected<std::vector<IpAddress>, std::string> {
      std::lock_guard lock(mutex);
      const int n = asked[host]++;
      const auto& table = n > 0 && later.contains(host) ? later : first;
      const auto it = table.find(host);
      if (it == table.end()) return std::unexpected(std::string("Name or service not known"));
      std::vector<IpAddress> out;
      for (const auto& text : it->second) out.push_back(*IpAddress::parse(text));
      return out;
    };
  }
};

// The product's policy, and the loopback fixtures' own ports besides.
inline AddressPolicy fixture_policy(std::vector<std::uint16_t> ports) {
  return [ports](const IpAddress& address, std::uint16_t port) {
    if (address == *IpAddress::parse("127.0.0.1") && std::ranges::find(ports, port) != ports.end()) return false;
    return ip_is_private(address);
  };
}

inline WebClientConfig fixture_config(FakeNames& names, std::vector<std::uint16_t> ports) {
  WebClientConfig config;
  config.resolver = names.resolver();
  config.refuses = fixture_policy(std::move(ports));
  config.use_proxy = false;
  return config;
}

}  // namespace qiv::tools::web::testing
