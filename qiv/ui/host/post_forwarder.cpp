/*
 * Turns a posted orchestrator event into the page's post event, carrying the chat's session and
 * the post as JSON.
 */
#include "qiv/ui/host/post_forwarder.hpp"

#include <utility>
#include <variant>

#include "qiv/core/log.hpp"
#include "qiv/ui/host/page_events.hpp"

namespace qiv::ui {

std::optional<Json> post_page_event(const orchestrate::OrchEvent& event) {
  const auto* posted = std::get_if<orchestrate::ev::Posted>(&event.kind);
  if (!posted) return std::nullopt;
  auto post = posted->post.write_json();
  // A post that cannot be written is logged and skipped, so the caller sees the same empty result
  // as for another kind of event.
  if (!post) {
    log::warn("qiv_ui::host", "a post could not be shown", {{"task", posted->task}, {"error", post.error().message}});
    return std::nullopt;
  }
  return page_event(PostEvent{.session = posted->session, .post = std::move(*post)});
}

}  // namespace qiv::ui
