// The page's plugin and marketplace methods:
//
//   plugins                 [PluginStatus...], or null without a registry
//   plugin_add {spec | text} [PluginStatus...] of every plugin added
//   plugin_remove {name}    {}
//   plugin_restart {name}   PluginStatus (a failed start is running false with its error)
//   marketplace_plugins     [MarketplacePlugin...], or null without a registry
//   marketplace_add {id}    MarketplacePlugin (new or already there)
//   marketplace_remove {id} {}
//
// Each takes the arm context, the call's stop in it. A change runs on a task
// of the host and the call waits for its shared result, so a caller that
// leaves does not stop it: the plugin is added or removed all the same. Without a registry the changes fail with "this app
// has no plugins" (plugin_add: the engine's "... it has no plugins").
#pragma once

#include <stop_token>

#include "qiv/core/json.hpp"
#include "qiv/ui/host/call_result.hpp"

namespace qiv::ui {

struct ArmContext;  // qiv/ui/resources/frame.hpp

[[nodiscard]] CallResult plugins_call(const ArmContext& arm, const Json& params);
[[nodiscard]] CallResult plugin_add_call(const ArmContext& arm, const Json& params);
[[nodiscard]] CallResult plugin_remove_call(const ArmContext& arm, const Json& params);
[[nodiscard]] CallResult plugin_restart_call(const ArmContext& arm, const Json& params);
[[nodiscard]] CallResult marketplace_plugins_call(const ArmContext& arm, const Json& params);
[[nodiscard]] CallResult marketplace_add_call(const ArmContext& arm, const Json& params);
[[nodiscard]] CallResult marketplace_remove_call(const ArmContext& arm, const Json& params);

}  // namespace qiv::ui
