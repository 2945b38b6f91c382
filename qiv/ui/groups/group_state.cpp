/*
 * Keeps the groups' running state in one GroupState, which group_state makes on first use and the
 * other functions go through. The run locks and the working lists have separate guards, held for a
 * lookup or a change.
 */
#include "qiv/ui/groups/group_state.hpp"

#include <algorithm>
#include <utility>

#include "qiv/ui/host/event_hub.hpp"

namespace qiv::ui {

// The reference outlives the slot's lock; that holds because the pointer, once set, is not
// replaced here.
GroupState& group_state(const GroupsCall& call) {
  auto slot = call.groups.lock();
  if (!*slot) *slot = std::make_shared<GroupState>();
  return **slot;
}

std::shared_ptr<CancellableMutex> group_run_lock(const GroupsCall& call, std::string_view group) {
  auto locks = group_state(call).run_locks.lock();
  auto it = locks->find(group);
  if (it == locks->end()) it = locks->emplace(std::string(group), std::make_shared<CancellableMutex>()).first;
  return it->second;
}

void forget_group_lock(const GroupsCall& call, std::string_view group) {
  auto locks = group_state(call).run_locks.lock();
  if (auto it = locks->find(group); it != locks->end()) locks->erase(it);
}

std::vector<orchestrate::Member> group_working(const GroupsCall& call, std::string_view group) {
  auto working = group_state(call).working.lock();
  auto it = working->find(group);
  return it == working->end() ? std::vector<orchestrate::Member>{} : it->second;
}

void set_member_working(const GroupsCall& call, std::string_view group, const orchestrate::Member& member, bool working) {
  {
    auto table = group_state(call).working.lock();
    auto it = table->find(group);
    if (it == table->end()) it = table->emplace(std::string(group), std::vector<orchestrate::Member>{}).first;
    // Erasing first keeps a member listed once: marking a in [a, b] gives [b, a].
    std::erase(it->second, member);
    if (working) it->second.push_back(member);
  }
  // Published after the block has released the table's lock, so whoever handles the event can read
  // the table.
  publish_group_changed(call, group);
}

void publish_group_changed(const GroupsCall& call, std::string_view group) {
  call.hub->publish_ext("qiv:group", Json::object({{"id", std::string(group)}}));
}

}  // namespace qiv::ui
