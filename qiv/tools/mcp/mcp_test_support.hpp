// The fixture MCP server of the tests (testdata/fixture_server.mjs), started
// with node, and the file where it writes every line it receives.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qiv/testing/temp_dir.hpp"
#include "qiv/tools/mcp/client.hpp"

namespace qiv::tools::testing {

inline std::filesystem::path fixture_server() {
  const char* source = std::getenv("QIV_SOURCE_DIR");
  return std::filesystem::path(source ? source : ".") / "qiv/tools/mcp/testdata/fixture_server.mjs";
}

struct FixtureServer {
  qiv::testing::TempDir dir;
  std::filesystem::path log = dir.path() / "received.jsonl";

  McpServerCommand command(const std::string& mode = "normal") const {
    return {.command = "node", .args = {fixture_server().string(), mode}, .env = {{"FIXTURE_LOG", log.string()}}};
  }

  std::vector<std::string> received() const {
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Waits (up to a generous deadline) until a received line holds `part`.
  bool wait_received(const std::string& part) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& line : received()) {
        if (line.find(part) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

}  // namespace qiv::tools::testing
