#include "qiv/ui/host/host.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "qiv/core/clock.hpp"
#include "qiv/core/log.hpp"
#include "qiv/core/wait.hpp"
#include "qiv/interact/interaction/command_table.hpp"
#include "qiv/interact/interaction/registry.hpp"
#include "qiv/runtime/session/session.hpp"
#include "qiv/runtime/session/summary.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/ui/host/call_context.hpp"
#include "qiv/ui/host/call_reads.hpp"
#include "qiv/ui/host/chat_call.hpp"
#include "qiv/ui/host/computer_use.hpp"
#include "qiv/ui/host/current_view.hpp"
#include "qiv/ui/host/housekeeping.hpp"
#include "qiv/ui/host/idle_context.hpp"
#include "qiv/ui/host/held_chat.hpp"
#include "qiv/ui/host/page_events.hpp"
#include "qiv/ui/host/runtime_identity.hpp"
#include "qiv/ui/host/turn_services.hpp"

namespace qiv::ui {

namespace {

// Whether the two records show the same project as the page sees it.
bool same_project(const Project& a, const Project& b) {
  return a.id == b.id && a.name == b.name && a.target == b.target && a.workspace == b.workspace &&
         a.parent == b.parent;
}

}  // namespace

const ChatTurnServices& turn_services_of(const Host& host) {
  static const ChatTurnServices defaults;
  const auto& services = host.turn_services();
  return services ? *services : defaults;
}

// The command key of this computer's keyboards is Ctrl; the page takes Ctrl
// (and Cmd on a Mac keyboard) for each of these.
std::vector<KeyHint> host_key_hints() {
  return {{"↩", "send"},
          {"⇧↩", "new line"},
          {"↩ while working", "send it into the running turn"},
          {"Ctrl+↩ while working", "queue the message for after the turn"},
          {"esc", "stop the agent"},
          {"Ctrl+K", "commands"},
          {"Ctrl+N", "new session"},
          {"Ctrl+B", "sidebar"},
          {"Ctrl+\\", "side panel"}};
}

std::expected<Host::Opened, UiError> Host::open(HostOptions options, std::stop_token stop) {
  if (!options.engine) return std::unexpected(ui_refusal("the host needs an interaction engine"));
  if (!options.dictation) return std::unexpected(ui_refusal("the host needs a dictation table"));
  std::string title = options.engine->display_name();

  // A new store's runtime identity is written with its first session.
  std::string runtime_id;
  auto session = options.engine->first_chat_session(
      [&runtime_id](store::Store& store) { runtime_id = host_runtime_self_id(store); });
  if (!session) return std::unexpected(std::move(session).error());

  std::shared_ptr<store::Store> store = (*session)->store();
  const std::filesystem::path root = store->root();
  // Only the engine's failure stops the opening; the entry has already
  // refused a log file that is a link or not a regular file. The log is
  // installed once per process, so when the entry put it in place this
  // changes nothing; without a log there is nowhere to say it failed.
  static_cast<void>(log::init(root));

  auto page = PageSettings::make(
      std::move(title), std::move(options.extension_files), options.page_config.scripts,
      std::move(options.page_entries), options.page_config.styles, options.page_config.theme,
      options.page_version_tag);
  page->first_names = std::move(options.first_names);
  page->second_names = std::move(options.second_names);
  page->frame_names = std::move(options.frame_names);

  (*session)->set_key_hints(host_key_hints());
  sweep_uploads(root);

  std::optional<Json> engine_record = rec::write_value(options.engine->commands());

  std::shared_ptr<ComputerUse> computer_use = (*session)->computer_use();
  auto first = std::make_shared<ChatHandle>(std::move(*session));
  auto host = std::make_shared<Host>(Passkey{}, options, std::move(store), first, std::move(runtime_id),
                                     std::move(engine_record), std::move(computer_use));
  host->tasks_.set_owner(host);
  const auto unreadable = host->engine_->unreadable_at_opening();
  const std::uint64_t opened_ms = turn_services_of(*host).clock->unix_ms();
  for (std::size_t i = 0; i < unreadable.size(); ++i) {
    host->notices_.add(unreadable_record_notice(unreadable[i], i, opened_ms));
  }
  start_objects_check(host);
  // Read once per opening; the opening goes on with or without a relay.
  if (options.push.relay) host->native_push_relay_ = options.push.relay();
  if (options.push.make) host->notifier_ = options.push.make(*host);

  // Nobody else holds the new chat's session lock yet; a stop leaves the
  // record to the first refresh that follows.
  if (!options.first_view_on_task) {
    if (auto lock = first->lock_session(stop)) host->refresh_chat_view(*first, lock->session());
    host->chat_was_opened(first);
  } else {
    // Its approvals are taken under the session lock before the task holds
    // it. Measuring what the chat's next turn would carry is much of a
    // start's work; the task holds the lock from here, and the host's
    // closing waits for it (close), so its use of the host ends first.
    host->chat_was_opened(first);
    if (auto lock = first->lock_session(stop)) {
      host->forwarder_.follow(lock->session().orchestrator(), host->hub_, turn_services_of(*host).labels);
      host->chats_.expect_first_view();
      Host* raw = host.get();
      auto make = [raw, first, held = std::move(*lock)](std::stop_token) mutable {
        raw->chats_.place_first_view(raw->chat_view_of(*first, held.session()));
      };
      if (!host->tasks_.spawn("qiv-first-view", std::move(make))) host->chats_.place_first_view(nullptr);
    }
  }
  if (options.computers) host->computers_ = options.computers(host);
  for (auto& hook : options.start_hooks) hook(host);
  host->push_kick();
  return Opened{std::move(host), std::move(page)};
}

Host::Host(Passkey, HostOptions& options, std::shared_ptr<store::Store> store, std::shared_ptr<ChatHandle> first,
           std::string runtime_id, std::optional<Json> engine_record, std::shared_ptr<ComputerUse> computer_use)
    : store_(std::move(store)),
      engine_(std::move(options.engine)),
      hub_(std::make_shared<HostEventHub>()),
      runtime_id_(std::move(runtime_id)),
      page_config_(std::move(options.page_config)),
      engine_record_(std::move(engine_record)),
      computer_use_(std::move(computer_use)),
      dispatcher_(std::move(options.dispatcher)),
      resources_("resource services", std::move(options.resources)),
      webhooks_("webhook state", std::move(options.webhooks)),
      places_(std::move(options.places)),
      dictation_(std::move(options.dictation)),
      turn_services_(std::move(options.turn_services)),
      chats_(std::move(first), [this](const ChatOpening& opening) { return open_chat(opening); }),
      chat_opened_(std::move(options.chat_opened)),
      work_stop_(std::move(options.work_stop)),
      project_changed_(std::move(options.project_changed)),
      callbacks_(*this, std::move(options.routes), std::move(options.pending_attention),
                 std::move(options.visit_runtime), std::move(options.push.kick)) {}

Host::~Host() { close(); }

namespace {

constexpr auto kPersonStamped = std::to_array<std::string_view>(
    {"resource", "chat_resource", "plugin_add", "plugin_restart", "command", "approve", "chat_approve",
     "attention_answer", "marketplace_add"});

}  // namespace

void stamp_params(std::string_view method, Json& params, const CallStamp& stamp) {
  if (!params.is_object()) return;
  for (auto it = params.begin(); it != params.end();) {
    it = it.key().starts_with('_') ? params.erase(it) : std::next(it);
  }
  if (method.starts_with("dictation_") && stamp.dictation_owner) params["_dictation_owner"] = *stamp.dictation_owner;
  if (method == "push_add") {
    if (stamp.by) params["_by"] = *stamp.by;
    if (stamp.origin) params["_origin"] = *stamp.origin;
  }
  // The runtime a link carrier knows to be calling, against the `origin`
  // the call claims. A carrier that knows none (another runtime's client
  // over HTTP sends no Origin header) stamps nothing rather than an empty
  // caller, which no claimed runtime would ever match.
  if ((method == "chat_new" || method.starts_with("project_resource")) && stamp.origin && !stamp.origin->empty()) {
    params["_origin"] = *stamp.origin;
  }
  if (stamp.person && std::ranges::find(kPersonStamped, method) != kPersonStamped.end()) params["_person"] = true;
  if (stamp.computer && method == "approve") params["_computer"] = true;
  if (stamp.client_owner) params["_client_owner"] = *stamp.client_owner;
}

CallContext::CallContext(Host& host)
    : store(host.store()),
      store_handle(host.store_handle()),
      hub(host.event_hub_handle()),
      runtime_id(host.runtime_id()),
      page_config(host.page_config()),
      engine_record(host.engine_record()),
      chats(host.chats()),
      held(host.held_chats()),
      approvals(host.approvals()),
      tasks(host.tasks()),
      callbacks(host.callbacks()),
      notices(host.notices()),
      places(host.places()),
      computer_use(host.computer_use().get()),
      turn_services(turn_services_of(host)),
      engine(host.engine()),
      engine_handle(host.engine_handle()),
      dictation(host.dictation()),
      notifier(host.notifier().get()),
      computers(host.computers()),
      groups(host.group_slot()),
      copy_locks(host.copy_lock_slot()),
      resources(host.resource_slot()),
      webhooks(host.webhook_slot()) {}

ChatCall::ChatCall(const CallContext& call)
    : store(call.store),
      store_handle(call.store_handle),
      hub(call.hub),
      runtime_id(call.runtime_id),
      chats(call.chats),
      held(call.held),
      approvals(call.approvals),
      tasks(call.tasks),
      callbacks(call.callbacks),
      engine(call.engine),
      engine_handle(call.engine_handle),
      turn_services(call.turn_services) {}

ChatCall::ChatCall(Host& host) : ChatCall(CallContext(host)) {}

CallResult Host::call(std::string_view method, Json params, const CallStamp& stamp, std::stop_token stop) {
  stamp_params(method, params, stamp);
  if (!dispatcher_) return std::unexpected("unknown method `" + std::string(method) + "`");
  return dispatcher_->call(*this, method, params, std::move(stop));
}

void Host::push_kick() { callbacks_.push_kick(); }

void Host::close() {
  if (!tasks_.begin_close()) return;
  chats_.wait_for_first_view();
  forwarder_.close();
  hub_->close();
  tasks_.stop_and_join();
  chats_.clear();
  approvals_.clear();
  // The current chat stays: calls still running may read it.
}

void Host::cancel_running_turns() {
  std::vector<std::shared_ptr<ChatHandle>> chats{current_chat()};
  for (auto& chat : chats_.open_list()) chats.push_back(std::move(chat));
  for (auto& chat : chats_.kept_list()) chats.push_back(std::move(chat));
  for (const auto& chat : chats) {
    if (auto turn = chat->running_turn(); turn && turn->cancel) turn->cancel->cancel();
  }
}

StopOutcome Host::stop(std::chrono::milliseconds grace, std::stop_token stop) {
  if (work_stop_.cancel) work_stop_.cancel();
  cancel_running_turns();
  const auto deadline = later(std::chrono::steady_clock::now(), grace);
  bool settled = true;
  while (work_stop_.running && work_stop_.running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      settled = false;
      break;
    }
    const auto nap = std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(20),
                                                                   deadline - std::chrono::steady_clock::now());
    if (!sleep_for(nap, stop)) return StopOutcome::dropped;
  }
  if (stop.stop_requested()) return StopOutcome::dropped;
  if (work_stop_.stop_processes) work_stop_.stop_processes();
  return settled ? StopOutcome::in_time : StopOutcome::grace_ran_out;
}

