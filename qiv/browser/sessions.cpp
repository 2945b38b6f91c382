/*
 * Keeps browser pages by owner and kind of browser, starting browser processes when needed and
 * driving them over the DevTools protocol. A request for a signed-in page first waits for the
 * lease; then open_page takes open_lock_, usable_browser hands back a live browser or replaces a
 * dead one, and the owner's kept page is returned or a new context, target and session are made.
 * state_mutex_ guards the slots, owners and marks in short blocks, and DevTools commands are sent
 * with it released, so a slow browser does not hold up readers. The order is lease, open_lock_,
 * state_mutex_.
 */
#include "qiv/browser/sessions.hpp"

#include <unistd.h>

#include <system_error>
#include <utility>

#include "qiv/browser/policy.hpp"
#include "qiv/core/log.hpp"
#include "qiv/core/wait.hpp"

namespace qiv::browser {

namespace {

constexpr std::string_view kLogTarget = "qiv_browser";
// usable_browser tells the person's views from agents by this prefix: a view whose page is lost
// gets a mark in ended_, an agent simply gets a new page.
constexpr std::string_view kPersonOwner = "person:";
constexpr std::string_view kNoBrowser = "no Chrome, Edge or Brave found on this computer (set QIV_BROWSER_BIN to one)";

// Gives none alike for a value that is not an object, a missing key and a member that is not a
// string, so callers need one check for a malformed reply.
std::optional<std::string> string_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  const auto found = value.find(std::string(key));
  if (found == value.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Has to run after the previous fresh browser has ended, as in usable_browser, because that
// browser's profile is among the folders deleted. A missing browser folder ends it at once. A
// folder that cannot be removed is passed over, and its name still matches at the next start.
void remove_fresh_profiles(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;
  for (const auto& entry : it) {
    if (!entry.path().filename().string().starts_with("fresh")) continue;
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

constexpr std::string_view kEnded = "the browser page ended; open its address again";

// Disposing a context closes the pages in it too, so one command is enough for a fresh page. A
// page without a context id lives in the default context, which cannot be disposed of, so its
// target is closed instead.
std::expected<void, std::string> close_page(const OwnerPage& page, std::stop_token stop) {
  auto sent = page.browser_context_id
                  ? page.browser->run("Target.disposeBrowserContext",
                                      Json::object({{"browserContextId", *page.browser_context_id}}), std::nullopt, stop)
                  : page.browser->run("Target.closeTarget", Json::object({{"targetId", page.target_id}}),
                                      std::nullopt, stop);
  if (!sent) return std::unexpected(sent.error());
  return {};
}

}  // namespace

// The name has to begin with "fresh", which is what remove_fresh_profiles looks for. Process 4242
// at 1.5 s after the epoch gives "fresh-4242-1500000000". A clock set before 1970 counts as 0.
std::string fresh_profile_name() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return "fresh-" + std::to_string(::getpid()) + "-" + std::to_string(nanos);
}

// Shared by an owner's entry and the guard callback of its fresh page, so the project of a new
// call reaches a proxy that is already running. With a mutex of its own, the callback need not
// take state_mutex_; get returns a copy, which stays valid when set replaces the folder.
struct BrowserSessions::CurrentProject {
  mutable std::mutex mutex;
  std::optional<std::filesystem::path> folder;

  void set(std::optional<std::filesystem::path> project) {
    std::lock_guard lock(mutex);
    folder = std::move(project);
  }
  std::optional<std::filesystem::path> get() const {
    std::lock_guard lock(mutex);
    return folder;
  }
};

std::shared_ptr<BrowserSessions> BrowserSessions::create(std::shared_ptr<runtime::AgentBrowsers> browsers,
                                                         std::shared_ptr<const Clock> clock, WebGuard guard) {
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<BrowserSessions>(new BrowserSessions(std::move(browsers), std::move(clock), std::move(guard)));
}

void BrowserSessions::set_project_ports(ProjectPorts ports) {
  std::lock_guard lock(state_mutex_);
  // An empty function does not count as a setting, so a later one can still take the place.
  // open_page copies the value into a proxy as it starts, so a proxy already running does not see
  // a setting made afterwards.
  if (!project_ports_ && ports) project_ports_ = std::move(ports);
}

std::optional<ProjectPorts> BrowserSessions::project_ports() const {
  std::lock_guard lock(state_mutex_);
  return project_ports_;
}

std::shared_ptr<CdpPipe> BrowserSessions::fresh_browser() const {
  std::lock_guard lock(state_mutex_);
  return browsers_running_[0];
}

std::shared_ptr<CdpPipe> BrowserSessions::signed_in_browser() const {
  std::lock_guard lock(state_mutex_);
  return browsers_running_[1];
}

// Each turn looks under the lock and sleeps without it, so the holder can renew or release
// meanwhile. An owner that already holds the lease gets through at once with a new `since`. With a
// 60 s lease polled every 250 ms and a last use at 0 s, the look at 59.75 s fails and the one at
// 60 s, after 240 sleeps, succeeds.
std::expected<void, std::string> BrowserSessions::take_signed_in_lease(std::string_view owner, std::stop_token stop) {
  const auto deadline = later(clock_->now(), kSignedInWait);
  while (true) {
    {
      std::lock_guard lock(state_mutex_);
      const auto now = clock_->now();
      if (!signed_in_holder_ || signed_in_holder_->owner == owner || now - signed_in_holder_->since >= kSignedInLease) {
        signed_in_holder_ = Holder{std::string(owner), now};
        return {};
      }
      // Tested after the lease, so a lease that runs out exactly at the deadline is still taken.
      // The holder is set here, as an empty one has returned above.
      if (now >= deadline) {
        return std::unexpected("the signed-in browser stayed in use by " + signed_in_holder_->owner +
                               "; try again later or use a fresh browser");
      }
    }
    if (!clock_->sleep_for(kSignedInPoll, stop)) return std::unexpected(std::string("cancelled"));
  }
}

void BrowserSessions::renew_signed_in(std::string_view owner) {
  std::lock_guard lock(state_mutex_);
  // The owner is compared because a late renewal by an owner that has lost the lease must not
  // lengthen the new holder's time.
  if (signed_in_holder_ && signed_in_holder_->owner == owner) signed_in_holder_->since = clock_->now();
}

std::optional<std::string> BrowserSessions::signed_in_holder() const {
  std::lock_guard lock(state_mutex_);
  if (!signed_in_holder_) return std::nullopt;
  return signed_in_holder_->owner;
}

// Called with the open lock held.
std::expected<std::shared_ptr<CdpPipe>, std::string> BrowserSessions::usable_browser(bool signed_in,
                                                                                     std::stop_token stop) {
  const std::size_t slot = signed_in ? 1 : 0;
  {
    std::lock_guard lock(state_mutex_);
    // The open lock keeps another call from replacing the browser between this look and the
    // replacement below.
    if (browsers_running_[slot] && browsers_running_[slot]->is_alive()) return browsers_running_[slot];
  }
  std::shared_ptr<CdpPipe> ended;
  {
    // The pages of a browser that is gone are forgotten, and the browser is
    // ended (outside the state lock: its drop waits) before its profile goes.
    std::lock_guard lock(state_mutex_);
    // The move empties the slot, so readers get null until a new browser is stored. If a later
    // step fails the slot stays empty, and the next call starts over.
    ended = std::move(browsers_running_[slot]);
    for (auto& [owner, pages] : owners_) {
      // The person's view says so rather than showing a blank page.
      if (!signed_in && pages.fresh && owner.starts_with(kPersonOwner)) ended_.insert(owner);
      // Has to follow the ended_ test, which reads pages.fresh. The owner's page of the other
      // kind, its project and its uses_signed_in stay.
      pages.of(signed_in).reset();
    }
  }
  ended.reset();
  std::filesystem::path profile = browsers_->profile / "signed-in";
  std::shared_ptr<GuardProxy> proxy;
  if (signed_in) {
    // Only agents use the signed-in browser, so the whole browser is
    // guarded; the fresh one guards each agent's context instead, as the
    // person's view in it opens any address.
    auto started = GuardProxy::start(guard_);
    if (!started) return std::unexpected(std::move(started).error());
    proxy = std::move(*started);
  } else {
    remove_fresh_profiles(browsers_->profile);
    profile = browsers_->profile / fresh_profile_name();
  }
  // Relies on open_page having checked that a program is set. The fresh browser is headless
  // whatever browsers_->headless says; that setting counts for the signed-in one.
  auto launched = browser_launch({.program = *browsers_->program,
                                  .profile = std::move(profile),
                                  .headless = !signed_in || browsers_->headless,
                                  .signed_in = signed_in,
                                  .proxy = std::move(proxy)},
                                 stop);
  if (!launched) return std::unexpected(launched.error());
  // With discovery on, the browser announces new targets, among them the windows that pages open.
  // The slot is filled after this succeeds, so a browser without discovery is not handed out.
  auto discover =
      (*launched)->run("Target.setDiscoverTargets", Json::object({{"discover", true}}), std::nullopt, stop);
  if (!discover) return std::unexpected(discover.error());
  std::lock_guard lock(state_mutex_);
  browsers_running_[slot] = *launched;
  return *launched;
}

std::expected<OwnerPage, std::string> BrowserSessions::owner_context_open(std::string_view owner, bool signed_in,
                                                                          std::stop_token stop,
                                                                          std::optional<std::filesystem::path> project) {
  return open_page(owner, signed_in, true, std::move(project), std::move(stop));
}

std::expected<OwnerPage, std::string> BrowserSessions::open_page(std::string_view owner, bool signed_in, bool guarded,
                                                                 std::optional<std::filesystem::path> project,
                                                                 std::stop_token stop) {
  // This wait can take minutes, so it is over before open_lock_ is taken; under that lock, one
  // waiting owner would hold up the opening of fresh pages as well.
  if (signed_in) {
    if (auto leased = take_signed_in_lease(owner, stop); !leased) return std::unexpected(leased.error());
  }
  if (!browsers_->program) return std::unexpected(std::string(kNoBrowser));
  // Held until the method returns, so two calls for one owner cannot both find no page and make
  // two.
  auto held = open_lock_.acquire(stop);
  if (!held) return std::unexpected(std::string("cancelled"));
  auto browser = usable_browser(signed_in, stop);
  if (!browser) return std::unexpected(browser.error());
  // Read before the block below, since project_ports takes state_mutex_ itself and that mutex is
  // not recursive.
  const auto ports = project_ports();
  std::shared_ptr<CurrentProject> current;
  {
    std::lock_guard lock(state_mutex_);
    if (guarded && !signed_in) {
      auto& pages = owners_[std::string(owner)];
      if (!pages.project) pages.project = std::make_shared<CurrentProject>();
      // Comes before the return of a kept page, so its running proxy learns this call's project
      // too. A call without a project clears the one before.
      pages.project->set(std::move(project));
      current = pages.project;
    }
    const auto found = owners_.find(owner);
    if (found != owners_.end()) {
      const auto& kept = found->second.of(signed_in);
      // Comparing the pipes rejects a page of a replaced browser. follow_popup stores its page
      // without open_lock_, so such a page can appear after usable_browser has cleared the owners.
      if (kept && kept->browser == *browser) return *kept;
    }
  }
  std::optional<std::string> context_id;
  std::shared_ptr<GuardProxy> proxy;
  Json create = Json::object();
  create["url"] = "about:blank";
  if (!signed_in) {
    Json context_params = Json::object();
    if (current) {
      // The callback holds the shared CurrentProject rather than a folder, so each check asks for
      // the project of the owner's latest call.
      auto started = GuardProxy::start(guard_, [current, ports](const tools::web::Url& target) {
        return project_page_allowed(current->get(), ports, target, false);
      });
      if (!started) return std::unexpected(std::move(started).error());
      proxy = std::move(*started);
      context_params["proxyServer"] = proxy->server();
      // Chromium leaves loopback addresses out of proxying by default; this entry sends them
      // through the proxy too, so the guard sees requests to this computer.
      context_params["proxyBypassList"] = std::string(kProxyBypassNone);
    }
    auto context = (*browser)->run("Target.createBrowserContext", std::move(context_params), std::nullopt, stop);
    if (!context) return std::unexpected(context.error());
    context_id = string_member(*context, "browserContextId");
    create["browserContextId"] = context->is_object() && context->contains("browserContextId")
                                     ? (*context)["browserContextId"]
                                     : Json(nullptr);
  }
  auto target = (*browser)->run("Target.createTarget", std::move(create), std::nullopt, stop);
  if (!target) return std::unexpected(target.error());
  const auto target_id = string_member(*target, "targetId");
  if (!target_id) return std::unexpected(std::string("the browser gave no target id"));
  // With flatten, commands to the page travel over the same pipe and are told apart by the session
  // id.
  auto attached = (*browser)->run("Target.attachToTarget", Json::object({{"targetId", *target_id}, {"flatten", true}}),
                                  std::nullopt, stop);
  if (!attached) return std::unexpected(attached.error());
  const auto session_id = string_member(*attached, "sessionId");
  if (!session_id) return std::unexpected(std::string("the browser gave no page session"));
  if (auto enabled = (*browser)->run("Page.enable", Json::object(), *session_id, stop); !enabled) {
    return std::unexpected(enabled.error());
  }
  OwnerPage page{.session_id = *session_id, .target_id = *target_id, .browser_context_id = context_id,
                 .browser = *browser, .proxy = std::move(proxy)};
  // Storing comes last, so a page whose making failed half way is not handed out by a later call.
  // The stored copy shares the proxy and keeps it running.
  std::lock_guard lock(state_mutex_);
  owners_[std::string(owner)].of(signed_in) = page;
  return page;
}

std::expected<OwnerPage, std::string> BrowserSessions::view_page(std::string_view owner, bool opening,
                                                                std::stop_token stop) {
  // Refusing here keeps a view that has already ended from starting a browser.
  if (!opening) {
    std::lock_guard lock(state_mutex_);
    if (ended_.contains(owner)) return std::unexpected(std::string(kEnded));
  }
  auto page = open_page(owner, false, false, std::nullopt, std::move(stop));
  if (!page) return page;
  // open_page may itself have replaced the browser and marked this owner, so ended_ is read a
  // second time. When opening, the mark is cleared only now, so a failed opening leaves it in
  // place.
  std::lock_guard lock(state_mutex_);
  if (opening) {
    if (const auto found = ended_.find(owner); found != ended_.end()) ended_.erase(found);
  } else if (ended_.contains(owner)) {
    return std::unexpected(std::string(kEnded));  // it ended while it was looked up
  }
  return page;
}

std::expected<OwnerPage, std::string> BrowserSessions::follow_popup(std::string_view owner, OwnerPage page,
                                                                   std::stop_token stop) {
  // A page without a context of its own (the signed-in browser's) shares
  // the person's windows: what it opens is not the owner's to take.
  if (!page.browser_context_id) return page;
  const auto target = page.browser->take_opened_target(*page.browser_context_id, page.target_id);
  if (!target) return page;
  auto attached = page.browser->run("Target.attachToTarget", Json::object({{"targetId", *target}, {"flatten", true}}),
                                    std::nullopt, stop);
  if (!attached) return std::unexpected(std::move(attached).error());
  const auto session = string_member(*attached, "sessionId");
  if (!session) return std::unexpected(std::string("the popup gave no page session"));
  // The popup lives in the same context, which still sends its requests to this proxy, so it has
  // to share the proxy as well as the context id.
  OwnerPage popup{.session_id = *session, .target_id = *target, .browser_context_id = page.browser_context_id,
                  .browser = page.browser, .proxy = page.proxy};
  if (auto enabled = popup.browser->run("Page.enable", Json::object(), popup.session_id, stop); !enabled) {
    return std::unexpected(std::move(enabled).error());
  }
  (void)page.browser->run("Target.closeTarget", Json::object({{"targetId", page.target_id}}), std::nullopt, stop);
  std::lock_guard lock(state_mutex_);
  // Reached after attaching and Page.enable succeeded; an earlier failure leaves the old page
  // stored and open. Whether the old page closed is not checked, as the popup is usable either
  // way.
  owners_[std::string(owner)].fresh = popup;
  return popup;
}

// Erases the whole entry, so the project and uses_signed_in go too, while the lease stays with its
// holder. The ended_ mark is cleared before the early returns, so that an owner without an entry
// loses it as well.
std::expected<void, std::string> BrowserSessions::close_owner(std::string_view owner, std::stop_token stop) {
  std::optional<OwnerPage> page;
  {
    std::lock_guard lock(state_mutex_);
    if (const auto found = ended_.find(owner); found != ended_.end()) ended_.erase(found);
    const auto found = owners_.find(owner);
    if (found == owners_.end()) return {};
    page = std::move(found->second.fresh);
    owners_.erase(found);
  }
  if (!page) return {};
  return close_page(*page, std::move(stop));
}

// The entry is moved out under the lock and closed without it. The local `pages` keeps the proxies
// alive while the close commands run.
void BrowserSessions::release_owner(std::string_view owner, std::stop_token stop) {
  OwnerPages pages;
  {
    std::lock_guard lock(state_mutex_);
    if (const auto found = ended_.find(owner); found != ended_.end()) ended_.erase(found);
    if (signed_in_holder_ && signed_in_holder_->owner == owner) signed_in_holder_.reset();
    const auto found = owners_.find(owner);
    if (found == owners_.end()) return;
    pages = std::move(found->second);
    owners_.erase(found);
  }
  for (const auto* page : {&pages.fresh, &pages.signed_in}) {
    if (!*page) continue;
    if (auto closed = close_page(**page, stop); !closed) {
      log::warn(kLogTarget, "an owner's browser pages did not close",
                {{"owner", std::string(owner)}, {"error", closed.error()}});
      return;
    }
  }
}

bool BrowserSessions::uses_signed_in(std::string_view owner) const {
  std::lock_guard lock(state_mutex_);
  const auto found = owners_.find(owner);
  return found != owners_.end() && found->second.uses_signed_in;
}

void BrowserSessions::set_uses_signed_in(std::string_view owner, bool signed_in) {
  std::lock_guard lock(state_mutex_);
  // Makes the entry when there is none, so the choice can be stored before the owner has a page.
  // It is lost when close_owner or release_owner erases the entry.
  owners_[std::string(owner)].uses_signed_in = signed_in;
}

std::expected<Json, std::string> browser_evaluate(const OwnerPage& page, std::string_view expression,
                                                  std::stop_token stop, std::chrono::milliseconds wait) {
  auto reply = page.browser->run(
      "Runtime.evaluate",
      Json::object({{"expression", std::string(expression)}, {"returnByValue", true}, {"awaitPromise", true}}),
      page.session_id, stop, wait);
  if (!reply) return std::unexpected(reply.error());
  // A script that throws still gets a successful reply with a result in it, so this has to be
  // tested before the value. The thrown object's description is preferred, then the general text,
  // then "error".
  if (reply->is_object() && reply->contains("exceptionDetails")) {
    const Json& details = (*reply)["exceptionDetails"];
    std::optional<std::string> why;
    if (details.is_object() && details.contains("exception")) why = string_member(details["exception"], "description");
    if (!why) why = string_member(details, "text");
    return std::unexpected("the page refused: " + why.value_or("error"));
  }
  if (reply->is_object() && reply->contains("result") && (*reply)["result"].is_object() &&
      (*reply)["result"].contains("value")) {
    return (*reply)["result"]["value"];
  }
  return Json(nullptr);
}

void browser_page_wait_ready(const OwnerPage& page, std::stop_token stop) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  // Without this first pause, a poll could read the state of the document being left, which may
  // already be "complete".
  if (!sleep_for(150ms, stop)) return;
  while (std::chrono::steady_clock::now() < deadline) {
    auto state = browser_evaluate(page, "document.readyState", stop);
    // A failed evaluation counts as not ready and is tried again. The deadline is looked at
    // between polls, so one slow reply can carry the wait past it.
    if (state && *state == "complete") break;
    if (!sleep_for(150ms, stop)) return;
  }
  sleep_for(200ms, stop);
}

std::expected<void, std::string> browser_page_navigate(const OwnerPage& page, std::string_view address,
                                                       std::stop_token stop) {
  auto reply =
      page.browser->run("Page.navigate", Json::object({{"url", std::string(address)}}), page.session_id, stop);
  if (!reply) return std::unexpected(reply.error());
  // A load that fails, say for an unknown host, comes back as a successful reply carrying
  // errorText, so checking the reply alone is not enough.
  if (const auto error = string_member(*reply, "errorText")) {
    return std::unexpected("could not open " + std::string(address) + ": " + *error);
  }
  browser_page_wait_ready(page, std::move(stop));
  return {};
}

}  // namespace qiv::browser
