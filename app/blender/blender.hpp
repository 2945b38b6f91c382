// Blender scenes. Blender runs only in a build for macOS on Apple silicon,
// installed into the folder `blender` of the home folder; this build keeps the
// engine, methods, tool and messages: a render request is checked in full and
// then refused, set-up and removal make sure the folder exists and refuse.
//
//   auto blender = std::make_shared<BlenderEngine>(home);
//   register_blender_methods(app, blender);         // devirir.blender_state, devirir.blender_remove
//   builder.adapter(std::make_shared<BlenderTool>(blender));
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "qiv/core/json.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/runtime/engine/adapter.hpp"

namespace qiv::ui {
class DevirirApp;
}  // namespace qiv::ui

namespace qiv::app {

inline constexpr std::string_view kBlenderVersion = "4.5.15";

class BlenderEngine {
 public:
  // The engine of the home folder; its root `blender` is not made yet.
  explicit BlenderEngine(const std::filesystem::path& home) : root_(home / "blender") {}

  const std::filesystem::path& root() const { return root_; }
  // Set-up, removal and render hold it for their whole run.
  CancellableMutex& busy() { return busy_; }

 private:
  std::filesystem::path root_;
  CancellableMutex busy_;
};

using SharedBlender = std::shared_ptr<BlenderEngine>;

// The marker `blender-4.5.15/VERIFIED` holds exactly "4.5.15" and the program
// inside the installation is a regular file.
bool blender_installed(const std::filesystem::path& root);

// Makes the root with its parents, then refuses where Blender cannot run.
[[nodiscard]] std::expected<void, std::string> blender_folder_guard(const std::filesystem::path& root);

// {"supported", "ready"}.
Json blender_state(const std::filesystem::path& root);

void register_blender_methods(ui::DevirirApp& app, SharedBlender engine);

class BlenderTool final : public runtime::ToolAdapter {
 public:
  explicit BlenderTool(SharedBlender engine) : engine_(std::move(engine)) {}
  std::string namespace_name() const override { return "blender"; }
  std::vector<runtime::ActionDescriptor> descriptors() const override { return {}; }
  [[nodiscard]] runtime::ToolResult call(std::string_view action, const Json& input,
                                         const runtime::CallContext& context) const override;
  std::optional<std::string> summary() const override;

 private:
  SharedBlender engine_;
};

}  // namespace qiv::app
