// What a cache of store reads is keyed on: a value that changes whenever a
// row of the database may have changed, by this process or another.
//
//   const auto version = store::store_data_version(*store);   // none: unknown
//   ... read and keep what the reads gave, with `version` ...
//   if (version && store::store_data_version(*store) == version) ... the kept reads still hold
//
// None while a transaction is open on the store's connection (the calling
// thread's commit group): its writes may yet be rolled back without a trace
// in the counts, so nothing read inside it can be kept by this value.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "qiv/store/store.hpp"

namespace qiv::store {

struct DataVersion {
  // The store's serial: the counts below start again in a store opened
  // later, at the address and root of one closed.
  std::uint64_t store = 0;
  std::int64_t own = 0;     // rows the store's connection changed since it opened
  std::int64_t others = 0;  // the connection's count of commits by other connections
  // The store's commits, across the connections it had: the two counts
  // above start again on a connection that takes the place of the first.
  std::uint64_t commits = 0;

  friend bool operator==(const DataVersion&, const DataVersion&) = default;
};

[[nodiscard]] std::optional<DataVersion> store_data_version(Store& store);

// The one value read last under `Key`, kept while the store's data version
// stays: `read` answers it again without `load` for the same store and key,
// and otherwise loads and keeps what a load that no write overtook gave.
// The version names the store (its serial), so a store opened later at the
// address of one closed is told apart. Safe to share between threads.
template <class Key, class Value>
class KeptAtVersion {
 public:
  template <class Load>
  auto read(Store& store, const Key& key, Load&& load) -> std::invoke_result_t<Load&> {
    const auto version = store_data_version(store);
    if (version) {
      const std::lock_guard lock(mutex_);
      if (version_ == *version && key_ == key) return value_;
    }
    auto loaded = load();
    if (loaded && version && store_data_version(store) == version) {
      const std::lock_guard lock(mutex_);
      version_ = *version;
      key_ = key;
      value_ = *loaded;
    }
    return loaded;
  }

 private:
  std::mutex mutex_;
  DataVersion version_;
  Key key_{};
  Value value_{};
};

}  // namespace qiv::store
