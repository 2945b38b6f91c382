// The host: the one object every page talks to, through one call(method,
// params) and one numbered event stream (the hub).
//
//   auto opened = Host::open(std::move(options), stop);   // or the engine's error, unchanged
//   auto& [host, page] = *opened;
//   auto answer = host->call("hello", params, CallStamp{}, stop);
//   ...
//   host->close();   // before the last reference goes: stops and joins its tasks
//
// Opening, in this order: the engine builds the first chat's session (its
// failure ends the opening with nothing else done: no log file, no sweep, no
// task); the log file; the page settings; the key hints; the uploads sweep;
// the runtime identity (read or made once, kept for the host's life); the
// first chat's handle, the event hub and the host's tables; a notice of each
// stored record the engine's opening left unread; the refresh of the current
// chat's record; then the start hooks, once each, in list order.
//
// The background work of other parts starts from the options: what each
// chat needs once it is open through `chat_opened` (the first chat's before
// the hooks; in the program, the forwarder of the chat's approvals), the
// rest (orchestrator and link watchers, notices, held chats, computers)
// through start hooks, each given the new host, starting its threads with
// Host::spawn_task. A task keeps a weak reference to the host, except an
// approval forwarder, which keeps a strong one until its chat's route is
// gone, and a task a call starts from its context
// (HostTasks::spawn_holding_owner), which holds the host for its run;
// close() closes the hub's feed, stops and joins every task and drops the
// chat tables, so that reference goes too. When the last reference goes on
// one of the host's own tasks (a watcher that had locked its weak
// reference, a context's task ending), the tasks are stopped there and
// joined on another thread, which the program waits for at its end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/core/threads.hpp"
#include "qiv/store/store.hpp"
#include "qiv/ui/host/call_result.hpp"
#include "qiv/ui/host/call_routes.hpp"
#include "qiv/ui/host/chat_handle.hpp"
#include "qiv/ui/host/engine.hpp"
#include "qiv/ui/host/event_hub.hpp"
#include "qiv/ui/host/host_notices.hpp"
#include "qiv/ui/host/host_parts.hpp"
#include "qiv/ui/host/page_settings.hpp"
#include "qiv/ui/host/places.hpp"
#include "qiv/ui/host/views.hpp"
#include "qiv/ui/host/project_forwarder.hpp"

