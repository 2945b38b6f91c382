/*
 * Maps a resource operation kind to a browser view operation and runs it on the host's browser
 * sessions. The input and the stop token go on as they came, so checking them is left to the view.
 */
#include "qiv/ui/resources/browser_arms.hpp"

#include "qiv/browser/view.hpp"
#include "qiv/ui/resources/services.hpp"

namespace qiv::ui {

namespace {

using K = ResourceOperationKind;
using V = browser::ViewOperation;

// An empty result marks a kind that belongs to another arm. A new browser kind needs its own case
// here, or the caller refuses it by name.
std::optional<V> view_operation(K kind) {
  switch (kind) {
    case K::browser_open: return V::open;
    case K::browser_snapshot: return V::snapshot;
    case K::browser_navigate: return V::navigate;
    case K::browser_resize: return V::resize;
    case K::browser_pointer: return V::pointer;
    case K::browser_key: return V::key;
    case K::browser_text: return V::text;
    case K::browser_wheel: return V::wheel;
    case K::browser_back: return V::back;
    case K::browser_reload: return V::reload;
    case K::browser_stop: return V::stop;
    case K::browser_close: return V::close;
    default: return std::nullopt;
  }
}

}  // namespace

CallResult run_browser_arm(const ArmContext& arm, const ResourceContext& cx) {
  const auto operation = view_operation(cx.kind);
  if (!operation) {
    return std::unexpected("operation " + operation_display_name(cx.kind) + " is not a browser operation");
  }
  // The kind is checked before the service, so a kind that is not a browser's gets its own refusal
  // even on a host without Chromium.
  const auto& sessions = arm.services.browser;
  if (!sessions) return std::unexpected(std::string("Chromium is not available on that computer"));
  return browser::browser_view_run(*sessions, "person:" + cx.ref.location.session, *operation, cx.input,
                                   arm.stop);
}

}  // namespace qiv::ui
