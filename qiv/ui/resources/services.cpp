/*
 * Finds or makes the one set of resource services a host works with, and keeps the record of which
 * references watch which resource. The lookups by call and by host both end at the host's slot,
 * which is filled on first use. Each registry method holds the one lock for its own map work and
 * returns values, so a caller uses the watchers it got without holding the lock.
 */
#include "qiv/ui/resources/services.hpp"

#include <algorithm>

#include "qiv/interact/interaction/graph_builder.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/resources/product_agent_task_ops.hpp"
#include "qiv/ui/resources/product_automation_ops.hpp"
#include "qiv/ui/resources/product_work_ops.hpp"
#include "qiv/ui/resources/terminal_arms.hpp"
#include "qiv/ui/resources/terminal_open.hpp"

namespace qiv::ui {

ResourceServices::ResourceServices()
    : agent_tasks{std::make_shared<AgentTaskOperations>()},
      work_items{std::make_shared<WorkItemOperations>()},
      automations{std::make_shared<AutomationOperations>()},
      build_graph{interact::orchestration_graph},
      terminal_open{open_project_terminal} {}

ResourceServices& resource_services(const CallContext& call) { return resource_services(call.resources); }

ResourceServices& resource_services(Host& host) { return resource_services(host.resource_slot()); }

ResourceServices& resource_services(Guarded<std::shared_ptr<ResourceServices>>& slot) {
  auto held = slot.lock();
  // Tested and filled under the same lock, so two first calls at once get the same set.
  if (!*held) *held = std::make_shared<ResourceServices>();
  // The host keeps the set until it goes, and nothing replaces one once made.
  return **held;
}

void ResourceRegistry::insert(const ResourceKey& key, const ResourceRef& watcher) {
  auto entries = entries_.lock();
  auto& set = (*entries)[key];
  if (std::ranges::find(set, watcher) == set.end()) set.push_back(watcher);
}

std::vector<ResourceRef> ResourceRegistry::watchers_of(const ResourceKey& key) {
  auto entries = entries_.lock();
  std::vector<ResourceRef> out;
  // The exact key comes first, then its kind's "*". When the key asked is itself "*", both passes
  // read the same entry, and the search in `out` keeps each watcher single.
  for (const ResourceKey& at : {key, ResourceKey{key.kind, key.project, "*"}}) {
    const auto it = entries->find(at);
    if (it == entries->end()) continue;
    for (const ResourceRef& ref : it->second) {
      if (std::ranges::find(out, ref) == out.end()) out.push_back(ref);
    }
  }
  return out;
}

void ResourceRegistry::remove_matching(const ResourceRef& watcher) {
  auto entries = entries_.lock();
  for (auto it = entries->begin(); it != entries->end();) {
    std::erase(it->second, watcher);
    // erase returns the following entry, so the loop must not advance again.
    it = it->second.empty() ? entries->erase(it) : std::next(it);
  }
}

void ResourceRegistry::drop_subscriber(std::string_view session) {
  auto entries = entries_.lock();
  for (auto it = entries->begin(); it != entries->end();) {
    // Only the session is compared, so the chat's references go whatever their kind or project.
    std::erase_if(it->second, [&](const ResourceRef& ref) { return ref.location.session == session; });
    it = it->second.empty() ? entries->erase(it) : std::next(it);
  }
}

void ResourceRegistry::remove(const ResourceKey& key) { entries_.lock()->erase(key); }

std::vector<ResourceRef> ResourceRegistry::subscribers(const ResourceKey& key) {
  auto entries = entries_.lock();
  const auto it = entries->find(key);
  return it == entries->end() ? std::vector<ResourceRef>{} : it->second;
}

bool ResourceRegistry::has_key(const ResourceKey& key) { return entries_.lock()->contains(key); }

}  // namespace qiv::ui
