#include "qiv/ui/resources/file_versions.hpp"

#include <limits>

#include "qiv/files/project_paths.hpp"
#include "qiv/runtime/engine/workspace.hpp"
#include "qiv/store/blobs.hpp"
#include "qiv/store/projects.hpp"

namespace qiv::ui {

namespace {

UiError io_error(const files::FileError& error) { return ui_refusal("io: " + error.text()); }

std::expected<files::ResolvedPath, UiError> target(const std::filesystem::path& folder, std::string_view path) {
  auto at = files::resolve_project_path(folder, path);
  if (!at) return std::unexpected(io_error(at.error()));
  return std::move(*at);
}

// The last "/"-separated part, one trailing "/" ignored.
std::string file_name(std::string_view path) {
  if (path.ends_with('/')) path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Whether a kept version is stored again when the project already holds an
// artifact of the same bytes (artifacts are named by their content).
enum class Again { replace, keep_the_one_there };

std::expected<std::optional<std::string>, UiError> keep_at(store::Store& store, std::string_view project,
                                                           const files::ResolvedPath& at, std::string_view path,
                                                           Again again) {
  auto facts = files::file_facts(at);
  if (!facts) return std::unexpected(io_error(facts.error()));
  if (!*facts) return std::nullopt;
  // A folder or a device under the name is not a text to keep; the write
  // that follows refuses it in its own words.
  if (again == Again::keep_the_one_there && !(*facts)->regular) return std::nullopt;
  // A version is kept whole, whatever its size (the reader reads one byte
  // past its cap, so the cap stays one below the largest count).
  auto bytes = files::read_file_capped(at, path, std::numeric_limits<std::uint64_t>::max() - 1);
  if (!bytes) return std::unexpected(io_error(bytes.error()));
  auto address = store::store_write_blob(store, *bytes);
  if (!address) return std::unexpected(ui_error(std::move(address).error()));
  if (again == Again::keep_the_one_there) {
    // An agent's call lists the artifacts it kept by these ids, and reads
    // from their meta which was the text it left: that record stays as it is.
    auto there = store::store_artifact_get(store, project, *address);
    if (!there) return std::unexpected(ui_error(std::move(there).error()));
    if (*there) return std::move(*address);
  }
  Artifact kept = Artifact::make(std::move(*address), file_name(path), runtime::artifact_kind_guess(*bytes),
                                 bytes->size(), provenance::Ingested{std::string(path)});
  kept.meta = Json{{"path", std::string(path)}, {"before", true}};
  if (auto put = store::store_artifact_put(store, project, kept); !put) {
    return std::unexpected(ui_error(std::move(put).error()));
  }
  return kept.id;
}

}  // namespace

std::expected<std::optional<std::string>, UiError> keep_file_version(store::Store& store, std::string_view project,
                                                                     const std::filesystem::path& folder,
                                                                     std::string_view path) {
  auto at = target(folder, path);
  if (!at) return std::unexpected(std::move(at).error());
  return keep_at(store, project, *at, path, Again::replace);
}

std::expected<std::optional<std::string>, UiError> keep_version_of_person_write(store::Store& store,
                                                                                std::string_view project,
                                                                                const std::filesystem::path& folder,
                                                                                std::string_view path) {
  auto at = target(folder, path);
  if (!at) return std::unexpected(std::move(at).error());
  return keep_at(store, project, *at, path, Again::keep_the_one_there);
}

std::expected<Restored, UiError> restore_file_version(store::Store& store, std::string_view project,
                                                      const std::filesystem::path& folder,
                                                      std::string_view artifact_id) {
  auto artifact = store::store_artifact_get(store, project, artifact_id);
  if (!artifact) return std::unexpected(ui_error(std::move(artifact).error()));
  if (!*artifact) return std::unexpected(ui_not_found("artifact not found: " + std::string(artifact_id)));
  const Json& meta = (*artifact)->meta;
  const auto recorded = meta.is_object() ? meta.find("path") : meta.end();
  if (!meta.is_object() || recorded == meta.end() || !recorded->is_string()) {
    return std::unexpected(ui_refusal("io: " + (*artifact)->name + " is not a file of the project"));
  }
  const std::string path = recorded->get<std::string>();
  auto bytes = store::store_read_blob(store, (*artifact)->id);
  if (!bytes) return std::unexpected(ui_error(std::move(bytes).error()));
  auto at = target(folder, path);
  if (!at) return std::unexpected(std::move(at).error());

  // Nothing on disk changes before the current content is kept.
  auto undo = keep_at(store, project, *at, path, Again::replace);
  if (!undo) return std::unexpected(std::move(undo).error());
  if (auto made = files::create_parent_folders(*at); !made) return std::unexpected(io_error(made.error()));
  if (auto written = files::write_file_atomic(*at, *bytes); !written) {
    return std::unexpected(io_error(written.error()));
  }
  return Restored{path, std::move(*undo)};
}

}  // namespace qiv::ui
