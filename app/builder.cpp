#include "app/builder.hpp"

#include <system_error>

#include "app/prompts.hpp"
#include "qiv/store/projects.hpp"

namespace qiv::app {
namespace {

struct Starter {
  std::string_view title;
  std::string_view prompt;
};

constexpr std::array<Starter, 3> kStarters = {{
    {"Make a checklist", "Make a packing checklist for a three-day work trip and save it as packing.md."},
    {"Research on the web",
     "Search the web for three good free tools to send a small newsletter, and compare them in a short table."},
    {"A writer and an editor",
     "Set up a writer and an editor. The writer drafts a short welcome note for new customers of a small bakery, "
     "the editor improves it, and you save the final version as welcome-note.md."},
}};

std::optional<Project> newest_top_level(const std::vector<Project>& projects, std::string_view name) {
  for (const auto& project : projects) {
    if (project.name == name && !project.parent) return project;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> uv_beside(const std::filesystem::path& executable) {
  auto uv = executable.parent_path() / "uv";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(uv, ec)) return std::nullopt;
  return uv;
}

std::optional<std::filesystem::path> uv_beside_executable() {
  std::error_code ec;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return uv_beside(executable);
}

ui::AgentConfig desktop_agent_config() {
  ui::AgentConfig config = devirir_agent_config();
  config.prompts.start_actions.assign(kPreloadedActions.begin(), kPreloadedActions.end());
  return config;
}

std::expected<Project, store::StoreError> personal_project(store::Store& store) {
  auto projects = QIV_TRY(store::store_project_list(store));
  if (auto found = newest_top_level(projects, kPersonalProject)) return *found;
  Project made = Project::make(std::string(kPersonalProject), "");
  auto put = store::store_project_put(store, made);
  if (put) return made;
  // Another opener made it between the listing and the write.
  if (put.error().kind != store::StoreErrorKind::ProjectNameConflict) return std::unexpected(put.error());
  projects = QIV_TRY(store::store_project_list(store));
  if (auto found = newest_top_level(projects, kPersonalProject)) return *found;
  return std::unexpected(put.error());
}

void dress_desktop_app(ui::DevirirApp& app, const ui::LaunchOptions& options) {
  // The desktop methods belong to parts of the program that are not built
  // yet; each answers so rather than being unknown to the page.
  for (std::string_view name : kDesktopMethods) {
    app.method(std::string(name), [name](const ui::DevirirCallContext&, const Json&) -> ui::DevirirResult {
      return std::unexpected("`" + std::string(name) + "` is not built yet");
    });
  }
  app.set_launch(options);
  app.set_version(std::string(kAppVersion));
  app.set_theme_color(std::string(kThemeColor));
  app.icon("logo.svg");
  app.script("devirir.js");
  for (std::string_view style : {"devirir.css", "product.css", "brand.css"}) app.style(std::string(style));
  app.empty_state("What should we work on?", "");
  for (const auto& starter : kStarters) app.starter(std::string(starter.title), std::string(starter.prompt));
}

}  // namespace qiv::app
