/*
 * Works out which attention items may go out by Web Push to which device, and keeps the stored
 * markers of the pairs already dealt with. A pass reads the recent markers, gives that set to the
 * choice of pairs, and marks a pair once its sending is settled. Reading, choosing and marking
 * meet in the notified key, so a change to its format makes stored markers stop matching. The
 * current time is a parameter throughout, and only the wait comes from the environment.
 */
#include "qiv/ui/notify/notice_bookkeeping.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "qiv/store/records.hpp"

namespace qiv::ui {

std::vector<Notice> notices_from_attention(const std::vector<AttentionItem>& items) {
  std::vector<Notice> notices;
  notices.reserve(items.size());
  for (const AttentionItem& item : items) {
    Notice notice{.id = item.id, .chat = std::nullopt, .at_ms = item.asked_ms, .kind = "completed"};
    // The 5 is the length of "chat:", so "chat:s1" gives "s1". A bare "chat:" gives an empty chat,
    // which is not the same as none.
    if (item.route.starts_with("chat:")) notice.chat = item.route.substr(5);
    if (item.answerable || item.id.starts_with("failed/")) notice.kind = "needs_attention";
    notices.push_back(std::move(notice));
  }
  return notices;
}

std::string notified_key(std::string_view item_id, std::string_view endpoint) {
  return std::string(item_id) + "@" + push_device_id(endpoint);
}

std::set<std::string> attention_notified_recent(store::Store& store, std::uint64_t now_ms) {
  std::set<std::string> keys;
  auto listed = store::store_record_list(store, kNotifiedKind);
  if (!listed) return keys;
  for (const Json& value : *listed) {
    if (!value.is_object()) continue;
    const auto id = value.find("id");
    if (id == value.end() || !id->is_string()) continue;
    // A marker without a usable at_ms counts as written at time 0, which makes it older than the
    // keep time under any present-day clock, so it is deleted below.
    std::uint64_t age = now_ms;
    const auto at = value.find("at_ms");
    // A value built in the program holds 5 as a signed integer, one parsed
    // from the store as an unsigned one: either counts from 0 up.
    if (at != value.end() && (at->is_number_unsigned() || (at->is_number_integer() && *at >= 0))) {
      const auto at_ms = at->get<std::uint64_t>();
      // A time ahead of the clock counts as age 0; the unsigned subtraction would wrap to a huge
      // age and prune a fresh marker.
      age = at_ms > now_ms ? 0 : now_ms - at_ms;
    }
    const std::string key = id->get<std::string>();
    if (age > kNotifiedKeepMs) {
      // Deletion goes by the id inside the value, which works because attention_notified_mark
      // stores each marker under that same key.
      static_cast<void>(store::store_record_delete(store, kNotifiedKind, key));
      continue;
    }
    keys.insert(key);
  }
  return keys;
}

std::expected<void, store::StoreError> attention_notified_mark(store::Store& store, std::string_view key,
                                                               std::uint64_t now_ms) {
  return store::store_record_put(store, kNotifiedKind, key, "", Json{{"id", key}, {"at_ms", now_ms}});
}

std::chrono::milliseconds push_wait_of(const std::optional<std::string>& value) {
  if (!value) return kDefaultPushWait;
  std::string_view text = *value;
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return kDefaultPushWait;
  std::uint64_t ms = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return kDefaultPushWait;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since the product could wrap. With ms at 1844674407370955161 a
    // digit 5 still fits exactly, while a 6 lowers the bound to 1844674407370955160 and yields the
    // default.
    if (ms > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return kDefaultPushWait;
    ms = ms * 10 + digit;
  }
  // A wait beyond what a duration holds is as good as forever; it is capped
  // where it is held, not wrapped.
  constexpr auto longest = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(ms, longest)));
}

std::chrono::milliseconds push_wait() {
  // getenv needs a terminated string, which a string_view does not promise.
  const char* value = std::getenv(std::string(kPushWaitVariable).c_str());
  return push_wait_of(value ? std::optional<std::string>(value) : std::nullopt);
}

WebChoice web_notice_choice(const std::vector<Device>& devices, const std::vector<AttentionItem>& items,
                            const std::set<std::string>& notified,
                            const std::map<std::string, std::uint64_t>& presence, std::uint64_t now_ms,
                            std::uint64_t wait_ms) {
  WebChoice choice;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const AttentionItem& item = items[i];
    const std::uint64_t age = item.asked_ms > now_ms ? 0 : now_ms - item.asked_ms;
    if (age > kWebNoticeWindowMs) continue;
    // The window test comes first, so an expired item never sets more and cannot keep the task
    // going. An age equal to the wait is due.
    if (age < wait_ms) {
      choice.more = true;
      continue;
    }
    for (std::size_t d = 0; d < devices.size(); ++d) {
      const Device& device = devices[d];
      if (device.added_ms > item.asked_ms) continue;
      if (notified.contains(notified_key(item.id, device.endpoint))) continue;
      // Checked after the markers, so a device already notified does not set more merely because
      // its page is open. An entry equal to now has lapsed.
      if (const auto seen = presence.find(push_device_id(device.endpoint));
          seen != presence.end() && seen->second > now_ms) {
        choice.more = true;
        continue;
      }
      choice.pairs.emplace_back(d, i);
    }
  }
  return choice;
}

}  // namespace qiv::ui
