#include "qiv/runtime/engine/adapter.hpp"

#include <algorithm>

namespace qiv::runtime {

DescriptorList KeptDescriptors::get(std::vector<std::string> texts, const Build& build) {
  std::scoped_lock lock(mutex_);
  if (!built_ || texts != texts_) {
    built_ = share_descriptors(build(texts));
    texts_ = std::move(texts);
  }
  return built_;
}

namespace {

// One joined list and the lists it was joined from. Holding those lists
// keeps their addresses from being reused by later lists while the entry is
// kept, so the same addresses mean the same contents.
struct Joined {
  std::vector<DescriptorList> from;
  DescriptorList joined;
};

// Enough for the adapter sets that are in use at once (a chat's, a task's,
// with or without the browser's ports, a sub-engine's).
constexpr std::size_t kJoinedKept = 8;

struct JoinedKept {
  std::mutex mutex;
  std::vector<Joined> entries;  // the most recently used first
};

// Never destroyed, so a turn still running as the program ends finds it whole.
JoinedKept& joined_kept() {
  static auto& kept = *new JoinedKept;
  return kept;
}

bool same_lists(const std::vector<DescriptorList>& a, const std::vector<DescriptorList>& b) {
  return std::ranges::equal(a, b, [](const DescriptorList& x, const DescriptorList& y) { return x.get() == y.get(); });
}

// The entry joined from these lists, moved to the front; none.
DescriptorList find_joined(JoinedKept& kept, const std::vector<DescriptorList>& lists) {
  auto found = std::ranges::find_if(kept.entries, [&](const Joined& e) { return same_lists(e.from, lists); });
  if (found == kept.entries.end()) return nullptr;
  std::rotate(kept.entries.begin(), found, found + 1);
  return kept.entries.front().joined;
}

}  // namespace

DescriptorList offered_descriptors(std::span<const std::shared_ptr<ToolAdapter>> adapters) {
  // The join is keyed on the lists that give it a descriptor: an empty one
  // adds nothing, whoever made it.
  std::vector<DescriptorList> lists;
  lists.reserve(adapters.size());
  // A list no one else holds was made for this call alone (the default of
  // descriptor_list): it is never handed out again, so a join that includes
  // it is not worth keeping.
  bool reusable = true;
  for (const auto& adapter : adapters) {
    DescriptorList list = adapter->descriptor_list();
    if (!list || list->empty()) continue;
    if (list.use_count() == 1) reusable = false;
    lists.push_back(std::move(list));
  }
  if (lists.size() == 1) return std::move(lists.front());

  JoinedKept& kept = joined_kept();
  if (reusable) {
    std::scoped_lock lock(kept.mutex);
    if (DescriptorList found = find_joined(kept, lists)) return found;
  }

  std::size_t count = 0;
  for (const DescriptorList& list : lists) count += list->size();
  std::vector<ActionDescriptor> all;
  all.reserve(count);
  for (const DescriptorList& list : lists) all.insert(all.end(), list->begin(), list->end());
  DescriptorList joined = share_descriptors(std::move(all));
  if (!reusable) return joined;

  std::scoped_lock lock(kept.mutex);
  if (DescriptorList found = find_joined(kept, lists)) return found;
  kept.entries.insert(kept.entries.begin(), Joined{std::move(lists), joined});
  if (kept.entries.size() > kJoinedKept) kept.entries.pop_back();
  return joined;
}

}  // namespace qiv::runtime
