// The host's one Notifier: it tells paired devices of chats that wait for
// the person and of turns that ended, by Web Push to browsers and through
// the native-push relay to phone apps, even with no page open.
//
//   auto notifier = native_push_relay_config(host);   // once, at opening
//   notifier->kick(host);                             // whenever attention may have changed
//
// A kick starts the delivery task unless one runs. The task waits
// (push_wait: a minute unless QIV_PUSH_WAIT_MS says otherwise; a kick never
// shortens it), takes the host's attention snapshot, runs one pass (the
// relay half, then Web Push) and goes on while something was held back or
// kicks arrived meanwhile. It is a tracked thread of the host, stopped and
// joined when the host closes (before the store goes), and it holds the host
// only weakly: once the host is gone its snapshots are empty.
//
// Presence: while a device's entry lies ahead of now it shows the page (or
// the app is in front) and hears nothing; the page sets now + 45 s.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "qiv/connect/secrets/backend.hpp"
#include "qiv/core/clock.hpp"
#include "qiv/model/http/http_client.hpp"
#include "qiv/store/store.hpp"
#include "qiv/ui/access/access_file.hpp"
#include "qiv/ui/notify/attention_items.hpp"
#include "qiv/ui/notify/native_push_relay.hpp"
#include "qiv/ui/notify/push_records.hpp"
#include "qiv/ui/notify/web_push.hpp"

namespace qiv::ui {

class Host;

// The log target of every push line.
inline constexpr std::string_view kNotifyLogTarget = "qiv_ui::notify";
// The page's presence report holds Web Push back this long.
inline constexpr std::uint64_t kPresenceHoldMs = 45'000;

using AttentionSource = std::function<std::vector<AttentionItem>()>;

class Notifier : public std::enable_shared_from_this<Notifier> {
 public:
  struct Parts {
    std::shared_ptr<store::Store> store;
    std::optional<NativePushRelay> relay;  // none: no relay configured
    connect::SharedSecrets secrets;        // none: started without a credential store
    std::shared_ptr<const Clock> clock;    // none: the system clock
  };
  explicit Notifier(Parts parts);

  // Sets pending; starts the delivery task on the host's tracked threads
  // when a device or (with a relay) a registration is stored and no task
  // runs. A failed listing counts as none.
  void kick(Host& host);

  // One pass over the items; true when more remains.
  bool deliver(const std::vector<AttentionItem>& items, std::stop_token stop);

  // The page shows (visible) or no longer shows for the device of this
  // endpoint.
  void push_here(std::string_view endpoint, bool visible);
  // A phone app in front until `until_ms`.
  void native_presence(std::string_view registration_id, std::uint64_t until_ms);
  void forget_native_presence(std::string_view registration_id);

  // Filled once the served program uses its access file: from then on Web
  // Push serves only devices added by a live access entry, and the relay
  // half runs.
  void set_access(std::shared_ptr<const AccessFile> access);

  // Test seams: a key and clients in place of the ones made on first use
  // (a loopback CA and host mapping), another sender in place of the
  // network, a wait in place of the clock's, and a call at each pass.
  void set_push_key(std::optional<P256Key> key);
  // The application-server key's public point, unpadded base64url; none
  // when the runtime has no key.
  std::optional<std::string> push_public_key();
  void set_push_client(tools::web::PublicHttpsClient client);
  void set_relay_client(tools::web::PublicHttpsClient client);
  void set_sender(std::function<WebOutcome(const Device&, const PushMessage&)> sender);
  void set_wait(std::function<bool(std::chrono::milliseconds, std::stop_token)> wait);
  void set_pass_hook(std::function<void()> hook);

  bool running() const { return running_.load(); }

  // What the relay half reads.
  store::Store& store() const { return *store_; }
  const std::optional<NativePushRelay>& relay() const { return relay_; }
  connect::SecretBackend* secrets() const { return secrets_.get(); }
  const Clock& clock() const { return *clock_; }
  std::shared_ptr<const AccessFile> access() const;
  tools::web::PublicHttpsClient relay_client() const;
  bool natively_held(std::string_view registration_id, std::uint64_t now_ms) const;
  std::mutex& registration_lock() { return registration_lock_; }

 private:
  void task(AttentionSource source, std::stop_token stop);
  const std::optional<P256Key>& key_slot();
  bool wait(std::stop_token stop);
  WebOutcome web_push_deliver(const Device& device, const PushMessage& message, std::stop_token stop);
  bool anything_stored();

  std::atomic<bool> running_{false};
  std::atomic<bool> pending_{false};
  std::shared_ptr<store::Store> store_;
  std::optional<NativePushRelay> relay_;
  connect::SharedSecrets secrets_;
  std::shared_ptr<const Clock> clock_;

  mutable std::mutex slots_;  // guards the slots below, held only to read or fill one
  std::map<std::string, std::uint64_t, std::less<>> presence_;
  std::map<std::string, std::uint64_t, std::less<>> native_presence_;
  std::shared_ptr<const AccessFile> access_;
  std::mutex key_lock_;  // the key slot's one-time guard: held while it is filled from the file
  bool key_filled_ = false;
  std::optional<P256Key> key_;
  std::optional<tools::web::PublicHttpsClient> push_client_;
  std::optional<tools::web::PublicHttpsClient> relay_client_;
  std::function<WebOutcome(const Device&, const PushMessage&)> sender_;
  std::function<bool(std::chrono::milliseconds, std::stop_token)> wait_;
  std::function<void()> pass_hook_;

  std::mutex registration_lock_;
};

// The host's Notifier, with the relay setting read at its opening and the
// credential store of the desktop's secrets.
std::shared_ptr<Notifier> native_push_relay_config(Host& host, connect::SharedSecrets secrets);

}  // namespace qiv::ui
