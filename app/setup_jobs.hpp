// The setup jobs of the Models view: installing the Claude and Codex
// command-line tools, signing in to them (optionally for one saved model
// account), starting the local Ollama server and pulling an Ollama model.
//
// The page starts a job with `devirir.run` {job, model, account} and gets
// {"id": n} back at once (ids count from 1 for every call, refused ones
// included); the job then reports through `devirir:job` events
// {id, state: "running" | "done" | "failed", text[, percent]} until its
// one final event. `devirir.cancel_job` {id} ends a job with everything it
// started and reports "Sign-in cancelled." (for every kind of job, also one
// that already ended); a cancelled job reports nothing more.
//
//   auto jobs = std::make_shared<SetupJobs>(SetupSettings{});
//   jobs->register_methods(app);
//
// Installs run npm at an exact version into a prefix (~/.local, where the
// tools are looked for); npm checks each package against the registry's
// integrity digest. Commands run on the child-process layer: an argument
// vector, their own process group ended on failure, time-out or cancel, and
// released after a successful exit so what they leave running lives on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/model/accounts.hpp"
#include "qiv/model/settings.hpp"
#include "qiv/ui/app/devirir_app.hpp"

namespace qiv::app {

struct SetupSettings {
  std::string npm = "npm";
  std::string claude_package = "@anthropic-ai/claude-code@2.1.328";
  std::string codex_package = "@openai/codex@0.169.0";
  // Where installs go; none: $HOME/.local.
  std::optional<std::filesystem::path> install_prefix{};
  std::chrono::milliseconds deadline = std::chrono::seconds(900);
  std::string ollama_program = "ollama";
  // OLLAMA_HOST, PATH, HOME, QIV_CLAUDE_BIN, QIV_CODEX_BIN; none: the process's.
  const model::Environment* env = nullptr;
  // The accounts seam; none: the installed one.
  std::shared_ptr<const model::ModelAccounts> accounts{};
};

struct CommandJob {
  std::vector<std::string> argv;
  friend bool operator==(const CommandJob&, const CommandJob&) = default;
};
struct PullOllamaJob {
  std::string model;
  friend bool operator==(const PullOllamaJob&, const PullOllamaJob&) = default;
};
struct StartOllamaJob {
  std::filesystem::path program;
  friend bool operator==(const StartOllamaJob&, const StartOllamaJob&) = default;
};
using SetupJob = std::variant<CommandJob, PullOllamaJob, StartOllamaJob>;

// The job of a name (compared exactly) or the refusal the page shows.
[[nodiscard]] std::expected<SetupJob, std::string> setup_job_parse(std::string_view job, std::string_view model,
                                                                   const SetupSettings& settings);

// A terminal line as text: carriage returns, escape sequences ("ESC [ ...
// letter") and lone escapes dropped.
std::string terminal_text_clean(std::string_view text);

// Publishes one `devirir:job` payload.
using JobPublish = std::function<void(Json payload)>;

class SetupJobs : public std::enable_shared_from_this<SetupJobs> {
 public:
  explicit SetupJobs(SetupSettings settings) : settings_(std::move(settings)) {}

  // The two methods, publishing through `publish` (tests) or, when it is
  // empty, through the calling host's event hub.
  [[nodiscard]] ui::DevirirResult run(const Json& params, JobPublish publish);
  [[nodiscard]] ui::DevirirResult cancel(const Json& params, const JobPublish& publish);

  // Enters `devirir.run` and `devirir.cancel_job` in the app.
  void register_methods(ui::DevirirApp& app);

  // The ids of the jobs running now.
  std::vector<std::uint64_t> running() const;

 private:
  struct Running;
  void job_main(std::shared_ptr<Running> job);
  // Publishes while the job is in the table (not cancelled); with `last`,
  // also takes it out.
  void report(const Running& job, Json payload, bool last = false);
  [[nodiscard]] std::expected<void, std::string> run_command(Running& job);
  [[nodiscard]] std::expected<void, std::string> pull_ollama(Running& job, const std::string& model);

  const model::Environment& env() const;
  std::shared_ptr<const model::ModelAccounts> accounts() const;

  SetupSettings settings_;
  std::atomic<std::uint64_t> counter_{0};
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::stop_source> table_;
};

}  // namespace qiv::app
