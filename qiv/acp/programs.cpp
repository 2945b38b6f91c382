/*
 * Holds the fixed table of agent programs, finds each one's connector on this machine, and turns a
 * row into an offer to show or a worker to run. Opening goes from the row's id to its connector,
 * then to preparing the program's own folder, and only then to building the worker, so a failure
 * at an earlier step comes back as text and no worker exists. The record forms in the middle
 * describe how the offers are written as JSON. The table keeps the environment it was built with
 * and uses it for each lookup.
 */
#include "qiv/acp/programs.hpp"

#include <system_error>

#include "qiv/acp/acp_worker.hpp"
#include "qiv/acp/limits.hpp"
#include "qiv/core/owned_file.hpp"
#include "qiv/core/record.hpp"
#include "qiv/os/process.hpp"

namespace qiv::acp {

// agent_home_prepare compares the file on disk with this text byte for byte, so any change here,
// even to spacing, rewrites existing files at the next open. The ask rules name Bash and Edit, and
// acp_permission_request fails a Grok run that asks for anything other than running a program or
// making a change.
const std::string_view kGrokConfig =
    "[cli]\n"
    "auto_update = false\n"
    "\n"
    "[ui]\n"
    "permission_mode = \"ask\"\n"
    "remember_tool_approvals = false\n"
    "\n"
    "[permission]\n"
    "ask = [\"Bash(*)\", \"Edit(*)\"]\n"
    "\n"
    "[compat.claude]\n"
    "skills = false\n"
    "rules = false\n"
    "agents = false\n"
    "mcps = false\n"
    "hooks = false\n"
    "sessions = false\n"
    "\n"
    "[compat.cursor]\n"
    "skills = false\n"
    "rules = false\n"
    "agents = false\n"
    "mcps = false\n"
    "hooks = false\n"
    "sessions = false\n"
    "\n"
    "[compat.codex]\n"
    "sessions = false\n"
    "\n"
    "[workflows]\n"
    "enabled = false\n";

}  // namespace qiv::acp

// The forms stand outside qiv::acp because a template of qiv::rec can only be specialised from a
// namespace that encloses it. They must also come before worker_offers_json, whose write_value
// call uses them.
template <>
struct qiv::rec::EnumForm<qiv::acp::WorkerState> {
  static constexpr std::string_view names[] = {"ready",        "missing",   "connector_missing", "signed_out",
                                               "needs_update", "timed_out", "unsupported"};
};
template <>
struct qiv::rec::Form<qiv::acp::WorkerModel> {
  using M = qiv::acp::WorkerModel;
  static constexpr std::string_view name = "WorkerModel";
  static constexpr bool write_only = true;
  static constexpr auto fields = Table{required("spec", &M::spec), required("title", &M::title)};
};
template <>
struct qiv::rec::Form<qiv::acp::WorkerAction> {
  using A = qiv::acp::WorkerAction;
  static constexpr std::string_view name = "WorkerAction";
  static constexpr bool write_only = true;
  static constexpr auto fields = Table{required("id", &A::id), required("kind", &A::kind), required("label", &A::label)};
};
template <>
struct qiv::rec::Form<qiv::acp::WorkerOffer> {
  using O = qiv::acp::WorkerOffer;
  static constexpr std::string_view name = "WorkerOffer";
  static constexpr bool write_only = true;
  static constexpr auto fields =
      Table{required("spec", &O::spec),   required("title", &O::title),   required("discoverable", &O::discoverable),
            required("state", &O::state), required("models", &O::models), defaulted("action", &O::action, always)};
};

