/*
 * Resolves the path within the folder, reads the file's facts and picks one of three answers:
 * model facts without opening the file, a reason it can't be shown, or the built view. The answers
 * carry the path as project_relative_path spells it, not as the caller did.
 */
#include "qiv/ui/resources/file_preview.hpp"

#include "qiv/files/library.hpp"
#include "qiv/files/project_paths.hpp"
#include "qiv/files/view.hpp"

namespace qiv::ui {

CallResult file_preview_view(const std::filesystem::path& folder, std::string_view path) {
  auto at = files::resolve_project_path(folder, path);
  if (!at) return std::unexpected(at.error().text());
  auto facts = files::file_facts(*at);
  if (!facts) return std::unexpected(facts.error().text());
  if (*facts && (*facts)->folder) return std::unexpected("`" + std::string(path) + "` is a folder");
  // Missing facts give size 0 rather than a refusal; for a path that is no model, open_file then
  // decides the answer.
  const std::uint64_t size = *facts ? (*facts)->size : 0;
  const std::string shown = files::project_relative_path(*at);

  if (const files::ModelType* model = files::model_type_for_path(shown)) {
    const std::string format(model->extension);
    return Json{{"path", shown},
                {"kind", "model"},
                {"format", format},
                {"media_type", model->media_type},
                {"size", size},
                {"view_only", true},
                {"source_available", format == "ifc"},
                {"snapshot_supported", false}};
  }
  const bool map = files::kind_of_path(shown) == files::FileKind::Map;
  auto opened = files::open_file(folder, shown);
  if (!opened && opened.error().kind == files::FileErrorKind::Unreadable) {
    std::string why = opened.error().text();
    // Size is tested first, so an oversized file of no known format is "too large to show", not
    // "not text".
    if (size > files::kReadCap) {
      why = "too large to show";
    } else if (!files::format_for_path(shown)) {
      why = "not text";
    }
    return Json{{"path", shown}, {"size", size},
                {"text", nullptr}, {"why", std::move(why)},
                {"kind", map ? Json("map") : Json(nullptr)}, {"snapshot_supported", false}};
  }
  // Error kinds other than Unreadable refuse the whole call.
  if (!opened) return std::unexpected(opened.error().text());
  Json view = files::file_view_build(*opened);
  if (map) view["snapshot_supported"] = false;
  return view;
}

}  // namespace qiv::ui
