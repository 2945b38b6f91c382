// The links registry: one record per other computer whose runtime this one
// is linked to, kept under the computer's name.
//
// Each RuntimeLink carries the other runtime's address and access token, a
// runtime client for it, the attention items last read from it, the runtime
// id it announced, whether it offers project terminals, and a one-byte
// status. A watcher task per link keeps those current; the registry starts a
// watcher when it creates a link and stops it when the link is dropped. Both
// the watcher and the runtime client are given to the registry as factories:
// without a watcher nothing reads the links and their status stays 0 (not
// yet known); without a client factory a link has no client.
//
//   auto links = std::make_shared<Links>(start_watcher, make_client);
//   auto notices = links->subscribe();                  // change notices
//   links->set({{"Studio", "https://studio.lan:7000", token}});
//   links->status("Studio");                            // 0 until its watcher reads it
//   links->waiting_items();                             // every link's items, by name
//
// Locks: the registry lock guards the map and is held for a whole set, add
// or remove (watchers are asked to stop under it and joined after it is
// released); then, within one link, status, items, project_terminal. Code
// holding a link's lock never takes the registry lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/broadcast.hpp"
#include "qiv/core/json.hpp"
#include "qiv/core/threads.hpp"
#include "qiv/interact/interaction/attention.hpp"
#include "qiv/interact/interaction/link_wording.hpp"
#include "qiv/interact/limits.hpp"
#include "qiv/runtime/engine/approvals.hpp"

namespace qiv::interact {

// What defines a link: the registry key, the other runtime's address as
// configured, and its access token.
struct LinkEntry {
  std::string name;
  std::string url;
  std::string token;
  friend bool operator==(const LinkEntry&, const LinkEntry&) = default;
};

using LinkStatus = std::uint8_t;
inline constexpr LinkStatus kLinkNotKnown = 0;      // its first attention read has not finished
inline constexpr LinkStatus kLinkAnswering = 1;
inline constexpr LinkStatus kLinkNotAnswering = 2;  // unreachable, timed out, bad status, stream gone
inline constexpr LinkStatus kLinkSignedOut = 3;     // it refused the access token
inline constexpr LinkStatus kLinkOlderVersion = 4;  // it does not know the method asked
inline constexpr LinkStatus kNoLink = 255;          // answered for a name without a link; never stored

// The status's name as pages read it: "starting", "ok", "down", "refused",
// "too_old"; none for kNoLink.
std::optional<std::string_view> link_status_name(LinkStatus status);

// An empty change notice: something about the links changed.
struct LinkNotice {};
using LinkNotices = Broadcast<LinkNotice>;

// The receiving end of another runtime's event stream: its data events in
// order, {"kind": "alive"} for each later keep-alive.
class RuntimeEventStream {
 public:
  virtual ~RuntimeEventStream() = default;
  // The next event; nullopt once the stream ended or stop was requested.
  virtual std::optional<Json> next(std::stop_token stop) = 0;
};

// The client of another computer's runtime.
class RuntimeClient {
 public:
  virtual ~RuntimeClient() = default;
  // One request and its answer ("attention", "hello", a forwarded method).
  [[nodiscard]] virtual std::expected<Json, RuntimeClientError> call(std::string_view method, const Json& params,
                                                                     std::stop_token stop) = 0;
  // Puts `body` as it is to `target` (a path and its query); none when the
  // other runtime knows no such route (an older version), which a client
  // without raw bodies says of every target.
  [[nodiscard]] virtual std::expected<std::optional<Json>, RuntimeClientError> put(std::string_view target,
                                                                                   std::string_view body,
                                                                                   std::stop_token stop);
  // Follows the other runtime's events, with keep-alives; stands once the
  // stream's first comment line arrived.
  [[nodiscard]] virtual std::expected<std::unique_ptr<RuntimeEventStream>, RuntimeClientError> subscribe(
      std::stop_token stop) = 0;
};

// Makes the client of an address and token; never fails.
using RuntimeClientFactory =
    std::function<std::shared_ptr<RuntimeClient>(const std::string& url, const std::string& token)>;

class RuntimeLink;

// The host methods that may be forwarded to another computer, by exact name.
// The held chats' account calls and the forgetting of a chat's resources
// cross too: the holding runtime answers them.
inline constexpr std::array<std::string_view, 39> kCrossingMethods = {
    "chat_new",          "chat_send",          "chat_cancel",         "chat_steer",      "chat_read",
    "chat_approve",      "chat_model",         "chat_context",        "chat_trace",      "chat_rename",
    "chat_execution_mode",
    "chat_resource",     "project_resource_open", "project_resource", "chat_models",     "chat_setup",
    "chat_key",          "chat_worker_offers", "chat_worker_setup",   "dictation_status", "dictation_begin",
    "dictation_chunk",   "dictation_preview",  "dictation_finish",    "dictation_cancel", "copy_state",
    "copy_put",          "copy_pack",          "copy_part",           "copy_settle",
    "chat_forget_resources",       "chat_model_accounts",       "chat_model_account_key",
    "chat_model_account_add",      "chat_model_account_usage",  "chat_model_account_rename",
    "chat_model_account_remove",   "chat_model_account_reconnect", "chat_subscription_usage"};

// How long a forwarded call may take: dictation's long steps 900 s, the
// project copy's 180 s, everything else (and the attention forwards) 8 s.
inline constexpr std::chrono::seconds kLinkCallLimit{8};
// Where a linked runtime takes a copy part's bytes raw, beside copy_put.
inline constexpr std::string_view kCopyPartPath = "/copy-part";
inline constexpr std::chrono::seconds kLinkCopyLimit{180};
inline constexpr std::chrono::seconds kLinkDictationLimit{900};
std::chrono::milliseconds forward_limit(std::string_view method);

// Starts the watcher of a new link, giving it the link and the registry's
// notice sender. The returned thread is asked to stop and joined when the
// link is dropped or the registry ends.
using LinkWatcherStart = std::function<Thread(std::shared_ptr<RuntimeLink>, std::shared_ptr<LinkNotices>)>;

class RuntimeLink {
 public:
  RuntimeLink(LinkEntry entry, std::shared_ptr<RuntimeClient> client);

