// The scripted agent of qiv/testing/acp_agents as a connector: a scenario
// written to a file, and a small launcher that starts node on it (the
// connector's environment is empty-based, so the scenario travels as an
// argument of the launcher).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/os/process.hpp"
#include "qiv/os/process_tree.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::acp::testing {

inline std::filesystem::path source_root() {
  if (const char* src = std::getenv("QIV_SOURCE_DIR")) return src;
  return std::filesystem::current_path();
}

inline std::filesystem::path acp_agents_folder() { return source_root() / "qiv/testing/acp_agents"; }

// Fails the test when node or the protocol's SDK is missing.
inline std::optional<std::filesystem::path> scripted_agent_node() {
  auto node = os::find_program("node");
  if (!node) {
    ADD_FAILURE() << "node is not installed: the scripted agent cannot run";
    return std::nullopt;
  }
  if (!std::filesystem::exists(acp_agents_folder() / "node_modules/@agentclientprotocol/sdk")) {
    ADD_FAILURE() << "the ACP SDK is not installed in qiv/testing/acp_agents (scripts/install-deps)";
    return std::nullopt;
  }
  return node;
}

// The live processes that carry a run's group mark: what its agent started.
inline int marked_processes(const std::string& mark) {
  auto listed = os::list_processes();
  if (!listed) return -1;
  return static_cast<int>(std::ranges::count_if(
      *listed, [&mark](const os::ProcessStat& p) { return !p.zombie() && os::carries_group_mark(p.pid, mark); }));
}

// One step of a scenario, written as JSON.
inline Json step(std::string_view text) { return *parse_json(text); }

// A step that sends the session update (JSON) of session "s1".
inline Json session_update(std::string_view update) {
  return Json{{"send",
               {{"jsonrpc", "2.0"},
                {"method", "session/update"},
                {"params", {{"sessionId", "s1"}, {"update", step(update)}}}}}};
}

// A run cut short: Codex opens session "s-old" and is still working on the
// prompt when its client's process dies.
inline Json run_cut_short_steps() {
  return Json::array({
      step(R"({"expect":"initialize"})"),
      step(R"({"reply":{"protocolVersion":1,"agentInfo":{"version":"0.16.0"},"agentCapabilities":{"loadSession":true}}})"),
      step(R"({"expect":"session/new"})"),
      step(R"({"reply":{"sessionId":"s-old"}})"),
      step(R"({"expect":"session/prompt"})"),
      step(R"({"hang":true})"),
  });
}

// The next run of it: session "s-old" loaded, then "Picked up.".
inline Json run_taken_up_steps() {
  return Json::array({
      step(R"({"expect":"initialize"})"),
      step(R"({"reply":{"protocolVersion":1,"agentInfo":{"version":"0.16.0"},"agentCapabilities":{"loadSession":true}}})"),
      step(R"({"expect":"session/load"})"),
      step(R"({"reply":{}})"),
      step(R"({"expect":"session/prompt"})"),
      session_update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Picked up."}})"),
      step(R"({"reply":{"stopReason":"end_turn"}})"),
  });
}

class ScriptedAgent {
 public:
  // A launcher for the steps; the log is the lines the client sent.
  explicit ScriptedAgent(const Json& steps, std::string_view name = "agent") {
    log_ = dir_ / (std::string(name) + ".log");
    const auto scenario = dir_.write(std::string(name) + ".json",
                                     print_json(Json{{"log", log_.string()}, {"steps", steps}}));
    const auto node = scripted_agent_node();
    connector_ = dir_.write(std::string(name),
                            "#!/bin/sh\nexec '" + node.value_or("node").string() + "' '" +
                                (acp_agents_folder() / "scripted_agent.mjs").string() + "' '" + scenario.string() +
                                "' \"$@\"\n");
    std::filesystem::permissions(connector_, std::filesystem::perms::owner_all);
  }

  const std::filesystem::path& connector() const { return connector_; }
  const std::filesystem::path& folder() const { return dir_.path(); }

  // The messages the client sent, parsed.
  std::vector<Json> sent() const {
    std::vector<Json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      if (auto value = parse_json(line)) out.push_back(std::move(*value));
    }
    return out;
  }

 private:
  qiv::testing::TempDir dir_;
  std::filesystem::path log_;
  std::filesystem::path connector_;
};

}  // namespace qiv::acp::testing
