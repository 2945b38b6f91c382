#include "qiv/ui/host/post_forwarder.hpp"

#include <utility>
#include <variant>

#include "qiv/core/log.hpp"

namespace qiv::ui {

std::optional<Json> post_page_event(const orchestrate::OrchEvent& event) {
  const auto* posted = std::get_if<orchestrate::ev::Posted>(&event.kind);
  if (!posted) return std::nullopt;
  auto post = posted->post.write_json();
  if (!post) {
    log::warn("qiv_ui::host", "a post could not be shown", {{"task", posted->task}, {"error", post.error().message}});
    return std::nullopt;
  }
  Json out = Json::object();
  out["kind"] = "post";
  out["session"] = posted->session;
  out["post"] = std::move(*post);
  return out;
}

void forward_posts(HostEventHub& hub, interact::OrchEventFeed& feed, std::stop_token stop) {
  for (;;) {
    auto next = feed.recv(stop);
    if (auto* event = std::get_if<interact::OrchEventPtr>(&next)) {
      if (auto page_event = post_page_event(**event)) hub.publish(std::move(*page_event));
    } else if (!std::holds_alternative<recv::Lagged>(next)) {
      return;  // closed or stopped
    }
  }
}

bool start_post_forwarder(const std::shared_ptr<Host>& host, interact::OrchEventFeed feed) {
  return host->spawn_task("qiv-post-forwarder", [hub = host->event_hub_handle(),
                                                 feed = std::move(feed)](std::stop_token stop) mutable {
    forward_posts(*hub, feed, std::move(stop));
  });
}

}  // namespace qiv::ui