  const std::string& name() const { return entry_.name; }
  const std::string& url() const { return entry_.url; }
  const std::string& token() const { return entry_.token; }
  const LinkEntry& entry() const { return entry_; }
  // None when the registry was made without a client factory.
  const std::shared_ptr<RuntimeClient>& client() const { return client_; }

  std::optional<std::string> runtime_id() const;
  void set_runtime_id(std::string id);
  std::vector<Item> items() const;
  bool has_items() const;
  // Replaces the items whole; one notice when they differ from the old ones.
  void replace_items(std::vector<Item> items, LinkNotices& notices);
  LinkStatus status() const;
  // One notice when the status changed.
  void set_status(LinkStatus status, LinkNotices& notices);
  bool project_terminal() const;
  void set_project_terminal(bool offered);

 private:
  friend class Links;

  // Takes the watcher out of the link, already asked to stop.
  std::optional<Thread> stop_watcher();

  const LinkEntry entry_;
  const std::shared_ptr<RuntimeClient> client_;
  mutable std::mutex runtime_id_mutex_;
  std::optional<std::string> runtime_id_;
  mutable std::mutex items_mutex_;
  std::vector<Item> items_;
  mutable std::mutex status_mutex_;
  LinkStatus status_ = kLinkNotKnown;
  mutable std::mutex project_terminal_mutex_;
  bool project_terminal_ = false;
  std::mutex watcher_mutex_;
  std::optional<Thread> watcher_;
};

struct LinkSummary {
  std::string name;
  bool has_items = false;
  bool project_terminal = false;
  LinkStatus status = kLinkNotKnown;
  friend bool operator==(const LinkSummary&, const LinkSummary&) = default;
};

class Links {
 public:
  explicit Links(LinkWatcherStart start_watcher = {}, RuntimeClientFactory make_client = {});
  Links(const Links&) = delete;
  Links& operator=(const Links&) = delete;
  // Stops every watcher; none outlives the registry.
  ~Links();

  // Afterwards the registry holds exactly the listed links: a link stays when
  // an entry matches it in name, url and token; a later entry of a name
  // already listed is ignored. Sends one notice, changed or not.
  void set(const std::vector<LinkEntry>& entries);
  // A new name adds a link, another url or token replaces it, the same
  // values leave it running.
  void add(LinkEntry entry);
  void remove(std::string_view name);

