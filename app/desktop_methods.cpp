#include "app/desktop_methods.hpp"

#include <system_error>

#include "qiv/core/text.hpp"
#include "qiv/runtime/engine/engine.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/ui/resources/system_open.hpp"

namespace qiv::app {

std::string page_text_param(const Json& params, std::string_view key) {
  if (!params.is_object()) return {};
  auto it = params.find(std::string(key));
  if (it == params.end() || !it->is_string()) return {};
  return std::string(trim_unicode_whitespace(it->get_ref<const std::string&>()));
}

namespace {

Json model_answer(const DevirirChoice& choice) {
  Json answer = Json::object();
  const auto model = choice.model();
  answer["model"] = model ? Json(*model) : Json(nullptr);
  return answer;
}

}  // namespace

std::expected<std::filesystem::path, std::string> devirir_folder(const ui::DevirirCallContext& context,
                                                                 std::string_view name, const EnvLookup& env) {
  if (!context.engine) return std::unexpected(std::string("no runtime"));
  const std::string folder_name = project_folder_name(name);
  // A folder the person recorded for the project is theirs: it is answered
  // as it is, never moved into Documents.
  auto project = store::store_project_get(*context.engine->store(), context.project);
  if (!project) return std::unexpected(project.error().full_text());
  const bool recorded = *project && (**project).workspace.has_value();
  auto working = context.engine->project_workspace(context.project);
  if (!working) return std::unexpected(working.error().message());
  std::filesystem::path chosen = *working;
  if (!recorded) {
    if (auto documents = documents_folder(env)) {
      std::error_code ec;
      if (std::filesystem::is_directory(*documents, ec)) {
        auto moved = move_folder_contents(*working, *documents / "QIV" / folder_name);
        if (!moved) return std::unexpected(moved.error().message);
        chosen = *moved;
      }
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(chosen, ec);
  if (ec) return std::unexpected(ec.message());
  return chosen;
}

void register_desktop_methods(ui::DevirirApp& app, std::shared_ptr<DevirirChoice> choice,
                              DesktopMethodSettings settings) {
  app.method("devirir.state", [choice](const ui::DevirirCallContext&, const Json&) -> ui::DevirirResult {
    return model_answer(*choice);
  });
  app.method("devirir.use_model", [choice](const ui::DevirirCallContext&, const Json& params) -> ui::DevirirResult {
    if (auto set = choice->set_model(page_text_param(params, "spec")); !set)
      return std::unexpected(set.error().message);
    return model_answer(*choice);
  });
  app.method("devirir.use_project", [choice](const ui::DevirirCallContext&, const Json& params) -> ui::DevirirResult {
    if (auto set = choice->set_project(page_text_param(params, "name")); !set)
      return std::unexpected(set.error().message);
    return Json::object();
  });
  app.method("devirir.open",
             [opener = settings.opener](const ui::DevirirCallContext&, const Json& params) -> ui::DevirirResult {
               const std::string url = page_text_param(params, "url");
               if (url.size() < 8 || !url.starts_with("https://"))
                 return std::unexpected(std::string("only https pages open"));
               if (auto opened = ui::open_with(url, opener); !opened)
                 return std::unexpected(opened.error().full_text());
               return Json::object();
             });
  // A project's method: the folder is that project's, so the call resolves
  // the project it is made in.
  app.method(
      "devirir.folder",
      [env = settings.env](const ui::DevirirCallContext& context, const Json& params) -> ui::DevirirResult {
        auto folder = devirir_folder(context, page_text_param(params, "name"), env);
        if (!folder) return std::unexpected(folder.error());
        Json answer = Json::object();
        answer["path"] = folder->string();
        return answer;
      },
      ui::DevirirScope::project);
}

}  // namespace qiv::app