namespace qiv::acp {
namespace {

// The order of the rows is the order in which offers() lists them. Only the Grok row uses the
// workers folder: "/w" gives it the home "/w/grok", and without a folder it has no home, so no
// config is written for it and its connector is looked up like the others.
std::vector<AgentProgram> table_rows(const std::optional<std::filesystem::path>& workers) {
  std::vector<AgentProgram> rows;
  rows.push_back(AgentProgram{
      .id = "claude-code",
      .title = "Claude Code",
      .connector = "claude-agent-acp",
      .override_env = "QIV_CLAUDE_CODE_ACP",
      .args = {},
      // The person's own settings files would decide what the agent may do
      // unasked, so none are read.
      .session_meta = [] { return Json{{"claudeCode", {{"options", {{"settingSources", Json::array()}}}}}}; },
      .checked_versions = {"0.23."},
      .pass_env = {},
      .models = {{"sonnet", "Sonnet"}, {"opus", "Opus"}, {"haiku", "Haiku"}},
      .install_hint = "install Claude Code and its connector (`npm install -g @zed-industries/claude-agent-acp@0.23`), "
                      "then sign in with `claude`",
      .default_model = std::nullopt,
      .ask_mode = "default",
      .config_dir_env = "CLAUDE_CONFIG_DIR",
      .kind = ProgramKind::claude_code,
      .home = std::nullopt,
  });
  // The approval policy and the read-only sandbox are passed as arguments, so they are set for
  // each start without writing a config file.
  rows.push_back(AgentProgram{
      .id = "codex",
      .title = "Codex",
      .connector = "codex-acp",
      .override_env = "QIV_CODEX_ACP",
      .args = {"-c", "approval_policy=\"untrusted\"", "-c", "sandbox_mode=\"read-only\""},
      .session_meta = {},
      .checked_versions = {"0.16."},
      .pass_env = {"CODEX_HOME"},
      .models = {},
      .install_hint = "install Codex and its connector (`npm install -g @zed-industries/codex-acp@0.16`), then sign in "
                      "with `codex`",
      .default_model = "gpt-5.5",
      .ask_mode = std::nullopt,
      .config_dir_env = std::nullopt,
      .kind = ProgramKind::codex,
      .home = std::nullopt,
  });
  rows.push_back(AgentProgram{
      .id = "grok",
      .title = "Grok",
      .connector = "grok",
      .override_env = "QIV_GROK_ACP",
      .args = {"agent", "stdio"},
      .session_meta = {},
      .checked_versions = {"1.0."},
      .pass_env = {},
      .models = {{"grok-4.7", "Grok 4.7"},
                 {"grok-4.7-build-fast", "Grok 4.7 Fast"},
                 {"grok-4.6", "Grok 4.6"},
                 {"grok-4.5", "Grok 4.5"}},
      .install_hint = "install Grok 1.0.50 in QIV's private worker folder, then sign in with `grok login --device-auth`",
      .default_model = std::nullopt,
      .ask_mode = std::nullopt,
      .config_dir_env = std::nullopt,
      .kind = ProgramKind::grok,
      .home = workers ? std::optional(*workers / "grok") : std::nullopt,
  });
  return rows;
}

// The error_code form makes an unreadable path count as no file instead of throwing. Symbolic
// links are followed, which matters because npm usually fills node_modules/.bin with links.
bool names_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

Json worker_offers_json(const std::vector<WorkerOffer>& offers) { return rec::write_value(offers); }

// Looks in the override variable, then the row's own home, then PATH, and gives none when nothing
// is found.
std::optional<std::filesystem::path> connector_locate(const AgentProgram& row, const model::Environment& env) {
  if (auto given = env.raw(row.override_env)) {
    std::filesystem::path path(*given);
    if (names_file(path)) return path;
    // An override that names no file ends the search, so a mistyped path shows up as a missing
    // connector and does not quietly start a different one from PATH.
    return std::nullopt;
  }
  if (row.home) {
    auto local = *row.home / "node_modules" / ".bin" / row.connector;
    if (names_file(local)) return local;
  }
  const auto path = env.raw("PATH");
  if (!path) return std::nullopt;
  std::vector<std::filesystem::path> folders;
  std::string_view rest = *path;
  // Relative and empty entries are dropped, since they would depend on the current folder:
  // "/usr/bin::bin:/opt/x" leaves "/usr/bin" and "/opt/x". The last entry has no colon after it,
  // so substr takes the rest whole, and it is added before the loop ends.
  while (true) {
    const auto colon = rest.find(':');
    std::filesystem::path folder(rest.substr(0, colon));
    if (folder.is_absolute()) folders.push_back(std::move(folder));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return os::find_program(row.connector, os::ProgramLookup{.folders = std::move(folders), .executable = false});
}

// Can be called before every open: a row without a home needs nothing, and a config that already
// matches is left untouched.
std::expected<void, std::string> agent_home_prepare(const AgentProgram& row) {
  if (!row.home) return {};
  auto failed = [&row](std::string_view error) {
    return std::unexpected("could not prepare " + row.title + ": " + std::string(error));
  };
  std::error_code ec;
  std::filesystem::create_directories(*row.home, ec);
  if (ec) return failed(ec.message());
  const auto file = *row.home / "config.toml";
  // The lock is held until the function returns, so the comparison and the write below are one
  // step for others that take the same lock.
  auto lock = FileLock::acquire(lock_path_for(file));
  if (!lock) return failed(lock.error().full_text());
  // A failed read, a missing file and a different text all lead to the same rewrite, so edits made
  // to this file by hand do not last.
  if (auto current = read_owned_file(file, kGrokConfigReadBytes); current && *current && **current == kGrokConfig) {
    return {};
  }
  if (auto written = write_file_whole(file, kGrokConfig); !written) return failed(written.error().full_text());
  return {};
}

std::shared_ptr<const AgentProgramTable> AgentProgramTable::build(std::optional<std::filesystem::path> workers,
                                                                  const model::Environment& env) {
  return std::shared_ptr<const AgentProgramTable>(new AgentProgramTable(table_rows(workers), env));
}

OpenResult AgentProgramTable::open(std::string_view id) const {
  for (const auto& row : rows_) {
    if (row.id != id) continue;
    auto connector = connector_locate(row, env_);
    if (!connector) return row.title + " is not set up here: " + row.install_hint;
    // The home is prepared on each open, so the config is back in place before the worker that
    // relies on it is made.
    if (auto home = agent_home_prepare(row); !home) return std::move(home.error());
    return std::make_shared<AcpWorker>(std::move(*connector), row);
  }
  return NotFound{};
}

WorkerOffer AgentProgramTable::offer(const AgentProgram& row) const {
  // Specs are built in steps: "agent:claude-code" names the program and "agent:claude-code:sonnet"
  // one of its models. A row without models, such as Codex, offers only the first form.
  WorkerOffer offer{.spec = "agent:" + row.id, .title = row.title};
  for (const auto& [id, title] : row.models) offer.models.push_back({.spec = offer.spec + ":" + id, .title = title});
  // Grok's program is not yet driven here: it is offered for discovery only.
  if (row.kind == ProgramKind::grok) {
    offer.discoverable = true;
    offer.state = WorkerState::unsupported;
  } else {
    offer.state = connector_locate(row, env_) ? WorkerState::ready : WorkerState::unsupported;
  }
  return offer;
}

std::vector<WorkerOffer> AgentProgramTable::offers() const {
  std::vector<WorkerOffer> out;
  for (const auto& row : rows_) out.push_back(offer(row));
  return out;
}

std::variant<NotOffered, std::string> AgentProgramTable::setup(std::optional<std::string_view> id,
                                                               std::string_view /*action*/) const {
  if (!id) return NotOffered{};
  for (const auto& row : rows_) {
    if (row.id != *id || row.kind != ProgramKind::grok) continue;
    if (!offer(row).action) return row.title + " is already ready";
  }
  return NotOffered{};
}

}  // namespace qiv::acp
