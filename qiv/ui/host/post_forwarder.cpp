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

std::optional<Json> agent_text_page_event(const orchestrate::OrchEvent& event) {
  const auto* agent = std::get_if<orchestrate::ev::Agent>(&event.kind);
  if (!agent) return std::nullopt;
  const auto* delta = std::get_if<runtime::event::TextDelta>(&agent->event);
  if (!delta) return std::nullopt;
  return Json{{"kind", "orch_text"},
              {"project", event.project},
              {"task", agent->task},
              {"agent", agent->agent},
              {"text", delta->text}};
}

void forward_posts(HostEventHub& hub, interact::OrchEventFeed& feed, std::stop_token stop, const OrchPageView& view) {
  for (;;) {
    auto next = feed.recv(stop);
    if (auto* event = std::get_if<interact::OrchEventPtr>(&next)) {
      if (auto page_event = post_page_event(**event)) {
        hub.publish(std::move(*page_event));
      } else if (!view) {
        continue;
      } else if (auto text = agent_text_page_event(**event)) {
        // Streamed text is many small pieces: numbering and keeping them
        // would crowd out the events a reconnecting page needs.
        hub.send_unnumbered(std::move(*text));
      } else if (auto shown = view(**event)) {
        hub.publish(std::move(*shown));
      }
    } else if (const auto* lagged = std::get_if<recv::Lagged>(&next)) {
      // Posts are passed over (the stored posts still hold them); a page
      // that shows the work reads it again.
      if (view) hub.publish(Json{{"kind", "orch_lagged"}, {"missed", lagged->missed}});
    } else {
      return;  // closed or stopped
    }
  }
}

bool start_post_forwarder(const std::shared_ptr<Host>& host, interact::OrchEventFeed feed, OrchPageView view) {
  return host->spawn_task("qiv-post-forwarder", [hub = host->event_hub_handle(), feed = std::move(feed),
                                                 view = std::move(view)](std::stop_token stop) mutable {
    forward_posts(*hub, feed, std::move(stop), view);
  });
}

}  // namespace qiv::ui
