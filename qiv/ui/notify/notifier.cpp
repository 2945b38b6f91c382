/*
 * Runs the delivery task and its passes, and holds the state they share with callers on other
 * threads. The task waits, fetches the items, calls deliver and goes round again while something
 * was held back or a kick came in. A pass runs the native half first, then removes devices whose
 * access entry is no longer live, chooses the Web Push pairs and sends them one by one. Presence,
 * clients and replaceable functions sit behind slots_ and are copied out before use, so no wait,
 * hook or send runs under that lock. The push key has a lock of its own.
 */
#include "qiv/ui/notify/notifier.hpp"

#include <set>

#include "qiv/core/base64.hpp"
#include "qiv/core/log.hpp"
#include "qiv/store/records.hpp"
#include "qiv/ui/notify/native_relay.hpp"
#include "qiv/ui/notify/notice_bookkeeping.hpp"

namespace qiv::ui {

Notifier::Notifier(Parts parts)
    : store_(std::move(parts.store)),
      relay_(std::move(parts.relay)),
      secrets_(std::move(parts.secrets)),
      clock_(parts.clock ? std::move(parts.clock) : system_clock()) {}

// Devices count only once parsed, whereas a single registration record of whatever content is
// enough. Without a relay, registrations do not count.
bool Notifier::anything_stored() {
  if (auto devices = store::store_record_list(*store_, kDeviceKind); devices && !devices_from_values(*devices).empty()) {
    return true;
  }
  if (!relay_) return false;
  auto registrations = store::store_record_list(*store_, kRegistrationKind);
  return registrations && !registrations->empty();
}

bool Notifier::wait(std::stop_token stop) {
  std::function<bool(std::chrono::milliseconds, std::stop_token)> wait;
  {
    std::lock_guard lock(slots_);
    // Copied so the pause runs unlocked; holding slots_ through it would block presence reports
    // and the setters for the whole wait.
    wait = wait_;
  }
  const auto pause = push_wait();
  return wait ? wait(pause, stop) : clock_->sleep_for(pause, stop);
}

void Notifier::task(AttentionSource source, std::stop_token stop) {
  for (;;) {
    // Host close ends the wait at once; a kick never shortens it.
    if (!wait(stop)) break;
    // Cleared before the items are fetched, so a kick during the pass sets it again and earns
    // another round. Clearing it after the pass could lose a change the snapshot did not yet hold.
    pending_.store(false);
    bool more = false;
    {
      // The inner block frees the snapshot before the next wait, which may last a minute or more.
      const std::vector<AttentionItem> items = source();
      more = deliver(items, stop);
    }
    if (stop.stop_requested()) break;
    if (more || pending_.load()) continue;
    running_.store(false);
    // A kick between the two lines above either saw running set (then
    // pending is set here and this task claims running again) or started a
    // task of its own (then this one ends).
    if (!pending_.load()) return;
    // The exchange returns the former value: true means another task has claimed running and will
    // do the pending work, false means this task has it again and loops.
    if (running_.exchange(true)) return;
  }
  // Both breaks arrive with running_ still set by this task; left set, it would keep later kicks
  // from starting a new one.
  running_.store(false);
}

const std::optional<P256Key>& Notifier::key_slot() {
  // Held through the load, so a second caller waits for the first result and does not load or
  // create the key a second time.
  std::lock_guard lock(key_lock_);
  if (!key_filled_) {
    // Made or read once; a failure stays until the process ends.
    auto loaded = push_key_load_or_create(store_->root());
    if (loaded) {
      key_ = std::move(*loaded);
    } else {
      log::warn(kNotifyLogTarget, "no push key: " + loaded.error());
    }
    // Set after a failure too, since an empty key_ alone could not tell a failed load from one not
    // yet tried.
    key_filled_ = true;
  }
  return key_;
}

std::optional<std::string> Notifier::push_public_key() {
  const auto& key = key_slot();
  if (!key) return std::nullopt;
  return base64url_encode(key->public_point());
}

WebOutcome Notifier::web_push_deliver(const Device& device, const PushMessage& message, std::stop_token stop) {
  std::function<WebOutcome(const Device&, const PushMessage&)> sender;
  {
    std::lock_guard lock(slots_);
    sender = sender_;
  }
  // An installed sender replaces the whole network path, so neither the key nor the client is
  // made.
  if (sender) return sender(device, message);
  const std::optional<P256Key>* key = &key_slot();
  tools::web::PublicHttpsClient client;
  {
    std::lock_guard lock(slots_);
    // The client is made on first use and kept. The copy is taken under the same lock because
    // set_push_client may replace the slot meanwhile.
    if (!push_client_) push_client_ = push_service_client();
    client = *push_client_;
  }
  const std::uint64_t now_s = clock_->unix_ms() / 1000;
  return web_push_send(WebPushSender{key, std::move(client)}, device, message, now_s, std::move(stop));
}

bool Notifier::deliver(const std::vector<AttentionItem>& items, std::stop_token stop) {
  std::function<void()> hook;
  {
    std::lock_guard lock(slots_);
    hook = pass_hook_;
  }
  if (hook) hook();
  const std::uint64_t wait_ms = static_cast<std::uint64_t>(push_wait().count());

  bool native_more = false;
  if (auto native = native_push_pass(*this, items, wait_ms, stop)) {
    native_more = *native;
  } else {
    // The error's own text may name stored values; the line does not.
    log::warn(kNotifyLogTarget, "native notification delivery storage unavailable");
  }

  // None means the live entries are unknown, through no access file or a failed read, and then no
  // device is removed. An empty set is different: it removes every device except the desktop
  // window's own.
  std::optional<std::set<std::string>> live;
  if (const auto held = access()) {
    if (auto entries = held->live_entries()) {
      live.emplace();
      for (const TokenInfo& entry : *entries) live->insert(entry.name);
    }
  }
  std::vector<Device> devices;
  if (auto listed = store::store_record_list(*store_, kDeviceKind)) devices = devices_from_values(*listed);
  if (live) {
    std::erase_if(devices, [&](const Device& device) {
      // The desktop window's own devices answer to no access entry.
      if (device.by == kLocalDeviceBy || live->contains(device.by)) return false;
      // The device leaves this pass even if the deletion fails; its record then comes up again at
      // the next one.
      static_cast<void>(store::store_record_delete(*store_, kDeviceKind, push_device_id(device.endpoint)));
      return true;
    });
  }
  std::map<std::string, std::uint64_t> presence;
  {
    std::lock_guard lock(slots_);
    // presence_ orders with std::less<> and is therefore a different map type, so its entries are
    // copied by range and not by assignment.
    presence.insert(presence_.begin(), presence_.end());
  }
  const std::uint64_t now_ms = clock_->unix_ms();
  const std::set<std::string> notified = attention_notified_recent(*store_, now_ms);
  const WebChoice choice = web_notice_choice(devices, items, notified, presence, now_ms,
                                             static_cast<std::uint64_t>(push_wait().count()));
  bool web_more = choice.more;
  // The pairs are indexes into the filtered devices, so that vector must not change between the
  // choice and the end of this loop.
  for (const auto& [d, i] : choice.pairs) {
    // Pairs not reached get no marker and so stay open to a later pass.
    if (stop.stop_requested()) break;
    const Device& device = devices[d];
    const AttentionItem& item = items[i];
    const PushMessage message{
        .id = item.id, .title = item.source, .body = item.text, .tag = item.route, .high = item.answerable};
    const WebOutcome outcome = web_push_deliver(device, message, stop);
    const std::string key = notified_key(item.id, device.endpoint);
    switch (outcome.kind) {
      case WebOutcome::Kind::delivered:
        // The clock is read again because earlier sends may have taken time. If the marker cannot
        // be written, a later pass may choose the pair again.
        static_cast<void>(attention_notified_mark(*store_, key, clock_->unix_ms()));
        break;
      case WebOutcome::Kind::gone:
        static_cast<void>(store::store_record_delete(*store_, kDeviceKind, push_device_id(device.endpoint)));
        break;
      case WebOutcome::Kind::retry:
        log::info(kNotifyLogTarget, "a notification waits to be sent again: " + outcome.text,
                  {{"device", device.name}});
        // No marker is written here, so the pair can be chosen again, and web_more makes the task
        // run the pass that does it.
        web_more = true;
        break;
      case WebOutcome::Kind::failed:
        log::info(kNotifyLogTarget, "a notification was not sent: " + outcome.text, {{"device", device.name}});
        // Marked just like a delivered one, so this item is not tried again for this device.
        static_cast<void>(attention_notified_mark(*store_, key, clock_->unix_ms()));
        break;
    }
  }
  return web_more || native_more;
}

void Notifier::push_here(std::string_view endpoint, bool visible) {
  const std::string id = push_device_id(endpoint);
  std::lock_guard lock(slots_);
  if (visible) {
    // Each report moves the end forward: one at 100'000 holds until 145'000, so a page that stays
    // open must report again before then.
    presence_[id] = clock_->unix_ms() + kPresenceHoldMs;
  } else if (const auto it = presence_.find(id); it != presence_.end()) {
    presence_.erase(it);
  }
}

void Notifier::native_presence(std::string_view registration_id, std::uint64_t until_ms) {
  std::lock_guard lock(slots_);
  native_presence_[std::string(registration_id)] = until_ms;
}

void Notifier::forget_native_presence(std::string_view registration_id) {
  std::lock_guard lock(slots_);
  if (const auto it = native_presence_.find(registration_id); it != native_presence_.end()) native_presence_.erase(it);
}

bool Notifier::natively_held(std::string_view registration_id, std::uint64_t now_ms) const {
  std::lock_guard lock(slots_);
  const auto it = native_presence_.find(registration_id);
  // An entry equal to now has lapsed, the same rule Web Push presence follows.
  return it != native_presence_.end() && it->second > now_ms;
}

void Notifier::set_access(std::shared_ptr<const AccessFile> access) {
  std::lock_guard lock(slots_);
  // The first file set stays, and later calls change nothing.
  if (!access_) access_ = std::move(access);
}

std::shared_ptr<const AccessFile> Notifier::access() const {
  std::lock_guard lock(slots_);
  return access_;
}

tools::web::PublicHttpsClient Notifier::relay_client() const {
  std::lock_guard lock(slots_);
  // The fallback client is not stored, so each call without a set client makes a new one.
  return relay_client_ ? *relay_client_ : push_service_client();
}

void Notifier::set_push_key(std::optional<P256Key> key) {
  std::lock_guard lock(key_lock_);
  key_ = std::move(key);
  // Marking the slot filled keeps key_slot from loading the file over this key. Passing none
  // therefore acts like a load that failed.
  key_filled_ = true;
}

void Notifier::set_push_client(tools::web::PublicHttpsClient client) {
  std::lock_guard lock(slots_);
  push_client_ = std::move(client);
}

void Notifier::set_relay_client(tools::web::PublicHttpsClient client) {
  std::lock_guard lock(slots_);
  relay_client_ = std::move(client);
}

void Notifier::set_sender(std::function<WebOutcome(const Device&, const PushMessage&)> sender) {
  std::lock_guard lock(slots_);
  // An empty function brings the network path back, since web_push_deliver tests it before
  // calling.
  sender_ = std::move(sender);
}

void Notifier::set_wait(std::function<bool(std::chrono::milliseconds, std::stop_token)> wait) {
  std::lock_guard lock(slots_);
  wait_ = std::move(wait);
}

void Notifier::set_pass_hook(std::function<void()> hook) {
  std::lock_guard lock(slots_);
  pass_hook_ = std::move(hook);
}

}  // namespace qiv::ui
