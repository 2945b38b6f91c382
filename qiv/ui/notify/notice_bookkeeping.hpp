// What a delivery pass may announce, and what Web Push already announced.
//
// A Notice is one thing that may be announced (an attention item, or a
// stored Completion): an id, an optional chat, a time and a kind. Web Push
// remembers for 14 days which item it dealt with for which device, in
// `attention_notified` markers {id, at_ms} whose id is the notified key
// "{item id}@{device id}"; the native pass keeps no markers (its Delivery
// ids carry the same knowledge).
//
//   auto notified = attention_notified_recent(store, now_ms);   // prunes old markers
//   auto choice = web_notice_choice(devices, items, notified, presence, now_ms, wait_ms);
//   static_cast<void>(attention_notified_mark(store, notified_key(item.id, device.endpoint), now_ms));
//
// Nothing here fails a pass: a failed listing is an empty set, a failed
// deletion leaves the marker for the next pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/store/error.hpp"
#include "qiv/store/store.hpp"
#include "qiv/ui/notify/attention_items.hpp"
#include "qiv/ui/notify/push_records.hpp"

namespace qiv::ui {

// Web Push forgets a marker after 14 days.
inline constexpr std::uint64_t kNotifiedKeepMs = 1'209'600'000;
// Web Push considers items up to a day old.
inline constexpr std::uint64_t kWebNoticeWindowMs = 86'400'000;
// Without QIV_PUSH_WAIT_MS a pass waits a minute.
inline constexpr std::chrono::milliseconds kDefaultPushWait{60'000};
inline constexpr std::string_view kPushWaitVariable = "QIV_PUSH_WAIT_MS";

struct Notice {
  std::string id;
  std::optional<std::string> chat;
  std::uint64_t at_ms = 0;
  std::string kind;  // "needs_attention" or "completed"
  friend bool operator==(const Notice&, const Notice&) = default;
};

// One notice per item, in order. The chat is what follows "chat:" in the
// target (possibly empty); the kind is "needs_attention" for an item the
// person answers or one whose id begins "failed/", else "completed".
std::vector<Notice> notices_from_attention(const std::vector<AttentionItem>& items);

// "{item id}@{push_device_id(endpoint)}".
std::string notified_key(std::string_view item_id, std::string_view endpoint);

// The keys of the markers at most 14 days old; older markers, and those
// without a readable `at_ms`, are deleted on the way. A marker whose id is
// not text is neither kept nor deleted.
std::set<std::string> attention_notified_recent(store::Store& store, std::uint64_t now_ms);

// Writes the marker {id: key, at_ms: now}, replacing an earlier one.
[[nodiscard]] std::expected<void, store::StoreError> attention_notified_mark(store::Store& store,
                                                                             std::string_view key,
                                                                             std::uint64_t now_ms);

// The wait before a pass: QIV_PUSH_WAIT_MS as decimal milliseconds with an
// optional leading "+", else a minute. `value` is the variable's value,
// none when unset.
std::chrono::milliseconds push_wait_of(const std::optional<std::string>& value);
// The same from the process's environment.
std::chrono::milliseconds push_wait();

struct WebChoice {
  std::vector<std::pair<std::size_t, std::size_t>> pairs;  // (device index, item index), items first
  bool more = false;                                       // something was held back
};

// The (device, item) pairs to send by Web Push. Items older than a day are
// left out; younger than the wait, left out and `more`. For each item the
// devices in order, leaving out one added after the item arose, one whose
// key is notified, and one whose presence runs past now (with `more`).
WebChoice web_notice_choice(const std::vector<Device>& devices, const std::vector<AttentionItem>& items,
                            const std::set<std::string>& notified,
                            const std::map<std::string, std::uint64_t>& presence, std::uint64_t now_ms,
                            std::uint64_t wait_ms);

}  // namespace qiv::ui
