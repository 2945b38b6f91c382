/*
 * Answers the two artifact operations from the store: a listing of one project's artifacts, and a
 * bounded slice of a single one. Both describe an artifact through the same summary, which carries
 * a reference to that exact artifact. The slice path strips the locator's marks, searches the
 * projects that record_projects gives until one matches, and then reads only the requested window.
 * Errors of the store and of that project lookup are passed on unchanged.
 */
#include "qiv/ui/resources/artifact_arms.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <string_view>

#include "qiv/core/digest.hpp"
#include "qiv/core/record.hpp"
#include "qiv/core/timestamp.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/store/blobs.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/ui/host/params.hpp"
#include "qiv/ui/resources/frame.hpp"
#include "qiv/ui/host/records.hpp"

namespace qiv::ui {

namespace {

constexpr std::string_view kArtifactPrefix = "art:";
constexpr std::string_view kInvocationPrefix = "inv:";

// The caller's reference is copied and only its id replaced, so a summary found by a name or a
// partial id still points at the full id.
Json summary_with_ref(const Artifact& artifact, const ResourceRef& ref) {
  Json summary = rec::write_value(artifact_summary_of(artifact));
  ResourceRef own = ref;
  own.id = artifact.id;
  summary["ref"] = rec::write_value(own);
  return summary;
}

CallResult list_artifacts(const ArmContext& arm, const ResourceContext& cx) {
  // The entries keep the order in which the store returns them; nothing is sorted here.
  auto artifacts = store::store_artifact_list(arm.store, cx.project_id);
  if (!artifacts) return std::unexpected(std::move(artifacts).error());
  Json listed = Json::array();
  for (const Artifact& artifact : *artifacts) {
    Json entry = summary_with_ref(artifact, cx.ref);
    // When it was kept: the page dates a file's versions by it.
    entry["created_at"] = timestamp_to_json(artifact.created_at).value_or(Json(nullptr));
    listed.push_back(std::move(entry));
  }
  return listed;
}

// The locator without its leading "art:" and "inv:" marks, however many.
std::string_view bare_locator(std::string_view id) {
  // The marks may come in any order and number: "inv:art:x" loses "inv:", then "art:", and leaves
  // "x". The result is a view into the caller's string, which must outlive it.
  while (true) {
    if (id.starts_with(kArtifactPrefix)) {
      id.remove_prefix(kArtifactPrefix.size());
    } else if (id.starts_with(kInvocationPrefix)) {
      id.remove_prefix(kInvocationPrefix.size());
    } else {
      return id;
    }
  }
}

CallResult artifact_slice(const ArmContext& arm, const ResourceContext& cx) {
  const std::string_view id = bare_locator(cx.ref.id);
  // An empty locator names nothing: the lookup would take the newest.
  if (id.empty()) return std::unexpected(std::string("artifact not found"));
  auto projects = record_projects(arm, cx);
  if (!projects) return std::unexpected(std::move(projects).error());
  std::optional<Artifact> found;
  // The first project with a match wins, so the order of the list decides between equal names. A
  // store error ends the search at once instead of passing for a miss.
  for (const std::string& project : *projects) {
    auto in_project = store::store_artifact_find(arm.store, project, id);
    if (!in_project) return std::unexpected(std::move(in_project).error());
    if ((found = std::move(*in_project))) break;
  }
  if (!found) return std::unexpected(std::string("artifact not found"));
  const Artifact& artifact = *found;

  const Params p(cx.input);
  // Without a length the default applies, and a larger request is cut rather than refused:
  // 5,000,000 becomes 1,048,576.
  const std::uint64_t asked = std::min(p.count("length").value_or(kArtifactSliceByDefault), kArtifactSliceAtMost);
  auto window =
      store::store_read_blob_window(arm.store, artifact.id, artifact.size, p.count("offset").value_or(0), asked);
  if (!window) return std::unexpected(std::move(window).error());
  const std::string_view slice = window->bytes;
  // Only the window is judged, not the whole artifact, so a window that cuts through a multi-byte
  // character counts as not text and is shown as hex.
  const bool text = utf8::is_valid(slice);
  Json hex = nullptr;
  if (!text || p.flag("hex")) {
    hex = to_hex(std::span(reinterpret_cast<const std::uint8_t*>(slice.data()), slice.size()));
  }
  // The offset is the window's own, which may differ from the one asked for. The outer reference
  // repeats the locator as given, while the one inside the summary carries the full id.
  return Json{{"artifact", summary_with_ref(artifact, cx.ref)},
              {"offset", window->offset},
              {"length", slice.size()},
              {"total", window->total},
              {"text", text ? Json(std::string(slice)) : Json(nullptr)},
              {"hex", std::move(hex)},
              {"ref", rec::write_value(cx.ref)}};
}

}  // namespace

CallResult run_artifact_arm(const ArmContext& arm, const ResourceContext& cx) {
  // Every kind other than the listing is treated as a slice, so the caller must route only the
  // artifact kinds here.
  if (cx.kind == ResourceOperationKind::artifacts) return list_artifacts(arm, cx);
  return artifact_slice(arm, cx);
}

}  // namespace qiv::ui
