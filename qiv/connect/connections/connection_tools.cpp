/*
 * Keeps a process-wide table from service names to factories and uses it to turn connected
 * accounts into tool adapters. ConnectionTools asks the store, which goes through its catalog,
 * finds the account for each capability and has the table make the adapter; a step that finds
 * nothing yields no adapter.
 */
#include "qiv/connect/connections/connection_tools.hpp"

#include <map>
#include <mutex>

namespace qiv::connect {

namespace {

// The transparent comparator lets a string_view be looked up without building a string.
struct Services {
  std::mutex mutex;
  std::map<std::string, ConnectionServiceFactory, std::less<>> factories;
};

// Never destroyed: a turn still running at exit may still ask.
Services& services() {
  static auto* held = new Services();
  return *held;
}

}  // namespace

void connection_service_register(std::string name, ConnectionServiceFactory factory) {
  auto& all = services();
  const std::lock_guard lock(all.mutex);
  all.factories.insert_or_assign(std::move(name), std::move(factory));
}

std::shared_ptr<runtime::ToolAdapter> connection_service_adapter(std::string_view service, const SharedConnections& store,
                                                                 const std::string& account_id) {
  ConnectionServiceFactory factory;
  {
    // The factory is copied out and called after the lock is released, so it may itself use the
    // table without deadlocking on this mutex.
    auto& all = services();
    const std::lock_guard lock(all.mutex);
    const auto found = all.factories.find(service);
    if (found == all.factories.end()) return nullptr;
    factory = found->second;
  }
  // Calling an empty std::function would throw, so one registered empty counts as no
  // implementation.
  return factory ? factory(store, account_id) : nullptr;
}

std::shared_ptr<runtime::ToolAdapter> ConnectionStore::tools_for(const Capability& capability) const {
  if (!capability.provider || !capability.service) return nullptr;
  const auto account = account_for_capability(capability);
  if (!account) return nullptr;
  return connection_service_adapter(*capability.service, std::const_pointer_cast<ConnectionStore>(shared_from_this()),
                                    account->id);
}

std::vector<std::shared_ptr<runtime::ToolAdapter>> ConnectionStore::connected_tools() const {
  std::vector<std::shared_ptr<runtime::ToolAdapter>> out;
  for (const auto& capability : catalog_.capabilities) {
    if (auto adapter = tools_for(capability)) out.push_back(std::move(adapter));
  }
  return out;
}

std::vector<std::shared_ptr<runtime::ToolAdapter>> ConnectionTools::adapters() const {
  return store_ ? store_->connected_tools() : std::vector<std::shared_ptr<runtime::ToolAdapter>>{};
}

}  // namespace qiv::connect