namespace qiv::ui {

class Host;
class Notifier;  // qiv/ui/notify/notifier.hpp

// The host's push notices to paired devices (none: nothing is sent). `make`
// builds the host's one Notifier at opening; `kick` tells it that what
// waits for the person may have changed.
struct NativePushRelay;  // qiv/ui/notify/native_push_relay.hpp
struct PushHooks {
  // The native-push relay setting, read at each opening before `make`; none
  // reads no setting and the host has no relay.
  std::function<std::shared_ptr<const NativePushRelay>()> relay;
  std::function<std::shared_ptr<Notifier>(Host&)> make;
  PushKick kick;
};
struct ResourceServices;
class DictationTable;  // qiv/ui/dictation/dictation.hpp
struct WebhookState;
struct ChatTurnServices;
struct CurrentChatView;
struct GroupState;
class CopyLocks;
class Computers;  // qiv/ui/places/computers/computers.hpp

// Starts a background task of another part, given the new host.
using StartHook = std::move_only_function<void(const std::shared_ptr<Host>&)>;

// Run for each chat the host opens, once its handle exists.
using ChatOpened = std::function<void(const std::shared_ptr<Host>&, std::weak_ptr<ChatHandle>)>;

// Answers the host's calls: handed in at opening (the program's is the one
// method table of qiv/ui/dispatch), it gets each call once the carrier's
// stamp is written.
class CallDispatcher {
 public:
  virtual ~CallDispatcher() = default;
  [[nodiscard]] virtual CallResult call(Host& host, std::string_view method, const Json& params,
                                        std::stop_token stop) const = 0;
};

// What a carrier says about the caller. Host::call removes every top-level
// key of `params` that begins with "_" and then writes these, so a page can
// never speak for another client.
struct CallStamp {
  std::optional<std::string> dictation_owner;  // `_dictation_owner`, on `dictation_` methods
  std::optional<std::string> by;               // `_by`, on `push_add`
  std::optional<std::string> origin;           // `_origin`, on `push_add` and `chat_new`: the calling runtime
  std::optional<std::string> client_owner;     // `_client_owner`, set by a caller acting for a client
  // `_person` true, on `resource`, `chat_resource`, `plugin_add`, `plugin_restart`,
  // `command`, `approve`, `chat_approve`, `attention_answer` and `marketplace_add`:
  // the person's own page or window calls (or the paired phone answering for
  // the person), which alone makes a chat turn the person's, approves an action,
  // answers an approval of a chat started here or a question waiting on a linked
  // computer, opens a file in its app, adds or restarts a plugin (by its call or
  // by /plugin) or adds a marketplace source.
  bool person = false;
  // `_computer` true, on `approve`: the link of another computer, paired
  // here as one, whose program forwards only what its person answered
  // there; it answers the questions of this computer's work as the person
  // does, and nothing else the person alone does.
  bool computer = false;
};

// Takes every top-level key beginning with "_" out of an object `params` and
// writes the carrier's stamp: `_dictation_owner` on methods beginning with
// `dictation_`, `_by` and `_origin` on `push_add`, `_origin` on `chat_new`
// and the `project_resource` methods, `_person` on the nine methods the
// stamp's `person` names, `_computer` on `approve`, `_client_owner` on any.
// Other params are left as they are.
void stamp_params(std::string_view method, Json& params, const CallStamp& stamp);

// How the host stops the work running in it, given by the parts that run
// work; each is optional.
struct WorkStop {
  std::function<void()> cancel;          // asks running work to stop at its next safe point
  std::function<bool()> running;         // whether any work still runs
  std::function<void()> stop_processes;  // stops the project processes the runtime started
};

enum class StopOutcome {
  in_time,         // no work was running by the end of the grace period
  grace_ran_out,   // some work still ran when the grace period ended
  dropped,         // the caller gave up waiting (a second interrupt)
};

struct HostOptions {
  std::shared_ptr<InteractionEngine> engine;  // the runtime parts and session settings
  UiInfo page_config;
  std::vector<std::string> page_entries;
  std::optional<std::string> page_version_tag;
  std::map<std::string, std::string> extension_files;
  std::set<std::string> first_names;
  std::set<std::string> second_names;
  std::set<std::string> frame_names;
  ChatOpened chat_opened;  // none: nothing is started for a chat
  std::vector<StartHook> start_hooks;
  // The first chat's snapshot is made on a task of the host's while the
  // opening goes on (readers wait for it, HostChats::view), rather than
  // before the opening returns: a server answers sooner. Its closing waits
  // for the task, so the host is closed before the program ends.
  bool first_view_on_task = false;
  // What answers the calls (none: every name is an unknown method).
  std::shared_ptr<const CallDispatcher> dispatcher;
  CallRoutes routes;
  WorkStop work_stop;
  // The resource executor's registry, route table and seams (none: an empty
  // set, made on their first use).
  std::shared_ptr<ResourceServices> resources;
  // The webhook listeners, credentials and intake state (none: made on first
  // use, keeping credentials in the sealed secret file of the store's root).
  std::shared_ptr<WebhookState> webhooks;
  // The places held chats and project Terminals reach (no links: the
  // engine's links registry, when the engine has one).
  Places places;
  // The speech service and the dictation uploads; required (a table without
  // a speech service refuses dictation).
  std::shared_ptr<DictationTable> dictation;
  // What chat turns need beyond the host (none: the defaults of chat_turn.hpp).
  std::shared_ptr<const ChatTurnServices> turn_services;
  // Told the current project's record each time it changes: another project
  // after a switch, or the same one renamed or given another folder (none:
  // nobody is told).
  std::function<void(const Project&)> project_changed;
  // This runtime's pending attention items as JSON `Item`s (none: no items
  // are known); a chat taken up marks its own as seen.
  PendingAttention pending_attention;
  // The window's visit of a linked runtime's page at one of its waiting
  // items (none: nothing is opened, as in the server).
  VisitRuntime visit_runtime;
  PushHooks push;
  // Builds the host's computers list once the host exists, before the start
  // hooks: adds the computers the shell names and links the saved ones
  // (none: this app adds no computers, and its computer rows say so).
  std::function<std::shared_ptr<Computers>(const std::shared_ptr<Host>&)> computers;
};

class Host : public std::enable_shared_from_this<Host> {
 public:
  struct Opened {
    std::shared_ptr<Host> host;
    std::shared_ptr<PageSettings> page;
  };

  // The engine's failure to open its first chat, as a refusal of its text.
  [[nodiscard]] static std::expected<Opened, UiError> open(HostOptions options, std::stop_token stop);

  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host();

