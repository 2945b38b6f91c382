/*
 * Answers for Blender on builds other than macOS on Apple silicon: state is read from disk, while
 * preparing, rendering and removing end in an error. The app's methods and the agent's tool share
 * one engine, whose busy lock keeps preparing and removing from touching the folder together. Both
 * routes to removal meet in one helper, so they refuse in the same words. Reading the state takes
 * no lock and can be answered while other work holds it.
 */
#include "app/blender/blender.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "app/cad/cad.hpp"
#include "app/cad/platform.hpp"
#include "qiv/ui/app/devirir_app.hpp"
#include "qiv/ui/resources/scene.hpp"

namespace qiv::app {
namespace {

constexpr std::string_view kBusy = "Blender is busy. Retry when it finishes";
constexpr std::string_view kNeedsMacos = "Blender requires macOS";
constexpr std::string_view kNeedsAppleSilicon = "Blender requires a Mac with Apple silicon";

std::string io_text(const std::error_code& ec) { return ec.message(); }

// Removal never waits: a set-up or render in progress refuses it at once.
std::expected<Json, std::string> remove_now(BlenderEngine& engine) {
  auto held = engine.busy().try_acquire();
  if (!held) return std::unexpected(std::string(kBusy));
  // The lock stays held until this function returns, so the guard's work on the folder happens
  // under it.
  if (auto guard = blender_folder_guard(engine.root()); !guard) return std::unexpected(guard.error());
  return std::unexpected(std::string(kNeedsMacos));
}

}  // namespace

static_assert(!kAppleSiliconBuild, "Blender's set-up, removal and renders are built only for macOS on Apple silicon");

// Installed means two things on disk: a VERIFIED marker holding exactly the version, and the
// program file itself. The comparison is byte for byte, so a marker with a trailing newline counts
// as not installed.
bool blender_installed(const std::filesystem::path& root) {
  const auto installation = root / ("blender-" + std::string(kBlenderVersion));
  std::ifstream marker(installation / "VERIFIED", std::ios::binary);
  if (!marker) return false;
  const std::string content((std::istreambuf_iterator<char>(marker)), std::istreambuf_iterator<char>());
  if (marker.bad() || content != kBlenderVersion) return false;
  std::error_code ec;
  // With the error code passed in, a path that cannot be examined gives false instead of throwing.
  return std::filesystem::is_regular_file(installation / "Blender.app/Contents/MacOS/Blender", ec);
}

// Creates the root first, so a disk error is reported ahead of the platform message. Here the
// result is an error even when the folder was made.
std::expected<void, std::string> blender_folder_guard(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return std::unexpected(io_text(ec));
  return std::unexpected(std::string(kNeedsMacos));
}

Json blender_state(const std::filesystem::path& root) {
  return Json{{"supported", kAppleSiliconBuild}, {"ready", blender_installed(root)}};
}

void register_blender_methods(ui::DevirirApp& app, SharedBlender engine) {
  app.method("devirir.blender_state",
             [engine](const ui::DevirirCallContext&, const Json&) -> ui::DevirirResult { return blender_state(engine->root()); });
  app.method("devirir.blender_remove", [engine](const ui::DevirirCallContext&, const Json& params) -> ui::DevirirResult {
    // Approval is checked before the lock is tried, so an unapproved call gets this answer even
    // while the engine is busy.
    if (!approved(params)) return std::unexpected("Choose Remove Blender in Plugins");
    return remove_now(*engine);
  });
}

runtime::ToolResult BlenderTool::call(std::string_view action, const Json& input,
                                      const runtime::CallContext& context) const {
  if (action == "blender.render") {
    // Checked before any lock, so many agents hear about their scenes at once.
    if (auto scene = ui::scene::read_scene_request(print_json(input)); !scene) {
      return std::unexpected(ToolError::tool(scene.error()));
    }
    return std::unexpected(ToolError::tool(std::string(kNeedsAppleSilicon)));
  }
  if (action == "blender.prepare") {
    // Unlike removal, preparing waits its turn; a stop request during the wait ends it as
    // cancelled.
    auto held = engine_->busy().acquire(context.stop);
    if (!held) return std::unexpected(ToolError::tool("cancelled"));
    if (auto guard = blender_folder_guard(engine_->root()); !guard) return std::unexpected(ToolError::tool(guard.error()));
    return std::unexpected(ToolError::tool(std::string(kNeedsAppleSilicon)));
  }
  if (action == "blender.remove") {
    auto removed = remove_now(*engine_);
    if (!removed) return std::unexpected(ToolError::tool(removed.error()));
    return runtime::ToolOutput::of(std::move(*removed));
  }
  return std::unexpected(ToolError::unknown_action(std::string(action)));
}

std::optional<std::string> BlenderTool::summary() const {
  return "build 3D scenes with Blender and save a render, a GLB model and an editable .blend file in the project";
}

}  // namespace qiv::app
