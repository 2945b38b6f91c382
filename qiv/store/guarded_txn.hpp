// Guarded transactions: the one way a change of several store rows runs.
//
//   auto r = store_guarded_txn(*store, project_id,
//       [&](StoreTxn& tx) -> std::expected<Receipt, StoreError> {
//         ... operations on tx ...
//         return receipt;
//       });
//
// The store's lock is held from before "BEGIN IMMEDIATE" to after "COMMIT"
// or "ROLLBACK". The body runs inside the open write transaction and sees its
// own writes. When it returns a value the transaction commits; when the
// commit fails, the value is dropped and the commit's error returned. When the
// body returns an error (or throws) everything it wrote is rolled back and
// its error returned unchanged. Nothing is retried: if another connection
// holds the database's write lock, BEGIN waits up to the store's busy timeout
// (or until `stop` is requested) and fails with Sqlite ("sqlite: database is
// locked"); the body does not run.
//
// The body may use only the operations on its StoreTxn, never an operation
// of the Store (which would wait for the lock the body already holds), and
// must not keep the StoreTxn past its return. It must not wait on anything
// outside the process while the lock is held.
//
// The body's error type E is the caller's own. Begin and commit failures are
// handed to it as a StoreError: E must be StoreError, be constructible from
// one, or have a function `E from_store_error(std::type_identity<E>,
// StoreError)` that argument-dependent lookup finds (in E's namespace or that
// of its kind enum).
#pragma once

#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "qiv/store/error.hpp"
#include "qiv/store/sqlite.hpp"
#include "qiv/store/store.hpp"

namespace qiv::store {

// What a guarded transaction's body works with: the scope it acts for (as a
// rule a project id, bound as the `scope` or `project_id` of the rows the
// transaction-scoped operations touch) and the open transaction.
class StoreTxn {
 public:
  StoreTxn(std::string scope, Connection& conn) : scope_(std::move(scope)), conn_(&conn) {}
  StoreTxn(const StoreTxn&) = delete;
  StoreTxn& operator=(const StoreTxn&) = delete;

  const std::string& scope() const { return scope_; }
  Connection& connection() const { return *conn_; }

 private:
  std::string scope_;
  Connection* conn_;
};

namespace detail {

[[nodiscard]] std::expected<void, StoreError> txn_begin(Connection& conn);
// COMMIT; when the connection is still inside a transaction afterwards,
// ROLLBACK (its outcome ignored). Returns the commit's failure. Inside a
// commit group both are the savepoint's (Connection::begin_write).
[[nodiscard]] std::expected<void, StoreError> txn_commit(Connection& conn);

// Made just after txn_begin: rolls that transaction back at scope end when
// it is still open (the body failed or threw).
class RollbackGuard {
 public:
  explicit RollbackGuard(Connection& conn) : conn_(conn), depth_(conn.open_writes()) {}
  RollbackGuard(const RollbackGuard&) = delete;
  ~RollbackGuard() {
    if (conn_.open_writes() >= depth_) conn_.rollback_if_open();
  }

 private:
  Connection& conn_;
  int depth_;
};

template <typename E>
E into_caller_error(StoreError error) {
  if constexpr (std::is_same_v<E, StoreError>) {
    return error;
  } else if constexpr (std::is_constructible_v<E, StoreError>) {
    return E(std::move(error));
  } else {
    return from_store_error(std::type_identity<E>{}, std::move(error));
  }
}

// The write transaction of a connection the caller already holds (the
// store's own operations, and the schema while a store opens): BEGIN
// IMMEDIATE, the body, COMMIT when it returned a value; anything else rolls
// back. The rules of store_guarded_txn below apply.
template <typename F>
auto in_write_txn(Connection& conn, F&& body) -> std::invoke_result_t<F&> {
  using Result = std::invoke_result_t<F&>;
  using E = typename Result::error_type;
  if (auto begun = txn_begin(conn); !begun) return Result(std::unexpect, into_caller_error<E>(std::move(begun).error()));
  RollbackGuard rollback(conn);
  Result result = std::invoke(body);
  if (result) {
    if (auto committed = txn_commit(conn); !committed) {
      return Result(std::unexpect, into_caller_error<E>(std::move(committed).error()));
    }
  }
  return result;
}

}  // namespace detail

template <typename F>
auto store_guarded_txn(Store& store, std::string_view scope, F&& body, std::stop_token stop = {})
    -> std::invoke_result_t<F&, StoreTxn&> {
  return store.with_connection([&](Connection& conn) {
    auto stop_scope = conn.stop_on(std::move(stop));
    StoreTxn txn{std::string(scope), conn};
    return detail::in_write_txn(conn, [&] { return std::invoke(body, txn); });
  });
}

}  // namespace qiv::store
