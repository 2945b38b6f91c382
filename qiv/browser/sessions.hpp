// The agents' and the person's browser pages: one page per owner and kind
// of browser, and the few page operations every tool is made of.
//
//   auto sessions = BrowserSessions::create(runtime::agent_browsers_new(store_root / "browser"));
//   auto page = QIV_TRY(sessions->owner_context_open("session:c1", false, stop));  // starts one when none runs
//   QIV_TRY(browser_page_navigate(page, "https://example.org/", stop));
//   auto title = browser_evaluate(page, "document.title", stop);
//   sessions->release_owner("session:c1", stop);                     // its pages close
//
// The fresh browser runs headless on a new profile "fresh-{pid}-{nanos}" in
// the browser folder, every owner in a browser context of its own (its own
// cookies and storage); older "fresh" folders are removed before a start.
// The signed-in browser keeps the profile "signed-in" from run to run, so the
// person's sites stay signed in; its owners share the default context, and
// one owner at a time holds it: another waits while the holder used it
// within the last minute, for ten minutes at most.
//
// A browser whose process ended or whose pipe failed is replaced, and every
// page kept for it is forgotten: owners get new blank pages. One lock,
// cancellable, serialises starting a browser and making pages.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/browser/cdp.hpp"
#include "qiv/browser/guard_proxy.hpp"
#include "qiv/browser/limits.hpp"
#include "qiv/core/clock.hpp"
#include "qiv/core/json.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/runtime/browsers/agent_browsers.hpp"

namespace qiv::browser {

// The TCP ports the running processes of a project (its folder) serve.
using ProjectPorts = std::function<std::vector<std::uint16_t>(const std::filesystem::path& project)>;

struct OwnerPage {
  std::string session_id;
  std::string target_id;
  std::optional<std::string> browser_context_id;
  std::shared_ptr<CdpPipe> browser;
  // The web guard of an agent's fresh page, shared by its browser context;
  // none for the person's view (it opens any address) and for the signed-in
  // browser, whose guard is the whole browser's.
  std::shared_ptr<GuardProxy> proxy = nullptr;
};

class BrowserSessions {
 public:
  // Every request of the agents' pages passes `guard`.
  static std::shared_ptr<BrowserSessions> create(std::shared_ptr<runtime::AgentBrowsers> browsers,
                                                 std::shared_ptr<const Clock> clock = system_clock(),
                                                 WebGuard guard = {});
  const WebGuard& web_guard() const { return guard_; }

  // The first setting wins; a later one is dropped.
  void set_project_ports(ProjectPorts ports);
  // None until set.
  std::optional<ProjectPorts> project_ports() const;

  // An agent's page of the kind asked for, made (with its browser context,
  // in the fresh browser) when it has none or its browser was replaced. The
  // signed-in kind first takes the lease, kept even when a later step fails.
  // Its requests pass the web guard; a fresh page may also reach the pages
  // on this computer that a process of `project` (the call's, each call
  // renewing it for the owner) serves. "could not start the browser's web
  // guard: {}" besides the errors below.
  // Errors: "the signed-in browser stayed in use by {holder}; try again
  // later or use a fresh browser", "no Chrome, Edge or Brave found on this
  // computer (set QIV_BROWSER_BIN to one)", the launch's and the browser's
  // own texts, "the browser gave no target id", "the browser gave no page
  // session", "cancelled".
  [[nodiscard]] std::expected<OwnerPage, std::string> owner_context_open(
      std::string_view owner, bool signed_in, std::stop_token stop, std::optional<std::filesystem::path> project = {});

  // The person's view of an owner: its page in the fresh browser. A page
  // that ended under the view (its browser was replaced) is refused with
  // "the browser page ended; open its address again" unless `opening`, which
  // starts the owner anew.
  [[nodiscard]] std::expected<OwnerPage, std::string> view_page(std::string_view owner, bool opening,
                                                                std::stop_token stop);
  // The page the owner's fresh page opened (a link to a new window, a
  // script's window.open), newest first, attached and made the owner's page
  // while the old one closes; `page` itself when it opened none. A popup
  // that cannot be attached is not tried again and the owner keeps its page:
  // "the popup gave no page session", the browser's own texts.
  [[nodiscard]] std::expected<OwnerPage, std::string> follow_popup(std::string_view owner, OwnerPage page,
                                                                   std::stop_token stop);