void Host::chat_was_opened(const std::shared_ptr<ChatHandle>& chat) {
  if (chat_opened_) chat_opened_(shared_from_this(), chat);
}

std::expected<std::shared_ptr<ChatHandle>, UiError> Host::open_chat(const ChatOpening& opening) {
  auto session = engine_->open_chat(opening);
  if (!session) return std::unexpected(std::move(session).error());
  // Every chat's /help lists the keys, not only the first chat's.
  (*session)->set_key_hints(host_key_hints());
  auto chat = std::make_shared<ChatHandle>(std::move(*session));
  chat_was_opened(chat);
  return chat;
}

void Host::refresh_chat_view(ChatHandle& chat, ChatSession& session) {
  const std::shared_ptr<const CurrentChatView> old = chats_.swap_view(chat_view_of(chat, session));
  const Project& now = session.project();
  if (old && !same_project(old->project, now) && project_changed_) project_changed_(now);
}

std::shared_ptr<CurrentChatView> Host::chat_view_of(ChatHandle& chat, ChatSession& session) {
  chat.refresh_view(session);
  forwarder_.follow(session.orchestrator(), hub_, turn_services_of(*this).labels);
  auto fresh = std::make_shared<CurrentChatView>();
  // The measurement opens the conversation; the research figures read the
  // same opening rather than a second one.
  auto idle = session.measure_context(turn_services_of(*this).prompts);
  std::shared_ptr<const runtime::session::OpenSession> opened;
  std::optional<std::uint32_t> transcript_tokens;
  if (idle) {
    fresh->context = idle_context_view_of(*idle);
    opened = std::move(idle->opened);
    transcript_tokens = idle->transcript_tokens;
  } else if (auto reopened = runtime::session::session_open(*session.store(), session.record())) {
    opened = std::make_shared<const runtime::session::OpenSession>(std::move(*reopened));
  }
  if (opened) {
    if (auto research = runtime::session::research_context_summary_build(*session.store(), *opened, transcript_tokens)) {
      fresh->research = *research;
    }
  }
  fresh->builtins = session.usage();
  fresh->project = session.project();
  if (view_swap_hook_) view_swap_hook_();
  return fresh;
}

bool Host::is_current_chat(const ChatHandle& chat) const {
  if (held_.current()) return false;
  return current_chat().get() == &chat;
}

void Host::publish_working() { ui::publish_working(*this); }

std::uint64_t Host::add_approval(PendingApproval approval) {
  const std::uint64_t id = next_request_number();
  approvals_.add(id, std::move(approval));
  return id;
}

}  // namespace qiv::ui
