/*
 * Narrows a tool family to a chosen list of action names. restrict_adapters asks the predicate
 * about each descriptor and wraps a family only when part of it passes. The wrapper filters both
 * the listing and the calls through keeps, so what is listed and what can be called follow one
 * list. Name and health come straight from the inner adapter.
 */
#include "qiv/runtime/engine/restricted_adapter.hpp"

#include <algorithm>
#include <utility>

namespace qiv::runtime {

RestrictedToolAdapter::RestrictedToolAdapter(std::shared_ptr<ToolAdapter> inner, std::vector<std::string> kept)
    : inner_(std::move(inner)), kept_(std::move(kept)) {}

bool RestrictedToolAdapter::keeps(std::string_view action) const {
  return std::ranges::find(kept_, action) != kept_.end();
}

std::string RestrictedToolAdapter::namespace_name() const { return inner_->namespace_name(); }

std::vector<ActionDescriptor> RestrictedToolAdapter::descriptors() const {
  auto all = inner_->descriptors();
  std::erase_if(all, [&](const ActionDescriptor& d) { return !keeps(d.name); });
  return all;
}

AdapterHealth RestrictedToolAdapter::health(std::stop_token stop) const { return inner_->health(std::move(stop)); }

ToolResult RestrictedToolAdapter::call(std::string_view action, const Json& input, const CallContext& context) const {
  // Checked before the inner adapter is reached, so a hidden action is refused as unknown and
  // never runs.
  if (!keeps(action)) return std::unexpected(ToolError::unknown_action(std::string(action)));
  return inner_->call(action, input, context);
}

std::vector<std::shared_ptr<ToolAdapter>> restrict_adapters(const std::vector<std::shared_ptr<ToolAdapter>>& adapters,
                                                            const std::function<bool(std::string_view)>& keep) {
  std::vector<std::shared_ptr<ToolAdapter>> out;
  for (const auto& adapter : adapters) {
    const auto descriptors = adapter->descriptors();
    std::vector<std::string> kept;
    for (const auto& d : descriptors) {
      if (keep(d.name)) kept.push_back(d.name);
    }
    // A family with no descriptors also ends here, even when keep accepts everything.
    if (kept.empty()) continue;
    // kept gains at most one entry per descriptor, so equal sizes mean nothing was refused: 2 of 2
    // passes the adapter itself on, 1 of 2 wraps it.
    if (kept.size() == descriptors.size()) {
      out.push_back(adapter);
    } else {
      out.push_back(std::make_shared<RestrictedToolAdapter>(adapter, std::move(kept)));
    }
  }
  return out;
}

}  // namespace qiv::runtime