  // The page's one entry: stamps the params and hands the call to the
  // dispatcher; answers a JSON value or an error sentence.
  [[nodiscard]] CallResult call(std::string_view method, Json params, const CallStamp& stamp, std::stop_token stop);

  // Closes the hub's feed, stops and joins every task (called from a task, it does not wait for them), and drops the chat
  // tables. Idempotent.
  void close();

  // The end of a served or windowed runtime: asks running work to stop
  // (the work's own cancel, then every running chat turn's scope),
  // waits up to `grace` (polling every 20 ms) until none runs, then stops
  // the project processes. A stop requested on `stop` drops the wait at
  // once, leaving the processes as they are. Does not close the host.
  StopOutcome stop(std::chrono::milliseconds grace, std::stop_token stop);

  // Starts a tracked task; false after close.
  bool spawn_task(std::string name, ThreadBody body) { return tasks_.spawn(std::move(name), std::move(body)); }

  // The parts a call reaches (qiv/ui/host/call_context.hpp): the chats open
  // here, the chats other runtimes hold, the pending approvals, the task set,
  // the callbacks other parts gave at opening.
  HostChats& chats() { return chats_; }
  HostHeldChats& held_chats() { return held_; }
  HostApprovals& approvals() { return approvals_; }
  HostTasks& tasks() { return tasks_; }
  HostCallbacks& callbacks() { return callbacks_; }
  // What the host tells the person of itself; filled at opening with the
  // stored records the engine's opening left unread.
  HostNotices& notices() { return notices_; }

  store::Store& store() const { return *store_; }
  const std::shared_ptr<store::Store>& store_handle() const { return store_; }
  HostEventHub& event_hub() const { return *hub_; }
  const std::shared_ptr<HostEventHub>& event_hub_handle() const { return hub_; }
  InteractionEngine& engine() const { return *engine_; }
  const std::shared_ptr<InteractionEngine>& engine_handle() const { return engine_; }
  const std::string& runtime_id() const { return runtime_id_; }
  const UiInfo& page_config() const { return page_config_; }
  // The chat commands' descriptions as kept at opening; none when they could
  // not be written.
  const std::optional<Json>& engine_record() const { return engine_record_; }
  const std::shared_ptr<ComputerUse>& computer_use() const { return computer_use_; }
  // The native-push relay setting read at opening, for the push service;
  // none for the host's whole life when it was absent or refused.
  const std::shared_ptr<const NativePushRelay>& native_push_relay() const { return native_push_relay_; }
  // The host's Notifier; none without push hooks. Reached only through
  // push_kick by the delivery task.
  const std::shared_ptr<Notifier>& notifier() const { return notifier_; }
  // The other computers this runtime reaches; none when this app adds no
  // computers.
  const std::shared_ptr<Computers>& computers() const { return computers_; }
  // Tells the Notifier that the attention state may have changed: at
  // opening, after a turn, from the watchers. No result, no failure.
  void push_kick();

  // Chats.
  // Opens another chat (the caller decides where to keep it) and runs
  // `chat_opened` for it; the engine's error when its session cannot be
  // built.
  [[nodiscard]] std::expected<std::shared_ptr<ChatHandle>, UiError> open_chat(const ChatOpening& opening);
  std::shared_ptr<ChatHandle> current_chat() const { return chats_.current(); }
  bool is_current_chat(const ChatHandle& chat) const;
  // Removes the chat from the open chats, then from the kept chats.
  void forget_background_chat(const ChatHandle& chat) { chats_.forget(chat); }

  void publish_working();
  void publish_event(Json event) { hub_->publish(std::move(event)); }

  // Refreshes the current chat's snapshot (qiv/ui/host/current_view.hpp)
  // from `session`, the state of `chat` that the caller holds locked: the
  // chat's own view, then the orchestrator watch (the project forwarder
  // follows the session's orchestrator), then the snapshot, built whole
  // before it replaces the old one. The context view and the research
  // summary are left empty when they cannot be built. A project that differs
  // from the snapshot's goes to the project-change callback.
  void refresh_chat_view(ChatHandle& chat, ChatSession& session);
  // The snapshot (waiting for the opening's first, HostChats::view); null
  // when none was made.
  std::shared_ptr<const CurrentChatView> current_view() const { return chats_.view(); }
  // Test hook: runs with the new snapshot built, before it replaces the old.
  void set_view_swap_hook(std::function<void()> hook) { view_swap_hook_ = std::move(hook); }
  // The project whose events the project forwarder publishes, if any.
  std::optional<std::string> forwarded_project() const { return forwarder_.project(); }

