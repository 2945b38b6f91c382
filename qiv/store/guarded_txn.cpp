/*
 * Forwards begin and commit to the Connection, which decides between transaction and savepoint.
 */
#include "qiv/store/guarded_txn.hpp"

namespace qiv::store::detail {

std::expected<void, StoreError> txn_begin(Connection& conn) { return conn.begin_write(); }

std::expected<void, StoreError> txn_commit(Connection& conn) { return conn.commit_write(); }

}  // namespace qiv::store::detail
