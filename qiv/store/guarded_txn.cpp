#include "qiv/store/guarded_txn.hpp"

namespace qiv::store::detail {

std::expected<void, StoreError> txn_begin(Connection& conn) {
  auto st = QIV_TRY(conn.prepare("BEGIN IMMEDIATE"));
  return st.run();
}

std::expected<void, StoreError> txn_commit(Connection& conn) {
  auto st = QIV_TRY(conn.prepare("COMMIT"));
  auto committed = st.run();
  conn.rollback_if_open();
  return committed;
}

}  // namespace qiv::store::detail
