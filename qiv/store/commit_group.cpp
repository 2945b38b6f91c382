#include "qiv/store/commit_group.hpp"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include "qiv/core/log.hpp"
#include "qiv/store/store_log.hpp"

namespace qiv::store {

namespace detail {

struct CommitGroupState {
  std::thread::id owner = std::this_thread::get_id();
  bool ended = false;
  // Set when some of the group's writes were lost: its answer at the end.
  std::optional<StoreError> failure;
};

}  // namespace detail

namespace {

}  // namespace

bool Store::enter_group(Connection& conn) {
  const auto self = std::this_thread::get_id();
  const auto found = std::ranges::find_if(groups_, [&](const auto* g) { return g->owner == self; });
  detail::CommitGroupState* mine = found == groups_.end() ? nullptr : *found;
  if (group_txn_ != nullptr && group_txn_ != mine) settle_group(conn);
  if (mine == nullptr) return false;
  if (group_txn_ == mine) return true;
  // Without its transaction (another connection holds the write lock past
  // the busy wait) the operation runs on its own, as outside a group.
  if (conn.in_transaction() || !conn.exec("BEGIN IMMEDIATE")) return false;
  group_txn_ = mine;
  conn.set_group_open(true);
  return true;
}

void Store::leave_group(Connection& conn) {
  if (group_txn_ == nullptr || conn.in_transaction()) return;
  // A statement error ended the whole transaction, the group's earlier
  // writes with it; the operation itself has reported its own error.
  if (!group_txn_->failure)
    group_txn_->failure = sqlite_error("a failed statement rolled back the writes grouped with it");
  group_txn_ = nullptr;
  conn.set_group_open(false);
}

void Store::settle_group(Connection& conn) {
  detail::CommitGroupState* group = std::exchange(group_txn_, nullptr);
  conn.set_group_open(false);
  if (group == nullptr) return;
  if (auto committed = conn.exec("COMMIT"); !committed) {
    conn.rollback_if_open();
    if (!group->failure) group->failure = std::move(committed).error();
    return;
  }
  // The group's writes have lasted only once a new database holding them
  // is in place.
  if (auto placed = place_once_committed(conn); !placed && !group->failure) group->failure = std::move(placed).error();
}

namespace {

// Ends `group` under the connection's lock: commits its open transaction
// and takes it off the store's open groups.
std::expected<void, StoreError> end_group(std::vector<detail::CommitGroupState*>& groups,
                                          detail::CommitGroupState& group, auto&& settle_if_open) {
  if (group.ended) return {};
  group.ended = true;
  settle_if_open();
  std::erase(groups, &group);
  if (group.failure) return std::unexpected(*std::exchange(group.failure, std::nullopt));
  return {};
}

}  // namespace

CommitGroup::CommitGroup(Store& store) : store_(store) {
  auto conn = store_.conn_.lock();
  const auto self = std::this_thread::get_id();
  if (std::ranges::any_of(store_.groups_, [&](const auto* g) { return g->owner == self; })) return;
  state_ = std::make_unique<detail::CommitGroupState>();
  store_.groups_.push_back(state_.get());
}

CommitGroup::~CommitGroup() {
  if (auto committed = commit(); !committed)
    log::warn(kStoreLog, "grouped store writes were not committed: " + committed.error().full_text());
}

std::expected<void, StoreError> CommitGroup::commit() {
  if (!state_) return {};
  auto conn = store_.conn_.lock();
  return end_group(store_.groups_, *state_, [&] {
    if (store_.group_txn_ == state_.get()) store_.settle_group(*conn);
  });
}

std::expected<void, StoreError> store_commit_group(Store& store) {
  auto conn = store.conn_.lock();
  const auto self = std::this_thread::get_id();
  const auto found = std::ranges::find_if(store.groups_, [&](const auto* g) { return g->owner == self; });
  if (found == store.groups_.end()) return {};
  detail::CommitGroupState& group = **found;
  return end_group(store.groups_, group, [&] {
    if (store.group_txn_ == &group) store.settle_group(*conn);
  });
}

}  // namespace qiv::store
