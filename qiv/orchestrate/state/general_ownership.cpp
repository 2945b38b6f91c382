/*
 * Hands out shared in-process locks by key. Each lookup first resolves the store root, then
 * searches a function-local static map under that map's own mutex, so callers with equal keys
 * share one object while a holder keeps it alive. Execution locks and project locks sit in
 * separate maps, so the two kinds don't contend for a registry mutex.
 */
#include "qiv/orchestrate/state/general_ownership.hpp"

#include <map>
#include <string>
#include <system_error>
#include <tuple>

#include "qiv/store/error.hpp"

namespace qiv::orchestrate {

namespace {

std::expected<std::string, OrchError> canonical_root(const std::filesystem::path& root) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(root, ec);
  if (ec) return std::unexpected(orch_store_error(store::io_error(ec, root.string())));
  return canonical.string();
}

// A process-wide map of weakly held locks.
template <typename Key, typename Lock, typename Make>
std::shared_ptr<Lock> registry_get(std::mutex& mutex, std::map<Key, std::weak_ptr<Lock>>& entries, Key key,
                                   Make make) {
  // Held across lookup, sweep and insertion; otherwise two callers that both miss could each make
  // a lock for the same key.
  std::lock_guard guard(mutex);
  if (auto it = entries.find(key); it != entries.end()) {
    if (auto live = it->second.lock()) return live;
  }
  // Also removes an expired entry under the requested key, which the lookup above finds but cannot
  // lock.
  std::erase_if(entries, [](const auto& entry) { return entry.second.expired(); });
  auto lock = make();
  entries.insert_or_assign(std::move(key), lock);
  return lock;
}

}  // namespace

std::expected<std::shared_ptr<Semaphore>, OrchError> execution_lock_for(const std::filesystem::path& store_root,
                                                                        std::string_view project,
                                                                        std::string_view agent,
                                                                        std::string_view thread_key) {
  using Key = std::tuple<std::string, std::string, std::string, std::string>;
  static std::mutex mutex;
  static std::map<Key, std::weak_ptr<Semaphore>> entries;
  // Resolved before the registry mutex is taken, so file system access doesn't block other
  // callers, and a failure leaves the map untouched.
  auto root = QIV_TRY(canonical_root(store_root));
  return registry_get(mutex, entries,
                      Key{std::move(root), std::string(project), std::string(agent), std::string(thread_key)},
                      [] { return std::make_shared<Semaphore>(1); });
}

std::expected<std::shared_ptr<ProjectLock>, OrchError> project_lock_for(const std::filesystem::path& store_root,
                                                                        std::string_view project) {
  using Key = std::pair<std::string, std::string>;
  static std::mutex mutex;
  static std::map<Key, std::weak_ptr<ProjectLock>> entries;
  auto root = QIV_TRY(canonical_root(store_root));
  return registry_get(mutex, entries, Key{std::move(root), std::string(project)},
                      [] { return std::make_shared<ProjectLock>(); });
}

}  // namespace qiv::orchestrate
