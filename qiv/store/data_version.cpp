#include "qiv/store/data_version.hpp"

#include <sqlite3.h>

namespace qiv::store {

std::optional<DataVersion> store_data_version(Store& store) {
  return store.with_connection([&store](Connection& conn) -> std::optional<DataVersion> {
    if (conn.in_transaction()) return std::nullopt;
    auto st = conn.prepare("PRAGMA data_version");
    if (!st) return std::nullopt;
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    DataVersion version{.store = store.serial(),
                        .own = sqlite3_total_changes64(conn.handle()),
                        .others = st->int64(0),
                        .commits = store.commit_count()};
    // The one step stopped on a row, so the statement is reset here.
    st->reset();
    return version;
  });
}

}  // namespace qiv::store
