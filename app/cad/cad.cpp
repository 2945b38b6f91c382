/*
 * Answers the CAD host methods and the "cad" tool in a build where CAD cannot run: state can still
 * be read, while removing, preparing, building and drawing end in a refusal. The host methods and
 * the tool work through a shared CadService. A page's state request also hooks its event hub, and
 * a later phase change sends the whole state there.
 */
#include "app/cad/cad.hpp"

#include <system_error>
#include <utility>

#include "qiv/ui/app/devirir_app.hpp"
#include "qiv/ui/host/event_hub.hpp"
#include "qiv/ui/host/host.hpp"

namespace qiv::app {

// The type is tested as well as the value, so {"approved": 1} and {"approved": "true"} both count
// as not approved.
bool approved(const Json& params) {
  if (!params.is_object()) return false;
  const auto it = params.find("approved");
  return it != params.end() && it->is_boolean() && it->get<bool>();
}

// The refusals below are fixed, so a build that turns the constant on must stop here instead of
// shipping them.
static_assert(!kAppleSiliconBuild, "the CAD set-up and jobs are built only for macOS on Apple silicon");

CadService::CadService(std::filesystem::path root, std::optional<std::filesystem::path> uv)
    : root_(std::move(root)), uv_(std::move(uv)) {}

Json CadService::state_json() const {
  std::string phase;
  {
    std::lock_guard held(phase_mutex_);
    phase = phase_;
  }
  std::error_code ec;
  // With the error code a failed look does not throw; it reports the folder as not present.
  const bool present = std::filesystem::exists(folder(), ec) && !ec;
  // Readiness and size are those of a set-up that only a macOS build makes.
  return Json{{"supported", kAppleSiliconBuild},
              {"ready", false},
              {"busy", busy_.load()},
              {"phase", std::move(phase)},
              {"bytes", 0},
              {"present", present}};
}

void CadService::hook_set(std::weak_ptr<ui::HostEventHub> hub) {
  std::lock_guard held(hook_mutex_);
  hook_ = std::move(hub);
}

void CadService::state_publish() const {
  std::lock_guard held(hook_mutex_);
  // The hook is weak: once the page's hub is gone, lock() gives null and nothing is sent.
  // state_json() takes phase_mutex_ while hook_mutex_ is held, so code holding the phase lock must
  // not take the hook lock.
  if (auto hub = hook_.lock()) hub->publish_ext("devirir:cad", state_json());
}

void CadService::phase_set(std::string phase) {
  {
    // This scope must end before state_publish(), which locks the same non-recursive mutex again
    // through state_json().
    std::lock_guard held(phase_mutex_);
    phase_ = std::move(phase);
  }
  state_publish();
}

std::expected<CancellableMutex::Guard, std::string> CadService::lock(std::stop_token) {
  return std::unexpected(std::string(kCadNeedsAppleSilicon));
}

void register_cad_methods(ui::DevirirApp& app, SharedCad cad) {
  app.method("devirir.cad_state", [cad](const ui::DevirirCallContext& context, const Json&) -> ui::DevirirResult {
    if (context.hub) cad->hook_set(context.hub);
    return cad->state_json();
  });
  app.method("devirir.cad_remove", [cad](const ui::DevirirCallContext& context, const Json& params) -> ui::DevirirResult {
    // Approval is checked before the lock, so an unapproved call gets its own message.
    if (!approved(params)) {
      return std::unexpected("Choose Remove in Storage to remove CAD setup");
    }
    auto held = cad->lock(context.stop);
    if (!held) return std::unexpected(held.error());
    return std::unexpected(std::string(kCadNeedsAppleSilicon));
  });
}

runtime::AdapterHealth CadTool::health(std::stop_token) const {
  return {"CAD requires a Mac with Apple silicon", false};
}

runtime::ToolResult CadTool::call(std::string_view action, const Json&, const runtime::CallContext& context) const {
  // Build and draw check readiness before the lock; no set-up is ever ready
  // in this build.
  if (action == "cad.build") return std::unexpected(ToolError::tool("CAD is not prepared. Request cad.prepare before building"));
  if (action == "cad.draw") return std::unexpected(ToolError::tool("CAD is not prepared. Request cad.prepare before drawing"));
  if (action == "cad.prepare" || action == "cad.remove") {
    auto held = cad_->lock(context.stop);
    if (!held) return std::unexpected(ToolError::tool(held.error()));
    return std::unexpected(ToolError::tool(std::string(kCadNeedsAppleSilicon)));
  }
  return std::unexpected(ToolError::unknown_action(std::string(action)));
}

std::optional<std::string> CadTool::summary() const {
  return "create parametric solids and dimensioned floor plans, cut sections and exterior elevations as printable PDF "
         "sheets";
}

}  // namespace qiv::app