  // A use of the signed-in browser by `owner` that renews its lease, when it
  // holds it.
  void renew_signed_in(std::string_view owner);
  // The owner holding the signed-in browser, if any.
  std::optional<std::string> signed_in_holder() const;

  // Closes and forgets the owner's fresh page (its browser context with it);
  // an owner without pages sends nothing. The browser's error text when the
  // close fails.
  [[nodiscard]] std::expected<void, std::string> close_owner(std::string_view owner, std::stop_token stop);
  // Every page of the owner, the fresh one first, its entry and its hold on
  // the signed-in browser. A close that fails is logged and the rest is
  // dropped without closing.
  void release_owner(std::string_view owner, std::stop_token stop);

  bool uses_signed_in(std::string_view owner) const;
  void set_uses_signed_in(std::string_view owner, bool signed_in);

  // The running browser of a kind, if any (tests).
  std::shared_ptr<CdpPipe> fresh_browser() const;
  std::shared_ptr<CdpPipe> signed_in_browser() const;
  const std::filesystem::path& folder() const { return browsers_->profile; }

 private:
  BrowserSessions(std::shared_ptr<runtime::AgentBrowsers> browsers, std::shared_ptr<const Clock> clock, WebGuard guard)
      : browsers_(std::move(browsers)), clock_(std::move(clock)), guard_(std::move(guard)) {}
  // An agent's page goes through the web guard; the person's view does not.
  [[nodiscard]] std::expected<OwnerPage, std::string> open_page(std::string_view owner, bool signed_in, bool guarded,
                                                                std::optional<std::filesystem::path> project,
                                                                std::stop_token stop);
  [[nodiscard]] std::expected<void, std::string> take_signed_in_lease(std::string_view owner, std::stop_token stop);
  [[nodiscard]] std::expected<std::shared_ptr<CdpPipe>, std::string> usable_browser(bool signed_in, std::stop_token stop);

  // The project of an agent owner's latest call, read by its page's guard.
  struct CurrentProject;
  struct OwnerPages {
    std::optional<OwnerPage> fresh;
    std::optional<OwnerPage> signed_in;
    bool uses_signed_in = false;
    std::shared_ptr<CurrentProject> project;
    std::optional<OwnerPage>& of(bool in_signed_in) { return in_signed_in ? signed_in : fresh; }
  };
  struct Holder {
    std::string owner;
    Clock::Instant since;
  };

  std::shared_ptr<runtime::AgentBrowsers> browsers_;
  std::shared_ptr<const Clock> clock_;
  WebGuard guard_;
  CancellableMutex open_lock_;  // held across a start and a page's making
  mutable std::mutex state_mutex_;
  std::shared_ptr<CdpPipe> browsers_running_[2];  // the fresh one, the signed-in one
  std::map<std::string, OwnerPages, std::less<>> owners_;
  // The person's views whose page went with a replaced fresh browser; only
  // the view reads it. Bounded by the owners, whose close or release clears it.
  std::set<std::string, std::less<>> ended_;
  std::optional<Holder> signed_in_holder_;
  std::optional<ProjectPorts> project_ports_;
};

// The profile folder of a fresh browser started now.
std::string fresh_profile_name();

// Runtime.evaluate by value, promises awaited: the value (null for
// undefined), or "the page refused: {description}" when it throws.
[[nodiscard]] std::expected<Json, std::string> browser_evaluate(const OwnerPage& page, std::string_view expression,
                                                                std::stop_token stop,
                                                                std::chrono::milliseconds wait = kReplyWait);
// Polls document.readyState every 150 ms until "complete", for at most 15 s,
// then pauses 200 ms; never fails (a stop ends it early).
void browser_page_wait_ready(const OwnerPage& page, std::stop_token stop);
// Page.navigate, then the readiness wait: "could not open {address}: {error}".
[[nodiscard]] std::expected<void, std::string> browser_page_navigate(const OwnerPage& page, std::string_view address,
                                                                     std::stop_token stop);

}  // namespace qiv::browser
