// The host's table of named handlers that the application registers: a
// window-local handler answers the `ext` call of the desktop window; a
// project resource handler answers only the `extension` resource operation,
// which resolves a project first.
//
//   auto table = std::make_shared<ExtensionTable>();
//   (*table)["app.echo"] = ExtensionHandler{ExtensionScope::window, [](const ExtensionContext&, Json params, std::stop_token) {
//     return std::expected<Json, UiError>(std::move(params));
//   }};
//   services->extensions = table;                       // ResourceServices
//   host->call("ext", {{"name", "app.echo"}, {"params", 1}}, {}, stop);   // 1
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/ui/error.hpp"

namespace qiv::ui {

class HostEventHub;
class InteractionEngine;
class PlaceLinks;

// What a handler may reach: the project the call was resolved to (empty for
// a window-local call), the engine and the two host services it may use;
// a handler whose work outlives the call keeps the hub to go on telling the
// calling host's pages about it.
struct ExtensionContext {
  std::string project;
  std::shared_ptr<InteractionEngine> engine;
  std::shared_ptr<HostEventHub> hub;
  std::shared_ptr<PlaceLinks> links;
};

enum class ExtensionScope { window, project };

struct ExtensionHandler {
  ExtensionScope scope = ExtensionScope::window;
  // The answer, or the error the caller sees as it is. `params` is null when
  // the caller gave none.
  std::function<std::expected<Json, UiError>(const ExtensionContext&, Json params, std::stop_token)> call;
};

using ExtensionTable = std::map<std::string, ExtensionHandler, std::less<>>;

// The handler of that name for a call of that scope, or the refusal: "no
// handler named `<name>`"; through `ext`, "`<name>` is a project resource and
// needs a resource reference"; through the resource operation, "`<name>` is
// window-local".
[[nodiscard]] std::expected<const ExtensionHandler*, UiError> extension_handler(const ExtensionTable* table,
                                                                                std::string_view name,
                                                                                ExtensionScope asked);

}  // namespace qiv::ui
