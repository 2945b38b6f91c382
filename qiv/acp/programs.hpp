// The agent programs the system can hand a task to, and where each one's
// connector (the program that speaks the Agent Client Protocol) is found.
//
//   auto table = AgentProgramTable::build(store_root / "workers");
//   auto opened = table->open("codex");      // a worker, not found, or why not
//   Json offers = worker_offers_json(table->offers());
//
// The table is fixed: Claude Code and Codex through their npm connectors,
// and Grok, whose own program speaks the protocol and runs with a private
// home holding a configuration file of ours. Every call looks at the
// environment and the file system again, so a connector installed while the
// program runs is found at the next call; nothing is cached.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/model/settings.hpp"

namespace qiv::acp {

class AcpWorker;

enum class ProgramKind : std::uint8_t { claude_code = 0, codex = 1, grok = 2 };

struct AgentProgram {
  std::string id{};
  std::string title{};
  std::string connector{};
  std::string override_env{};
  std::vector<std::string> args{};
  std::function<Json()> session_meta{};  // empty: none
  std::vector<std::string> checked_versions{};
  std::vector<std::string> pass_env{};
  std::vector<std::pair<std::string, std::string>> models{};  // (model id, title)
  std::string install_hint{};
  std::optional<std::string> default_model{};
  std::optional<std::string> ask_mode{};
  std::optional<std::string> config_dir_env{};
  ProgramKind kind = ProgramKind::claude_code;
  std::optional<std::filesystem::path> home{};
};

enum class WorkerState { ready, missing, connector_missing, signed_out, needs_update, timed_out, unsupported };

struct WorkerModel {
  std::string spec{};
  std::string title{};
};

struct WorkerAction {
  std::string id{};
  std::string kind{};
  std::string label{};
};

struct WorkerOffer {
  std::string spec{};
  std::string title{};
  bool discoverable = false;
  WorkerState state = WorkerState::unsupported;
  std::vector<WorkerModel> models{};
  std::optional<WorkerAction> action{};
};

// The offers as the page reads them: every key always written.
Json worker_offers_json(const std::vector<WorkerOffer>& offers);

// Grok's config.toml, exactly.
extern const std::string_view kGrokConfig;

// What opening an id gives when no row has it.
struct NotFound {};
// What setup gives for a reference no row offers setup for.
struct NotOffered {};

using OpenResult = std::variant<NotFound, std::string, std::shared_ptr<AcpWorker>>;

// Where the row's connector is: the override variable's path when it is set
// (a file after links, else none, nothing else searched); then
// home/node_modules/.bin/<connector>; then the absolute folders of PATH
// (empty and relative entries skipped, so the current folder never supplies
// a connector).
std::optional<std::filesystem::path> connector_locate(const AgentProgram& row, const model::Environment& env);

// Makes the row's private home and puts config.toml back to kGrokConfig when
// it differs; nothing for a row without a home. "could not prepare {title}:
// {error}".
[[nodiscard]] std::expected<void, std::string> agent_home_prepare(const AgentProgram& row);

class AgentProgramTable {
 public:
  // `workers`: the folder under the store root that holds Grok's home.
  static std::shared_ptr<const AgentProgramTable> build(std::optional<std::filesystem::path> workers,
                                                        const model::Environment& env = model::process_environment());

  const std::vector<AgentProgram>& rows() const { return rows_; }

  // The id is compared exactly.
  [[nodiscard]] OpenResult open(std::string_view id) const;
  std::vector<WorkerOffer> offers() const;
  // Setup of the program an agent reference names, split by the caller
  // (orchestrate's parse_agent_reference; none for a malformed reference):
  // not offered, or the error text. No setup step is known yet, so Grok,
  // the one program offered setup, answers "{title} is already ready".
  [[nodiscard]] std::variant<NotOffered, std::string> setup(std::optional<std::string_view> id, std::string_view action) const;

 private:
  AgentProgramTable(std::vector<AgentProgram> rows, const model::Environment& env)
      : rows_(std::move(rows)), env_(env) {}
  WorkerOffer offer(const AgentProgram& row) const;

  std::vector<AgentProgram> rows_;
  const model::Environment& env_;
};

}  // namespace qiv::acp
