/*
 * Keeps the linked computers by name and carries requests to them. Changes to the set run through
 * replace_locked, which keeps links whose entry is unchanged, stops the watchers of the others and
 * starts new ones; stopped threads are handed out so that they join after the registry lock is
 * released. Requests look up the link, let go of that lock and run through limited_request, which
 * bounds the call and words its failure. Where both are needed, the registry lock is taken before
 * a link's own.
 */
#include "qiv/interact/interaction/links.hpp"

#include <algorithm>
#include <utility>

#include "qiv/core/limited_stop.hpp"
#include "qiv/core/system_open.hpp"

namespace qiv::interact {

std::optional<std::string_view> link_status_name(LinkStatus status) {
  switch (status) {
    case kLinkNotKnown: return "starting";
    case kLinkAnswering: return "ok";
    case kLinkNotAnswering: return "down";
    case kLinkSignedOut: return "refused";
    case kLinkOlderVersion: return "too_old";
    default: return std::nullopt;
  }
}

// The client may be null: watch_link then returns at once, and requests fail as not answering.
RuntimeLink::RuntimeLink(LinkEntry entry, std::shared_ptr<RuntimeClient> client)
    : entry_(std::move(entry)), client_(std::move(client)) {}

std::optional<std::string> RuntimeLink::runtime_id() const {
  std::lock_guard lock(runtime_id_mutex_);
  return runtime_id_;
}

void RuntimeLink::set_runtime_id(std::string id) {
  std::lock_guard lock(runtime_id_mutex_);
  runtime_id_ = std::move(id);
}

std::vector<Item> RuntimeLink::items() const {
  std::lock_guard lock(items_mutex_);
  return items_;
}

bool RuntimeLink::has_items() const {
  std::lock_guard lock(items_mutex_);
  return !items_.empty();
}

void RuntimeLink::replace_items(std::vector<Item> items, LinkNotices& notices) {
  bool changed = false;
  {
    std::lock_guard lock(items_mutex_);
    // Compared as written, so any field the page would show counts.
    changed = rec::write_value(items_) != rec::write_value(items);
    items_ = std::move(items);
  }
  // Sent after the lock is released, so a receiver that reads the items at once does not wait for
  // this call. Reading the same list twice sends nothing.
  if (changed) notices.send(LinkNotice{});
}

LinkStatus RuntimeLink::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

void RuntimeLink::set_status(LinkStatus status, LinkNotices& notices) {
  LinkStatus old = kLinkNotKnown;
  {
    std::lock_guard lock(status_mutex_);
    old = std::exchange(status_, status);
  }
  if (old != status) notices.send(LinkNotice{});
}

bool RuntimeLink::project_terminal() const {
  std::lock_guard lock(project_terminal_mutex_);
  return project_terminal_;
}

void RuntimeLink::set_project_terminal(bool offered) {
  std::lock_guard lock(project_terminal_mutex_);
  project_terminal_ = offered;
}

Links::Links(LinkWatcherStart start_watcher, RuntimeClientFactory make_client)
    : start_watcher_(std::move(start_watcher)),
      make_client_(std::move(make_client)),
      notices_(std::make_shared<LinkNotices>(kLinkNoticeCapacity)) {}

// Only asks the thread to stop; the join is left to whoever holds the returned thread. A second
// call returns none.
std::optional<Thread> RuntimeLink::stop_watcher() {
  std::lock_guard lock(watcher_mutex_);
  std::optional<Thread> out = std::move(watcher_);
  // A moved-from optional still counts as filled, so it is emptied by hand; otherwise a second
  // call would return a hollow thread.
  watcher_.reset();
  if (out) out->request_stop();
  return out;
}

Links::~Links() {
  std::vector<Thread> stopped;
  {
    std::lock_guard lock(mutex_);
    // Every watcher is asked to stop before the first join, so they wind down side by side.
    for (auto& [name, link] : links_) {
      if (auto watcher = link->stop_watcher()) stopped.push_back(std::move(*watcher));
    }
  }
  // The threads join as `stopped` goes, after the registry lock is released.
}

// Needs mutex_ held, and the caller lets the returned threads go after releasing it. With A and B
// linked, entries holding the same A and a changed B keep A's link with its items and watcher, and
// put a new link in B's place.
std::vector<Thread> Links::replace_locked(const std::vector<LinkEntry>& entries) {
  std::vector<Thread> stopped;
  for (auto it = links_.begin(); it != links_.end();) {
    const LinkEntry& have = it->second->entry();
    if (std::find(entries.begin(), entries.end(), have) != entries.end()) {
      ++it;
      continue;
    }
    if (auto watcher = it->second->stop_watcher()) stopped.push_back(std::move(*watcher));
    it = links_.erase(it);
  }
  for (const auto& entry : entries) {
    // Skips the links kept above, and also a repeated name among the entries: the first one added
    // stands.
    if (links_.contains(entry.name)) continue;
    auto client = make_client_ ? make_client_(entry.url, entry.token) : nullptr;
    auto link = std::make_shared<RuntimeLink>(entry, std::move(client));
    if (start_watcher_) {
      Thread watcher = start_watcher_(link, notices_);
      std::lock_guard lock(link->watcher_mutex_);
      link->watcher_ = std::move(watcher);
    }
    links_.emplace(entry.name, std::move(link));
  }
  // Sent even when the entries match what is already there.
  notices_->send(LinkNotice{});
  return stopped;
}

std::vector<LinkEntry> Links::entries_except_locked(std::string_view name) const {
  std::vector<LinkEntry> out;
  for (const auto& [have, link] : links_) {
    if (have != name) out.push_back(link->entry());
  }
  return out;
}

void Links::set(const std::vector<LinkEntry>& entries) {
  // Declared outside the locked block so that it outlives the lock: a join lasts until the watcher
  // notices its stop, and the registry stays usable meanwhile.
  std::vector<Thread> stopped;
  {
    std::lock_guard lock(mutex_);
    stopped = replace_locked(entries);
  }
}

void Links::add(LinkEntry entry) {
  std::vector<Thread> stopped;
  {
    std::lock_guard lock(mutex_);
    // The entry of the same name is left out first, so add replaces a link instead of being
    // skipped as a repeat. An entry equal to the one there keeps the running link and its watcher.
    auto entries = entries_except_locked(entry.name);
    entries.push_back(std::move(entry));
    stopped = replace_locked(entries);
  }
}

// An unknown name removes nothing, yet the notice still goes out.
void Links::remove(std::string_view name) {
  std::vector<Thread> stopped;
  {
    std::lock_guard lock(mutex_);
    stopped = replace_locked(entries_except_locked(name));
  }
}

std::expected<std::shared_ptr<RuntimeLink>, std::string> Links::get(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto found = links_.find(name);
  if (found == links_.end()) return std::unexpected(std::string(name) + " is not linked here");
  // The shared pointer keeps the link alive for a running request even when the registry drops it
  // meanwhile.
  return found->second;
}

LinkStatus Links::status(std::string_view name) const {
  auto link = get(name);
  return link ? (*link)->status() : kNoLink;
}

std::optional<std::string> Links::runtime_id(std::string_view name) const {
  auto link = get(name);
  if (!link) return std::nullopt;
  return (*link)->runtime_id();
}

std::vector<LinkSummary> Links::entries() const {
  // The map keeps names in byte order (std::string compares as unsigned bytes).
  std::vector<LinkSummary> out;
  std::lock_guard lock(mutex_);
  for (const auto& [name, link] : links_) {
    out.push_back({name, link->has_items(), link->project_terminal(), link->status()});
  }
  return out;
}

// Grouped by computer in name order, not sorted by time.
std::vector<Item> Links::waiting_items() const {
  std::lock_guard lock(mutex_);
  std::vector<Item> out;
  for (const auto& [name, link] : links_) {
    auto items = link->items();
    out.insert(out.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  }
  return out;
}

std::string Links::error_text(std::string_view name, const RuntimeClientError& error) const {
  auto link = get(name);
  // For an unknown name the given error is dropped, and the text says that the computer is not
  // linked here.
  if (!link) return std::move(link).error();
  return link_error_text(error, LinkNames{(*link)->name(), (*link)->url(), (*link)->token()});
}

std::chrono::milliseconds forward_limit(std::string_view method) {
  if (method == "dictation_preview" || method == "dictation_finish") return kLinkDictationLimit;
  if (method.starts_with("copy_")) return kLinkCopyLimit;
  return kLinkCallLimit;
}

namespace {

// One request over a found link within `limit`, its failure worded for the
// person under its kind.
template <typename Ask>
auto limited_request(RuntimeLink& link, std::chrono::milliseconds limit, std::stop_token stop, Ask ask)
    -> decltype(ask(std::declval<RuntimeClient&>(), std::stop_token())) {
  const RuntimeClientError away(LinkFailureKind::not_answering, not_answering(link.name()));
  // A link without a client fails just like a call cut by the limit.
  if (!link.client()) return std::unexpected(away);
  LimitedStop limited(stop, limit);
  auto answer = ask(*link.client(), limited.token());
  if (answer) return answer;
  // Past the limit the call's own error only tells that it was cut, so it is replaced. After the
  // caller's own stop, the error is worded below like any other.
  if (limited.passed() && !stop.stop_requested()) return std::unexpected(away);
  const LinkFailureKind kind = answer.error().kind;
  std::string text = link_error_text(answer.error(), LinkNames{link.name(), link.url(), link.token()});
  // The kinds' own sentences name the computer; any other failure gets its name in front.
  if (kind == LinkFailureKind::other) text = link.name() + ": " + text;
  return std::unexpected(RuntimeClientError(kind, std::move(text)));
}

}  // namespace

// By default nothing is sent and an empty success comes back, which forward_copy_part has to tell
// from a real answer.
std::expected<std::optional<Json>, RuntimeClientError> RuntimeClient::put(std::string_view, std::string_view,
                                                                          std::stop_token) {
  return std::optional<Json>();
}

std::expected<Json, RuntimeClientError> Links::remote_call(RuntimeLink& link, std::string_view method,
                                                           const Json& params, std::chrono::milliseconds limit,
                                                           std::stop_token stop) {
  return limited_request(link, limit, std::move(stop), [&](RuntimeClient& client, std::stop_token limited) {
    return client.call(method, params, std::move(limited));
  });
}

namespace {

// A computer not linked here, as a failed call over a link.
std::expected<std::shared_ptr<RuntimeLink>, RuntimeClientError> linked(const Links& links, std::string_view computer) {
  auto link = links.get(computer);
  if (!link) return std::unexpected(RuntimeClientError(LinkFailureKind::other, std::move(link).error()));
  return std::move(*link);
}

}  // namespace

std::expected<Json, RuntimeClientError> Links::forward_call(std::string_view computer, std::string_view method,
                                                            const Json& params, std::stop_token stop) const {
  // Checked before the lookup, so a method off the list is refused without a call, whether or not
  // the computer is linked.
  if (std::find(kCrossingMethods.begin(), kCrossingMethods.end(), method) == kCrossingMethods.end()) {
    return std::unexpected(
        RuntimeClientError(LinkFailureKind::other, "`" + std::string(method) + "` does not cross to another computer"));
  }
  auto link = QIV_TRY(linked(*this, computer));
  auto answer = remote_call(*link, method, params, forward_limit(method), std::move(stop));
  // A success shows that the computer answers, so the status is raised at once instead of at the
  // watcher's next round. A failure leaves the status to the watcher.
  if (answer) link->set_status(kLinkAnswering, *notices_);
  return answer;
}

std::expected<std::optional<Json>, RuntimeClientError> Links::forward_copy_part(std::string_view computer,
                                                                                std::string_view query,
                                                                                std::string_view body,
                                                                                std::stop_token stop) const {
  auto link = QIV_TRY(linked(*this, computer));
  const std::string target = std::string(kCopyPartPath) + "?" + std::string(query);
  auto answer = limited_request(*link, kLinkCopyLimit, std::move(stop),
                                [&](RuntimeClient& client, std::stop_token limited) {
                                  return client.put(target, body, std::move(limited));
                                });
  // An empty success can mean that nothing was sent, so only a filled answer counts as a sign of
  // life.
  if (answer && *answer) link->set_status(kLinkAnswering, *notices_);
  return answer;
}

// Unlike forward_call, this leaves the link's status alone and does not consult the list of
// crossing methods; the same holds for attention_clear and approve.
std::expected<Json, RuntimeClientError> Links::attention_open(std::string_view computer, std::string_view id,
                                                              std::stop_token stop) const {
  auto link = QIV_TRY(linked(*this, computer));
  return remote_call(*link, "attention_open", Json{{"id", id}}, kLinkCallLimit, std::move(stop));
}

std::expected<void, RuntimeClientError> Links::attention_clear(std::string_view computer, std::string_view id,
                                                               std::stop_token stop) const {
  auto link = QIV_TRY(linked(*this, computer));
  QIV_TRY(remote_call(*link, "attention_clear", Json{{"id", id}}, kLinkCallLimit, std::move(stop)));
  return {};
}

std::expected<void, RuntimeClientError> Links::approve(std::string_view computer, std::string_view id,
                                                       runtime::ApprovalDecision decision, std::stop_token stop) const {
  auto link = QIV_TRY(linked(*this, computer));
  const Json params{{"id", id}, {"decision", runtime::approval_decision_name(decision)}};
  QIV_TRY(remote_call(*link, "approve", params, kLinkCallLimit, std::move(stop)));
  return {};
}

std::vector<std::string> Links::notes(bool include_stale) const {
  std::vector<std::string> out;
  // Works on copied summaries, so no lock is held while the texts are built. A link in any other
  // state, such as starting, adds no note.
  for (const auto& e : entries()) {
    if (e.status == kLinkOlderVersion) {
      out.push_back(e.name + " runs an older version: what waits there is not shown here.");
    } else if (e.status == kLinkSignedOut) {
      out.push_back(signed_out_pair_again(e.name) + ".");
    } else if (e.status == kLinkNotAnswering && include_stale && e.has_items) {
      out.push_back(e.name + " is not answering; its items may be out of date.");
    }
  }
  return out;
}

BroadcastReceiver<LinkNotice> Links::subscribe() const { return notices_->subscribe(); }

std::expected<void, std::string> SystemLinkOpener::open(std::string_view link) { return system_open(link); }

}  // namespace qiv::interact
