#include "qiv/browser/sessions.hpp"

#include <unistd.h>

#include <system_error>
#include <utility>

#include "qiv/core/wait.hpp"

namespace qiv::browser {

namespace {

constexpr std::string_view kNoBrowser = "no Chrome, Edge or Brave found on this computer (set QIV_BROWSER_BIN to one)";

std::optional<std::string> string_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  const auto found = value.find(std::string(key));
  if (found == value.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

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

std::string fresh_profile_name() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return "fresh-" + std::to_string(::getpid()) + "-" + std::to_string(nanos);
}

std::shared_ptr<BrowserSessions> BrowserSessions::create(std::shared_ptr<runtime::AgentBrowsers> browsers) {
  return std::shared_ptr<BrowserSessions>(new BrowserSessions(std::move(browsers)));
}

void BrowserSessions::set_project_ports(ProjectPorts ports) {
  std::lock_guard lock(state_mutex_);
  if (!project_ports_ && ports) project_ports_ = std::move(ports);
}

std::optional<ProjectPorts> BrowserSessions::project_ports() const {
  std::lock_guard lock(state_mutex_);
  return project_ports_;
}

std::shared_ptr<CdpPipe> BrowserSessions::fresh_browser() const {
  std::lock_guard lock(state_mutex_);
  return fresh_;
}

std::expected<std::shared_ptr<CdpPipe>, std::string> BrowserSessions::usable_fresh_browser(std::stop_token stop) {
  {
    std::lock_guard lock(state_mutex_);
    if (fresh_ && fresh_->is_alive()) return fresh_;
  }
  if (!browsers_->program) return std::unexpected(std::string(kNoBrowser));
  std::shared_ptr<CdpPipe> ended;
  {
    // Pages of a browser that is gone are forgotten; the old pipe is
    // dropped outside the lock (its drop ends the browser and waits).
    std::lock_guard lock(state_mutex_);
    ended = std::move(fresh_);
    for (auto& [owner, pages] : owners_) {
      if (pages.fresh) ended_.insert(owner);
      pages.fresh.reset();
    }
  }
  ended.reset();
  remove_fresh_profiles(browsers_->profile);
  auto launched = browser_launch(
      {.program = *browsers_->program, .profile = browsers_->profile / fresh_profile_name(), .headless = true}, stop);
  if (!launched) return std::unexpected(launched.error());
  auto discover =
      (*launched)->run("Target.setDiscoverTargets", Json::object({{"discover", true}}), std::nullopt, stop);
  if (!discover) return std::unexpected(discover.error());
  std::lock_guard lock(state_mutex_);
  fresh_ = *launched;
  return fresh_;
}

std::expected<OwnerPage, std::string> BrowserSessions::owner_page(std::string_view owner, std::stop_token stop) {
  auto held = open_lock_.acquire(stop);
  if (!held) return std::unexpected(std::string("cancelled"));
  auto browser = usable_fresh_browser(stop);
  if (!browser) return std::unexpected(browser.error());
  {
    std::lock_guard lock(state_mutex_);
    const auto found = owners_.find(owner);
    if (found != owners_.end() && found->second.fresh && found->second.fresh->browser == *browser) {
      return *found->second.fresh;
    }
  }
  auto context = (*browser)->run("Target.createBrowserContext", Json::object(), std::nullopt, stop);
  if (!context) return std::unexpected(context.error());
  const auto context_id = string_member(*context, "browserContextId");
  Json create = Json::object();
  create["url"] = "about:blank";
  create["browserContextId"] = context_id ? Json(*context_id) : Json(nullptr);
  auto target = (*browser)->run("Target.createTarget", std::move(create), std::nullopt, stop);
  if (!target) return std::unexpected(target.error());
  const auto target_id = string_member(*target, "targetId");
  if (!target_id) return std::unexpected(std::string("Target.createTarget: the browser gave no target"));
  auto attached = (*browser)->run("Target.attachToTarget", Json::object({{"targetId", *target_id}, {"flatten", true}}),
                                  std::nullopt, stop);
  if (!attached) return std::unexpected(attached.error());
  const auto session_id = string_member(*attached, "sessionId");
  if (!session_id) return std::unexpected(std::string("Target.attachToTarget: the browser gave no session"));
  OwnerPage page{.session_id = *session_id, .target_id = *target_id, .browser_context_id = context_id,
                 .browser = *browser};
  std::lock_guard lock(state_mutex_);
  owners_[std::string(owner)].fresh = page;
  return page;
}

std::expected<OwnerPage, std::string> BrowserSessions::owner_context_open(std::string_view owner, bool signed_in,
                                                                          std::stop_token stop) {
  if (signed_in) return std::unexpected(std::string("the signed-in browser is not built yet"));
  return owner_page(owner, std::move(stop));
}

std::expected<OwnerPage, std::string> BrowserSessions::view_page(std::string_view owner, bool opening,
                                                                std::stop_token stop) {
  if (!opening) {
    std::lock_guard lock(state_mutex_);
    if (ended_.contains(owner)) return std::unexpected(std::string(kEnded));
  }
  auto page = owner_context_open(owner, false, std::move(stop));
  if (!page) return page;
  std::lock_guard lock(state_mutex_);
  if (opening) {
    if (const auto found = ended_.find(owner); found != ended_.end()) ended_.erase(found);
  } else if (ended_.contains(owner)) {
    return std::unexpected(std::string(kEnded));  // it ended while it was looked up
  }
  return page;
}

void BrowserSessions::adopt_fresh_page(std::string_view owner, OwnerPage page) {
  std::lock_guard lock(state_mutex_);
  owners_[std::string(owner)].fresh = std::move(page);
}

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

void BrowserSessions::release_owner(std::string_view owner, std::stop_token stop) {
  (void)close_owner(owner, std::move(stop));
  std::lock_guard lock(state_mutex_);
  if (const auto found = owners_.find(owner); found != owners_.end()) owners_.erase(found);
}

bool BrowserSessions::uses_signed_in(std::string_view owner) const {
  std::lock_guard lock(state_mutex_);
  const auto found = owners_.find(owner);
  return found != owners_.end() && found->second.uses_signed_in;
}

void BrowserSessions::set_uses_signed_in(std::string_view owner, bool signed_in) {
  std::lock_guard lock(state_mutex_);
  owners_[std::string(owner)].uses_signed_in = signed_in;
}

std::expected<Json, std::string> browser_evaluate(const OwnerPage& page, std::string_view expression,
                                                  std::stop_token stop) {
  auto reply = page.browser->run(
      "Runtime.evaluate",
      Json::object({{"expression", std::string(expression)}, {"returnByValue", true}, {"awaitPromise", true}}),
      page.session_id, stop);
  if (!reply) return std::unexpected(reply.error());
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
  if (!sleep_for(150ms, stop)) return;
  while (std::chrono::steady_clock::now() < deadline) {
    auto state = browser_evaluate(page, "document.readyState", stop);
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
  if (const auto error = string_member(*reply, "errorText")) {
    return std::unexpected("could not open " + std::string(address) + ": " + *error);
  }
  browser_page_wait_ready(page, std::move(stop));
  return {};
}

}  // namespace qiv::browser
