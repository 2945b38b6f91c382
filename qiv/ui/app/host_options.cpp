#include "qiv/ui/app/host_options.hpp"

#include <map>
#include <mutex>
#include <string>

#include "qiv/ui/chat/chat_calls.hpp"
#include "qiv/ui/host/interaction_adapter.hpp"
#include "qiv/ui/turns/approval_reply.hpp"
#include "qiv/ui/turns/approvals.hpp"

namespace qiv::ui {
namespace {

// Pairs each chat's approval route, made while its session opens, with the
// forwarder its event pump starts once the chat exists. The first chat's
// route is made before its session is known and is kept under the id the
// launch named (empty for a new session); it serves the first chat pumped
// whose own id has no route.
class ChatApprovalRoutes {
 public:
  std::shared_ptr<runtime::ApprovalAsker> make(const SessionRecord& session) {
    auto channel = std::make_shared<ApprovalChannel>();
    std::lock_guard lock(mutex_);
    // A chat whose opening failed after its route was made has dropped the
    // route, which closed the channel.
    std::erase_if(channels_, [](const auto& entry) { return entry.second->closed(); });
    if (!first_key_) first_key_ = session.id;
    channels_.insert_or_assign(session.id, channel);
    return std::make_shared<ChatApprovalRoute>(std::move(channel));
  }

  std::shared_ptr<ApprovalChannel> take(const std::string& session) {
    std::lock_guard lock(mutex_);
    auto found = channels_.find(session);
    if (found == channels_.end() && first_key_) found = channels_.find(*first_key_);
    if (found == channels_.end()) return nullptr;
    auto channel = std::move(found->second);
    channels_.erase(found);
    return channel;
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> first_key_;
  std::map<std::string, std::shared_ptr<ApprovalChannel>> channels_;
};

interact::OpenOptions open_options(const LaunchOptions& launch) {
  return interact::OpenOptions{
      .model = launch.model, .project = launch.project, .session = launch.extra, .resume = launch.resume};
}

}  // namespace

HostOptions desktop_host_options(const DevirirApp& app) {
  auto routes = std::make_shared<ChatApprovalRoutes>();
  HostOptions options;
  options.engine = std::make_shared<InteractionAdapter>(
      app.host_config().interaction, open_options(app.launch()),
      [routes](const SessionRecord& session) { return routes->make(session); });
  options.page_config.welcome.title = app.empty_heading();
  options.page_config.welcome.subtitle = app.empty_line();
  for (const auto& starter : app.starters()) {
    options.page_config.welcome.suggestions.emplace_back(starter.title, starter.prompt);
  }
  options.event_pump = [routes](const std::shared_ptr<Host>& host, std::shared_ptr<ChatEventChannel>,
                                std::weak_ptr<ChatHandle> chat) {
    auto held = chat.lock();
    if (!held) return;
    if (auto channel = routes->take(held->session_id())) start_approval_forwarder(host, std::move(channel), chat);
  };
  options.routes.chat = chat_call;
  return options;
}

}  // namespace qiv::ui
