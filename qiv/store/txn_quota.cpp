/*
 * Counts uses of a key per window in quota_windows and reads a project's records that are in given
 * states. A take tests and counts in one SQL statement, and the change count that statement leaves
 * on the connection tells whether the use was granted. The state query runs one prepared statement
 * per state, then sorts and cuts the combined rows in memory. All of it runs on the transaction's
 * connection, so takes last only if the transaction does.
 */
#include "qiv/store/txn_quota.hpp"

#include <algorithm>

#include "qiv/store/json_text.hpp"
#include "qiv/store/limits.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/sqlite.hpp"

namespace qiv::store {

std::expected<bool, StoreError> store_tx_quota_take(StoreTxn& tx, std::string_view key, std::uint64_t window_start,
                                                   std::uint32_t limit) {
  if (key.empty() || key.size() > 256 || limit == 0)
    return std::unexpected(io_error(StoreErrorKind::InvalidInput, "a quota needs a bounded key and a positive limit"));
  // With limit 2 the first take inserts used=1, the second raises it to 2, and the third finds 2<2
  // false and leaves the row alone.
  auto st = QIV_TRY(tx.connection().prepare(
      "INSERT INTO quota_windows(quota_key,window_start,used) VALUES(?1,?2,1)\n"
      "             ON CONFLICT(quota_key,window_start) DO UPDATE SET used=used+1 WHERE used<?3"));
  st.bind(1, key).bind_unsigned(2, window_start).bind_int(3, limit);
  QIV_TRY(st.run());
  // A refused update changes no row, so the count is 0. Read it before any other write on this
  // connection replaces it.
  return tx.connection().changes() == 1;
}

std::expected<std::optional<std::uint32_t>, StoreError> store_tx_quota_used(StoreTxn& tx, std::string_view key,
                                                                           std::uint64_t window_start) {
  auto st = QIV_TRY(tx.connection().prepare("SELECT used FROM quota_windows WHERE quota_key=?1 AND window_start=?2"));
  st.bind(1, key).bind_unsigned(2, window_start);
  if (!QIV_TRY(st.step())) return std::nullopt;
  const auto used = st.int64(0);
  st.reset();
  // Clamping before the cast keeps a large count from wrapping: 4294967301 gives 4294967295, not
  // 5.
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(used, 0, UINT32_MAX));
}

std::expected<std::vector<Json>, StoreError> store_tx_records_in_states(StoreTxn& tx, const StateIndex& index,
                                                                       std::string_view text,
                                                                       std::span<const std::string_view> values,
                                                                       std::uint32_t limit) {
  // Each state may supply this many rows, since one state alone could fill the whole answer.
  const auto most = std::clamp<std::uint64_t>(limit, 1, kRecordWindowCap);
  // One lookup of the index for each state, merged by id.
  std::vector<std::pair<std::string, Json>> rows;
  auto st = QIV_TRY(tx.connection().prepare(state_records_sql(index)));
  for (const auto value : values) {
    st.bind(1, tx.scope()).bind(2, text).bind(3, value).bind_int(4, static_cast<std::int64_t>(most));
    while (QIV_TRY(st.step())) {
      auto json = decode_json_text(st.text(1));
      if (!json) {
        st.reset();
        return std::unexpected(std::move(json).error());
      }
      rows.emplace_back(std::string(st.text(0)), std::move(*json));
    }
  }
  // Ids compare as text, so "r10" comes before "r2".
  std::ranges::sort(rows, {}, &std::pair<std::string, Json>::first);
  std::vector<Json> out;
  for (auto& [id, json] : rows) {
    if (out.size() == most) break;
    out.push_back(std::move(json));
  }
  return out;
}

}  // namespace qiv::store
