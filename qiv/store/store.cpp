#include "qiv/store/store.hpp"

#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include "qiv/core/log.hpp"
#include "qiv/store/json_text.hpp"
#include "qiv/store/schema.hpp"

namespace qiv::store {
namespace {

constexpr std::string_view kLogTarget = "qiv_store";

// The process-wide map from canonical root to its live Store. Openings hold
// its mutex from the lookup to the end of the opening, so two openings of
// one root never race for the lock file. An entry whose Store is being
// destroyed stays until that Store has let go of the lock file; an opening
// that finds one waits for it to go.
struct Registry {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::filesystem::path, std::weak_ptr<Store>> stores;
};

Registry& registry() {
  // Never destroyed: a Store may outlive static destruction order.
  static Registry* instance = new Registry;
  return *instance;
}

// Temporary blob files are named "<address>.tmp<suffix>"; one left by a
// crashed writer is deleted once it is an hour old. Nothing here may fail
// the opening.
void sweep_stale_temporaries(const std::filesystem::path& objects) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(objects, ec);
  if (ec) return;
  const auto now = fs::file_time_type::clock::now();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    if (std::string_view(name).substr(dot + 1).substr(0, 3) != "tmp") continue;
    std::error_code time_ec;
    const auto written = fs::last_write_time(it->path(), time_ec);
    if (time_ec || written > now) continue;
    if (now - written <= std::chrono::seconds(3600)) continue;
    ::unlink(it->path().c_str());  // a folder fails here and stays
  }
}

}  // namespace

Store::Store(Passkey, std::filesystem::path root, WriterLock writer, Connection conn)
    : root_(std::move(root)), writer_(std::move(writer)), conn_("store connection", std::move(conn)) {}

Store::~Store() = default;

Store::RegistryEntry::~RegistryEntry() {
  if (!active) return;
  Registry& reg = registry();
  {
    std::lock_guard lock(reg.mutex);
    auto found = reg.stores.find(root);
    if (found != reg.stores.end() && found->second.expired()) reg.stores.erase(found);
  }
  reg.changed.notify_all();
}

std::expected<std::shared_ptr<Store>, StoreError> store_open(const std::filesystem::path& root, StoreOptions options) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(root / "objects", ec);
  if (ec) return std::unexpected(io_error(ec, "cannot create " + (root / "objects").string()));
  const fs::path canonical = fs::canonical(root, ec);
  if (ec) return std::unexpected(io_error(ec, "cannot resolve the store root " + root.string()));

  Registry& reg = registry();
  std::unique_lock lock(reg.mutex);
  while (true) {
    auto found = reg.stores.find(canonical);
    if (found == reg.stores.end()) break;
    if (auto live = found->second.lock()) return live;
    reg.changed.wait(lock);
  }

  WriterLock writer = QIV_TRY(WriterLock::take(canonical));
  sweep_stale_temporaries(canonical / "objects");
  Connection conn = QIV_TRY(Connection::open(canonical / "meta.db", ConnectionOptions{options.busy_timeout}));
  QIV_TRY(apply_schema(conn));

  // An index that cannot be opened only costs search, never the store.
  auto index = store_index_open(canonical / "index");
  if (!index) log::warn(kLogTarget, "search index unavailable: " + index.error());

  auto store = std::make_shared<Store>(Store::Passkey(), canonical, std::move(writer), std::move(conn));
  if (index) store->index_ = std::move(*index);
  store->entry_.root = canonical;
  store->entry_.active = true;
  reg.stores[canonical] = store;
  return store;
}

std::expected<bool, StoreError> store_project_tree_root_is(Connection& conn, std::string_view start,
                                                           std::string_view target) {
  if (start == target) return true;
  std::string current(start);
  std::set<std::string> visited;
  for (int read = 0; read < 8; ++read) {
    if (!visited.insert(current).second) return false;
    auto st = QIV_TRY(
        conn.prepare("SELECT CASE WHEN octet_length(json)<=1048576 THEN json ELSE NULL END FROM projects WHERE id=?1"));
    st.bind(1, current);
    if (!QIV_TRY(st.step())) return false;
    if (st.is_null(0)) return std::unexpected(store_error(StoreErrorKind::RecordTooLarge));
    const Json project = QIV_TRY(decode_json_text(st.text(0)));
    if (!project.is_object()) return std::unexpected(json_error("a project record must be an object"));
    const auto id = project.find("id");
    if (id == project.end() || !id->is_string()) {
      return std::unexpected(json_error("a project record needs the text field `id`"));
    }
    if (id->get_ref<const std::string&>() != current) {
      return std::unexpected(store_error(StoreErrorKind::ImmutableConflict));
    }
    const auto parent = project.find("parent");
    if (parent == project.end() || parent->is_null()) return current == target;
    if (!parent->is_string()) return std::unexpected(json_error("a project's `parent` must be text"));
    current = parent->get<std::string>();
  }
  return false;
}

}  // namespace qiv::store
