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
#include <optional>

#include "qiv/store/store.hpp"

namespace qiv::store {

struct DataVersion {
  std::int64_t own = 0;     // rows the store's connection changed since it opened
  std::int64_t others = 0;  // the connection's count of commits by other connections
  // The store's commits, across the connections it had: the two counts
  // above start again on a connection that takes the place of the first.
  std::uint64_t commits = 0;

  friend bool operator==(const DataVersion&, const DataVersion&) = default;
};

[[nodiscard]] std::optional<DataVersion> store_data_version(Store& store);

}  // namespace qiv::store
