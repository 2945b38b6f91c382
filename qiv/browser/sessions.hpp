// The agents' browser pages: one page per owner in a fresh browser, each in
// a browser context of its own (its own cookies and storage), and the few
// page operations every tool is made of.
//
//   auto sessions = BrowserSessions::create(runtime::agent_browsers_new(store_root / "browser"));
//   auto page = QIV_TRY(sessions->owner_page("session:c1", stop));   // starts the browser when none runs
//   QIV_TRY(browser_page_navigate(page, "https://example.org/", stop));
//   auto title = browser_evaluate(page, "document.title", stop);
//   sessions->release_owner("session:c1", stop);                     // its context closes
//
// The fresh browser runs headless on a new profile "fresh-{pid}-{nanos}" in
// the browser folder; older "fresh" folders are removed before a start. A
// browser whose process ended or whose pipe failed is replaced, and every
// page kept for it is forgotten: owners get new blank pages. One lock,
// cancellable, serialises starting the browser and making pages.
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
};

class BrowserSessions {
 public:
  static std::shared_ptr<BrowserSessions> create(std::shared_ptr<runtime::AgentBrowsers> browsers);

  // The first setting wins; a later one is dropped.
  void set_project_ports(ProjectPorts ports);
  // None until set.
  std::optional<ProjectPorts> project_ports() const;

  // The owner's page in the fresh browser, made (with its browser context)
  // when it has none or its browser was replaced. Errors: "no Chrome, Edge
  // or Brave found on this computer (set QIV_BROWSER_BIN to one)", the
  // launch's and the browser's own texts, "cancelled".
  [[nodiscard]] std::expected<OwnerPage, std::string> owner_page(std::string_view owner, std::stop_token stop);
  // The owner's page of the kind asked for; the signed-in browser is refused
  // with "the signed-in browser is not built yet".
  [[nodiscard]] std::expected<OwnerPage, std::string> owner_context_open(std::string_view owner, bool signed_in,
                                                                         std::stop_token stop);

  // The person's view of an owner: its page in the fresh browser. A page
  // that ended under the view (its browser was replaced) is refused with
  // "the browser page ended; open its address again" unless `opening`, which
  // starts the owner anew.
  [[nodiscard]] std::expected<OwnerPage, std::string> view_page(std::string_view owner, bool opening,
                                                                std::stop_token stop);
  // Makes `page` (a popup the owner's page opened) the owner's fresh page.
  void adopt_fresh_page(std::string_view owner, OwnerPage page);

  // Closes and forgets the owner's fresh page (its browser context with it);
  // an owner without pages sends nothing. The browser's error text when the
  // close fails.
  std::expected<void, std::string> close_owner(std::string_view owner, std::stop_token stop);
  // Every page of the owner, and its entry.
  void release_owner(std::string_view owner, std::stop_token stop);

  bool uses_signed_in(std::string_view owner) const;
  void set_uses_signed_in(std::string_view owner, bool signed_in);

  // The running fresh browser, if any (tests).
  std::shared_ptr<CdpPipe> fresh_browser() const;
  const std::filesystem::path& folder() const { return browsers_->profile; }

 private:
  explicit BrowserSessions(std::shared_ptr<runtime::AgentBrowsers> browsers) : browsers_(std::move(browsers)) {}
  std::expected<std::shared_ptr<CdpPipe>, std::string> usable_fresh_browser(std::stop_token stop);

  struct OwnerPages {
    std::optional<OwnerPage> fresh;
    bool uses_signed_in = false;
  };

  std::shared_ptr<runtime::AgentBrowsers> browsers_;
  CancellableMutex open_lock_;  // held across a start and a page's making
  mutable std::mutex state_mutex_;
  std::shared_ptr<CdpPipe> fresh_;
  std::map<std::string, OwnerPages, std::less<>> owners_;
  // Owners whose page went with a replaced browser; only the person's view
  // reads it. Bounded by the owners, whose close or release clears it.
  std::set<std::string, std::less<>> ended_;
  std::optional<ProjectPorts> project_ports_;
};

// The profile folder of a fresh browser started now.
std::string fresh_profile_name();

// Runtime.evaluate by value, promises awaited: the value (null for
// undefined), or "the page refused: {description}" when it throws.
[[nodiscard]] std::expected<Json, std::string> browser_evaluate(const OwnerPage& page, std::string_view expression,
                                                                std::stop_token stop);
// Polls document.readyState every 150 ms until "complete", for at most 15 s,
// then pauses 200 ms; never fails (a stop ends it early).
void browser_page_wait_ready(const OwnerPage& page, std::stop_token stop);
// Page.navigate, then the readiness wait: "could not open {address}: {error}".
[[nodiscard]] std::expected<void, std::string> browser_page_navigate(const OwnerPage& page, std::string_view address,
                                                                     std::stop_token stop);

}  // namespace qiv::browser
