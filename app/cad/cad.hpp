// CAD models and drawings. They run only in a build for macOS on Apple
// silicon, on a private Python environment in `exec/cad-v1` of the home
// folder; this build keeps the same service, methods, actions and messages
// and answers every CAD operation with its fixed refusal, before any lock,
// process or file.
//
//   auto cad = std::make_shared<CadService>(home / "exec", uv_beside_executable());
//   register_cad_methods(app, cad);                // devirir.cad_state, devirir.cad_remove
//   builder.adapter(std::make_shared<CadTool>(cad));
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/cad/platform.hpp"
#include "qiv/core/json.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/runtime/engine/adapter.hpp"

namespace qiv::ui {
class DevirirApp;
class HostEventHub;
}  // namespace qiv::ui

namespace qiv::app {

inline constexpr std::string_view kCadNeedsAppleSilicon = "CAD setup currently requires a Mac with Apple silicon";

class CadService {
 public:
  // `root` is the folder `exec` of the home folder; `uv` the program found
  // beside the executable, if any.
  CadService(std::filesystem::path root, std::optional<std::filesystem::path> uv);

  std::filesystem::path folder() const { return root_ / "cad-v1"; }
  const std::optional<std::filesystem::path>& uv() const { return uv_; }

  // {"supported", "ready", "busy", "phase", "bytes", "present"}, in that order.
  Json state_json() const;
  // The page that asked last hears the state from now on.
  void hook_set(std::weak_ptr<ui::HostEventHub> hub);
  // "devirir:cad" with the state, to the hooked page; nothing before a page asked.
  void state_publish() const;
  void phase_set(std::string phase);

  // The CAD lock; refused at once where CAD cannot run, so nothing ever waits
  // for it in this build.
  [[nodiscard]] std::expected<CancellableMutex::Guard, std::string> lock(std::stop_token stop);

 private:
  std::filesystem::path root_;
  std::optional<std::filesystem::path> uv_;
  CancellableMutex lock_;
  mutable std::mutex phase_mutex_;
  std::string phase_;
  mutable std::mutex hook_mutex_;
  std::weak_ptr<ui::HostEventHub> hook_;
  std::atomic<bool> busy_{false};
};

using SharedCad = std::shared_ptr<CadService>;

// A removal's params approve it only with "approved": true, nothing else.
bool approved(const Json& params);

// devirir.cad_state and devirir.cad_remove, host methods.
void register_cad_methods(ui::DevirirApp& app, SharedCad cad);

// The "cad" tool: cad.prepare, cad.build, cad.draw and cad.remove, offered to
// no model where CAD cannot run.
class CadTool final : public runtime::ToolAdapter {
 public:
  explicit CadTool(SharedCad cad) : cad_(std::move(cad)) {}
  std::string namespace_name() const override { return "cad"; }
  std::vector<runtime::ActionDescriptor> descriptors() const override { return {}; }
  runtime::AdapterHealth health(std::stop_token) const override;
  [[nodiscard]] runtime::ToolResult call(std::string_view action, const Json& input,
                                         const runtime::CallContext& context) const override;
  std::optional<std::string> summary() const override;

 private:
  SharedCad cad_;
};

}  // namespace qiv::app
