// `extension` on an extension reference: the project resource handler the
// reference's id names, called with the reference's project and `params`
// (null when missing). The input's `name` must be that id ("the extension
// reference does not match `<name>`"); then "no handler named `<name>`" and
// "`<name>` is window-local"; the handler's error is the operation's.
#pragma once

#include <stop_token>
#include <string>

#include "qiv/ui/host/call_result.hpp"
#include "qiv/ui/resources/extensions.hpp"
#include "qiv/ui/resources/frame.hpp"

namespace qiv::ui {

// What a handler gets of the call's host: the project (empty for the
// window), the engine, the event hub and the links.
ExtensionContext extension_context(const CallContext& call, std::string project);

[[nodiscard]] CallResult run_extension_arm(const ArmContext& arm, const ResourceContext& cx);

}  // namespace qiv::ui
