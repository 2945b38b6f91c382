/*
 * Settles who provides each namespace in two passes over one set of source answers. The first
 * finds the claimed namespaces that somebody else provides too. The second starts from the own
 * adapters, then offers the plugins' and the sources' adapters, leaving out withheld namespaces
 * and those already used. All answers are gathered beforehand because an early source's claim can
 * fail through a later source.
 */
#include "qiv/runtime/plugins/tool_registry.hpp"

#include <algorithm>
#include <string>

#include "qiv/runtime/engine/restricted_adapter.hpp"

namespace qiv::runtime {

namespace {

// `mail.b` gives `mail`; without a dot find returns npos and the whole action is taken.
std::string_view namespace_of(std::string_view action) { return action.substr(0, action.find('.')); }

bool holds(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

struct SourceAnswer {
  std::vector<std::shared_ptr<ToolAdapter>> adapters;
  std::vector<std::string> claims;
};

}  // namespace

std::vector<std::shared_ptr<ToolAdapter>> ToolRegistry::collect_tools(
    const std::vector<std::shared_ptr<ToolAdapter>>& own, const std::vector<std::shared_ptr<ToolSource>>& sources,
    const PluginSet* plugins, std::optional<std::string_view> project) {
  std::vector<SourceAnswer> answers;
  answers.reserve(sources.size());
  for (const auto& source : sources) {
    answers.push_back({project ? source->adapters_for(*project) : source->adapters(), source->reserved_namespaces()});
  }

  std::vector<std::string> own_namespaces;
  for (const auto& adapter : own) own_namespaces.push_back(adapter->namespace_name());

  std::vector<std::string> withheld;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    for (const auto& claim : answers[i].claims) {
      // Another source with the same claim has already settled it.
      if (holds(withheld, claim)) continue;
      bool elsewhere = holds(own_namespaces, claim) || (plugins && holds(plugins->names(), claim));
      for (std::size_t j = 0; j < answers.size() && !elsewhere; ++j) {
        if (j == i) continue;
        elsewhere = holds(answers[j].claims, claim) ||
                    std::any_of(answers[j].adapters.begin(), answers[j].adapters.end(),
                                [&](const auto& adapter) { return adapter->namespace_name() == claim; });
      }
      if (elsewhere) withheld.push_back(claim);
    }
  }

  // Filtered by action, not by adapter: with `mail` withheld, an adapter serving multi.a and
  // mail.b keeps multi.a.
  std::vector<std::shared_ptr<ToolAdapter>> out =
      withheld.empty()
          ? own
          : restrict_adapters(own, [&](std::string_view action) { return !holds(withheld, namespace_of(action)); });
  // Filled from the own adapters first, so no plugin or source can add a second provider for their
  // namespaces.
  std::vector<std::string> used;
  for (const auto& adapter : out) used.push_back(adapter->namespace_name());
  const auto offer = [&](const std::shared_ptr<ToolAdapter>& adapter) {
    const std::string ns = adapter->namespace_name();
    if (holds(withheld, ns) || holds(used, ns)) return;
    used.push_back(ns);
    out.push_back(adapter);
  };
  if (plugins) {
    for (const auto& adapter : plugins->adapters(project)) offer(adapter);
  }
  for (const auto& answer : answers) {
    for (const auto& adapter : answer.adapters) offer(adapter);
  }
  return out;
}

}  // namespace qiv::runtime
