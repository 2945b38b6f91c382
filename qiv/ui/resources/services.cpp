#include "qiv/ui/resources/services.hpp"

#include <algorithm>

namespace qiv::ui {

void ResourceRegistry::insert(const ResourceKey& key, const ResourceRef& subscriber) {
  auto entries = entries_.lock();
  auto& set = (*entries)[key];
  if (std::ranges::find(set, subscriber) == set.end()) set.push_back(subscriber);
}

void ResourceRegistry::remove_matching(const ResourceRef& subscriber) {
  auto entries = entries_.lock();
  for (auto& [key, set] : *entries) std::erase(set, subscriber);
}

std::vector<ResourceRef> ResourceRegistry::subscribers(const ResourceKey& key) {
  auto entries = entries_.lock();
  const auto it = entries->find(key);
  return it == entries->end() ? std::vector<ResourceRef>{} : it->second;
}

bool ResourceRegistry::has_key(const ResourceKey& key) { return entries_.lock()->contains(key); }

}  // namespace qiv::ui