  // Numbers of the requests the chats' event pumps forward, from 1.
  std::uint64_t next_request_number() { return request_counter_.fetch_add(1); }

  // Pending approvals, under a number from next_request_number().
  std::uint64_t add_approval(PendingApproval approval);

  // The three locks of chat changes: one send at a time, chat switches,
  // chat creation.
  CancellableMutex& send_lock() { return send_lock_; }
  CancellableMutex& switch_lock() { return switch_lock_; }
  CancellableMutex& create_lock() { return create_lock_; }
  // A paired device's changes, all devices one at a time, held across each
  // whole change; the chat locks are taken inside it, never around it.
  CancellableMutex& client_mutation_lock() { return client_mutation_lock_; }

  const CallRoutes& routes() const { return callbacks_.routes(); }

  // Where the host keeps the resource services of its calls without knowing
  // them (qiv/ui/resources/services.hpp's resource_services fills and reads
  // it): the options' set, else empty until their first use.
  Guarded<std::shared_ptr<ResourceServices>>& resource_slot() { return resources_; }
  // The same for the webhook state (qiv/ui/webhooks/webhook_state.hpp's
  // webhook_state fills and reads it).
  Guarded<std::shared_ptr<WebhookState>>& webhook_slot() { return webhooks_; }
  // The same for the agent groups' tables (qiv/ui/groups/group_state.hpp's
  // group_state fills and reads it).
  Guarded<std::shared_ptr<GroupState>>& group_slot() { return groups_; }
  // The same for the project copies' lock registry (qiv/ui/places/copy/copy_wire.hpp's
  // copy_locks fills and reads it).
  Guarded<std::shared_ptr<CopyLocks>>& copy_lock_slot() { return copy_locks_; }
  // How the held chats and the project Terminals reach other runtimes.
  Places& places() { return places_; }
  DictationTable& dictation() const { return *dictation_; }
  const std::shared_ptr<const ChatTurnServices>& turn_services() const { return turn_services_; }

  // The chat lookup's own state (HostChats::StoredOpenings).
  HostChats::StoredOpenings& stored_chat_openings() { return chats_.stored_openings(); }

 private:
  struct Passkey {};

 public:
  Host(Passkey, HostOptions& options, std::shared_ptr<store::Store> store, std::shared_ptr<ChatHandle> first,
       std::string runtime_id, std::optional<Json> engine_record, std::shared_ptr<ComputerUse> computer_use);

 private:
  void chat_was_opened(const std::shared_ptr<ChatHandle>& chat);
  // refresh_chat_view's snapshot, built but not put in place.
  std::shared_ptr<CurrentChatView> chat_view_of(ChatHandle& chat, ChatSession& session);
  void cancel_running_turns();

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<InteractionEngine> engine_;
  std::shared_ptr<HostEventHub> hub_;
  const std::string runtime_id_;
  const UiInfo page_config_;
  const std::optional<Json> engine_record_;
  const std::shared_ptr<ComputerUse> computer_use_;
  std::shared_ptr<const NativePushRelay> native_push_relay_;  // set in open(), before the host is shared
  std::shared_ptr<Notifier> notifier_;                // set in open(), after the relay
  std::shared_ptr<Computers> computers_;             // set in open(), before the start hooks
  const std::shared_ptr<const CallDispatcher> dispatcher_;
  Guarded<std::shared_ptr<ResourceServices>> resources_{"resource services"};
  Guarded<std::shared_ptr<WebhookState>> webhooks_{"webhook state"};
  Guarded<std::shared_ptr<GroupState>> groups_{"group state"};
  Guarded<std::shared_ptr<CopyLocks>> copy_locks_{"copy lock registry"};
  Places places_;
  const std::shared_ptr<DictationTable> dictation_;
  const std::shared_ptr<const ChatTurnServices> turn_services_;

  HostChats chats_;
  std::function<void()> view_swap_hook_;
  HostHeldChats held_;
  HostApprovals approvals_;
  ChatOpened chat_opened_;
  WorkStop work_stop_;
  std::function<void(const Project&)> project_changed_;
  HostCallbacks callbacks_;
  HostNotices notices_;
  std::atomic<std::uint64_t> request_counter_{1};

  CancellableMutex send_lock_;
  CancellableMutex switch_lock_;
  CancellableMutex create_lock_;
  CancellableMutex client_mutation_lock_;

  ProjectForwarder forwarder_;
  HostTasks tasks_;

};

// The nine key hints the opening gives the first chat's session.
std::vector<KeyHint> host_key_hints();

}  // namespace qiv::ui
