// The desktop builder: turns the home folder and the launch choices into the
// desktop application (qiv/ui/app/devirir_app.hpp) that the window runs and
// the headless server serves.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/connect/secrets/backend.hpp"
#include "qiv/core/records/project.hpp"
#include "qiv/core/threads.hpp"
#include "qiv/core/version.hpp"
#include "qiv/interact/interaction/engine.hpp"
#include "qiv/orchestrate/state/agent_settings.hpp"
#include "qiv/runtime/cancel_scope.hpp"
#include "qiv/sdk/runtime.hpp"
#include "qiv/ui/app/agent_config.hpp"
#include "qiv/ui/app/devirir_app.hpp"

namespace qiv::orchestrate {
class AgentPrograms;
class ProgramWork;
class TaskWorker;
}  // namespace qiv::orchestrate

namespace qiv::app {

inline constexpr std::string_view kAssistantName = "QIV";
inline constexpr std::string_view kTagline = "A team of AI helpers on your computer";
inline constexpr std::string_view kIntroduction =
    "Ask QIV for what you need. It works in the project's folder, on the web and in a browser, and asks when it "
    "needs an account such as Mail (Plugins shows what is connected). It creates helper agents when a job needs "
    "them; write @name to ask one directly. /agents shows who does what. The model button under the message box "
    "chooses the AI QIV uses.";
inline constexpr std::string_view kPersonalProject = "Personal";
inline constexpr std::string_view kAppVersion = kProductVersion;
inline constexpr std::string_view kThemeColor = "#335eb7";

// The actions loaded for the model from the start of every desktop turn.
inline constexpr std::array<std::string_view, 6> kPreloadedActions = {
    "files.list", "files.read", "files.search", "files.write", "files.edit", "process.start"};

// The desktop methods in the order the builder registers them.
inline constexpr std::array<std::string_view, 39> kDesktopMethods = {
    "devirir.state",          "devirir.use_project",     "devirir.use_model",     "devirir.cancel_job",
    "devirir.run",            "devirir.open",            "devirir.folder",        "devirir.git_state",
    "devirir.git_diff",       "devirir.git_commit",      "devirir.git_pull",      "devirir.git_push",
    "devirir.pr_create",      "devirir.cad_state",       "devirir.cad_remove",    "devirir.games_state",
    "devirir.meshy_connect",  "devirir.games_remove",    "devirir.game_play",     "devirir.game_lease",
    "devirir.blender_state",  "devirir.blender_remove",  "devirir.plugins_catalog", "devirir.plugins_connections",
    "devirir.plugins_connect", "devirir.plugins_disconnect", "devirir.cloud",     "devirir.cloud_place",
    "devirir.cloud_open",     "devirir.cloud_copy",      "devirir.cloud_copy_stop", "devirir.cloud_copy_clear",
    "devirir.add_credit",     "devirir.account",         "devirir.account_sign_in", "devirir.account_cancel",
    "devirir.phone_qr",       "devirir.manage_account",  "devirir.account_sign_out"};

// Assembles the desktop application in the home folder: the runtime (its
// store at `home`, the model the launch options name, else the one the
// environment names; the files tool), then the host configuration, the
// methods, the launch options and the look of the page. It runs to its end
// on the calling thread before any window or server exists; a failure
// releases everything built so far.
// Secrets go to `secrets` (the sealed store that --tokens opened), else to
// the system's credential store; the saved API keys of the home folder are
// registered with the model layer and handed to the host.
[[nodiscard]] std::expected<ui::DevirirApp, sdk::QivError> devirir_build(const std::filesystem::path& home,
                                                                       const ui::LaunchOptions& options,
                                                                       connect::SharedSecrets secrets = nullptr);

// The `uv` program beside the running executable: its folder joined with
// "uv"; given only when that path is a file.
std::optional<std::filesystem::path> uv_beside_executable();

// As above for an executable at `executable`.
std::optional<std::filesystem::path> uv_beside(const std::filesystem::path& executable);

// The desktop runtime's agent configuration: the coordinator's
// (devirir_agent_config) with kPreloadedActions preloaded.
ui::AgentConfig desktop_agent_config();

// The settings of the orchestrator's built-in `coordinator` profile: the
// desktop's instruction texts and the files tool alone ("files.*").
orchestrate::AgentSettings coordinator_settings_build();

// The back ends and named endpoints of the program's model factory,
// registered once per process whoever asks first.
void register_model_back_ends();

// Opens the project "Personal" when the person named none, making it with
// an empty target when there is none.
class PersonalProjectChooser final : public interact::ProjectChooser {
 public:
  [[nodiscard]] std::expected<Project, interact::InteractError> open(const sdk::AgentRuntime& runtime) override;
};

// Opens a project's orchestrator over the runtime's store, offering the
// built-in `coordinator` profile: its stored records loaded and what a stop
// cut off taken up again, its schedules dispatched, the work items of
// finished tasks settled, and its tasks run on the
// opener's threads with the runtime's action engine, agents bound to models
// of the runtime's lane table (`default_model` for an agent that names none;
// the runtime's model when empty) and turns asking through the given
// approvals. Destroying the opener stops every run it started (each task is
// put back for the next process) and joins its threads.
class DevirirOrchestratorOpener final : public interact::OrchestratorOpener {
 public:
  explicit DevirirOrchestratorOpener(std::string default_model = {});
  DevirirOrchestratorOpener(const DevirirOrchestratorOpener&) = delete;
  DevirirOrchestratorOpener& operator=(const DevirirOrchestratorOpener&) = delete;
  ~DevirirOrchestratorOpener() override;

  [[nodiscard]] std::expected<std::shared_ptr<orchestrate::Orchestrator>, interact::InteractError> open(
      const sdk::AgentRuntime& runtime, const Project& project, std::shared_ptr<runtime::Approvals> approvals) override;

 private:
  const std::string default_model_;
  const std::shared_ptr<runtime::CancelScope> stopping_ = runtime::CancelScope::make();
  std::mutex workers_mutex_;
  std::vector<std::weak_ptr<orchestrate::TaskWorker>> workers_;
  // One for every project opened, so that two agent programs never work in
  // one folder at once.
  std::shared_ptr<orchestrate::ProgramWork> programs_;
  // The agent programs every orchestrator resolves agents' models with,
  // over the same lookup as programs_.
  std::shared_ptr<orchestrate::AgentPrograms> program_registry_;
  ThreadSet threads_;  // declared last: joined before the rest goes
};

// The rest of the application after its host configuration: the desktop
// methods, the launch options and the look of the page.
void dress_desktop_app(ui::DevirirApp& app, const ui::LaunchOptions& options);

}  // namespace qiv::app
