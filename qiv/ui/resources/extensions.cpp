/*
 * Finds a handler by name and hands it out only when it can be called and its scope is the one
 * asked for.
 */
#include "qiv/ui/resources/extensions.hpp"

namespace qiv::ui {

std::expected<const ExtensionHandler*, UiError> extension_handler(const ExtensionTable* table, std::string_view name,
                                                                  ExtensionScope asked) {
  const std::string quoted = "`" + std::string(name) + "`";
  const auto found = table ? table->find(name) : ExtensionTable::const_iterator{};
  // An entry with an empty function counts as missing, so callers can invoke it unchecked.
  if (!table || found == table->end() || !found->second.call) {
    return std::unexpected(ui_refusal("no handler named " + quoted));
  }
  if (found->second.scope != asked) {
    if (asked == ExtensionScope::window) {
      return std::unexpected(ui_refusal(quoted + " is a project resource and needs a resource reference"));
    }
    return std::unexpected(ui_refusal(quoted + " is window-local"));
  }
  // Points into the table itself, so it is valid only while that entry exists.
  return &found->second;
}

}  // namespace qiv::ui
