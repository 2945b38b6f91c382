/*
 * Builds the prompt text and the capability index that open a turn. With a catalog, capmap_build
 * works in three passes: it collects readiness by namespace, files the offered action names under
 * their capabilities as ready or not, then writes one line per catalog entry. The first pass must
 * finish before the second starts, since a later adapter can overwrite the readiness of a
 * namespace.
 */
#include "qiv/runtime/engine/capmap.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "qiv/core/text.hpp"
#include "qiv/runtime/harness/turn_capabilities.hpp"

namespace qiv::runtime {
namespace {

class NamesNothing final : public CapabilityClassifier {
 public:
  std::vector<std::string> capabilities_of(const ActionDescriptor&) const override { return {}; }
};

struct Group {
  std::vector<std::string> ready;
  std::vector<std::string> not_ready;
};

void sort_unique(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

}  // namespace

std::shared_ptr<const CapabilityClassifier> empty_capability_classifier() {
  static const auto classifier = std::make_shared<const NamesNothing>();
  return classifier;
}

std::string capmap_instructions(std::string_view system_prompt) {
  return std::string(system_prompt) + "\n\n" + std::string(kActThroughToolsParagraph);
}

std::optional<CapabilityTexts> capmap_build(std::span<const std::shared_ptr<ToolAdapter>> adapters,
                                            const CapmapSetup& setup, std::stop_token stop) {
  CapabilityTexts out{capmap_instructions(setup.system_prompt), {}};
  const std::vector<std::shared_ptr<ToolAdapter>> list(adapters.begin(), adapters.end());
  const DescriptorList offered_list = setup.offered ? setup.offered : offered_descriptors(adapters);
  const std::vector<ActionDescriptor>& offered = *offered_list;
  if (setup.catalog.empty()) {
    out.index = harness::render_capability_index(list, offered_list);
    return out;
  }

  std::map<std::string, bool> readiness;
  for (const auto& adapter : list) {
    if (stop.stop_requested()) return std::nullopt;
    const std::string ns = adapter->namespace_name();
    const bool ok = adapter->health(stop).ok;
    // Asked again after the health call, so an answer given while stopping is dropped instead of
    // recorded.
    if (stop.stop_requested()) return std::nullopt;
    // Plain assignment: when two adapters share a namespace, the later answer replaces the earlier
    // one.
    readiness[ns] = ok;
  }

  std::map<std::string, Group> groups;
  for (const ActionDescriptor& d : offered) {
    // A name without a dot is its own namespace: find gives npos and substr then keeps the whole
    // name.
    const std::string ns = d.name.substr(0, d.name.find('.'));
    const auto health = readiness.find(ns);
    const bool ready = health == readiness.end() || health->second;
    const std::vector<std::string> named =
        !d.capabilities.empty() ? d.capabilities
        : setup.classifier      ? setup.classifier->capabilities_of(d)
                                : std::vector<std::string>{};
    for (const std::string& capability : named) {
      Group& g = groups[capability];
      (ready ? g.ready : g.not_ready).push_back(d.name);
    }
  }

  out.index = "Capabilities (reason about what information the task needs, then load the actions that serve it):\n";
  for (const CapabilityEntry& entry : setup.catalog) {
    Group row;
    if (auto g = groups.find(entry.name); g != groups.end()) {
      // The group is taken out, so a name repeated in the catalog finds nothing the second time
      // and prints as NOT AVAILABLE.
      row = std::move(g->second);
      groups.erase(g);
    }
    // An action that names a capability twice was pushed twice. Sorting is by byte, so "mail.Read"
    // comes before "mail.send".
    sort_unique(row.ready);
    sort_unique(row.not_ready);
    // Looked up by name rather than read from the entry, so a repeated name shows its first
    // description again.
    const std::string description = capability_description_find(setup.catalog, entry.name).value_or("");
    out.index += "- " + entry.name + " \u2014 " + description + ": ";
    if (!row.ready.empty()) {
      out.index += join_texts(row.ready, ", ");
    } else if (!row.not_ready.empty()) {
      out.index += "present but unavailable (" + join_texts(row.not_ready, ", ") + "); acquire or use another approach";
    } else {
      out.index += "NOT AVAILABLE \u2014 call propose_capability(\"" + entry.name + "\") to see if it can be acquired";
    }
    out.index += "\n";
  }
  return out;
}

}  // namespace qiv::runtime
