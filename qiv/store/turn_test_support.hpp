// Stored turns for tests. put_turn writes a turn row the way a conversation's
// own transactions write one (scrubbed and measured, replacing a row stored
// at that index), in a guarded transaction of the conversation's project,
// whatever the conversation counts: so tests set up turns that are damaged,
// not yet counted or past the count as well as plain ones.
//
//   ASSERT_TRUE(store::testing::put_turn(*store, "c1", 0, *Turn::make(0, "hi").write_json()));
//
// The conversation must be stored first: a turn of none fails with
// "conversation was deleted", as the program's own writes do.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "qiv/core/error.hpp"
#include "qiv/core/json.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/store.hpp"
#include "qiv/store/txn_ops.hpp"

namespace qiv::store::testing {

[[nodiscard]] inline std::expected<void, StoreError> put_turn(Store& store, std::string_view id, std::uint32_t index,
                                                              const Json& turn) {
  auto project = store.with_connection([&](Connection& conn) -> std::expected<std::string, StoreError> {
    auto st = QIV_TRY(conn.prepare("SELECT project_id FROM sessions WHERE id=?1"));
    st.bind(1, id);
    if (!QIV_TRY(st.step())) return std::string();
    return std::string(st.text(0));
  });
  if (!project) return std::unexpected(std::move(project).error());
  return store_guarded_txn(store, *project, [&](StoreTxn& tx) -> std::expected<void, StoreError> {
    return store_tx_session_turn_put(tx, id, index, turn);
  });
}

}  // namespace qiv::store::testing