  // "{name} is not linked here" when there is none (exact name).
  [[nodiscard]] std::expected<std::shared_ptr<RuntimeLink>, std::string> get(std::string_view name) const;
  // kNoLink for an unknown name.
  LinkStatus status(std::string_view name) const;
  std::optional<std::string> runtime_id(std::string_view name) const;
  // Sorted by name in byte order ("Zeta" before "alpha").
  std::vector<LinkSummary> entries() const;
  // Every link's items, links in name order, each link's own order kept.
  std::vector<Item> waiting_items() const;
  // The person-facing text of a failed call over the named link.
  std::string error_text(std::string_view name, const RuntimeClientError& error) const;
  // At most one text per link whose items are missing or may be stale.
  std::vector<std::string> notes(bool include_stale) const;
  // Notices sent from now on.
  BroadcastReceiver<LinkNotice> subscribe() const;

  // The one door for a host call that crosses to another computer: refused
  // unless the method is in kCrossingMethods (before the computer is looked
  // up), bounded by its forward_limit; a success raises the link to
  // answering with one notice, a failure changes no status. A failure keeps
  // its kind beside the person's words (the message; no causes): a method
  // that does not cross and a computer not linked here are `other`.
  [[nodiscard]] std::expected<Json, RuntimeClientError> forward_call(std::string_view computer,
                                                                     std::string_view method, const Json& params,
                                                                     std::stop_token stop) const;
  // One call over a found link within `limit`, its failure worded for the
  // person under its kind: not_answering "{name} is not answering" when the
  // limit passes or the link has no client.
  [[nodiscard]] static std::expected<Json, RuntimeClientError> remote_call(RuntimeLink& link,
                                                                           std::string_view method,
                                                                           const Json& params,
                                                                           std::chrono::milliseconds limit,
                                                                           std::stop_token stop);
  // A copy part's bytes PUT raw to the computer's kCopyPartPath with the
  // query given, within the copy methods' limit, worded as remote_call's
  // failures; none when that computer knows no such route. A success raises
  // the link to answering, as forward_call's does.
  [[nodiscard]] std::expected<std::optional<Json>, RuntimeClientError> forward_copy_part(std::string_view computer,
                                                                                         std::string_view query,
                                                                                         std::string_view body,
                                                                                         std::stop_token stop) const;
  // The fixed attention forwards: 8 s, no crossing list, no status change.
  // A failure is worded as remote_call's, under its kind; a computer not
  // linked here is `other`.
  [[nodiscard]] std::expected<Json, RuntimeClientError> attention_open(std::string_view computer,
                                                                       std::string_view id,
                                                                       std::stop_token stop) const;
  [[nodiscard]] std::expected<void, RuntimeClientError> attention_clear(std::string_view computer,
                                                                        std::string_view id,
                                                                        std::stop_token stop) const;
  [[nodiscard]] std::expected<void, RuntimeClientError> approve(std::string_view computer, std::string_view id,
                                                                runtime::ApprovalDecision decision,
                                                                std::stop_token stop) const;

 private:
  using Map = std::map<std::string, std::shared_ptr<RuntimeLink>, std::less<>>;

  // Steps of set under the registry lock; the watchers it stopped are
  // handed back to be joined once the lock is released.
  std::vector<Thread> replace_locked(const std::vector<LinkEntry>& entries);
  std::vector<LinkEntry> entries_except_locked(std::string_view name) const;

  const LinkWatcherStart start_watcher_;
  const RuntimeClientFactory make_client_;
  const std::shared_ptr<LinkNotices> notices_;
  mutable std::mutex mutex_;
  Map links_;
};

// Opens links (sign-in pages and other addresses) for the person.
class LinkOpener {
 public:
  virtual ~LinkOpener() = default;
  [[nodiscard]] virtual std::expected<void, std::string> open(std::string_view link) = 0;
};

// Hands one absolute http or https address to the system's opener; anything
// else is refused without running anything.
class SystemLinkOpener final : public LinkOpener {
 public:
  [[nodiscard]] std::expected<void, std::string> open(std::string_view link) override;
};

}  // namespace qiv::interact
