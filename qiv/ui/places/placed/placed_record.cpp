/*
 * Keeps placed agents as store rows, turning each Placed into JSON on the way in and back on the
 * way out. The writers share one mutex, and placed_update holds it across its read, comparison and
 * write, so those three are a single step against the other writers of this process. A row that
 * cannot be read back is skipped as if absent, while a failed write or delete returns the store's
 * error to the caller.
 */
#include "qiv/ui/places/placed/placed_record.hpp"

#include <algorithm>
#include <mutex>

#include "qiv/store/records.hpp"

namespace qiv::ui {

namespace {

// A std::mutex is never poisoned, which is what these records want: a
// holder that failed leaves the next one free to go on.
std::mutex& records_lock() {
  static std::mutex lock;
  return lock;
}

// Empty until a test sets it. placed_update reads it before taking the lock, so it must be set
// while no update is running.
std::function<void()>& update_hook() {
  static std::function<void()> hook;
  return hook;
}

// The caller must hold records_lock. The mutex is not recursive, so placed_update writes through
// here; calling placed_put would lock it a second time.
std::expected<void, UiError> put_unlocked(store::Store& store, const Placed& placed) {
  auto written = store::store_record_put(store, kPlacedKind, placed_id(placed.project, placed.record.name),
                                         placed.project, rec::write_value(placed));
  if (!written) return std::unexpected(ui_error_message(std::move(written).error()));
  return {};
}

std::int64_t updated_key(const Json& row) {
  const auto it = row.is_object() ? row.find("updated_ms") : row.end();
  if (it == row.end()) return 0;
  // Capped before the cast: a value above INT64_MAX would otherwise turn negative and sort last
  // instead of first.
  if (it->is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX));
  if (it->is_number_integer()) return std::max<std::int64_t>(it->get<std::int64_t>(), 0);
  return 0;
}

}  // namespace

std::string placed_id(std::string_view project, std::string_view agent) {
  return std::string(project) + ":" + std::string(agent);
}

std::optional<Placed> placed_get(store::Store& store, std::string_view project, std::string_view agent) {
  auto value = store::store_record_get(store, kPlacedKind, placed_id(project, agent));
  if (!value || !*value) return std::nullopt;
  auto placed = rec::read<Placed>(**value);
  if (!placed) return std::nullopt;
  return std::move(*placed);
}

std::expected<void, UiError> placed_put(store::Store& store, const Placed& placed) {
  std::lock_guard held(records_lock());
  return put_unlocked(store, placed);
}

std::expected<std::optional<Placed>, UiError> placed_update(store::Store& store, const Placed& seen,
                                                            std::optional<orchestrate::AgentRecord> record,
                                                            std::optional<PlacedFolder> folder) {
  // Called before the lock is taken because a hook may itself call placed_put or placed_delete,
  // which need the same mutex.
  if (const auto& hook = update_hook()) hook();
  std::lock_guard held(records_lock());
  auto stored = placed_get(store, seen.project, seen.record.name);
  // Place and session identify the move; the agent's state and folder are not compared. With
  // `seen` in session s-1 and the stored row in s-2, the result is an empty optional, which is a
  // success and not an error.
  if (!stored || stored->place != seen.place || stored->session != seen.session) return std::optional<Placed>{};
  if (record) stored->record = std::move(*record);
  if (folder) {
    stored->folder = std::move(folder->first);
    stored->own_folder = folder->second;
  }
  if (auto written = put_unlocked(store, *stored); !written) return std::unexpected(std::move(written).error());
  return stored;
}

std::expected<void, UiError> placed_delete(store::Store& store, std::string_view project, std::string_view agent) {
  std::lock_guard held(records_lock());
  auto deleted = store::store_record_delete(store, kPlacedKind, placed_id(project, agent));
  if (!deleted) return std::unexpected(ui_error_message(std::move(deleted).error()));
  return {};
}

std::vector<Placed> placed_from_values(const std::vector<Json>& values) {
  std::vector<Placed> out;
  for (const Json& value : values) {
    if (auto placed = rec::read<Placed>(value)) out.push_back(std::move(*placed));
  }
  return out;
}

std::vector<Placed> placed_list(store::Store& store) {
  auto values = store::store_record_list(store, kPlacedKind);
  if (!values) return {};
  return placed_from_values(*values);
}

bool record_names_agent(const orchestrate::AgentRecord& record) {
  const auto& model = record.spec.model;
  if (!model) return false;
  constexpr std::string_view prefix = "agent:";
  const std::string_view text(*model);
  if (!text.starts_with(prefix)) return false;
  const std::string_view rest = text.substr(prefix.size());
  // "agent:coder:fast" leaves "coder:fast" and passes; "agent::x" leaves ":x", an empty name, and
  // does not.
  return !rest.empty() && rest.front() != ':';
}

void order_by_updated_ms(std::vector<Json>& rows) { std::ranges::stable_sort(rows, std::greater<>{}, updated_key); }

std::string folder_change_refusal(std::string_view place, std::string error) {
  if (error.find("unknown variant") != std::string::npos) {
    return "Update QIV on " + std::string(place) + " to change its folders";
  }
  return error;
}

void set_placed_update_hook(std::function<void()> hook) { update_hook() = std::move(hook); }

}  // namespace qiv::ui
