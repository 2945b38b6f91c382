/*
 * Guards each of the host's tables with its own lock and runs its tasks on a thread set held
 * through a shared pointer. A chat is looked up as current, then open, then kept. The first
 * snapshot has a separate flag and condition: expect_first_view() raises it, and swap_view() or
 * place_first_view() lowers it and wakes the readers waiting in view(). Shutdown depends on the
 * calling thread, since a task of the set cannot join itself.
 */
#include "qiv/ui/host/host_parts.hpp"

#include "qiv/ui/host/chat_handle.hpp"
#include "qiv/ui/host/current_view.hpp"

namespace qiv::ui {

namespace {

// The task set whose task runs on this thread, if any.
thread_local const HostTasks* task_owner = nullptr;

// Threads that wait for the tasks of a host released on one of its own
// tasks. A process-wide set, so that the program's end waits for them too.
ThreadSet& reapers() {
  static ThreadSet set;
  return set;
}

}  // namespace

// An id already in the table keeps its first approval and decision slot, since emplace does not
// overwrite.
void HostApprovals::add(std::uint64_t id, PendingApproval approval) { table_.lock()->emplace(id, std::move(approval)); }

std::vector<Json> HostApprovals::items() const {
  std::vector<Json> items;
  auto table = table_.lock();
  for (const auto& [id, pending] : *table) {
    Json item = Json::object();
    item["id"] = id;
    for (const char* key : {"request", "line", "title", "choices", "session", "chat", "project"}) {
      // A view that is not an object finds nothing, so its item has the id and seven nulls; a
      // single missing key becomes null the same way.
      const auto it = pending.view.is_object() ? pending.view.find(key) : pending.view.end();
      item[key] = it != pending.view.end() ? *it : Json();
    }
    items.push_back(std::move(item));
  }
  return items;
}

void HostApprovals::clear() { table_.lock()->clear(); }

bool HostTasks::spawn(std::string name, ThreadBody body) {
  if (closed_.load()) return false;
  return set_
      ->spawn(std::move(name),
              [this, body = std::move(body)](std::stop_token stop) mutable {
                // Marks the thread before the body runs, so that a stop_and_join() called from
                // within the body is recognised. Only the address is kept and compared; nothing is
                // read through it.
                task_owner = this;
                body(std::move(stop));
              })
      .has_value();
}

bool HostTasks::spawn_holding_owner(std::string name, ThreadBody body) {
  return spawn(std::move(name), [owner = owner_, body = std::move(body)](std::stop_token stop) mutable {
    // The weak reference is locked on the task's own thread, so a successful spawn does not
    // promise that the body runs: the owner may go in between.
    const std::shared_ptr<const void> held = owner.lock();
    if (held) body(std::move(stop));
  });
}

void HostTasks::stop_and_join() {
  if (task_owner == this) {
    // The reaper's copy of set_ keeps the threads' set alive after this object is destroyed.
    set_->request_stop();
    // Refused only once the program is ending; the tasks were told to stop.
    reapers().spawn("qiv-host-reap", [tasks = set_](std::stop_token) { tasks->shutdown(); });
  } else {
    set_->shutdown();
  }
}

HostChats::HostChats(std::shared_ptr<ChatHandle> first, Opener opener)
    : opener_(std::move(opener)), current_("current chat", std::move(first)) {}

std::expected<std::shared_ptr<ChatHandle>, UiError> HostChats::open(const ChatOpening& opening) const {
  return opener_(opening);
}

std::shared_ptr<ChatHandle> HostChats::current() const { return *current_.lock(); }

void HostChats::set_current(std::shared_ptr<ChatHandle> chat) { *current_.lock() = std::move(chat); }

// The current and open chats are matched by their own session id, the kept ones by the key they
// were stored under.
std::shared_ptr<ChatHandle> HostChats::resolve(std::string_view session) const {
  if (auto current = this->current(); current->session_id() == session) return current;
  {
    auto open = open_.lock();
    for (const auto& chat : *open) {
      if (chat->session_id() == session) return chat;
    }
  }
  auto kept = kept_.lock();
  if (const auto it = kept->find(session); it != kept->end()) return it->second;
  return nullptr;
}

void HostChats::add_open(std::shared_ptr<ChatHandle> chat) { open_.lock()->push_back(std::move(chat)); }

void HostChats::keep(std::string session, std::shared_ptr<ChatHandle> chat) {
  kept_.lock()->insert_or_assign(std::move(session), std::move(chat));
}

// Compares addresses, not sessions: a second handle of the same session stays.
void HostChats::forget(const ChatHandle& chat) {
  std::erase_if(*open_.lock(), [&](const auto& open) { return open.get() == &chat; });
  std::erase_if(*kept_.lock(), [&](const auto& kept) { return kept.second.get() == &chat; });
}

std::vector<std::shared_ptr<ChatHandle>> HostChats::open_list() const { return *open_.lock(); }

std::vector<std::shared_ptr<ChatHandle>> HostChats::kept_list() const {
  std::vector<std::shared_ptr<ChatHandle>> kept;
  for (const auto& [session, chat] : *kept_.lock()) kept.push_back(chat);
  return kept;
}

void HostChats::clear() {
  open_.lock()->clear();
  kept_.lock()->clear();
}

std::shared_ptr<const CurrentChatView> HostChats::view() const {
  // Waits before taking view_'s lock, which the awaited snapshot needs to get in.
  wait_for_first_view();
  return *view_.lock();
}

void HostChats::wait_for_first_view() const {
  std::unique_lock lock(first_view_mutex_);
  first_view_made_.wait(lock, [this] { return !first_view_pending_; });
}

std::shared_ptr<const CurrentChatView> HostChats::swap_view(std::shared_ptr<const CurrentChatView> fresh) {
  auto replaced = std::exchange(*view_.lock(), std::move(fresh));
  // A refresh that comes before the opening's own snapshot also frees the waiting readers.
  first_view_done();
  return replaced;
}

void HostChats::expect_first_view() {
  std::lock_guard lock(first_view_mutex_);
  first_view_pending_ = true;
}

void HostChats::place_first_view(std::shared_ptr<const CurrentChatView> fresh) {
  {
    auto view = view_.lock();
    if (!*view) *view = std::move(fresh);
  }
  first_view_done();
}

void HostChats::first_view_done() {
  {
    // Changing the flag under the mutex keeps a reader from missing the wake-up between its check
    // and its sleep.
    std::lock_guard lock(first_view_mutex_);
    first_view_pending_ = false;
  }
  first_view_made_.notify_all();
}

std::optional<HeldChatMirror> HostHeldChats::mirror(const std::string& session) const {
  const auto mirror = mirror_.lock();
  const auto it = mirror->find(session);
  if (it == mirror->end()) return std::nullopt;
  return it->second;
}

void HostHeldChats::set_mirror(const std::string& session, HeldChatMirror entry) {
  auto mirror = mirror_.lock();
  // A session seen for the first time starts with 0 changes. With 3 counted and an entry that says
  // 0, the result keeps 3.
  HeldChatMirror& kept = (*mirror)[session];
  entry.changes = kept.changes;  // a chat read does not count the copy's changes
  kept = std::move(entry);
}

void HostHeldChats::set_turn(std::string session, std::optional<std::string> input) {
  (*mirror_.lock())[std::move(session)].running = std::move(input);
}

// The mutex is made at the first request and shared after that, so callers naming one session
// contend for the same lock. It is returned unlocked.
std::shared_ptr<std::mutex> HostHeldChats::writer(const std::string& session) const {
  auto writers = writers_.lock();
  auto& lock = (*writers)[session];
  if (!lock) lock = std::make_shared<std::mutex>();
  return lock;
}

}  // namespace qiv::ui
