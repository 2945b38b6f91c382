// Results made from an offered list (offered_descriptors) and from inputs
// besides it, kept while that list is the one offered: every turn, every
// step and every measure of a chat's next request asks again with the same
// list (the join kept while no adapter's list changed) and mostly the same
// inputs. The list is held, so that while an entry is kept its address names
// the same contents; a list made for one call alone (no one else holds it)
// is never asked about again and is not kept. Keep one for the program's
// life and never destroy it, so that a turn still running as the program
// ends finds it whole:
//
//   static auto& kept = *new OfferedKept<std::string, std::vector<std::string>>;
//   return kept.get(offered, words, [&] { return choose(*offered, words); });
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "qiv/runtime/engine/adapter.hpp"

namespace qiv::runtime {

template <typename Key, typename Value>
class OfferedKept {
 public:
  // The value kept for the list and an equal key, or the one `make` gives.
  template <typename Make>
  Value get(const DescriptorList& offered, const Key& key, const Make& make) {
    const bool reusable = offered.use_count() > 1;
    if (reusable) {
      std::scoped_lock lock(mutex_);
      if (const Entry* found = find(offered, key)) return found->value;
    }
    Value made = make();
    if (!reusable) return made;
    std::scoped_lock lock(mutex_);
    if (const Entry* found = find(offered, key)) return found->value;
    entries_.insert(entries_.begin(), Entry{offered, key, made});
    if (entries_.size() > kKept) entries_.pop_back();
    return made;
  }

 private:
  // Enough for the lists of the turns that run at once (a chat's turn and
  // the measure of its next request share one).
  static constexpr std::size_t kKept = 8;
  struct Entry {
    DescriptorList offered;
    Key key;
    Value value;
  };
  // The entry, moved to the front; none.
  const Entry* find(const DescriptorList& offered, const Key& key) {
    for (auto at = entries_.begin(); at != entries_.end(); ++at) {
      if (at->offered != offered || !(at->key == key)) continue;
      if (at != entries_.begin()) {
        Entry moved = std::move(*at);
        entries_.erase(at);
        entries_.insert(entries_.begin(), std::move(moved));
      }
      return &entries_.front();
    }
    return nullptr;
  }

  std::mutex mutex_;
  std::vector<Entry> entries_;  // the most recently used first
};

}  // namespace qiv::runtime
